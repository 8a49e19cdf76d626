// The typed facade over a real headless player on a generated clip: reads, writes, change
// signals, one-off reads, a failed file, and a facade that outlives its player.
#include "player/player_facade.h"

#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vx {
namespace {

// The facade gets only a raw pointer from the caller's unique_ptr, so each test keeps this player
// and runs dispose() to its end before the pointer goes out of scope.
std::unique_ptr<Player> headlessPlayer()
{
    auto player = std::make_unique<Player>();
    PlayerConfig config;
    config.title = QStringLiteral("vx-test");
    config.logLevel = QStringLiteral("error");
    // The test that plays to the end needs the file to stay loaded there: it still asks for
    // endReached() and switches the video off after the last frame.
    config.keepOpen = true;
    config.audioOutput = QStringLiteral("null");
    player->configure(config);
    // Decoded as fast as it goes, so the end comes quickly.
    player->setOption(QStringLiteral("untimed"), QStringLiteral("yes"));
    // The configuration and the extra option above are handed over first, so the core starts with
    // them already in place.
    player->initialize();
    return player;
}

TEST(PlayerFacade, TracksOfTheListAreTyped)
{
    // The entries mimic mpv's track list: numeric ids, and keys simply absent when the file
    // doesn't tell them. Each entry leaves out different keys.
    const QVariantList list{
        QVariantMap{{"type", "video"}, {"id", qlonglong(1)}, {"codec", "h264"}, {"albumart", false}},
        QVariantMap{{"type", "audio"}, {"id", qlonglong(2)}, {"lang", "ja"}, {"title", "Main"}, {"selected", true}},
        QVariantMap{{"type", "sub"}, {"id", qlonglong(3)}},
        QVariantMap{{"type", "video"}, {"id", qlonglong(4)}, {"albumart", true}},
        QVariantMap{{"type", "data"}},
    };
    const std::vector<PlayerTrack> tracks = playerTracksOf(list);
    // An assertion rather than an expectation, because the indexes below would run past the end of
    // a shorter vector.
    ASSERT_EQ(tracks.size(), 5u);
    EXPECT_EQ(tracks[0].kind, PlayerTrack::Kind::video);
    EXPECT_EQ(tracks[0].id, u"1"_qs);
    EXPECT_EQ(tracks[0].codec, u"h264"_qs);
    EXPECT_EQ(tracks[1].kind, PlayerTrack::Kind::audio);
    EXPECT_EQ(tracks[1].language, u"ja"_qs);
    EXPECT_EQ(tracks[1].title, u"Main"_qs);
    EXPECT_TRUE(tracks[1].selected);
    EXPECT_EQ(tracks[2].kind, PlayerTrack::Kind::subtitle);
    EXPECT_TRUE(tracks[3].albumArt);
    // A track of an unlisted type, here even without an id, is kept as other and not dropped, so
    // positions still match those of the list.
    EXPECT_EQ(tracks[4].kind, PlayerTrack::Kind::other);
    // Neither an invalid variant nor one of the wrong type is an error; both give no tracks.
    EXPECT_TRUE(playerTracksOf(QVariant()).empty());
    EXPECT_TRUE(playerTracksOf(QVariant(u"not a list"_qs)).empty());
}

TEST(PlayerFacade, TypedReadsWritesAndSignalsFollowARealPlayer)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    auto player = headlessPlayer();
    PlayerFacade facade(player.get());
    facade.observeAll();

    // The optionals start empty, so a wait can tell "no signal yet" from a reported value.
    std::optional<double> duration;
    std::optional<double> speed;
    std::optional<double> volume;
    std::optional<double> lastPosition;
    bool paused = false;
    bool ended = false;
    int tracksChanges = 0;
    int sizeChanges = 0;
    int starts = 0;
    QObject::connect(&facade, &PlayerFacade::durationChanged, [&](std::optional<double> d) { duration = d; });
    QObject::connect(&facade, &PlayerFacade::speedChanged, [&](std::optional<double> s) { speed = s; });
    QObject::connect(&facade, &PlayerFacade::volumeChanged, [&](std::optional<double> v) { volume = v; });
    QObject::connect(&facade, &PlayerFacade::positionChanged, [&](std::optional<double> p) { lastPosition = p; });
    QObject::connect(&facade, &PlayerFacade::pausedChanged, [&](bool p) { paused = p; });
    // Latched: once the end was signalled, a later false can't clear it before waitUntil looks.
    QObject::connect(&facade, &PlayerFacade::endReachedChanged, [&](bool e) { ended = ended || e; });
    QObject::connect(&facade, &PlayerFacade::tracksChanged, [&] { ++tracksChanges; });
    QObject::connect(&facade, &PlayerFacade::videoSizeChanged, [&] { ++sizeChanges; });
    QObject::connect(&facade, &PlayerFacade::fileStarted, [&] { ++starts; });

    EXPECT_TRUE(facade.live());
    // Nothing is loaded yet, so the position has no value, and playing() is false although nobody
    // has paused.
    EXPECT_FALSE(facade.position());
    EXPECT_FALSE(facade.playing());

    // Paused before the load: with "untimed" set, the clip could otherwise run to its end while
    // the checks below still look at its start.
    test::runTask(facade.setPaused(true));
    test::runTask(facade.loadFile(test::fixturePath(QStringLiteral("speech.mp4"))));
    // Duration, video size and track list arrive as separate changes in no promised order, so all
    // three are awaited before anything below dereferences them.
    ASSERT_TRUE(test::waitUntil([&] { return duration && facade.videoWidth() && facade.trackIds().audio.size(); }));
    EXPECT_NEAR(*duration, 95.0, 0.1);
    EXPECT_NEAR(*facade.duration(), 95.0, 0.1);
    EXPECT_TRUE(paused);
    EXPECT_TRUE(facade.paused());
    EXPECT_FALSE(facade.playing());
    // One load gives exactly one start, while track and size changes may be signalled several
    // times during opening, hence the lower bounds below.
    EXPECT_EQ(starts, 1);
    EXPECT_GE(tracksChanges, 1);
    EXPECT_GE(sizeChanges, 1);
    EXPECT_GT(*facade.videoWidth(), 0);
    EXPECT_GT(*facade.videoHeight(), 0);
    int audioTracks = 0;
    for (const PlayerTrack &track : facade.tracks())
        audioTracks += track.kind == PlayerTrack::Kind::audio;
    EXPECT_EQ(audioTracks, 1);

    // One-off reads name the tracks in play and their codecs.
    EXPECT_EQ(test::runTask(facade.read(PlayerReading::audioSelection)), u"1"_qs);
    // The names depend on the codec and on the mpv build, so only their presence is checked.
    EXPECT_FALSE(test::runTask(facade.read(PlayerReading::audioCodecName)).isEmpty());
    EXPECT_FALSE(test::runTask(facade.read(PlayerReading::videoFormat)).isEmpty());
    // A paused file still counts as loaded, so idle reads "no", in mpv's text form of a flag.
    EXPECT_EQ(test::runTask(facade.read(PlayerReading::idle)), u"no"_qs);

    test::runTask(facade.setSpeed(1.5));
    test::runTask(facade.setVolume(40));
    // The tasks end when the writes are answered; the change signals come on their own, so they
    // are awaited too. Exact comparison works because 1.5 and 40 have exact double values.
    ASSERT_TRUE(test::waitUntil([&] { return speed == 1.5 && volume == 40.0; }));
    EXPECT_EQ(facade.speed(), 1.5);
    EXPECT_EQ(facade.volume(), 40.0);
    // Fit and audio track have no check of their own here: a refused write would throw out of
    // runTask and fail the test.
    test::runTask(facade.setFit(PlayerFit::cover));
    test::runTask(facade.setAudioTrack(u"1"_qs));

    // Still paused, so the position stays where the seek lands. 90 of 95 seconds also leaves just
    // a short stretch to play to the end.
    test::runTask(facade.seekTo(90));
    ASSERT_TRUE(test::waitUntil([&] { return lastPosition && std::abs(*lastPosition - 90) < 1.0; }));
    EXPECT_NEAR(*facade.position(), 90, 1.0);

    // Played to the end, the last frame stays up and the end is reported.
    test::runTask(facade.setPaused(false));
    ASSERT_TRUE(test::waitUntil([&] { return ended; }));
    EXPECT_TRUE(facade.endReached());
    // playing() is more than "not paused was asked for": at the end it is false even though
    // setPaused(false) was the last request.
    EXPECT_FALSE(facade.playing());

    test::runTask(facade.turnOffVideo());
    EXPECT_EQ(test::runTask(facade.read(PlayerReading::videoSelection)), u"no"_qs);
    // The facade is declared after the player and so is destroyed before it; disposal is finished
    // here while both still exist.
    test::runTask(player->dispose());
}

TEST(PlayerFacade, AFailedFileIsToldWithItsCode)
{
    auto player = headlessPlayer();
    PlayerFacade facade(player.get());
    std::optional<int> failed;
    QObject::connect(&facade, &PlayerFacade::fileFailed, [&](int error) { failed = error; });
    // The task itself ends without throwing for a missing file; the failure comes later, through
    // fileFailed.
    test::runTask(facade.loadFile(QStringLiteral("/no-such-dir/missing.mp4")));
    ASSERT_TRUE(test::waitUntil([&] { return failed.has_value(); }));
    // libmpv's error codes are negative; which one it is isn't pinned down.
    EXPECT_LT(*failed, 0);
    test::runTask(player->dispose());
}

TEST(PlayerFacade, CacheSettingsGoOutTogetherAndTheFirstRefusalThrows)
{
    auto player = headlessPlayer();
    PlayerFacade facade(player.get());
    PlayerCacheSettings settings;
    settings.networkTimeoutSeconds = QStringLiteral("7");
    settings.cacheSeconds = QStringLiteral("45");
    test::runTask(facade.applyCacheSettings(settings));
    // Read back as a number, since mpv may write the text differently from "45", for example with
    // decimals.
    EXPECT_EQ(test::runTask(player->getPropertyStringAsync(QStringLiteral("cache-secs"))).toDouble(), 45.0);
    EXPECT_EQ(test::runTask(player->getPropertyStringAsync(QStringLiteral("network-timeout"))).toDouble(), 7.0);

    // A refused value in the middle throws; the writes around it were still answered, so
    // nothing is left waiting.
    settings.networkTimeoutSeconds = QStringLiteral("9");
    // cache-secs takes a number, so mpv refuses this text, while the values before and after it
    // are valid.
    settings.cacheSeconds = QStringLiteral("not a number");
    settings.maxBackBytes = QStringLiteral("16MiB");
    EXPECT_THROW(test::runTask(facade.applyCacheSettings(settings)), PlayerError);
    // Nothing is rolled back: the timeout went from 7 to 9 although the call threw.
    EXPECT_EQ(test::runTask(player->getPropertyStringAsync(QStringLiteral("network-timeout"))).toDouble(), 9.0);
    // The write after the refused one went out as well: "16MiB" reads back as 16777216 bytes.
    EXPECT_EQ(test::runTask(player->getPropertyStringAsync(QStringLiteral("demuxer-max-back-bytes"))).toLongLong(),
              16 * 1024 * 1024);
    test::runTask(player->dispose());
}

TEST(PlayerFacade, ADisposedOrGonePlayerRefusesWritesAndReadsNothing)
{
    auto player = headlessPlayer();
    PlayerFacade facade(player.get());
    facade.observeAll();
    test::runTask(player->dispose());
    // The Player object still exists here; disposal alone ends live().
    EXPECT_FALSE(facade.live());
    EXPECT_THROW(test::runTask(facade.setPaused(true)), PlayerDisposed);
    EXPECT_THROW(test::runTask(facade.seekTo(1)), PlayerDisposed);
    EXPECT_THROW(test::runTask(facade.read(PlayerReading::idle)), PlayerDisposed);

    // Now the object itself goes while the facade stays, so the facade must notice it and not keep
    // a dangling pointer.
    player.reset();
    EXPECT_EQ(facade.player(), nullptr);
    // Getters answer with empty or false values when the player is gone, whereas writes throw the
    // same PlayerDisposed as after a disposal.
    EXPECT_FALSE(facade.position());
    EXPECT_FALSE(facade.duration());
    EXPECT_FALSE(facade.paused());
    EXPECT_FALSE(facade.playing());
    EXPECT_TRUE(facade.tracks().empty());
    EXPECT_THROW(test::runTask(facade.setVolume(10)), PlayerDisposed);
}

} // namespace
} // namespace vx
