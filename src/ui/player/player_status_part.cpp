#include "src/ui/player/player_status_part.h"

#include "src/i18n/ui_text.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/player_status_line.h"
#include "src/ui/player/video_layer.h"

#include <QEvent>

namespace vx {

PlayerStatusPart::PlayerStatusPart(PlayerScreenContext &context, VideoLayer *layer, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _slot(context.takeStatusWriter())
    , _neighbours(neighbours)
    , _layer(layer)
    , _model(new PlayerStatusModel(context.screen()))
    , _line(new PlayerStatusLine(_model, context.screen()))
{
    *_slot = _model;
    connect(_model, &PlayerStatusModel::actionRequested, this, &PlayerStatusPart::actionRequested);
    // The surfaces' size follows their content: place them again after every refresh.
    connect(_model, &PlayerStatusModel::changed, this, &PlayerStatusPart::place);
    if (context.screen())
        context.screen()->installEventFilter(this);
}

bool PlayerStatusPart::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _context.screen() && event->type() == QEvent::LanguageChange)
        refresh();
    return QObject::eventFilter(watched, event);
}

PlayerStatusPart::PlayerStatusPart(PlayerScreenContext &context, VideoLayer *layer)
    : PlayerStatusPart(context, layer, Neighbours())
{}

void PlayerStatusPart::refresh()
{
    if (_context.disposed())
        return;
    const PlayerScreenContext &c = _context;
    PlayerDemoCaptions *demo = _neighbours.demo;
    _model->update([&c, demo](PlayerStatusState &state) {
        state.banner = c.failures() ? c.failures()->banner() : std::nullopt;
        state.audioOnly = c.failures() && c.failures()->audioOnly();
        state.playbackFailed = c.playbackBlocked();
        // The undecodable-picture notice shows only while the controls are hidden.
        state.controlsVisible = c.look().controlsVisible;
        state.translate = c.translationFacts().translate;
        state.signedIn = c.signedIn();
        state.captionsHidden = c.look().captionsHidden;
        state.signingIn = c.services().auth && c.services().auth->signInInProgress();
        state.hasSession = bool(c.translationFacts().session);
        state.windowPhase.reset();
        state.windowErrorCode.reset();
        state.windowRetryCode.reset();
        state.audioEnd.reset();
        state.stopReason.reset();
        state.serviceUnreachable = c.translationFacts().session && c.translationFacts().session->serviceUnreachable();
        state.trackSource = c.translationFacts().session && c.translationFacts().session->material().has_value();
        if (c.translationFacts().session) {
            const auto &windows = c.translationFacts().session->windows();
            if (const auto found = windows.find(c.translationFacts().session->currentWindow());
                found != windows.end() && found->second) {
                state.windowPhase = found->second->phase();
                state.windowErrorCode = found->second->errorCode;
                state.windowRetryCode = found->second->retryStatusCode();
            }
            state.audioEnd = c.translationFacts().session->audioEndSec();
            state.stopReason = c.translationFacts().session->stopReason();
        }
        // The model lives and dies with the screen, and the rules read this only while refreshing.
        state.windowReady = [&c](int64_t index) { return c.windowReady(index); };
        state.duration = c.playbackFacts().duration;
        state.position = c.position();
        state.sourceDecided = c.sourceFacts().sourceDecided;
        state.demoActive = demo && demo->demoActive();
        state.wholeVideo.reset();
        if (c.wholeVideo()) {
            const WholeVideoPreparer &preparer = *c.wholeVideo()->preparer;
            WholeVideoStatus whole;
            whole.done = preparer.state() == WholeVideoState::done;
            // Only windows a new start would try again count: a retry that can do nothing is
            // not offered.
            whole.hasFailedWindows = preparer.retryableGaps() > 0;
            whole.doneText = UiText::wholeVideoDoneText(preparer);
            whole.chip = UiText::wholeVideoChip(&preparer);
            state.wholeVideo = std::move(whole);
        }
    });
    _noteReachability(_model->state().serviceUnreachable);
}

void PlayerStatusPart::_noteReachability(bool unreachable)
{
    const std::shared_ptr<TranslationSession> &session = _context.translationFacts().session;
    if (unreachable) {
        _cutOff = session;
        return;
    }
    // A session that was cut off answers again; a new session or none says nothing.
    if (!session || _cutOff.lock() != session)
        return;
    _cutOff.reset();
    if (const auto &notify = _context.services().notify)
        notify(UiText::serviceReachedAgain());
}

void PlayerStatusPart::place()
{
    // The status line stands in the caption panel, which the page layout places; the surfaces
    // over the picture follow their content.
    Q_EMIT placed();
}

} // namespace vx
