/*
 * Appends one text record to a file when a fatal signal arrives, and reads such records back
 * filtered by program name and age. installCrashLogWriter does the work that needs allocation: it
 * trims a large file, opens it, prepares the escaped name and version, then sets the handlers.
 * onFatalSignal builds the record from those globals in static buffers, writes it, and hands the
 * signal to its default action. g_writing gates the handler during setup and after its first
 * record. FileCrashLog::query depends on the tags the handler writes, so the two must change
 * together.
 */
#include "platform/crash_log/crash_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace vx {

namespace {

// Everything the handler touches is prepared here beforehand: no allocation, no locks, no
// stdio once a signal has arrived.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kPrefixBytes = 1024;
// Holds the largest record: up to 1023 bytes of name and version, 511 of module name and about 250
// of tags and digits. Raising either of the other sizes means raising this one, or the closing
// tags could be cut off.
constexpr size_t kRecordBytes = 2048;
constexpr size_t kMapsLineBytes = 1024;
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr qint64 kRestartAboveBytes = 256 * 1024;
// What a restarted records file keeps of its newest records, so the previous run's crash is
// still there for this run's scan.
constexpr qint64 kKeptOnRestartBytes = 64 * 1024;
// Reading more than this of the records file is never needed: the newest records are at its end.
constexpr qint64 kMaxReadBytes = 1024 * 1024;
// A stack pointer this close above a faulting address means the stack ran out.
constexpr uintptr_t kStackGuardReach = 64 * 1024;

int g_fd = -1;
char g_appData[kPrefixBytes]; // "<Data Name='AppName'>…</Data><Data Name='AppVersion'>…</Data>"
size_t g_appDataLength = 0;
// Held at 1 during installation and from the first record on, so a second fatal signal adds no
// record.
std::atomic<int> g_writing{0};
std::atomic<int> g_cppTerminate{0};
std::terminate_handler g_previousTerminate = nullptr;
// Static, so the handler has a stack to run on when the thread's own is used up. Its frames,
// including about 5 KiB of locals in moduleNameOf, must fit here.
alignas(16) char g_altStack[kAltStackBytes];
struct sigaction g_previous[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];

// Appends to the caller's fixed storage without allocating. Text past the capacity is dropped and
// no terminator is written, so length alone tells where the text ends.
struct Buffer {
    char *data;
    size_t capacity;
    size_t length = 0;

    void add(const char *text, size_t count)
    {
        for (size_t i = 0; i < count && length + 1 < capacity; ++i)
            data[length++] = text[i];
    }
    void add(const char *text) { add(text, strlen(text)); }
    void addNumber(uint64_t value)
    {
        // Digits come out lowest first and are copied back in reverse: 407 is held as 7, 0, 4. The
        // do loop gives zero its one digit, and 24 places are enough for the 20 digits of the
        // largest uint64_t.
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && length + 1 < capacity)
            data[length++] = digits[--n];
    }
    void addHex(uint32_t value)
    {
        static const char hex[] = "0123456789abcdef";
        for (int shift = 28; shift >= 0; shift -= 4) {
            if (length + 1 < capacity)
                data[length++] = hex[(value >> shift) & 0xf];
        }
    }
    // Escapes the characters that would break the record's markup.
    void addEscaped(const char *text, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            switch (text[i]) {
            case '<':
                add("&lt;");
                break;
            case '>':
                add("&gt;");
                break;
            case '&':
                add("&amp;");
                break;
            case '\'':
                add("&apos;");
                break;
            case '"':
                add("&quot;");
                break;
            case '\n':
            case '\r':
                add(" ");
                break;
            default:
                add(&text[i], 1);
            }
        }
    }
};

void writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written <= 0)
            return;
        data += written;
        length -= size_t(written);
    }
}

// The exception code this record carries: the code of the same kind of failure in the event
// shape the crash reports classify, so one classification serves.
uint32_t exceptionCodeFor(int signal, const siginfo_t *info, const void *context)
{
    switch (signal) {
    case SIGSEGV:
    case SIGBUS: {
#if defined(__x86_64__)
        if (context && info) {
            const auto *uc = static_cast<const ucontext_t *>(context);
            const auto sp = uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
            const auto fault = uintptr_t(info->si_addr);
            // Counts as a stack overflow when the fault address is less than 64 KiB from the stack
            // pointer on either side: with sp 0x7ffc00010000, a push faulting at 0x7ffc0000fff8 is
            // 8 bytes away. A null pointer access lies far off and gets the general code below.
            if (fault < sp + kStackGuardReach && fault + kStackGuardReach > sp)
                return 0xc00000fd; // stack overflow
        }
#endif
        return 0xc0000005; // access violation
    }
    case SIGILL:
        return 0xc000001d;
    case SIGTRAP:
        return 0x80000003;
    case SIGFPE:
        return 0xc0000094;
    case SIGABRT:
        // onTerminate sets the flag before aborting, which tells an abort that came through
        // std::terminate from a direct one.
        return g_cppTerminate.load() ? 0xe06d7363 : 0x40000015;
    default:
        return 0;
    }
}

uintptr_t instructionPointer(const void *context)
{
    if (!context)
        return 0;
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uintptr_t(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// Reads lowercase hex digits and leaves p on the first other character, which is how moduleOfLine
// finds the dash. With no digits it returns 0 and p stays put.
uintptr_t parseHex(const char *&p, const char *end)
{
    uintptr_t value = 0;
    while (p < end) {
        const char c = *p;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            break;
        value = value * 16 + uintptr_t(digit);
        ++p;
    }
    return value;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path". Copies the path's
// file name into `module` when `address` lies in the line's range.
bool moduleOfLine(const char *line, size_t length, uintptr_t address, Buffer &module)
{
    const char *p = line;
    const char *end = line + length;
    const uintptr_t start = parseHex(p, end);
    if (p >= end || *p != '-')
        return false;
    ++p;
    const uintptr_t stop = parseHex(p, end);
    // The end is exclusive: for 1000-2000, address 0x1fff matches and 0x2000 does not.
    if (address < start || address >= stop)
        return false;
    // Skip perms, offset, device and inode to the path.
    for (int field = 0; field < 4; ++field) {
        while (p < end && *p == ' ')
            ++p;
        while (p < end && *p != ' ')
            ++p;
    }
    while (p < end && *p == ' ')
        ++p;
    const char *name = p;
    for (const char *q = p; q < end; ++q) {
        if (*q == '/')
            name = q + 1;
    }
    // A mapping with no path, or a bracketed one such as [vdso], leaves module empty, but the
    // result is still true so the search stops.
    if (name < end && *name != '[')
        module.addEscaped(name, size_t(end - name));
    return true;
}

// The file name of the mapping that holds `address`, read with open/read only.
void moduleNameOf(uintptr_t address, Buffer &module)
{
    if (address == 0)
        return;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char chunk[4096];
    char line[kMapsLineBytes];
    // Line state outlives a chunk, since a read can end in the middle of a line. A line over 1024
    // bytes sets overflow and is passed over, not matched with a cut path.
    size_t lineLength = 0;
    bool overflow = false;
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                if (!overflow && moduleOfLine(line, lineLength, address, module)) {
                    ::close(fd);
                    return;
                }
                lineLength = 0;
                overflow = false;
            } else if (lineLength < sizeof line) {
                line[lineLength++] = chunk[i];
            } else {
                overflow = true;
            }
        }
    }
    ::close(fd);
}

void onFatalSignal(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    if (g_fd >= 0 && g_writing.exchange(1) == 0) {
        static char record[kRecordBytes];
        Buffer out{record, sizeof record};
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // One clock reading serves both fields: 1700000000 s and 123456789 ns give record ID
        // 1700000000123456 and, divided by 1000, the time 1700000000123 in milliseconds, the unit
        // query compares with nowMs.
        const uint64_t micros = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
        out.add("<Event><System><EventRecordID>");
        out.addNumber(micros);
        out.add("</EventRecordID><TimeCreated SystemTime='");
        out.addNumber(micros / 1000u);
        out.add("'/></System><EventData>");
        out.add(g_appData, g_appDataLength);
        out.add("<Data Name='ModuleName'>");
        static char moduleText[512];
        Buffer module{moduleText, sizeof moduleText};
        moduleNameOf(instructionPointer(context), module);
        out.add(moduleText, module.length);
        out.add("</Data><Data Name='ExceptionCode'>0x");
        out.addHex(exceptionCodeFor(signal, info, context));
        out.add("</Data><Data Name='Signal'>");
        out.addNumber(uint64_t(signal));
        out.add("</Data></EventData></Event>\n");
        writeAll(g_fd, record, out.length);
        ::fsync(g_fd);
    }
    // Let the signal do what it would have done without us: end the process (and dump core).
    struct sigaction fallback {};
    // Returning alone would not end the process for a signal that was sent rather than caused by a
    // fault, so it is raised again. It is blocked while its handler runs, so it stays pending and
    // the default action takes it on return.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    errno = savedErrno;
    raise(signal);
}

void onTerminate()
{
    g_cppTerminate.store(1);
    if (g_previousTerminate)
        g_previousTerminate();
    std::abort();
}

// Makes the same replacements as Buffer::addEscaped but allocates, so it is for setup and not for
// the handler.
QByteArray escaped(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\n':
        case '\r':
            out += ' ';
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

QString defaultCrashRecordsPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QString::fromLatin1(kCrashRecordsFileName));
}

QString runningExecutableName()
{
    QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (self.isEmpty())
        self = QCoreApplication::applicationFilePath();
    const qsizetype cut = std::max(self.lastIndexOf(QLatin1Char('/')), self.lastIndexOf(QLatin1Char('\\')));
    return self.mid(cut + 1);
}

namespace {

// Starts the records file afresh with only its newest whole records. Runs before the writer is
// installed, so nothing else writes meanwhile; a failure leaves the file as it was.
void keepNewestRecords(const QString &recordsPath)
{
    QFile file(recordsPath);
    // The file must hold at least 64 KiB or the seek offset turns negative; the caller comes here
    // only above 256 KiB.
    if (!file.open(QIODevice::ReadOnly) || !file.seek(file.size() - kKeptOnRestartBytes))
        return;
    QByteArray tail = file.readAll();
    file.close();
    // The tail can start inside a record, so the text before the first opening tag is dropped.
    const qsizetype first = tail.indexOf("<Event>");
    tail = first < 0 ? QByteArray() : tail.mid(first);
    QSaveFile out(recordsPath);
    if (out.open(QIODevice::WriteOnly) && out.write(tail) == tail.size())
        out.commit();
}

} // namespace

bool installCrashLogWriter(const QString &recordsPath, const QString &appVersion, std::optional<QString> appName)
{
    QDir().mkpath(QFileInfo(recordsPath).absolutePath());
    const QByteArray path = QFile::encodeName(recordsPath);
    struct stat existing {};
    // Must come before the open below: the commit puts a new file in the old one's place, and a
    // descriptor opened earlier would go on writing to the old one.
    if (::stat(path.constData(), &existing) == 0 && existing.st_size > kRestartAboveBytes)
        keepNewestRecords(recordsPath);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;

    const QByteArray name = escaped(appName.value_or(runningExecutableName()));
    const QByteArray data
        = "<Data Name='AppName'>" + name + "</Data><Data Name='AppVersion'>" + escaped(appVersion) + "</Data>";
    // Refused rather than cut, since a cut could lose closing tags the reader looks for. No global
    // has changed yet, so an earlier writer's settings stand.
    if (size_t(data.size()) >= sizeof g_appData) {
        ::close(fd);
        return false;
    }

    // Quiet the handler while its inputs change.
    g_writing.store(1);
    const int previousFd = g_fd;
    std::memcpy(g_appData, data.constData(), size_t(data.size()));
    g_appDataLength = size_t(data.size());
    g_fd = fd;
    if (previousFd >= 0)
        ::close(previousFd);

    stack_t alt{};
    alt.ss_sp = g_altStack;
    alt.ss_size = sizeof g_altStack;
    sigaltstack(&alt, nullptr);

    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        // SA_SIGINFO passes the fault address and saved registers that exceptionCodeFor and
        // instructionPointer read; SA_ONSTACK runs the handler on the stack registered above.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(kFatalSignals[i], &action, &g_previous[i]);
    }
    // Hooked once per process. On a second call set_terminate would return onTerminate itself,
    // which would then call itself without end.
    static bool terminateHooked = false;
    if (!terminateHooked) {
        terminateHooked = true;
        g_previousTerminate = std::set_terminate(onTerminate);
    }
    g_writing.store(0);
    return true;
}

std::optional<QByteArray> FileCrashLog::query(const CrashLogQuery &query)
{
    QFile file(_path);
    // A missing file gives an empty result, not nullopt, which is kept for a file that exists but
    // cannot be read.
    if (!file.exists())
        return QByteArray();
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    if (size > kMaxReadBytes)
        file.seek(size - kMaxReadBytes);
    const QByteArray text = file.read(kMaxReadBytes);
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;

    static const QRegularExpression eventPattern(QStringLiteral("<Event>.*?</Event>"),
                                                 QRegularExpression::DotMatchesEverythingOption);
    // At most 16 digits, so toLongLong cannot overflow.
    static const QRegularExpression timePattern(QStringLiteral("<TimeCreated SystemTime='(\\d{1,16})'/>"));
    static const QRegularExpression appPattern(QStringLiteral("<Data Name='AppName'>([^<]*)</Data>"));

    QList<QByteArray> matching;
    const QString all = QString::fromUtf8(text);
    for (auto it = eventPattern.globalMatch(all); it.hasNext();) {
        const QString event = it.next().captured(0);
        const auto time = timePattern.match(event);
        const auto app = appPattern.match(event);
        if (!time.hasMatch() || !app.hasMatch())
            continue;
        const int64_t at = time.captured(1).toLongLong();
        // The limit itself still counts: with nowMs 10000 and windowMs 3000, a record at 7000 is
        // kept and one at 6999 dropped. A time later than nowMs gives a negative age and is kept
        // for a window of zero or more.
        if (query.nowMs - at > query.windowMs)
            continue;
        // The ampersand must be restored last. A name containing the literal text &lt; is stored
        // as &amp;lt; and would wrongly end up as < if &amp; were replaced first.
        QString recordApp = app.captured(1);
        recordApp.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
            .replace(QStringLiteral("&apos;"), QStringLiteral("'"))
            .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
            .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        if (recordApp.compare(query.appName, Qt::CaseInsensitive) != 0)
            continue;
        matching.append(event.toUtf8());
    }
    QByteArray out;
    int taken = 0;
    // Records are appended, so the file runs from oldest to newest; walking backwards puts the
    // newest first and lets maxEvents cut off the oldest.
    for (auto it = matching.crbegin(); it != matching.crend() && taken < query.maxEvents; ++it, ++taken) {
        out += *it;
        out += '\n';
    }
    return out;
}

} // namespace vx
