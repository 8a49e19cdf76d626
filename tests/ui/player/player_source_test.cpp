// The caption source choice on the real player screen (software picture, offscreen) with
// generated media: a Matroska file with two subtitle tracks (English by default, Japanese) and a
// subtitle file beside it, and files with one and with two audio tracks. The picker and the file
// dialog are scripted; sessions are recorded by the rig's factory.
#include "base/completer.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/media/track_media_id.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/player/player_caption_services.h"
#include "src/ui/player/player_source_part.h"
#include "tests/ui/player/player_view_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::closeScreen;
using test::fixturePath;
using test::ScreenRig;
using test::waitUntil;

// Two SRT cues, ending in a single newline. The import test writes more text after this one, and
// the newline that text starts with becomes the blank line SRT needs between two cues.
constexpr char kSidecarCues[]
    = "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n\n2\n00:00:03,000 --> 00:00:04,000\nAu revoir\n";

// A rig whose picker and file dialog the test answers.
struct SourceRig : ScreenRig {
    // Gets one entry per opening of the picker, written before the picker waits or answers. A test
    // can therefore use the size to learn that the picker is open, and compare the entries later
    // to see which source was marked at each opening.
    std::vector<std::vector<SourcePickerRow>> pickerShown;
    // Answers the picker with the row whose title starts with this; none closes it.
    std::function<std::optional<int>(const std::vector<SourcePickerRow> &)> answer;
    // While this holds a completer, pick() stops after recording its rows and answers only once
    // the test completes it. Left empty, the picker answers without waiting.
    std::optional<Completer<void>> holdPicker;
    // What the file dialog returns. The empty default stands for a dialog the user cancelled.
    std::optional<PlatformFile> pickedFile;
    int filePicks = 0;
    std::vector<QString> notices;

    // The rows come by value because a coroutine keeps its parameters in its own frame, so they
    // outlive the caller across the wait. The rig comes as a plain pointer and has to outlive the
    // coroutine.
    static QCoro::Task<std::optional<int>> pick(SourceRig *rig, std::vector<SourcePickerRow> rows)
    {
        // This must come before the wait below, or a test that holds the picker could never see
        // that it has opened.
        rig->pickerShown.push_back(rows);
        if (rig->holdPicker) {
            CompleterFuture<void> released = rig->holdPicker->future();
            co_await released;
        }
        // An empty answer function counts as closing the picker without a choice. Tests use this
        // to read the rows and leave the source alone.
        co_return rig->answer ? rig->answer(rows) : std::nullopt;
    }
    static QCoro::Task<std::optional<PlatformFile>> file(SourceRig *rig)
    {
        // Counted before the answer, so a cancelled dialog counts as well.
        ++rig->filePicks;
        co_return rig->pickedFile;
    }

    // Builds a screen from the rig's services, with the picker, the file dialog and the notices
    // replaced by recorders, and returns once the file has finished opening. The replacements
    // point back at this rig, so the view has to go first. The tests declare the rig before the
    // view and close the screen explicitly.
    std::unique_ptr<PlayerView> openWithPickers(const QString &path)
    {
        PlayerScreenServices s = services();
        auto captions = std::make_shared<PlayerCaptionServices>();
        // An ordinary lambda that hands its arguments to the static coroutine. Were the lambda
        // itself the coroutine, its captured pointer would live in the closure and not in the
        // coroutine's frame.
        captions->showPicker
            = [this](QWidget *, std::vector<SourcePickerRow> rows) { return pick(this, std::move(rows)); };
        captions->pickFile = [this](QWidget *, QStringList) { return file(this); };
        s.captions = captions;
        s.notify = [this](const QString &text) { notices.push_back(text); };
        PlayerViewOptions options;
        options.softwareVideo = true;
        options.audioOutput = QStringLiteral("null");
        auto view = std::make_unique<PlayerView>(s, PlaybackSource::localFile(path), options);
        view->resize(960, 540);
        view->show();
        // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns a view. After a timeout the test goes on, and its own checks on
        // the facts report what is missing.
        EXPECT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
        return view;
    }
};

// Gives the index of the first row whose title begins with the prefix. For the rows audio,
// English, Japanese, sidecar, import, the prefix of the Japanese track gives 2. With no match it
// gives none, which the screen sees as a closed picker, so a mistyped prefix shows up as a source
// that did not change.
std::function<std::optional<int>(const std::vector<SourcePickerRow> &)> rowStarting(const QString &prefix)
{
    // The prefix is copied into the closure, because the rig calls it long after this function has
    // returned.
    return [prefix](const std::vector<SourcePickerRow> &rows) -> std::optional<int> {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].title.startsWith(prefix))
                return int(i);
        }
        return std::nullopt;
    };
}

// Keeps the order of the rows, so comparing two lists checks the order as well as the texts.
QStringList titles(const std::vector<SourcePickerRow> &rows)
{
    QStringList out;
    for (const auto &row : rows)
        out << row.title;
    return out;
}

// tracks_two.mkv copied into a folder of its own, with "clip.srt" beside it.
// The titles of the rows marked as the source in use.
QStringList currentTitles(const std::vector<SourcePickerRow> &rows)
{
    // A list and not a single title, so that a second row marked by mistake, or none at all, fails
    // the comparison.
    QStringList out;
    for (const SourcePickerRow &row : rows) {
        if (row.current)
            out << row.title;
    }
    return out;
}

// Works in the caller's temporary folder, so the subtitle file never lands among the shared
// fixtures, where it would change the rows other tests expect. The folder is deleted with the
// QTemporaryDir, which therefore has to outlive the screen that plays the clip.
QString clipWithSidecar(const QTemporaryDir &dir)
{
    const QString video = dir.filePath(QStringLiteral("clip.mkv"));
    QFile::copy(fixturePath(QStringLiteral("tracks_two.mkv")), video);
    // The file is closed when this object goes out of scope at the return, so the cues are on disk
    // before a screen looks for them.
    QFile srt(dir.filePath(QStringLiteral("clip.srt")));
    srt.open(QIODevice::WriteOnly);
    srt.write(kSidecarCues);
    return video;
}

// Drives the whole choice to its end, so the caller can check the result on the next line. Use it
// only while holdPicker is empty: a held picker waits for a completion that the caller could not
// give from here.
void runPicker(PlayerView &view)
{
    test::runTask(view.sourcePart().showSourcePicker());
}

TEST(PlayerSourceChoice, PickerRowsForEachFile)
{
    VX_REQUIRE_FIXTURE("tracks_two.mkv");
    QTemporaryDir media;
    const QString clip = clipWithSidecar(media);
    const QString video = tr("视频字幕") + QStringLiteral(" \u00B7 ");
    struct Row {
        QString path;
        QStringList titles;
        bool audioEnabled;
    };
    // Audio recognition always leads and the import row always closes the list, with the embedded
    // tracks and then the sidecar between them. A second audio track adds no row, and a file
    // without audio keeps its recognition row but disabled.
    const Row rows[] = {
        {clip,
         {UiText::audioRecognition(), video + QStringLiteral("English"), video + QStringLiteral("Japanese"),
          UiText::sidecarSubtitles() + QStringLiteral(" \u00B7 clip.srt"), UiText::importSubtitleFile()},
         true},
        {fixturePath(QStringLiteral("twoaudio.mkv")), {UiText::audioRecognition(), UiText::importSubtitleFile()}, true},
        {fixturePath(QStringLiteral("noaudio.mp4")), {UiText::audioRecognition(), UiText::importSubtitleFile()}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        // A new rig for each file, so the count of openings starts at zero and no remembered
        // choice passes from one file to the next.
        SourceRig rig;
        auto view = rig.openWithPickers(row.path);
        runPicker(*view);
        ASSERT_EQ(rig.pickerShown.size(), 1u);
        EXPECT_EQ(titles(rig.pickerShown[0]), row.titles);
        // Row 0 is audio recognition, as the title comparison has just shown. Its second text
        // appears exactly when the row is disabled.
        EXPECT_EQ(rig.pickerShown[0][0].enabled, row.audioEnabled);
        EXPECT_EQ(rig.pickerShown[0][0].subtitle.has_value(), !row.audioEnabled);
        closeScreen(view);
    }
}

TEST(PlayerSourceChoice, ChoosingTracksSidecarAndTheSameSource)
{
    VX_REQUIRE_FIXTURE("tracks_two.mkv");
    QTemporaryDir media;
    const QString clip = clipWithSidecar(media);
    SourceRig rig;
    // Signing in comes before opening, because the checks that follow expect a translation session
    // to be running as soon as the file is open.
    rig.auth.signIn();
    auto view = rig.openWithPickers(clip);
    ASSERT_TRUE(view->context().translationFacts().session);
    ASSERT_TRUE(view->context().sourceFacts().material);
    // Copied now, since the material is replaced further down and the Japanese track has to be
    // compared with this first id.
    const QString english = view->context().sourceFacts().material->id;
    ASSERT_EQ(rig.sessions.size(), 1u);

    // The source in use: translation restarts, the material stays (the kind of source is still
    // remembered, as for any track chosen).
    rig.answer = rowStarting(tr("视频字幕") + QStringLiteral(" \u00B7 English"));
    runPicker(*view);
    EXPECT_EQ(rig.sessions.size(), 2u);
    EXPECT_EQ(view->context().sourceFacts().activeMediaId, english);
    EXPECT_EQ(rig.settings.sourcePreference(QStringLiteral("file")), RememberedSource::track);

    // The sidecar: a new source, not remembered.
    rig.settings.rememberSource(QStringLiteral("file"), RememberedSource::asr);
    rig.answer = rowStarting(UiText::sidecarSubtitles());
    runPicker(*view);
    ASSERT_EQ(rig.sessions.size(), 3u);
    ASSERT_TRUE(view->context().sourceFacts().material);
    // The prefix sets the ids of sidecar files apart from those of embedded tracks.
    EXPECT_TRUE(view->context().sourceFacts().material->id.startsWith(QLatin1String(kSidecarIdPrefix)));
    EXPECT_EQ(rig.sessions.back().mediaId, view->context().sourceFacts().material->id);
    // The preference was set to asr by hand before this choice, because the step before had left
    // it at track. Still reading asr shows that choosing the sidecar wrote nothing.
    EXPECT_EQ(rig.settings.sourcePreference(QStringLiteral("file")), RememberedSource::asr);
    // The panel names the file beside the video as the picker does.
    const std::optional<QString> sidecarLabel = view->sourcePart().captionSourceLabel();
    ASSERT_TRUE(sidecarLabel);
    // Only the beginning is compared: the label goes on after the last dot with a part this test
    // does not fix.
    EXPECT_TRUE(sidecarLabel->startsWith(UiText::sidecarSubtitles() + QStringLiteral(" \u00B7 clip.srt \u00B7 ")))
        << sidecarLabel->toStdString();

    // The Japanese track: remembered as a track, the label names it.
    rig.answer = rowStarting(tr("视频字幕") + QStringLiteral(" \u00B7 Japanese"));
    runPicker(*view);
    ASSERT_EQ(rig.sessions.size(), 4u);
    ASSERT_TRUE(view->context().sourceFacts().material);
    // Each embedded track has an id of its own, so captions made for one are not taken for the
    // other's.
    EXPECT_NE(view->context().sourceFacts().material->id, english);
    EXPECT_EQ(rig.sessions.back().material->id, view->context().sourceFacts().material->id);
    EXPECT_EQ(rig.settings.sourcePreference(QStringLiteral("file")), RememberedSource::track);
    const std::optional<QString> label = view->sourcePart().captionSourceLabel();
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->startsWith(tr("视频字幕") + QStringLiteral(" \u00B7 Japanese \u00B7 "))) << label->toStdString();
    // Each time the picker marked the source in use then: English, English, the sidecar.
    ASSERT_EQ(rig.pickerShown.size(), 3u);
    EXPECT_EQ(currentTitles(rig.pickerShown[0]), QStringList{tr("视频字幕") + QStringLiteral(" \u00B7 English")});
    EXPECT_EQ(currentTitles(rig.pickerShown[1]), QStringList{tr("视频字幕") + QStringLiteral(" \u00B7 English")});
    EXPECT_EQ(currentTitles(rig.pickerShown[2]),
              QStringList{UiText::sidecarSubtitles() + QStringLiteral(" \u00B7 clip.srt")});

    // Audio recognition: remembered as such, no material.
    rig.answer = rowStarting(UiText::audioRecognition());
    runPicker(*view);
    EXPECT_FALSE(view->context().sourceFacts().material);
    // Without material the active id falls back to the id of the media file itself.
    EXPECT_EQ(view->context().sourceFacts().activeMediaId, view->context().sourceFacts().mediaId);
    EXPECT_EQ(rig.settings.sourcePreference(QStringLiteral("file")), RememberedSource::asr);
    EXPECT_EQ(view->sourcePart().captionSourceLabel(), UiText::audioRecognition());
    closeScreen(view);
}

// Three imports run on one screen and the counts add up: one session from opening, a second after
// the cancelled dialog, and still two after the refused file.
TEST(PlayerSourceChoice, ImportFailuresAndCancel)
{
    VX_REQUIRE_FIXTURE("tracks_two.mkv");
    QTemporaryDir media;
    const QString clip = clipWithSidecar(media);
    SourceRig rig;
    rig.auth.signIn();
    auto view = rig.openWithPickers(clip);
    ASSERT_TRUE(view->context().translationFacts().session);
    const std::optional<QString> before = view->context().sourceFacts().activeMediaId;
    rig.answer = rowStarting(UiText::importSubtitleFile());

    // Cancelling the dialog resumes the translation that ran.
    runPicker(*view);
    // The dialog did open, and since pickedFile is still empty it answered as cancelled.
    EXPECT_EQ(rig.filePicks, 1);
    // The restart may finish after the picker's task has ended, so it is waited for. It is a new
    // session, which is why the count goes to 2.
    ASSERT_TRUE(waitUntil([&] { return view->context().translationFacts().session != nullptr; }));
    EXPECT_EQ(rig.sessions.size(), 2u);
    EXPECT_EQ(view->context().sourceFacts().activeMediaId, before);

    // A file of 3 MiB: the notice, translation stays stopped, the source and the sidecar stay.
    const QString big = media.filePath(QStringLiteral("big.srt"));
    {
        // The inner block closes the file, so all 3,145,728 bytes are written before the import
        // reads them.
        QFile file(big);
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray(3 * 1024 * 1024, 'x'));
    }
    rig.pickedFile = PlatformFile{big};
    runPicker(*view);
    // The whole list is compared, which also shows that the cancelled dialog before it raised no
    // notice.
    EXPECT_EQ(rig.notices, std::vector<QString>{UiText::trackUnavailable()});
    EXPECT_FALSE(view->context().translationFacts().session);
    EXPECT_EQ(rig.sessions.size(), 2u);
    EXPECT_EQ(view->context().sourceFacts().activeMediaId, before);
    // Emptying the function makes the picker close without a choice. This opening serves only to
    // read the rows again and see that clip.srt is still offered.
    rig.answer = nullptr;
    runPicker(*view);
    EXPECT_TRUE(
        titles(rig.pickerShown.back()).contains(UiText::sidecarSubtitles() + QStringLiteral(" \u00B7 clip.srt")));

    // A good file becomes the sidecar and the source.
    const QString good = media.filePath(QStringLiteral("other.srt"));
    {
        QFile file(good);
        file.open(QIODevice::WriteOnly);
        file.write(kSidecarCues);
        // A third cue makes the content differ from clip.srt. The newline at the start ends the
        // blank line after cue 2.
        file.write("\n3\n00:00:05,000 --> 00:00:06,000\nEncore\n");
    }
    rig.pickedFile = PlatformFile{good};
    // Has to be set again, because the step before emptied it.
    rig.answer = rowStarting(UiText::importSubtitleFile());
    runPicker(*view);
    ASSERT_TRUE(view->context().sourceFacts().material);
    EXPECT_EQ(view->context().sourceFacts().material->label, QStringLiteral("other.srt"));
    EXPECT_EQ(view->sourcePart().sidecarMaterial()->label, QStringLiteral("other.srt"));
    // No choice in this test remembers a kind of source, so the preference is still unset, and an
    // import must leave it so.
    EXPECT_FALSE(rig.settings.sourcePreference(QStringLiteral("file")));
    closeScreen(view);
}

TEST(PlayerSourceChoice, SignOutWhileThePickerIsOpenDropsTheChoice)
{
    VX_REQUIRE_FIXTURE("tracks_two.mkv");
    QTemporaryDir media;
    const QString clip = clipWithSidecar(media);
    SourceRig rig;
    rig.auth.signIn();
    auto view = rig.openWithPickers(clip);
    const std::optional<QString> before = view->context().sourceFacts().activeMediaId;
    // Must be in place before the picker opens, or pick() would answer at once and leave no moment
    // for signing out.
    rig.holdPicker.emplace();
    rig.answer = rowStarting(tr("视频字幕") + QStringLiteral(" \u00B7 Japanese"));
    // Started without runPicker, which would wait for the end. A QCoro task runs on its own up to
    // its first suspension, and the local variable keeps it until it can be finished below.
    QCoro::Task<void> picking = view->sourcePart().showSourcePicker();
    ASSERT_TRUE(waitUntil([&] { return rig.pickerShown.size() == 1; }));
    // The order matters: sign out while the picker is open, and only then release the answer. The
    // answer is a valid row, so the sign-out is the only reason for the choice to be dropped.
    rig.auth.signOut();
    rig.holdPicker->complete();
    // The task can only be moved, not copied. Running it to its end first makes sure the unchanged
    // source below is the final state and not one read too early.
    test::runTask(std::move(picking));
    EXPECT_EQ(view->context().sourceFacts().activeMediaId, before);
    EXPECT_FALSE(rig.settings.sourcePreference(QStringLiteral("file")));
    EXPECT_TRUE(rig.notices.empty());
    closeScreen(view);
}

TEST(PlayerSourceChoice, ADeclaredLanguageGivesTheSidecarANewIdBeforeTheNextStart)
{
    VX_REQUIRE_FIXTURE("tracks_two.mkv");
    QTemporaryDir media;
    const QString clip = clipWithSidecar(media);
    SourceRig rig;
    rig.auth.signIn();
    auto view = rig.openWithPickers(clip);
    rig.answer = rowStarting(UiText::sidecarSubtitles());
    runPicker(*view);
    ASSERT_TRUE(view->context().sourceFacts().material);
    // The id from before any language was declared, kept to compare with the one after the
    // restart.
    const QString first = view->context().sourceFacts().material->id;
    rig.settings.setSourceLanguageFor(clip, QStringLiteral("fr"));
    // The new language takes effect at this start: the sidecar's material has to get its new id
    // before the session is created, so that the session carries the new id and not the old one.
    test::runTask(view->translation().startTranslation(true));
    ASSERT_TRUE(view->context().sourceFacts().material);
    EXPECT_NE(view->context().sourceFacts().material->id, first);
    EXPECT_EQ(rig.sessions.back().mediaId, view->context().sourceFacts().material->id);
    EXPECT_EQ(rig.sessions.back().srcLang, QStringLiteral("fr"));
    closeScreen(view);
}

TEST(PlayerSourceChoice, AudioTrackChoiceGivesItsOwnRecognitionIdAndIsRestored)
{
    VX_REQUIRE_FIXTURE("twoaudio.mkv");
    const QString path = fixturePath(QStringLiteral("twoaudio.mkv"));
    SourceRig rig;
    rig.auth.signIn();
    {
        // The inner block ends the first screen while the rig lives on, so the second screen can
        // find the choice only in what the rig has stored.
        auto view = rig.openWithPickers(path);
        ASSERT_TRUE(view->context().sourceFacts().mediaId);
        const QString plain = *view->context().sourceFacts().mediaId;
        EXPECT_EQ(view->context().sourceFacts().activeMediaId, plain);
        EXPECT_EQ(view->sourcePart().defaultAudioTrack(), QStringLiteral("1"));
        // Sessions are counted from here, so the check does not depend on how many the opening
        // itself started.
        const size_t started = rig.sessions.size();

        // The active id changes within this call, while the new session may come later and is
        // waited for. With M as the file's id, track 2 gives "M.a2".
        view->sourcePart().onAudioChoice(QStringLiteral("2"));
        EXPECT_EQ(view->context().sourceFacts().activeMediaId, plain + QStringLiteral(".a2"));
        ASSERT_TRUE(waitUntil([&] { return rig.sessions.size() == started + 1; }));
        EXPECT_EQ(rig.sessions.back().mediaId, plain + QStringLiteral(".a2"));
        EXPECT_EQ(rig.library->find(path)->audioTrackId, QStringLiteral("2"));

        // The default track goes back to the plain id without any suffix, so it shares its
        // captions with a file whose track was never changed.
        view->sourcePart().onAudioChoice(QStringLiteral("1"));
        EXPECT_EQ(view->context().sourceFacts().activeMediaId, plain);
        // Leaves track 2 as the last choice, which is what the next screen has to restore.
        view->sourcePart().onAudioChoice(QStringLiteral("2"));
        closeScreen(view);
    }
    // The next screen on the same file restores track 2.
    auto view = rig.openWithPickers(path);
    EXPECT_EQ(view->sourcePart().audioChoice(), QStringLiteral("2"));
    ASSERT_TRUE(view->context().sourceFacts().mediaId);
    EXPECT_EQ(view->context().sourceFacts().activeMediaId,
              *view->context().sourceFacts().mediaId + QStringLiteral(".a2"));
    EXPECT_NE(
        std::find(rig.reports.controls.begin(), rig.reports.controls.end(), QStringLiteral("audio_track restored")),
        rig.reports.controls.end());
    closeScreen(view);
}

// The picker sheet: named like the panel's row that opens it, the source in use marked with a
// check (and nothing else marked), monochrome signs only, and a tap answers the row's index.
TEST(SourcePickerSheet, TitleCheckMarkAndAnswer)
{
    Navigator navigator;
    navigator.resize(1000, 700);
    auto *page = new QWidget;
    navigator.setHome(page);
    navigator.show();
    SourcePickerRow info;
    info.title = UiText::rememberedTrackMissing();
    info.icon = SourcePickerRow::Icon::info;
    info.enabled = false;
    SourcePickerRow audio;
    audio.title = UiText::audioRecognition();
    SourcePickerRow sidecar;
    sidecar.title = UiText::sidecarSubtitles() + QStringLiteral(" \u00B7 clip.srt");
    sidecar.current = true;
    SourcePickerRow import;
    import.title = UiText::importSubtitleFile();
    import.icon = SourcePickerRow::Icon::file;
    // The outer optional tells whether the sheet has answered, the inner one what it answered. An
    // empty inner value would mean it was closed without a choice.
    std::optional<std::optional<int>> answer;
    // The lambda captures nothing and takes all it needs as parameters, because the closure is
    // gone after this statement while its coroutine still waits for the tap. The answer it writes
    // through the pointer has to stay alive until then.
    [](QWidget *screen, std::vector<SourcePickerRow> rows,
       std::optional<std::optional<int>> *out) -> QCoro::Task<void> {
        QCoro::Task<std::optional<int>> picking = showSourcePickerSheet(screen, std::move(rows));
        *out = co_await std::move(picking);
    }(page, {info, audio, sidecar, import}, &answer);
    ASSERT_TRUE(waitUntil([&] { return !navigator.modalRoutes().empty(); }));
    QWidget *sheet = navigator.modalRoutes().back()->panel();
    bool titled = false;
    for (const QLabel *label : sheet->findChildren<QLabel *>())
        titled = titled || label->text() == UiText::translationSource();
    EXPECT_TRUE(titled);
    // Of the four rows, audio and import are found under the plain name and the sidecar under the
    // name for the source in use. The note is found under neither, so it does not count here.
    const auto rows = sheet->findChildren<QAbstractButton *>(QStringLiteral("vxSourceRow"));
    const auto current = sheet->findChildren<QAbstractButton *>(QStringLiteral("vxSourceRowCurrent"));
    EXPECT_EQ(rows.size(), 2);
    ASSERT_EQ(current.size(), 1);
    EXPECT_EQ(current[0]->text(), sidecar.title);
    const auto *check = current[0]->findChild<QLabel *>(QStringLiteral("vxSourceRowCheck"));
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->pixmap().isNull());
    for (const QAbstractButton *row : rows) {
        // The label for the check exists on unmarked rows too, only without a picture.
        const auto *none = row->findChild<QLabel *>(QStringLiteral("vxSourceRowCheck"));
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->pixmap().isNull());
    }
    // The import row's sign is drawn in one colour: every solid pixel it paints is that colour
    // (up to rounding at the edges).
    const QAbstractButton *importRow = rows.back();
    ASSERT_EQ(importRow->text(), import.title);
    // The first solid pixel sets the colour that the others are measured against.
    std::optional<QColor> ink;
    int solid = 0;
    for (const QLabel *label : importRow->findChildren<QLabel *>()) {
        const QImage sign = label->pixmap().toImage();
        for (int y = 0; y < sign.height(); ++y) {
            for (int x = 0; x < sign.width(); ++x) {
                const QColor c = sign.pixelColor(x, y);
                // Transparent and half-covered edge pixels are left out, as their colour is not
                // reliable.
                if (c.alpha() < 250)
                    continue;
                ++solid;
                if (!ink)
                    ink = c;
                // Adds up the differences of the three channels. Against an ink of 30, 30, 30 a
                // pixel of 33, 32, 30 differs by 5 and passes, while 200, 60, 60 differs by 230
                // and fails.
                EXPECT_LE(std::abs(c.red() - ink->red()) + std::abs(c.green() - ink->green())
                              + std::abs(c.blue() - ink->blue()),
                          12);
            }
        }
    }
    // Without this, a missing or empty sign would pass, since the loop would have nothing to
    // compare.
    EXPECT_GT(solid, 10);
    // The first plain button is audio recognition. The answer is 1 and not 0 because indexes count
    // the rows as given, and the note holds index 0.
    rows[0]->click();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, std::optional<int>(1));
}

// Opened from the keyboard, the sheet stands on the source in use with the ring (on the first
// row that can be chosen while none is in use), Up and Down move among the rows and Enter chooses
// the one the keys stand on.
TEST(SourcePickerSheet, OpenedByKeyboardItStandsOnTheSourceInUse)
{
    // Needed before the focusRingShown checks, which look for the ring on the opener, on the first
    // row and on the row moved to.
    installFocusRings();
    SourcePickerRow info;
    info.title = UiText::rememberedTrackMissing();
    info.icon = SourcePickerRow::Icon::info;
    info.enabled = false;
    const auto row = [](const QString &title, bool current, bool enabled = true) {
        SourcePickerRow r;
        r.title = title;
        r.current = current;
        r.enabled = enabled;
        return r;
    };
    const QString audio = UiText::audioRecognition();
    const QString track = QStringLiteral("English (SRT)");
    const QString sidecar = UiText::sidecarSubtitles();
    const QString import = UiText::importSubtitleFile();
    // Each case opens the sheet, presses one arrow key and then Enter, so chosen is the row next
    // to opensOn. In the third case the note is 0 and the sidecar 2, and Down leads to 3. In the
    // fourth, row 0 is disabled, so the sheet opens on 1 and Down leads to 2.
    const struct {
        const char *name;
        std::vector<SourcePickerRow> rows;
        int opensOn; // index among the rows
        Qt::Key move;
        int chosen;
    } cases[] = {
        {"the sound in use", {row(audio, true), row(track, false), row(import, false)}, 0, Qt::Key_Down, 1},
        {"a track in use", {row(audio, false), row(track, true), row(import, false)}, 1, Qt::Key_Up, 0},
        {"the file beside the video in use, after a note",
         {info, row(audio, false), row(sidecar, true), row(import, false)}, 2, Qt::Key_Down, 3},
        {"none in use, the first row disabled",
         {row(audio, false, false), row(track, false), row(import, false)}, 1, Qt::Key_Down, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Navigator navigator;
        navigator.resize(1000, 700);
        auto *page = new QWidget;
        auto *opener = new QPushButton(QStringLiteral("source"), page);
        navigator.setHome(page);
        navigator.show();
        QApplication::setActiveWindow(&navigator);
        // Keyboard focus and its ring depend on an active window, so a window that never becomes
        // active ends the test here.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&navigator));
        std::optional<std::optional<int>> answer;
        // The sheet opens from the button's click, and so from within the key press sent below.
        // The references stay valid because the answer and the case outlive the connection, which
        // ends with the page.
        QObject::connect(opener, &QPushButton::clicked, page, [&, page] {
            [](QWidget *screen, std::vector<SourcePickerRow> rows,
               std::optional<std::optional<int>> *out) -> QCoro::Task<void> {
                QCoro::Task<std::optional<int>> picking = showSourcePickerSheet(screen, std::move(rows));
                *out = co_await std::move(picking);
            }(page, c.rows, &answer);
        });
        // The window's first focus came with it; the keyboard's comes with Tab.
        opener->clearFocus();
        QTest::keyClick(&navigator, Qt::Key_Tab);
        ASSERT_EQ(navigator.focusWidget(), opener);
        ASSERT_TRUE(focusRingShown(opener));
        QTest::keyClick(opener, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return !navigator.modalRoutes().empty(); }));
        QWidget *sheet = navigator.modalRoutes().back()->panel();
        auto *focus = qobject_cast<QAbstractButton *>(navigator.focusWidget());
        // The cast gives null when the focus is on something other than a button, so this covers
        // both a wrong widget and a focus left behind on the page.
        ASSERT_TRUE(focus && sheet->isAncestorOf(focus));
        EXPECT_EQ(focus->text(), c.rows[size_t(c.opensOn)].title);
        EXPECT_TRUE(focusRingShown(focus));
        QTest::keyClick(focus, c.move);
        // Read again, because the arrow key has moved the focus and Enter must go to the new row.
        QWidget *moved = navigator.focusWidget();
        EXPECT_TRUE(focusRingShown(moved));
        QTest::keyClick(moved, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, std::optional<int>(c.chosen));
    }
}

} // namespace
} // namespace vx
