#include "src/ui/player/player_failures_part.h"

#include "base/spawn.h"
#include "base/with_timeout.h"
#include "player/player_metadata.h"
#include "src/i18n/ui_text.h"
#include "src/release/update_fix.h"
#include "src/ui/player/playback_failure_views.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/video_layer.h"

#include <QTimer>

#include <cmath>

namespace vx {

namespace {

// A played step longer than this is a seek, not playback.
constexpr double kLongestPlayedStep = 1.0;
// How long a failed end of a file waits for the player's line that explains it.
constexpr std::chrono::milliseconds kEndErrorGrace{250};

double positiveOrZero(std::optional<double> value)
{
    return value && *value > 0 ? *value : 0;
}

// Holds one failure surface over the whole video area, which the video layer gives its slots,
// and lets the surface place itself inside after every resize and every change of the status.
// Pointer input the surface does not take goes on to the video layer, the gesture surface.
class FailureSlot final : public QWidget {
public:
    explicit FailureSlot(bool takesInput) : _takesInput(takesInput) { setAttribute(Qt::WA_TransparentForMouseEvents); }

    // Called once the surface exists, so that it refreshes itself from a change before it is
    // placed: it has its size by then.
    void follow(PlayerStatusModel *model, std::function<void(const QRect &)> place)
    {
        _place = std::move(place);
        connect(model, &PlayerStatusModel::changed, this, [this] { placeSurface(); });
        placeSurface();
    }

protected:
    void resizeEvent(QResizeEvent *) override { placeSurface(); }

private:
    void placeSurface()
    {
        if (!_place)
            return;
        _place(rect());
        if (!_takesInput)
            return;
        // Only the surface itself takes the pointer: the slot covers the whole area, and the
        // rest of it must stay open to what lies under it and above it.
        QRegion surface;
        for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (child->isVisibleTo(this))
                surface += child->geometry();
        }
        setAttribute(Qt::WA_TransparentForMouseEvents, surface.isEmpty());
        if (surface.isEmpty())
            clearMask();
        else
            setMask(surface);
    }

    bool _takesInput;
    std::function<void(const QRect &)> _place;
};

} // namespace

// The failure logic's view of the screen's player: the last values the player reported, its
// one-off reads, reopening and seeking; plus what the part remembers of the tracks and of the
// time played, which the failure logic reads through its hooks.
class PlayerFailuresPart::Seam final : public FailurePlayer {
public:
    explicit Seam(PlayerScreenContext &context) : _context(context)
    {
        PlayerFacade *facade = context.player();
        QObject::connect(facade, &PlayerFacade::positionChanged, &context,
                         [this](std::optional<double> seconds) { onPosition(seconds); });
        QObject::connect(facade, &PlayerFacade::tracksChanged, &context, [this] { onTracks(); });
        QObject::connect(facade, &PlayerFacade::fileStarted, &context, [this] { ++_file; });
        QObject::connect(facade, &PlayerFacade::logLine, &context, [this](const PlayerLogMessage &message) {
            if (isPlaybackErrorLine(message.level, message.prefix))
                _errorLoggedFile = _file;
        });
    }

    // Whoever waits for the tracks stops waiting when the screen goes.
    ~Seam() override { _listed.complete(); }

    double duration() const override { return facade() ? positiveOrZero(facade()->duration()) : 0; }
    double position() const override { return facade() ? positiveOrZero(facade()->position()) : 0; }
    int videoWidth() const override { return facade() ? facade()->videoWidth().value_or(0) : 0; }
    int videoHeight() const override { return facade() ? facade()->videoHeight().value_or(0) : 0; }
    std::optional<int> audioSampleRate() const override
    {
        return facade() ? facade()->audioSampleRate() : std::nullopt;
    }
    double bufferedSeconds() const override { return facade() ? positiveOrZero(facade()->bufferedSeconds()) : 0; }
    bool completed() const override { return facade() && facade()->endReached(); }
    bool buffering() const override { return facade() && facade()->waitingForCache(); }
    bool playing() const override { return _context.playing(); }

    QCoro::Task<bool> readIdle() override
    {
        PlayerFacade *player = live("idle");
        QCoro::Task<QString> reading = player->read(PlayerReading::idle);
        co_return (co_await std::move(reading)) == QLatin1String("yes");
    }

    QCoro::Task<QString> readVideoTrackId() override
    {
        PlayerFacade *player = live("video track");
        QCoro::Task<QString> reading = player->read(PlayerReading::currentVideoTrackId);
        co_return co_await std::move(reading);
    }

    QCoro::Task<QString> readHardwareDecoder() override
    {
        PlayerFacade *player = live("hardware decoder");
        QCoro::Task<QString> reading = player->read(PlayerReading::hardwareDecoder);
        co_return co_await std::move(reading);
    }

    QCoro::Task<void> turnOffVideo() override
    {
        PlayerFacade *player = live("video off");
        QCoro::Task<void> writing = player->turnOffVideo();
        co_await std::move(writing);
    }

    QCoro::Task<void> open(QString uri) override
    {
        PlayerFacade *player = live("loadfile");
        // The file as the open holds it, the source's path before that.
        const QString path = _context.playbackFacts().openedPath.value_or(uri);
        QCoro::Task<void> loading = player->loadFile(path);
        co_await std::move(loading);
    }

    QCoro::Task<std::optional<double>> firstDuration(std::chrono::milliseconds limit) override
    {
        PlayerFacade *player = live("duration");
        // Reported already: the player went idle before the file opened again, so it is new.
        if (const double now = positiveOrZero(player->duration()); now > 0)
            co_return now;
        std::function<bool(const double &)> positive = [](const double &d) { return std::isfinite(d) && d > 0; };
        try {
            QCoro::Task<std::optional<double>> reading
                = readPlayerMetadata<double>(playerDurationStream(player->player()), positive, {}, limit);
            co_return co_await std::move(reading);
        } catch (const TimeoutError &) {}
        co_return std::nullopt;
    }

    QCoro::Task<void> seek(double seconds) override
    {
        PlayerFacade *player = live("seek");
        QCoro::Task<void> seeking = player->seekTo(seconds);
        co_await std::move(seeking);
    }

    // The codec names of the first real video and audio track the player listed.
    const std::optional<QString> &videoCodec() const { return _videoCodec; }
    const std::optional<QString> &audioCodec() const { return _audioCodec; }
    QCoro::Task<void> tracksListed() const
    {
        CompleterFuture<void> listed = _listed.future();
        co_await listed;
    }
    bool hasVideoTrack() const { return _hasVideoTrack; }
    double playedSeconds() const { return _played; }
    // Files the player started so far; an error line since file `file` started tells its
    // failure in the player's own words, better than the code that ended it.
    int64_t file() const { return _file; }
    bool errorLogged(int64_t file) const { return _errorLoggedFile == file; }

private:
    PlayerFacade *facade() const { return _context.player(); }

    PlayerFacade *live(const char *operation) const
    {
        PlayerFacade *player = _context.livePlayer();
        if (!player)
            throw PlayerDisposed(QString::fromLatin1(operation));
        return player;
    }

    void onPosition(std::optional<double> seconds)
    {
        const double now = positiveOrZero(seconds);
        const double step = now - _lastPosition;
        if (_context.playing() && step > 0 && step <= kLongestPlayedStep)
            _played += step;
        _lastPosition = now;
    }

    void onTracks()
    {
        if (!facade())
            return;
        // The first real tracks stay remembered: the list may be empty again when it is read
        // after a failure, since the player merges quick changes into one.
        for (const PlayerTrack &track : facade()->tracks()) {
            if (track.kind == PlayerTrack::Kind::video && !track.albumArt && !_hasVideoTrack) {
                _hasVideoTrack = true;
                _videoCodec = track.codec;
            } else if (track.kind == PlayerTrack::Kind::audio && !_hasAudioTrack) {
                _hasAudioTrack = true;
                _audioCodec = track.codec;
            }
        }
        if (_hasVideoTrack || _hasAudioTrack)
            _listed.complete();
    }

    PlayerScreenContext &_context;
    std::optional<QString> _videoCodec;
    std::optional<QString> _audioCodec;
    Completer<void> _listed;
    bool _hasVideoTrack = false;
    bool _hasAudioTrack = false;
    double _played = 0;
    double _lastPosition = 0;
    int64_t _file = 0;
    std::optional<int64_t> _errorLoggedFile;
};

PlayerFailuresPart::PlayerFailuresPart(PlayerScreenContext &context, VideoLayer *layer, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _facts(context.takeFailureWriter())
    , _neighbours(std::move(neighbours))
{
    _seam = std::make_unique<Seam>(context);
    const QPointer<PlayerFailuresPart> self(this);
    const QPointer<PlayerScreenContext> ctx(&context);
    const PlayerScreenServices &services = context.services();
    PlaybackFailureHooks hooks;
    // The metrics and the reports outlive the screen: an event may go out after it went.
    Metrics *metrics = services.metrics;
    hooks.mark = [metrics](const QString &name, const MetricProps &props) {
        if (metrics)
            metrics->mark(name, props);
    };
    if (!context.ownReports()) {
        PlayerReports *reports = services.reports;
        hooks.track = [reports, alive = reports ? reports->lifetime() : std::weak_ptr<const void>()](
                          const QString &name, const MetricProps &props) {
            if (!alive.expired())
                reports->track(name, props);
        };
    }
    hooks.stopForFailure = [self] {
        if (!self)
            return;
        self->_facts->playbackFailed = true;
        Q_EMIT self->stopRequested();
    };
    hooks.markPosition = [self](double seconds) {
        if (self && self->_neighbours.markPosition)
            self->_neighbours.markPosition(seconds);
    };
    hooks.playedSeconds = [self]() -> std::optional<double> {
        if (!self || !self->_neighbours.playbackReported || !self->_neighbours.playbackReported())
            return std::nullopt;
        return self->_seam->playedSeconds();
    };
    hooks.videoCodec = [self]() -> std::optional<QString> { return self ? self->_seam->videoCodec() : std::nullopt; };
    hooks.audioCodec = [self]() -> std::optional<QString> { return self ? self->_seam->audioCodec() : std::nullopt; };
    hooks.tracksListed = [self]() -> QCoro::Task<void> {
        if (!self)
            return []() -> QCoro::Task<void> { co_return; }();
        return self->_seam->tracksListed();
    };
    hooks.hasVideoTrack = [self] { return self && self->_seam->hasVideoTrack(); };
    hooks.resumeAt = [ctx]() -> std::optional<double> { return ctx ? ctx->playbackFacts().resumeAt : std::nullopt; };
    hooks.fullscreen = [ctx] { return ctx && ctx->look().fullscreen; };
    hooks.foreground = [ctx] { return ctx && ctx->visibleNow(); };
    hooks.showFailureUpdate = services.showFailureUpdate;
    const QString address = context.source().address();
    _failures = new PlaybackFailures(address, address, *_seam, std::move(hooks), context.clock(), context.screen());
    _facts->failures = _failures;
    connect(_failures, &PlaybackFailures::changed, this, [this] {
        if (!_context.disposed())
            _context.rebuild();
    });
    if (FailureFixes *fixes = services.failureFixes; fixes && services.showFailureUpdate) {
        PlaybackFailures *failures = _failures;
        connect(fixes, &ChangeNotifier::changed, failures, [failures, fixes] { failures->onFailureFix(*fixes); });
    }

    PlayerFacade *facade = context.player();
    connect(facade, &PlayerFacade::logLine, this, &PlayerFailuresPart::onLog);
    connect(facade, &PlayerFacade::fileFailed, this, &PlayerFailuresPart::onFileFailed);
    connect(facade, &PlayerFacade::waitingForCacheChanged, this, [this](bool waiting) {
        if (_context.disposed())
            return;
        if (waiting)
            _failures->bufferingStarted();
        else
            _failures->markStall(true);
    });
    connect(facade, &PlayerFacade::durationChanged, this, [this](std::optional<double> seconds) {
        if (!_context.disposed() && seconds && *seconds > 0)
            _failures->durationSeen();
    });

    // The banner takes its close button's clicks; the notice takes no pointer input at all.
    PlayerStatusModel *status = context.status();
    auto *bannerSlot = new FailureSlot(true);
    auto *banner = new FailureBanner(status, bannerSlot);
    bannerSlot->follow(status, [banner](const QRect &area) { banner->place(area); });
    layer->setBannerLayer(bannerSlot);
    auto *noticeSlot = new FailureSlot(false);
    auto *notice = new UndecodableNotice(status, noticeSlot);
    noticeSlot->follow(status, [notice](const QRect &area) { notice->place(area); });
    layer->setNoticeLayer(noticeSlot);
}

PlayerFailuresPart::~PlayerFailuresPart()
{
    release();
}

void PlayerFailuresPart::release()
{
    // Its pending steps see it gone and stop; the player it reads is gone already.
    if (_facts->failures == _failures)
        _facts->failures = nullptr;
    delete std::exchange(_failures, nullptr);
}

void PlayerFailuresPart::endStall()
{
    if (_failures)
        _failures->markStall(false);
}

void PlayerFailuresPart::initializationFailed(const QString &reason, std::exception_ptr error)
{
    if (_context.disposed() || !_failures)
        return;
    _failures->initializationFailed(reason, std::move(error));
}

void PlayerFailuresPart::onLog(const PlayerLogMessage &message)
{
    if (message.level != QLatin1String("error") && message.level != QLatin1String("fatal"))
        return;
    if (!_failures)
        return;
    _failures->noteErrorLog(message.prefix, message.text);
    _context.services().metrics->mark(QStringLiteral("mpv_log"),
                                      {{QStringLiteral("prefix"), message.prefix},
                                       {QStringLiteral("level"), message.level},
                                       {QStringLiteral("text"), message.text.trimmed()}});
    // The player's error lines are its error stream.
    if (isPlaybackErrorLine(message.level, message.prefix))
        onPlayerError(message.text);
}

void PlayerFailuresPart::onFileFailed(int error)
{
    if (_context.disposed())
        return;
    // The player's line that explains the failure may come just after the end of the file; when
    // one comes, it is the error, and the code that ended the file says nothing more.
    const int64_t file = _seam->file();
    const QString text = QString::fromUtf8(PlayerError(QStringLiteral("load"), error).what());
    QTimer::singleShot(kEndErrorGrace, this, [this, file, text] {
        if (!_context.disposed() && !_seam->errorLogged(file))
            onPlayerError(text);
    });
}

void PlayerFailuresPart::playbackEndedEarly(double position)
{
    if (_context.disposed() || !_failures)
        return;
    _failures->endedEarly(position < playback_failure::kNothingPlayedSeconds);
}

void PlayerFailuresPart::onPlayerError(const QString &text)
{
    if (_context.disposed() || !_failures)
        return;
    // The player tells its lines before the duration of a file it did load: a line with no
    // duration yet is judged once the duration has had time to come, or it would count as a
    // failed open of a file that then plays.
    if (!(_seam->duration() > 0)) {
        QTimer::singleShot(kEndErrorGrace, this, [this, text] { _judgePlayerError(text); });
        return;
    }
    _judgePlayerError(text);
}

void PlayerFailuresPart::_judgePlayerError(const QString &text)
{
    if (_context.disposed() || !_failures)
        return;
    const bool durationKnown = _seam->duration() > 0;
    if (durationKnown)
        _failures->durationSeen();
    const QString stage = _failures->stage();
    std::optional<QString> prefix;
    if (const auto &line = _failures->lastErrorLog(); line && line->second.trimmed() == text.trimmed())
        prefix = line->first;
    const QString category = mpvErrorCategory(text, prefix);
    const MetricProps failure{{QStringLiteral("file"), _context.source().label()},
                              {QStringLiteral("text"), clipFailureText(text.trimmed())}};
    Metrics *metrics = _context.services().metrics;
    if (isVideoDecoderInitError(category)) {
        metrics->mark(QStringLiteral("playback_error"), failure);
        spawn(_failures->settleVideoDecode(stage, category));
        return;
    }
    // The banner goes up before the report starts: with the file's facts already read, the
    // report finishes at once and replaces the banner only when it finds it up.
    if (stage != QLatin1String(playback_failure::kStageDecode)) {
        metrics->mark(QStringLiteral("playback_error"), failure);
        _failures->setOpenErrored();
        _failures->setBanner(FailureBannerText::playbackError);
    }
    spawn(_failures->trackPlaybackFailed(stage, category, durationKnown));
}

} // namespace vx
