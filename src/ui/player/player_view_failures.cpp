// The player screen's failure side: the failure logic's view of the screen's player, its hooks
// filled from the screen, the player's error stream, and the banner and the undecodable-picture
// notice over the picture.
#include "src/ui/player/player_view.h"

#include "base/spawn.h"
#include "base/with_timeout.h"
#include "player/player_metadata.h"
#include "src/i18n/ui_text.h"
#include "src/release/update_fix.h"
#include "src/ui/player/playback_failure_views.h"
#include "src/ui/player/playback_failures.h"

#include <QTimer>

#include <mpv/client.h>

#include <cmath>

namespace vx {

namespace {

// A played step longer than this is a seek, not playback.
constexpr double kLongestPlayedStep = 1.0;
// How long a failed end of a file waits for the player's line that explains it.
constexpr std::chrono::milliseconds kEndErrorGrace{250};

double positiveOrZero(const QVariant &value)
{
    const double number = value.isValid() ? value.toDouble() : 0;
    return std::isfinite(number) && number > 0 ? number : 0;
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
// native properties, reopening and seeking; plus what the screen remembers of its tracks and of
// the time played, which the failure logic reads through its hooks.
class PlayerView::FailureSeam final : public FailurePlayer {
public:
    explicit FailureSeam(PlayerView &screen) : _screen(screen)
    {
        Player *player = screen._player.get();
        for (PlayerProperty property : {PlayerProperty::videoHeight, PlayerProperty::audioSampleRate,
                                        PlayerProperty::cacheDuration, PlayerProperty::trackList})
            player->observe(property);
        QObject::connect(player, &Player::propertyChanged, &screen,
                         [this](PlayerProperty property, const QVariant &value) { onProperty(property, value); });
        QObject::connect(player, &Player::fileStarted, &screen, [this] { ++_file; });
        QObject::connect(player, &Player::logMessage, &screen, [this](const PlayerLogMessage &message) {
            if (isPlaybackErrorLine(message.level, message.prefix))
                _errorLoggedFile = _file;
        });
    }

    double duration() const override { return positiveOrZero(last(PlayerProperty::duration)); }
    double position() const override { return positiveOrZero(last(PlayerProperty::timePos)); }
    int videoWidth() const override { return int(last(PlayerProperty::videoWidth).toLongLong()); }
    int videoHeight() const override { return int(last(PlayerProperty::videoHeight).toLongLong()); }
    std::optional<int> audioSampleRate() const override
    {
        const QVariant rate = last(PlayerProperty::audioSampleRate);
        if (!rate.isValid() || rate.toLongLong() <= 0)
            return std::nullopt;
        return int(rate.toLongLong());
    }
    double bufferedSeconds() const override { return positiveOrZero(last(PlayerProperty::cacheDuration)); }
    bool completed() const override { return last(PlayerProperty::eofReached).toBool(); }
    bool buffering() const override { return last(PlayerProperty::pausedForCache).toBool(); }
    bool playing() const override { return _screen.playing(); }

    QCoro::Task<QString> readProperty(QString name) override
    {
        Player *player = live(name);
        QCoro::Task<QString> reading = player->getPropertyStringAsync(name);
        co_return co_await std::move(reading);
    }

    QCoro::Task<void> writeProperty(QString name, QString value) override
    {
        Player *player = live(name);
        QCoro::Task<void> writing = player->setPropertyAsync(name, value);
        co_await std::move(writing);
    }

    QCoro::Task<void> open(QString uri) override
    {
        Player *player = live(QStringLiteral("loadfile"));
        // The file as the open holds it, the source's path before that.
        const QString path = _screen._mediaHandle ? _screen._mediaHandle->path() : uri;
        QCoro::Task<void> loading = player->loadFileAsync(path);
        co_await std::move(loading);
    }

    QCoro::Task<std::optional<double>> firstDuration(std::chrono::milliseconds limit) override
    {
        Player *player = live(QStringLiteral("duration"));
        // Reported already: the player went idle before the file opened again, so it is new.
        if (const double now = positiveOrZero(player->lastValue(PlayerProperty::duration)); now > 0)
            co_return now;
        std::function<bool(const double &)> positive = [](const double &d) { return std::isfinite(d) && d > 0; };
        try {
            QCoro::Task<std::optional<double>> reading
                = readPlayerMetadata<double>(playerDurationStream(player), positive, {}, limit);
            co_return co_await std::move(reading);
        } catch (const TimeoutError &) {}
        co_return std::nullopt;
    }

    QCoro::Task<void> seek(double seconds) override
    {
        Player *player = live(QStringLiteral("seek"));
        const QStringList command{QStringLiteral("seek"), QString::number(seconds, 'f', 3), QStringLiteral("absolute")};
        QCoro::Task<void> seeking = player->commandAsync(command);
        co_await std::move(seeking);
    }

    // The codec names of the first real video and audio track the player listed.
    const std::optional<QString> &videoCodec() const { return _videoCodec; }
    const std::optional<QString> &audioCodec() const { return _audioCodec; }
    bool hasVideoTrack() const { return _hasVideoTrack; }
    double playedSeconds() const { return _played; }
    // Files the player started so far; an error line since file `file` started tells its
    // failure in the player's own words, better than the code that ended it.
    int64_t file() const { return _file; }
    bool errorLogged(int64_t file) const { return _errorLoggedFile == file; }

private:
    QVariant last(PlayerProperty property) const
    {
        return _screen._player ? _screen._player->lastValue(property) : QVariant();
    }

    Player *live(const QString &operation) const
    {
        Player *player = _screen._livePlayer();
        if (!player)
            throw PlayerDisposed(operation);
        return player;
    }

    void onProperty(PlayerProperty property, const QVariant &value)
    {
        if (property == PlayerProperty::timePos) {
            const double now = positiveOrZero(value);
            const double step = now - _lastPosition;
            if (_screen.playing() && step > 0 && step <= kLongestPlayedStep)
                _played += step;
            _lastPosition = now;
        } else if (property == PlayerProperty::trackList) {
            // The first real tracks stay remembered: the list may be empty again when it is read
            // after a failure, since the player merges quick changes into one.
            for (const QVariant &entry : value.toList()) {
                const QVariantMap track = entry.toMap();
                const QString type = track.value(QStringLiteral("type")).toString();
                const QString codec = track.value(QStringLiteral("codec")).toString();
                if (type == QLatin1String("video") && !track.value(QStringLiteral("albumart")).toBool()
                    && !_hasVideoTrack) {
                    _hasVideoTrack = true;
                    _videoCodec = codec;
                } else if (type == QLatin1String("audio") && !_hasAudioTrack) {
                    _hasAudioTrack = true;
                    _audioCodec = codec;
                }
            }
        }
    }

    PlayerView &_screen;
    std::optional<QString> _videoCodec;
    std::optional<QString> _audioCodec;
    bool _hasVideoTrack = false;
    bool _hasAudioTrack = false;
    double _played = 0;
    double _lastPosition = 0;
    int64_t _file = 0;
    std::optional<int64_t> _errorLoggedFile;
};

const std::optional<QString> &PlayerView::banner() const
{
    return _failures->banner();
}

bool PlayerView::audioOnly() const
{
    return _failures->audioOnly();
}

void PlayerView::_makeFailures()
{
    _failureSeam = std::make_shared<FailureSeam>(*this);
    const QPointer<PlayerView> self(this);
    PlaybackFailureHooks hooks;
    // The metrics and the reports outlive the screen: an event may go out after it went.
    Metrics *metrics = _services.metrics;
    hooks.mark = [metrics](const QString &name, const MetricProps &props) {
        if (metrics)
            metrics->mark(name, props);
    };
    if (!_ownReports) {
        PlayerReports *reports = _services.reports;
        hooks.track = [reports](const QString &name, const MetricProps &props) { reports->track(name, props); };
    }
    hooks.stopForFailure = [self] {
        if (self)
            self->_stopForFailure();
    };
    hooks.markPosition = [self](double seconds) {
        if (self && self->_playback)
            self->_playback->markPosition(seconds);
    };
    hooks.playedSeconds = [self]() -> std::optional<double> {
        if (!self || !self->_playback)
            return std::nullopt;
        return self->_failureSeam->playedSeconds();
    };
    hooks.videoCodec
        = [self]() -> std::optional<QString> { return self ? self->_failureSeam->videoCodec() : std::nullopt; };
    hooks.audioCodec
        = [self]() -> std::optional<QString> { return self ? self->_failureSeam->audioCodec() : std::nullopt; };
    hooks.hasVideoTrack = [self] { return self && self->_failureSeam->hasVideoTrack(); };
    hooks.resumeAt = [self]() -> std::optional<double> { return self ? self->_resumeAt : std::nullopt; };
    hooks.fullscreen = [self] { return self && self->_fullscreen; };
    hooks.foreground = [self] { return self && self->visibleNow(); };
    hooks.showFailureUpdate = _services.showFailureUpdate;
    _failures
        = new PlaybackFailures(_source.address(), _source.address(), *_failureSeam, std::move(hooks), _clock(), this);
    connect(_failures, &PlaybackFailures::changed, this, [this] {
        if (!_disposed)
            _rebuild();
    });
    if (FailureFixes *fixes = _services.failureFixes; fixes && _services.showFailureUpdate) {
        PlaybackFailures *failures = _failures;
        _listeners.push_back(
            connect(fixes, &ChangeNotifier::changed, failures, [failures, fixes] { failures->onFailureFix(*fixes); }));
    }

    // The banner takes its close button's clicks; the notice takes no pointer input at all.
    auto *bannerSlot = new FailureSlot(true);
    auto *banner = new FailureBanner(_status, bannerSlot);
    bannerSlot->follow(_status, [banner](const QRect &area) { banner->place(area); });
    _layer->setBannerLayer(bannerSlot);
    auto *noticeSlot = new FailureSlot(false);
    auto *notice = new UndecodableNotice(_status, noticeSlot);
    noticeSlot->follow(_status, [notice](const QRect &area) { notice->place(area); });
    _layer->setNoticeLayer(noticeSlot);
}

void PlayerView::_initializationFailed(const QString &reason, std::exception_ptr error)
{
    if (_disposed)
        return;
    _failures->initializationFailed(reason, std::move(error));
    if (!_openFinished) {
        _openFinished = true;
        Q_EMIT opened();
    }
}

void PlayerView::_stopForFailure()
{
    if (_tickTimer)
        _tickTimer->stop();
    _endViewing(QStringLiteral("stop"));
    if (_playbackTicker)
        _playbackTicker->stop();
    _endPlayback(QStringLiteral("leave"));
    _dropSession();
    _abandonAttempt(QStringLiteral("stop"));
    _sendOpenReport();
    _bootFailed = true;
}

void PlayerView::_onFileEnded(const PlayerEndFile &end)
{
    if (_disposed || end.reason != MPV_END_FILE_REASON_ERROR)
        return;
    // The player's line that explains the failure may come just after the end of the file; when
    // one comes, it is the error, and the code that ended the file says nothing more.
    const int64_t file = _failureSeam->file();
    const QString text = QString::fromUtf8(PlayerError(QStringLiteral("load"), end.error).what());
    QTimer::singleShot(kEndErrorGrace, this, [this, file, text] {
        if (!_disposed && !_failureSeam->errorLogged(file))
            _onPlayerError(text);
    });
}

void PlayerView::_onPlayerError(const QString &text)
{
    if (_disposed || !_failures)
        return;
    const bool durationKnown = _failureSeam->duration() > 0;
    if (durationKnown)
        _failures->durationSeen();
    const QString stage = _failures->stage();
    std::optional<QString> prefix;
    if (const auto &line = _failures->lastErrorLog(); line && line->second.trimmed() == text.trimmed())
        prefix = line->first;
    const QString category = mpvErrorCategory(text, prefix);
    const MetricProps failure{{QStringLiteral("file"), _source.label()},
                              {QStringLiteral("text"), clipFailureText(text.trimmed())}};
    if (isVideoDecoderInitError(category)) {
        _services.metrics->mark(QStringLiteral("playback_error"), failure);
        spawn(_failures->settleVideoDecode(stage, category));
        return;
    }
    // The banner goes up before the report starts: with the file's facts already read, the
    // report finishes at once and replaces the banner only when it finds it up.
    if (stage != QLatin1String(playback_failure::kStageDecode)) {
        _services.metrics->mark(QStringLiteral("playback_error"), failure);
        _failures->setOpenErrored();
        _failures->setBanner(UiText::playbackError());
    }
    spawn(_failures->trackPlaybackFailed(stage, category, durationKnown));
}

} // namespace vx
