// The libmpv player component: typed and text properties, replies matched by id, observed
// properties, log messages, disposal that fails pending work, and many create/dispose cycles
// while the UI thread keeps busy (run it under the asan preset too).
#include "player/player.h"

#include "base/local_path.h"
#include "player/mpv_node.h"
#include "player/native_players.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <mpv/client.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Player> headlessPlayer(std::optional<QString> logLevel = std::nullopt, bool drawSubtitles = true)
{
    auto player = std::make_unique<Player>();
    PlayerConfig config;
    config.title = QStringLiteral("vx-test");
    config.logLevel = logLevel;
    config.drawSubtitles = drawSubtitles;
    player->configure(config);
    player->setOption(QStringLiteral("vid"), QStringLiteral("no"));
    player->setOption(QStringLiteral("ao"), QStringLiteral("null"));
    player->initialize();
    return player;
}

TEST(MpvNode, RoundTripsNestedValues)
{
    const QVariant cases[] = {
        QVariant(),
        QVariant(true),
        QVariant(qlonglong(-42)),
        QVariant(2.5),
        QVariant(QStringLiteral("Grüße")),
        QVariant(QVariantList{}),
        QVariant(QVariantMap{}),
        QVariant(QVariantList{QStringLiteral("a"), qlonglong(1), QVariantList{false, QVariantMap{{"k", 0.25}}}}),
        QVariant(QVariantMap{{"list", QVariantList{qlonglong(1), qlonglong(2)}},
                             {"map", QVariantMap{{"deep", QVariantMap{{"text", QStringLiteral("x")}}}}},
                             {"none", QVariant()}}),
    };
    for (const QVariant &value : cases) {
        mpv::NodeBuilder node(value);
        EXPECT_EQ(mpv::toVariant(*node.node()), value) << value.toString().toStdString();
    }
    // Integers of any width arrive as 64-bit values; string lists as lists of strings.
    mpv::NodeBuilder small(QVariant(int(7)));
    EXPECT_EQ(mpv::toVariant(*small.node()), QVariant(qlonglong(7)));
    mpv::NodeBuilder strings(QVariant(QStringList{"a", "b"}));
    EXPECT_EQ(mpv::toVariant(*strings.node()), QVariant(QVariantList{QStringLiteral("a"), QStringLiteral("b")}));
}

TEST(Player, PropertiesAndCommandsAreMatchedToTheirReplies)
{
    auto player = headlessPlayer();
    test::runTask(player->setPropertyAsync(QStringLiteral("volume"), QStringLiteral("50")));
    EXPECT_EQ(test::runTask(player->getPropertyStringAsync(QStringLiteral("volume"))).toDouble(), 50.0);
    test::runTask(player->setPropertyAsync(QStringLiteral("volume"), QVariant(42.5)));
    EXPECT_EQ(test::runTask(player->getPropertyAsync(QStringLiteral("volume"))), QVariant(42.5));

    // A map through a key-value option and back.
    const QVariantMap opts{{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b c"), QStringLiteral("x,y")}};
    test::runTask(player->setPropertyAsync(QStringLiteral("script-opts"), QVariant(opts)));
    EXPECT_EQ(test::runTask(player->getPropertyAsync(QStringLiteral("script-opts"))), QVariant(opts));

    // Several requests in flight resolve each to its own reply.
    auto many = [](Player *p) -> QCoro::Task<QStringList> {
        auto a = p->getPropertyStringAsync(QStringLiteral("volume"));
        auto b = p->getPropertyStringAsync(QStringLiteral("mute"));
        auto c = p->getPropertyStringAsync(QStringLiteral("title"));
        QStringList out;
        out << co_await std::move(a) << co_await std::move(b) << co_await std::move(c);
        co_return out;
    };
    const QStringList values = test::runTask(many(player.get()));
    EXPECT_EQ(values.value(0).toDouble(), 42.5);
    EXPECT_EQ(values.value(1), QStringLiteral("no"));
    EXPECT_EQ(values.value(2), QStringLiteral("vx-test"));

    try {
        test::runTask(player->setPropertyAsync(QStringLiteral("no-such-property"), QStringLiteral("1")));
        ADD_FAILURE() << "no error";
    } catch (const PlayerError &e) {
        EXPECT_EQ(e.code(), MPV_ERROR_PROPERTY_NOT_FOUND);
    }
    EXPECT_THROW(test::runTask(player->commandAsync({QStringLiteral("no-such-command")})), PlayerError);
    EXPECT_THROW(player->setOption(QStringLiteral("no-such-option"), QStringLiteral("1")), PlayerError);
    test::runTask(player->dispose());
}

TEST(Player, ObservedPropertiesAndLogMessagesArriveOnTheUiThread)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    auto player = headlessPlayer(QStringLiteral("warn"));
    std::optional<double> duration;
    bool loaded = false;
    std::vector<PlayerLogMessage> logs;
    std::vector<PlayerEndFile> ends;
    QObject::connect(player.get(), &Player::propertyChanged, [&](PlayerProperty p, const QVariant &v) {
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        if (p == PlayerProperty::duration && v.isValid())
            duration = v.toDouble();
    });
    QObject::connect(player.get(), &Player::fileLoaded, [&] { loaded = true; });
    QObject::connect(player.get(), &Player::logMessage, [&](const PlayerLogMessage &m) { logs.push_back(m); });
    QObject::connect(player.get(), &Player::fileEnded, [&](const PlayerEndFile &e) { ends.push_back(e); });
    player->observe(PlayerProperty::duration);
    player->observe(PlayerProperty::duration); // once is enough

    test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("yes")));
    test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
    ASSERT_TRUE(test::waitUntil([&] { return loaded && duration; }));
    EXPECT_NEAR(*duration, 95.0, 0.1);

    // A missing file fails with an error line.
    test::runTask(player->loadFileAsync(QStringLiteral("/no-such-dir/missing.mp4")));
    ASSERT_TRUE(test::waitUntil([&] { return !ends.empty() && ends.back().reason == MPV_END_FILE_REASON_ERROR; }));
    ASSERT_TRUE(test::waitUntil([&] {
        return std::any_of(logs.begin(), logs.end(),
                           [](const PlayerLogMessage &m) { return m.level == QLatin1String("error"); });
    }));
    for (const auto &m : logs)
        EXPECT_FALSE(m.text.endsWith(QLatin1Char('\n')));
    test::runTask(player->dispose());
}

// The throttle is judged on a clock of the test's own, the one it reads: a loaded machine that
// holds the UI thread up between an update going out and the test seeing it cannot make two updates
// look closer together than the throttle let them out.
TEST(Player, PositionUpdatesAreThrottledAndTheLatestArrives)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    test::FakeClock clock;
    auto player = headlessPlayer();
    constexpr int64_t kIntervalMs = 100;
    player->setPositionThrottle(std::chrono::milliseconds(kIntervalMs), clock);
    // Each update that went out: when, on the throttle's clock, and its value.
    std::vector<std::pair<int64_t, QVariant>> out;
    bool widthSeen = false;
    QObject::connect(player.get(), &Player::propertyChanged, [&](PlayerProperty p, const QVariant &v) {
        if (p == PlayerProperty::timePos)
            out.emplace_back(clock.monotonicMs(), v);
        if (p == PlayerProperty::videoWidth)
            widthSeen = true;
    });
    for (PlayerProperty p : {PlayerProperty::timePos, PlayerProperty::pausedForCache, PlayerProperty::videoWidth,
                             PlayerProperty::speed, PlayerProperty::volume, PlayerProperty::coreIdle})
        player->observe(p);
    const auto reported = [&] { return player->lastValue(PlayerProperty::timePos); };
    test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));

    // Half a second of playback is many reports from libmpv, and no time on the throttle's clock:
    // only the first went out.
    ASSERT_TRUE(test::waitUntil([&] { return reported().isValid() && reported().toDouble() >= 0.5; }));
    EXPECT_EQ(out.size(), 1u);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const size_t before = out.size();
        clock.advance(kIntervalMs - 1);
        EXPECT_EQ(out.size(), before) << "out before its interval ended";
        clock.advance(1);
        ASSERT_EQ(out.size(), before + 1) << "held back past its interval";
        EXPECT_EQ(out.back().second, reported()) << "the latest report, not the first held back";
        const double at = reported().toDouble();
        ASSERT_TRUE(test::waitUntil([&] { return reported().toDouble() > at; }));
        EXPECT_EQ(out.size(), before + 1) << "more went out within one interval";
    }
    test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("yes")));
    // The value that stopped inside an interval still arrives when the interval ends.
    ASSERT_TRUE(test::waitUntil([&] {
        clock.advance(kIntervalMs);
        return out.back().second == reported();
    }));
    for (size_t i = 1; i < out.size(); ++i)
        EXPECT_GE(out[i].first - out[i - 1].first, kIntervalMs) << "updates " << i - 1 << " and " << i;
    EXPECT_TRUE(widthSeen); // the headless player has no video: width is reported as none
    EXPECT_FALSE(player->lastValue(PlayerProperty::speed).isNull());
    test::runTask(player->dispose());
}

// A position that goes out at once while a held-back one still waits for its flush (the flush ran
// late: the machine was busy, or asleep) starts a new interval, and the one held back waits for its
// end rather than going out at the flush's old time.
TEST(Player, APositionThatWentOutAtOnceRestartsTheIntervalOfTheOneHeldBack)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    test::FakeClock clock;
    auto player = headlessPlayer();
    constexpr int64_t kIntervalMs = 100;
    player->setPositionThrottle(std::chrono::milliseconds(kIntervalMs), clock);
    std::vector<int64_t> out;
    QObject::connect(player.get(), &Player::propertyChanged, [&](PlayerProperty p, const QVariant &) {
        if (p == PlayerProperty::timePos)
            out.push_back(clock.monotonicMs());
    });
    player->observe(PlayerProperty::timePos);
    const auto reported = [&] { return player->lastValue(PlayerProperty::timePos); };
    test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
    ASSERT_TRUE(test::waitUntil([&] { return !out.empty() && reported().isValid(); }));
    const auto nextReport = [&] {
        const double at = reported().toDouble();
        return test::waitUntil([&] { return reported().toDouble() > at; });
    };

    // Held back, with its flush due at the interval's end.
    clock.advance(kIntervalMs / 2);
    ASSERT_TRUE(nextReport());
    ASSERT_EQ(out.size(), 1u);
    // The machine sleeps past the interval's end: the flush has time left to sleep, and the next
    // report finds the interval over and goes out at once.
    clock.jump(kIntervalMs);
    ASSERT_TRUE(test::waitUntil([&] { return out.size() == 2u; }));
    // Held back again, behind the flush that is still asleep.
    ASSERT_TRUE(nextReport());
    clock.advance(kIntervalMs / 2);
    EXPECT_EQ(out.size(), 2u) << "out " << out.back() - out[1] << " ms after the one before";
    clock.advance(kIntervalMs / 2);
    ASSERT_EQ(out.size(), 3u) << "held back past its interval";
    EXPECT_EQ(out[2] - out[1], kIntervalMs);
    test::runTask(player->dispose());
}

TEST(Player, NoBuiltInScriptIsLoaded)
{
    // Every script runs as a client of its own; a headless player with no bindings needs none.
    auto player = std::make_unique<Player>();
    PlayerConfig config;
    config.logLevel = QStringLiteral("debug");
    player->configure(config);
    std::vector<QString> loaded;
    QObject::connect(player.get(), &Player::logMessage, [&](const PlayerLogMessage &m) {
        // "Loading lua script @stats.lua...", or the same for any other script kind.
        if (m.text.startsWith(QLatin1String("Loading ")) && m.text.contains(QLatin1String(" script ")))
            loaded.push_back(m.text);
    });
    player->initialize();
    // Whatever was going to load has announced itself once a round trip comes back.
    test::runTask(player->getPropertyStringAsync(QStringLiteral("mpv-version")));
    test::waitUntil([] { return false; }, 300ms);
    EXPECT_TRUE(loaded.empty()) << (loaded.empty() ? std::string() : loaded.front().toStdString());
    test::runTask(player->dispose());
}

// A file with a default subtitle track: the player picks it unless told to draw no subtitles
// (the screen paints its own captions, and the file's would show under them).
TEST(Player, SubtitlesAreLeftUnselectedWhenThePlayerDrawsNone)
{
    VX_REQUIRE_FIXTURE("tracks_two.mkv");
    for (const bool draw : {true, false}) {
        auto player = headlessPlayer(std::nullopt, draw);
        std::optional<double> duration;
        QObject::connect(player.get(), &Player::propertyChanged, [&](PlayerProperty p, const QVariant &v) {
            if (p == PlayerProperty::duration && v.isValid())
                duration = v.toDouble();
        });
        player->observe(PlayerProperty::duration);
        test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("yes")));
        test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("tracks_two.mkv"))));
        ASSERT_TRUE(test::waitUntil([&] { return duration.has_value(); }));
        const QString sid = test::runTask(player->getPropertyStringAsync(QStringLiteral("sid")));
        if (draw)
            EXPECT_NE(sid, QStringLiteral("no"));
        else
            EXPECT_EQ(sid, QStringLiteral("no"));
        test::runTask(player->dispose());
    }
}

TEST(Player, AFileNameThatLooksLikeAProtocolIsLoadedAsAFile)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    // "memory://speech.mp4" relative to the working folder is the file "memory:/speech.mp4"; given
    // to libmpv as it is, it would play the text after "memory://" as the media.
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("memory:")));
    ASSERT_TRUE(QFile::copy(test::fixturePath(QStringLiteral("speech.mp4")),
                            dir.filePath(QStringLiteral("memory:/speech.mp4"))));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    auto player = headlessPlayer();
    std::optional<double> duration;
    QObject::connect(player.get(), &Player::propertyChanged, [&](PlayerProperty p, const QVariant &v) {
        if (p == PlayerProperty::duration && v.isValid())
            duration = v.toDouble();
    });
    player->observe(PlayerProperty::duration);
    test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("yes")));
    test::runTask(player->loadFileAsync(QStringLiteral("memory://speech.mp4")));
    QDir::setCurrent(previous);
    ASSERT_TRUE(test::waitUntil([&] { return duration.has_value(); }));
    EXPECT_NEAR(*duration, 95.0, 0.1);
    test::runTask(player->dispose());
}

TEST(Player, AFileWhoseNameIsNotUtf8Plays)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    // A Latin-1 name from an old disk: the bytes on disk are the name, there is no text for it.
    QTemporaryDir dir;
    const QByteArray name = QFile::encodeName(dir.path()) + "/caf\xe9-\xff.mp4";
    QFile source(test::fixturePath(QStringLiteral("speech.mp4")));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);

    auto player = headlessPlayer();
    std::optional<double> duration;
    QObject::connect(player.get(), &Player::propertyChanged, [&](PlayerProperty p, const QVariant &v) {
        if (p == PlayerProperty::duration && v.isValid())
            duration = v.toDouble();
    });
    player->observe(PlayerProperty::duration);
    test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("yes")));
    test::runTask(player->loadFileAsync(localPathText(name)));
    ASSERT_TRUE(test::waitUntil([&] { return duration.has_value(); }));
    EXPECT_NEAR(*duration, 95.0, 0.1);
    test::runTask(player->dispose());
}

TEST(Player, DisposalFailsPendingWorkAndLaterCalls)
{
    auto player = headlessPlayer();
    std::optional<QString> outcome;
    auto pending = [](Player *p, std::optional<QString> &out) -> QCoro::Task<void> {
        try {
            co_await p->getPropertyStringAsync(QStringLiteral("volume"));
            out = QStringLiteral("value");
        } catch (const PlayerDisposed &) {
            out = QStringLiteral("disposed");
        }
    };
    auto waiting = pending(player.get(), outcome);
    bool streamEnded = false;
    QObject::connect(player.get(), &Player::disposeStarted, [&] { streamEnded = true; });
    auto disposal = player->dispose();
    EXPECT_TRUE(player->isDisposed());
    EXPECT_EQ(player->nativeHandle(), nullptr);
    EXPECT_TRUE(streamEnded);
    test::runTask(std::move(disposal));
    test::runTask(std::move(waiting));
    EXPECT_EQ(outcome, QStringLiteral("disposed"));
    EXPECT_THROW(test::runTask(player->setPropertyAsync(QStringLiteral("volume"), QStringLiteral("1"))),
                 PlayerDisposed);
    EXPECT_THROW(player->observe(PlayerProperty::pause), PlayerDisposed);
    test::runTask(player->dispose()); // again: nothing more to do
}

TEST(Player, ManyCreateDisposeCyclesWithABusyUiThread)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    const QString file = test::fixturePath(QStringLiteral("speech.mp4"));
    int beats = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&beats] { ++beats; });
    heartbeat.start(1);

    for (int cycle = 0; cycle < 24; ++cycle) {
        auto player = headlessPlayer(QStringLiteral("debug"));
        player->observe(PlayerProperty::timePos);
        player->observe(PlayerProperty::trackList);
        int events = 0;
        QObject::connect(player.get(), &Player::propertyChanged, [&events] { ++events; });
        QObject::connect(player.get(), &Player::logMessage, [&events] { ++events; });
        // Work in flight, never awaited: its replies arrive (or not) after the player is gone.
        auto load = player->loadFileAsync(file);
        auto read = player->getPropertyAsync(QStringLiteral("track-list"));
        QElapsedTimer spin;
        spin.start();
        while (spin.elapsed() < cycle % 4 * 5)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        switch (cycle % 3) {
        case 0: // awaited disposal
            test::runTask(player->dispose());
            player.reset();
            break;
        case 1: // dropped without disposal: the destructor winds the core down on a worker
            player.reset();
            break;
        case 2: { // disposal started, object dropped before it finished
            auto done = player->dispose();
            player.reset();
            test::runTask(std::move(done));
            break;
        }
        }
        // Let late wakeups and posted drains find nothing to touch.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 5)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    EXPECT_GT(beats, 0);
}

TEST(Player, AHandlerMayDeleteThePlayerMidDrain)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    auto player = headlessPlayer(QStringLiteral("debug"));
    bool deleted = false;
    QObject::connect(player.get(), &Player::fileStarted, [&] {
        player.reset(); // more events of this drain are still waiting
        deleted = true;
    });
    auto load = player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4")));
    ASSERT_TRUE(test::waitUntil([&] { return deleted; }));
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 50)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The load was answered before the file started, or fails with the disposal: either is fine.
    try {
        test::runTask(std::move(load));
    } catch (const PlayerDisposed &) {}
}

class ThrowingWakeup final : public NativeWakeup {
public:
    ThrowingWakeup() : NativeWakeup(nullptr) {}
    void detach() override { throw std::runtime_error("cannot"); }
};

TEST(NativePlayers, RegistryDetachesLivePlayers)
{
    EXPECT_EQ(NativePlayers::detachAll(), 0);
    auto a = headlessPlayer();
    auto b = headlessPlayer();
    QObject notAPlayer;
    NativePlayers::track(a.get());
    NativePlayers::track(b.get());
    NativePlayers::track(&notAPlayer);
    NativePlayers::track(a.get()); // again: replaces the hook
    EXPECT_EQ(NativePlayers::size(), 2);

    // A disposed player counts without a call; a hook that throws is skipped.
    test::runTask(b->dispose());
    QObject thrower;
    NativePlayers::trackWakeup(&thrower, std::make_shared<ThrowingWakeup>());
    EXPECT_EQ(NativePlayers::detachAll(), 2);
    EXPECT_EQ(NativePlayers::size(), 3);

    EXPECT_TRUE(NativePlayers::untrack(a.get()));
    EXPECT_TRUE(NativePlayers::untrack(b.get()));
    EXPECT_TRUE(NativePlayers::untrack(&thrower));
    EXPECT_FALSE(NativePlayers::untrack(&notAPlayer));
    EXPECT_EQ(NativePlayers::size(), 0);

    // A detached player is still usable; it only stops waking the UI thread.
    test::runTask(a->dispose());
}

} // namespace
} // namespace vx
