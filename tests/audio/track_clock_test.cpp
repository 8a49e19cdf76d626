// Embedded subtitle cues and the player's clock: a cue read from the file must start when the
// player, counting its own time, shows that subtitle.
#include "player/player.h"
#include "src/media/byte_range_source.h"
#include "src/media/mkv_text_tracks.h"
#include "src/media/mp4_text_tracks.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// Where the player, counting its own time, says the subtitle shown at `at` seconds starts.
double playerSubtitleStart(const QString &path, double at)
{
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
    EXPECT_TRUE(test::waitUntil([&] { return loaded; }));
    test::runTask(
        player->commandAsync({QStringLiteral("seek"), QString::number(at), QStringLiteral("absolute+exact")}));
    QVariant subStart;
    EXPECT_TRUE(test::waitUntil([&] {
        try { // unavailable until the subtitle at that time is decoded
            subStart = test::runTask(player->getPropertyAsync(QStringLiteral("sub-start")));
        } catch (const std::exception &) {
            return false;
        }
        return subStart.isValid() && !subStart.isNull();
    }));
    const QVariant position = test::runTask(player->getPropertyAsync(QStringLiteral("time-pos")));
    EXPECT_NEAR(position.toDouble(), at, 0.2);
    test::runTask(player->dispose());
    return subStart.toDouble();
}

TEST(TrackClock, CuesAgreeWithThePlayersClock)
{
    struct Case {
        const char *fixture;
        int64_t firstStartMs;
    };
    // The "offset" files store every time 1.978 s later, as a file cut from a broadcast does. The
    // player counts a Matroska file's time from its first cluster; the MP4 one's text track starts
    // at 0 with an empty sample, so there the file itself starts at 0.
    const Case cases[] = {
        {"tracks_offset.mkv", 1000},
        {"tracks_srt.mkv", 1000},
        {"tracks_text.mp4", 1000},
        {"tracks_offset.mp4", 2978},
    };
    VX_REQUIRE_FIXTURE("tracks_offset.mkv");
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    VX_REQUIRE_FIXTURE("tracks_text.mp4");
    VX_REQUIRE_FIXTURE("tracks_offset.mp4");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        const QString path = test::fixturePath(QString::fromLatin1(c.fixture));
        const auto tracks = test::runTask(readLocalTextTracks(path));
        ASSERT_EQ(tracks.size(), 1u);
        ASSERT_FALSE(tracks[0].cues.empty());
        const TimedText &first = tracks[0].cues[0];
        EXPECT_EQ(first.text, "Hello world");
        EXPECT_EQ(first.startMs, c.firstStartMs);
        const double subStart = playerSubtitleStart(path, (first.startMs + 500) / 1000.0);
        EXPECT_NEAR(subStart * 1000, double(first.startMs), 1.0);
    }
}

} // namespace
} // namespace vx
