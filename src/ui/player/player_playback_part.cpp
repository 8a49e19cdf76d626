/*
 * Drives one player from construction through boot, open and playback to its disposal. start()
 * spawns a guarded boot that sends the settings, connects the player's signals and runs the open:
 * load the file, learn its duration, identify it, seek to the resume point, start the ticks, then
 * let the neighbours decide the caption source. The steps share their results through _facts,
 * where openFinished, duration and resumeAt steer what follows. The coroutines are static and hold
 * a QPointer, which they test again after a wait before touching the part. Errors that escape the
 * boot meet in _bootGuarded, which passes them to initializationFailed while the screen is there.
 */
#include "src/ui/player/player_playback_part.h"

#include "base/spawn.h"
#include "player/native_players.h"
#include "player/player_metadata.h"
#include "player/view/video_view.h"
#include "src/audio/audio_extractor.h"
#include "src/media/local_content_kind.h"
#include "src/media/media_id_resolution.h"
#include "src/media/track_media_id.h"
#include "src/store/library.h"
#include "src/store/local_paths.h"
#include "src/telemetry/failure_scenes.h"
#include "src/telemetry/telemetry_context.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/player_open_reads.h"
#include "src/ui/player/screen_player.h"

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

constexpr char kSourceLocal[] = "local";

// The scene record of a screen step: the step names the cause, the code the failure.
void recordScene(PlayerReports *reports, const std::shared_ptr<FailureScene> &scene, std::exception_ptr error,
                 const QString &step, const QString &failureCode = QStringLiteral("unknown"))
{
    // Without a scene there is nothing to attach the failure to, and the step's own error handling
    // goes on unchanged.
    if (!scene)
        return;
    SceneRecord details;
    details.failureCode = failureCode;
    reports->failureScenes()->record(scene, std::move(error), step, details);
}

} // namespace

PlayerPlaybackPart::PlayerPlaybackPart(PlayerScreenContext &context, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _facts(context.takePlaybackWriter())
    , _neighbours(std::move(neighbours))
{
    PlayerReports *reports = context.services().reports;
    // Begun before the player is made, so that a failed construction already has a scene to be
    // recorded in.
    _bootScene
        = reports->failureScenes()->begin(QString::fromLatin1(scene_operation::kPlayerBoot), QString(), std::nullopt);
    try {
        _player = makeScreenPlayer(context.options().audioOutput);
    } catch (...) {
        recordScene(reports, _bootScene, std::current_exception(), QStringLiteral("construct"));
        // Rethrown after recording: the part is then never constructed, its destructor does not
        // run and the context is given no player.
        throw;
    }
    NativePlayers::track(_player.get());
    _facade = new PlayerFacade(_player.get(), this);
    _facade->observeAll();
    // Handed to the context last, when the facade is already observing the player.
    _context.setPlayer(_facade);
}

PlayerPlaybackPart::~PlayerPlaybackPart() = default;

int PlayerPlaybackPart::pendingDisposals()
{
    return pendingPlayerDisposals();
}

// The open waits on _video, so setVideoView() comes before this call. The lambda is a plain
// function that copies the QPointer into the frame of _bootGuarded, so the coroutine does not
// depend on the closure staying alive.
void PlayerPlaybackPart::start()
{
    // The tab's snapshot hook belongs to the shell's tabs, which do not exist yet.
    spawn([self = QPointer<PlayerPlaybackPart>(this)]() -> QCoro::Task<void> { return _bootGuarded(self); });
}

void PlayerPlaybackPart::setForeground(bool foreground)
{
    if (_facts->foreground == foreground)
        return;
    _facts->foreground = foreground;
    // In the background playback pauses and stays paused on return: the user resumes it.
    if (!foreground && _context.livePlayer() && _context.playing())
        sendToPlayer(_facade->setPaused(true));
    // Needed even when nothing was playing, because the foreground flag is itself one of the
    // conditions for keeping the display awake.
    _updateKeepAwake();
}

void PlayerPlaybackPart::holdPaused()
{
    _held = true;
    // Sent before the file: the player keeps its pause across the load, so not a sound escapes.
    if (_context.livePlayer())
        sendToPlayer(_facade->setPaused(true));
}

void PlayerPlaybackPart::releaseHold()
{
    // The hold is used up by the first call, even in the background, where the player then stays
    // paused. Without a hold nothing is sent, so a pause made by the user is not undone.
    if (!std::exchange(_held, false))
        return;
    if (_facts->foreground && _context.livePlayer())
        sendToPlayer(_facade->setPaused(false));
}

// --- boot ---------------------------------------------------------------------------------

QCoro::Task<void> PlayerPlaybackPart::_bootGuarded(QPointer<PlayerPlaybackPart> self)
{
    std::exception_ptr failure;
    try {
        co_await _boot(self);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // With the screen gone there is nobody to show the failure to, so it goes to the general error
    // report and the part is not touched.
    if (self && !self->_gone())
        self->_onBootError(failure);
    else
        reportSpawnError(failure);
}

QCoro::Task<void> PlayerPlaybackPart::_boot(QPointer<PlayerPlaybackPart> self)
{
    const RuntimePolicy policy = self->_context.policy();
    // A private cache folder per screen.
    self->_cacheFolder = makePlayerCacheFolder();
    PlayerCacheSettings cache;
    cache.reconnectOptions = nativeReconnectOptions(policy);
    cache.networkTimeoutSeconds = nativePolicySeconds(policy);
    // The path is also kept in the member because disposePlayer passes it on to the task that
    // finishes the player.
    cache.cacheFolder = self->_cacheFolder;
    // Nothing on the way to the file's first frame waits for the event loop: the settings go to
    // the player now and are answered while the file opens (the player applies them before the
    // file it is sent next), and the screen hears the player before the file is sent.
    self->_settingsApplied = self->_facade->applyCacheSettings(cache);
    Q_EMIT self->playerReady();
    self->_listenToPlayer();
    Q_EMIT self->booted();

    // Held in a named variable before it is awaited, for the g++ 12 reason given in
    // readPlayerTracks.
    QCoro::Task<bool> opening = _open(self);
    co_await std::move(opening);
    // Catches an open that stopped early without ending itself, such as when decideSource answers
    // false: opened() must still go out, since listeners wait for it. A failure that went through
    // initializationFailed has already set the flag and is not announced again.
    if (self && !self->_gone() && !self->_facts->openFinished)
        self->_finishOpen();
}

QCoro::Task<void> PlayerPlaybackPart::_awaitSettings(QPointer<PlayerPlaybackPart> self)
{
    if (!self->_settingsApplied)
        co_return;
    // The task is moved into this coroutine's frame before the wait, so it survives the part being
    // destroyed meanwhile. Emptying the member also makes a second call return at once, as a
    // moved-out task cannot be awaited again.
    QCoro::Task<void> applying = std::move(*std::exchange(self->_settingsApplied, std::nullopt));
    std::exception_ptr failure;
    try {
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->_gone())
        co_return;
    if (!failure)
        co_return;
    recordScene(self->_context.services().reports, self->_bootScene, failure, QStringLiteral("native_property"));
    // The file went to the player behind the refused setting: it does not play behind the failure.
    if (PlayerFacade *facade = self->_context.livePlayer())
        sendToPlayer(facade->stop());
    std::rethrow_exception(failure);
}

void PlayerPlaybackPart::_listenToPlayer()
{
    PlayerFacade *facade = _facade;
    // Passing this as the context object ends the connection with the part; disposePlayer cuts it
    // earlier, before the player is handed away.
    connect(facade, &PlayerFacade::endReachedChanged, this, [this](bool ended) {
        if (_gone())
            return;
        if (ended) {
            // A local file that stops far short of the duration it claims did not play to its
            // end: the rest could not be read or decoded.
            const double position = _context.position();
            // The duration read by the open is preferred; until there is one, the player's own
            // value is used, and 0 when it has none.
            const double duration = _facts->duration > 0 ? _facts->duration : _facade->duration().value_or(0);
            if (!_context.source().page() && endedBeforeItsEnd(position, duration))
                Q_EMIT endedShort(position);
            else
                // The demo sample's end belongs to the demo playback once it exists.
                Q_EMIT completed();
        }
        // Runs for both values of the flag: reaching the end can let the display sleep, and
        // leaving it again can call for it to stay awake.
        _updateKeepAwake();
    });
    connect(facade, &PlayerFacade::pausedChanged, this, &PlayerPlaybackPart::_updateKeepAwake);
    connect(facade, &PlayerFacade::idleChanged, this, &PlayerPlaybackPart::_updateKeepAwake);
    connect(facade, &PlayerFacade::pausedChanged, this, &PlayerPlaybackPart::_onStill);
    connect(facade, &PlayerFacade::endReachedChanged, this, &PlayerPlaybackPart::_onStill);
    connect(facade, &PlayerFacade::videoSizeChanged, this, [this] {
        if (!_gone())
            _context.rebuild();
    });
    connect(facade, &PlayerFacade::durationChanged, this, [this] {
        if (!_gone())
            _context.refreshOverlay();
    });
    connect(facade, &PlayerFacade::positionChanged, this, [this] {
        if (_gone())
            return;
        Q_EMIT positionChanged();
    });
}

void PlayerPlaybackPart::_finishOpen()
{
    // Set before the signal, so a listener that reports a failure from within opened() does not
    // make initializationFailed emit it a second time.
    _facts->openFinished = true;
    Q_EMIT opened();
}

void PlayerPlaybackPart::_onBootError(std::exception_ptr error)
{
    if (const auto &reportError = _context.services().reportError)
        reportError(error);
    else
        reportSpawnError(error);
    initializationFailed(QStringLiteral("initialization"), error);
}

void PlayerPlaybackPart::initializationFailed(const QString &reason, std::exception_ptr error)
{
    if (_gone())
        return;
    // The failure logic hears of it before opened() goes out, so listeners to that signal find the
    // failure already noted. Where no failure logic is set, the open is ended all the same.
    if (_context.failures())
        _context.failures()->initializationFailed(reason, std::move(error));
    if (!_facts->openFinished)
        _finishOpen();
}

// --- open ---------------------------------------------------------------------------------

QCoro::Task<bool> PlayerPlaybackPart::_openMedia(QPointer<PlayerPlaybackPart> self)
{
    const QString path = self->_context.source().address();
    std::optional<LocalMediaHandle> opened;
    std::exception_ptr failure;
    // A handle kept from an earlier load is used again, so loading once more skips the opening and
    // its timeout and goes straight to the player.
    if (!self->_mediaHandle) {
        LocalMediaOpenOptions options;
        options.probePath = true;
        options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
            self->_context.policy().duration(policy::app::connectMs));
        try {
            opened = co_await openLocalMedia(path, options);
        } catch (const LocalMediaUnavailable &error) {
            if (!self || self->_gone())
                co_return false;
            recordScene(self->_context.services().reports, self->_openScene, std::current_exception(),
                        QStringLiteral("open"), QStringLiteral("source_unavailable"));
            MetricProps props{{QStringLiteral("reason"), error.reason()}};
            if (error.detail())
                props.append({QStringLiteral("detail"), *error.detail()});
            self->_context.services().metrics->mark(QStringLiteral("local_source_unavailable"), props);
            // Tells _open why no duration came: with this flag it shows the unavailable source,
            // without it the failure counts as missing metadata.
            self->_sourceUnavailable = true;
            co_return false;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Only the record needs the part; the error itself is passed on whether or not the
            // screen still exists.
            if (self)
                recordScene(self->_context.services().reports, self->_openScene, failure, QStringLiteral("open"));
            std::rethrow_exception(failure);
        }
        if (!self || self->_gone()) {
            // The screen went away while the file opened: let go of it at once.
            co_await opened->close();
            co_return false;
        }
        // Stored before the next wait, so that from here on disposePlayer finds the handle and
        // hands it over with the player.
        self->_mediaHandle = opened;
        self->_facts->openedPath = opened->path();
    }
    // The picture needs its render context before the file loads.
    co_await self->_video->waitRenderReady();
    if (!self || self->_gone())
        co_return false;
    PlayerFacade *facade = self->_facade;
    // A QCoro task runs eagerly up to its first suspension, so the load is under way before the
    // settings are awaited. Awaiting them first means that a refused setting is reported ahead of
    // any error of the load.
    QCoro::Task<void> loading = facade->loadFile(self->_mediaHandle->path());
    // The player's settings were answered while it opened the file; a refused one fails the boot.
    QCoro::Task<void> settling = _awaitSettings(self);
    co_await std::move(settling);
    if (!self || self->_gone())
        co_return false;
    try {
        co_await std::move(loading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->_gone())
        co_return false;
    if (failure) {
        recordScene(self->_context.services().reports, self->_openScene, failure, QStringLiteral("open"));
        std::rethrow_exception(failure);
    }
    Q_EMIT self->fileLoaded();
    co_return true;
}

void PlayerPlaybackPart::_beginOpen()
{
    const PlayerScreenServices &services = _context.services();
    const QString path = _context.source().address();
    const QString label = _context.source().label();
    _openScene = services.reports->failureScenes()->begin(QString::fromLatin1(scene_operation::kPlayerOpen), QString(),
                                                          std::nullopt);
    services.metrics->opened(label);

    MetricProps props{{QStringLiteral("source"), QString::fromLatin1(kSourceLocal)},
                      {QStringLiteral("container"), containerOf(path)}};
    // An unset via adds no entry here. It also compares unequal to "sample" below, so the facts
    // drawn from the file's name are still added.
    if (_context.options().via)
        props.append({QStringLiteral("via"), *_context.options().via});
    // The demo sample's name says nothing of what users watch.
    if (_context.options().via != QLatin1String("sample"))
        props.append(localContentFacts(localDisplayName(path)));
    Q_EMIT openBegan(props);

    if (services.library) {
        // Only an item the library already knows is touched now and can bring a resume point. A
        // new one is left to _addToLibrary, which runs once a duration is known.
        _addOnOpen = !services.library->find(_context.libraryKey());
        if (!_addOnOpen) {
            const LibraryItem item
                = services.library->touch(_context.libraryKey(), LibraryKind::local, std::nullopt, _context.title());
            // The stored count is in thousandths of a second while the facts use seconds: 90500
            // becomes 90.5.
            if (const auto at = item.resumeAt())
                _facts->resumeAt = double(at->count()) / 1000.0;
        }
    }
}

void PlayerPlaybackPart::_addToLibrary()
{
    Library *library = _context.services().library;
    // The flag is cleared as it is read, so one open adds the item at most once, and a known item,
    // for which it was never set, is not added again.
    if (!library || !std::exchange(_addOnOpen, false))
        return;
    // What the library drops to make room is collected in _evictedByAdd, which stopForFailure
    // gives back if the add is undone.
    library->touch(_context.libraryKey(), LibraryKind::local, std::nullopt, _context.title(), &_evictedByAdd);
    _addedToLibrary = true;
}

QCoro::Task<bool> PlayerPlaybackPart::_open(QPointer<PlayerPlaybackPart> self)
{
    self->_beginOpen();
    // Accepts only a finite value above zero, so a 0, an infinity or a NaN reported while the file
    // loads is not taken for the duration.
    std::function<bool(const double &)> positive = [](const double &d) { return std::isfinite(d) && d > 0; };
    // The opening is passed to the duration read as a callback instead of being awaited first, and
    // the stream is already taken by then, ahead of the load that produces the value.
    std::function<QCoro::Task<bool>()> beforeRead = [self]() { return _openMedia(self); };
    PlayerStream<double> durations = playerDurationStream(self->_player.get());
    const std::optional<double> duration = co_await readPlayerMetadata<double>(durations, positive, beforeRead);
    if (!self || self->_gone())
        co_return false;
    PlayerPlaybackPart *s = self.get();
    if (!duration) {
        if (s->_sourceUnavailable) {
            s->initializationFailed(QStringLiteral("source_unavailable"));
            // Set after the general failure, so this more specific text is the last one given.
            if (s->_context.failures())
                s->_context.failures()->setBanner(FailureBannerText::sourceUnavailable);
        } else {
            // The exception is made without being thrown, because the scene record takes an error
            // pointer and nothing was caught here.
            recordScene(s->_context.services().reports, s->_openScene,
                        std::make_exception_ptr(std::runtime_error("player_metadata_missing")),
                        QStringLiteral("metadata"));
            s->initializationFailed(QStringLiteral("duration_closed"));
        }
        co_return false;
    }
    s->_facts->duration = *duration;
    s->_context.failures()->clearOpenError();
    s->_addToLibrary();

    const MetricProps facts = co_await _localFileFacts(self);
    if (!self || self->_gone())
        co_return false;
    Q_EMIT self->factsRead(facts);

    if (!co_await _identify(self))
        co_return false;
    if (!co_await _resume(self))
        co_return false;
    s = self.get();
    // The ticks start only after the resume step. Earlier, a periodic save or a pause could write
    // the position at the start of the file over the stored resume point.
    s->_startTicking();
    // Both neighbour steps are optional; one that is not set is skipped and the open goes on to
    // its end.
    if (self->_neighbours.decideSource) {
        QCoro::Task<bool> deciding = self->_neighbours.decideSource();
        const bool decided = co_await std::move(deciding);
        if (!decided || !self || self->_gone())
            co_return false;
    }
    if (self->_neighbours.afterSourceDecided) {
        co_await self->_neighbours.afterSourceDecided();
        if (!self || self->_gone())
            co_return false;
    }
    self->_finishOpen();
    co_return true;
}

QCoro::Task<bool> PlayerPlaybackPart::_identify(QPointer<PlayerPlaybackPart> self)
{
    // With no identify step the file counts as identified, and only the duration is reported.
    if (self->_neighbours.identify) {
        QCoro::Task<bool> identifying = self->_neighbours.identify();
        const bool identified = co_await std::move(identifying);
        if (!identified || !self || self->_gone())
            co_return false;
    }
    self->_context.services().metrics->mark(QStringLiteral("duration"),
                                            {{QStringLiteral("seconds"), self->_facts->duration},
                                             {QStringLiteral("file"), self->_context.source().label()}});
    co_return true;
}

QCoro::Task<bool> PlayerPlaybackPart::_resume(QPointer<PlayerPlaybackPart> self)
{
    PlayerScreenContext &c = self->_context;
    Metrics *metrics = c.services().metrics;
    const double duration = self->_facts->duration;
    // With a duration of 600 s a resume point of 589.9 is kept, while 590 or later starts from the
    // beginning. A video shorter than the 10 s margin has a negative limit, so it never resumes.
    // The negated comparison also drops a NaN.
    if (self->_facts->resumeAt && duration > 0 && !(*self->_facts->resumeAt < duration - kResumeEndMarginSeconds)) {
        metrics->mark(QStringLiteral("start_near_end"),
                      {{QStringLiteral("at"), std::round(*self->_facts->resumeAt * 1000.0) / 1000.0},
                       {QStringLiteral("duration"), duration},
                       {QStringLiteral("from"), QStringLiteral("library")}});
        self->_facts->resumeAt.reset();
    }
    // On this path neither resuming() nor resumed() is emitted. The future is copied out of the
    // failure logic before the wait, so the wait holds its own copy.
    if (self->_facts->resumeAt && c.failures() && c.failures()->pendingSeek()) {
        // The audio-only reload seeks there itself once the file is open again.
        CompleterFuture<void> reload = *c.failures()->pendingSeek();
        co_await reload;
        co_return self && !self->_gone();
    }
    if (!self->_facts->resumeAt)
        co_return true;
    // Emitted before the seek is sent, while resumed() follows only when the seek succeeded; a
    // listener to the first must allow for the second not coming.
    Q_EMIT self->resuming(*self->_facts->resumeAt);
    PlayerFacade *facade = self->_facade;
    std::exception_ptr seekFailure;
    try {
        QCoro::Task<void> seeking = facade->seekTo(*self->_facts->resumeAt);
        co_await std::move(seeking);
    } catch (...) {
        seekFailure = std::current_exception();
    }
    if (!self || self->_gone())
        co_return false;
    // A refused seek leaves playback at the start, with nothing to tell.
    if (seekFailure)
        metrics->mark(QStringLiteral("resume_seek_failed"), {});
    else if (self->_facts->resumeAt)
        Q_EMIT self->resumed(*self->_facts->resumeAt);
    co_return true;
}

QCoro::Task<MetricProps> PlayerPlaybackPart::_localFileFacts(QPointer<PlayerPlaybackPart> self)
{
    // The callback holds a QPointer instead of a plain pointer, since it is asked after waits
    // during which the part may have been destroyed.
    std::function<bool()> alive = [self] { return self && !self->_gone(); };
    return localFileFacts(QPointer<PlayerFacade>(self->_facade), self->_context.source().address(),
                          self->_facts->duration, std::move(alive));
}

// --- ticks and progress ---------------------------------------------

void PlayerPlaybackPart::_tick()
{
    if (_gone())
        return;
    // Counted before the signal, so listeners see 1 for the first beat. With 20 beats between
    // saves, progress is written at beats 20, 40 and so on, and only if the position differs from
    // the last one saved.
    ++_ticks;
    Q_EMIT ticked(_ticks);
    // A still picture has nothing new to keep: the library is written when the playhead moved.
    if (_ticks % kProgressEveryTicks == 0 && _context.position() != _savedPosition)
        saveProgress();
}

void PlayerPlaybackPart::_startTicking()
{
    // The screen may have failed or gone while the open was waiting; a timer started now would run
    // on after stopForFailure had already tried to stop it.
    if (_gone() || _bootFailed)
        return;
    // The beat goes on while paused: a translation started or a seek made then still gets its
    // window, and the listeners keep a beat that finds nothing moved cheap.
    _tickTimer = _context.makeTimer();
    _tickTimer->start(
        std::chrono::duration_cast<std::chrono::milliseconds>(_context.policy().duration(policy::app::tickMs)),
        [this] { _tick(); });
}

// Connected to changes of both pause and end, it acts only when one of them now holds. The timer
// doubles as the sign that the resume step is over: before that, a pause sent by holdPaused would
// save the wrong position.
void PlayerPlaybackPart::_onStill()
{
    // Where playback stopped is kept now rather than at the next twentieth beat.
    if (_tickTimer && !_gone() && !_bootFailed && (_facade->paused() || _facade->endReached()))
        saveProgress();
}

void PlayerPlaybackPart::saveProgress()
{
    // Once disposePlayer has moved the player out this does nothing, so the last save has to come
    // before the disposal.
    if (!_player || !_context.services().library)
        return;
    const double duration = _facade->duration().value_or(0);
    // Progress without a known length is not written; the negated comparison turns away a NaN as
    // well as 0.
    if (!(duration > 0))
        return;
    // Remembered for _tick, which skips its periodic save while the position still equals this
    // value.
    _savedPosition = _context.position();
    _context.services().library->updateProgress(_context.libraryKey(), secondsToMicros(duration),
                                                secondsToMicros(_savedPosition));
}

void PlayerPlaybackPart::_updateKeepAwake()
{
    const bool want = !_gone() && _facts->foreground && _context.playing();
    // Several signals lead here, often for the same state, so the callback is called only when the
    // answer changes.
    if (want == _keepingAwake)
        return;
    _keepingAwake = want;
    if (const auto &keepAwake = _context.services().keepDisplayAwake)
        keepAwake(want);
}

// --- stopping and disposal -----------------------------------------------------------------

void PlayerPlaybackPart::stopForFailure()
{
    // The ticks end and the failure flag is set before the library is changed, so neither a beat
    // nor _onStill writes progress for an item that is being taken out.
    stopTick();
    _bootFailed = true;
    // Nothing of it played: it leaves the library as if it had never been added.
    _addOnOpen = false;
    // Only an item this open added is removed, and only once; one that was in the library before
    // keeps its place and its resume point. The evicted items are moved out with the call, leaving
    // the list empty.
    if (Library *library = _context.services().library; library && std::exchange(_addedToLibrary, false))
        library->undoAdd(_context.libraryKey(), std::exchange(_evictedByAdd, {}));
}

void PlayerPlaybackPart::stopTick()
{
    if (_tickTimer)
        _tickTimer->stop();
}

void PlayerPlaybackPart::disposePlayer()
{
    // The display is released directly and before the player check, so it does not stay awake
    // whatever state the player is in.
    if (_keepingAwake) {
        if (const auto &keepAwake = _context.services().keepDisplayAwake)
            keepAwake(false);
    }
    _keepingAwake = false;
    if (!_player)
        return;
    // The signals are cut and the context's player cleared first, so nothing the player reports
    // while shutting down reaches this part.
    disconnect(_facade, nullptr, this, nullptr);
    _context.setPlayer(nullptr);
    // Moving the player and the handle into the spawned task lets the shutdown outlast the part.
    // It also leaves _player null, which makes a second call return early.
    spawn(disposeScreenPlayer(std::move(_player), std::exchange(_mediaHandle, std::nullopt), _cacheFolder));
}

} // namespace vx
