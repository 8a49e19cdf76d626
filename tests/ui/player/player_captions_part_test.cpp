// The captions part alone: it feeds the overlay and the timeline, tells the controls, and stops
// with the screen.
#include "src/ui/player/player_captions_part.h"

#include "src/i18n/ui_text.h"
#include "tests/translate/session_harness.h"
#include "tests/ui/player/player_parts_support.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::PartsRig;

TEST(PlayerCaptionsPart, AFeedRefreshesTheMarksAndTellsTheControlsUntilTheScreenGoes)
{
    PartsRig rig;
    rig.addStatus();
    int insets = 0;
    PlayerCaptionsPart::Neighbours neighbours;
    neighbours.controlsInset = [&] {
        ++insets;
        return 48;
    };
    PlayerCaptionsPart part(*rig.context, rig.layer, std::move(neighbours));
    int fed = 0;
    // The timeline shows the marks of a session's windows.
    test::SessionHarness h;
    rig.playback()->duration = 95;
    rig.translation()->session = h.trackSession(95);
    rig.context->translationFacts().session->openWindow(0, true);
    part.refresh();
    ASSERT_FALSE(rig.context->captionFacts().marks.empty());
    rig.translation()->session.reset();
    for (const auto &made : h.sessions)
        made->dispose();
    insets = 0;
    QObject::connect(&part, &PlayerCaptionsPart::fed, [&] { ++fed; });

    // Without a session the timeline has no marks, whatever it showed before.
    part.refresh();
    EXPECT_EQ(fed, 1);
    EXPECT_TRUE(rig.context->captionFacts().marks.empty());
    EXPECT_EQ(insets, 1) << "the captions ask where the controls' bar ends";

    // Refreshed from the context's signal as the screen wires it.
    QObject::connect(rig.context.get(), &PlayerScreenContext::overlayStale, &part, &PlayerCaptionsPart::refresh);
    rig.context->refreshOverlay();
    EXPECT_EQ(fed, 2);

    rig.context->markDisposed();
    part.refresh();
    EXPECT_EQ(fed, 2);
}

// Hovering a part already played, whose captions were ready, still says so after the session
// let go of its window; a new session starts from nothing.
TEST(PlayerCaptionsPart, WindowsSeenReadyStayMarkedUntilANewSession)
{
    PartsRig rig;
    rig.addStatus();
    PlayerCaptionsPart part(*rig.context, rig.layer);
    test::SessionHarness h;
    rig.playback()->duration = 180;
    rig.translation()->session = h.trackSession(180);
    TranslationSession &session = *rig.context->translationFacts().session;
    session.setPhase(*session.openWindow(0, true), WindowPhase::ready);
    session.setPhase(*session.openWindow(1, true), WindowPhase::noSpeech);
    part.refresh();
    const auto statusAt = [&](double seconds) {
        return seekStatusText(true, rig.context->captionFacts().marks, secondsToMicros(seconds));
    };
    EXPECT_EQ(statusAt(10), UiText::segmentStatus(SegmentStatus::ready));
    EXPECT_EQ(statusAt(40), UiText::segmentStatus(SegmentStatus::ready));

    // The session runs window 0 again (its view starts over) and forgets window 1.
    session.openWindow(0, true);
    std::erase_if(const_cast<std::map<int64_t, WindowViewPtr> &>(session.windows()),
                  [](const auto &entry) { return entry.first == 1; });
    part.refresh();
    EXPECT_EQ(statusAt(10), UiText::segmentStatus(SegmentStatus::ready));
    EXPECT_EQ(statusAt(40), UiText::segmentStatus(SegmentStatus::ready));
    EXPECT_EQ(statusAt(70), UiText::segmentStatus(SegmentStatus::none));
    EXPECT_EQ(part.seenReady(), (std::set<int64_t>{0, 1}));

    // A new session: only what it holds counts.
    rig.translation()->session = h.trackSession(180);
    rig.context->translationFacts().session->openWindow(0, true);
    part.refresh();
    EXPECT_TRUE(part.seenReady().empty());
    EXPECT_EQ(statusAt(10), UiText::segmentStatus(SegmentStatus::pending));
    EXPECT_EQ(statusAt(40), UiText::segmentStatus(SegmentStatus::none));
    rig.translation()->session.reset();
    for (const auto &made : h.sessions)
        made->dispose();
}

} // namespace
} // namespace vx
