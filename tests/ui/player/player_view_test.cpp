// The player screen on generated media (software picture, offscreen): the open's decision table,
// files that cannot be opened, resume rules, the translation start table with a fake sign-in and a
// recording session factory, the tick cadence on hand-beaten timers, and disposal.
#include "player/view/video_view.h"
#include "protocol/window_grid.h"
#include "src/i18n/tr.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/player_layout_part.h"
#include "src/ui/player/player_source_part.h"
#include "src/ui/player/player_status_line.h"
#include "src/ui/player/resume_snack.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/translate_chip.h"
#include "tests/support/fake_session_service.h"
#include "tests/ui/player/player_view_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vx {
namespace {

using test::closeScreen;
using test::fixturePath;
using test::ScreenRig;
using test::waitUntil;

// The digest after this prefix is left unchecked, so the media id test doesn't depend on the exact
// bytes of the generated files.
constexpr char kFingerprintPrefix[] = "private-content:private-media-content-fingerprint-v1:sha256:";

// Every row opens a fresh screen with its own rig, then compares the facts the open settled on
// with the session inputs, reports and marks the rig recorded. Rows that differ in a single field
// show what that field decides: speech.mp4 goes from on to needLogin when only the sign-in is
// taken away.
TEST(PlayerViewOpen, DecisionTable)
{
    // An empty autoTranslate or remembered leaves that setting untouched, so the row runs on the
    // default. No row sets both material and standby: a subtitle track is either the caption
    // source or waiting beside the audio.
    struct Row {
        const char *file;
        bool signedIn;
        std::optional<bool> autoTranslate;
        std::optional<RememberedSource> remembered;
        TranslateState expected;
        bool material; // the active media id is a subtitle track's
        bool standby; // a track waits while audio is used
        bool hasAudio;
    };
    // The last two rows open the same file. With nothing remembered the subtitle track is used, so
    // the active media id is the track's; with asr remembered the audio is used, the track moves
    // to standby and the active id is the file's own.
    const Row rows[] = {
        {"speech.mp4", true, std::nullopt, std::nullopt, TranslateState::on, false, false, true},
        {"speech.mp4", true, false, std::nullopt, TranslateState::off, false, false, true},
        {"speech.mp4", false, std::nullopt, std::nullopt, TranslateState::needLogin, false, false, true},
        {"noaudio.mp4", true, std::nullopt, std::nullopt, TranslateState::noAudio, false, false, false},
        {"twoaudio.mkv", true, std::nullopt, std::nullopt, TranslateState::on, false, false, true},
        {"tracks_srt.mkv", true, std::nullopt, std::nullopt, TranslateState::on, true, false, true},
        {"tracks_srt.mkv", true, std::nullopt, RememberedSource::asr, TranslateState::on, false, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.file) + (row.signedIn ? " signed in" : " signed out"));
        VX_REQUIRE_FIXTURE("speech.mp4");
        ScreenRig rig;
        // Sign-in and settings have to be in place before rig.open, because the open reads them to
        // decide and the state is compared straight after it, with no further wait.
        if (row.signedIn)
            rig.auth.signIn();
        if (row.autoTranslate)
            rig.settings.setAutoTranslate(*row.autoTranslate);
        if (row.remembered)
            rig.settings.rememberSource(QStringLiteral("file"), *row.remembered);
        rig.settings.setTargetLanguage(QStringLiteral("ja"));
        auto view = rig.open(fixturePath(QString::fromLatin1(row.file)));
        // Comparing the texts makes a mismatch print as readable words instead of raw enum values.
        EXPECT_EQ(translateStateText(view->translation().state()), translateStateText(row.expected));
        EXPECT_EQ(view->context().sourceFacts().hasAudio, row.hasAudio);
        EXPECT_TRUE(view->context().sourceFacts().sourceDecided);
        ASSERT_TRUE(view->context().sourceFacts().mediaId);
        EXPECT_TRUE(view->context().sourceFacts().mediaId->startsWith(QLatin1String(kFingerprintPrefix)));
        EXPECT_GT(view->context().playbackFacts().duration, 0);
        EXPECT_EQ(view->context().sourceFacts().material.has_value(), row.material);
        EXPECT_EQ(view->sourcePart().standbyMaterial().has_value(), row.standby);
        ASSERT_TRUE(view->context().sourceFacts().activeMediaId);
        // With a subtitle source the active id must be the track's; in every other row, including
        // those where translation never starts, it must equal the file's own id.
        if (row.material) {
            EXPECT_EQ(*view->context().sourceFacts().activeMediaId, view->context().sourceFacts().material->id);
        } else
            EXPECT_EQ(*view->context().sourceFacts().activeMediaId, *view->context().sourceFacts().mediaId);
        if (row.expected == TranslateState::on) {
            // This is an assertion rather than an expectation because sessions[0] is read next. A
            // count of two would mean that one open started translation twice.
            ASSERT_EQ(rig.sessions.size(), 1u);
            const TranslationSessionInputs &in = rig.sessions[0];
            EXPECT_EQ(in.mediaId, *view->context().sourceFacts().activeMediaId);
            EXPECT_EQ(in.source, fixturePath(QString::fromLatin1(row.file)));
            EXPECT_EQ(in.tgtLang, QStringLiteral("ja"));
            EXPECT_EQ(in.material.has_value(), row.material);
            // No audio track is named in the inputs, and that holds for twoaudio.mkv as well.
            EXPECT_FALSE(in.audioTrackId);
            EXPECT_NEAR(in.duration, view->context().playbackFacts().duration, 1e-9);
            ASSERT_EQ(rig.reports.attempts.size(), 1u);
            EXPECT_TRUE(rig.reports.attempts[0].autoStart);
            EXPECT_EQ(rig.reports.attempts[0].source, QStringLiteral("local"));
            EXPECT_TRUE(view->context().translationFacts().session);
        } else {
            // The off, needLogin and noAudio rows must not have reached the session factory at
            // all, not merely have ended up without a session.
            EXPECT_TRUE(rig.sessions.empty());
        }
        // Comparing the two truth values checks both directions: the mark must be there for the
        // file without sound and must be absent for all the others.
        EXPECT_EQ(rig.marked(QStringLiteral("no_audio_track")), row.expected == TranslateState::noAudio);
        EXPECT_TRUE(rig.marked(QStringLiteral("duration")));
        // Every open touches the library.
        EXPECT_TRUE(rig.library->find(fixturePath(QString::fromLatin1(row.file))));
        // The screen holds plain pointers into the rig, so it has to be gone before the rig is
        // destroyed at the end of the row. closeScreen also waits for the disposals that go on
        // after the view is deleted.
        closeScreen(view);
    }
}

// Both paths must end in the same banner and the same failed state. Only the reason on the
// local_source_unavailable mark tells a missing file from one that never answered.
TEST(PlayerViewOpen, AFileThatCannotBeOpenedShowsTheBannerAndDecidesNothing)
{
    struct Row {
        const char *name;
        QString reason;
    };
    // The folder sits outside the loop because the FIFO is made once, before the first case runs,
    // and is needed in the second.
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe.mp4"));
    // Mode 0600 lets the test's own user open the pipe, so the second case can't fail on
    // permissions and has to run into the time limit.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // gone.mp4 is never created, so its case ends as missing. The FIFO does exist, and so its case
    // can only end as timeout.
    for (const auto &[path, reason] : {std::pair{dir.filePath(QStringLiteral("gone.mp4")), QStringLiteral("missing")},
                                       std::pair{fifo, QStringLiteral("timeout")}}) {
        SCOPED_TRACE(reason.toStdString());
        ScreenRig rig;
        // Signed in, so that the empty session list checked below follows from the failed open and
        // not from a missing account.
        rig.auth.signIn();
        // A FIFO with no writer never opens: the probe's time limit ends the wait.
        rig.policyOverride = {{"connectMs", 300}};
        // rig.open waits for openFinished, which therefore has to become true for a failed open
        // too; otherwise the wait inside it would run out.
        auto view = rig.open(path);
        ASSERT_TRUE(view->context().failures()->banner());
        EXPECT_EQ(*view->context().failures()->banner(),
                  vx::tr(QStringLiteral("找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件")));
        EXPECT_FALSE(view->context().failures()->banner()->isEmpty());
        EXPECT_TRUE(view->playback().sourceUnavailable());
        EXPECT_TRUE(view->playback().bootFailed());
        // The open ended before a caption source was chosen, so translation never leaves its first
        // state, even though the account is signed in.
        EXPECT_EQ(view->translation().state(), TranslateState::preparing);
        EXPECT_EQ(rig.markProp(QStringLiteral("local_source_unavailable"), QStringLiteral("reason")), QVariant(reason));
        // The open's failure scene records the step and the code.
        auto scenes = std::dynamic_pointer_cast<RecordingFailureScenes>(rig.reports.failureScenes());
        // The cast gives null when the reports keep another kind of failure scenes, and the test
        // stops here instead of reading through a null pointer below.
        ASSERT_TRUE(scenes);
        ASSERT_EQ(scenes->records.size(), 1u);
        EXPECT_EQ(scenes->records[0].scene.operation, QStringLiteral("player_open"));
        EXPECT_EQ(scenes->records[0].cause, QStringLiteral("open"));
        EXPECT_EQ(scenes->records[0].details.failureCode, QStringLiteral("source_unavailable"));
        EXPECT_TRUE(rig.sessions.empty());
        closeScreen(view);
    }
}

// Records the notices with an action the screen shows.
class RecordingNotices : public NoticeHost {
public:
    // A notice that remembers whether the screen was the one to close it, so a test can tell that
    // from a notice whose action was pressed.
    class Notice : public ShownNotice {
    public:
        void close() override
        {
            // The flag is set before the signal, so a slot connected to closed already sees who
            // closed the notice.
            closedByScreen = true;
            Q_EMIT closed();
        }
        bool closedByScreen = false;
    };
    // Keeps the texts and the action for the test to use, and shares ownership of the notice with
    // the caller. That second reference lets closedByScreen be read after the screen has gone.
    std::shared_ptr<ShownNotice> showNotice(const QString &text, const QString &actionLabel,
                                            std::function<void()> action) override
    {
        auto notice = std::make_shared<Notice>();
        shown.push_back({text, actionLabel, std::move(action), notice});
        // The caller can connect to becameVisible only once it has the returned notice, so the
        // signal waits for the next turn of the event loop. Emitted here directly, it would reach
        // nobody. The lambda's own reference keeps the notice alive until then.
        QTimer::singleShot(0, notice.get(), [notice] { Q_EMIT notice->becameVisible(); });
        return notice;
    }
    struct Shown {
        QString text, actionLabel;
        std::function<void()> action;
        std::shared_ptr<Notice> notice;
    };
    std::vector<Shown> shown;
};

// Saves a position in the library before the screen opens, then checks where playback begins,
// whether a notice offers to start over and whether the start_near_end mark is left.
TEST(PlayerViewOpen, ResumeRulesOnAHundredSecondFile)
{
    VX_REQUIRE_FIXTURE("tone100.mp4");
    const QString path = fixturePath(QStringLiteral("tone100.mp4"));
    // Both times are in seconds. An empty resumesAt means that playback has to begin at the start
    // of the file.
    struct Row {
        double savedAt;
        double savedDuration; // 0: none saved
        std::optional<double> resumesAt;
        bool nearEndMark;
    };
    // 9 s is too early to resume and 11 s is not, so the limit lies between them. The last two
    // rows save the same 95 s: with the duration known the screen never gets the position, while
    // with 0 it does, and the open has to reject it and leave the mark.
    const Row rows[] = {
        {9, 100, std::nullopt, false},
        {11, 100, 11.0, false},
        {95, 100, std::nullopt, false}, // the library already refuses it
        {95, 0, std::nullopt, true}, // only the real duration shows it is near the end
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.savedAt);
        ScreenRig rig;
        RecordingNotices notices;
        rig.notices = &notices;
        // The rig's library begins empty in a new folder, so the entry is made here first and then
        // given its progress.
        rig.library->touch(path, LibraryKind::local, std::nullopt, QStringLiteral("tone100.mp4"));
        // The duration goes before the position in this call. Seconds become milliseconds, so the
        // second row saves a duration of 100000 and a position of 11000.
        rig.library->updateProgress(path, std::chrono::milliseconds(int64_t(row.savedDuration * 1000)),
                                    std::chrono::milliseconds(int64_t(row.savedAt * 1000)));
        auto view = rig.open(path);
        EXPECT_EQ(view->context().playbackFacts().resumeAt.has_value(), row.resumesAt.has_value());
        if (row.resumesAt) {
            EXPECT_DOUBLE_EQ(*view->context().playbackFacts().resumeAt, *row.resumesAt);
            // resumeAt is only the intention; waiting for the position shows that the player
            // really went there.
            ASSERT_TRUE(waitUntil([&] { return view->context().position() >= *row.resumesAt; }));
            // The notice says where playback went back to, and its action starts over.
            ASSERT_TRUE(waitUntil([&] { return !notices.shown.empty(); }));
            ASSERT_EQ(notices.shown.size(), 1u);
            EXPECT_EQ(notices.shown[0].text, resumeSnackText(*row.resumesAt));
            EXPECT_EQ(notices.shown[0].actionLabel, UiText::startOver());
            // Calls the recorded action as a press on the button would.
            notices.shown[0].action();
            // The margin of 5 s tells a real jump back from a small wobble in the reported
            // position: after resuming at 11 the playhead has to be seen below 6.
            ASSERT_TRUE(waitUntil([&] { return view->context().position() < *row.resumesAt - 5; }));
            EXPECT_FALSE(notices.shown[0].notice->closedByScreen);
        } else {
            // Playback goes on from the start, with nothing to say about it.
            ASSERT_TRUE(waitUntil([&] { return view->context().position() > 0; }));
            // A playhead below 10 s rules out a resume at 95 as well as at 11.
            EXPECT_LT(view->context().position(), 10.0);
            EXPECT_TRUE(notices.shown.empty());
        }
        EXPECT_EQ(rig.marked(QStringLiteral("start_near_end")), row.nearEndMark);
        if (row.nearEndMark) {
            EXPECT_EQ(rig.markProp(QStringLiteral("start_near_end"), QStringLiteral("from")),
                      QVariant(QStringLiteral("library")));
        }
        closeScreen(view);
        // The screen takes its notice with it.
        if (row.resumesAt)
            EXPECT_TRUE(notices.shown[0].notice->closedByScreen);
    }
}

// One screen goes through the whole life of a translation, so each step relies on the state the
// step before it left. The session count is the running check: 1 after the sign-in, 2 after the
// change to de, 3 after the start by hand and 4 after signing in again.
TEST(PlayerViewTranslation, StartTable)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    const QString path = fixturePath(QStringLiteral("speech.mp4"));
    ScreenRig rig;
    rig.settings.setTargetLanguage(QStringLiteral("ja"));

    // Before the open has chosen the caption source nothing starts.
    auto view = rig.open(path, false);
    // The file is still opening, as rig.open was told not to wait. The start has to return without
    // a session and without leaving the preparing state.
    test::runTask(view->translation().startTranslation());
    EXPECT_EQ(view->translation().state(), TranslateState::preparing);
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }));

    // Signed out: the start asks for sign-in.
    EXPECT_EQ(view->translation().state(), TranslateState::needLogin);
    test::runTask(view->translation().startTranslation());
    EXPECT_EQ(view->translation().state(), TranslateState::needLogin);
    EXPECT_FALSE(view->translation().canTurnOn());

    // Sign-in from the player: translation starts by itself, and the wait is reported.
    test::runTask(view->translation().login());
    // The fake sign-in succeeds without being held, so no start is asked for here: the change of
    // account alone has to bring the translation up.
    ASSERT_TRUE(waitUntil([&] { return view->translation().state() == TranslateState::on; }));
    ASSERT_EQ(rig.sessions.size(), 1u);
    EXPECT_TRUE(rig.reports.attempts.back().autoStart);
    ASSERT_TRUE(waitUntil([&] { return !rig.reports.loginResumes.empty(); }));
    EXPECT_EQ(rig.reports.loginResumes.back(), QStringLiteral("continued"));
    EXPECT_TRUE(view->translation().canTurnOn());

    // Another target language replaces the session; the old attempt is abandoned as a switch.
    const int64_t generation = view->context().translationFacts().generation;
    // A weak pointer, so that the test itself doesn't keep the replaced session alive.
    std::weak_ptr<TranslationSession> first = view->context().translationFacts().session;
    rig.settings.setTargetLanguage(QStringLiteral("de"));
    ASSERT_TRUE(waitUntil([&] { return rig.sessions.size() == 2u; }));
    EXPECT_EQ(rig.sessions[1].tgtLang, QStringLiteral("de"));
    EXPECT_GT(view->context().translationFacts().generation, generation);
    // Something else may still hold the old session for a moment. That is accepted as long as the
    // session has been disposed of.
    EXPECT_TRUE(first.expired() || first.lock()->disposed());
    EXPECT_EQ(rig.reports.abandons.back(), QStringLiteral("switch"));

    // A stop by the user.
    view->translation().stopTranslation();
    EXPECT_EQ(view->translation().state(), TranslateState::off);
    EXPECT_FALSE(view->context().translationFacts().session);
    EXPECT_EQ(rig.reports.abandons.back(), QStringLiteral("stop"));
    // Changing the language while off starts nothing.
    rig.settings.setTargetLanguage(QStringLiteral("fr"));
    // A restart could be waiting in the event queue. Running the queue first gives it the chance
    // to show up before the count is compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.sessions.size(), 2u);

    // By hand again, then signing out stops it and asks for sign-in; signing in restarts it.
    test::runTask(view->translation().startTranslation());
    EXPECT_EQ(view->translation().state(), TranslateState::on);
    EXPECT_FALSE(rig.reports.attempts.back().autoStart);
    // The fake account tells its listeners within this call, so the state and the dropped session
    // are checked at once, with no wait.
    rig.auth.signOut();
    EXPECT_EQ(view->translation().state(), TranslateState::needLogin);
    EXPECT_FALSE(view->context().translationFacts().session);
    rig.auth.signIn();
    ASSERT_TRUE(waitUntil([&] { return view->translation().state() == TranslateState::on; }));
    EXPECT_TRUE(rig.reports.attempts.back().autoStart);
    // The restart after signing in adds exactly one session to the three before it; a fifth would
    // mean that the sign-in was acted on twice.
    EXPECT_EQ(rig.sessions.size(), 4u);
    closeScreen(view);
    EXPECT_EQ(rig.reports.abandons.back(), QStringLiteral("leave"));
}

// No target language is set, so the open has to ask for one before it creates a session. The
// answer must reach both the session and the settings.
TEST(PlayerViewTranslation, TheTargetLanguageQuestionComesFirst)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ScreenRig rig;
    rig.auth.signIn();
    int asked = 0;
    // rig.open builds its own services, so this test takes them from the rig, adds the question
    // and constructs the screen itself.
    PlayerScreenServices services = rig.services();
    // The coroutine answers without suspending. It reaches the counter by reference, so asked is
    // declared before the screen that may call it.
    services.askTargetLanguage = [&](QStringList options) -> QCoro::Task<std::optional<QString>> {
        ++asked;
        EXPECT_FALSE(options.isEmpty());
        co_return QStringLiteral("ko");
    };
    PlayerViewOptions options;
    options.softwareVideo = true;
    options.audioOutput = QStringLiteral("null");
    auto view = std::make_unique<PlayerView>(
        services, PlaybackSource::localFile(fixturePath(QStringLiteral("speech.mp4"))), options);
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(view->translation().state(), TranslateState::on);
    ASSERT_EQ(rig.sessions.size(), 1u);
    EXPECT_EQ(rig.sessions[0].tgtLang, QStringLiteral("ko"));
    EXPECT_EQ(rig.settings.targetLanguage(), QStringLiteral("ko"));
    // Once a translation has started the question is not asked again.
    view->translation().stopTranslation();
    test::runTask(view->translation().startTranslation());
    // The second start has to take the language from the settings: stopping a translation doesn't
    // bring the question back.
    EXPECT_EQ(asked, 1);
    closeScreen(view);
}

// The test plays the service's part by filling the first window of the live session by hand. It
// then follows the cue to the overlay and the window to its span on the seek bar.
TEST(PlayerViewCaptions, TheSessionsCueShowsOverThePictureAndItsWindowIsReadyOnTheSeekBar)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ScreenRig rig;
    rig.settings.setTargetLanguage(QStringLiteral("ja"));
    rig.auth.signIn();
    auto view = rig.open(fixturePath(QStringLiteral("speech.mp4")));
    test::runTask(view->translation().startTranslation());
    ASSERT_EQ(view->translation().state(), TranslateState::on);
    // Fetched only after the start has finished, so the window below is opened in the session the
    // screen is showing now.
    const std::shared_ptr<TranslationSession> session = view->context().translationFacts().session;
    ASSERT_TRUE(session);
    ASSERT_GT(view->context().playbackFacts().duration, 0);

    // The first window comes back with one cue over the whole file.
    auto cue = std::make_shared<Cue>();
    cue->start = 0;
    // Ending one second after the file keeps the cue current wherever playback has got to while
    // the test waits.
    cue->end = view->context().playbackFacts().duration + 1;
    cue->text = QStringLiteral("字幕が映像の上に");
    const WindowViewPtr window = session->openWindow(0, true);
    session->runEnded();
    // The cues go in before the phase turns ready, so whatever reacts to a ready window finds them
    // already there.
    window->cues = {cue};
    session->setPhase(*window, WindowPhase::ready);

    SubtitleView &captions = view->videoLayer()->captions();
    // This compares pointers: the overlay has to show this very cue, not another one with the same
    // text.
    ASSERT_TRUE(waitUntil([&] { return captions.input().cue == cue; }));
    EXPECT_TRUE(captions.isVisible());
    // The captions and the picture have the same parent, so the overlay is laid out in the layer
    // beside the video view and not inside it.
    EXPECT_EQ(captions.parentWidget(), view->videoLayer());
    EXPECT_EQ(view->videoView()->parentWidget(), view->videoLayer());

    const SeekBar *bar = view->controlsPart().seekBar();
    ASSERT_TRUE(waitUntil([&] { return !bar->spans().empty(); }));
    ASSERT_EQ(bar->spans().size(), 1u);
    EXPECT_TRUE(bar->spans().front().ready);
    EXPECT_DOUBLE_EQ(bar->spans().front().start, 0);
    // Spans are fractions of the duration. The first window covers 30 s, so on this 95 s clip it
    // ends at 30 / 95, about 0.316.
    EXPECT_NEAR(bar->spans().front().end, 30.0 / view->context().playbackFacts().duration, 1e-9);

    // A tick of the screen feeds the overlay again: the cue stays up.
    for (test::FakeTimer *timer : rig.timers)
        timer->fire();
    QCoreApplication::processEvents();
    EXPECT_EQ(captions.input().cue, cue);
    // The bar is the controls' own, in their bottom bar over the picture.
    EXPECT_EQ(bar, view->controlsPart().controls()->seekBar());
    ASSERT_TRUE(view->videoLayer()->isAncestorOf(bar));
    // The bar's own coordinates begin at its top left corner, so its rectangle is moved into the
    // layer's before the two are compared. mapTo needs the layer to be an ancestor, hence the
    // assertion before it.
    const QRect inLayer(bar->mapTo(view->videoLayer(), QPoint(0, 0)), bar->size());
    EXPECT_GE(inLayer.top(), view->videoLayer()->height() - view->controlsPart().controls()->barHeight());
    EXPECT_LE(inLayer.bottom(), view->videoLayer()->rect().bottom());
    closeScreen(view);
}

// While playback runs, a moving playhead keeps the overlay fed and would hide a stop that forgets
// to clear it. The test therefore pauses first and then turns translation off.
TEST(PlayerViewCaptions, TranslationTurnedOffWhilePausedTakesItsCaptionsAwayAtOnce)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ScreenRig rig;
    rig.auth.signIn();
    auto view = rig.open(fixturePath(QStringLiteral("speech.mp4")));
    test::runTask(view->translation().startTranslation());
    const std::shared_ptr<TranslationSession> session = view->context().translationFacts().session;
    ASSERT_TRUE(session);
    auto cue = std::make_shared<Cue>();
    cue->end = view->context().playbackFacts().duration + 1;
    cue->text = QStringLiteral("Still on the paused picture");
    const WindowViewPtr window = session->openWindow(0, true);
    session->runEnded();
    window->cues = {cue};
    session->setPhase(*window, WindowPhase::ready);
    SubtitleView &captions = view->videoLayer()->captions();
    ASSERT_TRUE(waitUntil([&] { return captions.input().cue == cue && captions.isVisible(); }));

    view->controlsPart().togglePlay();
    ASSERT_TRUE(waitUntil([&] { return !view->context().playing(); }));
    // The condition never holds, so this simply runs the event loop for 300 ms. Updates still on
    // their way from the pause are used up before the stop and can't clear the captions in its
    // place.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    // Nothing moves on a paused picture, so nothing else would feed the overlay.
    view->translation().stopTranslation();
    // Checked with no wait in between, because the captions have to be gone by the time
    // stopTranslation returns.
    EXPECT_FALSE(captions.input().cue);
    EXPECT_FALSE(captions.isVisible());
    closeScreen(view);
}

TEST(PlayerViewStatus, WithAReadyWindowAheadTheChipStaysAwayAndTheStatusLineTellsTheLead)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ScreenRig rig;
    rig.settings.setTargetLanguage(QStringLiteral("ja"));
    rig.auth.signIn();
    auto view = rig.open(fixturePath(QStringLiteral("speech.mp4")));
    // The rig opens screens at 320 by 180. This test needs the caption panel beside the picture
    // and so makes the screen larger.
    view->resize(960, 540);
    test::runTask(view->translation().startTranslation());
    ASSERT_EQ(view->translation().state(), TranslateState::on);
    const std::shared_ptr<TranslationSession> session = view->context().translationFacts().session;
    ASSERT_TRUE(session);

    const WindowViewPtr window = session->openWindow(0, true);
    session->runEnded();
    // The window becomes ready without any cues, as the chip and the status line go by its phase
    // and not by its text.
    session->setPhase(*window, WindowPhase::ready);

    // The chip knows the window is ready, and so has nothing to say over the picture, with the
    // controls shown or hidden.
    const TranslateChip *chip = view->controlsPart().floatingChip();
    ASSERT_TRUE(chip);
    // Waiting for the ready text first proves that the chip has heard of the window. Without this,
    // a chip hidden only because it knew nothing yet would pass the check below.
    ASSERT_TRUE(
        waitUntil([&] { return chip->content() && chip->content()->text == UiText::chip(WindowPhase::ready); }));
    EXPECT_TRUE(view->videoLayer()->isAncestorOf(chip));
    EXPECT_FALSE(chip->isVisibleTo(view.get()));
    // toggleControls flips the state, so it is called only when the controls are showing;
    // otherwise it would bring them back.
    if (view->context().look().controlsVisible)
        view->controlsPart().toggleControls();
    EXPECT_FALSE(chip->isVisibleTo(view.get()));

    // The status line tells how far the ready captions run ahead, in the caption panel docked
    // beside the picture.
    const PlayerStatusLine *line = view->status().line();
    ASSERT_TRUE(line);
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<QString> &text = line->content().text;
        return text && text->startsWith(captionsReadyLead(0) + QStringLiteral(" · "));
    }));
    EXPECT_FALSE(line->content().error);
    EXPECT_TRUE(line->isVisibleTo(view.get()));
    // A line with no height still counts as visible to its parent, so the height is checked
    // separately.
    EXPECT_GT(line->height(), 0);
    EXPECT_TRUE(view->layoutPart().panelColumn()->isAncestorOf(line));
    EXPECT_LE(view->videoLayer()->geometry().right(), view->layoutPart().panelColumn()->geometry().left());
    closeScreen(view);
}

// Fake timers beat only when fired, so the test counts exact beats. At 250 ms each, the ahead
// probe on every 8th beat comes to every 2 s and the saving on every 20th to every 5 s.
TEST(PlayerViewTick, CadenceOfSessionProgressAndAheadProbe)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    const QString path = fixturePath(QStringLiteral("speech.mp4"));
    test::FakeClock clock;
    ScreenRig rig;
    rig.auth.signIn();
    rig.clock = &clock;
    auto view = rig.open(path);
    ASSERT_EQ(view->translation().state(), TranslateState::on);
    // The playback ticker starts with the media, the screen tick at the end of the open.
    ASSERT_EQ(rig.timers.size(), 2u);
    test::FakeTimer &playbackTicker = *rig.timers[0];
    test::FakeTimer &tick = *rig.timers[1];
    EXPECT_EQ(tick.interval, std::chrono::milliseconds(250));
    EXPECT_EQ(playbackTicker.interval, std::chrono::milliseconds(250));
    ASSERT_TRUE(waitUntil([&] { return view->context().position() > 0; }));

    const auto savedAt = [&] { return rig.library->find(path)->updatedAt; };
    const int64_t before = savedAt();
    int64_t first = 0;
    // The open may already have asked for the service client, so the calls are counted from here.
    const int apiBefore = rig.apiCalls;
    for (int beat = 1; beat <= 40; ++beat) {
        // Past the time a refused window waits before it is asked again.
        clock.advance(30000);
        tick.fire();
        // A due beat waits until its walk has both made its call and finished, so that no walk
        // runs on into the following beats and blurs their counts.
        if (beat % 8 == 0) {
            // Every 8th beat walks ahead once; the walk asks the service about window 0, whose
            // refusal ends it.
            ASSERT_TRUE(waitUntil([&] {
                return rig.apiCalls - apiBefore == beat / 8 && !view->context().translationFacts().ahead->isBusy();
            })) << "beat "
                << beat;
        } else {
            // Integer division gives the number of walks due so far: for beats 9 to 15 it stays at
            // 1, and any further call fails the test.
            EXPECT_EQ(rig.apiCalls - apiBefore, beat / 8) << "beat " << beat;
        }
        if (beat == 19) {
            EXPECT_EQ(savedAt(), before); // nothing saved before the 20th beat
        }
        if (beat == 20) {
            first = savedAt();
            EXPECT_GT(first, before);
            EXPECT_GT(rig.library->find(path)->positionMs, 0);
            // The clip lasts 95 s, and the library keeps milliseconds.
            EXPECT_EQ(rig.library->find(path)->durationMs, 95000);
        }
        // The 40th beat saves only if the playhead has moved since the 20th. The test therefore
        // waits until it is at least 1 ms past the saved position; otherwise the last check could
        // fail merely because the beats were fired so fast.
        if (beat == 39) {
            EXPECT_EQ(savedAt(), first);
            // Only a playhead that moved is saved again.
            ASSERT_TRUE(waitUntil(
                [&] { return view->context().position() * 1000 >= double(rig.library->find(path)->positionMs) + 1; }));
        }
    }
    EXPECT_GT(savedAt(), first);
    EXPECT_EQ(view->playback().ticks(), 40);

    // In full screen the probe is not asked.
    view->controlsPart().setFullscreen(true);
    QCoreApplication::processEvents();
    const int apiFull = rig.apiCalls;
    // Sixteen beats cover two turns on which the probe would walk ahead outside full screen.
    for (int beat = 0; beat < 16; ++beat) {
        clock.advance(30000);
        tick.fire();
    }
    // A lookup could still be waiting in the event queue, so the queue is run before the unchanged
    // count is trusted.
    for (int spin = 0; spin < 20; ++spin)
        QCoreApplication::processEvents();
    EXPECT_EQ(rig.apiCalls, apiFull);
    closeScreen(view);
}

// Paused, the screen tick goes on (the playback ticker stops), and a beat that finds nothing moved
// repaints, rebuilds and saves nothing.
TEST(PlayerViewTick, APausedScreenKeepsItsTickAndAStillBeatDoesNothing)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    const QString path = fixturePath(QStringLiteral("speech.mp4"));
    ScreenRig rig;
    auto view = rig.open(path);
    ASSERT_EQ(rig.timers.size(), 2u);
    test::FakeTimer &playbackTicker = *rig.timers[0];
    test::FakeTimer &tick = *rig.timers[1];
    ASSERT_TRUE(waitUntil([&] { return view->context().position() > 1; }));
    EXPECT_TRUE(playbackTicker.isActive());
    EXPECT_TRUE(tick.isActive());

    view->controlsPart().togglePlay();
    // The pause reaches the player asynchronously, so the ticker's stop has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return !playbackTicker.isActive(); }));
    EXPECT_TRUE(tick.isActive());
    // The player may still report where it stopped: beat until the playhead stays.
    double pausedAt = -1;
    // exchange stores the new position and returns the one from the beat before, so the wait ends
    // when two beats in a row see the same playhead. The first beat compares with -1, which no
    // position equals.
    ASSERT_TRUE(waitUntil([&] {
        tick.fire();
        return std::exchange(pausedAt, view->context().position()) == view->context().position();
    }));
    // The library keeps milliseconds and the playhead is in seconds: a pause at 1.2 s is compared
    // as 1200, with 500 either way.
    EXPECT_NEAR(double(rig.library->find(path)->positionMs), pausedAt * 1000, 500.0) << "kept at the pause";

    // Counting starts only once the playhead is still, because the beats fired while it settled
    // were allowed to cause changes.
    int rebuilt = 0, overlays = 0;
    QObject::connect(&view->context(), &PlayerScreenContext::changed, [&] { ++rebuilt; });
    QObject::connect(&view->context(), &PlayerScreenContext::overlayStale, [&] { ++overlays; });
    const int64_t savedAt = rig.library->find(path)->updatedAt;
    const int64_t before = view->playback().ticks();
    // Two full saving periods include two beats on which progress is due, whatever the tick count
    // was at the start.
    for (int beat = 0; beat < 2 * int(kProgressEveryTicks); ++beat)
        tick.fire();
    EXPECT_EQ(view->playback().ticks(), before + 2 * kProgressEveryTicks);
    EXPECT_EQ(rebuilt, 0);
    EXPECT_EQ(overlays, 0);
    EXPECT_EQ(rig.library->find(path)->updatedAt, savedAt) << "a still playhead is not saved again";

    view->controlsPart().togglePlay();
    ASSERT_TRUE(waitUntil([&] { return playbackTicker.isActive(); }));
    EXPECT_TRUE(tick.isActive());
    closeScreen(view);
}

// Paused, a translation started and a seek made ask the service for the window under the
// playhead without play being pressed (the seek once the scheduler's settle has passed).
TEST(PlayerViewTick, WhilePausedTheWindowUnderThePlayheadIsAskedFor)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    const QString path = fixturePath(QStringLiteral("speech.mp4"));
    test::FakeSessionService service;
    ASSERT_TRUE(service.start());
    test::FakeClock clock;
    ScreenRig rig;
    // Set before the open, so that no lookup goes to the rig's default address, where nothing
    // listens.
    rig.serviceUrl = service.baseUrl();
    rig.auth.signIn();
    rig.clock = &clock;
    auto view = rig.open(path);
    ASSERT_EQ(view->translation().state(), TranslateState::on);
    test::FakeTimer &tick = *rig.timers.at(1);
    view->controlsPart().togglePlay();
    ASSERT_TRUE(waitUntil([&] { return view->context().player()->paused(); }));
    // The ahead probe also looks windows up on its beats; in full screen it is not asked, so every
    // lookup below is the session's.
    view->controlsPart().setFullscreen(true);
    // The open started a translation while the clip was playing. Stopping it here lets the start
    // below happen entirely on a paused picture.
    view->translation().stopTranslation();

    view->controlsPart().seekBy(40, QStringLiteral("key"));
    ASSERT_TRUE(waitUntil([&] { return view->context().position() >= 40; }));
    // Windows are 30 s long, so 40 s falls in window 1, which runs from 30 to 60. The check stops
    // the test if playback had gone so far before the pause that the seek landed in a later
    // window.
    ASSERT_EQ(windowIndexAt(view->context().position(), view->context().playbackFacts().duration), 1);
    test::runTask(view->translation().startTranslation());
    ASSERT_EQ(view->translation().state(), TranslateState::on);
    tick.fire();
    EXPECT_TRUE(waitUntil([&] { return service.lookups(1) > 0; })) << "translation started while paused";

    view->controlsPart().seekBy(30, QStringLiteral("key"));
    ASSERT_TRUE(waitUntil([&] { return view->context().position() >= 70; }));
    ASSERT_EQ(windowIndexAt(view->context().position(), view->context().playbackFacts().duration), 2);
    // The beats alone must not end the settling. It is measured on the fake clock, which stands
    // still here.
    for (int beat = 0; beat < 3; ++beat)
        tick.fire();
    // The short real wait lets a request that was sent too early reach the service, where it would
    // be counted.
    EXPECT_FALSE(waitUntil([&] { return service.lookups(2) > 0; }, std::chrono::milliseconds(300)))
        << "nothing starts while the seek settles";
    // Moves the clock past the settling time without any real waiting; the next beat then finds
    // the seek settled.
    clock.advance(800);
    tick.fire();
    EXPECT_TRUE(waitUntil([&] { return service.lookups(2) > 0; })) << "the seek made while paused";
    EXPECT_TRUE(view->context().player()->paused());
    closeScreen(view);
}

// A screen may be closed at any step of its open. In each case the disposal has to finish and the
// private cache folder has to go with it.
TEST(PlayerViewDispose, ClosingMidOpenLetsTheFileGoAndRemovesTheCacheFolder)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    for (int cycle = 0; cycle < 4; ++cycle) {
        ScreenRig rig;
        rig.auth.signIn();
        auto view = rig.open(fixturePath(QStringLiteral("speech.mp4")), false);
        // Closed at a different step of the open on each cycle.
        for (int spin = 0; spin < cycle * 5; ++spin)
            QCoreApplication::processEvents();
        // The first cycle goes on at once, with or without a cache folder, and so closes the
        // screen at its earliest. The later ones run 5, 10 and 15 event rounds and then wait for
        // the folder, so that its removal is really tested.
        ASSERT_TRUE(waitUntil([&] { return !view->playback().cacheFolder().isEmpty() || cycle == 0; }));
        // Copied now, because the path is needed after the view has been deleted.
        const QString cache = view->playback().cacheFolder();
        if (!cache.isEmpty()) {
            // The mask picks out reading by the group and reading or entering by others; none of
            // these bits may be set on the folder.
            EXPECT_EQ(QFileInfo(cache).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
        }
        closeScreen(view);
        if (!cache.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(cache));
        }
    }
    EXPECT_EQ(PlayerView::pendingDisposals(), 0);
}

} // namespace
} // namespace vx

namespace vx {
namespace {

// Records each request to keep the display awake and checks that the latest one follows playback
// through background, foreground, play and close.
TEST(PlayerViewKeepAwake, TheDisplayStaysAwakeWhilePlayingAndPausesInTheBackground)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    test::ScreenRig rig;
    // Declared before the screen, so the list is still there for the request made while the screen
    // closes.
    std::vector<bool> requests;
    PlayerScreenServices services = rig.services();
    services.keepDisplayAwake = [&](bool on) {
        requests.push_back(on);
        return true;
    };
    PlayerViewOptions options;
    options.softwareVideo = true;
    options.audioOutput = QStringLiteral("null");
    auto view = std::make_unique<PlayerView>(
        services, PlaybackSource::localFile(test::fixturePath(QStringLiteral("speech.mp4"))), options);
    view->show();
    // The list is tested for being empty before its last entry is read, as no request may have
    // been made yet.
    ASSERT_TRUE(test::waitUntil([&] { return view->context().playing() && !requests.empty() && requests.back(); }));
    // In the background playback pauses, and stays paused when the window comes back.
    view->setForeground(false);
    ASSERT_TRUE(test::waitUntil([&] { return !view->context().playing(); }));
    EXPECT_FALSE(requests.back());
    view->setForeground(true);
    // Coming back to the foreground could queue a resume. These rounds let it happen, so that the
    // check for a paused player means something.
    for (int spin = 0; spin < 20; ++spin)
        QCoreApplication::processEvents();
    EXPECT_FALSE(view->context().playing());
    EXPECT_FALSE(requests.back());
    // Played again, then closed: nothing keeps the display awake afterwards.
    test::runTask(view->playback().player()->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("no")));
    ASSERT_TRUE(test::waitUntil([&] { return requests.back(); }));
    test::closeScreen(view);
    // Playback was running at the close, so the last request can be false only because closing the
    // screen withdrew it.
    EXPECT_FALSE(requests.back());
}

} // namespace
} // namespace vx
