/*
 * Turns one shared state record into the content of the player's status surfaces. The model holds
 * that record and emits a signal after each write, while the rules below it are free functions
 * that read the record and keep nothing between calls. They build on one another: the status line
 * asks the card rule whether a banner is already on show, then the caption rule for its message,
 * and the caption rule falls back to the pre-session rule without a session. In each rule the
 * order of the checks is the priority of the messages, so moving a branch changes what the user
 * reads.
 */
#include "src/ui/player/player_status.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/translate/whole_video_preparer.h"

#include <QFontMetricsF>

#include <cmath>

namespace vx {

namespace {

// Opacity of the bubble's black: darker behind a second line, so small text stays readable.
constexpr double kBubbleOpacity = 0.54;
constexpr double kBubbleOpacityWithDetail = 0.72;

// Decides the chip's busy mark while translation is on. Phases not listed below, such as ready and
// noSpeech, count as settled.
bool windowBusy(const PlayerStatusState &state)
{
    // No view of the current window yet counts as work under way, not as idle.
    if (!state.windowPhase)
        return true;
    switch (*state.windowPhase) {
    case WindowPhase::lookup:
    case WindowPhase::extracting:
    case WindowPhase::submitting:
    case WindowPhase::waiting:
        return true;
    default:
        return false;
    }
}

} // namespace

void PlayerStatusModel::setState(PlayerStatusState state)
{
    _state = std::move(state);
    Q_EMIT changed();
}

// Runs `change` at once on the live record, then signals once, so several fields set in one call
// reach the surfaces together. The signal goes out even if nothing was altered, as no comparison
// is made.
void PlayerStatusModel::update(const std::function<void(PlayerStatusState &)> &change)
{
    change(_state);
    Q_EMIT changed();
}

QString signingInText()
{
    return vx::tr("正在登录…");
}

std::optional<CaptionStatus> preSessionStatus(const PlayerStatusState &state)
{
    // The banner wins over every translate state, so a failure is not joined by a second message.
    if (state.banner)
        return std::nullopt;
    switch (state.translate) {
    case TranslateState::preparing:
        return CaptionStatus{false, UiText::statusIdentity(), false};
    case TranslateState::needLogin:
        return CaptionStatus{false, state.demoActive ? UiText::sampleCaptions() : UiText::loginToTranslate(), false};
    case TranslateState::unsupported:
        return CaptionStatus{false, UiText::remoteNotTranslatable(), true};
    case TranslateState::noAudio:
        return CaptionStatus{false, UiText::noAudioTrack(), true};
    case TranslateState::off:
    case TranslateState::on:
        break;
    }
    return std::nullopt;
}

std::optional<CaptionStatus> captionStatusOf(const PlayerStatusState &state)
{
    // From here on a session exists. A stop reason switches off each special case below, so a
    // stopped session falls through to the last line, where the reason is passed on.
    if (!state.hasSession)
        return preSessionStatus(state);
    // Said before the window's own state: without the service no window gets further.
    if (state.serviceUnreachable && !state.stopReason)
        return CaptionStatus{true, UiText::serviceUnreachable(), false};
    // All of these must hold, the end position included, because the text names it. With the code
    // set but no position, the later rules decide.
    if (state.windowPhase && state.windowErrorCode == QLatin1String(kAudioEndedCode) && state.audioEnd
        && !state.stopReason)
        return CaptionStatus{true, UiText::audioEndedAt(*state.audioEnd), false};
    // A window that keeps retrying says why rather than repeating its step for ever.
    if (state.windowRetryCode && !state.stopReason)
        return CaptionStatus{true, UiText::windowRetryReason(*state.windowRetryCode), false};
    // A subtitle track has no audio: its cues are sent as they are and only translated, so
    // neither the sending nor the service's work is told as uploading or recognising.
    if (state.trackSource && !state.stopReason
        && (state.windowPhase == WindowPhase::submitting || state.windowPhase == WindowPhase::waiting))
        return CaptionStatus{false, UiText::statusTranslating(), false};
    return UiText::captionStatus(state.windowPhase, state.stopReason);
}

// Fills the card from the translate state first and lets a banner override it afterwards. Off and
// on return before the banner is looked at, so in those two states a banner gives no card and the
// status line shows it instead.
std::optional<StatusCardContent> statusCardContent(const PlayerStatusState &state)
{
    StatusCardContent card;
    switch (state.translate) {
    case TranslateState::off:
    case TranslateState::on:
        return std::nullopt;
    case TranslateState::preparing:
        card.busy = true;
        card.sign = StatusIcon::hourglass;
        card.text = UiText::statusIdentity();
        break;
    case TranslateState::needLogin:
        card.signInButton = true;
        card.demo = state.demoActive;
        card.sign = state.demoActive ? StatusIcon::subtitles : StatusIcon::signIn;
        card.text = state.demoActive ? UiText::sampleCaptions() : UiText::loginToTranslate();
        break;
    case TranslateState::unsupported:
        card.sign = StatusIcon::info;
        card.text = UiText::remoteNotTranslatable();
        break;
    case TranslateState::noAudio:
        card.sign = StatusIcon::mutedSpeaker;
        card.text = UiText::noAudioTrack();
        break;
    }
    if (state.banner) {
        // A failure speaks first: its sign and text, without a button, and nothing is under way.
        card.sign = StatusIcon::error;
        card.text = *state.banner;
        card.signInButton = false;
        card.error = true;
        card.demo = false;
        card.busy = false;
    }
    return card;
}

std::optional<TranslateChipContent> translateChipContent(const PlayerStatusState &state)
{
    if (state.playbackFailed)
        return std::nullopt;
    switch (state.translate) {
    case TranslateState::needLogin:
        // A sign-in already running leaves the chip without a tap action, so a tap cannot request
        // a second one.
        if (state.signingIn)
            return TranslateChipContent{signingInText(), StatusIcon::signIn, false, std::nullopt};
        return TranslateChipContent{UiText::loginToTranslate(), StatusIcon::signIn, false, StatusAction::login};
    case TranslateState::off:
        return TranslateChipContent{UiText::startTranslation(), StatusIcon::translate, false,
                                    StatusAction::startTranslation};
    case TranslateState::on:
        if (state.serviceUnreachable && !state.stopReason)
            return TranslateChipContent{UiText::unstableNetwork(), StatusIcon::translate, false,
                                        StatusAction::openSubtitleSheet};
        if (state.windowRetryCode && !state.stopReason)
            return TranslateChipContent{UiText::windowRetryReason(*state.windowRetryCode), StatusIcon::translate, true,
                                        StatusAction::openSubtitleSheet};
        // The ordinary case, also taken by a stopped session, since both checks above require that
        // there is no stop reason.
        return TranslateChipContent{UiText::chip(state.windowPhase), StatusIcon::translate, windowBusy(state),
                                    StatusAction::openSubtitleSheet};
    default:
        return std::nullopt;
    }
}

bool showChipWhenHidden(const PlayerStatusState &state)
{
    if (state.playbackFailed || state.translate != TranslateState::on)
        return false;
    // An unreachable service keeps the chip up even when the current window is ready.
    if (state.serviceUnreachable)
        return true;
    return !state.windowPhase
        || (*state.windowPhase != WindowPhase::ready && *state.windowPhase != WindowPhase::noSpeech);
}

QString captionsReadyLead(double leadSeconds)
{
    // A lead that is infinite or not a number becomes 0, since converting it to an integer below
    // would be undefined. A lead of 12.9 gives 12 and is shown; 0.8 gives 0 and leaves the plain
    // text, as does a negative lead.
    const double whole = std::isfinite(leadSeconds) ? std::floor(leadSeconds) : 0;
    if (whole < 1)
        return UiText::captionsReady();
    return UiText::captionsReady() + QStringLiteral(" · ") + UiText::leadBy(int64_t(whole));
}

QString captionStatusText(const QString &message, bool captionsHidden, bool error)
{
    if (captionsHidden && !error)
        return UiText::captionsHiddenStatus();
    return message;
}

// Builds two independent halves: the message from the first chain of checks, and the label with
// its action from the second. Either can be absent.
StatusLineContent statusLineContent(const PlayerStatusState &state)
{
    StatusLineContent line;
    std::optional<QString> message;
    if (state.banner) {
        // The status card, where it shows, says it already.
        if (!statusCardContent(state)) {
            message = *state.banner;
            line.error = true;
        }
    } else if (state.wholeVideo && state.wholeVideo->done) {
        // A finished whole-video run replaces the current window's status, session or not.
        message = state.wholeVideo->doneText;
    } else if (!state.hasSession) {
        // No session: no message.
    } else if (const std::optional<CaptionStatus> status = captionStatusOf(state)) {
        message = status->text;
        line.error = status->error;
    } else {
        // Reached only with a session that has no caption status to tell. An unset `windowReady`
        // is replaced by a test that finds no window ready, because calling an empty std::function
        // throws.
        const auto ready = state.windowReady ? state.windowReady : [](int64_t) { return false; };
        message = captionsReadyLead(leadSeconds(ready, state.duration, state.position));
    }
    // The error flag is set by now, so failures stay readable while captions are hidden; other
    // messages, the whole-video result included, give way to the hidden note.
    if (message)
        line.text = captionStatusText(*message, state.captionsHidden, line.error);

    const std::optional<WholeVideoStatus> &whole = state.wholeVideo;
    // A run that finished without failed windows offers nothing more. One still going has a label
    // only if it supplies chip text.
    if (state.sourceDecided && state.signedIn && !state.playbackFailed
        && (!whole || !whole->done || whole->hasFailedWindows)) {
        if (!whole) {
            line.label = UiText::wholeVideoShort();
            line.action = StatusAction::confirmWholeVideo;
        } else if (whole->done) {
            line.label = UiText::retryWholeVideoGaps();
            line.action = StatusAction::runWholeVideo;
        } else if (whole->chip) {
            line.label = *whole->chip;
            line.action = StatusAction::openWholeVideoMenu;
        }
    }
    return line;
}

std::optional<FeedbackBubbleContent> feedbackBubbleContent(const PlayerStatusState &state)
{
    // A seek preview takes precedence over a flash that is still up.
    if (state.seekPreview) {
        FeedbackBubbleContent bubble;
        bubble.sign = StatusIcon::swapArrows;
        bubble.text = positionOfDuration(UiText::_clock(*state.seekPreview), UiText::_clock(state.duration));
        if (state.seekStatus && !state.seekStatus->isEmpty())
            bubble.detail = *state.seekStatus;
        bubble.backgroundOpacity = kBubbleOpacity;
        return bubble;
    }
    if (!state.flashText)
        return std::nullopt;
    FeedbackBubbleContent bubble;
    bubble.sign = state.flashIcon;
    bubble.text = *state.flashText;
    bubble.detail = state.flashDetail;
    bubble.backgroundOpacity = state.flashDetail ? kBubbleOpacityWithDetail : kBubbleOpacity;
    return bubble;
}

bool labelFitsBeside(const QFont &buttonFont, const QFont &textFont, const QString &text, double width)
{
    const double label = QFontMetricsF(buttonFont).horizontalAdvance(UiText::signIn());
    const double needed = QFontMetricsF(textFont).horizontalAdvance(text);
    // The text gets what the sign, both gaps and the padded button leave. With a width of 300 and
    // a label 60 wide, that is 300 - 20 - 10 - 8 - 108 = 154, so a text exactly 154 wide still
    // fits.
    return needed <= width - kCardSignWidth - kCardSignGap - kCardButtonGap - (label + kCardButtonPadding);
}

} // namespace vx
