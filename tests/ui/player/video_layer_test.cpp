/*
 * Drives a real VideoLayer with made-up pointer events and caption states, and checks what comes
 * out. Pointer phases enter through pointer(), and the gesture they amount to comes back as calls
 * on RecordingHost, which also supplies the position, length and rate that the layer works from.
 * Captions take another way: feedCaptions() turns a CaptionFeedState into the input of the layer's
 * caption view, which the tests read back. The fixture fixes size and language, since seek
 * distances depend on the width and flash texts on the language.
 */
#include "src/ui/player/video_layer.h"

#include "src/i18n/tr.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/ui/player/player_captions_part.h"
#include "src/ui/player/subtitle_sheet.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Phase = VideoLayer::PointerPhase;

// Plays the player's part: the layer reads position, length and rate here and leaves its requests
// here. A seek is noted but does not move the position, so two drags in a row start from the same
// point.
class RecordingHost final : public VideoLayerHost {
public:
    microseconds position() const override { return at; }
    microseconds duration() const override { return length; }
    double rate() const override { return speed; }
    // Writes the value that rate() returns, so a test can see both the raised speed and the return
    // to the earlier one.
    void setRate(double rate) override { speed = rate; }
    void userSeek(microseconds target, const QString &via) override { seeks.push_back({target, via}); }
    void control(const QString &action, const QString &option) override { controls << action + u' ' + option; }
    void flash(const QString &text) override { flashes << text; }
    void tap(QPointF) override { ++taps; }
    void backToLibrary() override { ++backs; }
    void setFit(VideoFit value) override { fit = value; }
    // An empty target means that the preview is taken away; it is kept in the list so that a test
    // can check when that happened.
    void seekPreview(std::optional<microseconds> target) override { previews.push_back(target); }

    microseconds at = seconds(600);
    microseconds length = seconds(3600);
    // Neither normal nor double speed: coming back to 1.5 after a hold shows that the earlier rate
    // was remembered, not reset to 1.
    double speed = 1.5;
    std::vector<std::pair<microseconds, QString>> seeks;
    QStringList controls;
    QStringList flashes;
    int taps = 0;
    int backs = 0;
    std::optional<VideoFit> fit;
    std::vector<std::optional<microseconds>> previews;
};

// The order of the members matters. The settings use the store, and the layer is built from the
// settings and the host, so those are declared before it and destroyed after it.
class VideoLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The language is shared by the whole process. Without putting it back in TearDown, later
        // tests would run in Chinese.
        _savedLocale = currentUiLocale();
        setUiLocale(u"zh-CN"_qs, QString());
        layer.resize(800, 450);
        layer.show();
    }
    void TearDown() override { setUiLocale(_savedLocale, QString()); }

    // Plays a whole drag of one precise pointer. The stop halfway gives a preview before the final
    // one: from x = 100 to 500 on an hour-long video it lies 200 / 800 of 90 s, or 22.5 s, ahead,
    // and the end 45 s.
    void drag(QPointF from, QPointF to, int id = -1)
    {
        layer.pointer(Phase::down, id, from, true);
        layer.pointer(Phase::move, id, (from + to) / 2, true);
        layer.pointer(Phase::move, id, to, true);
        layer.pointer(Phase::up, id, to, true);
    }

    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> store = PreferencesStore::open(dir.filePath(u"settings.json"_qs));
    AppSettings settings{store, [] { return QStringList{u"zh-CN"_qs}; }};
    RecordingHost host;
    VideoLayer layer{settings, host, nullptr};

private:
    QString _savedLocale;
};

TEST_F(VideoLayerTest, DragToSeek)
{
    // Half the width of the area on an hour-long video: 45 s.
    drag(QPointF(100, 200), QPointF(500, 210));
    ASSERT_EQ(host.seeks.size(), 1u);
    EXPECT_EQ(host.seeks[0].first, seconds(645));
    EXPECT_EQ(host.seeks[0].second, u"swipe"_qs);
    // The preview followed the pointer and was cleared at the end.
    ASSERT_GE(host.previews.size(), 3u);
    // Lifting the pointer adds the empty entry last, so the final target is the one before it.
    EXPECT_EQ(host.previews[host.previews.size() - 2], seconds(645));
    EXPECT_EQ(host.previews.back(), std::nullopt);

    // A 100 s video moves 50 s; past the start stops at 0:00.
    host.seeks.clear();
    host.length = seconds(100);
    host.at = seconds(10);
    drag(QPointF(100, 200), QPointF(500, 200));
    // The host is still at 10 s, as the first seek was merely noted: 10 - 50 = -40, which stops at
    // 0. From 60 s the same drag would have ended at 10.
    drag(QPointF(500, 200), QPointF(100, 200));
    ASSERT_EQ(host.seeks.size(), 2u);
    EXPECT_EQ(host.seeks[0].first, seconds(60));
    EXPECT_EQ(host.seeks[1].first, seconds(0));
    EXPECT_EQ(host.taps, 0);
}

TEST_F(VideoLayerTest, PinchKeepsDragFromSeeking)
{
    // Two fingers down: a horizontal move of the first neither previews nor seeks.
    layer.pointer(Phase::down, 1, QPointF(300, 200), false);
    layer.pointer(Phase::down, 2, QPointF(400, 200), false);
    // 100 px sideways, which would be a seek if this finger were alone.
    layer.pointer(Phase::move, 1, QPointF(200, 200), false);
    layer.pointer(Phase::move, 2, QPointF(520, 200), false); // 320 / 100: a spread
    layer.pointer(Phase::up, 1, QPointF(200, 200), false);
    layer.pointer(Phase::up, 2, QPointF(520, 200), false);
    EXPECT_TRUE(host.seeks.empty());
    // Clearing a preview is allowed at any time; one with a target would mean that the drag got
    // through.
    for (const auto &preview : host.previews)
        EXPECT_EQ(preview, std::nullopt);
    // One finished pinch reaches the host in three ways: the new fit, the control action and the
    // text flashed to the viewer.
    EXPECT_EQ(host.fit, VideoFit::cover);
    EXPECT_EQ(host.controls, QStringList{u"aspect fill"_qs});
    EXPECT_EQ(host.flashes, QStringList{u"画面：裁剪填满"_qs});

    // The pinch's mark stays after the fingers lift; the next touch sequence clears it, so a
    // drag seeks again.
    EXPECT_TRUE(layer.pinch().pinching());
    drag(QPointF(100, 200), QPointF(500, 200), 3);
    EXPECT_EQ(host.seeks.size(), 1u);
}

TEST_F(VideoLayerTest, PinchRatios)
{
    struct Case {
        double ratio;
        std::optional<VideoFit> fit;
        QString flash;
    };
    for (const Case &c : {Case{1.2, VideoFit::cover, u"画面：裁剪填满"_qs}, Case{0.9, std::nullopt, QString()},
                          Case{0.8, VideoFit::contain, u"画面：适应"_qs}}) {
        host.fit.reset();
        host.flashes.clear();
        layer.pointer(Phase::down, 1, QPointF(300, 200), false);
        layer.pointer(Phase::down, 2, QPointF(400, 200), false);
        layer.pointer(Phase::move, 2, QPointF(300 + 100 * c.ratio, 200), false);
        // Finger 2 lifts first here and last in the test above; the outcome must not depend on
        // that order.
        layer.pointer(Phase::up, 2, QPointF(300 + 100 * c.ratio, 200), false);
        layer.pointer(Phase::up, 1, QPointF(300, 200), false);
        EXPECT_EQ(host.fit, c.fit) << c.ratio;
        EXPECT_EQ(host.flashes, c.flash.isEmpty() ? QStringList{} : QStringList{c.flash}) << c.ratio;
    }
    // A cancelled pinch changes nothing.
    host.fit.reset();
    layer.pointer(Phase::down, 1, QPointF(300, 200), false);
    layer.pointer(Phase::down, 2, QPointF(400, 200), false);
    layer.pointer(Phase::move, 2, QPointF(600, 200), false);
    // The fingers are 300 / 100 = 3 times as far apart as at the start, far more than fill needs,
    // so an empty fit can come from nothing but the cancel.
    layer.pointer(Phase::cancel, 1, QPointF(300, 200), false);
    layer.pointer(Phase::cancel, 2, QPointF(600, 200), false);
    EXPECT_EQ(host.fit, std::nullopt);
}

TEST_F(VideoLayerTest, HoldForDoubleSpeedGivesTheRateBack)
{
    layer.pointer(Phase::down, -1, QPointF(300, 200), true);
    // The hold sets in by itself once the pointer has rested long enough, so the test waits for
    // its effect. The 10 s are an upper bound, not the length of the hold.
    ASSERT_TRUE(test::waitUntil([&] { return host.speed == 2; }, seconds(10)));
    EXPECT_EQ(host.flashes, QStringList{u"2× ▶▶"_qs});
    // As a drag these 200 px would have moved the video by 22.5 s.
    layer.pointer(Phase::move, -1, QPointF(500, 200), true); // the hold won: no seek
    layer.pointer(Phase::up, -1, QPointF(500, 200), true);
    EXPECT_EQ(host.speed, 1.5);
    EXPECT_TRUE(host.seeks.empty());
    EXPECT_EQ(host.taps, 0);

    // A tap is a tap.
    layer.pointer(Phase::down, -1, QPointF(300, 200), true);
    layer.pointer(Phase::up, -1, QPointF(300, 200), true);
    EXPECT_EQ(host.taps, 1);
    EXPECT_EQ(host.speed, 1.5);
}

TEST_F(VideoLayerTest, CaptionFeedWithoutASession)
{
    const QString media = u"media-1"_qs;
    // The offset is stored under the media id that the state names as active below, which is how
    // the feed finds it: 7.5 - 2.0 = 5.5.
    settings.setCaptionTimeOffset(media, 2.0);
    const CuePtr cue = std::make_shared<const Cue>(Cue{0, 10, u"你好"_qs, u"Hello"_qs});
    // The lookup returns the same cue for every time, so the cue cannot show which time was used.
    // This list does, and it also shows that one feed asks once.
    std::vector<double> asked;
    CaptionFeedState state;
    state.activeMediaId = media;
    state.demoActive = true;
    state.demoLanguage = u"zh"_qs;
    state.demoCueAt = [&](double t) {
        asked.push_back(t);
        return cue;
    };
    state.controlsBottomInset = 92;
    state.viewTopInset = 10;
    int taps = 0;
    // The same state is altered and fed again below, so each later call keeps what was set before
    // it: the captions are still marked hidden when the sheet opens.
    feedCaptions(layer, settings, 7.5, state, [&] { ++taps; }, {});
    // The overlay's caption time is the position less the video's offset.
    EXPECT_EQ(asked, std::vector<double>{5.5});
    const SubtitleViewInput &input = layer.captions().input();
    EXPECT_EQ(input.cue, cue);
    EXPECT_EQ(input.captionTime, 5.5);
    EXPECT_EQ(input.sourceLanguage, u"en"_qs);
    EXPECT_EQ(input.targetLanguage, u"zh"_qs);
    EXPECT_EQ(input.bottomInset, 92);
    // The top bar's height is added to the view's own inset while the controls show; once they are
    // hidden the whole sum drops to 0, the 10 included.
    EXPECT_EQ(input.topInset, 10 + kTopBarReserve);
    EXPECT_TRUE(layer.captions().isVisible());
    // A plate with a size shows that the text was laid out, which visibility alone would not.
    EXPECT_FALSE(layer.captions().plateRect().isEmpty());

    // Hidden captions show nothing, unless the subtitle sheet is open.
    state.captionsHidden = true;
    feedCaptions(layer, settings, 7.5, state, {}, {});
    EXPECT_EQ(layer.captions().input().cue, nullptr);
    state.sheetOpen = true;
    feedCaptions(layer, settings, 7.5, state, {}, {});
    EXPECT_EQ(layer.captions().input().cue, cue);
    EXPECT_TRUE(layer.captions().input().preview);

    // Controls hidden: no insets.
    state.controlsVisible = false;
    feedCaptions(layer, settings, 7.5, state, {}, {});
    EXPECT_EQ(layer.captions().input().bottomInset, 0);
    EXPECT_EQ(layer.captions().input().topInset, 0);

    // Nothing to show and no reason for the overlay: it goes.
    feedCaptions(layer, settings, 7.5, CaptionFeedState{}, {}, {});
    EXPECT_FALSE(layer.captions().isVisible());
}

// With the subtitle sheet over the picture's end edge (the right, or the left right to left), the
// preview caption lays out and centres in the picture left beside it, whole, in every language:
// a longer one (Japanese) ran under the sheet.
TEST_F(VideoLayerTest, ThePreviewKeepsClearOfTheSheetInEveryLanguage)
{
    // Wider than the fixture's 800 px, so that a caption has room beside the sheet.
    layer.resize(1600, 1000);
    const struct {
        const char16_t *language;
        Qt::LayoutDirection direction;
    } cases[] = {{u"en", Qt::LeftToRight}, {u"ja", Qt::LeftToRight}, {u"ar", Qt::RightToLeft}};
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.language).toStdString());
        setUiLocale(QString::fromUtf16(c.language), QString());
        layer.setLayoutDirection(c.direction);
        // Takes the overlay away first, so that each language lays its caption out afresh and does
        // not start from the one before.
        feedCaptions(layer, settings, 0, CaptionFeedState{}, {}, {});
        // Neither media nor demo is set: the open sheet is enough to bring up a preview caption.
        CaptionFeedState state;
        state.sheetOpen = true;
        feedCaptions(layer, settings, 0, state, {}, {});
        ASSERT_TRUE(layer.captions().input().preview);
        const QRectF plate = layer.captions().plateRect();
        ASSERT_FALSE(plate.isEmpty());
        // What the sheet leaves of the picture. Left to right this part starts at 0; right to left
        // the sheet lies on the left, so it starts where the sheet ends.
        const double free = layer.width() - kSubtitleSheetWidth;
        const QRectF beside(c.direction == Qt::RightToLeft ? kSubtitleSheetWidth : 0, 0, free, layer.height());
        EXPECT_TRUE(beside.contains(plate)) << plate.left() << ".." << plate.right();
        // Containment alone would accept a caption pushed against one side, so the centres have to
        // agree too, to within a pixel.
        EXPECT_NEAR(plate.center().x(), beside.center().x(), 1);
    }
    layer.setLayoutDirection(Qt::LeftToRight);
}

// The setters run in the reverse of the wanted order, chip first and picture last. If they simply
// appended their widgets, the picture would paint over everything else.
TEST_F(VideoLayerTest, LayersStackInOrder)
{
    auto *video = new QWidget;
    auto *controls = new QWidget;
    auto *chip = new QWidget;
    layer.setTranslateChip(chip);
    layer.setControlsLayer(controls);
    layer.setVideoView(video);
    const QObjectList &children = layer.children();
    auto at = [&](QObject *child) { return children.indexOf(child); };
    // Children paint in list order: the picture first, the chip last, the captions between.
    EXPECT_LT(at(video), at(controls));
    EXPECT_LT(at(controls), at(&layer.captions()));
    EXPECT_LT(at(&layer.captions()), at(chip));
    // The picture covers the whole layer, so without this attribute it would be the widget under
    // the mouse, ahead of the layer that reads the gestures.
    EXPECT_TRUE(video->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Nothing resizes the layer after the setters, so these rects show that a setter fits its
    // widget at once.
    EXPECT_EQ(video->geometry(), layer.rect());
    EXPECT_EQ(controls->geometry(), layer.rect());
}

} // namespace
} // namespace vx
