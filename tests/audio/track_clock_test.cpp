// Embedded subtitle cues and the player's clock: a cue read from the file must start when the
// player, counting its own time, shows that subtitle.
#include "player/player.h"
#include "src/media/byte_range_source.h"
#include "src/media/mkv_text_tracks.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(TrackClock, MatroskaCuesAgreeWithThePlayersClockWhenTheFileStartsLate)
{
    VX_REQUIRE_FIXTURE("tracks_offset.mkv");
    const QString path = test::fixturePath("tracks_offset.mkv");
    auto source = FileByteRangeSource::open(path);
    const auto tracks = test::runTask(readMkvTextTracks(*source));
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_FALSE(tracks[0].cues.empty());
    const TimedText& first = tracks[0].cues[0];
    EXPECT_EQ(first, (TimedText{1000, 2500, "Hello world"})) << "stored 1.978 s later in the file";

    // The player's own account of the subtitle shown at a time inside the first cue.
    auto player = std::make_unique<Player>();
    PlayerConfig config;
    config.title = QStringLiteral("vx-test");
    player->configure(config);
    player->setOption(QStringLiteral("vid"), QStringLiteral("no"));
    player->setOption(QStringLiteral("ao"), QStringLiteral("null"));
    player->setOption(QStringLiteral("sid"), QStringLiteral("1"));
    player->setOption(QStringLiteral("pause"), QStringLiteral("yes"));
    player->initialize();
    bool loaded = false;
    QObject::connect(player.get(), &Player::fileLoaded, [&] { loaded = true; });
    test::runTask(player->loadFileAsync(path));
    ASSERT_TRUE(test::waitUntil([&] { return loaded; }));
    const double inside = (first.startMs + 500) / 1000.0;
    test::runTask(player->commandAsync({QStringLiteral("seek"), QString::number(inside), QStringLiteral("absolute+exact")}));
    QVariant subStart;
    ASSERT_TRUE(test::waitUntil([&] {
        try { // unavailable until the subtitle at that time is decoded
            subStart = test::runTask(player->getPropertyAsync(QStringLiteral("sub-start")));
        } catch (const std::exception&) {
            return false;
        }
        return subStart.isValid() && !subStart.isNull();
    }));
    const QVariant position = test::runTask(player->getPropertyAsync(QStringLiteral("time-pos")));
    EXPECT_NEAR(position.toDouble(), inside, 0.2);
    EXPECT_NEAR(subStart.toDouble() * 1000, double(first.startMs), 1.0);
    test::runTask(player->dispose());
}

} // namespace
} // namespace vx
