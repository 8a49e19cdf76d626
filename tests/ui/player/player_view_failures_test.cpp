// The player screen's failures with the real player: files that are no video show the banner and
// are reported once, a file cut short or empty is a failure that leaves nothing to play and no
// place in the library (nor costs another entry its place), a video whose picture cannot be decoded plays its sound
// with the notice and resumes where the library left it, and a screen closed while buffering reports the stall.
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/more_menu.h"
#include "src/ui/player/playback_failure_views.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/player_source_part.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/speed_menu.h"
#include "tests/support/shown_texts.h"
#include "tests/ui/player/player_view_support.h"
#include "tests/ui/player/undecodable_video.h"

#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QToolButton>

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::closeScreen;
using test::fixturePath;
using test::ScreenRig;
using test::waitUntil;

QVariant propOf(const MetricProps &props, const QString &key)
{
    for (const auto &[name, value] : props) {
        if (name == key)
            return value;
    }
    return {};
}

std::vector<MetricProps> eventsNamed(const ScreenRig &rig, const QString &name)
{
    std::vector<MetricProps> found;
    for (const auto &[event, props] : rig.reports.events) {
        if (event == name)
            found.push_back(props);
    }
    return found;
}

std::vector<MetricProps> marksNamed(const ScreenRig &rig, const QString &name)
{
    std::vector<MetricProps> found;
    for (const auto &[mark, props] : rig.markProps) {
        if (mark == name)
            found.push_back(props);
    }
    return found;
}

TEST(PlayerViewFailures, AFileThatIsNoVideoShowsTheBannerAndIsReportedOnce)
{
    struct Row {
        const char *name;
        QByteArray bytes;
        QString banner; // what the banner says once the file's facts are in
    };
    const Row rows[] = {
        // The header says nothing and .mp4 is a video's name: the banner stays general.
        {"film.mp4", "These are just some notes.\nNothing to play here.\n", UiText::playbackError()},
        // A page saved under a video's name.
        {"page.mp4", "<!DOCTYPE html>\n<html><head><title>x</title></head><body>hi</body></html>\n",
         UiText::pickNotMediaFile()},
        // A name that is no video's: plain text with a text file's extension.
        {"notes.txt", "These are just some notes.\n", UiText::pickNotMediaFile()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScreenRig rig;
        rig.auth.signIn();
        const QString path = rig.dir.filePath(QString::fromLatin1(row.name));
        test::writeFileBytes(path, row.bytes);
        auto view = rig.open(path, false);

        // The end of the file and the player's error line both reach the error stream; the
        // event goes out once, when the file's facts are in.
        ASSERT_TRUE(waitUntil(
            [&] {
                return !eventsNamed(rig, u"app_playback_failed"_qs).empty() && rig.marked(u"mpv_log"_qs)
                    && view->context().failures()->banner() == row.banner;
            }))
            << (view->context().failures()->banner() ? view->context().failures()->banner()->toStdString()
                                                     : "no banner");
        const auto events = eventsNamed(rig, u"app_playback_failed"_qs);
        ASSERT_EQ(events.size(), 1u);
        const MetricProps &event = events[0];
        EXPECT_EQ(propOf(event, u"source"_qs), u"local"_qs);
        EXPECT_EQ(propOf(event, u"stage"_qs), u"open"_qs);
        EXPECT_EQ(propOf(event, u"errorName"_qs), u"unrecognized_format"_qs);
        EXPECT_EQ(propOf(event, u"durationKnown"_qs), false);
        EXPECT_TRUE(propOf(event, u"fileOrigin"_qs).isValid()) << "the file's facts joined the event";
        EXPECT_FALSE(rig.marked(u"video_decode"_qs));
        // The failure is told in the player's own words, not by the code that ended the file.
        const auto errors = marksNamed(rig, u"playback_error"_qs);
        ASSERT_FALSE(errors.empty());
        EXPECT_FALSE(propOf(errors[0], u"text"_qs).toString().startsWith(u"PlayerError("_qs));

        // The banner shows over the picture, and the status line says the same.
        auto *banner = view->videoLayer()->findChild<FailureBanner *>();
        ASSERT_TRUE(banner);
        EXPECT_TRUE(banner->isVisible());
        EXPECT_EQ(banner->textLabel()->text(), row.banner);
        EXPECT_EQ(view->context().status()->state().banner, row.banner);
        EXPECT_EQ(view->translation().state(), TranslateState::preparing);

        // Its close button takes it away.
        banner->closeButton()->click();
        EXPECT_FALSE(view->context().failures()->banner());
        EXPECT_FALSE(banner->isVisible());
        closeScreen(view);
        EXPECT_EQ(eventsNamed(rig, u"app_playback_failed"_qs).size(), 1u);
    }
}

// The failure screen after a change of the UI language says why the file does not play in the new
// language wherever it says it (the banner, the panel's line and card), as a screen opened in
// that language would; the words of the old language are gone.
TEST(PlayerViewFailures, TheFailureScreenFollowsAChangeOfTheUiLanguage)
{
    const QString previous = currentUiLocale();
    setUiLocale(u"en"_qs, {});
    ScreenRig rig;
    rig.auth.signIn();
    const QString path = rig.dir.filePath(u"page.mp4"_qs);
    test::writeFileBytes(path, "<!DOCTYPE html>\n<html><head><title>x</title></head><body>hi</body></html>\n");
    auto view = rig.open(path, false);
    ASSERT_TRUE(waitUntil([&] { return view->context().failures()->banner() == UiText::pickNotMediaFile(); }));
    auto *banner = view->videoLayer()->findChild<FailureBanner *>();
    ASSERT_TRUE(banner);
    ASSERT_TRUE(waitUntil([&] { return banner->textLabel()->text() == UiText::pickNotMediaFile(); }));
    ASSERT_TRUE(test::shownTexts(view.get()).contains(UiText::pickNotMediaFile()));

    for (const QString &to : {u"de"_qs, u"ar"_qs}) {
        SCOPED_TRACE(to.toStdString());
        const QString before = UiText::pickNotMediaFile();
        setUiLocale(to, {});
        const QString now = UiText::pickNotMediaFile();
        ASSERT_NE(now, before);
        waitUntil([&] { return banner->textLabel()->text() == now && !test::shownTexts(view.get()).contains(before); },
                  5s);
        EXPECT_EQ(banner->textLabel()->text(), now);
        EXPECT_EQ(view->context().status()->state().banner, now);
        EXPECT_FALSE(test::shownTexts(view.get()).contains(before)) << "the old language's words stay";
        EXPECT_TRUE(test::shownTexts(view.get()).contains(now));
    }
    setUiLocale(previous, {});
    closeScreen(view);
}

// What a screen over a file that cannot play shows and offers: the banner, no control that acts
// on playback (keys included), no translation and no caption source to check.
void expectNothingPlayable(PlayerView &view)
{
    EXPECT_EQ(view.context().failures()->banner(), UiText::playbackError());
    DesktopControls *controls = view.controlsPart().controls();
    for (QWidget *part :
         {controls->centrePlay(), static_cast<QWidget *>(controls->playButton()),
          static_cast<QWidget *>(controls->timeText()), static_cast<QWidget *>(controls->seekBar()),
          static_cast<QWidget *>(controls->muteButton()), static_cast<QWidget *>(controls->speedButton()),
          static_cast<QWidget *>(controls->fullscreenButton())})
        EXPECT_FALSE(part->isVisibleTo(controls)) << part->metaObject()->className();
    EXPECT_TRUE(controls->panelButton()->isVisibleTo(controls));
    EXPECT_EQ(controls->moreButton()->shownValues(), (QStringList{u"info"_qs, u"settings"_qs}));
    const double volume = view.controlsPart().volume();
    view.controlsPart().togglePlay();
    view.controlsPart().setVolume(volume / 2);
    view.controlsPart().setFullscreen(true, u"key"_qs);
    EXPECT_FALSE(test::waitUntil([&] { return view.context().playing(); }, 1s));
    EXPECT_EQ(view.controlsPart().volume(), volume);
    EXPECT_FALSE(view.context().look().fullscreen);
    EXPECT_FALSE(view.context().translationFacts().session);
    EXPECT_FALSE(view.translation().canTurnOn());
    EXPECT_EQ(view.sourcePart().captionSourceLabel(), UiText::remoteNotTranslatable());
}

TEST(PlayerViewFailures, AFileCutShortOrEmptyIsAFailureNotAnEnd)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    struct Row {
        const char *name;
        bool cut; // the 95 s video cut right after its first moments; else an empty file
        const char *stage;
    };
    const Row rows[] = {{"cut.mp4", true, "decode"}, {"empty.mp4", false, "open"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScreenRig rig;
        rig.auth.signIn();
        // A full library: a failed open must cost no other entry its place or its position.
        for (int i = 0; i < kLibraryMaxItems; ++i) {
            const QString key = rig.dir.filePath(QStringLiteral("kept-%1.mp4").arg(i));
            rig.library->touch(key, LibraryKind::local, std::nullopt, QString());
            rig.library->updateProgress(key, 600s, std::chrono::seconds(60 + i));
        }
        // Each entry with its place and position, in a form a failure prints readably.
        const auto entries = [&rig] {
            std::string out;
            for (const LibraryItem &item : rig.library->recent())
                out += QFileInfo(item.key).fileName().toStdString() + '@' + std::to_string(item.positionMs) + ' ';
            return out;
        };
        const std::string before = entries();
        const QString path = rig.dir.filePath(QString::fromLatin1(row.name));
        QByteArray bytes;
        if (row.cut) {
            // The index stands before the media data: the file still claims 95 s.
            bytes = test::readFileBytes(fixturePath(u"speech.mp4"_qs));
            const qsizetype data = bytes.indexOf("mdat");
            ASSERT_GT(data, 0);
            bytes.truncate(data + (bytes.size() - data) / 200);
        }
        test::writeFileBytes(path, bytes);
        auto view = rig.open(path, false);

        ASSERT_TRUE(waitUntil(
            [&] {
                return !eventsNamed(rig, u"app_playback_failed"_qs).empty()
                    && view->context().failures()->banner() == UiText::playbackError()
                    && !view->controlsPart().controls()->playButton()->isVisibleTo(view->controlsPart().controls());
            }))
            << (view->context().failures()->banner() ? view->context().failures()->banner()->toStdString()
                                                     : "no banner");
        const auto events = eventsNamed(rig, u"app_playback_failed"_qs);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(propOf(events[0], u"stage"_qs), QString::fromLatin1(row.stage));
        expectNothingPlayable(*view);
        if (row.cut) {
            // The file claims all of its 95 s; it ended at its start, which is no completion.
            EXPECT_GT(view->context().playbackFacts().duration, 90);
        }
        // Gone once the screen stops for the failure, not only when the user leaves it.
        EXPECT_FALSE(rig.library->find(path)) << "a file that never played is not offered to resume";
        EXPECT_EQ(entries(), before);
        closeScreen(view);
        EXPECT_FALSE(rig.library->find(path)) << "a file that never played is not offered to resume";
        EXPECT_EQ(entries(), before);
    }
}

TEST(PlayerViewFailures, AVideoWhosePictureCannotBeDecodedPlaysItsSoundWithTheNotice)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    VX_REQUIRE_TOOL("ffmpeg");
    ScreenRig rig;
    // A long video in Matroska, so that the library's resume point of 30 s counts.
    const QString remuxed = rig.dir.filePath(u"speech.mkv"_qs);
    QProcess ffmpeg;
    ffmpeg.start(
        u"ffmpeg"_qs,
        {u"-v"_qs, u"error"_qs, u"-y"_qs, u"-i"_qs, fixturePath(u"speech.mp4"_qs), u"-c"_qs, u"copy"_qs, remuxed});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    const QString path = rig.dir.filePath(u"undecodable.mkv"_qs);
    ASSERT_TRUE(test::writeUndecodableVideo(remuxed, path));
    rig.library->touch(path, LibraryKind::local, std::nullopt, u"undecodable.mkv"_qs);
    rig.library->updateProgress(path, 95s, 30s);

    auto view = rig.open(path, false);
    // The decoder fails before the duration is known; the settling finds a video track without a
    // decoder and the file opens again without its picture.
    ASSERT_TRUE(waitUntil([&] { return view->context().failures()->audioOnly(); }));
    auto *notice = view->videoLayer()->findChild<UndecodableNotice *>();
    ASSERT_TRUE(notice);
    // The notice stays out of the controls' way: it shows while they are hidden.
    if (view->context().look().controlsVisible) {
        EXPECT_FALSE(notice->isVisible());
        view->controlsPart().toggleControls();
    }
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->titleLabel()->text(), UiText::videoUndecodable());
    EXPECT_EQ(notice->hintLabel()->text(), UiText::videoUndecodableHint());
    EXPECT_TRUE(notice->parentWidget()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // The open goes on with the new duration and waits for the reload's seek to the resume point
    // instead of seeking itself.
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }));
    EXPECT_GT(view->context().playbackFacts().duration, 90);
    EXPECT_EQ(view->translation().state(), TranslateState::needLogin);
    ASSERT_TRUE(waitUntil([&] { return marksNamed(rig, u"video_decode"_qs).size() >= 2; }));
    const auto decode = marksNamed(rig, u"video_decode"_qs);
    ASSERT_EQ(decode.size(), 2u);
    EXPECT_EQ(propOf(decode[0], u"outcome"_qs), u"failed"_qs);
    EXPECT_EQ(propOf(decode[0], u"error"_qs), u"video_codec_unsupported"_qs);
    EXPECT_EQ(propOf(decode[1], u"outcome"_qs), u"audio_only"_qs);

    // The sound plays on from the resume point.
    ASSERT_TRUE(waitUntil([&] { return view->context().position() >= 30; })) << view->context().position();
    const double at = view->context().position();
    EXPECT_LT(at, 40);
    EXPECT_TRUE(waitUntil([&] { return view->context().position() > at + 0.5; }));
    EXPECT_FALSE(view->context().failures()->banner());

    ASSERT_TRUE(waitUntil([&] { return !eventsNamed(rig, u"app_playback_failed"_qs).empty(); }));
    const auto events = eventsNamed(rig, u"app_playback_failed"_qs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(propOf(events[0], u"stage"_qs), u"open"_qs);
    EXPECT_EQ(propOf(events[0], u"errorName"_qs), u"video_codec_unsupported"_qs);
    EXPECT_EQ(propOf(events[0], u"container"_qs), u"mkv"_qs);
    EXPECT_EQ(propOf(events[0], u"audioCodec"_qs), u"aac"_qs);
    closeScreen(view);
}

TEST(PlayerViewFailures, ClosingTheScreenWhileBufferingReportsTheStallAsNotEnded)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    test::FakeClock clock;
    ScreenRig rig;
    rig.clock = &clock;
    auto view = rig.open(fixturePath(u"speech.mp4"_qs));
    ASSERT_EQ(view->translation().state(), TranslateState::needLogin);
    // The player starts waiting for its cache and is still waiting 3 s later.
    Q_EMIT view->playback().player()->propertyChanged(PlayerProperty::pausedForCache, true);
    clock.advance(3000);
    closeScreen(view);
    const auto stalls = marksNamed(rig, u"player_stall"_qs);
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(propOf(stalls[0], u"ms"_qs).toLongLong(), 3000);
    EXPECT_EQ(propOf(stalls[0], u"ended"_qs), false);
    EXPECT_EQ(propOf(stalls[0], u"file"_qs), u"speech.mp4"_qs);
}

} // namespace
} // namespace vx
