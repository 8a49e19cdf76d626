/*
 * Turns what goes wrong in the player into a banner, a telemetry event and, when only the picture
 * cannot be decoded, a reload with sound alone. Failures enter through `initializationFailed`,
 * `endedEarly` and `settleVideoDecode`; the first two set the banner and start a report at once,
 * the last polls the player before it decides. The coroutines hold the object by QPointer and test
 * it after waiting, because it can be destroyed while they are suspended. Buffering stalls and the
 * hardware decoder's state are gathered separately, and `changed` tells listeners about the banner
 * and the sound-only state.
 */
#include "src/ui/player/playback_failures.h"

#include "base/spawn.h"
#include "base/with_timeout.h"
#include "player/player_metadata.h"
#include "src/i18n/ui_text.h"
#include "src/media/local_file_facts.h"
#include "src/release/update_fix.h"
#include "src/store/local_paths.h"
#include "src/telemetry/error_facts.h"
#include "src/telemetry/telemetry_context.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vx {

using namespace playback_failure;

namespace {

// Seconds to the millisecond, as the stall metric writes them.
double toMillisecond(double seconds)
{
    // 1.23456 becomes 1.235; NaN and infinity become 0, so the metric gets a finite number.
    return std::isfinite(seconds) ? std::round(seconds * 1000.0) / 1000.0 : 0.0;
}

const QStringList &fixSources()
{
    static const QStringList sources = {QStringLiteral("local"), QStringLiteral("app_player")};
    return sources;
}

} // namespace

QString videoDecodeName(VideoDecodeAfterError outcome)
{
    switch (outcome) {
    case VideoDecodeAfterError::recovered:
        return QStringLiteral("recovered");
    case VideoDecodeAfterError::failed:
        return QStringLiteral("failed");
    case VideoDecodeAfterError::pending:
        break;
    }
    return QStringLiteral("pending");
}

QString failureBannerText(FailureBannerText text)
{
    switch (text) {
    case FailureBannerText::notMedia:
        return UiText::pickNotMediaFile();
    case FailureBannerText::sourceUnavailable:
        return UiText::localSourceUnavailable();
    case FailureBannerText::playbackError:
        break;
    }
    return UiText::playbackError();
}

bool isVideoDecoderInitError(const QString &category)
{
    return category == QLatin1String("video_codec_unsupported") || category == QLatin1String("hwdec_failed");
}

bool isPlaybackErrorLine(const QString &level, const QString &prefix)
{
    if (level != QLatin1String("error") && level != QLatin1String("fatal"))
        return false;
    // Lines of the audio output do not count: "ao" itself and prefixes such as "ao/x" are left
    // out, while a prefix that merely begins with those two letters still counts.
    return prefix != QLatin1String("ao") && !prefix.startsWith(QLatin1String("ao/"));
}

bool endedBeforeItsEnd(double position, double duration)
{
    if (!std::isfinite(position) || !std::isfinite(duration))
        return false;
    // The position must lie before both bounds. In a file shorter than the margin the first bound
    // is negative, so no position from 0 up counts as early.
    return position < std::min(duration - kEarlyEndMarginSeconds, duration * kEarlyEndShare);
}

QString clipFailureText(const QString &text)
{
    return text.size() <= kClipChars ? text : text.left(kClipChars);
}

constexpr std::chrono::milliseconds kTracksListedWait{2000};

// A missing or empty codec gives nothing, and the report then omits that property rather than
// sending it empty.
std::optional<QString> trackCodec(const std::optional<QString> &codec,
                                  const std::function<QString(const QString &)> &mapper)
{
    if (!codec || codec->isEmpty())
        return std::nullopt;
    return mapper(*codec);
}

PlaybackFailures::PlaybackFailures(QString path, QString mediaUri, FailurePlayer &player, PlaybackFailureHooks hooks,
                                   Clock &clock, QObject *parent)
    : QObject(parent)
    , _path(std::move(path))
    , _mediaUri(std::move(mediaUri))
    , _player(player)
    , _hooks(std::move(hooks))
    , _clock(clock)
{
    // Filled here once, so `trackFailed` can call the hook without testing it.
    if (!_hooks.fileFacts)
        _hooks.fileFacts = [](QString path, QString container) { return localFailureFileFacts(path, container); };
}

std::optional<QString> PlaybackFailures::banner() const
{
    return _banner ? std::optional<QString>(failureBannerText(*_banner)) : std::nullopt;
}

void PlaybackFailures::setBanner(std::optional<FailureBannerText> banner)
{
    _banner = banner;
    Q_EMIT changed();
}

void PlaybackFailures::durationSeen()
{
    _durationSeen = true;
}

QString PlaybackFailures::stage() const
{
    // The flag keeps the stage at decode after the player's duration has gone back to 0; a file
    // whose duration was never seen is still at open.
    return _player.duration() > 0 || _durationSeen ? QString::fromLatin1(kStageDecode)
                                                   : QString::fromLatin1(kStageOpen);
}

void PlaybackFailures::clearOpenError()
{
    // Acts once per error: the flag is set when `settle` gives up waiting for a duration, and
    // taking it here makes later calls do nothing. Only the general banner is removed, so a more
    // specific one stays.
    if (!std::exchange(_openErrored, false))
        return;
    if (_banner == FailureBannerText::playbackError)
        setBanner(std::nullopt);
}

void PlaybackFailures::noteErrorLog(const QString &prefix, const QString &text)
{
    // Only the newest line is kept; `endedEarly` and `localStallState` derive their error category
    // from it.
    _lastErrorLog = std::pair{prefix, text};
}

void PlaybackFailures::mark(const QString &name, const MetricProps &props) const
{
    if (_hooks.mark)
        _hooks.mark(name, props);
}

void PlaybackFailures::initializationFailed(const QString &reason, std::exception_ptr error)
{
    if (_hooks.stopForFailure)
        _hooks.stopForFailure();
    MetricProps props{{QStringLiteral("stage"), reason}};
    if (error)
        props.append({QStringLiteral("name"), errorName(error)});
    mark(QStringLiteral("playback_error"), props);
    // A decode settling in progress knows better what went wrong than the error that ended it.
    const QString failure = _decodeSettle ? _decodeSettle->name : !error ? reason : errorName(error);
    // The banner first: the report may finish at once (facts already read) and then looks at it.
    setBanner(FailureBannerText::playbackError);
    spawn(trackFailed(this, QString::fromLatin1(kStageOpen), failure, _player.duration() > 0));
}

void PlaybackFailures::endedEarly(bool nothingPlayed)
{
    // Playback is stopped only if nothing was played; after a partial play the player is left as
    // it is.
    if (nothingPlayed && _hooks.stopForFailure)
        _hooks.stopForFailure();
    // The player's last error line says best why the rest would not play.
    const QString failure = _lastErrorLog ? mpvErrorCategory(_lastErrorLog->second.trimmed(), _lastErrorLog->first)
                                          : QString::fromLatin1(kEndedEarly);
    setBanner(FailureBannerText::playbackError);
    spawn(trackFailed(this, QString::fromLatin1(kStageDecode), failure, _player.duration() > 0));
}

QCoro::Task<void> PlaybackFailures::trackPlaybackFailed(QString stage, QString errorName, bool durationKnown)
{
    return trackFailed(this, std::move(stage), std::move(errorName), durationKnown);
}

// Reports each stage at most once for the life of the object: a second failure at open is dropped
// even with another error, while one at decode still goes out. The stage is entered before the
// first wait, so a call arriving while the facts are being gathered is dropped too.
QCoro::Task<void> PlaybackFailures::trackFailed(QPointer<PlaybackFailures> self, QString stage, QString errorName,
                                                bool durationKnown)
{
    if (!self || self->_failuresReported.contains(stage))
        co_return;
    self->_failuresReported.insert(stage);

    const QString path = self->_path;
    const QString container = containerOf(path);
    MetricProps props{
        {QStringLiteral("source"), QStringLiteral("local")},
        {QStringLiteral("stage"), stage},
        {QStringLiteral("container"), container},
        {QStringLiteral("errorName"), errorName},
        {QStringLiteral("durationKnown"), durationKnown},
    };
    // This reference points into the object, so it is used only before the first suspension. The
    // path and the hooks needed later are copied, which lets the event go out after the object is
    // destroyed.
    const PlaybackFailureHooks &hooks = self->_hooks;
    const auto videoCodec = hooks.videoCodec;
    const auto audioCodec = hooks.audioCodec;
    const auto tracksListed = hooks.tracksListed;

    // The event goes out when the facts are in, also when the screen has gone meanwhile.
    const auto track = hooks.track;
    MetricProps facts;
    try {
        QCoro::Task<MetricProps> gathering = hooks.fileFacts(path, container);
        facts = co_await std::move(gathering);
    } catch (...) {
        // Facts that cannot be gathered do not hold back the event; it goes out with the
        // properties known so far.
        facts.clear();
    }
    // A failure met right at the start can come before the player has listed the file's tracks:
    // the codecs are read once it has, or after a moment without.
    if (tracksListed) {
        // A timeout and a failed listing end alike: the codecs are read with whatever the player
        // knows by then.
        try {
            QCoro::Task<void> listing = withTimeout(tracksListed(), kTracksListedWait);
            co_await std::move(listing);
        } catch (...) {}
    }
    if (const auto codec = trackCodec(videoCodec ? videoCodec() : std::nullopt, videoCodecOf))
        props.append({QStringLiteral("videoCodec"), *codec});
    if (const auto codec = trackCodec(audioCodec ? audioCodec() : std::nullopt, audioCodecOf))
        props.append({QStringLiteral("audioCodec"), *codec});
    // A gathered fact wins over the property of the same name: one keyed "container" would replace
    // the value taken from the path, in its place. Other facts are appended.
    for (const auto &[key, value] : facts) {
        auto same = std::find_if(props.begin(), props.end(), [&](const auto &p) { return p.first == key; });
        if (same != props.end())
            same->second = value;
        else
            props.append({key, value});
    }
    if (track)
        track(QString::fromLatin1(kEvent), props);

    // A page, an archive or a picture saved under a video's name is told as such, unless the
    // user closed the banner or another failure replaced it meanwhile.
    if (!self || stage != QLatin1String(kStageOpen) || errorName != QLatin1String(kUnrecognizedFormat))
        co_return;
    if (self->_banner != FailureBannerText::playbackError)
        co_return;
    // Stays empty when the facts failed or name no kind; then the path alone decides.
    QString kind;
    for (const auto &[key, value] : facts) {
        if (key == QLatin1String(file_facts_key::kFileHeaderKind))
            kind = value.toString();
    }
    const bool notMedia
        = kind == QLatin1String("html") || kind == QLatin1String("archive") || kind == QLatin1String("image");
    if (notMedia || isKnownNonMediaFile(path))
        self->setBanner(FailureBannerText::notMedia);
}

QCoro::Task<VideoDecodeAfterError> PlaybackFailures::settleVideoDecode(QString stage, QString category)
{
    return settle(this, std::move(stage), std::move(category));
}

QCoro::Task<VideoDecodeAfterError> PlaybackFailures::settle(QPointer<PlaybackFailures> self, QString stage,
                                                            QString category)
{
    // One settling runs at a time; a second call returns pending at once and leaves the first
    // undisturbed.
    if (!self || self->_decodeSettle)
        co_return VideoDecodeAfterError::pending;
    // The record identifies this run. After each wait `_decodeSettle` is compared with it, and a
    // difference means this run was ended elsewhere and must not record a result.
    // `initializationFailed` also reads the failure's name from it.
    auto record = std::make_shared<DecodeSettle>(DecodeSettle{category, stage});
    self->_decodeSettle = record;
    Clock &clock = self->_clock;
    // Two waits follow each other: this one for a duration, then one for the picture, which starts
    // only after a duration is known and a first look has decided nothing.
    const int64_t durationDeadline = clock.monotonicMs() + kDurationWaitMs;
    std::optional<int64_t> pictureDeadline;
    VideoDecodeAfterError outcome = VideoDecodeAfterError::pending;

    for (;;) {
        if (!self || self->_decodeSettle != record) {
            outcome = VideoDecodeAfterError::pending;
            break;
        }
        if (!(self->_player.duration() > 0)) {
            // This player ends the file when the video decoder fails before the audio has
            // started: idle, with a video track it could not decode, it will not bring a picture
            // or a duration, but the sound alone plays once video decoding is off. A codec the
            // decoder refused proves the video track: the track list may already be empty again
            // by the time its change is read, since the player merges quick changes into one.
            // (A hardware decoder's failure proves nothing: the software one may still start.)
            const bool sawVideo = category == QLatin1String("video_codec_unsupported")
                || (self->_hooks.hasVideoTrack && self->_hooks.hasVideoTrack());
            if (sawVideo) {
                bool idle = false;
                try {
                    QCoro::Task<bool> read = self->_player.readIdle();
                    idle = co_await std::move(read);
                } catch (...) {
                    idle = false;
                }
                if (!self)
                    co_return VideoDecodeAfterError::pending;
                if (idle && self->_decodeSettle == record) {
                    outcome = VideoDecodeAfterError::failed;
                    break;
                }
            }
            // Without a duration in time this counts as a failure to open, not to decode. The
            // record is cleared before listeners hear of the banner, and `_openErrored` lets
            // `clearOpenError` take the banner down if the file opens after all.
            if (clock.monotonicMs() >= durationDeadline) {
                self->_decodeSettle.reset();
                self->_openErrored = true;
                self->setBanner(FailureBannerText::playbackError);
                spawn(trackFailed(self, QString::fromLatin1(kStageOpen), category, false));
                co_return VideoDecodeAfterError::pending;
            }
            co_await clock.sleep(kPollMs);
            continue;
        }
        QString videoId;
        try {
            QCoro::Task<QString> read = self->_player.readVideoTrackId();
            videoId = co_await std::move(read);
        } catch (...) {
            videoId.clear();
        }
        if (!self)
            co_return VideoDecodeAfterError::pending;
        // Asked only after the wait above, since the track list can change during it.
        const bool hasVideoTrack = self->_hooks.hasVideoTrack && self->_hooks.hasVideoTrack();
        // A width of at least 1 proves a picture. With width 0 and a video track listed, an empty
        // id means no track is selected and decoding has failed, while an id such as "1" means the
        // decoder may still start, so polling goes on.
        if (self->_player.videoWidth() >= 1)
            outcome = VideoDecodeAfterError::recovered;
        else if (hasVideoTrack && videoId.isEmpty())
            outcome = VideoDecodeAfterError::failed;
        else
            outcome = VideoDecodeAfterError::pending;
        if (outcome != VideoDecodeAfterError::pending)
            break;
        if (!pictureDeadline)
            pictureDeadline = clock.monotonicMs() + kPictureWaitMs;
        // Time is up with the outcome still pending; it is reported below, but playback is not
        // switched to sound only.
        if (clock.monotonicMs() >= *pictureDeadline)
            break;
        co_await clock.sleep(kPollMs);
    }

    if (!self || self->_decodeSettle != record)
        co_return outcome;
    // Cleared before the reload below, which can take long, so that another settling can start
    // meanwhile.
    self->_decodeSettle.reset();
    self->mark(QStringLiteral("video_decode"),
               {{QStringLiteral("outcome"), videoDecodeName(outcome)}, {QStringLiteral("error"), category}});
    if (outcome != VideoDecodeAfterError::recovered)
        spawn(trackFailed(self, stage, category, stage == QLatin1String(kStageDecode)));
    if (outcome == VideoDecodeAfterError::failed) {
        self->_audioOnly = true;
        Q_EMIT self->changed();
        // The caller gets its outcome only after the reload has finished, whether it succeeded or
        // not.
        co_await playWithoutPicture(self);
    }
    co_return outcome;
}

// Publishes the reload's end as `_pendingSeek`, so that others can wait for it too. The reload
// runs as a task of its own and completes the future on its early returns and caught failures as
// well; otherwise those waiting would hang.
QCoro::Task<void> PlaybackFailures::playWithoutPicture(QPointer<PlaybackFailures> self)
{
    Completer<void> done;
    self->_pendingSeek = done.future();
    // The object and the completer are parameters, not captures: a coroutine keeps its parameters,
    // but captures live in the lambda, a temporary that is gone when the coroutine resumes.
    QCoro::Task<void> reload = [](QPointer<PlaybackFailures> self, Completer<void> done) -> QCoro::Task<void> {
        co_await reloadAudioOnly(self);
        done.complete();
    }(self, done);
    spawn(std::move(reload));
    co_await done.future();
}

// Opens the file again without video and returns to where playback was. The order matters: wait
// until the player is idle, note the position, turn video off, open, wait for a duration, then
// seek. If the object is destroyed on the way, the remaining steps are dropped.
QCoro::Task<void> PlaybackFailures::reloadAudioOnly(QPointer<PlaybackFailures> self)
{
    if (!self)
        co_return;
    // Copied so that a failure can be recorded even after the object is destroyed.
    const auto markHook = self->_hooks.mark;
    auto markVideoDecode = [markHook](MetricProps props) {
        if (markHook)
            markHook(QStringLiteral("video_decode"), props);
    };
    Clock &clock = self->_clock;
    try {
        bool idle = false;
        for (int read = 0; read < kIdleReads; ++read) {
            QCoro::Task<bool> reading = self->_player.readIdle();
            const bool reply = co_await std::move(reading);
            if (!self)
                co_return;
            if (reply) {
                idle = true;
                break;
            }
            co_await clock.sleep(kPollMs);
            if (!self)
                co_return;
        }
        // Still not idle: the picture-less notice stays and nothing is recorded.
        if (!idle)
            co_return;

        // Read before the file is opened again, which starts playback anew. The further point
        // wins: position 40 with a resume point of 30 gives 40, position 0 gives 30.
        const std::optional<double> resumeAt = self->_hooks.resumeAt ? self->_hooks.resumeAt() : std::nullopt;
        const double position = self->_player.position();
        const bool fromPosition = position > resumeAt.value_or(0);
        std::optional<double> target = fromPosition ? std::optional<double>(position) : resumeAt;

        // Video goes off before opening; with it on, the undecodable track would end the file
        // again.
        QCoro::Task<void> noVideo = self->_player.turnOffVideo();
        co_await std::move(noVideo);
        if (!self)
            co_return;
        QCoro::Task<void> opening = self->_player.open(self->_mediaUri);
        co_await std::move(opening);
        if (!self)
            co_return;
        QCoro::Task<std::optional<double>> waiting = self->_player.firstDuration(kReloadDurationWait);
        const std::optional<double> duration = co_await std::move(waiting);
        if (!self)
            co_return;

        // Without a duration there is no seek. A resume point too near the end is dropped: were
        // the margin 10 seconds, 95 of 100 would go, as it is not below 90. A duration of 0 or
        // less cannot be compared, so the point stays, as does a position actually reached.
        if (!duration) {
            target.reset();
        } else if (!fromPosition && target && !(*duration <= 0 || *target < *duration - kReloadEndMarginSeconds)) {
            target.reset();
        }
        if (target && *target > 0) {
            if (self->_hooks.markPosition)
                self->_hooks.markPosition(*target);
            QCoro::Task<void> seeking = self->_player.seek(*target);
            co_await std::move(seeking);
        }
        markVideoDecode({{QStringLiteral("outcome"), QStringLiteral("audio_only")}});
    } catch (...) {
        markVideoDecode({{QStringLiteral("outcome"), QStringLiteral("audio_only_failed")},
                         {QStringLiteral("name"), errorName(std::current_exception())}});
        // The flag is taken back first, because `setBanner` emits the change that announces both.
        if (self) {
            self->_audioOnly = false;
            self->setBanner(FailureBannerText::playbackError);
        }
    }
}

void PlaybackFailures::bufferingStarted()
{
    // Repeated calls keep the first start, so the whole stall is measured.
    if (!_bufferingSinceMs)
        _bufferingSinceMs = _clock.monotonicMs();
}

void PlaybackFailures::markStall(bool ended)
{
    // The start is taken even when the stall proves too short to record, so the next one is
    // measured from its own beginning. A call without a start does nothing.
    const std::optional<int64_t> since = std::exchange(_bufferingSinceMs, std::nullopt);
    if (!since)
        return;
    const int64_t ms = _clock.monotonicMs() - *since;
    if (ms < kStallMinMs)
        return;
    mark(QStringLiteral("player_stall"),
         {
             {QStringLiteral("ms"), qlonglong(ms)},
             {QStringLiteral("ended"), ended},
             {QStringLiteral("position"), toMillisecond(_player.position())},
             {QStringLiteral("buffer"), toMillisecond(_player.bufferedSeconds())},
             {QStringLiteral("file"), localFileName(_path)},
         });
}

void PlaybackFailures::readHwdecWhileStalled()
{
    const std::optional<double> played = _hooks.playedSeconds ? _hooks.playedSeconds() : std::nullopt;
    // Read only while the hook reports that nothing has been played yet, and one reading at a
    // time.
    if (!played || *played > 0 || _hwdecReading)
        return;
    const int64_t now = _clock.nowMs();
    if (now - _hwdecReadAt < kHwdecReadEveryMs)
        return;
    // Both are set before the task starts: it can finish at once and clear `_hwdecReading`, and
    // setting that afterwards would block later readings.
    _hwdecReadAt = now;
    _hwdecReading = true;
    spawn(readHwdec(this));
}

QCoro::Task<void> PlaybackFailures::readHwdec(QPointer<PlaybackFailures> self)
{
    std::optional<QString> reply;
    try {
        QCoro::Task<QString> reading = self->_player.readHardwareDecoder();
        reply = co_await std::move(reading);
    } catch (...) {
        reply.reset();
    }
    if (!self)
        co_return;
    // A failed reading keeps the last known decoder, but the flag below is cleared either way so
    // that reading can go on.
    if (reply)
        self->_stallHwdec = reply;
    self->_hwdecReading = false;
}

// A snapshot of the player at this moment. The error category is filled only after an error line
// was noted, the decoder is the last one read, and without a hook the app counts as not in the
// foreground.
LocalStallState PlaybackFailures::localStallState() const
{
    LocalStallState state;
    state.durationKnown = _player.duration() > 0;
    state.completed = _player.completed();
    state.buffering = _player.buffering();
    state.playing = _player.playing();
    state.hasVideo = _player.videoWidth() >= 1 && _player.videoHeight() >= 1;
    state.hasAudio = _player.audioSampleRate().has_value();
    state.positionSec = _player.position();
    if (_lastErrorLog)
        state.errorCategory = mpvErrorCategory(_lastErrorLog->second.trimmed(), _lastErrorLog->first);
    state.hwdec = _stallHwdec;
    state.foreground = _hooks.foreground && _hooks.foreground();
    return state;
}

void PlaybackFailures::onFailureFix(FailureFixes &fixes)
{
    const std::optional<PendingFix> &pending = fixes.pending();
    // A fix without a source, or for a source not listed here, is left pending.
    if (!pending || !pending->source || !fixSources().contains(*pending->source))
        return;
    // Not inside the change notification: the notice waits until the current event is done.
    const bool window = pending->window;
    QTimer::singleShot(0, this, [this, fixes = QPointer<FailureFixes>(&fixes), window] {
        // In fullscreen the fix is not taken, so this call leaves it pending. The timer is bound
        // to this object and does not run once it is destroyed; `fixes` needs its own check.
        if (!fixes || (_hooks.fullscreen && _hooks.fullscreen()))
            return;
        if (const std::optional<PendingFix> fix = fixes->take(fixSources(), window); fix && _hooks.showFailureUpdate)
            _hooks.showFailureUpdate(*fix);
    });
}

} // namespace vx
