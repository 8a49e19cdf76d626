// The real player screen with whole-video translation against the fake translation service: the
// status line's entry, the confirmation sheet, the run it starts, reopening, the menu, the retry
// of missing parts, stopping, leaving while it runs; the demo sample's captions signed out; and
// the release configuration's prefetch in the screen's sessions.
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/media/demo_sample.h"
#include "src/translate/whole_video_runs.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/player_demo_part.h"
#include "src/ui/player/player_layout_part.h"
#include "src/ui/player/player_source_part.h"
#include "src/ui/player/player_status_line.h"
#include "src/ui/player/player_whole_video_part.h"
#include "src/ui/player/subtitle_view.h"
#include "src/ui/player/whole_video_sheets.h"
#include "tests/support/data_dir.h"
#include "tests/support/fake_session_service.h"
#include "tests/translate/whole_video_fakes.h"
#include "tests/ui/player/player_view_support.h"
#include "tests/ui/tab_walk.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::fixturePath;
using test::waitUntil;

class QuietHost final : public WholeVideoBackgroundHost {
public:
    bool progress(const QString &, const std::optional<QString> &, int64_t, const QString &, const QString &) override
    {
        return false;
    }
    void stop() override {}
    void result(const QString &, const QString &, const QString &) override {}
    void requestNotifications() override {}
};

// A screen rig whose sessions and runs talk to the fake service, inside a navigator that shows
// the sheets and the notices.
class WholeVideoScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VX_REQUIRE_FIXTURE("speech.mp4");
        ASSERT_TRUE(service.start());
        // Every window stays in the service's hands: runs keep working for as long as a test looks.
        for (int64_t window = 0; window < 4; ++window) {
            test::SessionWindowScript script;
            script.neverFinishes = true;
            service.setWindow(window, script);
        }
        rig.auth.signIn();
        rig.settings.setAutoTranslate(false);
        rig.settings.setTargetLanguage(QStringLiteral("ja"));
        navigator.resize(640, 420);
        navigator.show();
    }
    void TearDown() override
    {
        for (auto &view : views)
            test::closeScreen(view);
        for (const auto &run : runs.runs())
            runs.remove(run->key);
    }

    PlayerScreenServices services()
    {
        PlayerScreenServices s = rig.services();
        const QUrl base = service.baseUrl();
        test::FakeAuth *auth = &rig.auth;
        s.api = [base, auth]() -> std::optional<VxApiClient> {
            return VxApiClient(base, {}, std::make_shared<QtHttpClient>(), RuntimePolicy(),
                               auth->token().value_or(QString()));
        };
        s.wholeVideoRuns = &runs;
        s.wholeVideoLanes = [] { return 2; };
        s.notify = [this](const QString &text) { navigator.showNotice(text); };
        s.prefetch = [] { return std::optional<AdaptivePrefetch>(AdaptivePrefetch(25, 5)); };
        return s;
    }

    PlayerView *open(const QString &path = fixturePath(QStringLiteral("speech.mp4")))
    {
        PlayerViewOptions options;
        options.softwareVideo = true;
        options.audioOutput = QStringLiteral("null");
        options.onBack = [this] { ++backs; };
        views.push_back(std::make_unique<PlayerView>(services(), PlaybackSource::localFile(path), options));
        PlayerView *view = views.back().get();
        navigator.setHome(view);
        EXPECT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
        return view;
    }
    void close(PlayerView *view)
    {
        for (auto &owned : views) {
            if (owned.get() == view)
                test::closeScreen(owned);
        }
    }

    template<typename Sheet>
    Sheet *openSheet()
    {
        Sheet *found = nullptr;
        waitUntil([&] {
            for (ModalRoute *route : navigator.modalRoutes()) {
                if (!route->isClosed())
                    found = route->panel()->findChild<Sheet *>();
                if (found)
                    return true;
            }
            return false;
        });
        return found;
    }

    QString label(PlayerView *view) const { return view->status().line()->content().label.value_or(QString()); }

    std::vector<QString> marksFrom(const QString &name, const QString &key) const
    {
        std::vector<QString> values;
        for (const auto &[mark, props] : rig.markProps) {
            if (mark != name)
                continue;
            for (const auto &[k, v] : props)
                if (k == key)
                    values.push_back(v.toString());
        }
        return values;
    }

    test::FakeSessionService service;
    test::ScreenRig rig;
    QuietHost host;
    WholeVideoRuns runs{host};
    Navigator navigator;
    std::vector<std::unique_ptr<PlayerView>> views;
    int backs = 0;
};

TEST_F(WholeVideoScreenTest, ConfirmingStartsOneRunAtThePlayheadsWindowAndANewScreenAttachesToIt)
{
    PlayerView *view = open();
    ASSERT_TRUE(waitUntil([&] { return label(view) == UiText::wholeVideoShort(); }));
    ASSERT_TRUE(view->playback().player());
    view->controlsPart().seekBy(40, QStringLiteral("key"));
    ASSERT_TRUE(waitUntil([&] { return view->context().position() >= 40; }));

    view->status().line()->actionButton()->click();
    auto *sheet = openSheet<WholeVideoConfirmSheet>();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(runs.runs().empty());
    static_cast<QPushButton *>(sheet->startButton())->click();
    ASSERT_TRUE(waitUntil([&] { return runs.runs().size() == 1 && view->context().wholeVideo(); }));
    const WholeVideoRunPtr run = runs.runs().front();
    const QString prefix = QStringLiteral("asr|%1|ja|").arg(*view->context().sourceFacts().activeMediaId);
    EXPECT_TRUE(run->key.startsWith(prefix)) << run->key.toStdString();
    EXPECT_EQ(run->preparer->concurrency(), 2);
    ASSERT_TRUE(
        waitUntil([&] { return !marksFrom(QStringLiteral("whole_video_start"), QStringLiteral("from")).empty(); }));
    EXPECT_EQ(marksFrom(QStringLiteral("whole_video_start"), QStringLiteral("from")).front(), QStringLiteral("1"));
    // The status line now shows the run's progress and opens its menu.
    EXPECT_EQ(view->status().line()->content().action, StatusAction::openWholeVideoMenu);
    EXPECT_EQ(std::count_if(rig.reports.events.begin(), rig.reports.events.end(),
                            [](const auto &e) { return e.first == QLatin1String("app_situation_notice"); }),
              2);

    // A new screen of the same file attaches to the run instead of starting another.
    close(view);
    EXPECT_EQ(runs.runs().size(), 1u);
    EXPECT_FALSE(run->preparer->disposed());
    PlayerView *again = open();
    ASSERT_TRUE(waitUntil([&] { return again->context().wholeVideo() != nullptr; }));
    EXPECT_EQ(again->context().wholeVideo(), run);
    EXPECT_EQ(runs.runs().size(), 1u);

    // Stopping translation ends the run.
    test::runTask(again->translation().startTranslation());
    ASSERT_EQ(again->translation().state(), TranslateState::on);
    EXPECT_EQ(again->context().wholeVideo(), run);
    again->translation().stopTranslation();
    EXPECT_TRUE(runs.runs().empty());
    EXPECT_EQ(again->context().wholeVideo(), nullptr);
    EXPECT_TRUE(run->preparer->disposed());
}

TEST_F(WholeVideoScreenTest, AConfirmationAnsweredAfterTheLanguageChangedStartsNothing)
{
    PlayerView *view = open();
    ASSERT_TRUE(waitUntil([&] { return label(view) == UiText::wholeVideoShort(); }));
    view->status().line()->actionButton()->click();
    auto *sheet = openSheet<WholeVideoConfirmSheet>();
    ASSERT_TRUE(sheet);
    rig.settings.setTargetLanguage(QStringLiteral("de"));
    static_cast<QPushButton *>(sheet->startButton())->click();
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(runs.runs().empty());
    EXPECT_EQ(view->context().wholeVideo(), nullptr);

    // Cancelling starts nothing either.
    view->status().line()->actionButton()->click();
    sheet = openSheet<WholeVideoConfirmSheet>();
    ASSERT_TRUE(sheet);
    static_cast<QPushButton *>(sheet->cancelButton())->click();
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
    EXPECT_TRUE(runs.runs().empty());
}

// "Translate all" pressed from the keyboard: the confirmation opens on its first control with
// the ring, and however it closes (dismissed, cancelled, started) the ring comes back to the
// status line's button that opened it, which then opens the run's menu: that too opens on its
// first row and gives the ring back as it closes.
TEST_F(WholeVideoScreenTest, TheSheetsOpenOnTheirFirstControlAndGiveTheKeyboardsFocusBackToTheButton)
{
    applyTheme(brandTheme(Brightness::dark));
    // Wide enough for the docked panel, where the status line stands.
    navigator.resize(1280, 800);
    QApplication::setActiveWindow(&navigator);
    PlayerView *view = open();
    ASSERT_TRUE(waitUntil([&] { return label(view) == UiText::wholeVideoShort(); }));
    ASSERT_TRUE(waitUntil([&] { return view->layoutPart().panelShown() && view->layoutPart().panel(); }));
    QWidget *button = view->status().line()->actionButton();
    ASSERT_TRUE(test::tabTo(&navigator, button));
    const auto holder = [&] {
        QWidget *focus = navigator.focusWidget();
        const auto *button = qobject_cast<QAbstractButton *>(focus);
        return focus ? QString::fromLatin1(focus->metaObject()->className()) + u' ' + focus->objectName() + u' '
                + (button ? button->text() : QString())
                     : QStringLiteral("none");
    };
    const auto backOnTheButton = [&] {
        EXPECT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
        // What the screen posts for itself as a dialog over it closes is done before a call
        // posted after it.
        bool settled = false;
        QMetaObject::invokeMethod(qApp, [&settled] { settled = true; }, Qt::QueuedConnection);
        EXPECT_TRUE(waitUntil([&] { return settled; }));
        EXPECT_TRUE(waitUntil([&] { return navigator.focusWidget() == button; })) << holder().toStdString();
        EXPECT_TRUE(test::showsFocusRing(button));
    };
    const auto press = [&](QWidget *on) { QTest::keyClick(on, Qt::Key_Return); };

    const struct {
        const char *name;
        std::function<void(WholeVideoConfirmSheet &)> close;
    } closings[] = {
        {"Escape", [](WholeVideoConfirmSheet &sheet) { QTest::keyClick(sheet.cancelButton(), Qt::Key_Escape); }},
        {"cancel", [&](WholeVideoConfirmSheet &sheet) { press(sheet.cancelButton()); }},
    };
    for (const auto &closing : closings) {
        SCOPED_TRACE(closing.name);
        press(button);
        auto *sheet = openSheet<WholeVideoConfirmSheet>();
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(waitUntil([&] { return navigator.focusWidget() == sheet->cancelButton(); }))
            << holder().toStdString();
        EXPECT_TRUE(test::showsFocusRing(sheet->cancelButton()));
        closing.close(*sheet);
        backOnTheButton();
        EXPECT_TRUE(runs.runs().empty());
    }

    SCOPED_TRACE("started");
    press(button);
    auto *sheet = openSheet<WholeVideoConfirmSheet>();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitUntil([&] { return navigator.focusWidget() == sheet->cancelButton(); })) << holder().toStdString();
    QTest::keyClick(sheet->cancelButton(), Qt::Key_Tab);
    ASSERT_EQ(navigator.focusWidget(), sheet->startButton()) << holder().toStdString();
    press(sheet->startButton());
    ASSERT_TRUE(waitUntil([&] { return view->context().wholeVideo() != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return view->status().line()->content().action == StatusAction::openWholeVideoMenu; }));
    backOnTheButton();

    press(button);
    auto *menu = openSheet<WholeVideoMenuSheet>();
    ASSERT_TRUE(menu);
    // The menu's rows are built anew as the run reports its progress: the ring stays on the row.
    EXPECT_TRUE(waitUntil([&] {
        QWidget *row = menu->row(WholeVideoMenuAction::pause);
        return row && navigator.focusWidget() == row && focusRingShown(row);
    })) << holder().toStdString();
    QTest::keyClick(menu, Qt::Key_Escape);
    backOnTheButton();
}

TEST_F(WholeVideoScreenTest, TheMenuPausesAndOffersNothingWhileThePauseWindsDown)
{
    PlayerView *view = open();
    ASSERT_TRUE(waitUntil([&] { return label(view) == UiText::wholeVideoShort(); }));
    test::runTask(view->wholeVideo().runWholeVideo());
    ASSERT_TRUE(view->context().wholeVideo());
    const auto preparer = view->context().wholeVideo()->preparer;
    // Pause only once every lane waits in a long poll the service holds: a lane still extracting
    // winds down at once, and with every lane gone there would be no pause left to look at.
    const auto everyLanePolls = [&] {
        const std::set<int64_t> &inFlight = preparer->inFlight();
        if (inFlight.empty() || int64_t(inFlight.size()) != preparer->lanes())
            return false;
        const std::map<QString, test::FakeJob> &jobs = service.jobs().jobs();
        return std::all_of(inFlight.begin(), inFlight.end(), [&](int64_t window) {
            return std::any_of(jobs.begin(), jobs.end(),
                               [&](const auto &job) { return job.second.window == window && job.second.reads > 0; });
        });
    };
    ASSERT_TRUE(waitUntil(everyLanePolls, std::chrono::seconds(60)));

    view->status().line()->actionButton()->click();
    auto *menu = openSheet<WholeVideoMenuSheet>();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->text().contains(UiText::leadOfPlayback(QStringLiteral("00:00")))) << menu->text().toStdString();
    ASSERT_TRUE(menu->row(WholeVideoMenuAction::pause));
    EXPECT_FALSE(menu->row(WholeVideoMenuAction::resume));
    static_cast<QPushButton *>(menu->row(WholeVideoMenuAction::pause))->click();
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
    // The lanes are still waiting on the service: the pause winds down, and the menu has nothing.
    ASSERT_TRUE(waitUntil([&] { return preparer->pausing(); }));
    view->status().line()->actionButton()->click();
    menu = openSheet<WholeVideoMenuSheet>();
    ASSERT_TRUE(menu);
    EXPECT_FALSE(menu->row(WholeVideoMenuAction::pause));
    EXPECT_FALSE(menu->row(WholeVideoMenuAction::resume));
    closeRoute(menu);
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
}

TEST_F(WholeVideoScreenTest, LeavingWhileItRunsTellsItGoesOnInTheBackground)
{
    PlayerView *view = open();
    ASSERT_TRUE(waitUntil([&] { return label(view) == UiText::wholeVideoShort(); }));
    test::runTask(view->wholeVideo().runWholeVideo());
    ASSERT_TRUE(view->context().wholeVideo());
    QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(view, &backspace);
    ASSERT_TRUE(waitUntil([&] { return backs == 1; }));
    EXPECT_EQ(navigator.noticeText(), UiText::wholeVideoContinuesInBackground());
    EXPECT_EQ(runs.runs().size(), 1u);
}

// Another audio track is other speech: a screen without a session that holds a run follows the
// choice to that track's run, and with none to follow, the old track's run ends.
TEST_F(WholeVideoScreenTest, AnAudioTrackChoiceWithoutASessionLeavesTheOtherTracksRun)
{
    VX_REQUIRE_FIXTURE("twoaudio.mkv");
    const QString path = fixturePath(QStringLiteral("twoaudio.mkv"));
    PlayerView *first = open(path);
    ASSERT_TRUE(waitUntil([&] { return label(first) == UiText::wholeVideoShort(); }));
    test::runTask(first->wholeVideo().runWholeVideo());
    ASSERT_EQ(runs.runs().size(), 1u);
    const WholeVideoRunPtr run = runs.runs().front();
    close(first);

    PlayerView *view = open(path);
    ASSERT_TRUE(waitUntil([&] { return view->context().wholeVideo() == run; }));
    ASSERT_EQ(view->context().translationFacts().session, nullptr);
    view->sourcePart().onAudioChoice(QStringLiteral("2"));
    ASSERT_TRUE(view->context().sourceFacts().activeMediaId);
    EXPECT_TRUE(view->context().sourceFacts().activeMediaId->endsWith(QStringLiteral(".a2")));
    EXPECT_EQ(view->context().wholeVideo(), nullptr);
    EXPECT_TRUE(runs.runs().empty());
    EXPECT_TRUE(run->preparer->disposed());
}

// A run whose extraction failed for a window, registered as the screen's key would find it.
TEST_F(WholeVideoScreenTest, ARunWithMissingPartsRetriesWithoutAsking)
{
    PlayerView *view = open();
    ASSERT_TRUE(waitUntil([&] { return label(view) == UiText::wholeVideoShort(); }));
    const QString key = *view->wholeVideo().currentWholeKey();
    close(view);

    test::FakeClock clock;
    clock.setAutoAdvance(true);
    auto fake = std::make_shared<test::FakeOps>(clock);
    auto failing = std::make_shared<bool>(true);
    fake->extractFails = [failing](int64_t window, int, const ExtractFailureSink &) {
        if (window == 3 && *failing)
            throw AudioExtractionFatal();
    };
    WholeVideoConfig config;
    config.mediaId = key.section(u'|', 1, 1);
    config.duration = 95;
    config.tgtLang = QStringLiteral("ja");
    config.ops = test::operationsOf(fake);
    config.metrics = &rig.metrics;
    config.audioGate = &rig.audioGate;
    config.clock = &clock;
    config.retryDelay = [](int64_t) { return std::chrono::microseconds(1000); };
    auto preparer = WholeVideoPreparer::create(std::move(config));
    runs.add(std::make_shared<WholeVideoRun>(key, preparer, QStringLiteral("speech"),
                                             fixturePath(QStringLiteral("speech.mp4")), QString(), QString()));
    test::runTask(preparer->start(0), std::chrono::seconds(30));
    ASSERT_EQ(preparer->state(), WholeVideoState::done);
    ASSERT_GT(preparer->retryableGaps(), 0);

    view = open();
    ASSERT_TRUE(waitUntil([&] { return label(view) == UiText::retryWholeVideoGaps(); }));
    EXPECT_EQ(view->status().line()->content().action, StatusAction::runWholeVideo);
    *failing = false;
    view->status().line()->actionButton()->click();
    ASSERT_TRUE(waitUntil([&] { return preparer->state() == WholeVideoState::done && preparer->gaps() == 0; },
                          std::chrono::seconds(30)));
    EXPECT_TRUE(navigator.modalRoutes().empty()); // no confirmation was asked
    EXPECT_TRUE(waitUntil([&] { return label(view) != UiText::retryWholeVideoGaps(); }));
}

TEST_F(WholeVideoScreenTest, TheScreensSessionsTakeTheReleasePrefetch)
{
    PlayerView *view = open();
    test::runTask(view->translation().startTranslation());
    ASSERT_EQ(rig.sessions.size(), 1u);
    ASSERT_TRUE(rig.sessions[0].prefetch);
    EXPECT_EQ(rig.sessions[0].prefetch->maxLeadSec(), 25);
    EXPECT_EQ(rig.sessions[0].prefetch->marginSec(), 5);
}

// Signed out with the shipped demo clip: its captions show over the picture and the status reads
// the sample text; signing in hands the captions over to the session.
TEST(DemoScreen, TheShippedClipShowsItsCaptionsUntilSignIn)
{
    test::ScreenRig rig;
    rig.settings.setTargetLanguage(QStringLiteral("zh"));
    DemoSample sample([] { return test::dataDir(); });
    const QString clip = sample.clipPath();
    ASSERT_TRUE(QFile::exists(clip));
    PlayerScreenServices s = rig.services();
    s.demoSample = [&sample] { return &sample; };
    PlayerViewOptions options;
    options.softwareVideo = true;
    options.audioOutput = QStringLiteral("null");
    auto view = std::make_unique<PlayerView>(s, PlaybackSource::localFile(clip), options);
    view->resize(640, 400);
    view->show();
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
    EXPECT_EQ(view->translation().state(), TranslateState::needLogin);
    ASSERT_TRUE(waitUntil([&] { return view->demo().demoActive(); }));
    EXPECT_EQ(view->context().status()->state().demoActive, true);
    // The card (placed by the caption panel) reads the sample text and carries the clip's credit.
    const std::optional<StatusCardContent> card = statusCardContent(view->context().status()->state());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->text, UiText::sampleCaptions());
    EXPECT_TRUE(card->demo);
    EXPECT_EQ(captionStatusOf(view->context().status()->state())->text, UiText::sampleCaptions());

    // Paused at 1.5 s, the first line is over the picture.
    sendToPlayer(view->context().player()->setPaused(true));
    sendToPlayer(view->context().player()->seekTo(1.5));
    ASSERT_TRUE(waitUntil([&] { return std::abs(view->context().position() - 1.5) < 0.2; }));
    view->context().refreshOverlay();
    SubtitleView &captions = view->videoLayer()->captions();
    ASSERT_TRUE(waitUntil([&] { return captions.isVisible() && captions.input().cue; }));
    EXPECT_EQ(captions.input().cue->text, QStringLiteral("你好，欢迎使用 Veltrano。"));
    EXPECT_EQ(captions.input().targetLanguage, QStringLiteral("zh"));
    EXPECT_EQ(rig.reports.controls, std::vector<QString>{QStringLiteral("demo_sample shown")});

    // Signing in: the session takes over and the demo captions go.
    rig.auth.signIn();
    ASSERT_TRUE(waitUntil([&] { return view->context().translationFacts().session != nullptr; }));
    view->context().refreshOverlay();
    EXPECT_FALSE(view->demo().demoActive());
    EXPECT_TRUE(captions.input().cue == nullptr
                || captions.input().cue->text != QStringLiteral("你好，欢迎使用 Veltrano。"));
    EXPECT_EQ(rig.reports.controls.back(), QStringLiteral("demo_sample signed_in"));
    test::closeScreen(view);
}

} // namespace
} // namespace vx
