// The rules behind the player's status surfaces: the card by state, the chip, the caption status
// before and during a session, the status line with its lead and whole-video button, the bubble,
// and the resume notice's controller against a host that shows notices when told.
#include "src/ui/player/player_status.h"
#include "src/ui/player/resume_snack.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"

#include <gtest/gtest.h>

#include <set>

namespace vx {
namespace {

// Sets only the translate state and leaves the rest at the defaults of PlayerStatusState, so each
// test names just the facts it depends on.
PlayerStatusState base(TranslateState translate)
{
    PlayerStatusState state;
    state.translate = translate;
    return state;
}

TEST(StatusCardContent, EachStateAndTheBannerFirst)
{
    struct Case {
        const char *label;
        PlayerStatusState state;
        StatusIcon sign;
        QString text;
        // In the order of the values below: sign-in button, error, busy, demo.
        bool button, error, busy, demo;
    };
    PlayerStatusState demo = base(TranslateState::needLogin);
    demo.demoActive = true;
    PlayerStatusState failedWhilePreparing = base(TranslateState::preparing);
    failedWhilePreparing.banner = UiText::playbackError();
    // A copy of the demo state, so demoActive stays true beside the banner. The card must then
    // show the failure alone, with neither the demo mark nor the sign-in button.
    PlayerStatusState failedWithDemo = demo;
    failedWithDemo.banner = UiText::playbackError();
    // The cases fix the order of precedence: a banner comes before everything, then the demo
    // replaces the plain sign-in text, and otherwise the translate state decides.
    const std::vector<Case> cases = {
        {"preparing", base(TranslateState::preparing), StatusIcon::hourglass, u"Recognizing file…"_qs, false, false,
         true, false},
        {"signed out", base(TranslateState::needLogin), StatusIcon::signIn, u"Sign in to translate"_qs, true, false,
         false, false},
        {"demo", demo, StatusIcon::subtitles, u"Sample subtitles · Sign in to translate any video"_qs, true, false,
         false, true},
        {"unsupported", base(TranslateState::unsupported), StatusIcon::info, u"This source can’t be translated yet"_qs,
         false, false, false, false},
        {"no audio", base(TranslateState::noAudio), StatusIcon::mutedSpeaker,
         u"This video has no audio, so it can't be translated"_qs, false, false, false, false},
        // Nothing is under way any more: no spinner beside the failure.
        {"failed while preparing", failedWhilePreparing, StatusIcon::error, u"Can’t play this video"_qs, false, true,
         false, false},
        {"failed with the demo", failedWithDemo, StatusIcon::error, u"Can’t play this video"_qs, false, true, false,
         false},
    };
    for (const Case &c : cases) {
        const std::optional<StatusCardContent> card = statusCardContent(c.state);
        ASSERT_TRUE(card) << c.label;
        EXPECT_EQ(card->sign, c.sign) << c.label;
        EXPECT_EQ(card->text, c.text) << c.label;
        EXPECT_EQ(card->signInButton, c.button) << c.label;
        EXPECT_EQ(card->error, c.error) << c.label;
        EXPECT_EQ(card->busy, c.busy) << c.label;
        EXPECT_EQ(card->demo, c.demo) << c.label;
    }
    // Translation can run: no card, not even for a banner.
    PlayerStatusState on = base(TranslateState::on);
    on.banner = UiText::playbackError();
    EXPECT_FALSE(statusCardContent(on));
    // Off counts as able to run as well: the chip offers the start, so no card is needed.
    EXPECT_FALSE(statusCardContent(base(TranslateState::off)));
}

TEST(TranslateChipContent, TextSignBusyAndTap)
{
    PlayerStatusState signingIn = base(TranslateState::needLogin);
    // While a sign-in is under way the chip only reports it. It has no tap, so it cannot ask for a
    // second one.
    signingIn.signingIn = true;
    const auto chip = translateChipContent(signingIn);
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->text, u"Signing in…"_qs);
    EXPECT_FALSE(chip->tap);

    EXPECT_EQ(translateChipContent(base(TranslateState::needLogin))->tap, StatusAction::login);
    EXPECT_EQ(translateChipContent(base(TranslateState::off))->text, u"Start translation"_qs);
    EXPECT_EQ(translateChipContent(base(TranslateState::off))->tap, StatusAction::startTranslation);
    for (TranslateState none : {TranslateState::preparing, TranslateState::unsupported, TranslateState::noAudio})
        EXPECT_FALSE(translateChipContent(base(none)));

    // A session without a known phase reads like one that is still looking up: the text is
    // "Translating" and the chip is busy. The phases that end the work, with or without captions,
    // are not busy.
    struct Phase {
        std::optional<WindowPhase> phase;
        QString text;
        bool busy;
    };
    for (const Phase &p : std::vector<Phase>{
             {std::nullopt, u"Translating"_qs, true},
             {WindowPhase::lookup, u"Translating"_qs, true},
             {WindowPhase::waiting, u"Translating"_qs, true},
             {WindowPhase::ready, u"Subtitles"_qs, false},
             {WindowPhase::noSpeech, u"No speech"_qs, false},
             {WindowPhase::gap, u"No subtitles for this part yet"_qs, false},
             {WindowPhase::failed, u"Translation error"_qs, false},
         }) {
        PlayerStatusState on = base(TranslateState::on);
        on.hasSession = true;
        on.windowPhase = p.phase;
        const auto c = translateChipContent(on);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->text, p.text);
        EXPECT_EQ(c->busy, p.busy) << c->text.toStdString();
        // Whatever the phase, a running session leads to the subtitle sheet, unlike the login and
        // start taps of the states before it.
        EXPECT_EQ(c->tap, StatusAction::openSubtitleSheet);
    }
}

TEST(TranslateChipContent, FloatsWhileHiddenOnlyWhileTheCurrentWindowIsUnsettled)
{
    struct Row {
        TranslateState translate;
        std::optional<WindowPhase> phase; // none: no session, or no view of the current window
        bool floats;
    };
    const Row rows[] = {
        {TranslateState::on, std::nullopt, true},
        {TranslateState::on, WindowPhase::lookup, true},
        {TranslateState::on, WindowPhase::extracting, true},
        {TranslateState::on, WindowPhase::waiting, true},
        {TranslateState::on, WindowPhase::gap, true},
        {TranslateState::on, WindowPhase::failed, true},
        {TranslateState::on, WindowPhase::ready, false},
        {TranslateState::on, WindowPhase::noSpeech, false},
        // Sign-in and the start belong to the top row, which shows with the controls.
        {TranslateState::needLogin, std::nullopt, false},
        {TranslateState::off, std::nullopt, false},
        {TranslateState::off, WindowPhase::waiting, false},
        {TranslateState::preparing, std::nullopt, false},
        {TranslateState::unsupported, std::nullopt, false},
        {TranslateState::noAudio, std::nullopt, false},
    };
    for (const Row &row : rows) {
        PlayerStatusState state = base(row.translate);
        // The session follows from the phase, so a row without a phase has no session either. The
        // row with off and waiting does have one, and shows that the translate state decides
        // before the phase.
        state.hasSession = row.phase.has_value();
        state.windowPhase = row.phase;
        // The message prints -1 for a missing phase, which tells it apart from the numbers of the
        // real phases.
        EXPECT_EQ(showChipWhenHidden(state), row.floats)
            << int(row.translate) << " " << (row.phase ? int(*row.phase) : -1);
    }
}

TEST(CaptionStatus, BeforeAndDuringASession)
{
    PlayerStatusState failed = base(TranslateState::preparing);
    failed.banner = UiText::playbackError();
    EXPECT_FALSE(preSessionStatus(failed)) << "the banner speaks alone";
    // The values are error, text and transient. Preparing is not transient, while the two states
    // below, which will not change for this file, are.
    EXPECT_EQ(preSessionStatus(base(TranslateState::preparing)),
              (CaptionStatus{false, u"Recognizing file…"_qs, false}));
    EXPECT_EQ(preSessionStatus(base(TranslateState::unsupported))->transient, true);
    EXPECT_EQ(preSessionStatus(base(TranslateState::noAudio))->transient, true);
    EXPECT_FALSE(preSessionStatus(base(TranslateState::off)));
    // Without a session the general function hands over to the pre-session one, so the two have to
    // agree.
    EXPECT_EQ(captionStatusOf(base(TranslateState::needLogin)), preSessionStatus(base(TranslateState::needLogin)));

    PlayerStatusState session = base(TranslateState::on);
    session.hasSession = true;
    session.windowPhase = WindowPhase::failed;
    // This code, together with the place where the audio ends, replaces the general failure text.
    // The time drops its fraction: 754.9 s is 12 minutes and 34 seconds.
    session.windowErrorCode = QString::fromLatin1(kAudioEndedCode);
    session.audioEnd = 754.9;
    const auto ended = captionStatusOf(session);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->error);
    EXPECT_EQ(ended->text, u"No readable audio in this file from 12:34 on — it may be incomplete or damaged"_qs);
    // A stop reason outranks where the audio ends.
    session.stopReason = u"local_file_missing"_qs;
    EXPECT_EQ(captionStatusOf(session)->text, UiText::localFileMissing());
    // With both the stop reason and the error code cleared, only the phase is left, and the text
    // is the general one for a failed window.
    session.stopReason.reset();
    session.windowErrorCode.reset();
    EXPECT_EQ(captionStatusOf(session), UiText::captionStatus(WindowPhase::failed, std::nullopt));
    session.windowPhase = WindowPhase::ready;
    // A ready window has captions to show, so there is nothing to say.
    EXPECT_FALSE(captionStatusOf(session));
}

// Without the service the status says so over the window's own state (a ready window too: the
// next ones will not come), and a stop reason still speaks first.
TEST(CaptionStatus, ALostConnectionSpeaksUntilTheSessionStops)
{
    for (const WindowPhase phase : {WindowPhase::lookup, WindowPhase::waiting, WindowPhase::ready}) {
        PlayerStatusState state = base(TranslateState::on);
        state.hasSession = true;
        state.windowPhase = phase;
        state.serviceUnreachable = true;
        EXPECT_EQ(captionStatusOf(state), (CaptionStatus{true, UiText::serviceUnreachable(), false}));
        EXPECT_EQ(statusLineContent(state).text, UiText::serviceUnreachable());
        EXPECT_EQ(translateChipContent(state)->text, u"Unstable network"_qs);
        // This matters most for the ready phase, which does not make the chip float by itself.
        EXPECT_TRUE(showChipWhenHidden(state)) << "the floating chip tells it over the picture";
        state.stopReason = QString::fromLatin1(kStopMaintenance);
        // The connection is still marked as lost here, so this shows that the stop reason outranks
        // it.
        EXPECT_EQ(captionStatusOf(state)->text, UiText::maintenanceText());
    }
}

TEST(CaptionStatus, AWindowThatKeepsRetryingSaysWhyInsteadOfItsStep)
{
    PlayerStatusState state = base(TranslateState::on);
    state.hasSession = true;
    state.windowPhase = WindowPhase::submitting;
    EXPECT_EQ(captionStatusOf(state)->text, UiText::statusUploading());
    // The phase stays at submitting. The retry code alone turns the progress text into an error in
    // the status, the line and the chip.
    state.windowRetryCode = u"job_not_found"_qs;
    EXPECT_EQ(captionStatusOf(state), (CaptionStatus{true, u"Service error"_qs, false}));
    EXPECT_EQ(statusLineContent(state).text, u"Service error"_qs);
    EXPECT_EQ(translateChipContent(state)->text, u"Service error"_qs);
    // Still busy, because the window goes on trying, unlike one in the failed phase.
    EXPECT_TRUE(translateChipContent(state)->busy);
    state.windowRetryCode = u"unauthorized"_qs;
    EXPECT_EQ(captionStatusOf(state)->text, u"Signed out, please sign in again"_qs);
    // A lost connection says it in its own words first; a stop says its reason.
    state.windowRetryCode = u"network_error"_qs;
    // The retry code is left in place and each reason is added on top, so the last checks show the
    // full order: stop reason, lost connection, retry code, step.
    state.serviceUnreachable = true;
    EXPECT_EQ(captionStatusOf(state)->text, UiText::serviceUnreachable());
    state.stopReason = QString::fromLatin1(kStopMaintenance);
    EXPECT_EQ(captionStatusOf(state)->text, UiText::maintenanceText());
}

// Speech is "uploaded" and then "recognized and translated"; the cues of a subtitle track have
// no audio to upload and are only translated, from the send to the service's answer.
TEST(CaptionStatus, ASubtitleTrackIsNeitherUploadedAudioNorRecognized)
{
    const struct {
        WindowPhase phase;
        QString speech;
    } cases[] = {
        {WindowPhase::submitting, UiText::statusUploading()},
        {WindowPhase::waiting, UiText::statusRecognizing()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(windowPhaseName(c.phase).toStdString());
        PlayerStatusState state = base(TranslateState::on);
        state.hasSession = true;
        state.windowPhase = c.phase;
        EXPECT_EQ(captionStatusOf(state)->text, c.speech);
        // Only this flag changes between the two checks. Both phases then give the same text, as a
        // track has no upload and no recognition to tell apart.
        state.trackSource = true;
        EXPECT_EQ(captionStatusOf(state), (CaptionStatus{false, UiText::statusTranslating(), false}));
        EXPECT_EQ(statusLineContent(state).text, UiText::statusTranslating());
        state.stopReason = QString::fromLatin1(kStopMaintenance);
        EXPECT_EQ(captionStatusOf(state)->text, UiText::maintenanceText());
    }
}

// Windows 0 and 1 ready in a long video: the lead runs to the end of window 1.
PlayerStatusState leading(double position, std::set<int64_t> ready)
{
    PlayerStatusState state = base(TranslateState::on);
    state.hasSession = true;
    state.windowPhase = WindowPhase::ready;
    // Far longer than the ready run, so the lead is limited by the windows and not by the end of
    // the video.
    state.duration = 3600;
    state.position = position;
    // The set is copied into the closure, because the returned state outlives this function's
    // parameter. An index that is not in the set is simply not ready.
    state.windowReady = [ready](int64_t index) { return ready.count(index) > 0; };
    return state;
}

TEST(StatusLine, TheLeadOfReadyCaptions)
{
    // Windows 0 and 1 together end at 60 s, so from position 10 the lead is 50 s.
    EXPECT_EQ(statusLineContent(leading(10, {0, 1})).text, u"Subtitles ready · 50 s ahead"_qs);
    // Minutes are rounded down: 150 s is two and a half minutes and reads as 2.
    EXPECT_EQ(captionsReadyLead(150), u"Subtitles ready · 2 min ahead"_qs);
    // Seconds are rounded down too, so 59.5 stays at 59 s and the change to minutes comes at
    // exactly 60.
    EXPECT_EQ(captionsReadyLead(59.5), u"Subtitles ready · 59 s ahead"_qs);
    EXPECT_EQ(captionsReadyLead(60), u"Subtitles ready · 1 min ahead"_qs);
    // Below one second the lead is left out, since it would read as 0 s.
    EXPECT_EQ(captionsReadyLead(0.5), u"Subtitles ready"_qs);
    // 59.5 s before the end of the ready run, and half a second before it.
    EXPECT_EQ(statusLineContent(leading(0.5, {0, 1})).text, u"Subtitles ready · 59 s ahead"_qs);
    EXPECT_EQ(statusLineContent(leading(59.5, {0, 1})).text, u"Subtitles ready"_qs);
    EXPECT_FALSE(statusLineContent(leading(10, {0, 1})).error);

    // The locale is shared by the whole process. It is kept here and put back below, so the tests
    // that follow still get the texts they expect.
    const QString previous = currentUiLocale();
    setUiLocale(u"zh-CN"_qs, u"en"_qs);
    EXPECT_EQ(statusLineContent(leading(10, {0, 1})).text, u"字幕已就绪 · 领先 50 秒"_qs);
    setUiLocale(previous, u"en"_qs);
}

TEST(StatusLine, MessagesInTheirOrder)
{
    PlayerStatusState state = leading(10, {0, 1});
    state.banner = UiText::playbackError();
    EXPECT_EQ(statusLineContent(state).text, u"Can’t play this video"_qs);
    EXPECT_TRUE(statusLineContent(state).error);

    // Where the status card tells the failure, the line under it does not say it again.
    for (const TranslateState shown : {TranslateState::preparing, TranslateState::needLogin}) {
        state = base(shown);
        state.banner = UiText::playbackError();
        // Checks that the card really speaks in these states, because the line may stay empty only
        // when something else tells the failure.
        ASSERT_TRUE(statusCardContent(state));
        EXPECT_TRUE(statusLineContent(state).empty()) << int(shown);
    }

    state = leading(10, {0, 1});
    // The third value is a message, and it takes the place of the lead that this state would show
    // otherwise.
    state.wholeVideo = WholeVideoStatus{true, false, u"All parts translated"_qs, std::nullopt};
    EXPECT_EQ(statusLineContent(state).text, u"All parts translated"_qs);

    state = base(TranslateState::off);
    EXPECT_TRUE(statusLineContent(state).empty());

    // Hidden captions replace a message that is no failure, never a failure.
    state = leading(10, {0, 1});
    // Waiting is used because it gives a message without being an error, which the hint about
    // hidden captions may replace.
    state.windowPhase = WindowPhase::waiting;
    state.captionsHidden = true;
    EXPECT_EQ(statusLineContent(state).text, u"Subtitles hidden (press C to show)"_qs);
    state.windowPhase = WindowPhase::failed;
    EXPECT_EQ(statusLineContent(state).text, UiText::captionStatus(WindowPhase::failed, std::nullopt)->text);
    EXPECT_TRUE(statusLineContent(state).error);
}

TEST(StatusLine, TheWholeVideoButton)
{
    PlayerStatusState state = leading(10, {0, 1});
    // The button needs both a decided source and a signed-in user, and the steps below add and
    // remove these one at a time.
    state.sourceDecided = true;
    EXPECT_FALSE(statusLineContent(state).label) << "signed out";
    state.signedIn = true;
    EXPECT_EQ(statusLineContent(state).label, u"Translate all"_qs);
    EXPECT_EQ(statusLineContent(state).action, StatusAction::confirmWholeVideo);

    // While the whole video is being translated, the fourth value becomes the button's text and
    // the button opens the menu and not the confirmation.
    state.wholeVideo = WholeVideoStatus{false, false, {}, u"Translating ahead 40%"_qs};
    EXPECT_EQ(statusLineContent(state).label, u"Translating ahead 40%"_qs);
    EXPECT_EQ(statusLineContent(state).action, StatusAction::openWholeVideoMenu);
    // The second flag marks missing parts: it turns the button into a retry that runs without
    // asking again. With the same flag off, below, a finished run has no button at all.
    state.wholeVideo = WholeVideoStatus{true, true, u"Done, 2 parts missing"_qs, std::nullopt};
    EXPECT_EQ(statusLineContent(state).label, u"Retry missing parts"_qs);
    EXPECT_EQ(statusLineContent(state).action, StatusAction::runWholeVideo);
    state.wholeVideo = WholeVideoStatus{true, false, u"Done"_qs, std::nullopt};
    EXPECT_FALSE(statusLineContent(state).label);
    // Removes the whole-video status so that it cannot be what hides the button. The next checks
    // then depend on playbackFailed alone.
    state.wholeVideo.reset();
    // A file that cannot play is not offered for translation, nor is the chip.
    state.playbackFailed = true;
    EXPECT_FALSE(statusLineContent(state).label);
    EXPECT_FALSE(translateChipContent(state));
    EXPECT_FALSE(showChipWhenHidden(state));
    // Playback is set back to good before the source is made undecided, so each condition is shown
    // to hide the button by itself.
    state.playbackFailed = false;
    state.sourceDecided = false;
    EXPECT_FALSE(statusLineContent(state).label);
}

TEST(FeedbackBubbleContent, SeekPreviewOrFlash)
{
    PlayerStatusState state;
    EXPECT_FALSE(feedbackBubbleContent(state));
    state.flashText = u"Volume 80%"_qs;
    state.flashIcon = StatusIcon::volume;
    // The background is lighter for a single line, and the added detail below raises it from 0.54
    // to 0.72.
    EXPECT_DOUBLE_EQ(feedbackBubbleContent(state)->backgroundOpacity, 0.54);
    state.flashDetail = u"Translation keeps running."_qs;
    EXPECT_DOUBLE_EQ(feedbackBubbleContent(state)->backgroundOpacity, 0.72);
    // The flash text, icon and detail are still set, so the checks below show that a seek preview
    // replaces the whole flash, its detail and stronger background included.
    state.seekPreview = 65;
    // The times are 65 s, which is 01:05, and 3725 s, which is one hour, 2 minutes and 5 seconds.
    state.duration = 3725;
    const auto seek = feedbackBubbleContent(state);
    EXPECT_EQ(seek->text, positionOfDuration(u"01:05"_qs, u"1:02:05"_qs));
    EXPECT_EQ(seek->sign, StatusIcon::swapArrows);
    EXPECT_FALSE(seek->detail);
    EXPECT_DOUBLE_EQ(seek->backgroundOpacity, 0.54);
}

TEST(LabelFitsBeside, MeasuresBothTextsWithTheirFonts)
{
    QFont font;
    font.setPixelSize(14);
    const double label = QFontMetricsF(font).horizontalAdvance(UiText::signIn());
    const QString text = u"Sample subtitles"_qs;
    const double needed = QFontMetricsF(font).horizontalAdvance(text);
    // The exact width at which both texts fit: the text, the sign with its gap, the gap before the
    // button, and the button's label with its padding. The limit itself still fits, and one pixel
    // less does not.
    const double exact = needed + kCardSignWidth + kCardSignGap + kCardButtonGap + label + kCardButtonPadding;
    EXPECT_TRUE(labelFitsBeside(font, font, text, exact));
    EXPECT_FALSE(labelFitsBeside(font, font, text, exact - 1));
    // The first font belongs to the button. Enlarging it alone widens the label, so the same width
    // no longer holds both.
    QFont larger = font;
    larger.setPixelSize(20);
    EXPECT_FALSE(labelFitsBeside(larger, font, text, exact)) << "the button's own font counts";
}

// A host that shows notices only when the test says so.
class FakeNotice : public ShownNotice {
public:
    // Counts the call and reports closed at once, within the call, so the controller has already
    // let go of the notice when close() returns.
    void close() override
    {
        closeCalls++;
        Q_EMIT closed();
    }
    int closeCalls = 0;
    // Kept so that a test can press the notice's button whenever it likes, even after the notice
    // has closed.
    std::function<void()> action;
};

class FakeHost : public NoticeHost {
public:
    // Records the request and returns a notice that stays silent: the test sends becameVisible
    // itself. This makes the time between asking for a notice and seeing it as long as a test
    // needs.
    std::shared_ptr<ShownNotice> showNotice(const QString &text, const QString &actionLabel,
                                            std::function<void()> action) override
    {
        auto notice = std::make_shared<FakeNotice>();
        notice->action = std::move(action);
        shown.push_back({text, actionLabel, notice});
        return notice;
    }
    struct Shown {
        QString text, actionLabel;
        std::shared_ptr<FakeNotice> notice;
    };
    // Shares ownership of the notices, so a test can still send signals from one that the
    // controller has dropped.
    std::vector<Shown> shown;
};

TEST(ResumeSnack, ClosesAtOnceOrTheMomentItBecomesVisible)
{
    FakeHost host;
    ResumeSnack snack(&host);
    // Stands for the screen's existence. The controller asks through the closure each time, so
    // changing it later affects notices that are already shown.
    bool alive = true;
    int startedOver = 0;
    snack.show(
        resumeSnackText(754.4), [&] { return alive; }, [&] { ++startedOver; });
    ASSERT_EQ(host.shown.size(), 1u);
    // 754.4 s loses its fraction and reads as 12:34.
    EXPECT_EQ(host.shown[0].text, u"Resumed from 12:34"_qs);
    EXPECT_EQ(host.shown[0].actionLabel, u"Start over"_qs);
    // A copy of the pointer and not a reference into the list, because the list grows with each
    // notice and may move its elements.
    const std::shared_ptr<FakeNotice> first = host.shown[0].notice;

    // Closed before it became visible: it closes as soon as it does.
    snack.close();
    // Closing a notice that is not yet visible only records the wish, and the call to the notice
    // waits for becameVisible.
    EXPECT_EQ(first->closeCalls, 0);
    EXPECT_TRUE(snack.closePending());
    Q_EMIT first->becameVisible();
    EXPECT_EQ(first->closeCalls, 1);
    EXPECT_FALSE(snack.hasNotice());

    // Visible: closed at once.
    snack.show(
        u"again"_qs, [&] { return alive; }, [&] { ++startedOver; });
    const std::shared_ptr<FakeNotice> second = host.shown[1].notice;
    Q_EMIT second->becameVisible();
    EXPECT_TRUE(snack.visible());
    snack.close();
    EXPECT_EQ(second->closeCalls, 1);

    // The action runs only while the screen exists.
    second->action();
    // The second notice is already closed by now, so what guards the action is the question
    // whether the screen is alive, not the state of the notice.
    EXPECT_EQ(startedOver, 1);
    alive = false;
    second->action();
    EXPECT_EQ(startedOver, 1);

    // An older notice's signals no longer move the current one.
    snack.show(
        u"third"_qs, [] { return true; }, [] {});
    // The first notice is long closed and the third has not become visible. If the controller
    // listened to any notice, it would now take the third for visible and close it too early.
    Q_EMIT first->becameVisible();
    EXPECT_FALSE(snack.visible());
    // The current notice may also close by itself, without close() on the controller, and has to
    // be forgotten just the same.
    Q_EMIT host.shown[2].notice->closed();
    EXPECT_FALSE(snack.hasNotice());
}

TEST(ResumeSnack, AGoneHostLeavesNothingToClose)
{
    auto host = std::make_unique<FakeHost>();
    // Made without a host, which is given to show() instead, so the controller has to cope with
    // that host going away first.
    ResumeSnack snack;
    snack.show(
        u"x"_qs, [] { return true; }, [] {}, host.get());
    // This pointer keeps the notice alive after its host is gone, so the count of close calls can
    // still be read.
    auto notice = host->shown[0].notice;
    host.reset();
    snack.close();
    EXPECT_FALSE(snack.hasNotice());
    // With its host gone, the notice is only forgotten: close() neither reaches it nor stays
    // pending for it.
    EXPECT_EQ(notice->closeCalls, 0);
}

} // namespace
} // namespace vx
