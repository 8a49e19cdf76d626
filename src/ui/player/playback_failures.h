// The failure side of the player screen: a failed start or open becomes the banner, a metric and
// one "app_playback_failed" event per stage with the file's facts; a video decoder that cannot
// start is given time to recover and otherwise the file is reopened without picture; stalls are
// measured; the hardware decoder in use is read while a local video has not started; a pending
// known-issue fix is handed to the screen's notice.
// Thread contract: UI thread only. Owned by the screen (a child QObject); every asynchronous step
// holds a QPointer to it and ends without effect once it is gone. The player seam is reached only
// while this object lives.
#pragma once

#include "base/clock.h"
#include "base/completer.h"
#include "base/metrics.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vx {

class FailureFixes;
struct PendingFix;

// How a video-decoder error settled: still undecided when the wait ended, the picture came, or
// the player has a video track but no decoder for it.
enum class VideoDecodeAfterError { pending, recovered, failed };
QString videoDecodeName(VideoDecodeAfterError outcome);

// What the banner says. It is kept as which text, not as its words, so that it reads in the UI
// language of the moment, also after a change of language.
enum class FailureBannerText {
    playbackError, // the video cannot be played
    notMedia, // the file is no video or audio
    sourceUnavailable, // the file has gone (moved, deleted, or no longer readable)
};
QString failureBannerText(FailureBannerText text);

// The player's error categories that mean the video decoder could not start.
bool isVideoDecoderInitError(const QString &category);

namespace playback_failure {
inline constexpr char kStageOpen[] = "open";
inline constexpr char kStageDecode[] = "decode";
inline constexpr char kEvent[] = "app_playback_failed";
inline constexpr char kUnrecognizedFormat[] = "unrecognized_format";
// Waits of the decode settling and of the audio-only reload.
inline constexpr int64_t kPollMs = 250;
inline constexpr int64_t kDurationWaitMs = 20000;
inline constexpr int64_t kPictureWaitMs = 4000;
inline constexpr int kIdleReads = 8;
inline constexpr std::chrono::milliseconds kReloadDurationWait{10000};
// A resume point this close to the end is not sought after the reload.
inline constexpr double kReloadEndMarginSeconds = 10.0;
// An end of the file in the first half of the duration the file claims, and this far or more
// before it, is not a completion: the rest could not be read or decoded (a file cut short, a
// broken stream). Later ends count as the end: some files only estimate their duration.
inline constexpr double kEarlyEndMarginSeconds = 10.0;
inline constexpr double kEarlyEndShare = 0.5;
// An early end this close to the start leaves nothing to watch.
inline constexpr double kNothingPlayedSeconds = 2.0;
inline constexpr char kEndedEarly[] = "ended_early";
// Stalls shorter than this are not recorded; the decoder is asked at most this often.
inline constexpr int64_t kStallMinMs = 1000;
inline constexpr int64_t kHwdecReadEveryMs = 3000;
// Metric texts of a player error are clipped to this many characters.
inline constexpr qsizetype kClipChars = 120;
} // namespace playback_failure

// Whether a player log line belongs to the screen's error stream: lines of level "error" or
// "fatal", except the audio output's, which it logs while it tries one sound driver after another
// on a machine without a working one (the playback itself goes on).
bool isPlaybackErrorLine(const QString &level, const QString &prefix);

// Whether playback that stopped at `position` ended before the end of a file `duration` long.
bool endedBeforeItsEnd(double position, double duration);

// The text itself, or its first 120 characters.
QString clipFailureText(const QString &text);
// None for a missing or empty codec name, else `mapper(codec)`.
std::optional<QString> trackCodec(const std::optional<QString> &codec,
                                  const std::function<QString(const QString &)> &mapper);

// What the failure logic reads of the player and asks of it. The screen adapts its player to it;
// tests script one on a fake clock.
class FailurePlayer {
public:
    virtual ~FailurePlayer() = default;
    virtual double duration() const = 0; // seconds; 0 while unknown
    virtual double position() const = 0;
    virtual int videoWidth() const = 0;
    virtual int videoHeight() const = 0;
    virtual std::optional<int> audioSampleRate() const = 0;
    virtual double bufferedSeconds() const = 0;
    virtual bool completed() const = 0;
    virtual bool buffering() const = 0;
    virtual bool playing() const = 0;
    // One-off reads and the picture's switch; they throw when the player refuses.
    // Whether nothing is loaded right now.
    virtual QCoro::Task<bool> readIdle() = 0;
    // The id of the video track being played; empty or refused without one.
    virtual QCoro::Task<QString> readVideoTrackId() = 0;
    // The hardware decoder in use ("no" for software).
    virtual QCoro::Task<QString> readHardwareDecoder() = 0;
    // Plays on without the picture.
    virtual QCoro::Task<void> turnOffVideo() = 0;
    // Opens the address again, playing.
    virtual QCoro::Task<void> open(QString uri) = 0;
    // The first positive duration the player reports within `limit`; none when none came.
    virtual QCoro::Task<std::optional<double>> firstDuration(std::chrono::milliseconds limit) = 0;
    virtual QCoro::Task<void> seek(double seconds) = 0;
};

// What the failure logic needs of the rest of the screen. Empty members do nothing.
struct PlaybackFailureHooks {
    std::function<void(const QString &name, const MetricProps &props)> mark;
    std::function<void(const QString &name, const MetricProps &props)> track;
    // Stops the ticks, reports and session of a screen that could not start.
    std::function<void()> stopForFailure;
    // Tells the playback report the position after a seek it did not see.
    std::function<void(double seconds)> markPosition;
    // Played seconds of the playback report; none while there is no report.
    std::function<std::optional<double>()> playedSeconds;
    // The file's failure facts; defaults to localFailureFileFacts.
    std::function<QCoro::Task<MetricProps>(QString path, QString container)> fileFacts;
    // The codec names of the first video and audio track, and whether a video track exists.
    std::function<std::optional<QString>()> videoCodec;
    std::function<std::optional<QString>()> audioCodec;
    // Completes once the player has listed the file's tracks (the codecs are known then).
    std::function<QCoro::Task<void>()> tracksListed;
    std::function<bool()> hasVideoTrack;
    // Where the open resumed playback, if anywhere.
    std::function<std::optional<double>()> resumeAt;
    // Whether the view is in full screen, the view active and the application resumed.
    std::function<bool()> fullscreen;
    std::function<bool()> foreground;
    // Shows the failure-update notice for a fix.
    std::function<void(const PendingFix &fix)> showFailureUpdate;
};

// What a stall report says of the player at the moment it is asked.
struct LocalStallState {
    bool durationKnown = false;
    bool completed = false;
    bool buffering = false;
    bool playing = false;
    bool hasVideo = false;
    bool hasAudio = false;
    double positionSec = 0;
    std::optional<QString> errorCategory;
    std::optional<QString> hwdec;
    bool foreground = false;
};

class PlaybackFailures : public QObject {
    Q_OBJECT
public:
    PlaybackFailures(QString path, QString mediaUri, FailurePlayer &player, PlaybackFailureHooks hooks,
                     Clock &clock = systemClock(), QObject *parent = nullptr);

    // The banner's words in the current UI language; none while no banner shows.
    std::optional<QString> banner() const;
    void setBanner(std::optional<FailureBannerText> banner);
    bool audioOnly() const { return _audioOnly; }
    bool openErrored() const { return _openErrored; }
    // The open failed before a duration was known; a duration that still arrives clears it.
    void setOpenErrored() { _openErrored = true; }
    // A positive duration arrived for the open: an open failure's banner goes.
    void clearOpenError();
    const QSet<QString> &failuresReported() const { return _failuresReported; }
    bool settling() const { return _decodeSettle != nullptr; }
    const std::optional<QString> &stallHwdec() const { return _stallHwdec; }
    // The audio-only reload in progress: the open's resume seek waits for it instead of seeking.
    const std::optional<CompleterFuture<void>> &pendingSeek() const { return _pendingSeek; }

    // The player reported a positive duration.
    void durationSeen();
    // "open" before playback began, "decode" after.
    QString stage() const;
    // The player's last log line of level "error" or "fatal".
    void noteErrorLog(const QString &prefix, const QString &text);
    // That line as (prefix, text); none before the first.
    const std::optional<std::pair<QString, QString>> &lastErrorLog() const { return _lastErrorLog; }

    // The screen could not be made to play: "initialization", "source_unavailable" or
    // "duration_closed"; `error` when one was caught.
    void initializationFailed(const QString &reason, std::exception_ptr error = nullptr);
    // Playback reached the end of the file well before its duration: a failure to decode the
    // rest, told with the banner and reported like one. With nothing played, the screen stops
    // as after a failed open.
    void endedEarly(bool nothingPlayed);
    // Sends "app_playback_failed" once per stage, with the file's facts once they are in.
    QCoro::Task<void> trackPlaybackFailed(QString stage, QString errorName, bool durationKnown);
    // Settles a video-decoder error; one settling at a time, later errors are absorbed by it.
    QCoro::Task<VideoDecodeAfterError> settleVideoDecode(QString stage, QString category);

    // Buffering began; it ends with markStall (true when the player stopped buffering, false
    // when the screen goes while buffering).
    void bufferingStarted();
    void markStall(bool ended);
    // Called on every beat of the playback ticker.
    void readHwdecWhileStalled();
    LocalStallState localStallState() const;

    // Listener on the known-issue fixes: shows the notice for a fix of a local playback once the
    // current event has been handled.
    void onFailureFix(FailureFixes &fixes);

Q_SIGNALS:
    // The banner or the audio-only state changed: the surfaces read them again.
    void changed();

private:
    struct DecodeSettle {
        QString name;
        QString stage;
    };

    static QCoro::Task<void> trackFailed(QPointer<PlaybackFailures> self, QString stage, QString errorName,
                                         bool durationKnown);
    static QCoro::Task<VideoDecodeAfterError> settle(QPointer<PlaybackFailures> self, QString stage, QString category);
    static QCoro::Task<void> playWithoutPicture(QPointer<PlaybackFailures> self);
    static QCoro::Task<void> reloadAudioOnly(QPointer<PlaybackFailures> self);
    static QCoro::Task<void> readHwdec(QPointer<PlaybackFailures> self);
    void mark(const QString &name, const MetricProps &props) const;

    QString _path;
    QString _mediaUri;
    FailurePlayer &_player;
    PlaybackFailureHooks _hooks;
    Clock &_clock;

    std::optional<FailureBannerText> _banner;
    QSet<QString> _failuresReported;
    bool _openErrored = false;
    bool _durationSeen = false;
    bool _audioOnly = false;
    std::optional<CompleterFuture<void>> _pendingSeek;
    std::shared_ptr<DecodeSettle> _decodeSettle;
    std::optional<std::pair<QString, QString>> _lastErrorLog;
    std::optional<int64_t> _bufferingSinceMs;
    std::optional<QString> _stallHwdec;
    int64_t _hwdecReadAt = 0;
    bool _hwdecReading = false;
};

} // namespace vx
