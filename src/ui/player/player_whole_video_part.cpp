/*
 * Links one player screen to a whole-video run through three coroutines: the confirmation, the
 * start and the menu. `_run` writes the attached run, which is read back as
 * `_context.wholeVideo()`, and `_listening` turns changes of that run's preparer into rebuilds of
 * the screen. A confirmed sheet leads into `_runTask`, which reuses the attached preparer or
 * connects, registers and attaches a new one, then starts it at the playback position. The
 * coroutines are static and hold a QPointer, because the part can be deleted while they wait;
 * after a wait they test it and `_gone()` before they touch the part again.
 */
#include "src/ui/player/player_whole_video_part.h"

#include "base/completer.h"
#include "base/spawn.h"
#include "base/with_timeout.h"
#include "protocol/opus_upload.h"
#include "protocol/window_grid.h"
#include "src/audio/extract_progress.h"
#include "src/audio/window_audio.h"
#include "src/i18n/ui_format.h"
#include "src/i18n/ui_text.h"
#include "src/media/track_media_id.h"
#include "src/store/app_settings.h"
#include "src/translate/route_gate.h"
#include "src/ui/player/whole_video_sheets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vx {

// The situation copy read that the screen started when it opened.
struct SituationCopyRead {
    Completer<SituationCopy> done;
};

namespace {

// Holds the shared state by value, so the read can finish even after the part that started it is
// gone.
QCoro::Task<void> readInto(QCoro::Task<SituationCopy> read, std::shared_ptr<SituationCopyRead> into)
{
    SituationCopy copy;
    try {
        copy = co_await std::move(read);
    } catch (...) {
        // The copy is a nicety: without it the confirmation shows the texts it ships with.
    }
    // Reached after a failure too, with the empty copy, so a waiting confirmation goes on at once
    // instead of sitting out its timeout.
    into->done.complete(std::move(copy));
}

// Takes the future by value, so it lives in the coroutine's frame for as long as the wait lasts.
QCoro::Task<SituationCopy> awaitCopy(CompleterFuture<SituationCopy> future)
{
    co_return co_await future;
}

// No copy, no "items" or an "items" that is not an object all answer false, so a malformed copy
// counts as a local one.
bool hasItem(const SituationCopy &copy, const char *id)
{
    if (!copy)
        return false;
    const auto items = copy->find("items");
    return items != copy->end() && items->is_object() && items->contains(id);
}

} // namespace

// The context is kept by reference and has to outlive the part, which the screen deletes as its
// QObject child.
PlayerWholeVideoPart::PlayerWholeVideoPart(PlayerScreenContext &context, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _run(context.takeWholeVideoWriter())
    , _neighbours(std::move(neighbours))
{}

PlayerWholeVideoPart::~PlayerWholeVideoPart()
{
    // Cuts the signal only; taking the screen off the run in the registry is left to detach().
    disconnect(_listening);
}

// A snapshot that `_confirmTask` compares before and after the sheet: target "de" with declared
// "en" gives "de|en", and no declared language gives "de|".
QString PlayerWholeVideoPart::_languages() const
{
    AppSettings *settings = _context.services().settings;
    const QString target = settings ? settings->targetLanguage() : QString();
    return target + QLatin1Char('|') + _context.sourceFacts().declaredLanguage.value_or(QString());
}

QString PlayerWholeVideoPart::_routeGroup() const
{
    return routeGroupFor(_context.source().address(), _context.sourceFacts().mediaId);
}

QString PlayerWholeVideoPart::_routeMaterial() const
{
    AppSettings *settings = _context.services().settings;
    // The kind is chosen as in currentWholeKey(): "track" when the source has material, "asr"
    // otherwise.
    return routeMaterialKey(_context.sourceFacts().material ? QStringLiteral("track") : QStringLiteral("asr"),
                            _context.sourceFacts().activeMediaId.value_or(QString()), _context.actualSrcLang(),
                            settings ? settings->targetLanguage() : QString());
}

std::optional<QString> PlayerWholeVideoPart::currentWholeKey() const
{
    if (!_context.sourceFacts().activeMediaId)
        return std::nullopt;
    AppSettings *settings = _context.services().settings;
    // A missing source language goes in as an empty string, so the key changes once that language
    // has a value, and attachWholeVideo() then treats the attached run as another one.
    return wholeVideoKey(_context.sourceFacts().material ? QStringLiteral("track") : QStringLiteral("asr"),
                         *_context.sourceFacts().activeMediaId, _context.actualSrcLang().value_or(QString()),
                         settings ? settings->targetLanguage() : QString());
}

void PlayerWholeVideoPart::_listen(const WholeVideoRunPtr &run)
{
    // `_listening` holds one connection. Overwriting it without this would leave the former
    // preparer still rebuilding the screen.
    disconnect(_listening);
    *_run = run;
    _listening = connect(run->preparer.get(), &ChangeNotifier::changed, this, &PlayerWholeVideoPart::_onWholeVideo);
}

void PlayerWholeVideoPart::_onWholeVideo()
{
    // A preparer can outlive the screen's context, so a late change must not rebuild a disposed
    // one.
    if (!_gone())
        _context.rebuild();
}

// Answers false, with the current link untouched, when there is no registry or attach() gives no
// run for the key.
bool PlayerWholeVideoPart::_attachTo(const QString &key)
{
    WholeVideoRuns *runs = _context.services().wholeVideoRuns;
    if (!runs)
        return false;
    // The callbacks are handed to the registry and may be called after the part is deleted, so
    // they go through a QPointer instead of `this`.
    const QPointer<PlayerWholeVideoPart> self(this);
    std::function<void(bool)> onRunning = [self](bool running) {
        if (self && self->_neighbours.onRunning)
            self->_neighbours.onRunning(running);
    };
    std::function<void()> onRemoved = [self] {
        if (self)
            self->onWholeVideoRemoved();
    };
    const WholeVideoRunPtr run
        = runs->attach(key, _context.screen(), std::move(onRunning), std::move(onRemoved), _context.options().tab);
    if (!run)
        return false;
    _listen(run);
    return true;
}

void PlayerWholeVideoPart::attachWholeVideo()
{
    if (_gone())
        return;
    const std::optional<QString> key = currentWholeKey();
    if (!key)
        return;
    // The same key keeps its link, so repeated calls neither drop a run under way nor attach to it
    // twice.
    if (_context.wholeVideo() && _context.wholeVideo()->key == *key)
        return;
    dropWholeVideo();
    // The result is not needed: when no run is found, the drop above has already left the screen
    // without one, and the rebuild shows that.
    _attachTo(*key);
    _context.rebuild();
}

void PlayerWholeVideoPart::dropWholeVideo()
{
    // Copied before the link is cleared, since the key is read from the very run that the next
    // step forgets.
    const std::optional<QString> key
        = _context.wholeVideo() ? std::optional<QString>(_context.wholeVideo()->key) : std::nullopt;
    // The link is cleared before the registry is told, so a removal callback arriving during
    // remove() finds nothing left to undo.
    onWholeVideoRemoved();
    if (key && _context.services().wholeVideoRuns)
        _context.services().wholeVideoRuns->remove(*key);
}

void PlayerWholeVideoPart::onWholeVideoRemoved()
{
    disconnect(_listening);
    _listening = {};
    _run->reset();
    if (!_gone())
        _context.rebuild();
}

void PlayerWholeVideoPart::detach()
{
    disconnect(_listening);
    _listening = {};
    // The exchange empties the screen's link while the local `run` keeps the object and its key
    // alive for the call. Unlike dropWholeVideo() this calls detach() and not remove(), and it
    // does not rebuild a screen that is going away.
    if (const WholeVideoRunPtr run = std::exchange(*_run, nullptr); run && _context.services().wholeVideoRuns)
        _context.services().wholeVideoRuns->detach(run->key, _context.screen());
}

void PlayerWholeVideoPart::onLeaving()
{
    const WholeVideoRunPtr &run = _context.wholeVideo();
    // Both the state and running() have to agree; in any other case the user leaves without a
    // notice.
    if (!run || run->preparer->state() != WholeVideoState::running || !run->preparer->running())
        return;
    if (const auto &notify = _context.services().notify)
        notify(UiText::wholeVideoContinuesInBackground());
}

void PlayerWholeVideoPart::readSituationCopy()
{
    // `_copyRead` doubles as the mark that the read was started. Without the service it stays
    // null, and the confirmation skips its wait.
    if (_copyRead || !_context.services().readSituationCopy)
        return;
    _copyRead = std::make_shared<SituationCopyRead>();
    spawn(readInto(_context.services().readSituationCopy(), _copyRead));
}

void PlayerWholeVideoPart::_track(const QString &action, const QString &copySource)
{
    try {
        _context.services().reports->track(QStringLiteral("app_situation_notice"),
                                           {{QStringLiteral("id"), QString::fromLatin1(kWholeVideoSituationId)},
                                            {QStringLiteral("action"), action},
                                            {QStringLiteral("copySource"), copySource}});
    } catch (...) {
        // Telemetry never holds up the confirmation.
        reportSpawnError(std::current_exception());
    }
}

// ---- confirm ----

QCoro::Task<void> PlayerWholeVideoPart::confirmWholeVideo()
{
    // The static coroutine gets a QPointer because a member coroutine would keep a bare `this`,
    // which dangles if the screen closes while the sheet is open.
    return _confirmTask(QPointer<PlayerWholeVideoPart>(this));
}

// Reads `self` unchecked before its first wait, so the caller tests it just before the call and
// again after the answer.
QCoro::Task<std::optional<QString>> PlayerWholeVideoPart::_confirmSheet(QPointer<PlayerWholeVideoPart> self)
{
    const QPointer<QWidget> screen = self->_context.screen();
    if (self->_sheets.confirm) {
        QCoro::Task<std::optional<QString>> sheet = self->_sheets.confirm(screen);
        co_return co_await std::move(sheet);
    }
    QCoro::Task<std::optional<QString>> sheet = showWholeVideoConfirm(screen);
    co_return co_await std::move(sheet);
}

int64_t PlayerWholeVideoPart::_bumpGeneration()
{
    // Without the neighbour the generation stays as it is, and the value returned still serves for
    // the comparison in `_confirmTask`.
    return _neighbours.bumpGeneration ? _neighbours.bumpGeneration() : _context.translationFacts().generation;
}

QCoro::Task<void> PlayerWholeVideoPart::_confirmTask(QPointer<PlayerWholeVideoPart> self)
{
    if (!self || self->_gone())
        co_return;
    PlayerScreenContext &c = self->_context;
    // From here to the session counter, the state the user is asked about is recorded. Bumping
    // first makes this request the newest: if it gets 8 and another start or stop moves the
    // generation to 9 while the sheet is open, the answer starts nothing.
    const int64_t generation = self->_bumpGeneration();
    const std::optional<QString> mediaId = c.sourceFacts().activeMediaId;
    const QString languages = self->_languages();
    PlayerAuth *auth = c.services().auth;
    // Read before the account refresh, so a session change during the refresh also shows up in the
    // comparison after the sheet.
    const int64_t sessionCounter = auth->sessionCounter().value();
    auth->refreshAccount();

    // The copy read when the screen opened, awaited a little: a slow service never holds up the
    // sheet for long.
    SituationCopy copy;
    if (self->_copyRead) {
        QCoro::Task<SituationCopy> waiting = withTimeout(awaitCopy(self->_copyRead->done.future()), kSituationCopyWait);
        try {
            // On a timeout `copy` stays empty and the confirmation goes on.
            copy = co_await std::move(waiting);
        } catch (const TimeoutError &) {}
        if (!self || self->_gone())
            co_return;
    }
    // "remote" needs a copy that arrived in time and has an item for this situation; a timeout, a
    // failed read or a missing item gives "local".
    const QString copySource
        = hasItem(copy, kWholeVideoSituationId) ? QStringLiteral("remote") : QStringLiteral("local");
    self->_track(QStringLiteral("shown"), copySource);

    QCoro::Task<std::optional<QString>> sheet = _confirmSheet(self);
    const std::optional<QString> answer = co_await std::move(sheet);
    if (!self || self->_gone())
        co_return;
    // A sheet closed without an answer gives no value, which compares unequal and so counts as a
    // cancel.
    const bool start = answer == QLatin1String(kWholeVideoStart);
    // Counted before the checks below, so a "confirm" can be counted without a run being started.
    self->_track(start ? QStringLiteral("confirm") : QStringLiteral("cancel"), copySource);
    PlayerScreenContext &now = self->_context;
    // The consent holds only for the video, languages and session it was given for, so one
    // difference is enough to drop it.
    if (!start || now.translationFacts().generation != generation || now.sourceFacts().activeMediaId != mediaId
        || self->_languages() != languages || now.services().auth->sessionCounter().value() != sessionCounter)
        co_return;
    QCoro::Task<void> run = _runTask(self);
    co_await std::move(run);
}

// ---- run ----

QCoro::Task<void> PlayerWholeVideoPart::runWholeVideo()
{
    return _runTask(QPointer<PlayerWholeVideoPart>(this));
}

// Gives null when there is no API client. It dereferences the active media id and the metrics, so
// `_runTask` checks both before calling.
std::shared_ptr<WholeVideoPreparer> PlayerWholeVideoPart::_connectPreparer()
{
    PlayerScreenContext &c = _context;
    const PlayerScreenServices &services = c.services();
    if (services.refreshRelease)
        services.refreshRelease();
    std::optional<VxApiClient> client = services.api ? services.api() : std::nullopt;
    if (!client)
        return nullptr;
    const RuntimePolicy policy = c.policy();
    const QString path = c.playbackFacts().openedPath.value_or(c.source().address());
    const double duration = c.playbackFacts().duration;
    // An audio track is picked only when speech has to be taken from the file; with material there
    // is none to choose.
    const std::optional<QString> audioTrackId
        = c.sourceFacts().material ? std::nullopt : audioTrackIdOf(*c.sourceFacts().activeMediaId);

    WholeVideoConnectInputs inputs(client->withPolicy(policy));
    inputs.concurrency = services.wholeVideoLanes ? services.wholeVideoLanes() : 1;
    // The extraction function goes with the preparer, which can outlive the screen, so it captures
    // these values instead of the context. The extractor is shared, while the metrics and the
    // clock are plain pointers and have to live as long as the function can be called.
    std::shared_ptr<AudioExtractor> extractor = services.extractor;
    Metrics *metrics = services.metrics;
    Clock *clock = &c.clock();
    // Extraction reports its progress as whole-video work, so the live session's own audio goes
    // first.
    inputs.extract = [extractor, path, metrics, policy, duration, audioTrackId,
                      clock](int64_t window, std::function<bool()> isCancelled, ExtractFailureSink onFailure) {
        return extractWindowAudio(extractor, window, std::move(isCancelled), path, *metrics, policy, duration,
                                  audioTrackId, std::move(onFailure),
                                  std::make_shared<ExtractProgress>(ExtractOwner::whole, *clock));
    };
    inputs.encode = [](WindowPcm pcm) { return encodeOpusUpload(std::move(pcm)); };
    inputs.failureScenes = services.reports->failureScenes();
    inputs.metrics = metrics;
    inputs.duration = duration;
    inputs.mediaId = *c.sourceFacts().activeMediaId;
    inputs.offline = services.offline;
    inputs.routeGroup = _routeGroup();
    inputs.srcLang = c.actualSrcLang();
    inputs.tgtLang = services.settings ? services.settings->targetLanguage() : QString();
    inputs.material = c.sourceFacts().material;
    inputs.windowSource = WindowSource::local();
    inputs.routeGate = services.routeGate;
    inputs.audioGate = services.audioGate;
    inputs.clock = services.clock;
    return WholeVideoPreparer::connect(std::move(inputs));
}

// Serves both a new run and a resume: an attached run keeps its preparer, and only its start is
// repeated.
QCoro::Task<void> PlayerWholeVideoPart::_runTask(QPointer<PlayerWholeVideoPart> self)
{
    if (!self || self->_gone() || !self->_context.signedIn())
        co_return;
    PlayerScreenContext &c = self->_context;
    // Bumped before the checks that follow, so the generation moves even when one of them ends the
    // call.
    self->_bumpGeneration();
    const double duration = c.playbackFacts().duration;
    WholeVideoRuns *runs = c.services().wholeVideoRuns;
    // isfinite() turns away NaN and infinity, the comparison zero and negative lengths; the window
    // index and the extraction both need a real duration.
    if (!c.sourceFacts().activeMediaId || !std::isfinite(duration) || !(duration > 0) || !runs || !c.services().metrics)
        co_return;
    std::shared_ptr<WholeVideoPreparer> preparer = c.wholeVideo() ? c.wholeVideo()->preparer : nullptr;
    if (!preparer) {
        preparer = self->_connectPreparer();
        if (!preparer)
            co_return;
        // The key has a value here because the active media id was checked above.
        const QString key = *self->currentWholeKey();
        auto run = std::make_shared<WholeVideoRun>(key, preparer, c.title(),
                                                   c.playbackFacts().openedPath.value_or(c.source().address()),
                                                   self->_routeGroup(), self->_routeMaterial());
        // Added before `_attachTo`, which finds the run in the registry by its key.
        runs->add(run);
        // If attaching fails, the screen still follows the run directly, but without the
        // registry's running and removal callbacks.
        if (!self->_attachTo(key))
            self->_listen(run);
    }
    // Spawned rather than awaited, so this coroutine ends while the preparation goes on. It begins
    // at the window being played, not at the start of the video.
    spawn(preparer->start(windowIndexAt(c.position(), duration)));
    c.rebuild();
}

// ---- menu ----

QCoro::Task<void> PlayerWholeVideoPart::openWholeVideoMenu()
{
    return _menuTask(QPointer<PlayerWholeVideoPart>(this));
}

QCoro::Task<void> PlayerWholeVideoPart::_menuTask(QPointer<PlayerWholeVideoPart> self)
{
    // Returns before the controls are held, so the early exit leaves no hold to undo.
    if (!self || self->_gone() || !self->_context.wholeVideo())
        co_return;
    PlayerScreenContext &c = self->_context;
    if (self->_neighbours.holdControls)
        self->_neighbours.holdControls();
    const QPointer<PlayerScreenContext> context(&c);
    const double lead = leadSeconds([context](int64_t index) { return context && context->windowReady(index); },
                                    c.playbackFacts().duration, c.position());
    // An infinite, NaN or negative lead shows as zero, and others are rounded to whole seconds:
    // 12.6 becomes 13. The text is fixed when the menu opens.
    const QString leadText = UiText::leadOfPlayback(
        formatDuration(std::chrono::seconds(std::llround(std::isfinite(lead) ? std::max(lead, 0.0) : 0.0))));
    // Keeps the preparer alive while the menu is open and tells afterwards whether the same run is
    // still attached.
    const std::shared_ptr<WholeVideoPreparer> preparer = c.wholeVideo()->preparer;
    const QPointer<QWidget> screen = c.screen();
    std::optional<WholeVideoMenuAction> action;
    if (self->_sheets.menu) {
        QCoro::Task<std::optional<WholeVideoMenuAction>> sheet = self->_sheets.menu(screen, preparer, leadText);
        action = co_await std::move(sheet);
    } else {
        QCoro::Task<std::optional<WholeVideoMenuAction>> sheet = showWholeVideoMenu(screen, preparer, leadText);
        action = co_await std::move(sheet);
    }
    if (!self || self->_gone())
        co_return;
    const WholeVideoRunPtr &attached = self->_context.wholeVideo();
    if (action && attached && attached->preparer == preparer) {
        // Asked again because the run may have moved on while the menu was open; an action no
        // longer offered is ignored.
        const std::vector<WholeVideoMenuAction> offered = wholeVideoMenuActions(*preparer);
        if (std::find(offered.begin(), offered.end(), *action) != offered.end()) {
            // Resuming goes through `_runTask`, which finds the attached preparer and starts it
            // from the current playback position.
            if (*action == WholeVideoMenuAction::resume) {
                QCoro::Task<void> run = _runTask(self);
                co_await std::move(run);
            } else {
                // Every action other than resume ends up here, so a new menu action needs a branch
                // of its own.
                preparer->pause();
            }
        }
    }
    // Checked again because a resume waits in between; the controls' hiding is restarted whether
    // or not an action was chosen.
    if (self && !self->_gone() && self->_neighbours.scheduleHide)
        self->_neighbours.scheduleHide();
}

} // namespace vx
