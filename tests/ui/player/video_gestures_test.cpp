/*
 * Checks the logic between raw pointer input and the player: how two fingers become fill or fit,
 * how one pointer is settled as tap, drag or hold, and how a drag distance becomes a seek target.
 * The second half drives FullscreenSwitch, first against a fake window host and at the end against
 * a real QWidget. Arbiter and switch report through callbacks, so the tests gather strings in call
 * order and compare whole lists, which catches an extra report as well as a missing one. The
 * switches also share a static owner, which decides whose end gives the window back.
 */
#include "src/ui/player/fullscreen_switch.h"
#include "src/ui/player/video_gestures.h"

#include "base/metrics.h"
#include "engine/window_control.h"
#include "src/ui/kit/desktop_window.h"
#include "tests/support/run_task.h"
#include "tests/ui/player/fake_desktop_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

namespace vx {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PinchTracker, FinishedPinchGivesFillFitOrNothing)
{
    struct Case {
        double ratio;
        std::optional<PinchResult> result;
    };
    for (const Case c : {Case{1.2, PinchResult::fill}, Case{1.15, PinchResult::fill}, Case{0.9, std::nullopt},
                         Case{0.87, PinchResult::fit}, Case{0.8, PinchResult::fit}, Case{1.0, std::nullopt}}) {
        PinchTracker pinch;
        pinch.down(1, QPointF(100, 100));
        EXPECT_FALSE(pinch.pinching());
        pinch.down(2, QPointF(200, 100));
        EXPECT_TRUE(pinch.pinching());
        pinch.move(2, QPointF(100 + 100 * c.ratio, 100));
        pinch.move(7, QPointF(900, 900)); // not tracked
        EXPECT_EQ(pinch.up(1), std::nullopt); // a finger is still down
        // The result comes with the last lift and rests on the scale measured while both fingers
        // were down, as one finger has no distance to measure.
        EXPECT_EQ(pinch.up(2), c.result) << c.ratio;
        // Still pinching after the fingers lift, until the next touch sequence.
        EXPECT_TRUE(pinch.pinching());
        pinch.down(3, QPointF(10, 10));
        EXPECT_FALSE(pinch.pinching());
        EXPECT_EQ(pinch.up(3), std::nullopt); // one finger alone is no pinch
    }
}

TEST(PinchTracker, ThirdFingerAndResetAndCancel)
{
    PinchTracker pinch;
    pinch.down(1, QPointF(0, 0));
    pinch.down(2, QPointF(100, 0));
    pinch.down(3, QPointF(50, 50));
    // With three down the scale stays where two left it.
    pinch.move(2, QPointF(300, 0));
    // The third finger landed while the first two were still 100 apart, so they left a scale of 1.
    // Had the move to x = 300 counted, this would read 3.
    EXPECT_EQ(pinch.scale(), 1);
    // A reset forgets the fingers along with the mark, so the lift of finger 1 that follows has
    // nothing to report.
    pinch.reset();
    EXPECT_FALSE(pinch.pinching());
    EXPECT_EQ(pinch.up(1), std::nullopt);

    // A cancel drops the result: the caller ignores what up() gives; the next pinch starts clean.
    pinch.down(1, QPointF(0, 0));
    pinch.down(2, QPointF(100, 0));
    pinch.move(2, QPointF(130, 0));
    // The spread reached 130 / 100 = 1.3 before the lifts. None of it may leak into the next
    // pinch, which reuses the same ids and has to measure from its own starting distance.
    pinch.up(1);
    pinch.up(2);
    pinch.down(1, QPointF(0, 0));
    pinch.down(2, QPointF(100, 0));
    EXPECT_EQ(pinch.scale(), 1);
}

// Turns every arbiter callback into one string, with the x where a point is passed, so that order
// and arguments are compared together. The callbacks capture this, so a Recorder has to outlive
// the arbiter built from it.
struct Recorder {
    QStringList events;
    // The lambdas are matched to the members of Callbacks by position. The first three share one
    // signature and the last four another, so a swapped pair would still compile and merely record
    // the wrong name.
    VideoGestureArbiter::Callbacks callbacks()
    {
        return {[this](QPointF at) { events << QStringLiteral("tap %1").arg(at.x()); },
                [this](QPointF at) { events << QStringLiteral("start %1").arg(at.x()); },
                [this](QPointF at) { events << QStringLiteral("update %1").arg(at.x()); },
                [this] { events << QStringLiteral("end"); },
                [this] { events << QStringLiteral("cancel"); },
                [this] { events << QStringLiteral("hold"); },
                [this] { events << QStringLiteral("release hold"); }};
    }
};

// Each case plays one pointer through a fresh arbiter. A drag starts at the press point, not where
// the slop was crossed, and the crossing move is its first update: pressing at 10 and moving to 13
// gives start 10, update 13.
TEST(VideoGestureArbiter, TapDragAndLongPressExcludeEachOther)
{
    struct Step {
        char kind; // p press, m move, r release, c cancel, t long-press timeout
        QPointF at;
    };
    struct Case {
        const char *name;
        // Chooses how far a press may wander and still be a tap. A precise pointer drags after 3
        // px, while a finger that moves 15 px still taps.
        bool precise;
        std::vector<Step> steps;
        QStringList events;
    };
    // A decision holds until the pointer is gone. In the vertical case the first move goes 1 px
    // across and 30 down, which gives the press up, so neither the later move to x = 80 nor the
    // release reports anything. In the hold case the 80 px move after the timeout starts no drag.
    const std::vector<Case> cases{
        {"tap", true, {{'p', {10, 10}}, {'m', {11, 11}}, {'r', {11, 11}}}, {"tap 11"}},
        {"mouse drag",
         true,
         {{'p', {10, 10}}, {'m', {13, 10}}, {'m', {60, 12}}, {'r', {60, 12}}},
         {"start 10", "update 13", "update 60", "end"}},
        {"touch within slop is still a tap", false, {{'p', {10, 10}}, {'m', {25, 10}}, {'r', {25, 10}}}, {"tap 25"}},
        {"touch drag", false, {{'p', {10, 10}}, {'m', {40, 10}}, {'r', {40, 10}}}, {"start 10", "update 40", "end"}},
        {"vertical is nobody's", true, {{'p', {10, 10}}, {'m', {11, 40}}, {'m', {80, 40}}, {'r', {80, 40}}}, {}},
        {"hold then release",
         true,
         {{'p', {10, 10}}, {'t', {}}, {'m', {90, 10}}, {'r', {90, 10}}},
         {"hold", "release hold"}},
        {"timeout after the drag began does nothing",
         true,
         {{'p', {10, 10}}, {'m', {30, 10}}, {'t', {}}, {'r', {30, 10}}},
         {"start 10", "update 30", "end"}},
        {"cancelled drag", true, {{'p', {10, 10}}, {'m', {30, 10}}, {'c', {}}}, {"start 10", "update 30", "cancel"}},
        {"cancelled hold gives the speed back",
         true,
         {{'p', {10, 10}}, {'t', {}}, {'c', {}}},
         {"hold", "release hold"}},
        {"cancelled press taps nothing", true, {{'p', {10, 10}}, {'c', {}}, {'r', {10, 10}}}, {}},
    };
    for (const Case &c : cases) {
        Recorder recorder;
        VideoGestureArbiter arbiter(recorder.callbacks());
        for (const Step &step : c.steps) {
            switch (step.kind) {
            case 'p':
                arbiter.press(step.at, c.precise);
                break;
            case 'm':
                arbiter.move(step.at);
                break;
            case 'r':
                arbiter.release(step.at);
                break;
            case 'c':
                arbiter.cancel();
                break;
            case 't':
                arbiter.longPressTimeout();
                break;
            }
        }
        EXPECT_EQ(recorder.events, c.events) << c.name;
        // Whatever path a script took, nothing of it may be left to affect the next press.
        EXPECT_EQ(arbiter.state(), VideoGestureArbiter::State::idle) << c.name;
    }

    // A second pointer while one is down belongs to the pinch, not to these gestures.
    Recorder recorder;
    VideoGestureArbiter arbiter(recorder.callbacks());
    // The return value tells the caller whether the arbiter took the pointer.
    EXPECT_TRUE(arbiter.press({10, 10}, true));
    EXPECT_FALSE(arbiter.press({50, 10}, true));
}

// The span is the time that a drag over the full width covers. From 180 s of video on it is 90 s;
// below that it is the video's own length, so it falls from 179 to 90 at the boundary.
TEST(DragSeek, SpanAndTarget)
{
    const microseconds hour = seconds(3600);
    EXPECT_EQ(dragSeekSpan(hour), seconds(90));
    EXPECT_EQ(dragSeekSpan(seconds(180)), seconds(90));
    EXPECT_EQ(dragSeekSpan(milliseconds(179'900)), seconds(179)); // whole seconds
    EXPECT_EQ(dragSeekSpan(seconds(100)), seconds(100));

    struct Case {
        microseconds start;
        double dx;
        microseconds duration;
        microseconds target;
    };
    // The target is the start plus dx / 800 of the span, held between zero and the duration: 10 -
    // 45 = -35 becomes 0, and 3590 + 45 = 3635 becomes 3600. In the last row 90 s / 800 is 112.5
    // ms, which rounds up.
    const std::vector<Case> cases{
        {seconds(600), 400, hour, seconds(645)}, // half of 800 px on an hour: 45 s
        {seconds(10), 400, seconds(100), seconds(60)}, // a 100 s video moves 50 s
        {seconds(10), -400, hour, seconds(0)}, // past the start stops at 0:00
        {seconds(3590), 400, hour, hour}, // past the end stops at the end
        {seconds(0), 1, hour, milliseconds(113)}, // 1/800 of 90 s, rounded to the millisecond
    };
    for (const Case &c : cases)
        EXPECT_EQ(dragSeekTarget(c.start, c.dx, 800, c.duration), c.target) << c.dx;
}

// Gathers what a switch sends out through its hooks and its metric. The hooks capture the fixture
// and the switch is given the address of metrics, so a switch must end before the fixture; as a
// local of the test body it does.
class FullscreenTest : public ::testing::Test {
protected:
    // The switch calls the host again from its destructor, so a test has to declare the host
    // before the switch.
    std::unique_ptr<FullscreenSwitch> make(DesktopWindowHost &host)
    {
        FullscreenSwitch::Hooks hooks{[this](const QString &action) { controls << action; }, [this] { ++pinchResets; },
                                      [this] { ++hides; }};
        auto made = std::make_unique<FullscreenSwitch>(host, &metrics, hooks);
        made->setTitle(QStringLiteral("Film"));
        return made;
    }

    void SetUp() override
    {
        // Reads the metric's properties by position: the new state first, then what asked for it.
        // The bool prints as 1 or 0, which gives marks such as "1 key".
        metrics.setEventHook([this](const QString &name, const MetricProps &props) {
            if (name == QLatin1String(kFullscreenMetric))
                marks << QStringLiteral("%1 %2")
                             .arg(props.value(0).second.toBool())
                             .arg(props.value(1).second.toString());
        });
    }

    Metrics metrics;
    QStringList controls;
    QStringList marks;
    int pinchResets = 0;
    int hides = 0;
};

// Three requests make two changes, so the host, the metric and both counters see two. The control
// action is reported on leaving alone.
TEST_F(FullscreenTest, TwiceGivesOneExitReport)
{
    test::FakeDesktopWindow host;
    auto sw = make(host);
    test::runTask(sw->setFullscreen(true, QStringLiteral("key")));
    test::runTask(sw->setFullscreen(true, QStringLiteral("key"))); // already there: nothing
    test::runTask(sw->setFullscreen(false, QStringLiteral("key")));
    EXPECT_FALSE(sw->fullscreen());
    EXPECT_EQ(controls, QStringList{u"fullscreen_exit"_qs});
    EXPECT_EQ(marks, (QStringList{u"1 key"_qs, u"0 key"_qs}));
    EXPECT_EQ(host.calls, (QStringList{u"fullscreen"_qs, u"normal"_qs}));
    EXPECT_EQ(host.titles, (QStringList{u"Film"_qs, u"Film"_qs}));
    EXPECT_EQ(pinchResets, 2);
    EXPECT_EQ(hides, 2);
    // Leaving full screen does not end the ownership: this switch still gives the window back when
    // it is destroyed.
    EXPECT_EQ(FullscreenSwitch::immersiveOwner(), sw.get());
}

TEST_F(FullscreenTest, OneSwitchAtATime)
{
    test::FakeDesktopWindow host;
    // Keeps the host's change pending until released gets a value, so the switch can be looked at
    // halfway through.
    host.hold = true;
    auto sw = make(host);
    auto first = sw->setFullscreen(true, QStringLiteral("button"));
    EXPECT_TRUE(sw->changing());
    // A second request while the window is still changing is dropped.
    test::runTask(sw->setFullscreen(false, QStringLiteral("key")));
    // An exit that went through would have reported fullscreen_exit here.
    EXPECT_TRUE(controls.isEmpty());
    host.released.setValue(1);
    test::runTask(std::move(first));
    EXPECT_TRUE(sw->fullscreen());
    EXPECT_FALSE(sw->changing());
    EXPECT_EQ(marks, QStringList{u"1 button"_qs});
    // The switch gives the window back as it goes: that change must not wait on a window that
    // goes with the test.
    host.hold = false;
}

TEST_F(FullscreenTest, DisposeGivesTheWindowBackOnlyWhenOwner)
{
    test::FakeDesktopWindow host;
    auto first = make(host);
    test::runTask(first->setFullscreen(true));
    auto second = make(host);
    test::runTask(second->applySystemUi()); // the newer screen applies its state: it owns the window
    // Forgets what the setup caused, so the calls seen below come from the two destructors.
    host.calls.clear();
    host.titles.clear();
    first.reset();
    EXPECT_TRUE(host.calls.isEmpty());
    second.reset();
    EXPECT_EQ(host.calls, QStringList{u"normal"_qs});
    EXPECT_EQ(host.titles, QStringList{u"<none>"_qs});
    EXPECT_EQ(FullscreenSwitch::immersiveOwner(), nullptr);
}

TEST_F(FullscreenTest, DisposeInFullScreenRestoresTheRealWindow)
{
    QWidget window;
    // Placed off the origin, so the last check covers the position as well as the size.
    window.setGeometry(40, 30, 640, 360);
    window.show();
    WidgetWindowControl control(window);
    setDesktopWindowControl(&control);
    AppDesktopWindow host;
    auto sw = make(host);
    test::runTask(sw->setFullscreen(true, QStringLiteral("double_click")));
    EXPECT_TRUE(window.windowState() & Qt::WindowFullScreen);
    EXPECT_EQ(window.geometry(), window.screen()->geometry());
    EXPECT_TRUE(test::waitUntil([&] { return window.windowTitle() == u"Film - Veltrano"_qs; }));

    sw.reset();
    // A destructor cannot be awaited, so the test waits for the title to return and then checks
    // state and geometry.
    EXPECT_TRUE(test::waitUntil([&] { return window.windowTitle() == u"Veltrano"_qs; }));
    EXPECT_FALSE(window.windowState() & Qt::WindowFullScreen);
    EXPECT_EQ(window.geometry(), QRect(40, 30, 640, 360));
    // The registered control is a local of this test, so its pointer has to be taken out before it
    // goes.
    setDesktopWindowControl(nullptr);
}

} // namespace
} // namespace vx
