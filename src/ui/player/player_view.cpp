// Construction, boot, open, player events and disposal of the player screen.
#include "src/ui/player/player_view.h"

#include "base/spawn.h"
#include "player/native_players.h"
#include "player/player_metadata.h"
#include "player/view/video_view.h"
#include "src/audio/audio_extractor.h"
#include "src/i18n/tr.h"
#include "src/media/media_id_resolution.h"
#include "src/media/mp4_text_tracks.h"
#include "src/media/sidecar.h"
#include "src/media/track_media_id.h"
#include "src/store/library.h"
#include "src/store/local_paths.h"
#include "src/store/preferences_store.h"
#include "src/telemetry/failure_scenes.h"
#include "src/telemetry/telemetry_context.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/player_status_line.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

QCoro::Task<void> unlessDisposed(QCoro::Task<void> request)
{
    try {
        co_await std::move(request);
    } catch (const PlayerDisposed &) {}
}

} // namespace

void sendToPlayer(QCoro::Task<void> request)
{
    spawn(unlessDisposed(std::move(request)));
}

namespace {

// What the player is made with; everything else stays at the component's defaults.
constexpr char kPlayerTitle[] = "Veltrano";
constexpr char kPlayerLogLevel[] = "warn";
constexpr int64_t kPlayerBufferBytes = 33554432;
const QStringList &playerProtocols()
{
    static const QStringList protocols{QStringLiteral("udp"),  QStringLiteral("rtp"),   QStringLiteral("tcp"),
                                       QStringLiteral("tls"),  QStringLiteral("data"),  QStringLiteral("file"),
                                       QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("crypto")};
    return protocols;
}

constexpr char kCacheFolderPrefix[] = "vx-mpv-cache";
constexpr char kSourceLocal[] = "local";
// The banner of a file that cannot be opened.
constexpr char kSourceUnavailableBanner[] = "找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件";

int gPendingDisposals = 0;

// The scene record of a screen step: the step names the cause, the code the failure.
void recordScene(PlayerReports *reports, const std::shared_ptr<FailureScene> &scene, std::exception_ptr error,
                 const QString &step, const QString &failureCode = QStringLiteral("unknown"))
{
    if (!scene)
        return;
    SceneRecord details;
    details.failureCode = failureCode;
    reports->failureScenes()->record(scene, std::move(error), step, details);
}

} // namespace

QString translateStateText(TranslateState state)
{
    switch (state) {
    case TranslateState::preparing:
        return QStringLiteral("_Translate.preparing");
    case TranslateState::needLogin:
        return QStringLiteral("_Translate.needLogin");
    case TranslateState::unsupported:
        return QStringLiteral("_Translate.unsupported");
    case TranslateState::noAudio:
        return QStringLiteral("_Translate.noAudio");
    case TranslateState::off:
        return QStringLiteral("_Translate.off");
    case TranslateState::on:
        return QStringLiteral("_Translate.on");
    }
    return {};
}

PlayerView::PlayerView(PlayerScreenServices services, PlaybackSource source, PlayerViewOptions options, QWidget *parent)
    : QWidget(parent), _services(std::move(services)), _source(std::move(source)), _options(std::move(options))
{
    if (!_services.reports) {
        _ownReports = std::make_unique<PlayerReports>();
        _services.reports = _ownReports.get();
    }
    if (!_services.auth) {
        _ownAuth = std::make_unique<SignedOutAuth>();
        _services.auth = _ownAuth.get();
    }
    if (!_services.settings)
        throw std::invalid_argument("player screen: no settings");
    _title = _options.title.value_or(localFileName(_source.address()));
    // Black under the status line and around the picture; a repaint clears what was there, so a
    // changed status line text never shows over the old one.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);

    _bootScene
        = _services.reports->failureScenes()->begin(QString::fromLatin1(scene_operation::kPlayerBoot), QString(), 0);
    try {
        _player = std::make_unique<Player>();
        PlayerConfig config;
        config.videoOutput = QStringLiteral("libmpv");
        config.title = QString::fromLatin1(kPlayerTitle);
        config.logLevel = QString::fromLatin1(kPlayerLogLevel);
        config.bufferBytes = kPlayerBufferBytes;
        config.protocolWhitelist = playerProtocols();
        _player->configure(config);
        // The last frame stays up at the end, so play after the end starts again from there.
        _player->setOption(QStringLiteral("keep-open"), QStringLiteral("yes"));
        if (_options.audioOutput)
            _player->setOption(QStringLiteral("ao"), *_options.audioOutput);
        _player->setPositionThrottle(std::chrono::milliseconds(1000 / kPositionUpdatesPerSecond));
        _player->initialize();
        for (PlayerProperty property :
             {PlayerProperty::timePos, PlayerProperty::duration, PlayerProperty::eofReached, PlayerProperty::pause,
              PlayerProperty::idleActive, PlayerProperty::trackList, PlayerProperty::pausedForCache,
              PlayerProperty::videoWidth, PlayerProperty::speed, PlayerProperty::volume})
            _player->observe(property);
    } catch (...) {
        recordScene(_services.reports, _bootScene, std::current_exception(), QStringLiteral("construct"));
        throw;
    }
    NativePlayers::track(_player.get());

    // The picture lives in the video layer from the start: moving an OpenGL view to another
    // parent later would make its render context anew.
    _layerHost = std::make_unique<LayerHost>(*this);
    _layer = new VideoLayer(*_services.settings, *_layerHost, this);
    _video = new VideoView(_layer, _options.softwareVideo ? VideoRendering::software : VideoRendering::automatic);
    _layer->setVideoView(_video);
    _video->attach(_player.get());
    _status = new PlayerStatusModel(this);
    _statusLine = new PlayerStatusLine(_status, this);
    connect(_status, &PlayerStatusModel::actionRequested, this, &PlayerView::_onStatusAction);
    // The surfaces' size follows their content: place them again after every refresh.
    connect(_status, &PlayerStatusModel::changed, this, &PlayerView::_placeStatus);
    _makeFailures();
    _setUpKeys();
    _makeControls();
    // The tab's snapshot hook belongs to the shell's tabs, which do not exist yet.
    spawn([self = QPointer<PlayerView>(this)]() -> QCoro::Task<void> { return _bootGuarded(self); });
}

PlayerView::~PlayerView()
{
    _dispose();
    // Its pending steps see it gone and stop; the player it reads is gone already.
    delete _failures;
    _failures = nullptr;
    // No more hover over a screen on its way out.
    delete std::exchange(_hoverWatch, nullptr);
    // The layer and the controls in it call their hosts until they go, so they go first.
    delete _layer;
    _layer = nullptr;
    _video = nullptr;
    // These went with the layer.
    _chip = nullptr;
    _chipHolder = nullptr;
    _controls = nullptr;
    _fade = nullptr;
    _library = nullptr;
}

int PlayerView::pendingDisposals()
{
    return gPendingDisposals;
}

const RuntimePolicy &PlayerView::operationPolicy()
{
    if (!_policy)
        _policy = _services.policy ? _services.policy() : RuntimePolicy();
    return *_policy;
}

bool PlayerView::signedIn() const
{
    return _services.auth->signedIn();
}

bool PlayerView::visibleNow() const
{
    return _foreground && isVisible();
}

std::unique_ptr<ScreenTimer> PlayerView::makeTimer() const
{
    return _services.makeTimer ? _services.makeTimer() : qtScreenTimer();
}

double PlayerView::position() const
{
    if (!_player)
        return 0;
    const QVariant value = _player->lastValue(PlayerProperty::timePos);
    return value.isValid() ? value.toDouble() : 0;
}

bool PlayerView::playing() const
{
    if (!_player)
        return false;
    return !_player->lastValue(PlayerProperty::pause).toBool()
        && !_player->lastValue(PlayerProperty::idleActive).toBool()
        && !_player->lastValue(PlayerProperty::eofReached).toBool()
        && _player->lastValue(PlayerProperty::timePos).isValid();
}

void PlayerView::_rebuild()
{
    _refreshStatus();
    Q_EMIT changed();
}

void PlayerView::_setTranslate(TranslateState state)
{
    _translate = state;
    _rebuild();
}

void PlayerView::resizeEvent(QResizeEvent *)
{
    _placeStatus();
}

void PlayerView::setForeground(bool foreground)
{
    if (_foreground == foreground)
        return;
    _foreground = foreground;
    // In the background playback pauses and stays paused on return: the user resumes it.
    if (!foreground && _player && !_player->isDisposed() && playing())
        sendToPlayer(_player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("yes")));
    _updateKeepAwake();
}

bool PlayerView::closeRequested()
{
    // No control event here: the system asked, not the user's controls.
    if (_fullscreen)
        setFullscreen(false);
    else
        _leave();
    return false;
}

// --- boot ---------------------------------------------------------------------------------

QCoro::Task<void> PlayerView::_bootGuarded(QPointer<PlayerView> self)
{
    std::exception_ptr failure;
    try {
        co_await _boot(self);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (self && !self->_disposed)
        self->_onBootError(failure);
    else
        reportSpawnError(failure);
}

QCoro::Task<void> PlayerView::_boot(QPointer<PlayerView> self)
{
    const RuntimePolicy policy = self->operationPolicy();
    // A private cache folder per screen, readable by this user only.
    QTemporaryDir folder(QDir::temp().filePath(QString::fromLatin1(kCacheFolderPrefix) + QStringLiteral("-XXXXXX")));
    folder.setAutoRemove(false);
    if (folder.isValid()) {
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        self->_cacheFolder = folder.path();
    }
    const std::vector<std::pair<QString, QString>> writes{
        {QStringLiteral("stream-lavf-o"), nativeReconnectOptions(policy)},
        {QStringLiteral("network-timeout"), nativePolicySeconds(policy)},
        {QStringLiteral("cache-dir"), self->_cacheFolder},
        {QStringLiteral("cache-on-disk"), QStringLiteral("no")},
        {QStringLiteral("cache-secs"), QStringLiteral("90")},
        {QStringLiteral("demuxer-readahead-secs"), QStringLiteral("60")},
        {QStringLiteral("demuxer-max-bytes"), QStringLiteral("96MiB")},
        {QStringLiteral("demuxer-max-back-bytes"), QStringLiteral("32MiB")},
    };
    for (const auto &[name, value] : writes) {
        Player *player = self->_player.get();
        std::exception_ptr failure;
        try {
            co_await player->setPropertyAsync(name, value);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || self->_disposed)
            co_return;
        if (failure) {
            recordScene(self->_services.reports, self->_bootScene, failure, QStringLiteral("native_property"));
            std::rethrow_exception(failure);
        }
    }

    if (self->_services.preferences) {
        if (const std::optional<double> volume
            = self->_services.preferences->getDouble(QString::fromLatin1(kVolumePreference))) {
            self->_volume = std::clamp(std::isfinite(*volume) ? *volume : 100.0, 0.0, 100.0);
            self->_rebuild();
            sendToPlayer(self->_player->setPropertyAsync(QStringLiteral("volume"), QVariant(self->_volume)));
        }
    }

    PlayerView *screen = self.get();
    Player *player = screen->_player.get();
    connect(player, &Player::logMessage, screen, &PlayerView::_onLog);
    connect(player, &Player::propertyChanged, screen, &PlayerView::_onPlayerProperty);
    connect(player, &Player::fileEnded, screen, &PlayerView::_onFileEnded);

    PlayerAuth *auth = screen->_services.auth;
    screen->_listeners.push_back(
        connect(&auth->sessionCounter(), &ChangeNotifier::changed, screen, &PlayerView::_onAuthSessionChanged));
    // Known-issue fixes are offered by the failure-recovery surfaces, which listen themselves.
    screen->_listeners.push_back(connect(auth, &ChangeNotifier::changed, screen, &PlayerView::_onAuth));
    if (screen->_services.settings)
        screen->_listeners.push_back(
            connect(screen->_services.settings, &ChangeNotifier::changed, screen, &PlayerView::_onSettings));

    QCoro::Task<bool> opening = _open(self);
    co_await std::move(opening);
    if (self && !self->_disposed && !self->_openFinished) {
        self->_openFinished = true;
        Q_EMIT self->opened();
    }
}

void PlayerView::_onBootError(std::exception_ptr error)
{
    if (_services.reportError)
        _services.reportError(error);
    else
        reportSpawnError(error);
    _initializationFailed(QStringLiteral("initialization"), error);
}

// --- open ---------------------------------------------------------------------------------

QCoro::Task<bool> PlayerView::_openMedia(QPointer<PlayerView> self)
{
    const QString path = self->_source.address();
    std::optional<LocalMediaHandle> opened;
    std::exception_ptr failure;
    if (!self->_mediaHandle) {
        LocalMediaOpenOptions options;
        options.probePath = true;
        options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
            self->operationPolicy().duration(policy::app::connectMs));
        try {
            opened = co_await openLocalMedia(path, options);
        } catch (const LocalMediaUnavailable &error) {
            if (!self || self->_disposed)
                co_return false;
            recordScene(self->_services.reports, self->_openScene, std::current_exception(), QStringLiteral("open"),
                        QStringLiteral("source_unavailable"));
            MetricProps props{{QStringLiteral("reason"), error.reason()}};
            if (error.detail())
                props.append({QStringLiteral("detail"), *error.detail()});
            self->_services.metrics->mark(QStringLiteral("local_source_unavailable"), props);
            self->_sourceUnavailable = true;
            co_return false;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (self)
                recordScene(self->_services.reports, self->_openScene, failure, QStringLiteral("open"));
            std::rethrow_exception(failure);
        }
        if (!self || self->_disposed) {
            // The screen went away while the file opened: let go of it at once.
            co_await opened->close();
            co_return false;
        }
        self->_mediaHandle = opened;
    }
    // The picture needs its render context before the file loads.
    co_await self->_video->waitRenderReady();
    if (!self || self->_disposed)
        co_return false;
    Player *player = self->_player.get();
    try {
        co_await player->loadFileAsync(self->_mediaHandle->path());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->_disposed)
        co_return false;
    if (failure) {
        recordScene(self->_services.reports, self->_openScene, failure, QStringLiteral("open"));
        std::rethrow_exception(failure);
    }
    self->_startPlaybackTicker();
    co_return true;
}

QCoro::Task<bool> PlayerView::_open(QPointer<PlayerView> self)
{
    PlayerView *s = self.get();
    const QString path = s->_source.address();
    const QString label = s->_source.label();
    s->_openScene
        = s->_services.reports->failureScenes()->begin(QString::fromLatin1(scene_operation::kPlayerOpen), QString(), 0);
    s->_services.metrics->opened(label);

    MetricProps props{{QStringLiteral("source"), QString::fromLatin1(kSourceLocal)},
                      {QStringLiteral("container"), containerOf(path)}};
    if (s->_options.via)
        props.append({QStringLiteral("via"), *s->_options.via});
    // The content facts of the file's name join here once the content-kind reader exists.
    s->_openReport = s->_services.reports->videoOpen(props);
    s->_startPlayback();
    s->_openReportTimer = new QTimer(s);
    s->_openReportTimer->setSingleShot(true);
    connect(s->_openReportTimer, &QTimer::timeout, s, [s] { s->_sendOpenReport(); });
    s->_openReportTimer->start(kOpenReportDelay);

    if (s->_services.library) {
        const LibraryItem item
            = s->_services.library->touch(s->libraryKey(), LibraryKind::local, std::nullopt, s->_title);
        if (const auto at = item.resumeAt())
            s->_resumeAt = double(at->count()) / 1000.0;
    }

    std::function<bool(const double &)> positive = [](const double &d) { return std::isfinite(d) && d > 0; };
    std::function<QCoro::Task<bool>()> beforeRead = [self]() { return _openMedia(self); };
    PlayerStream<double> durations = playerDurationStream(s->_player.get());
    const std::optional<double> duration = co_await readPlayerMetadata<double>(durations, positive, beforeRead);
    if (!self || self->_disposed)
        co_return false;
    s = self.get();
    if (!duration) {
        if (s->_sourceUnavailable) {
            s->_initializationFailed(QStringLiteral("source_unavailable"));
            s->_failures->setBanner(vx::tr(QString::fromUtf8(kSourceUnavailableBanner)));
        } else {
            recordScene(s->_services.reports, s->_openScene,
                        std::make_exception_ptr(std::runtime_error("player_metadata_missing")),
                        QStringLiteral("metadata"));
            s->_initializationFailed(QStringLiteral("duration_closed"));
        }
        co_return false;
    }
    s->_duration = *duration;
    s->_failures->clearOpenError();

    const MetricProps facts = co_await _localFileFacts(self);
    if (!self || self->_disposed)
        co_return false;
    s = self.get();
    s->_sendOpenReport(facts);

    // Into a local first: the screen may be gone when the answer comes.
    std::optional<QString> mediaId;
    if (s->_services.resolveMediaId) {
        mediaId = co_await s->_services.resolveMediaId(path);
    } else {
        Metrics *metrics = s->_services.metrics;
        // Named first: g++ 12 destroys a closure made inside the awaited expression twice.
        QCoro::Task<std::optional<QString>> resolving
            = resolveMediaId(path, [metrics](const QString &name, const MetricProps &p) { metrics->mark(name, p); });
        mediaId = co_await std::move(resolving);
    }
    if (!self || self->_disposed)
        co_return false;
    s = self.get();
    s->_mediaId = std::move(mediaId);
    s->_material.reset();
    s->_rememberedSource = s->_services.settings
        ? s->_services.settings->sourcePreference(playerSourcePreferenceKey(std::nullopt, false))
        : std::nullopt;
    if (s->_services.settings) {
        const QString declared = s->_services.settings->sourceLanguageFor(s->libraryKey());
        if (!declared.isEmpty())
            s->_declaredLanguage = declared;
    }

    if (s->_mediaId) {
        co_await _readTracks(self);
        if (!self || self->_disposed)
            co_return false;
        s = self.get();
    }
    // The remembered audio track is restored by the caption-source choice once it exists; until
    // then recognition uses the track the player chose.
    s->_activeMediaId = s->_material ? std::optional<QString>(s->_material->id) : asrMediaId(s->_mediaId, std::nullopt);
    s->_services.metrics->mark(QStringLiteral("duration"),
                               {{QStringLiteral("seconds"), s->_duration}, {QStringLiteral("file"), label}});

    if (s->_resumeAt && s->_duration > 0 && !(*s->_resumeAt < s->_duration - kResumeEndMarginSeconds)) {
        s->_services.metrics->mark(QStringLiteral("start_near_end"),
                                   {{QStringLiteral("at"), std::round(*s->_resumeAt * 1000.0) / 1000.0},
                                    {QStringLiteral("duration"), s->_duration},
                                    {QStringLiteral("from"), QStringLiteral("library")}});
        s->_resumeAt.reset();
    }
    if (s->_resumeAt && s->_failures->pendingSeek()) {
        // The audio-only reload seeks there itself once the file is open again.
        CompleterFuture<void> reload = *s->_failures->pendingSeek();
        co_await reload;
        if (!self || self->_disposed)
            co_return false;
        s = self.get();
    } else if (s->_resumeAt) {
        if (s->_playback)
            s->_playback->markPosition(*s->_resumeAt);
        Player *player = s->_player.get();
        std::exception_ptr seekFailure;
        const QStringList seek{QStringLiteral("seek"), QString::number(*s->_resumeAt, 'f', 3),
                               QStringLiteral("absolute")};
        try {
            QCoro::Task<void> seeking = player->commandAsync(seek);
            co_await std::move(seeking);
        } catch (...) {
            seekFailure = std::current_exception();
        }
        if (!self || self->_disposed)
            co_return false;
        s = self.get();
        // A refused seek leaves playback at the start; the resume notice belongs to the status
        // surfaces.
        if (seekFailure)
            s->_services.metrics->mark(QStringLiteral("resume_seek_failed"), {});
    }

    s->_tickTimer = s->makeTimer();
    s->_tickTimer->start(
        std::chrono::duration_cast<std::chrono::milliseconds>(s->operationPolicy().duration(policy::app::tickMs)),
        [s] { s->_tick(); });
    if (s->_activeMediaId)
        s->_attachWholeVideo();

    // Whether the player has an audio track: the track list is known once the duration is.
    PlayerTracks tracks = playerTracksFrom(s->_player->lastValue(PlayerProperty::trackList));
    if (!playerTracksKnown(tracks)) {
        std::function<bool(const PlayerTracks &)> known = [](const PlayerTracks &t) { return playerTracksKnown(t); };
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            s->operationPolicy().duration(policy::app::tracksWaitMs));
        std::optional<PlayerTracks> read;
        try {
            read = co_await readPlayerMetadata<PlayerTracks>(playerTracksStream(s->_player.get()), known, {}, wait);
        } catch (const TimeoutError &) {}
        if (!self || self->_disposed)
            co_return false;
        s = self.get();
        if (read)
            tracks = *read;
    }
    s->_hasAudio = !playerTracksLackAudio(tracks);

    const bool hasMaterial = s->_material || s->_standbyMaterial;
    const DefaultSource choice = defaultSource(s->_hasAudio, hasMaterial, s->_rememberedSource);
    s->_rememberedMissing = choice.rememberedMissing && !s->_trackReadFailed;
    if (choice.useTrack && !s->_material && s->_standbyMaterial) {
        s->_material = std::exchange(s->_standbyMaterial, std::nullopt);
        s->_activeMediaId = s->_material->id;
        s->_attachWholeVideo();
    }
    if (!s->_activeMediaId)
        s->_rememberedMissing = false;

    s->_sourceDecided = true;
    s->_sourceChanged();

    if (!s->_hasAudio && !s->_material) {
        s->_services.metrics->mark(QStringLiteral("no_audio_track"), {{QStringLiteral("file"), label}});
        s->_setTranslate(TranslateState::noAudio);
    } else if (!s->_activeMediaId) {
        s->_setTranslate(TranslateState::unsupported);
    } else if (s->signedIn() && (!s->_services.settings || s->_services.settings->autoTranslate())) {
        co_await _startTranslationTask(self, true);
        if (!self || self->_disposed)
            co_return false;
        s = self.get();
    } else if (s->signedIn()) {
        s->_setTranslate(TranslateState::off);
    } else {
        // The demo captions of the sample join here once the demo sample exists.
        s->_setTranslate(TranslateState::needLogin);
    }
    s->_openFinished = true;
    Q_EMIT s->opened();
    co_return true;
}

QCoro::Task<void> PlayerView::_readTracks(QPointer<PlayerView> self)
{
    PlayerView *s = self.get();
    const QString path = s->_source.address();
    const QString mediaId = *s->_mediaId;
    const bool audioRemembered = s->_rememberedSource == RememberedSource::asr;
    const double duration = s->_duration;
    const std::optional<QString> declaredLanguage = s->_declaredLanguage;
    std::optional<QString> failedKind;

    std::vector<EmbeddedTextTrack> tracks;
    std::optional<TrackMaterial> embedded;
    try {
        tracks = co_await readLocalTextTracks(path);
        if (const auto track = preferredEmbeddedTrack(tracks, declaredLanguage)) {
            TrackMaterial material;
            material.id = trackMediaId(mediaId, track->id);
            material.srcLang = normalizeTrackLanguage(track->language);
            material.label = track->name.value_or(QString());
            material.kind = QString::fromLatin1(kLocalTrackKind);
            material.cues = checkedTrackCues(track->cues, duration);
            embedded = std::move(material);
        }
    } catch (...) {
        failedKind = errorTypeName(std::current_exception());
    }
    if (!self || self->_disposed)
        co_return;
    s = self.get();
    if (failedKind) {
        s->_trackReadFailed = true;
        s->_services.metrics->mark(QStringLiteral("track_read_error"), {{QStringLiteral("kind"), *failedKind}});
        failedKind.reset();
    }
    s->_embeddedTracks = std::move(tracks);
    if (embedded)
        (audioRemembered ? s->_standbyMaterial : s->_material) = std::move(embedded);

    std::optional<TrackMaterial> sidecar;
    try {
        sidecar = co_await discoverSidecar(path, mediaId, declaredLanguage, duration);
    } catch (...) {
        failedKind = errorTypeName(std::current_exception());
    }
    if (!self || self->_disposed)
        co_return;
    s = self.get();
    if (failedKind) {
        s->_trackReadFailed = true;
        s->_services.metrics->mark(QStringLiteral("track_read_error"), {{QStringLiteral("kind"), *failedKind}});
    }
    s->_sidecarMaterial = sidecar;
    std::optional<TrackMaterial> &slot = audioRemembered ? s->_standbyMaterial : s->_material;
    if (!slot && sidecar)
        slot = sidecar;
}

QCoro::Task<MetricProps> PlayerView::_localFileFacts(QPointer<PlayerView> self)
{
    MetricProps facts;
    const QString path = self->_source.address();
    const std::optional<int64_t> size = co_await localSourceSize(path);
    if (!self || self->_disposed)
        co_return facts;
    if (size)
        facts.append({QStringLiteral("sizeMiB"), qlonglong((*size + 1048575) / 1048576)});
    facts.append({QStringLiteral("durationSec"), qlonglong(std::llround(self->_duration))});

    // A read that fails counts as the empty text.
    const auto read = [](QPointer<PlayerView> screen, QString name) -> QCoro::Task<QString> {
        Player *player = screen ? screen->_player.get() : nullptr;
        if (!player || player->isDisposed())
            co_return QString();
        try {
            co_return co_await player->getPropertyStringAsync(name);
        } catch (...) {
            co_return QString();
        }
    };
    const struct {
        const char *key, *selector, *codec;
        QString (*map)(const QString &);
    } rows[] = {{"videoCodec", "vid", "video-format", &videoCodecOf},
                {"audioCodec", "aid", "audio-codec-name", &audioCodecOf}};
    for (const auto &row : rows) {
        QCoro::Task<QString> selectorRead = read(self, QString::fromLatin1(row.selector));
        const QString selector = co_await std::move(selectorRead);
        if (!self || self->_disposed)
            co_return facts;
        if (selector == QLatin1String("no")) {
            facts.append({QString::fromLatin1(row.key), QStringLiteral("none")});
            continue;
        }
        QCoro::Task<QString> codecRead = read(self, QString::fromLatin1(row.codec));
        const QString codec = co_await std::move(codecRead);
        if (!self || self->_disposed)
            co_return facts;
        if (!codec.isEmpty())
            facts.append({QString::fromLatin1(row.key), row.map(codec)});
    }
    co_return facts;
}

// --- player events ------------------------------------------------------------------------

void PlayerView::_onLog(const PlayerLogMessage &message)
{
    if (message.level != QLatin1String("error") && message.level != QLatin1String("fatal"))
        return;
    _failures->noteErrorLog(message.prefix, message.text);
    _services.metrics->mark(QStringLiteral("mpv_log"),
                            {{QStringLiteral("prefix"), message.prefix},
                             {QStringLiteral("level"), message.level},
                             {QStringLiteral("text"), message.text.trimmed()}});
    // The player's error lines are its error stream.
    if (isPlaybackErrorLine(message.level, message.prefix))
        _onPlayerError(message.text);
}

void PlayerView::_onPlayerProperty(PlayerProperty property, const QVariant &value)
{
    if (_disposed)
        return;
    switch (property) {
    case PlayerProperty::pausedForCache:
        if (value.toBool())
            _failures->bufferingStarted();
        else
            _failures->markStall(true);
        return;
    case PlayerProperty::eofReached:
        if (value.toBool())
            _onCompleted();
        _updateKeepAwake();
        return;
    case PlayerProperty::pause:
    case PlayerProperty::idleActive:
        _updateKeepAwake();
        return;
    case PlayerProperty::videoWidth:
        _rebuild();
        return;
    case PlayerProperty::duration:
        if (value.isValid() && value.toDouble() > 0)
            _failures->durationSeen();
        _refreshOverlay();
        return;
    case PlayerProperty::timePos:
        // A seek is done once the player reports from near its target; the controls keep showing
        // the target until then, so they do not jump back to where the seek started.
        if (_seekTarget
            && (std::abs(position() - *_seekTarget) < kSeekLandedSeconds
                || _clock().monotonicMs() - _seekTargetAtMs > kSeekShownMs))
            _seekTarget.reset();
        _refreshOverlay();
        return;
    default:
        return;
    }
}

void PlayerView::_onCompleted()
{
    // The demo sample's end belongs to the demo playback once it exists.
    _endViewing(QStringLiteral("completed"));
    _endPlayback(QStringLiteral("completed"));
}

void PlayerView::_updateKeepAwake()
{
    const bool want = !_disposed && _foreground && playing();
    if (want == _keepingAwake)
        return;
    _keepingAwake = want;
    if (_services.keepDisplayAwake)
        _services.keepDisplayAwake(want);
}

void PlayerView::_sendOpenReport(const MetricProps &facts)
{
    if (_openReportTimer)
        _openReportTimer->stop();
    if (auto report = std::move(_openReport))
        report->send(facts);
}

void PlayerView::_abandonAttempt(const QString &reason)
{
    if (!_attempt)
        return;
    if (_attempt->abandon)
        _attempt->abandon(reason);
    _attempt.reset();
}

// --- disposal -----------------------------------------------------------------------------

void PlayerView::_dropSession()
{
    if (_session) {
        ++_generation; // late results of the dropped session's steps are ignored
        disconnect(_session.get(), nullptr, this, nullptr);
        _session->dispose();
        _session.reset();
    }
    if (_ahead) {
        _ahead->dispose();
        _ahead.reset();
    }
}

void PlayerView::_dispose()
{
    if (_disposed)
        return;
    _saveProgress();
    // A stall still under way ends with the screen.
    if (_failures)
        _failures->markStall(false);
    _disposed = true;
    _disposeKeys();
    if (_tickTimer)
        _tickTimer->stop();
    for (const auto &connection : _listeners)
        disconnect(connection);
    _listeners.clear();
    _sendOpenReport();
    _abandonAttempt(QStringLiteral("leave"));
    _endViewing(QStringLiteral("leave"));
    if (_playbackTicker)
        _playbackTicker->stop();
    _endPlayback(QStringLiteral("leave"));
    _dropSession();
    if (_keepingAwake && _services.keepDisplayAwake)
        _services.keepDisplayAwake(false);
    _keepingAwake = false;
    if (_player) {
        disconnect(_player.get(), nullptr, this, nullptr);
        spawn(_finishDisposal(std::move(_player), std::exchange(_mediaHandle, std::nullopt), _cacheFolder));
    }
}

QCoro::Task<void> PlayerView::_finishDisposal(std::unique_ptr<Player> player, std::optional<LocalMediaHandle> handle,
                                              QString cacheFolder)
{
    ++gPendingDisposals;
    // The render context goes at once (the view is still there), the core on a worker; the file
    // is released only after the player let go of it.
    QCoro::Task<void> disposal = player->dispose();
    co_await std::move(disposal);
    NativePlayers::untrack(player.get());
    player.reset();
    if (handle)
        co_await handle->close(true);
    // The core is gone, so nothing writes to the cache any more.
    if (!cacheFolder.isEmpty())
        QDir(cacheFolder).removeRecursively();
    --gPendingDisposals;
}

} // namespace vx
