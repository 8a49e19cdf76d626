/*
 * Saves state files, reads them back with limits, and reports the ones that had to be refused.
 * Saving either writes at once on the calling thread or queues the bytes with the shared
 * StateFileWriter; reading first waits for that writer. A failed read is described in the returned
 * result, whose problem value can go to noteRefusedStateFile, which logs it and forwards it to one
 * process-wide sink. setAsideUnreadableFile renames a file to an unused name, and OrderedClock
 * hands out strictly increasing stamps.
 */
#include "src/store/json_file.h"

#include "base/clock.h"
#include "base/state_file_writer.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {

bool saveJsonFile(const QString &file, const QByteArray &text)
{
    return writeFileAtomically(file, text);
}

QFuture<bool> saveJsonFileAsync(const QString &file, QByteArray text)
{
    return StateFileWriter::instance().write(file, std::move(text));
}

// Starting at the lowest int64 lets the first clock reading through unchanged. The clock is held
// by reference, so it must outlive this object.
OrderedClock::OrderedClock(const Clock &clock) : _clock(clock), _last(std::numeric_limits<int64_t>::min())
{}

int64_t OrderedClock::nowMicros()
{
    const int64_t now = _clock.nowMicros();
    // After stamp 100, readings of 100, 40 and 500 give 101, 102 and 500: a clock that was set
    // back advances by one per call until it catches up.
    _last = now > _last ? now : _last + 1;
    return _last;
}

int64_t orderedNow()
{
    // Shared by all callers, because the order holds only among stamps of one OrderedClock. It
    // takes no lock, so calls must not overlap on several threads.
    static OrderedClock clock(systemClock());
    return clock.nowMicros();
}

StateFileText readStateFile(const QString &file, qint64 maxBytes)
{
    StateFileText result;
    // Has to come before the open, or the descriptor could show the content from before a queued
    // write.
    StateFileWriter::instance().waitForFile(file);
    const QByteArray name = QFile::encodeName(file);
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer forever.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // ENOTDIR means that part of the path is not a folder, so the file is just as absent as
        // with ENOENT and this is no failure.
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        result.exists = true;
        result.unreadable = true;
        // Opening a socket file gives ENXIO, so that case is reported by its type and not as a
        // refused read.
        result.problem = errno == ENXIO ? StateFileProblem::notRegular : StateFileProblem::unreadable;
        return result;
    }
    result.exists = true;
    struct stat info {};
    // Asked of the open descriptor and not of the path, so type and size belong to the file being
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.unreadable = true;
        result.problem = StateFileProblem::notRegular;
        return result;
    }
    if (info.st_size > maxBytes) {
        ::close(fd);
        result.unreadable = true;
        result.problem = StateFileProblem::tooLarge;
        return result;
    }
    // Read one byte past the limit so a file that grew after the size check is still refused.
    result.bytes.resize(qsizetype(std::min<qint64>(info.st_size, maxBytes) + 1));
    qsizetype got = 0;
    bool failed = false;
    while (got < result.bytes.size()) {
        const ssize_t n = ::read(fd, result.bytes.data() + got, size_t(result.bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        got += n;
        // A 10-byte file never fills its 11-byte buffer, so a full buffer means the file grew
        // after fstat. The buffer then doubles, up to one byte past the limit.
        if (got == result.bytes.size() && got <= maxBytes)
            result.bytes.resize(std::min<qsizetype>(got * 2, qsizetype(maxBytes) + 1));
    }
    ::close(fd);
    result.bytes.truncate(got);
    if (failed || got > maxBytes) {
        // Drops what was read so far, so a cut-off text cannot be taken for the file's content.
        result.bytes.clear();
        result.unreadable = true;
        result.problem = failed ? StateFileProblem::unreadable : StateFileProblem::tooLarge;
    }
    return result;
}

QString stateFileProblemName(StateFileProblem problem)
{
    switch (problem) {
    case StateFileProblem::notRegular:
        return QStringLiteral("not_regular");
    case StateFileProblem::tooLarge:
        return QStringLiteral("too_large");
    case StateFileProblem::unreadable:
        return QStringLiteral("unreadable");
    case StateFileProblem::invalid:
    case StateFileProblem::none:
        break;
    }
    return QStringLiteral("invalid");
}

namespace {

// Set on the UI thread, called from the writer's thread too.
std::mutex g_sinkMutex;
StateFileNoticeSink g_sink;

} // namespace

void setStateFileNoticeSink(StateFileNoticeSink sink)
{
    std::lock_guard lock(g_sinkMutex);
    g_sink = std::move(sink);
}

void noteRefusedStateFile(const QString &file, StateFileProblem problem, const QString &action)
{
    const QString name = QFileInfo(file).fileName();
    const QString word = stateFileProblemName(problem);
    qDebug().noquote() << QStringLiteral("state file %1 refused (%2): %3").arg(name, word, action);
    // The sink is copied under the lock and called after its release, so a sink that itself
    // reports a file or sets a new sink does not deadlock.
    StateFileNoticeSink sink;
    {
        std::lock_guard lock(g_sinkMutex);
        sink = g_sink;
    }
    if (sink)
        sink(name, word, action);
}

std::optional<QString> setAsideUnreadableFile(const QString &file, const Clock &clock)
{
    QString aside = QStringLiteral("%1.unreadable-%2").arg(file).arg(clock.nowMicros());
    // rename() silently replaces an existing target, so a free name is looked for first, with 1, 2
    // and so on appended.
    for (int n = 1; QFileInfo::exists(aside); ++n)
        aside = QStringLiteral("%1.unreadable-%2-%3").arg(file).arg(clock.nowMicros()).arg(n);
    if (::rename(QFile::encodeName(file).constData(), QFile::encodeName(aside).constData()) != 0) {
        // Kept at once, since building the message may change errno.
        const int e = errno;
        qDebug().noquote() << QStringLiteral("set aside %1 failed: %2 %3")
                                  .arg(QFileInfo(file).fileName())
                                  .arg(e)
                                  .arg(QString::fromLocal8Bit(std::strerror(e)));
        return std::nullopt;
    }
    qDebug().noquote()
        << QStringLiteral("unreadable %1 kept as %2").arg(QFileInfo(file).fileName(), QFileInfo(aside).fileName());
    return aside;
}

} // namespace vx
