/*
 * Feeds the caption overlay and the timeline marks of the player screen.
 * PlayerCaptionsPart::refresh() gathers the screen's facts into a CaptionFeedState, and
 * feedCaptions() turns that into one SubtitleViewInput for the layer. The same pass then records
 * which of the session's windows have become ready and rebuilds the marks, so the record has to
 * come before the marks. Work that waits for the frame or a tap runs after refresh() has returned,
 * so it holds guarded pointers or copies.
 */
#include "src/ui/player/player_captions_part.h"

#include "protocol/window_grid.h"
#include "src/store/app_settings.h"
#include "src/translate/translation_session.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/player/subtitle_sheet.h"
#include "src/ui/player/video_layer.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace vx {

// Two times are in play: the raw position `x` picks the cue that is measured and reported, while
// the offset time `t` picks the cue that is shown. With a non-zero offset these can be different
// cues.
void feedCaptions(VideoLayer &layer, const AppSettings &settings, double x, const CaptionFeedState &state,
                  std::function<void()> tapAction, std::function<void(const QString &)> captionSetting)
{
    TranslationSession *session = state.session.get();
    if (session) {
        if (const CuePtr cue = session->cueAt(x)) {
            // After the frame: the cue's metric.
            const int64_t window = windowIndexAt(x, session->duration());
            QPointer<VideoLayer> self(&layer);
            // Held weakly so the queued call does not keep a session alive that the screen has
            // dropped meanwhile; the measure is then skipped, but `drawn` is still told.
            const std::weak_ptr<TranslationSession> weak = state.session;
            const WindowViewPtr view = session->windowOf(cue);
            // With the layer as context object, the timer call is dropped if the layer is
            // destroyed. `drawn` is a copy because the caller's `state` is gone by the time this
            // runs.
            QTimer::singleShot(0, &layer, [self, weak, window, x, cue, view, drawn = state.cueDrawn] {
                if (!self || !self->isVisible())
                    return;
                if (const auto live = weak.lock())
                    live->measures().cueShown(window, x);
                if (drawn)
                    drawn(cue, view ? view->index : window, view ? view->cues : CueList{});
            });
        }
    }
    // A positive offset delays the captions: with 1.5 and x = 10 the lookup is at 8.5, so a cue
    // starting at 10 first shows when the playhead reaches 11.5.
    const double offset = settings.captionTimeOffset(state.activeMediaId);
    const double t = x - offset;
    // The demo is asked only without a session, and only if the function is set, since calling an
    // empty std::function throws.
    const CuePtr demoCue = !session && state.demoCueAt ? state.demoCueAt(t) : nullptr;
    CuePtr display = session ? session->displayCueAt(t) : demoCue;
    if (state.captionsHidden && !state.sheetOpen)
        display = nullptr;

    SubtitleViewInput input;
    input.cue = display;
    input.captionTime = t;
    // Same condition as the one that clears `display`, so hidden captions do not hand over an
    // upcoming cue either.
    if (session && !(state.captionsHidden && !state.sheetOpen))
        input.upcoming = session->nextDisplayCueAfter(t);
    // A session that has no source language yet falls through to the actual one, because `demoCue`
    // is always null while a session exists.
    if (session && session->srcLang())
        input.sourceLanguage = session->srcLang();
    else if (demoCue)
        input.sourceLanguage = QStringLiteral("en");
    else
        input.sourceLanguage = state.actualSourceLanguage;
    if (session)
        input.targetLanguage = session->tgtLang();
    else if (demoCue)
        input.targetLanguage = state.demoLanguage;
    input.preview = state.sheetOpen;
    input.tapAction = std::move(tapAction);
    input.changeReport = std::move(captionSetting);
    // The larger inset wins, they are not added: a 60 high bar and a notice inset of 90 give 90.
    // The notice counts even while the controls are hidden.
    input.bottomInset = std::max(state.controlsVisible ? state.controlsBottomInset : 0.0, state.noticeInset);
    input.topInset = state.controlsVisible ? state.viewTopInset + kTopBarReserve : 0;
    // The sheet stands over the picture at the end edge: the preview keeps clear of it, or a long
    // caption (a longer language) would run under the sheet.
    if (state.sheetOpen) {
        // The sheet cannot take more than the layer's own width. The end edge is the left one in a
        // right-to-left layout.
        const double sheet = std::min<double>(kSubtitleSheetWidth, layer.width());
        (layer.isRightToLeft() ? input.leftInset : input.rightInset) = sheet;
    }
    input.status = state.status;
    layer.showCaptions(std::move(input), session || state.sheetOpen || state.demoActive || state.statusBeforeSession);
}

PlayerCaptionsPart::PlayerCaptionsPart(PlayerScreenContext &context, VideoLayer *layer, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _marks(context.takeCaptionWriter())
    , _neighbours(std::move(neighbours))
    , _layer(layer)
{}

PlayerCaptionsPart::PlayerCaptionsPart(PlayerScreenContext &context, VideoLayer *layer)
    : PlayerCaptionsPart(context, layer, Neighbours())
{}

void PlayerCaptionsPart::refresh()
{
    if (_context.disposed() || !_layer)
        return;
    const PlayerScreenContext &c = _context;
    const double playhead = c.position();
    CaptionFeedState state;
    state.session = c.translationFacts().session;
    state.activeMediaId = c.sourceFacts().activeMediaId;
    state.actualSourceLanguage = c.actualSrcLang();
    state.captionsHidden = c.look().captionsHidden;
    PlayerDemoCaptions *demo = _neighbours.demo;
    if (!c.translationFacts().session && demo) {
        // The plain pointer is enough here: feedCaptions() calls this before it returns and does
        // not keep it.
        state.demoCueAt = [demo](double seconds) { return demo->demoCueAt(seconds); };
        state.demoLanguage = demo->shownLanguage();
        state.demoActive = demo->demoActive();
    }
    // The captions keep clear of the controls while they show.
    state.controlsVisible = c.look().controlsVisible;
    state.controlsBottomInset = _neighbours.controlsInset ? _neighbours.controlsInset() : 0;
    state.noticeInset = _noticeInset();
    // The status line stands in the caption panel; while the panel is not shown (closed, or full
    // screen) the overlay tells the caption status itself (never the sign-in, which the controls
    // offer).
    state.sheetOpen = c.panelLook().sheetOpen;
    if (!c.panelLook().panelShown && c.translationFacts().translate != TranslateState::needLogin && c.status()) {
        state.status = captionStatusOf(c.status()->state());
        state.statusBeforeSession = !c.translationFacts().session && state.status.has_value();
    }
    if (c.translationFacts().attempt) {
        AppSettings *settings = c.services().settings;
        const bool translated = !settings || settings->subtitleMode() != SubtitleMode::source;
        QPointer<PlayerScreenContext> context(&_context);
        // `translated` and `playhead` are fixed at feed time, but the viewing report is looked up
        // when the cue is told, so a report replaced in between gets the call.
        state.cueDrawn = [context, drawn = c.translationFacts().attempt->cueDrawn, translated,
                          playhead](const CuePtr &cue, int64_t window, const CueList &cues) {
            if (drawn)
                drawn(cue, translated, window, cues);
            if (context && context->translationFacts().viewingReport)
                context->translationFacts().viewingReport->cueDrawn(cue, translated, window, playhead);
        };
    }
    QPointer<PlayerCaptionsPart> self(this);
    QPointer<PlayerScreenContext> context(&_context);
    feedCaptions(
        *_layer, *c.services().settings, playhead, state,
        [self] {
            if (self)
                Q_EMIT self->tapped();
        },
        [context](const QString &key) {
            if (context)
                context->control(QStringLiteral("caption_setting"), key);
        });

    // The target language may have changed since the demo captions were read.
    if (demo)
        demo->reloadIfNeeded();

    _noteReadyWindows();
    // Stays empty without a session or a known duration, which clears the old marks from the
    // timeline below.
    std::vector<SegmentMark> marks;
    if (c.translationFacts().session && c.playbackFacts().duration > 0) {
        WindowPhases phases;
        for (const auto &[index, view] : c.translationFacts().session->windows())
            phases.emplace_back(index, view->phase());
        marks = buildSeekMarks(windowCountForDuration(c.playbackFacts().duration), phases, [this, &c](int64_t index) {
            return _seenReady.count(index) > 0 || c.windowReady(index);
        });
    }
    _marks->marks = std::move(marks);
    Q_EMIT fed();
}

double PlayerCaptionsPart::_noticeInset()
{
    Navigator *navigator = Navigator::of(_layer);
    // Reconnects only when the navigator changes: one connection at a time, so one notice move
    // does not refresh the overlay several times.
    if (navigator != _noticesOf) {
        if (_noticesOf)
            disconnect(_noticesOf, &Navigator::noticeMoved, this, nullptr);
        _noticesOf = navigator;
        if (navigator) {
            connect(navigator, &Navigator::noticeMoved, this, [this] {
                if (!_context.disposed())
                    _context.refreshOverlay();
            });
        }
    }
    if (!navigator)
        return 0;
    const QRect notice = navigator->noticeGeometry();
    if (notice.isEmpty())
        return 0;
    const QRect over(_layer->mapFrom(navigator, notice.topLeft()), notice.size());
    if (!over.intersects(_layer->rect()))
        return 0;
    // Measured up from the layer's bottom to the notice's top, plus the gap: a layer 600 high with
    // a notice at 520 gives 600 - 520 + 8 = 88.
    return std::max(0, _layer->height() - over.top() + kCaptionNoticeGap);
}

void PlayerCaptionsPart::_noteReadyWindows()
{
    const std::shared_ptr<TranslationSession> &session = _context.translationFacts().session;
    if (!session)
        return;
    // An expired weak pointer locks to null and so differs from the new session, even if that one
    // was allocated at the same address. Without a session the set is left as it was.
    if (_seenOf.lock() != session) {
        _seenReady.clear();
        _seenOf = session;
    }
    // Indexes are only added here, so a window the session no longer lists keeps its mark until
    // the session changes.
    for (const auto &[index, view] : session->windows()) {
        if (view && (view->phase() == WindowPhase::ready || view->phase() == WindowPhase::noSpeech))
            _seenReady.insert(index);
    }
}

} // namespace vx
