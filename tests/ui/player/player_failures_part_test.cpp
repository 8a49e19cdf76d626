// The failures part alone over a real headless player: a failed start stops the screen through
// its signal and puts the banner up; a file the player cannot open reaches the banner through
// the player's error stream; the failure logic goes with the part.
#include "src/ui/player/player_failures_part.h"

#include "src/ui/player/playback_failures.h"
#include "tests/ui/player/player_parts_support.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::PartsRig;

// Builds the failures part over a real player with null audio output, and records what the part
// sends out: stop requests are counted in `stops`, marked positions are collected in `marked`. The
// player is configured and initialized before the facade observes it, and the context gets the
// facade before the part is built on that context.
struct FailuresRig : PartsRig {
    FailuresRig()
    {
        PlayerConfig config;
        config.logLevel = QStringLiteral("warn");
        config.audioOutput = QStringLiteral("null");
        player->configure(config);
        player->initialize();
        facade = new PlayerFacade(player.get(), &screen);
        facade->observeAll();
        context->setPlayer(facade);
        addStatus();
        PlayerFailuresPart::Neighbours neighbours;
        neighbours.markPosition = [this](double seconds) { marked.push_back(seconds); };
        neighbours.playbackReported = [] { return false; };
        part = new PlayerFailuresPart(*context, layer, std::move(neighbours));
        QObject::connect(part, &PlayerFailuresPart::stopRequested, [this] { ++stops; });
    }
    // Runs the asynchronous dispose in the destructor body, while the `player` member still
    // exists; members are destroyed only after it.
    ~FailuresRig() { test::runTask(player->dispose()); }

    std::unique_ptr<Player> player = std::make_unique<Player>();
    PlayerFacade *facade = nullptr;
    PlayerFailuresPart *part = nullptr;
    std::vector<double> marked;
    int stops = 0;
};

TEST(PlayerFailuresPart, AFailedStartStopsTheScreenAndPutsTheBannerUp)
{
    FailuresRig rig;
    // Later checks read the banner through the context, so it must hand out this part's own logic.
    ASSERT_EQ(rig.context->failures(), rig.part->logic());
    int changes = 0;
    QObject::connect(rig.context.get(), &PlayerScreenContext::changed, [&] { ++changes; });
    rig.part->initializationFailed(u"initialization"_qs);
    EXPECT_EQ(rig.stops, 1);
    EXPECT_EQ(rig.context->failures()->banner(), UiText::playbackError());
    // At least one, because the number of notifications per failure is not fixed here.
    EXPECT_GE(changes, 1);
    EXPECT_TRUE(rig.marked.empty());
    // Asserted first, since the next line dereferences the result.
    ASSERT_TRUE(rig.markProp(u"playback_error"_qs, u"stage"_qs));
    EXPECT_EQ(*rig.markProp(u"playback_error"_qs, u"stage"_qs), u"initialization"_qs);

    rig.part->release();
    EXPECT_EQ(rig.context->failures(), nullptr);
    rig.part->initializationFailed(u"initialization"_qs);
    // Still 1 from the first failure: after release the second call requests no stop.
    EXPECT_EQ(rig.stops, 1) << "nothing is left to fail";
}

TEST(PlayerFailuresPart, AFileThePlayerCannotOpenReachesTheBanner)
{
    FailuresRig rig;
    test::runTask(rig.facade->loadFile(u"/no-such-dir/missing.mp4"_qs));
    // The error comes through the player's stream, so the banner is waited for instead of being
    // read right after the load.
    ASSERT_TRUE(test::waitUntil([&] { return rig.context->failures()->banner().has_value(); }));
    EXPECT_EQ(rig.context->failures()->banner(), UiText::playbackError());
    EXPECT_TRUE(std::find(rig.marks.begin(), rig.marks.end(), u"playback_error"_qs) != rig.marks.end());
    EXPECT_TRUE(rig.context->failures()->openErrored());
}

} // namespace
} // namespace vx
