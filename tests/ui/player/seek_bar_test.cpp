/*
 * Checks the arithmetic behind the player's seek bar first, then the widget that draws and drags
 * it. The SeekMarks tests call free functions: window phases become time marks, marks are merged
 * and looked up, targets are clamped, and status and hover labels are worded. The SeekBarTest
 * tests share a fixture with one bar 400 px wide and 120 s long, feed it synthetic mouse events,
 * and read the outcome from rendered pixels, getters and two callback logs. A test may change the
 * duration, the marks or the parent freely, since gtest builds a new fixture for each one.
 */
#include "src/ui/player/seek_bar.h"

#include "src/i18n/tr.h"
#include "src/translate/translation_session.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace vx {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Marks are half-open ranges in seconds; the flag separates finished windows from those still
// being worked on.
SegmentMark ready(double a, double b)
{
    return {a, b, true};
}
SegmentMark pending(double a, double b)
{
    return {a, b, false};
}

// Windows are 30 s long, so window i covers 30 × i up to 30 × (i + 1): window 4 is 120 to 150 s.
TEST(SeekMarks, BuiltFromWindowPhasesAndReadiness)
{
    // Window 4 became ready on the service (ahead probe); 2 holds no speech, which the screen
    // counts as ready; 5 failed, 6 is a gap; 9 lies past the count but the session holds it.
    const std::set<int64_t> readySet{2, 4};
    // The entries are out of index order on purpose. The pending marks come out in this same order
    // (1, 3, 0, 9), after the ready ones, and the comparison below is sensitive to that.
    const WindowPhases phases{{1, WindowPhase::waiting},   {2, WindowPhase::noSpeech}, {3, WindowPhase::extracting},
                              {5, WindowPhase::failed},    {6, WindowPhase::gap},      {0, WindowPhase::lookup},
                              {9, WindowPhase::submitting}};
    const auto marks = buildSeekMarks(8, phases, [&](int64_t i) { return readySet.count(i) > 0; });
    const std::vector<SegmentMark> expected{ready(60, 90),    ready(120, 150), pending(30, 60),
                                            pending(90, 120), pending(0, 30),  pending(270, 300)};
    EXPECT_EQ(marks, expected);
    // With a count of zero nothing may be asked about readiness, so even a null callback has to be
    // accepted.
    EXPECT_TRUE(buildSeekMarks(0, {}, nullptr).empty());
}

// Merging accepts marks in any order and returns them sorted by start, joining neighbours only
// when they are of the same kind.
TEST(SeekMarks, MergeAndStatus)
{
    struct Case {
        std::vector<SegmentMark> in;
        std::vector<SegmentMark> out;
    };
    const std::vector<Case> cases{
        {{ready(30, 60), ready(0, 30)}, {ready(0, 60)}}, // touching, same kind
        {{ready(0, 30), pending(30, 60)}, {ready(0, 30), pending(30, 60)}}, // different kinds
        {{pending(60, 90), ready(0, 30), pending(90, 120)}, {ready(0, 30), pending(60, 120)}},
        {{ready(0, 50), ready(20, 40)}, {ready(0, 50)}}, // inside keeps the larger end
        {{ready(0, 30), ready(60, 90)}, {ready(0, 30), ready(60, 90)}}, // a hole stays
        {{}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mergeSegmentMarks(c.in), c.out);

    // The marks overlap from 20 to 30 s, so a lookup at 25 has two candidates and the order of the
    // list decides.
    const std::vector<SegmentMark> marks{ready(0, 30), pending(20, 60)};
    EXPECT_EQ(segmentStatusAt(marks, 0), SegmentStatus::ready);
    EXPECT_EQ(segmentStatusAt(marks, 25), SegmentStatus::ready); // the first holding mark wins
    EXPECT_EQ(segmentStatusAt(marks, 30), SegmentStatus::pending); // ends are exclusive
    EXPECT_EQ(segmentStatusAt(marks, 60), SegmentStatus::none);
    EXPECT_EQ(segmentStatusAt(marks, -1), SegmentStatus::none);
}

// The lower bound of zero holds for every duration, but the upper one applies only to a finite,
// positive duration. Zero, negative, NaN and infinite durations count as unknown and leave 130 s
// as it is.
TEST(SeekMarks, NormalizeSeekTarget)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        microseconds target;
        double duration;
        microseconds expected;
    };
    // In the rounding case 10.0000004 s is 10,000,000.4 µs, which rounds to 10,000,000, so a
    // target one microsecond above that is pulled back to it.
    const std::vector<Case> cases{
        {seconds(-5), 120, microseconds(0)},
        {seconds(130), 120, seconds(120)},
        {seconds(130), 0, seconds(130)},
        {seconds(130), -1, seconds(130)},
        {seconds(130), nan, seconds(130)},
        {seconds(130), inf, seconds(130)},
        {seconds(120), 120, seconds(120)},
        {seconds(50), 120, seconds(50)},
        {microseconds(10'000'001), 10.0000004, microseconds(10'000'000)}, // rounded to the microsecond
        {seconds(-5), nan, microseconds(0)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalizeSeekTarget(c.target, c.duration), c.expected) << c.target.count() << " " << c.duration;
}

TEST(SeekMarks, LabelsAndCurve)
{
    // The UI language is shared by the whole process, and the labels below are compared with
    // English text. Only EXPECT checks stand between the switch and the restore, so a failing one
    // still reaches the restore.
    const QString saved = currentUiLocale();
    setUiLocale(u"en"_qs, QString());
    const std::vector<SegmentMark> marks{ready(0, 30), pending(30, 60)};
    // A false first argument suppresses the status altogether, even over a ready mark; the hover
    // label then shows the time alone.
    EXPECT_EQ(seekStatusText(false, marks, seconds(10)), std::nullopt);
    EXPECT_EQ(seekStatusText(true, marks, seconds(10)), u"Subtitles ready"_qs);
    // Taken at millisecond precision: 29.9996 s is still 29.999 s, inside the first window.
    EXPECT_EQ(seekStatusText(true, marks, microseconds(29'999'600)), u"Subtitles ready"_qs);
    EXPECT_EQ(seekStatusText(true, marks, seconds(45)), u"Generating subtitles…"_qs);
    EXPECT_EQ(seekStatusText(true, marks, seconds(65)), u"No subtitles yet"_qs);
    EXPECT_EQ(seekHoverLabel(seconds(65), seekStatusText(true, marks, seconds(65))), u"01:05 · No subtitles yet"_qs);
    EXPECT_EQ(seekHoverLabel(seconds(65), std::nullopt), u"01:05"_qs);
    setUiLocale(saved, QString());

    // The ends are compared exactly, the inner points with a tolerance, because those come from a
    // numeric solution of the curve.
    EXPECT_EQ(easeInOutBezier(0), 0);
    EXPECT_EQ(easeInOutBezier(1), 1);
    EXPECT_NEAR(easeInOutBezier(0.5), 0.5, 1e-6);
    for (const double t : {0.1, 0.25, 0.4})
        EXPECT_NEAR(easeInOutBezier(t) + easeInOutBezier(1 - t), 1, 1e-6);
    // The standard curve, not Qt's cubic: at a quarter they are clearly apart.
    EXPECT_NEAR(easeInOutBezier(0.25), 0.1291, 1e-3);
    // The cubic gives 4 × 0.25³ = 0.0625 at a quarter, about 0.067 below the expected 0.1291, so
    // the 0.05 margin tells the two apart.
    EXPECT_GT(std::abs(easeInOutBezier(0.25) - QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(0.25)), 0.05);
}

class SeekBarTest : public ::testing::Test {
protected:
    // Both callbacks only append to the logs, so a test can compare the complete sequence of
    // calls, including any call too many.
    void SetUp() override
    {
        bar.resize(400, kSeekBarHeight);
        bar.setAccentColor(QColor(255, 0, 0));
        bar.setDuration(seconds(120));
        bar.setSeek([this](microseconds at) { seeks.push_back(at); });
        bar.setChanging([this](std::optional<microseconds> at) { changes.push_back(at); });
    }

    // DrawChildren without DrawWindowBackground keeps the widget's background out of the image.
    // The translucent whites of the bar therefore blend with the black fill, and white at alpha 61
    // reads as 61.
    QImage render()
    {
        QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        bar.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }

    // Follows Qt's convention for mouse events: a move names no button of its own, and the buttons
    // argument is the state after the event, so a press passes the left button and a release
    // passes none. Delivery is synchronous, so results can be checked right after the call.
    void mouse(QWidget *to, QEvent::Type type, QPointF at, Qt::MouseButtons buttons)
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, to->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(to, &event);
    }

    // Enter comes before the move, as with a real pointer, and no button is held, so the bar sees
    // hovering and not a drag.
    void hover(QPointF at)
    {
        QEnterEvent enter(at, at, bar.mapToGlobal(at));
        QApplication::sendEvent(&bar, &enter);
        mouse(&bar, QEvent::MouseMove, at, Qt::NoButton);
    }

    SeekBar bar;
    // Committed seeks; a whole drag adds one entry.
    std::vector<microseconds> seeks;
    // Positions previewed during a drag, closed by an empty value when the button is released.
    std::vector<std::optional<microseconds>> changes;
};

TEST_F(SeekBarTest, FixedSizeRender)
{
    // 120 s over 400 px: ready 0..100 px, pending 200..300 px; played half way.
    bar.setReducedMotion(true);
    bar.setMarks({ready(0, 30), pending(60, 90)});
    bar.setPosition(seconds(60));
    // The centre row of the track, which lies 4 px below the middle of the widget; the offsets
    // below are measured from it.
    const int y = kSeekBarHeight / 2 + 4;
    QImage image = render();
    EXPECT_EQ(image.pixel(50, y), qRgb(255, 0, 0)); // played, over the ready span
    EXPECT_EQ(image.pixel(150, y), qRgb(255, 0, 0));
    // Spans lie over the track (white at 61/255): white at alpha a over it reads 61 + a × 194/255.
    auto overTrack = [](int alpha) { return int(std::lround(61 + alpha * 194 / 255.0)); };
    // Alpha 77 gives 61 + 77 × 194 / 255 ≈ 120. The tolerance of 1 absorbs rounding in the blend.
    EXPECT_NEAR(qRed(image.pixel(250, y)), overTrack(77), 1); // pending, steady without motion
    EXPECT_EQ(qRed(image.pixel(350, y)), 61); // bare track
    EXPECT_EQ(image.pixel(350, y - 3), qRgb(0, 0, 0)); // the thin track is 3 px
    EXPECT_EQ(image.pixel(200, y - 5), qRgb(255, 0, 0)); // thumb of radius 6
    EXPECT_EQ(image.pixel(200, y - 8), qRgb(0, 0, 0));

    // Moving the position back to the start uncovers the ready span, which the played colour hid
    // at x = 50 before.
    bar.setPosition(seconds(0));
    image = render();
    EXPECT_NEAR(qRed(image.pixel(50, y)), overTrack(153), 1); // ready span
    EXPECT_EQ(qRed(image.pixel(150, y)), 61);

    // While dragging: a 6 px track and a thumb of radius 9.
    mouse(&bar, QEvent::MouseButtonPress, QPointF(200, y), Qt::LeftButton);
    // The press at x = 200 puts the thumb there although the position was just set to 0. Row y - 8
    // was black with the resting thumb and is now inside the larger one.
    image = render();
    EXPECT_EQ(bar.thickness(), 6);
    EXPECT_EQ(image.pixel(200, y - 8), qRgb(255, 0, 0));
    EXPECT_EQ(qRed(image.pixel(350, y - 2)), 61);
    mouse(&bar, QEvent::MouseButtonRelease, QPointF(200, y), Qt::NoButton);
}

TEST_F(SeekBarTest, SpansAndPulse)
{
    bar.setMarks({ready(0, 30), ready(30, 60), pending(60, 90)});
    // Spans are fractions of the duration: 60 / 120 = 0.5 and 90 / 120 = 0.75. The two touching
    // ready marks arrive as one span.
    EXPECT_EQ(bar.spans(), (std::vector<SeekBar::Span>{{0, 0.5, true}, {0.5, 0.75, false}}));
    // Pulsing needs a pending span, a bar in sight, motion allowed and a known duration; the steps
    // below take these away one at a time.
    EXPECT_TRUE(bar.pulsing());
    bar.setMarks({ready(0, 30), ready(60, 90)});
    EXPECT_FALSE(bar.pulsing());
    bar.setMarks({pending(0, 30)});
    EXPECT_TRUE(bar.pulsing());
    bar.setOutOfSight(true);
    EXPECT_FALSE(bar.pulsing());
    bar.setMarks({pending(0, 60)});
    EXPECT_FALSE(bar.pulsing()) << "new marks do not wake a bar out of sight";
    bar.setOutOfSight(false);
    EXPECT_TRUE(bar.pulsing());
    bar.setReducedMotion(true);
    EXPECT_FALSE(bar.pulsing());
    // Without motion the pending colour rests at the alpha that the pixel test expects.
    EXPECT_EQ(bar.pendingColor(), QColor(255, 255, 255, 77));

    // Unknown duration: no spans, nothing played.
    bar.setReducedMotion(false);
    bar.setDuration(microseconds(0));
    bar.setPosition(seconds(10));
    EXPECT_TRUE(bar.spans().empty());
    EXPECT_FALSE(bar.pulsing());
    EXPECT_EQ(bar.playedFraction(), 0);
}

TEST_F(SeekBarTest, ClickAndDragSeek)
{
    // 100 s over 400 px is 0.25 s per pixel, so x = 100 means 25 s and x = 300 means 75 s.
    bar.setDuration(seconds(100));
    mouse(&bar, QEvent::MouseButtonPress, QPointF(100, 20), Qt::LeftButton);
    mouse(&bar, QEvent::MouseMove, QPointF(200, 20), Qt::LeftButton);
    // During a drag the played part follows the pointer, although no seek has been made yet.
    EXPECT_DOUBLE_EQ(bar.playedFraction(), 0.5);
    mouse(&bar, QEvent::MouseMove, QPointF(-50, 20), Qt::LeftButton);
    mouse(&bar, QEvent::MouseMove, QPointF(300, 20), Qt::LeftButton);
    mouse(&bar, QEvent::MouseButtonRelease, QPointF(300, 20), Qt::NoButton);
    // The press and each move report once, x = -50 is clamped to 0, and the release adds only the
    // empty value.
    const std::vector<std::optional<microseconds>> expected{seconds(25), seconds(50), seconds(0), seconds(75),
                                                            std::nullopt};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(seeks, std::vector<microseconds>{seconds(75)});
    EXPECT_FALSE(bar.dragging());

    // Unknown duration: a click still seeks, to 0.
    changes.clear();
    seeks.clear();
    bar.setDuration(microseconds(0));
    mouse(&bar, QEvent::MouseButtonPress, QPointF(100, 20), Qt::LeftButton);
    mouse(&bar, QEvent::MouseButtonRelease, QPointF(100, 20), Qt::NoButton);
    EXPECT_EQ(changes, (std::vector<std::optional<microseconds>>{microseconds(0), std::nullopt}));
    EXPECT_EQ(seeks, std::vector<microseconds>{microseconds(0)});
}

TEST_F(SeekBarTest, HoverBubbleStaysOverTheBar)
{
    QWidget window;
    window.resize(700, 200);
    bar.setParent(&window);
    // 500 px for 100 s is 0.2 s per pixel: x = 20 reads 00:04 and x = 490 reads 01:38.
    bar.setGeometry(50, 150, 500, kSeekBarHeight);
    window.show();
    bar.setDuration(seconds(100));
    bar.setHoverLabel([](microseconds at) { return seekHoverLabel(at, std::nullopt); });

    hover(QPointF(20, 10));
    QRect bubble = bar.hoverBubbleRect();
    ASSERT_FALSE(bubble.isEmpty());
    EXPECT_EQ(bubble.left(), 20); // near the left edge: starts at the pointer
    // QRect::bottom() is top + height - 1, hence the + 1 to get the outer edge; the same goes for
    // right() below.
    EXPECT_EQ(bubble.bottom() + 1, kSeekBarHeight - 30); // 30 px above the bar's bottom
    EXPECT_EQ(bar.hoverBubbleText(), u"00:04"_qs);
    EXPECT_EQ(bar.thickness(), 5);

    mouse(&bar, QEvent::MouseMove, QPointF(490, 10), Qt::NoButton);
    bubble = bar.hoverBubbleRect();
    EXPECT_EQ(bubble.right() + 1, 490); // near the right edge: ends there
    EXPECT_EQ(bar.hoverBubbleText(), u"01:38"_qs);

    mouse(&bar, QEvent::MouseMove, QPointF(250, 10), Qt::NoButton);
    bubble = bar.hoverBubbleRect();
    EXPECT_NEAR(bubble.center().x(), 250, 1);
    // Above the bar, so the bar does not clip it.
    EXPECT_LT(bubble.top(), 0);

    // Hidden while dragging, without a label, and for an unknown duration.
    mouse(&bar, QEvent::MouseButtonPress, QPointF(250, 10), Qt::LeftButton);
    EXPECT_TRUE(bar.hoverBubbleRect().isEmpty());
    mouse(&bar, QEvent::MouseButtonRelease, QPointF(250, 10), Qt::NoButton);
    mouse(&bar, QEvent::MouseMove, QPointF(250, 10), Qt::NoButton);
    // The release alone is not relied on here: a further move without buttons brings the bubble
    // back.
    EXPECT_FALSE(bar.hoverBubbleRect().isEmpty());
    bar.setDuration(microseconds(0));
    EXPECT_TRUE(bar.hoverBubbleRect().isEmpty());
    bar.setDuration(seconds(100));
    bar.setHoverLabel(nullptr);
    EXPECT_TRUE(bar.hoverBubbleRect().isEmpty());

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&bar, &leave);
    EXPECT_EQ(bar.thickness(), 3);
    // A QWidget deletes its children, and the bar is a fixture member, so it must leave the window
    // before the window goes out of scope.
    bar.setParent(nullptr);
}

} // namespace
} // namespace vx
