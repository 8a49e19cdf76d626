// A viewing sample read off the session's window views.
#include "src/translate/telemetry_reports.h"
#include "src/translate/translation_session.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace vx {
namespace {

// Checks how sampleAt picks a window from the player's position and describes what the viewer has
// there. The test builds three window views with the cue helper, runs positions through them and
// compares window index, phase, hasCues and cueShowing. Windows are 30 s long, so position 32
// falls in window 1 and 89.5 in window 2.
CuePtr cue(double start, double end)
{
    auto made = std::make_shared<Cue>();
    made->start = start;
    made->end = end;
    made->text = QStringLiteral("Hello");
    return made;
}

TEST(ViewingSampleTest, ReadsTheWindowAtThePositionAndTheNextOnesCues)
{
    test::FakeClock clock;
    std::map<int64_t, std::shared_ptr<WindowView>> views;
    auto ready = std::make_shared<WindowView>(1, true, clock);
    ready->setPhase(WindowPhase::ready);
    // This cue covers 31 to 33, so position 32 shows it while 34 is in the same window with no cue
    // showing.
    ready->cues = {cue(31, 33)};
    auto quiet = std::make_shared<WindowView>(2, true, clock);
    quiet->setPhase(WindowPhase::noSpeech);
    // A cue that starts in window 2's time but was delivered with window 3.
    auto late = std::make_shared<WindowView>(3, true, clock);
    late->setPhase(WindowPhase::extracting);
    late->cues = {cue(89, 91)};
    views = {{1, ready}, {2, quiet}, {3, late}};

    ViewingPlayerState player;
    player.duration = 600;
    player.playing = true;

    struct Case {
        double position;
        int64_t window;
        // Empty when the map has no view for the window, as for position 5 in window 0.
        std::optional<QString> phase;
        bool hasCues;
        bool showing;
    };
    // A position that is not a number must fall back to window 0 rather than reach an index
    // calculation.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case &c : {Case{32, 1, QStringLiteral("ready"), true, true},
                          Case{34, 1, QStringLiteral("ready"), true, false},
                          Case{89.5, 2, QStringLiteral("no_speech"), false, true},
                          Case{5, 0, std::nullopt, false, false},
                          Case{nan, 0, std::nullopt, false, false}}) {
        player.position = c.position;
        const ViewingSample s = sampleAt(views, player);
        EXPECT_EQ(s.windowIndex, c.window) << c.position;
        EXPECT_EQ(s.phase, c.phase) << c.position;
        EXPECT_EQ(s.hasCues, c.hasCues) << c.position;
        EXPECT_EQ(s.cueShowing, c.showing) << c.position;
    }
    player.duration = 0; // unknown duration: window 0
    player.position = 32;
    EXPECT_EQ(sampleAt(views, player).windowIndex, 0);
}

} // namespace
} // namespace vx
