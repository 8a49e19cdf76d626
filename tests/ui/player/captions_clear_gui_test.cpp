// The caption over the picture of the real player screen (the shipped demo clip, signed out, a
// software picture framed by black bands, on a real display) stays whole: paused with the controls
// showing and the large preset, the plate with its lowest row rests above the controls' bar and
// inside the video area; new frames that repaint only the picture leave the part of the plate over
// the lower band on the display; and a short notice over the picture (the resume notice) and the
// plate never cover each other.
#include "player/view/video_view.h"
#include "src/i18n/ui_text.h"
#include "src/media/demo_sample.h"
#include "src/store/app_settings.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/navigator_notices.h"
#include "src/ui/player/player_demo_part.h"
#include "src/ui/player/resume_snack.h"
#include "src/ui/player/subtitle_view.h"
#include "tests/support/data_dir.h"
#include "tests/ui/player/player_view_support.h"

#include <QBackingStore>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

const CaptionPreset &preset(const QString &name)
{
    for (const auto &[key, value] : builtInCaptionPresets()) {
        if (key == name)
            return value;
    }
    throw std::logic_error("no such preset");
}

// The rows of ink in the plate's picture that hold anything brighter than the plate: the lowest
// one is the bottom of the source row's descenders.
int lowestInkRow(const QImage &plate)
{
    const QImage image = plate.convertToFormat(QImage::Format_ARGB32);
    for (int y = image.height() - 1; y >= 0; --y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(row[x]) > 0 && qGray(row[x]) > 96)
                return y;
        }
    }
    return -1;
}

class CaptionsClearTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig.settings.setTargetLanguage(QStringLiteral("es"));
        rig.settings.setSubtitleMode(SubtitleMode::bilingual);
        rig.settings.applyCaptionPreset(preset(QStringLiteral("large")));
        rig.notices = &notices;
        clip = sample.clipPath();
        ASSERT_TRUE(QFile::exists(clip));
        PlayerScreenServices s = rig.services();
        s.demoSample = [this] { return &sample; };
        PlayerViewOptions options;
        options.softwareVideo = true;
        options.audioOutput = QStringLiteral("null");
        view = new PlayerView(s, PlaybackSource::localFile(clip), options);
        // Clear of windows other tests open near the top left.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        navigator.setGeometry(screen.right() - 1280 - 8, screen.bottom() - 727 - 8, 1280, 727);
        navigator.setHome(view);
        navigator.show();
        ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }));
        ASSERT_TRUE(waitUntil([&] { return view->demo().demoActive(); }));

        // Paused on the first line, the controls held up.
        sendToPlayer(view->context().player()->setPaused(true));
        sendToPlayer(view->context().player()->seekTo(1.5));
        ASSERT_TRUE(waitUntil([&] { return std::abs(view->context().position() - 1.5) < 0.2; }));
        view->controlsPart().holdControls();
        view->context().refreshOverlay();
        ASSERT_TRUE(waitUntil([&] { return view->context().look().controlsVisible && captions().input().cue; }));
    }
    void TearDown() override
    {
        navigator.setHome(new QWidget);
        EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
    }

    SubtitleView &captions() const { return view->videoLayer()->captions(); }
    QWidget *layer() const { return view->videoLayer(); }
    int bar() const { return view->controlsPart().controls()->barHeight(); }
    // The plate where it lies now, in the navigator's coordinates.
    QRect plateOnNavigator() const
    {
        const QRect plate = captions().plateRect().toAlignedRect();
        return QRect(captions().mapTo(&navigator, plate.topLeft()), plate.size());
    }

    test::ScreenRig rig;
    Navigator navigator;
    NavigatorNotices notices{&navigator};
    DemoSample sample{[] { return test::dataDir(); }};
    QString clip;
    PlayerView *view = nullptr;
};

TEST_F(CaptionsClearTest, PausedWithTheControlsTheLargePlateRestsWholeAboveTheBar)
{
    const double floor = layer()->height() - bar();
    ASSERT_TRUE(waitUntil([&] { return !captions().plateRect().isEmpty() && !captions().dragging(); }));
    // The plate moves clear of the controls as they show.
    EXPECT_TRUE(waitUntil([&] { return captions().plateRect().bottom() <= floor; }))
        << captions().plateRect().bottom() << " over a bar from " << floor;
    const QRectF plate = captions().plateRect();
    EXPECT_GE(plate.top(), 0);
    EXPECT_LE(plate.right(), captions().width());
    // The source row's descenders lie inside the plate, so above the bar too.
    const QImage &picture = captions().plateImage();
    const double dpr = picture.devicePixelRatio() > 0 ? picture.devicePixelRatio() : 1;
    const double inkBottom
        = plate.top() - captions().plates().picture().plate.top() + (lowestInkRow(picture) + 1) / dpr;
    EXPECT_LE(inkBottom, plate.bottom() + 0.5);
    EXPECT_LE(inkBottom, floor);
}

// The picture repaints only itself for a new frame while black bands frame it; the plate reaching
// over the lower band stays whole on the display, frame after frame.
TEST_F(CaptionsClearTest, NewFramesLeaveAPlateOverTheBandWhole)
{
    VideoView *video = view->videoView();
    ASSERT_TRUE(video->usesSoftware());
    ASSERT_TRUE(waitUntil([&] { return !captions().plateRect().isEmpty(); }));
    sendToPlayer(view->context().player()->setPaused(false));
    int checked = 0;
    int64_t frames = video->framesDrawn();
    while (checked < 8 && view->context().position() < 6) {
        ASSERT_TRUE(waitUntil([&] { return video->framesDrawn() > frames; }));
        frames = video->framesDrawn();
        QCoreApplication::processEvents();
        const QRect picture = video->lastRepaintedArea();
        const QRectF plate = captions().plateRect();
        // Only frames that repainted the picture alone, under a plate that reaches past it.
        if (plate.isEmpty() || picture.isEmpty() || picture == video->rect() || plate.bottom() <= picture.bottom() + 1)
            continue;
        // The window's own image: on the screen another test's window may lie over this one.
        QPaintDevice *store = navigator.backingStore() ? navigator.backingStore()->paintDevice() : nullptr;
        ASSERT_TRUE(store && store->devType() == QInternal::Image);
        const QImage shown = static_cast<const QImage *>(store)->convertToFormat(QImage::Format_RGB32);
        const QImage glyphs = captions().plateImage().convertToFormat(QImage::Format_ARGB32);
        const double dpr = glyphs.devicePixelRatio() > 0 ? glyphs.devicePixelRatio() : 1;
        const QPointF origin = plate.topLeft() - captions().plates().picture().plate.topLeft();
        int missing = 0;
        for (int y = 0; y < glyphs.height(); ++y) {
            for (int x = 0; x < glyphs.width(); ++x) {
                const QRgb ink = glyphs.pixel(x, y);
                if (qAlpha(ink) < 255 || qGray(ink) < 170)
                    continue;
                const QPoint on = captions().mapTo(&navigator, (origin + QPointF(x, y) / dpr).toPoint());
                if (shown.rect().contains(on) && qGray(shown.pixel(on)) < 60)
                    ++missing;
            }
        }
        EXPECT_EQ(missing, 0) << "frame " << frames << ", plate " << plate.bottom() << " over a picture to "
                              << picture.bottom();
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no frame repainted the picture alone under the plate";
}

TEST_F(CaptionsClearTest, TheResumeNoticeAndThePlateNeverCoverEachOther)
{
    ASSERT_TRUE(waitUntil([&] { return !captions().plateRect().isEmpty(); }));
    auto *notice = navigator.findChild<QWidget *>(QStringLiteral("vxNotice"));
    ASSERT_TRUE(notice);
    ResumeSnack snack(&notices);
    snack.show(
        resumeSnackText(754), [] { return true; }, [] {});
    ASSERT_TRUE(waitUntil([&] { return notice->isVisible(); }));
    EXPECT_TRUE(waitUntil([&] {
        const QRect plate = plateOnNavigator();
        return !plate.isEmpty() && !plate.intersects(notice->geometry()) && !captions().dragging();
    })) << "the plate ends at "
        << plateOnNavigator().bottom() << ", the notice starts at " << notice->geometry().top();
    // The plate stays over the notice, not beside it off the picture.
    EXPECT_LT(plateOnNavigator().bottom(), notice->geometry().top());

    // Once the notice goes, the plate rests where it did before.
    snack.close();
    ASSERT_TRUE(waitUntil([&] { return !notice->isVisible(); }));
    const double H = layer()->height();
    const double rest = H - std::max<double>(bar(), rig.settings.captionStyle().bottom * H);
    EXPECT_TRUE(waitUntil([&] { return std::abs(captions().plateRect().bottom() - rest) < 2; }))
        << captions().plateRect().bottom() << " for " << rest;
}

} // namespace
} // namespace vx
