// Reading the player's metadata streams, its track lists, and the error category of a libmpv
// log message. Thread contract: UI thread (streams deliver there); the pure functions anywhere.
#pragma once

#include "base/completer.h"
#include "base/with_timeout.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

class Player;

// One subscription to a player stream; cancelled when cancel() runs or the object goes.
class StreamSubscription {
public:
    StreamSubscription() = default;
    explicit StreamSubscription(std::vector<QMetaObject::Connection> connections) : _connections(std::move(connections))
    {}
    explicit StreamSubscription(std::function<void()> onCancel) : _onCancel(std::move(onCancel)) {}
    ~StreamSubscription() { cancel(); }
    StreamSubscription(const StreamSubscription &) = delete;
    StreamSubscription &operator=(const StreamSubscription &) = delete;
    void cancel();

private:
    std::vector<QMetaObject::Connection> _connections;
    std::function<void()> _onCancel;
};

template<typename T>
struct StreamSink {
    std::function<void(T)> onValue;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
};

// A player event stream: subscribing hands it a sink and gives back the subscription.
template<typename T>
using PlayerStream = std::function<std::unique_ptr<StreamSubscription>(StreamSink<T>)>;

// The player's track lists: the ids of its video and its audio tracks. "auto" and "no" name
// pseudo tracks; every other id is a real track.
struct PlayerTracks {
    QStringList video;
    QStringList audio;
    friend bool operator==(const PlayerTracks &, const PlayerTracks &) = default;
};

// libmpv's "track-list" value as track lists (entries of type "video" and "audio").
PlayerTracks playerTracksFrom(const QVariant &trackList);

// The duration in seconds whenever libmpv reports one; ends when the player is disposed or gone.
PlayerStream<double> playerDurationStream(Player *player);
// The track lists whenever they change; ends like the duration stream.
PlayerStream<PlayerTracks> playerTracksStream(Player *player);

// True when the audio or the video list holds a real track.
bool playerTracksKnown(const PlayerTracks &tracks);
// True when the tracks are known and the audio list holds no real track.
bool playerTracksLackAudio(const PlayerTracks &tracks);

// The category of a libmpv log message for telemetry and recovery decisions ("open_failed",
// "audio_codec_unsupported", …); the first matching rule wins.
QString mpvErrorCategory(const QString &message, const std::optional<QString> &prefix = std::nullopt);

namespace detail {
template<typename T>
QCoro::Task<T> awaitFuture(CompleterFuture<T> future)
{
    co_return co_await future;
}
} // namespace detail

// Waits for the first value of `stream` that passes `test`. The subscription stands before
// `beforeRead` runs (it may open the media), so a value reported meanwhile is not lost. Gives
// none when `beforeRead` answers anything but true or the stream ends first; throws TimeoutError
// when `timeout` passes, the stream's error, and whatever `test` or `beforeRead` throw. The
// subscription is cancelled on every way out.
template<typename T>
QCoro::Task<std::optional<T>> readPlayerMetadata(PlayerStream<T> stream, std::function<bool(const T &)> test,
                                                 std::function<QCoro::Task<bool>()> beforeRead = {},
                                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt)
{
    Completer<std::optional<T>> result;
    std::unique_ptr<StreamSubscription> subscription = stream(StreamSink<T>{
        [result, test](T value) mutable {
            if (result.isCompleted())
                return;
            try {
                if (test(value))
                    result.complete(std::optional<T>(std::move(value)));
            } catch (...) {
                result.completeError(std::current_exception());
            }
        },
        [result](std::exception_ptr error) mutable { result.completeError(std::move(error)); },
        [result]() mutable { result.complete(std::optional<T>()); },
    });
    if (beforeRead) {
        const bool goOn = co_await beforeRead();
        if (!goOn)
            co_return std::nullopt;
    }
    if (timeout) {
        bool timedOut = false;
        try {
            co_return co_await withTimeout(detail::awaitFuture(result.future()), *timeout);
        } catch (const TimeoutError &) {
            timedOut = true;
        }
        // Settle the result so the waiter inside the time-out does not stay suspended for good.
        result.complete(std::optional<T>());
        if (timedOut)
            throw TimeoutError();
    }
    co_return co_await result.future();
}

} // namespace vx
