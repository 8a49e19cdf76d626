// Where translation stands, as the player's status surfaces show it: the state record the player
// screen fills, the one model that holds it and says when it changed, and the pure rules that
// turn it into each surface's content (status card, translate chip, caption status, status line
// with its lead, feedback bubble). The widgets only render what these rules give.
// Thread contract: UI thread only.
#pragma once

#include "src/i18n/ui_text.h"
#include "src/translate/translation_session.h"
#include "src/ui/player/status_icons.h"

#include <QFont>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace vx {

// The translation state of the player screen.
enum class TranslateState { preparing, needLogin, unsupported, noAudio, off, on };

// What the status line needs of an attached whole-video preparation.
struct WholeVideoStatus {
    bool done = false;
    bool hasFailedWindows = false;
    QString doneText; // UiText::wholeVideoDoneText of the preparation
    std::optional<QString> chip; // UiText::wholeVideoChip of the preparation
};

// The window error code under which a session records where the file's audio ends.
inline constexpr char kAudioEndedCode[] = "audio_ended";

struct PlayerStatusState {
    std::optional<QString> banner;
    // Nothing of the file can be played: nothing is offered that would act on it.
    bool playbackFailed = false;
    TranslateState translate = TranslateState::preparing;
    // Demo captions are loaded, the user is signed out and no session exists.
    bool demoActive = false;
    bool signingIn = false;
    bool signedIn = false;

    bool hasSession = false;
    // The phase of the view of the session's current window; none without a view.
    std::optional<WindowPhase> windowPhase;
    std::optional<QString> windowErrorCode;
    // The failure code behind the current window's retries once they are worth telling.
    std::optional<QString> windowRetryCode;
    // Where the session found the file's audio to end, in seconds.
    std::optional<double> audioEnd;
    std::optional<QString> stopReason;
    // The session's last window request could not reach the service.
    bool serviceUnreachable = false;
    // The session translates a subtitle track: nothing is recognised, only translated.
    bool trackSource = false;
    bool captionsHidden = false;

    // The lead of ready captions over the playhead.
    std::function<bool(int64_t)> windowReady;
    double duration = 0;
    double position = 0;

    bool sourceDecided = false;
    std::optional<WholeVideoStatus> wholeVideo;

    // The feedback bubble: a seek preview, or a short flash.
    std::optional<double> seekPreview;
    std::optional<QString> seekStatus;
    std::optional<QString> flashText;
    StatusIcon flashIcon = StatusIcon::none;
    std::optional<QString> flashDetail;

    // The picture cannot be decoded and playback goes on without it; the notice shows while the
    // controls are hidden.
    bool audioOnly = false;
    bool controlsVisible = true;
};

// What the user asked for on a surface; the screen performs it.
enum class StatusAction {
    login,
    startTranslation,
    openSubtitleSheet,
    confirmWholeVideo,
    runWholeVideo,
    openWholeVideoMenu,
    closeBanner,
};

// Holds the state the surfaces show. Every set announces one change; each surface refreshes
// itself from it, so none keeps a copy of its own.
class PlayerStatusModel : public QObject {
    Q_OBJECT
public:
    explicit PlayerStatusModel(QObject *parent = nullptr) : QObject(parent) {}

    const PlayerStatusState &state() const { return _state; }
    void setState(PlayerStatusState state);
    // Changes part of the state and announces it once.
    void update(const std::function<void(PlayerStatusState &)> &change);

    // Called by the surfaces when the user acts.
    void request(StatusAction action) { Q_EMIT actionRequested(action); }

Q_SIGNALS:
    void changed();
    void actionRequested(vx::StatusAction action);

private:
    PlayerStatusState _state;
};

// The caption status before a session exists; none while a banner speaks, and for off and on.
std::optional<CaptionStatus> preSessionStatus(const PlayerStatusState &state);
// The caption status of the current window, or the pre-session status without a session.
std::optional<CaptionStatus> captionStatusOf(const PlayerStatusState &state);

struct StatusCardContent {
    StatusIcon sign = StatusIcon::none;
    QString text;
    bool signInButton = false;
    bool error = false;
    bool busy = false;
    bool demo = false;
    bool operator==(const StatusCardContent &) const = default;
};
// The card, shown while translation cannot run yet (preparing, needLogin, unsupported, noAudio).
std::optional<StatusCardContent> statusCardContent(const PlayerStatusState &state);

struct TranslateChipContent {
    QString text;
    StatusIcon sign = StatusIcon::none;
    bool busy = false;
    std::optional<StatusAction> tap;
};
// The chip for needLogin, off and on; none in the other states.
std::optional<TranslateChipContent> translateChipContent(const PlayerStatusState &state);
// Whether the chip floats over the picture while the controls are hidden: translation is on and
// the current window's captions are not settled yet (neither ready nor without speech); with no
// view of the current window, whenever translation is on.
bool showChipWhenHidden(const PlayerStatusState &state);

struct StatusLineContent {
    std::optional<QString> text;
    bool error = false;
    std::optional<QString> label;
    std::optional<StatusAction> action;
    bool empty() const { return !text && !label; }
};
StatusLineContent statusLineContent(const PlayerStatusState &state);
// "Subtitles ready", with " · " and how far ahead from one whole second of lead on.
QString captionsReadyLead(double leadSeconds);
// The message as the line shows it: the hidden-captions note replaces a message that is no error.
QString captionStatusText(const QString &message, bool captionsHidden, bool error);

struct FeedbackBubbleContent {
    StatusIcon sign = StatusIcon::none;
    QString text;
    std::optional<QString> detail;
    double backgroundOpacity = 0.54;
};
// The bubble while a seek is previewed or a flash is up; none otherwise.
std::optional<FeedbackBubbleContent> feedbackBubbleContent(const PlayerStatusState &state);

// Room the card's row keeps beside its text: the sign, the two gaps and the button's padding.
inline constexpr double kCardSignWidth = 20;
inline constexpr double kCardSignGap = 10;
inline constexpr double kCardButtonGap = 8;
inline constexpr double kCardButtonPadding = 48;

// Whether `text`, in `textFont` on one line, fits beside the sign-in button whose label is
// measured in `buttonFont`, within `width` (the width inside the card).
bool labelFitsBeside(const QFont &buttonFont, const QFont &textFont, const QString &text, double width);

// "Signing in…", the sign-in button's and the chip's text while a sign-in runs.
QString signingInText();

} // namespace vx
