// The controls part alone, without a player: the volume and mute, the captions and the controls
// in the screen's shared look, the flash, and going back from the event loop.
#include "src/ui/player/player_controls_part.h"

#include "src/store/preferences_store.h"
#include "src/ui/player/controls_fade.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/seek_bar.h"
#include "tests/ui/player/player_parts_support.h"

#include <QCoreApplication>
#include <QEnterEvent>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::PartsRig;

TEST(PlayerControlsPart, VolumeIsClampedStoredAndFlashedAndMuteKeepsIt)
{
    PartsRig rig;
    rig.addStatus();
    PlayerControlsPart part(*rig.context, rig.layer);
    int changes = 0;
    QObject::connect(rig.context.get(), &PlayerScreenContext::changed, [&] { ++changes; });

    part.setVolume(150, true);
    EXPECT_EQ(part.volume(), 100.0);
    EXPECT_EQ(rig.preferences->getDouble(QString::fromLatin1(kVolumePreference)), 100.0);
    EXPECT_TRUE(rig.context->status()->state().flashText->endsWith(u"100%"_qs));
    part.setVolume(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(part.volume(), 100.0) << "a value that is no number keeps the volume";
    part.setVolume(42.4);
    EXPECT_EQ(part.volume(), 42.0);

    part.toggleMute();
    EXPECT_TRUE(part.muted());
    EXPECT_EQ(part.volume(), 42.0);
    part.setVolume(50);
    EXPECT_FALSE(part.muted()) << "a new volume unmutes";
    EXPECT_GE(changes, 4);

    // The next screen starts with the stored volume.
    PartsRig next;
    next.preferences->setDouble(QString::fromLatin1(kVolumePreference), 250);
    next.addStatus();
    PlayerControlsPart restored(*next.context, next.layer);
    restored.restoreVolume();
    EXPECT_EQ(restored.volume(), 100.0);
}

TEST(PlayerControlsPart, CaptionsAndControlsLiveInTheSharedLook)
{
    PartsRig rig;
    rig.addStatus();
    PlayerControlsPart part(*rig.context, rig.layer);
    int overlays = 0;
    QObject::connect(rig.context.get(), &PlayerScreenContext::overlayStale, [&] { ++overlays; });

    part.toggleCaptions();
    EXPECT_TRUE(rig.context->look().captionsHidden);
    EXPECT_EQ(overlays, 1);
    EXPECT_TRUE(rig.context->status()->state().flashText.has_value());
    part.toggleCaptions();
    EXPECT_FALSE(rig.context->look().captionsHidden);

    part.toggleControls();
    EXPECT_FALSE(rig.context->look().controlsVisible);
    EXPECT_EQ(overlays, 3) << "the captions move with the controls' edge";
    part.showControls();
    EXPECT_TRUE(rig.context->look().controlsVisible);
    // The captions keep clear of the controls' bar, whose height the part tells.
    EXPECT_EQ(part.controlsInset(), part.controls()->barHeight());

    // Without a player nothing plays, so a seek is neither sent nor counted.
    part.togglePlay();
    part._userSeek(std::chrono::seconds(5));
    EXPECT_TRUE(rig.reports.controls.empty());
    EXPECT_EQ(part.shownPosition(), 0);
}

TEST(PlayerControlsPart, APendingWindowPulsesOnlyWhileTheControlsCanBeSeen)
{
    PartsRig rig;
    rig.addStatus();
    PlayerControlsPart part(*rig.context, rig.layer);
    rig.playback()->duration = 120;
    rig.captionMarks()->marks = {{0, 30, true}, {30, 60, false}};
    part.refresh();
    SeekBar *bar = part.seekBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->pulsing());
    part.toggleControls();
    ASSERT_FALSE(rig.context->look().controlsVisible);
    part.refresh(); // what the screen does on the context's change
    EXPECT_TRUE(bar->pulsing()) << "it pulses on while the controls fade";
    ASSERT_TRUE(test::waitUntil([&] { return part.fade()->outOfSight(); }));
    EXPECT_DOUBLE_EQ(part.fade()->opacity(), 0.0);
    // Transparent controls are still painted over: a running pulse would repaint the bar and the
    // picture beneath it on every animation frame.
    EXPECT_FALSE(bar->pulsing());
    const QColor rested = bar->pendingColor();
    part.refresh(); // the screen refreshes the controls while they are out of sight
    EXPECT_FALSE(bar->pulsing());
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(bar->pendingColor(), rested);

    part.showControls();
    part.refresh();
    EXPECT_FALSE(part.fade()->outOfSight());
    EXPECT_TRUE(bar->pulsing()) << "it pulses again as soon as the controls start to show";

    // Once nothing is pending the pulse stays off either way.
    rig.captionMarks()->marks = {{0, 60, true}};
    part.refresh();
    EXPECT_FALSE(bar->pulsing());
}

// The pointer rests where the bar is as the video opens: the bar hears it enter and never leave.
// The hover bubble stands on the window above the controls, so it must go the moment the controls
// start to fade (and stay away while the position moves on), come back with them, and go with
// the bar whenever the bar is hidden.
TEST(PlayerControlsPart, TheHoverBubbleGoesWithTheControls)
{
    PartsRig rig;
    rig.addStatus();
    PlayerControlsPart part(*rig.context, rig.layer);
    rig.playback()->duration = 120;
    part.refresh();
    rig.layer->setGeometry(0, 0, 640, 360);
    rig.screen.show();
    SeekBar *bar = part.seekBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return bar->isVisible() && bar->width() > 100; }));
    const QPointF at(bar->width() / 2.0, bar->height() / 2.0);
    QEnterEvent enter(at, at, bar->mapToGlobal(at));
    QCoreApplication::sendEvent(bar, &enter);
    ASSERT_FALSE(bar->hoverBubbleText().isEmpty());

    part.toggleControls();
    part.refresh(); // what the screen does on the context's change
    ASSERT_FALSE(rig.context->look().controlsVisible);
    EXPECT_EQ(bar->hoverBubbleText(), QString()) << "gone as the fade starts, not after it";
    ASSERT_TRUE(test::waitUntil([&] { return part.fade()->outOfSight(); }));
    bar->setPosition(std::chrono::seconds(30));
    EXPECT_EQ(bar->hoverBubbleText(), QString()) << "a new position does not bring it back";
    EXPECT_TRUE(bar->hoverBubbleRect().isEmpty());

    part.showControls();
    part.refresh();
    EXPECT_FALSE(bar->hoverBubbleText().isEmpty()) << "the pointer still rests on the bar that shows again";

    // A bar taken off the screen (its row hidden) takes its bubble along.
    bar->parentWidget()->hide();
    EXPECT_TRUE(bar->hoverBubbleRect().isEmpty());
    bar->parentWidget()->show();
    EXPECT_FALSE(bar->hoverBubbleRect().isEmpty());
}

TEST(PlayerControlsPart, GoingBackCountsTheControlAndAsksFromTheEventLoop)
{
    PartsRig rig;
    rig.addStatus();
    PlayerControlsPart part(*rig.context, rig.layer);
    part.backToLibrary(u"key"_qs);
    EXPECT_EQ(rig.reports.controls, std::vector<QString>{u"back_to_library key"_qs});
    EXPECT_EQ(rig.backs, 0) << "never from inside the handler that asked";
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.backs, 1);

    // A disposed screen neither counts nor goes back.
    part.dispose();
    rig.context->markDisposed();
    part.backToLibrary(u"key"_qs);
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.backs, 1);
    EXPECT_EQ(rig.reports.controls.size(), 1u);
}

} // namespace
} // namespace vx
