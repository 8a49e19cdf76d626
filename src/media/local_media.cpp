#include "src/media/local_media.h"

#include "base/completer.h"
#include "base/local_path.h"
#include "base/with_timeout.h"
#include "src/store/local_paths.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vx {

namespace {

constexpr int64_t kAfterPlayerCloseDelayMs = 8000;

std::mutex &openMutex()
{
    static std::mutex mutex;
    return mutex;
}

detail::LocalFileOpen &openOverride()
{
    static detail::LocalFileOpen open;
    return open;
}

int realOpen(const QByteArray &path)
{
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

// How long the UI thread waits for a probe before it lets the event loop run: a local file
// answers within a millisecond, so the player's open goes on without a trip through the event
// loop (and the paints queued there); a path that hangs costs the UI thread no more than this.
constexpr std::chrono::milliseconds kProbeAnswerWait{20};
std::atomic<std::chrono::milliseconds::rep> probeAnswerWaitMs{kProbeAnswerWait.count()};

// A probe's outcome as its worker leaves it: read at once when it is quick.
struct ProbeOutcome {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<int> error;
};

// The open and close of a probe, on its own thread: an open can hang for good (a FIFO without a
// writer, a dead network share), and a pool thread stuck there would starve everyone else.
// Gives 0 or an errno, through `quick` as soon as it is known and through the future from the
// event loop.
CompleterFuture<int> openAndCloseOnWorker(const QByteArray &path, std::shared_ptr<ProbeOutcome> quick)
{
    Completer<int> result;
    detail::LocalFileOpen open;
    {
        std::lock_guard lock(openMutex());
        open = openOverride();
    }
    std::thread([path, open, result, quick]() mutable {
        const int fd = open ? open(path) : realOpen(path);
        if (fd >= 0)
            ::close(fd);
        const int outcome = fd >= 0 ? 0 : -fd;
        {
            std::lock_guard lock(quick->mutex);
            quick->error = outcome;
        }
        quick->answered.notify_all();
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [result, outcome]() mutable { result.complete(outcome); }, Qt::QueuedConnection);
    }).detach();
    return result.future();
}

QCoro::Task<int> awaitOutcome(CompleterFuture<int> outcome)
{
    co_return co_await outcome;
}

bool isDeniedErrno(int error)
{
    return error == EACCES || error == EPERM;
}

} // namespace

LocalMediaUnavailable::LocalMediaUnavailable(QString reason, std::optional<QString> detail)
    : _reason(std::move(reason)), _detail(std::move(detail)), _what(toString().toStdString())
{}

QString LocalMediaUnavailable::toString() const
{
    QString text = QStringLiteral("LocalMediaUnavailable(") + _reason;
    if (_detail)
        text += QStringLiteral(", ") + *_detail;
    return text + QLatin1Char(')');
}

LocalMediaChannelMissing::LocalMediaChannelMissing(const QString &method)
    : std::runtime_error("No implementation found for method " + method.toStdString() + " on channel "
                         + kLocalMediaChannel)
{}

LocalMediaHandle::LocalMediaHandle(QString path, std::optional<int> fd)
    : _path(std::move(path)), _state(std::make_shared<State>(State{fd}))
{}

QCoro::Task<void> LocalMediaHandle::close(bool afterPlayer, Clock &clock) const
{
    auto state = _state;
    if (!state->fd)
        co_return;
    if (afterPlayer)
        co_await clock.sleep(kAfterPlayerCloseDelayMs);
    // Taken and cleared in one step, so overlapping closes release it once.
    const std::optional<int> fd = std::exchange(state->fd, std::nullopt);
    if (!fd)
        co_return;
    // "closeFd" would go to the host here; it does not serve the channel, and a failed release
    // is swallowed by design.
}

QCoro::Task<void> probeLocalPath(QString path, std::optional<std::chrono::milliseconds> timeout)
{
    auto quick = std::make_shared<ProbeOutcome>();
    CompleterFuture<int> outcome = openAndCloseOnWorker(localPathBytes(path), quick);
    std::optional<int> answer;
    {
        std::unique_lock lock(quick->mutex);
        const std::chrono::milliseconds answerWait(probeAnswerWaitMs.load());
        const auto wait = timeout ? std::min(*timeout, answerWait) : answerWait;
        quick->answered.wait_for(lock, wait, [&quick] { return quick->error.has_value(); });
        answer = quick->error;
    }
    int error = 0;
    if (answer) {
        error = *answer;
    } else if (timeout) {
        try {
            error = co_await withTimeout(awaitOutcome(outcome), *timeout);
        } catch (const TimeoutError &) {
            throw LocalMediaUnavailable(QStringLiteral("timeout"));
        }
    } else {
        error = co_await outcome;
    }
    if (error == 0)
        co_return;
    const QString detail = QStringLiteral("os_") + QString::number(error);
    throw LocalMediaUnavailable(isDeniedErrno(error) ? QStringLiteral("denied") : QStringLiteral("missing"), detail);
}

QCoro::Task<LocalMediaHandle> openLocalMedia(QString path, LocalMediaOpenOptions options)
{
    if (isContentSource(path))
        throw LocalMediaChannelMissing(QStringLiteral("openFd"));
    // The readable path of a file path is the path itself.
    if (options.probePath && !path.contains(QLatin1String("://")))
        co_await probeLocalPath(path, options.timeout);
    co_return LocalMediaHandle(path);
}

QCoro::Task<std::unique_ptr<LocalByteSource>> openLocalBytes(QString path)
{
    if (isContentSource(path))
        throw LocalMediaChannelMissing(QStringLiteral("openRead"));
    co_return std::make_unique<LocalByteSource>(FileByteRangeSource::open(path));
}

QCoro::Task<std::optional<int64_t>> localSourceSize(QString path)
{
    if (isContentSource(path))
        co_return std::nullopt; // the host does not answer "size"
    struct stat st {};
    if (::stat(localPathBytes(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        co_return std::nullopt;
    co_return int64_t(st.st_size);
}

namespace detail {

LocalFileOpen setLocalFileOpenForTesting(LocalFileOpen open)
{
    std::lock_guard lock(openMutex());
    return std::exchange(openOverride(), std::move(open));
}

std::chrono::milliseconds setProbeAnswerWaitForTesting(std::chrono::milliseconds wait)
{
    return std::chrono::milliseconds(probeAnswerWaitMs.exchange(wait.count()));
}

} // namespace detail

} // namespace vx
