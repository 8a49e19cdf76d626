/*
 * Builds the player screen's parts, connects them, and takes them down in a fixed order. The
 * constructor makes the context and playback, then the picture and the remaining parts, then the
 * connections, and starts playback last. Parts reach one another through callbacks that look up
 * this view's members when called, and through signals joined in _wire(), where the order of
 * connecting is the order of running. A screen opened unseen waits paused and collects its notices
 * until its first show. Disposal first ends the work while every part still exists; the destructor
 * then deletes the parts, the context last.
 */
#include "src/ui/player/player_view.h"

#include "base/spawn.h"
#include "player/view/video_view.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/player_captions_part.h"
#include "src/ui/player/player_demo_part.h"
#include "src/ui/player/player_failures_part.h"
#include "src/ui/player/player_input.h"
#include "src/ui/player/player_layout_part.h"
#include "src/ui/player/player_reports_part.h"
#include "src/ui/player/player_resume_part.h"
#include "src/ui/player/player_source_part.h"
#include "src/ui/player/player_status_line.h"
#include "src/ui/player/player_tab_part.h"
#include "src/ui/player/player_whole_video_part.h"

namespace vx {

// The arguments are moved into the context on the way, so whatever must be read from or changed in
// them comes before that; later code asks _context for them.
PlayerView::PlayerView(PlayerScreenServices services, PlaybackSource source, PlayerViewOptions options, QWidget *parent)
    : QWidget(parent)
{
    // The wrapper replaces notify before the services reach the context, so every part that speaks
    // through the context is held back too. It shares _held by shared pointer instead of capturing
    // the view, so a copy of the callback kept beyond the view still has valid state to read.
    if (options.opensUnseen) {
        _held = std::make_shared<HeldNotices>();
        _held->held = true;
        services.notify = [held = _held, notify = std::move(services.notify)](const QString &text) {
            if (held->held)
                held->texts.push_back(text);
            else if (notify)
                notify(text);
        };
    }
    _context = new PlayerScreenContext(std::move(services), std::move(source), std::move(options), this);
    // Black under the status line and around the picture; a repaint clears what was there, so a
    // changed status line text never shows over the old one.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);

    // These callbacks only capture the view. _source is still null here and is looked up when
    // playback calls them, so none may run before _makeSurfaces() has set it.
    PlayerPlaybackPart::Neighbours playbackNeeds;
    playbackNeeds.identify = [this] { return _source->readMedia(); };
    playbackNeeds.decideSource = [this] { return _source->decide(); };
    playbackNeeds.afterSourceDecided
        = [this]() -> QCoro::Task<void> { return _afterSourceDecided(QPointer<PlayerView>(this)); };
    _playback = new PlayerPlaybackPart(*_context, std::move(playbackNeeds));
    PlayerReportsPart::Neighbours reportNeeds;
    // A session that still exists but already has a stop reason counts as not translating.
    reportNeeds.translating = [this] {
        const std::shared_ptr<TranslationSession> &session = _context->translationFacts().session;
        return session && !session->stopReason();
    };
    _reports = new PlayerReportsPart(*_context, std::move(reportNeeds));
    // Needs _playback, whose player the picture attaches to, and must precede _wire(), which
    // connects the parts made here.
    _makeSurfaces();
    _wire();
    _wholeVideo->readSituationCopy();
    // Both holds are set before start(), so the boot already finds them in place and an unseen
    // video does not begin to play.
    if (_held) {
        _playback->holdPaused();
        _resume->hold();
    }
    // Comes last: a signal sent during start() would be lost without the connections from _wire(),
    // and the callbacks given to playback need _source.
    _playback->start();
}

// Only the first show of a screen opened unseen does more than the base class. The exchange clears
// the flag as it tests it, so hiding and showing the screen again returns early, and from that
// moment new notices go straight to notify.
void PlayerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!_held || !std::exchange(_held->held, false))
        return;
    // Seen at last: the video plays from where it waited, and says what it had to say.
    _playback->releaseHold();
    _resume->release();
    // The list is taken out before the loop, so nothing that notify sets off can change the vector
    // being walked.
    const std::vector<QString> texts = std::exchange(_held->texts, {});
    if (const auto &notify = _context->services().notify) {
        for (const QString &text : texts)
            notify(text);
    }
}

// The order follows what each constructor takes as a ready pointer: host before layer, layer
// before picture, demo before status and captions, status before layout. Needs passed as lambdas
// are looked up later and may name parts made further down.
void PlayerView::_makeSurfaces()
{
    // The picture lives in the video layer from the start: moving an OpenGL view to another
    // parent later would make its render context anew.
    _layerHost = std::make_unique<PlayerLayerHost>(*_context);
    // The layer is given a reference to the host, so the host must outlive it. The destructor
    // deletes the layer in its body, while the unique_ptr holding the host is released only
    // afterwards.
    _layer = new VideoLayer(*_context->services().settings, *_layerHost, this);
    _video = new VideoView(_layer,
                           _context->options().softwareVideo ? VideoRendering::software : VideoRendering::automatic);
    _layer->setVideoView(_video);
    _video->attach(_playback->player());
    _playback->setVideoView(_video);

    // The demo part answers the status and the captions, so it comes first and goes after them.
    _demo = new PlayerDemoPart(*_context);
    _status = new PlayerStatusPart(*_context, _layer, {_demo});
    PlayerFailuresPart::Neighbours failureNeeds;
    failureNeeds.markPosition = [this](double seconds) { _reports->markPosition(seconds); };
    failureNeeds.playbackReported = [this] { return _reports->reporting(); };
    _failures = new PlayerFailuresPart(*_context, _layer, std::move(failureNeeds));
    _controls = new PlayerControlsPart(*_context, _layer);
    // The host gets its controls afterwards because the three depend on each other in a ring:
    // controls need the layer, and the layer needs the host.
    _layerHost->setControls(_controls);
    _captions = new PlayerCaptionsPart(*_context, _layer, {_demo, [this] { return _controls->controlsInset(); }});
    PlayerTranslationPart::Neighbours translationNeeds;
    // The source part is made after this one and deleted before it. While it is absent the answer
    // is true, so its absence alone does not block a start.
    translationNeeds.refreshSourceLanguage = [this] { return !_source || _source->refreshEmbeddedLanguage(); };
    _translation = new PlayerTranslationPart(*_context, std::move(translationNeeds));
    _tab = new PlayerTabPart(*_context);
    PlayerWholeVideoPart::Neighbours wholeNeeds;
    wholeNeeds.holdControls = [this] { _controls->holdControls(); };
    wholeNeeds.scheduleHide = [this] { _controls->scheduleHide(); };
    wholeNeeds.onRunning = _context->options().onWholeVideoRunning;
    // Whole-video starts move the same generation counter as translation starts and stops, so
    // either kind makes late results of the other outdated.
    wholeNeeds.bumpGeneration = [this] { return _translation->bumpGeneration(); };
    _wholeVideo = new PlayerWholeVideoPart(*_context, std::move(wholeNeeds));

    PlayerSourcePart::Neighbours sourceNeeds;
    sourceNeeds.startTranslation = [this](bool autoStart) { return _translation->startTranslation(autoStart); };
    sourceNeeds.stopTranslation = [this](const QString &reason) { _translation->stopTranslation(reason); };
    sourceNeeds.languages = [this] { return _translation->languages(); };
    sourceNeeds.player = [this] { return _playback->player(); };
    sourceNeeds.attachWholeVideo = [this] { _wholeVideo->attachWholeVideo(); };
    _source = new PlayerSourcePart(*_context, std::move(sourceNeeds));

    PlayerLayoutPart::Neighbours layoutNeeds;
    layoutNeeds.startTranslation = [this](bool autoStart) { return _translation->startTranslation(autoStart); };
    layoutNeeds.stopTranslation = [this](const QString &reason) { _translation->stopTranslation(reason); };
    layoutNeeds.canTurnOn = [this] { return _translation->canTurnOn(); };
    layoutNeeds.languages = [this] { return _translation->languages(); };
    layoutNeeds.sessionLanguages = [this] { return _translation->sessionLanguages(); };
    layoutNeeds.sourceLabel = [this] { return _source->captionSourceLabel(); };
    layoutNeeds.pickSource = [this] { spawn(_source->showSourcePicker()); };
    // Read once, here, so the status part must already exist. The panel button below is asked for
    // at each call instead, because controls() can be null.
    layoutNeeds.statusLine = _status->line();
    layoutNeeds.panelButton = [this]() -> QWidget * {
        DesktopControls *controls = _controls->controls();
        return controls ? controls->panelButton() : nullptr;
    };
    _layout = new PlayerLayoutPart(*_context, _layer, std::move(layoutNeeds));
    _resume = new PlayerResumePart(*_context, {[this] { _layerHost->userSeek({}, QStringLiteral("restart")); }});
}

// Static, with a guarded pointer, because the view may be destroyed while the translation step is
// suspended. The pointer is used only before the wait, when the caller's view is still alive;
// nothing after co_await may touch self without checking it.
QCoro::Task<void> PlayerView::_afterSourceDecided(QPointer<PlayerView> self)
{
    QCoro::Task<void> translating = self->_translation->onSourceDecided();
    co_await std::move(translating);
}

// Slots connected to the same signal run in the order they were connected, so moving a line here
// can change behaviour. Where a part stands as the receiver or context object, its deletion also
// ends the connection.
void PlayerView::_wire()
{
    PlayerScreenContext *c = _context;
    // A change refreshes the status first, then the controls, then whoever watches the screen.
    connect(c, &PlayerScreenContext::changed, _status, &PlayerStatusPart::refresh);
    connect(c, &PlayerScreenContext::changed, _layout, &PlayerLayoutPart::refresh);
    connect(c, &PlayerScreenContext::changed, _controls, &PlayerControlsPart::refresh);
    connect(c, &PlayerScreenContext::changed, this, &PlayerView::changed);
    // The overlay reads the status it may show, so the status is refreshed first.
    connect(c, &PlayerScreenContext::overlayStale, _status, &PlayerStatusPart::refresh);
    connect(c, &PlayerScreenContext::overlayStale, _captions, &PlayerCaptionsPart::refresh);
    connect(_captions, &PlayerCaptionsPart::fed, _controls, &PlayerControlsPart::refresh);
    connect(_captions, &PlayerCaptionsPart::tapped, _controls, &PlayerControlsPart::toggleControls);
    connect(_status, &PlayerStatusPart::placed, _controls, &PlayerControlsPart::placeFloatingChip);
    connect(_status, &PlayerStatusPart::actionRequested, this, &PlayerView::_onStatusAction);
    // The view's own signal is connected first, so listeners outside hear the request before the
    // layout acts on it.
    connect(_controls, &PlayerControlsPart::captionPanelRequested, this, &PlayerView::captionPanelRequested);
    connect(_controls, &PlayerControlsPart::captionPanelRequested, _layout, &PlayerLayoutPart::panelRequested);
    connect(_controls, &PlayerControlsPart::audioTrackChosen, _source, &PlayerSourcePart::onAudioChoice);
    connect(_layout, &PlayerLayoutPart::placed, _controls, &PlayerControlsPart::placeFloatingChip);
    // noticeArea() is computed from the layer and the panel, so each new placement makes the
    // earlier answer stale. Without a navigator above the view there is nobody to tell.
    connect(_layout, &PlayerLayoutPart::placed, this, [this] {
        if (Navigator *navigator = Navigator::of(this))
            navigator->noticeAreaChanged();
    });
    // The player is looked up again inside the slot instead of keeping the pointer, since the
    // context may no longer have one when the signal arrives.
    if (PlayerFacade *facade = c->player()) {
        connect(facade, &PlayerFacade::tracksChanged, _source, [this] {
            if (PlayerFacade *player = _context->player())
                _source->rememberTracks(player->tracks());
        });
    }

    // Playback, reports and translation are all stopped before the rebuild, so that the surfaces
    // redrawn by it read the final state and not one halfway through.
    connect(_failures, &PlayerFailuresPart::stopRequested, this, [this] {
        _playback->stopForFailure();
        _reports->stop();
        _reports->sendOpenReport();
        _translation->stopForFailure();
        // The controls and the panel let go of what can no longer act.
        _context->rebuild();
    });
    connect(_playback, &PlayerPlaybackPart::endedShort, _failures, &PlayerFailuresPart::playbackEndedEarly);
    connect(_playback, &PlayerPlaybackPart::playerReady, _controls, &PlayerControlsPart::restoreVolume);
    connect(_playback, &PlayerPlaybackPart::booted, _translation, &PlayerTranslationPart::listen);
    connect(_playback, &PlayerPlaybackPart::ticked, _translation, &PlayerTranslationPart::tick);
    connect(_playback, &PlayerPlaybackPart::positionChanged, this, [this] {
        _controls->onPosition();
        _context->refreshOverlay();
    });
    // The demo hears of the end first, then the viewing report closes. The reports part is
    // connected to the same signal after this, so it runs once both are done.
    connect(_playback, &PlayerPlaybackPart::completed, _translation, [this] {
        _demo->completed();
        _translation->endViewing(QStringLiteral("completed"));
    });
    connect(_playback, &PlayerPlaybackPart::completed, _reports, &PlayerReportsPart::completed);
    connect(_playback, &PlayerPlaybackPart::openBegan, _reports, &PlayerReportsPart::openBegan);
    // sendOpenReport() is also called on failure and on disposal, which covers an open that ends
    // before its facts are read. One screen can therefore call it more than once.
    connect(_playback, &PlayerPlaybackPart::factsRead, _reports, &PlayerReportsPart::sendOpenReport);
    connect(_playback, &PlayerPlaybackPart::fileLoaded, _reports, &PlayerReportsPart::fileLoaded);
    connect(_playback, &PlayerPlaybackPart::resuming, _reports, &PlayerReportsPart::markPosition);
    connect(_playback, &PlayerPlaybackPart::resumed, _resume, &PlayerResumePart::resumed);
    // The end of an open starts the auto-hide.
    connect(_playback, &PlayerPlaybackPart::opened, _controls, &PlayerControlsPart::scheduleHide);
    // Attaching is also asked for when a translation starts and by the source part, so a single
    // open can reach attachWholeVideo() more than once.
    connect(_playback, &PlayerPlaybackPart::opened, _wholeVideo, &PlayerWholeVideoPart::attachWholeVideo);
    connect(_playback, &PlayerPlaybackPart::opened, this, &PlayerView::opened);
    connect(_translation, &PlayerTranslationPart::translationStarting, _wholeVideo,
            &PlayerWholeVideoPart::attachWholeVideo);
    connect(_translation, &PlayerTranslationPart::translationStopped, _wholeVideo,
            &PlayerWholeVideoPart::dropWholeVideo);
    connect(_translation, &PlayerTranslationPart::signedOutOpen, _demo, [this] { spawn(_demo->loadDemo()); });
    connect(_translation, &PlayerTranslationPart::authChanged, _demo, &PlayerDemoPart::authChanged);
    connect(_controls, &PlayerControlsPart::leaving, _wholeVideo, &PlayerWholeVideoPart::onLeaving);
    connect(_translation, &PlayerTranslationPart::attemptStarting, _reports, &PlayerReportsPart::beforeAttempt);
    connect(_translation, &PlayerTranslationPart::attemptStarted, _reports, &PlayerReportsPart::attemptStarted);
}

// Starts from the layer's rectangle and cuts off what covers it: a floating panel at the side,
// then the controls bar at the bottom. A docked panel cuts nothing.
QRect PlayerView::noticeArea() const
{
    // Asked before the parts are made, or during destruction once the layer pointer is cleared,
    // the answer is an empty rectangle.
    if (!_layer || !_layout)
        return {};
    QRect area = _layer->geometry();
    // A floating panel lies over the picture's end edge (the left one right to left).
    if (_layout->panelShown() && !_layout->panelDocked()) {
        // QRect edges are inclusive, hence the steps of one. With a layer 1280 wide at x 0 (right
        // edge 1279) and a panel starting at 960, the right edge becomes min(1279, 959) = 959,
        // leaving 960 pixels. Right to left, a panel covering 0 to 319 moves the left edge to 320.
        // The min and max keep a panel outside the layer from widening the area.
        const QRect panel = _layout->panelColumn()->geometry();
        if (isRightToLeft())
            area.setLeft(std::max(area.left(), panel.right() + 1));
        else
            area.setRight(std::min(area.right(), panel.left() - 1));
    }
    // The bar takes its room whether or not it is faded out: a notice that jumped when the pointer
    // moved would be worse than one that stands a little higher.
    const int bar = _controls ? _controls->controlsInset() : 0;
    // For example, a layer 720 high at y 0 has its bottom at 719; an inset of 80 moves it to 639
    // and leaves 640 rows.
    area.setBottom(area.bottom() - bar);
    return area;
}

// Deletes by hand instead of leaving it to the QWidget base, which would delete children only
// after this class's members, the layer host among them, are gone. Each exchange clears the
// pointer before the delete runs, so a callback that tests it during the teardown sees null.
PlayerView::~PlayerView()
{
    _dispose();
    _failures->release();
    // The layer and the controls in it call their hosts until they go, so they go first.
    delete std::exchange(_layer, nullptr);
    // The picture is a child of the layer and was deleted with it; only the pointer is left to
    // clear.
    _video = nullptr;
    // The parts read the context until they go; it goes last.
    delete std::exchange(_tab, nullptr);
    delete std::exchange(_wholeVideo, nullptr);
    delete std::exchange(_resume, nullptr);
    delete std::exchange(_layout, nullptr);
    delete std::exchange(_source, nullptr);
    delete std::exchange(_translation, nullptr);
    delete std::exchange(_captions, nullptr);
    delete std::exchange(_controls, nullptr);
    delete std::exchange(_failures, nullptr);
    delete std::exchange(_status, nullptr);
    delete std::exchange(_demo, nullptr);
    delete std::exchange(_reports, nullptr);
    delete std::exchange(_playback, nullptr);
    delete std::exchange(_context, nullptr);
}

// Ends the screen's work while all parts are still alive, deleting none of them. The disposed mark
// doubles as the guard that makes a second call do nothing.
void PlayerView::_dispose()
{
    if (_context->disposed())
        return;
    // Progress is saved first, while the player is still there and the context is not yet marked
    // disposed.
    _playback->saveProgress();
    // A stall still under way ends with the screen.
    _failures->endStall();
    // From here on, asynchronous steps that check disposed() when they resume give up. What still
    // has to count as part of a living screen belongs above this line.
    _context->markDisposed();
    _tab->dispose();
    _controls->dispose();
    _layout->dispose();
    // The beat stops before the session is dropped, so no tick reaches the translation part in
    // between.
    _playback->stopTick();
    _reports->sendOpenReport();
    // leave() closes the attempt and viewing reports, which need the session. The reports part is
    // stopped before dropSession() because its translating callback reads that same session from
    // the context.
    _translation->leave();
    _reports->stop();
    _translation->dropSession();
    // The run goes on without the screen; reopening the video attaches to it again.
    _wholeVideo->detach();
    _resume->close();
    _playback->disposePlayer();
}

int PlayerView::pendingDisposals()
{
    return PlayerPlaybackPart::pendingDisposals();
}

void PlayerView::resizeEvent(QResizeEvent *)
{
    _layout->place();
}

void PlayerView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The panel changes sides with the reading direction, and what is placed over the picture
    // by hand (the chip, the library button) changes corners.
    if (event->type() == QEvent::LayoutDirectionChange)
        _context->rebuild();
}

void PlayerView::setForeground(bool foreground)
{
    _playback->setForeground(foreground);
}

// Returning false keeps the caller from closing the route itself; leaving goes through the
// controls instead. From full screen it takes two requests: the first only ends full screen, the
// second leaves.
bool PlayerView::closeRequested()
{
    // No control event here: the system asked, not the user's controls.
    if (_context->look().fullscreen)
        _controls->setFullscreen(false);
    else
        _controls->leave();
    return false;
}

// The tasks are handed to spawn and not awaited, so the slot returns while a sign-in or a menu may
// still be open.
void PlayerView::_onStatusAction(StatusAction action)
{
    switch (action) {
    case StatusAction::login:
        spawn(_translation->login());
        break;
    case StatusAction::startTranslation:
        // Called without an argument, so autoStart is false: this start was asked for, not
        // automatic.
        spawn(_translation->startTranslation());
        break;
    case StatusAction::closeBanner:
        // This is the failures object held by the context, which can be null, not the _failures
        // part. An empty optional takes the banner away.
        if (_context->failures())
            _context->failures()->setBanner(std::nullopt);
        break;
    case StatusAction::confirmWholeVideo:
        spawn(_wholeVideo->confirmWholeVideo());
        break;
    case StatusAction::runWholeVideo:
        spawn(_wholeVideo->runWholeVideo());
        break;
    case StatusAction::openWholeVideoMenu:
        spawn(_wholeVideo->openWholeVideoMenu());
        break;
    case StatusAction::openSubtitleSheet:
        spawn(_layout->openSubtitleSheet());
        break;
    default:
        // Sign-in, translation and the banner are handled above.
        break;
    }
}

} // namespace vx
