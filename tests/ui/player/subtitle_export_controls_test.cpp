// The export controls against the fake service and a scripted save dialog: the button follows
// the session's cues, one export at a time, sign-out or a new session mid-request cancels
// without a dialog, the saved bytes, the suggested name, the messages (each belonging to its
// session) and the reports.
#include "src/ui/player/subtitle_export_controls.h"

#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/telemetry/analytics.h"

#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"
#include "tests/support/fake_file_picker.h"
#include "tests/ui/player/fake_export_session.h"
#include "tests/support/fake_session_service.h"
#include "tests/support/run_task.h"
#include "tests/support/visual_order.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vx {
namespace {

using test::ExportScript;
using test::FakeExportSession;
using test::FakeFilePicker;
using test::waitUntil;

// Two cues with CRLF breaks and no break after "World", so comparing bytes shows up any rewritten
// line ending or added last line. The offset test counts on the times 1 to 2 s and 3 to 4 s.
const QByteArray kSrt = "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nWorld";

// One call of reportFinished. The fixture fills it by position, so the three strings, the flag and
// the source must keep this order.
struct Finished {
    QString format, mode, result;
    bool offset;
    QString source;
};

// The service callbacks read the fixture's members when they are called, not when they are set up.
// A test can therefore change the token, the counter or the current session halfway through an
// export and see how the controls react.
class SubtitleExportControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start());
        // Answers are scripted per media id. "media-1" is the id a FakeExportSession exports under
        // unless a test gives it another.
        service.setExport(QStringLiteral("media-1"), ExportScript::file(kSrt));
        picker.state().path = dir.filePath(QStringLiteral("saved.srt"));
        // Set before the controls are built, so the button starts enabled and a test can press it
        // without calling refresh().
        session->cues = true;
        // The session is handed over as a getter on current. Assigning current swaps the session
        // for the next look, but sends no signal, so tests that need the button or message updated
        // call refresh() as well.
        controls = new SubtitleExportControls(services(), [this] { return current; }, QStringLiteral("local"),
                                              [] { return QStringLiteral("My Film"); });
        controls->resize(320, 80);
        controls->show();
    }

    // The controls have no parent, so the fixture owns them. Deleting them here puts them away
    // before the settings and the counter they hold pointers to. If a test has deleted them
    // already, the pointer is null and this does nothing.
    void TearDown() override { delete controls; }

    // Builds a new set on each call, so a test can alter its copy and make controls of its own
    // from it, as the focus test does with saveFile.
    SubtitleExportServices services()
    {
        SubtitleExportServices s;
        s.settings = &settings;
        s.serviceBase = [this] { return service.baseUrl(); };
        s.token = [this] { return token; };
        s.sessionCounter = &counter;
        s.clientHeaders = HttpHeaders{{"X-Vx-Platform", "windows"}};
        s.reportStarted = [this](const QString &format, std::shared_ptr<AnalyticsAttempt>) { started << format; };
        s.reportFinished = [this](const QString &format, const QString &mode, const QString &result, bool offset,
                                  const QString &source) { finished.push_back({format, mode, result, offset, source}); };
        s.saveFile = picker.saveFile();
        return s;
    }

    // click() does nothing on a disabled button, so a press gets through only if the controls have
    // enabled it.
    void press() { controls->exportButton()->click(); }
    // Waits for exactly one report and for the controls to be idle again. The count is not
    // relative: a test that exports several times must clear finished before each press, and a
    // second report makes the wait fail. Controls that were deleted count as idle.
    bool waitDone()
    {
        return waitUntil([this] { return finished.size() == 1 && (!controls || !controls->exporting()); });
    }
    // A file that can't be opened reads as empty, so a missing export fails the comparison with
    // kSrt instead of stopping the test.
    QByteArray savedBytes() const
    {
        QFile file(picker.state().path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared before settings, whose initializer asks it for a path, and so also destroyed after
    // it.
    QTemporaryDir dir;
    AppSettings settings{PreferencesStore::open(dir.filePath(QStringLiteral("settings.json"))),
                         [] { return QStringList{QStringLiteral("en-US")}; }};
    test::FakeSessionService service;
    FakeFilePicker picker;
    // Signed out can be either no value or an empty string; the tests use both.
    std::optional<QString> token = QStringLiteral("tok");
    // The tests only add one to it: that it changed is what counts, not the number.
    ValueNotifier<int64_t> counter{3};
    std::shared_ptr<FakeExportSession> session = std::make_shared<FakeExportSession>();
    // What the controls' getter returns. session keeps the first one, so a test can put it back
    // after a swap.
    std::shared_ptr<SubtitleExportSession> current = session;
    // Becomes null by itself when the widget is deleted, which waitDone() and TearDown() rely on.
    QPointer<SubtitleExportControls> controls;
    QStringList started;
    std::vector<Finished> finished;
};

TEST_F(SubtitleExportControlsTest, ButtonFollowsTheSessionsCues)
{
    auto fresh = std::make_shared<FakeExportSession>();
    current = fresh;
    controls->refresh();
    EXPECT_FALSE(controls->exportButton()->isEnabled());
    EXPECT_EQ(controls->messageLabel()->text(), vx::tr("翻译出字幕后才能导出"));

    // No refresh() here: the news of the first cues must reach the controls from the session
    // itself, so the refresh() above has to have begun listening to the new one.
    fresh->firstCues();
    EXPECT_TRUE(controls->exportButton()->isEnabled());
    EXPECT_TRUE(controls->messageLabel()->text().isEmpty());

    current = nullptr;
    controls->refresh();
    EXPECT_FALSE(controls->exportButton()->isEnabled());
}

TEST_F(SubtitleExportControlsTest, ExportSavesTheServicesTextAndReports)
{
    press();
    // Read before the event loop runs again, so the click itself must have set the exporting state
    // and disabled both controls.
    EXPECT_TRUE(controls->exporting());
    EXPECT_FALSE(controls->exportButton()->isEnabled());
    EXPECT_FALSE(controls->formatBox()->isEnabled());
    ASSERT_TRUE(waitDone());
    // No offset: the file is the service's bytes, CRLF and missing final break included.
    EXPECT_EQ(savedBytes(), kSrt);
    // The middle part follows the subtitle mode: "zh" here for bilingual, "source" when the mode
    // is source.
    EXPECT_EQ(picker.state().suggestedName, QStringLiteral("My Film.zh.srt"));
    EXPECT_EQ(picker.state().title, vx::tr("导出字幕"));
    // The result says where the file went, the path isolated left to right.
    const QString exported
        = vx::tr("导出成功") + QStringLiteral(" \u00B7 ") + leftToRightText(QDir::toNativeSeparators(picker.state().path));
    EXPECT_EQ(controls->message(), exported);
    EXPECT_EQ(controls->messageLabel()->text(), exported);
    EXPECT_TRUE(controls->exportButton()->isEnabled());
    EXPECT_EQ(started, QStringList{QStringLiteral("srt")});
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].format, QStringLiteral("srt"));
    EXPECT_EQ(finished[0].mode, QStringLiteral("bilingual"));
    EXPECT_EQ(finished[0].result, QStringLiteral("ok"));
    EXPECT_FALSE(finished[0].offset);
    EXPECT_EQ(finished[0].source, QStringLiteral("local"));
    ASSERT_EQ(service.exportRequests().size(), 1u);
    EXPECT_EQ(service.exportRequests()[0].authorization, QByteArray("Bearer tok"));
}

// With the video's folder given, the dialog is offered the name in that folder.
TEST_F(SubtitleExportControlsTest, TheSaveDialogOpensInTheVideosFolder)
{
    controls->setFolder([] { return QStringLiteral("/videos/films"); });
    press();
    ASSERT_TRUE(waitDone());
    // The folder only changes what the dialog is offered. The fake picker still writes to its own
    // path, so the folder need not exist.
    EXPECT_EQ(picker.state().suggestedName, QStringLiteral("/videos/films/My Film.zh.srt"));
}

TEST_F(SubtitleExportControlsTest, OffsetFormatAndModeReachTheFileTheNameAndTheReport)
{
    // The offset is kept per media id, so it has to be stored under the id the session exports.
    settings.setCaptionTimeOffset(QStringLiteral("media-1"), 1.5);
    settings.setSubtitleMode(SubtitleMode::source);
    // With no source language known, the request must leave srcLang out altogether, which the
    // count at the end checks.
    session->src = QString();
    controls->formatBox()->setCurrentIndex(1);
    // Qt emits activated only when the user picks an entry, not on setCurrentIndex(), so the test
    // emits it by hand.
    Q_EMIT controls->formatBox()->activated(1);
    EXPECT_EQ(controls->selectedFormat(), QStringLiteral("vtt"));
    press();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(picker.state().suggestedName, QStringLiteral("My Film.source.vtt"));
    // Each time moves by 1.5 s: 00:00:01,000 becomes 00:00:02,500 and 00:00:04,000 becomes
    // 00:00:05,500. Shifting means the text is written anew, so CRLF turns into LF and a last
    // break is added, unlike the untouched bytes of an export without offset. The commas stay
    // because the fake service sends the same kSrt for vtt too.
    EXPECT_EQ(savedBytes(), QByteArray("1\n00:00:02,500 --> 00:00:03,500\nHello\n\n2\n00:00:04,500 --> 00:00:05,500\nWorld\n"));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].mode, QStringLiteral("source"));
    EXPECT_EQ(finished[0].format, QStringLiteral("vtt"));
    EXPECT_TRUE(finished[0].offset);
    const auto &query = service.exportRequests().at(0).query;
    EXPECT_EQ(std::count_if(query.begin(), query.end(), [](const auto &e) { return e.first == u"srcLang"; }), 0);
}

TEST_F(SubtitleExportControlsTest, ASecondPressWhileExportingDoesNothing)
{
    ExportScript slow = ExportScript::file(kSrt);
    // Keeps the first request waiting while the next two attempts are made.
    slow.delayMs = 300;
    service.setExport(QStringLiteral("media-1"), slow);
    press();
    // Goes past the disabled button, so exportNow() itself must turn away a second export.
    spawn(controls->exportNow());
    press();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(service.exportRequests().size(), 1u);
    EXPECT_EQ(started.size(), 1);
    EXPECT_EQ(picker.state().opened, 1);
}

TEST_F(SubtitleExportControlsTest, SignOutOrANewSessionWhileAskingCancelsWithoutADialog)
{
    ExportScript slow = ExportScript::file(kSrt);
    slow.delayMs = 300;
    service.setExport(QStringLiteral("media-1"), slow);
    const struct {
        const char *name;
        std::function<void()> change;
    } cases[] = {
        {"signed out",
         [this] {
             // Signing out drops the token and moves the counter on. The next case moves the
             // counter alone: comparing token texts would not notice that somebody else has signed
             // in.
             token.reset();
             counter.setValue(counter.value() + 1);
         }},
        {"signed in again as someone else, same token text", [this] { counter.setValue(counter.value() + 1); }},
        {"another session", [this] {
             // Has the same media id as the session it replaces and the counter stays put, so only
             // the session object itself tells them apart.
             auto other = std::make_shared<FakeExportSession>();
             other->cues = true;
             current = other;
         }},
    };
    for (const auto &c : cases) {
        finished.clear();
        token = QStringLiteral("tok");
        current = session;
        controls->refresh();
        // The service keeps the requests of earlier cases, so the wait below is for one more than
        // there were.
        const size_t before = service.exportRequests().size();
        press();
        // The change has to fall after the request has arrived and before its answer, 300 ms
        // later. Made before the press, it would not test an export under way.
        ASSERT_TRUE(waitUntil([&] { return service.exportRequests().size() == before + 1; })) << c.name;
        c.change();
        ASSERT_TRUE(waitDone()) << c.name;
        EXPECT_EQ(picker.state().opened, 0) << c.name;
        EXPECT_EQ(finished[0].result, QStringLiteral("cancelled")) << c.name;
        // A cancelled export leaves no message at all, not an empty one.
        EXPECT_FALSE(controls->message()) << c.name;
    }
}

TEST_F(SubtitleExportControlsTest, DialogCancelWriteFailureAndRefusalShowTheirResults)
{
    const struct {
        FakeFilePicker::Answer answer;
        // No script means the service keeps the one it has. The first two rows so get the file
        // from SetUp(); a row without a script placed after the refusals would be refused as well.
        std::optional<ExportScript> script;
        const char *result;
        // No value means that no message may be shown.
        std::optional<const char *> message;
    } cases[] = {
        {FakeFilePicker::Answer::cancel, std::nullopt, "cancelled", std::nullopt},
        {FakeFilePicker::Answer::failWrite, std::nullopt, "error", "导出失败，请重试"},
        {FakeFilePicker::Answer::save, ExportScript::refusal(404, QStringLiteral("no_subtitles")), "no_subtitles",
         "这段视频还没有可导出的字幕"},
        {FakeFilePicker::Answer::save, ExportScript::refusal(500, QStringLiteral("server_busy")), "error",
         "导出失败，请重试"},
    };
    for (const auto &c : cases) {
        finished.clear();
        picker.state().answer = c.answer;
        if (c.script)
            service.setExport(QStringLiteral("media-1"), *c.script);
        press();
        ASSERT_TRUE(waitDone()) << c.result;
        EXPECT_EQ(finished[0].result, QString::fromLatin1(c.result));
        EXPECT_EQ(controls->message(), c.message ? std::optional(vx::tr(*c.message)) : std::nullopt) << c.result;
    }
}

// The line under the button keeps how the export ended, not the words it was said in: a change
// of language says it again. In Arabic the path still reads from its leading slash on.
TEST_F(SubtitleExportControlsTest, TheLineUnderTheButtonFollowsTheLanguageAndThePathReadsLeftToRight)
{
    // The language is not part of the fixture and outlives it, so it is put back at the end for
    // the tests that follow.
    const QString before = currentUiLocale();
    setUiLocale(QStringLiteral("en"), {});
    const struct {
        const char *name;
        FakeFilePicker::Answer answer;
        ExportScript script;
        const char *key;
        // Whether the line also carries the path of the saved file.
        bool path;
    } cases[] = {
        {"exported", FakeFilePicker::Answer::save, ExportScript::file(kSrt), "导出成功", true},
        {"no subtitles", FakeFilePicker::Answer::save, ExportScript::refusal(404, QStringLiteral("no_subtitles")),
         "这段视频还没有可导出的字幕", false},
        {"failed", FakeFilePicker::Answer::failWrite, ExportScript::file(kSrt), "导出失败，请重试", false},
    };
    // The controls show the path with the platform's separators, so the test looks for it in that
    // form.
    const QString path = QDir::toNativeSeparators(picker.state().path);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setUiLocale(QStringLiteral("en"), {});
        finished.clear();
        picker.state().answer = c.answer;
        service.setExport(QStringLiteral("media-1"), c.script);
        press();
        ASSERT_TRUE(waitDone());
        QStringList said;
        // The export ends in English, so starting with German makes each of the three steps a real
        // change of language.
        for (const char *code : {"de", "ar", "en"}) {
            SCOPED_TRACE(code);
            setUiLocale(QString::fromLatin1(code), {});
            // The change reaches the widgets as a posted event.
            waitUntil([&] { return controls->messageLabel()->text().startsWith(vx::tr(c.key)); });
            const QString shown = controls->messageLabel()->text();
            said << shown;
            EXPECT_TRUE(shown.startsWith(vx::tr(c.key))) << shown.toStdString();
            EXPECT_EQ(shown.contains(path), c.path);
            if (c.path && QLatin1String(code) == QLatin1String("ar")) {
                // A path such as "/tmp/x" is checked as "/" followed by "tmp". A slash has no
                // direction of its own: in a right-to-left line, without isolation, it would take
                // the line's direction and land on the far side of the path.
                EXPECT_TRUE(test::readsInOrder(shown, {path.left(1), path.mid(1, 3)}, Qt::RightToLeft))
                    << "the leading slash stands first";
            }
        }
        said.removeDuplicates();
        // Three different lines for three languages. This catches a wording that falls back to
        // another language, which the startsWith() checks can't see because they go through the
        // same tr().
        EXPECT_EQ(said.size(), 3) << said.join(QStringLiteral(" | ")).toStdString();
    }
    setUiLocale(before, {});
}

TEST_F(SubtitleExportControlsTest, AResultBelongsToItsSessionAndTheNextSessionExportsAgain)
{
    // The caption source went to an imported subtitle file, whose captions the service has none of.
    auto imported = std::make_shared<FakeExportSession>();
    imported->id = QStringLiteral("sidecar-1");
    imported->track = true;
    imported->cues = true;
    // Only this id is refused. "media-1" keeps the file from SetUp(), so the exports below succeed
    // if they ask under their own session's id.
    service.setExport(QStringLiteral("sidecar-1"), ExportScript::refusal(404, QStringLiteral("no_subtitles")));
    current = imported;
    controls->refresh();
    press();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(controls->messageLabel()->text(), vx::tr("这段视频还没有可导出的字幕"));

    // Back to audio recognition: a new session, whose export is asked for afresh.
    for (const bool cuesYet : {false, true}) {
        SCOPED_TRACE(cuesYet ? "cues at once" : "cues later");
        finished.clear();
        auto recognition = std::make_shared<FakeExportSession>();
        recognition->cues = cuesYet;
        // The controls first see no session, then the new one, and the refusal shown for the
        // imported file must not survive the two steps.
        current = nullptr;
        controls->refresh();
        current = recognition;
        controls->refresh();
        if (!cuesYet)
            recognition->firstCues();
        EXPECT_FALSE(controls->message());
        EXPECT_TRUE(controls->messageLabel()->text().isEmpty());
        ASSERT_TRUE(controls->exportButton()->isEnabled());
        // Compared after the press to show that the service is really asked again and that the
        // earlier refusal is not reused.
        const size_t asked = service.exportRequests().size();
        press();
        ASSERT_TRUE(waitDone());
        ASSERT_EQ(service.exportRequests().size(), asked + 1);
        EXPECT_EQ(service.exportRequests().back().mediaId, QStringLiteral("media-1"));
        EXPECT_EQ(finished[0].result, QStringLiteral("ok"));
        // Must stop the test on failure, as the next line dereferences the optional.
        ASSERT_TRUE(controls->message());
        EXPECT_TRUE(controls->message()->startsWith(vx::tr("导出成功")));
    }
}

// The session is replaced while the dialog of its export is open: the file is still written
// (or fails), but what came of it is no note under the next session.
TEST_F(SubtitleExportControlsTest, AnExportsResultNeverShowsUnderTheSessionThatReplacedIt)
{
    const struct {
        FakeFilePicker::Answer answer;
        const char *result;
    } cases[] = {
        {FakeFilePicker::Answer::save, "ok"},
        {FakeFilePicker::Answer::failWrite, "error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        finished.clear();
        current = session;
        controls->refresh();
        picker.state().answer = c.answer;
        // Makes the fake dialog stay open until complete() is called. Each case needs a fresh one,
        // since the last has been completed.
        picker.state().hold.emplace();
        const int opened = picker.state().opened;
        press();
        // The session may be swapped only once the dialog is open. Swapped while the service is
        // still being asked, the export would end as cancelled and no dialog would open.
        ASSERT_TRUE(waitUntil([&] { return picker.state().opened == opened + 1; }));

        auto next = std::make_shared<FakeExportSession>();
        next->id = QStringLiteral("media-2");
        next->cues = true;
        current = next;
        controls->refresh();
        picker.state().hold->complete();
        ASSERT_TRUE(waitDone());
        // The report still tells how the old export ended; only the message is withheld from the
        // new session.
        EXPECT_EQ(finished[0].result, QString::fromLatin1(c.result));
        EXPECT_FALSE(controls->message());
        EXPECT_TRUE(controls->messageLabel()->text().isEmpty());
        EXPECT_TRUE(controls->exportButton()->isEnabled());
        // Cues arriving for the new session bring no old note back.
        next->firstCues();
        EXPECT_TRUE(controls->messageLabel()->text().isEmpty());
    }
    picker.state().hold.reset();
}

TEST_F(SubtitleExportControlsTest, NothingHappensSignedOutOrWithoutSession)
{
    // An empty token counts as signed out, just like none. The button is still enabled, as nothing
    // has refreshed it, so the press does reach the export code.
    token = QString();
    press();
    spawn(controls->exportNow());
    token = QStringLiteral("tok");
    // Swapped without refresh(), so exportNow() has to find out from the getter that there is no
    // session.
    current = nullptr;
    spawn(controls->exportNow());
    // There is no result to wait for, so the events queued so far are run once to let a wrongly
    // started export show itself.
    QCoreApplication::processEvents();
    EXPECT_FALSE(controls->exporting());
    EXPECT_TRUE(started.isEmpty());
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(service.exportRequests().size(), 0u);
}

TEST_F(SubtitleExportControlsTest, ClosedControlsStillReportButOpenNoDialog)
{
    ExportScript slow = ExportScript::file(kSrt);
    slow.delayMs = 300;
    service.setExport(QStringLiteral("media-1"), slow);
    press();
    ASSERT_TRUE(waitUntil([&] { return service.exportRequests().size() == 1; }));
    // The request is still waiting for its answer. The export outlives the widget and reports
    // through the services, whose callbacks point into the fixture, so the test must wait for that
    // report before it ends.
    delete controls;
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }));
    EXPECT_EQ(finished[0].result, QStringLiteral("cancelled"));
    EXPECT_EQ(picker.state().opened, 0);
}

TEST_F(SubtitleExportControlsTest, SessionChangingWhileTheDialogIsOpenStillSavesWhatWasAskedFor)
{
    // The dialog is the user's own step: once it is open, what it writes is the export's text.
    picker.state().hold.emplace();
    press();
    ASSERT_TRUE(waitUntil([&] { return picker.state().opened == 1; }));
    // The same change cancels an export that is still asking the service. Here the dialog is
    // already open, so the result stays "ok" and the file is written in full.
    counter.setValue(counter.value() + 1);
    picker.state().hold->complete();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(finished[0].result, QStringLiteral("ok"));
    EXPECT_EQ(savedBytes(), kSrt);
}

// The button is disabled while it exports, which moves the focus on (to the format, here the
// control before it). Pressed from the keyboard, the focus comes back to it with its ring however
// the export ends: at once with a message, or after the real save dialog, saved or cancelled.
TEST_F(SubtitleExportControlsTest, TheFocusComesBackToTheButtonWhenTheExportEnds)
{
    applyTheme(brandTheme(Brightness::dark));
    delete controls;
    SubtitleExportServices real = services();
    // With no saveFile given, the controls open the real QFileDialog, which the test then looks
    // for among the top-level windows.
    real.saveFile = {};
    controls = new SubtitleExportControls(real, [this] { return current; }, QStringLiteral("local"),
                                          [] { return QStringLiteral("My Film"); });
    controls->resize(320, 80);
    controls->show();
    // QApplication::focusWidget() and the key handling below need an active window; showing the
    // controls does not ensure one.
    QApplication::setActiveWindow(controls);
    ASSERT_TRUE(QTest::qWaitForWindowActive(controls));
    const QString path = dir.filePath(QStringLiteral("by-keys.srt"));
    enum class Dialog { none, save, cancel };
    const struct {
        const char *name;
        ExportScript script;
        Dialog dialog;
        const char *result;
    } cases[] = {
        {"no subtitles", ExportScript::refusal(404, QStringLiteral("no_subtitles")), Dialog::none, "no_subtitles"},
        {"failed", ExportScript::refusal(500, QStringLiteral("server_busy")), Dialog::none, "error"},
        {"saved", ExportScript::file(kSrt), Dialog::save, "ok"},
        {"cancelled", ExportScript::file(kSrt), Dialog::cancel, "cancelled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        finished.clear();
        service.setExport(QStringLiteral("media-1"), c.script);
        // Each case starts on the format box and gets to the button by Tab, so the button has the
        // focus from the keyboard. Giving it the focus directly would not be the path the ring is
        // tested for.
        controls->formatBox()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(controls->formatBox(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), controls->exportButton());
        QTest::keyClick(controls->exportButton(), Qt::Key_Space);
        if (c.dialog != Dialog::none) {
            QFileDialog *dialog = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                for (QWidget *w : QApplication::topLevelWidgets()) {
                    // Only a visible dialog counts, so one closed by an earlier case and not yet
                    // deleted is not taken for the new one.
                    if (auto *d = qobject_cast<QFileDialog *>(w); d && d->isVisible())
                        dialog = d;
                }
                return dialog != nullptr;
            }));
            // Asks the controls' own window, which remembers its focus while the dialog is active.
            // QApplication::focusWidget() would name a widget in the dialog instead.
            EXPECT_NE(controls->window()->focusWidget(), controls->exportButton()) << "disabled while it exports";
            if (c.dialog == Dialog::save) {
                dialog->selectFile(path);
                // accept() is protected in QFileDialog but public in QDialog. The call is virtual,
                // so the file dialog's own version still runs.
                static_cast<QDialog *>(dialog)->accept();
            } else {
                dialog->reject();
            }
        }
        ASSERT_TRUE(waitDone());
        EXPECT_EQ(finished[0].result, QString::fromLatin1(c.result));
        // The report can come before the closed dialog has given the keys back, so the window and
        // the focus are waited for separately.
        ASSERT_TRUE(waitUntil([&] {
            return QApplication::activeWindow() == controls && QApplication::focusWidget() == controls->exportButton();
        }));
        EXPECT_TRUE(focusRingShown(controls->exportButton()));
    }
}

} // namespace
} // namespace vx
