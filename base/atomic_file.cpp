#include "base/atomic_file.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {

namespace {

// Saves run on the writer's thread while tests swap the hook on theirs.
std::mutex &hookMutex()
{
    static std::mutex mutex;
    return mutex;
}

SaveFaultHook &faultHook()
{
    static SaveFaultHook hook;
    return hook;
}

int injectedFault(SaveStep step, const QString &file)
{
    SaveFaultHook hook;
    {
        std::lock_guard lock(hookMutex());
        hook = faultHook();
    }
    return hook ? hook(step, file) : 0;
}

struct SaveFailure {
    int code = 0; // errno, 0 when the failure carries none
    QString message;
};

SaveFailure failureFromErrno(int code)
{
    return {code, QString::fromLocal8Bit(std::strerror(code))};
}

// Writes the whole buffer; a short write or EINTR just continues.
bool writeAll(int fd, const char *data, size_t size, int &error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

void syncFolder(const QByteArray &folder)
{
    // Makes the rename itself durable; a folder that cannot be opened or synced costs only that.
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<SaveFailure> writeAndRename(const QString &file, const QByteArray &text)
{
    const QString tmp = file + QStringLiteral(".tmp");
    const QByteArray target = QFile::encodeName(file);
    const QByteArray tmpName = QFile::encodeName(tmp);
    const QString folder = QFileInfo(file).absolutePath();

    if (int e = injectedFault(SaveStep::createFolder, file))
        return failureFromErrno(e);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()), ec);
    if (ec)
        return SaveFailure{ec.value(), QString::fromStdString(ec.message())};

    if (int e = injectedFault(SaveStep::open, file))
        return failureFromErrno(e);
    // Private data (what the user watched): readable by the user alone.
    const int fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return failureFromErrno(errno);

    int error = injectedFault(SaveStep::write, file);
    if (error == 0)
        writeAll(fd, text.constData(), size_t(text.size()), error);
    if (error == 0) {
        error = injectedFault(SaveStep::sync, file);
        if (error == 0 && ::fsync(fd) != 0)
            error = errno;
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        return failureFromErrno(error);

    if (int e = injectedFault(SaveStep::rename, file))
        return failureFromErrno(e);
    if (::rename(tmpName.constData(), target.constData()) != 0)
        return failureFromErrno(errno);
    syncFolder(QFile::encodeName(folder));
    return std::nullopt;
}

} // namespace

SaveFaultHook setSaveFaultHook(SaveFaultHook hook)
{
    std::lock_guard lock(hookMutex());
    return std::exchange(faultHook(), std::move(hook));
}

bool writeFileAtomically(const QString &file, const QByteArray &text)
{
    const auto failure = writeAndRename(file, text);
    if (!failure)
        return true;
    const QString code = failure->code != 0 ? QString::number(failure->code) : QStringLiteral("-");
    qDebug().noquote()
        << QStringLiteral("save %1 failed: %2 %3").arg(QFileInfo(file).fileName(), code, failure->message);
    // The old file is still whole; only our half-written copy goes. A failing delete is harmless:
    // the next save truncates the same temporary file.
    ::unlink(QFile::encodeName(file + QStringLiteral(".tmp")).constData());
    return false;
}

} // namespace vx
