/*
 * Picks, guards and cleans the folder where audio extraction writes temporary PCM files.
 * windowsExtractScratch walks a list of candidates and takes the first that works: a fresh locked
 * folder below the temporary folder, or a fixed folder checked for ownership and writing. An
 * exclusive lock on a file inside marks a per-start folder as in use, and
 * removeAbandonedScratchFolders tries that lock to tell a live folder from a leftover. The lock
 * descriptor travels from makeTempScratch through makeScratch into ExtractScratch, whose
 * destructor empties the folder before letting go of it. Folder cleaning deletes regular files by
 * name, so foreign files stay.
 */
#include "src/audio/extract_scratch.h"

#include "src/media/byte_range_source.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace vx {

// The exchange leaves the source with an empty path, so its destructor removes nothing and the
// file keeps a single owner.
ScratchPcmFile::ScratchPcmFile(ScratchPcmFile &&other) noexcept : _path(std::exchange(other._path, QString()))
{}

ScratchPcmFile &ScratchPcmFile::operator=(ScratchPcmFile &&other) noexcept
{
    // Without this check a self-move would delete the very file it is meant to keep.
    if (this != &other) {
        // The file held so far goes first; once its path is overwritten, nothing here could find
        // it again.
        remove();
        _path = std::exchange(other._path, QString());
    }
    return *this;
}

void ScratchPcmFile::remove()
{
    if (_path.isEmpty())
        return;
    QFile::remove(_path);
    // An empty path means no file is owned, so a second call, or the destructor after it, returns
    // at once.
    _path.clear();
}

namespace {

// The fixed folder below ProgramData or PUBLIC. The platform's own separator joins it: on this
// platform a backslash would be part of a file name.
#ifdef Q_OS_WIN
constexpr char kFixedSubfolder[] = "\\Veltrano\\vx-audio";
#else
constexpr char kFixedSubfolder[] = "/Veltrano/vx-audio";
#endif

constexpr char kLockName[] = ".lock";
constexpr char kLockTempName[] = ".lock.tmp";

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Leaves -1 behind, so the destructor closes nothing and the caller must close the descriptor.
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// Microseconds, the unit of `nowMicros`: 12 s and 345,678 ns give 12,000,345. The fraction is cut,
// not rounded.
int64_t mtimeMicros(const struct stat &st)
{
    return int64_t(st.st_mtim.tv_sec) * 1'000'000 + int64_t(st.st_mtim.tv_nsec) / 1000;
}

bool startsWith(const char *name, const char *prefix)
{
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

bool isScratchFileName(const char *name)
{
    return startsWith(name, kScratchPcmPrefix) || startsWith(name, kScratchProbePrefix);
}

// Calls `visit(dirFd, name)` for each entry of an open directory; the directory fd stays ours.
template<typename F>
void forEachEntry(int dirFd, F visit)
{
    // fdopendir takes over the descriptor it gets, so it is given a duplicate. Both share one read
    // position: callers pass a freshly opened directory, since one already read to its end would
    // list nothing.
    Fd listFd(::dup(dirFd));
    if (!listFd.valid())
        return;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd.get()));
    if (!dir)
        return;
    listFd.release(); // the DIR owns it now
    while (const dirent *entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        visit(dirFd, entry->d_name);
    }
}

// Deletes the scratch files and the lock of a per-start folder, then the folder if it is empty.
void emptyAndRemove(int parentFd, const char *name, int dirFd)
{
    forEachEntry(dirFd, [](int fd, const char *entry) {
        struct stat st {};
        // Looks at the entry itself, not at a link's target. Links and sub-folders are skipped,
        // and their presence then makes the final folder removal fail.
        if (::fstatat(fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return;
        if (isScratchFileName(entry) || std::strcmp(entry, kLockName) == 0 || std::strcmp(entry, kLockTempName) == 0)
            ::unlinkat(fd, entry, 0);
    });
    // Fails (and leaves the folder) when something we did not make is still inside.
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

[[noreturn]] void throwFs(const char *operation, const QString &path)
{
    // Takes errno as the failing call left it, so no other call may come between that failure and
    // this function.
    throw FileSystemError(operation, path, errno);
}

std::unique_ptr<ExtractScratch> makeTempScratch(const QString &temp, int64_t nowMicros);
std::unique_ptr<ExtractScratch> makeFixedScratch(const QString &folder, int64_t nowMicros);

} // namespace

// Uses plain new because the constructor is private and std::make_unique is not its friend.
// Ownership of `lockFd` passes to the object; -1 marks a folder that stays on disk.
std::unique_ptr<ExtractScratch> makeScratch(QString path, int lockFd)
{
    return std::unique_ptr<ExtractScratch>(new ExtractScratch(std::move(path), lockFd));
}

ExtractScratch::~ExtractScratch()
{
    // A fixed folder holds no lock and is shared between starts, so it is left in place.
    if (_lockFd < 0)
        return;
    const Fd lock(_lockFd); // closing it releases the lock, once the folder is gone
    const QByteArray path = QFile::encodeName(_path);
    // For "/tmp/vx-audio-Ab12Cd" the slash is at 4, giving parent "/tmp" and name
    // "vx-audio-Ab12Cd". A slash at 0 would give an empty parent, hence the "/" case.
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray parent = slash > 0 ? path.left(slash) : QByteArray("/");
    const QByteArray name = path.mid(slash + 1);
    const Fd parentFd(::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Fd dirFd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parentFd.valid() && dirFd.valid())
        emptyAndRemove(parentFd.get(), name.constData(), dirFd.get());
}

bool narrowPathSafe(const QString &path)
{
    for (QChar c : path) {
        if (c.unicode() < 32 || c.unicode() > 126)
            return false;
    }
    return true;
}

std::optional<QString> environmentRoot(const EnvironmentEntries &environment, const QString &name)
{
    const QString wanted = name.toUpper();
    for (const auto &[key, value] : environment) {
        if (key.toUpper() == wanted && !value.isEmpty())
            return value;
    }
    return std::nullopt;
}

QStringList windowsScratchCandidates(const QString &temp, const EnvironmentEntries &environment)
{
    QStringList candidates{temp};
    for (const char *variable : {"ProgramData", "PUBLIC"}) {
        if (auto root = environmentRoot(environment, QString::fromLatin1(variable)))
            candidates << *root + QString::fromLatin1(kFixedSubfolder);
    }
    return candidates;
}

std::unique_ptr<ExtractScratch> windowsExtractScratch()
{
    EnvironmentEntries environment;
    for (const QString &entry : QProcessEnvironment::systemEnvironment().toStringList()) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        // The first '=' splits name from value, so "A=b=c" is A with "b=c". Entries that begin
        // with '=' have no name and are dropped.
        if (eq > 0)
            environment.append({entry.left(eq), entry.mid(eq + 1)});
    }
    return windowsExtractScratch(QDir::tempPath(), environment);
}

std::unique_ptr<ExtractScratch> windowsExtractScratch(const QString &temp, const EnvironmentEntries &environment,
                                                      Clock &clock)
{
    const QStringList candidates = windowsScratchCandidates(temp, environment);
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QString &candidate = candidates.at(i);
        // narrowPathSafe accepts an empty path because its loop finds nothing to refuse, so
        // emptiness is tested here as well.
        if (candidate.isEmpty() || !narrowPathSafe(candidate))
            continue;
        try {
            // Index 0 is the temporary folder and gets a new sub-folder; later candidates are
            // fixed folders used as they are. A temporary path with "é" (233) is passed over in
            // this loop.
            return i == 0 ? makeTempScratch(temp, clock.nowMicros()) : makeFixedScratch(candidate, clock.nowMicros());
        } catch (const FileSystemError &) {
            // This candidate is not usable; the next one may be.
        }
    }
    // Runs outside the try block, so a failure here reaches the caller.
    return makeTempScratch(temp, clock.nowMicros());
}

void removeStaleScratch(const QString &folder, int64_t nowMicros)
{
    const Fd dirFd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid())
        return;
    forEachEntry(dirFd.get(), [nowMicros](int fd, const char *name) {
        if (!isScratchFileName(name))
            return;
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return;
        // The age must exceed 3,600,000,000 µs, one hour. A file dated in the future gives a
        // negative age and stays.
        if (nowMicros - mtimeMicros(st) > kScratchStaleMicros)
            ::unlinkat(fd, name, 0);
    });
}

int removeAbandonedScratchFolders(const QString &temp, const QString &keep, int64_t nowMicros)
{
    const Fd tempFd(::open(QFile::encodeName(temp).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tempFd.valid())
        return 0;
    // Only the last path part is compared, because the loop sees bare entry names.
    const QByteArray keepName = keep.isEmpty() ? QByteArray() : QFile::encodeName(QDir(keep).dirName());
    int removed = 0;
    forEachEntry(tempFd.get(), [&](int parentFd, const char *name) {
        if (!startsWith(name, kScratchTempPrefix) || (!keepName.isEmpty() && keepName == name))
            return;
        // A link in place of the folder is refused. The owner check and the deletions inside then
        // use this same descriptor, so they concern the same folder.
        const Fd dirFd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dirFd.valid())
            return;
        struct stat st {};
        if (::fstat(dirFd.get(), &st) != 0 || st.st_uid != ::geteuid())
            return;
        // Only a missing lock file leads to the age test below; if opening fails for another
        // reason, the folder is left alone.
        const Fd lockFd(::openat(dirFd.get(), kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!lockFd.valid()) {
            // No lock: a start that crashed before locking, or one that is locking right now.
            // Only the first kind can be an hour old.
            if (errno == ENOENT && nowMicros - mtimeMicros(st) > kScratchStaleMicros) {
                emptyAndRemove(parentFd, name, dirFd.get());
                ++removed;
            }
            return;
        }
        // Taken only when no running process holds it; released when lockFd goes.
        if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) == 0) {
            emptyAndRemove(parentFd, name, dirFd.get());
            ++removed;
        }
    });
    return removed;
}

namespace {

std::unique_ptr<ExtractScratch> makeTempScratch(const QString &temp, int64_t nowMicros)
{
    // Nothing needs keeping, as the new folder does not exist yet. Folders of sessions still alive
    // in this process are spared too, because flock conflicts between separately opened
    // descriptors.
    removeAbandonedScratchFolders(temp, QString(), nowMicros);
    // mkdtemp replaces the six X characters in place, so the buffer must be writable and
    // afterwards holds the real path.
    QByteArray pattern = QFile::encodeName(temp + QLatin1Char('/') + QLatin1String(kScratchTempPrefix) + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(pattern.data())) // 0700: private to the user
        throwFs("mkdtemp", temp);
    const QString path = QFile::decodeName(pattern);
    const Fd dirFd(::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.valid())
        throwFs("open", path);
    // The lock file appears under its final name only once it is locked, so a cleaner never
    // finds this folder unlocked.
    Fd lockFd(::openat(dirFd.get(), kLockTempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lockFd.valid() || ::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat(dirFd.get(), kLockTempName, dirFd.get(), kLockName) != 0) {
        // Saved before the clean-up calls, which may overwrite errno.
        const int error = errno;
        ::unlinkat(dirFd.get(), kLockTempName, 0);
        ::rmdir(pattern.constData());
        throw FileSystemError("lock", path, error);
    }
    // Without release() the local Fd would close the descriptor on return, and the lock would be
    // lost at once.
    return makeScratch(path, lockFd.release());
}

std::unique_ptr<ExtractScratch> makeFixedScratch(const QString &folder, int64_t nowMicros)
{
    if (!QDir().mkpath(folder))
        throwFs("mkdir", folder);
    const QByteArray encoded = QFile::encodeName(folder);
    struct stat st {};
    // The folder holds the user's audio: it must be the user's own and closed to everyone else.
    if (::chmod(encoded.constData(), 0700) != 0 || ::stat(encoded.constData(), &st) != 0)
        throwFs("chmod", folder);
    // Read back after the chmod, because a file system may accept the call without applying the
    // mode. Mode 0750 & 077 leaves 050, so the folder is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw FileSystemError("chmod", folder, EPERM);
    removeStaleScratch(folder, nowMicros);
    // The process id keeps two running processes from probing with the same file. The prefix lets
    // removeStaleScratch collect a probe left behind by a crash.
    const QString probe = folder + QStringLiteral("/") + QLatin1String(kScratchProbePrefix) +
                          QString::number(::getpid()) + QStringLiteral(".tmp");
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError("write", probe, EACCES);
    file.close();
    if (!QFile::remove(probe))
        throw FileSystemError("delete", probe, EACCES);
    return makeScratch(folder, -1);
}

} // namespace

} // namespace vx
