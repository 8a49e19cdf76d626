// Player metadata reads, track lists and the error categories of libmpv messages.
#include "player/player_metadata.h"

#include "player/player.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

// A hand-driven stream: values, an error or the end are pushed by the test.
struct FakeStream {
    // Holds a value only while a reader is subscribed, which is how the tests see that a
    // subscription was given up.
    std::optional<StreamSink<int>> sink;
    // Counts subscriptions ever made; cancelling one doesn't lower it.
    int subscriptions = 0;

    PlayerStream<int> stream()
    {
        // The lambda and the subscription's cancel callback both keep this pointer, so the
        // FakeStream must outlive every read made from it.
        return [this](StreamSink<int> s) {
            sink = std::move(s);
            ++subscriptions;
            return std::make_unique<StreamSubscription>([this] { sink.reset(); });
        };
    }
    void push(int v)
    {
        // A value pushed with nobody subscribed is dropped, not stored. That is what makes a late
        // subscription show up as a lost value.
        if (sink)
            sink->onValue(v);
    }
    bool subscribed() const { return sink.has_value(); }
};

// A coroutine with its answer ready, so a plain lambda can serve as beforeRead.
QCoro::Task<bool> answer(bool value)
{
    co_return value;
}

TEST(ReadPlayerMetadata, FirstAcceptedValueEndOrError)
{
    FakeStream fake;
    auto positive = [](const int &v) { return v > 0; };

    // A value pushed while beforeRead runs is not lost.
    auto before = [&fake]() -> QCoro::Task<bool> {
        // Both values are pushed before beforeRead has even answered: 0 fails the test v > 0, 7
        // passes it, so the read gives 7. Had the read subscribed after beforeRead, both would be
        // gone.
        fake.push(0);
        fake.push(7);
        co_return true;
    };
    EXPECT_EQ(test::runTask(readPlayerMetadata<int>(fake.stream(), positive, before)), 7);
    EXPECT_FALSE(fake.subscribed());

    // beforeRead answering false gives nothing and leaves no subscription.
    EXPECT_EQ(test::runTask(readPlayerMetadata<int>(fake.stream(), positive, [] { return answer(false); })),
              std::nullopt);
    EXPECT_FALSE(fake.subscribed());

    // The end of the stream before an accepted value gives nothing.
    QTimer::singleShot(0, [&fake] {
        // The timer fires from the event loop that runTask turns, when the read has already
        // subscribed. -1 is refused, so the subscription still stands when onDone is called on it.
        fake.push(-1);
        fake.sink->onDone();
    });
    EXPECT_EQ(test::runTask(readPlayerMetadata<int>(fake.stream(), positive)), std::nullopt);

    // The stream's error, and an error of the test, are thrown.
    QTimer::singleShot(0, [&fake] { fake.sink->onError(std::make_exception_ptr(std::runtime_error("stream broke"))); });
    EXPECT_THROW(test::runTask(readPlayerMetadata<int>(fake.stream(), positive)), std::runtime_error);
    // The value 3 is pushed just to have the test function called; its logic_error must travel out
    // of the read.
    QTimer::singleShot(0, [&fake] { fake.push(3); });
    EXPECT_THROW(test::runTask(readPlayerMetadata<int>(
                     fake.stream(), [](const int &) -> bool { throw std::logic_error("bad test"); })),
                 std::logic_error);
    // An error ends the subscription just as a value does.
    EXPECT_FALSE(fake.subscribed());

    // A time-out throws and cancels the subscription.
    EXPECT_THROW(test::runTask(readPlayerMetadata<int>(fake.stream(), positive, {}, 20ms)), TimeoutError);
    EXPECT_FALSE(fake.subscribed());
    // One subscription per read: the value 7, beforeRead answering false, the end, the stream's
    // error, the test's error and the time-out make six. The false answer counts too, since
    // subscribing comes before beforeRead.
    EXPECT_EQ(fake.subscriptions, 6);
    // The waiter left inside the time-out is resumed on the next turn of the loop.
    QCoreApplication::processEvents();
}

TEST(ReadPlayerMetadata, TheDurationArrivesWhileTheFileOpens)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    Player player;
    PlayerConfig config;
    player.configure(config);
    // Turns off the selection of a video track, not its listing: the track list checked below
    // still names video track 1.
    player.setOption(QStringLiteral("vid"), QStringLiteral("no"));
    player.setOption(QStringLiteral("ao"), QStringLiteral("null"));
    // Keeps the clip from playing out, so the same open file serves the later reads.
    player.setOption(QStringLiteral("pause"), QStringLiteral("yes"));
    player.initialize();
    Player *p = &player;
    const QString file = test::fixturePath(QStringLiteral("speech.mp4"));
    // beforeRead stays open until the duration has been reported, so the value can only be
    // caught by the subscription that stood before it.
    auto open = [p, file]() -> QCoro::Task<bool> {
        // The slot gets a copy of this completer, and completing the copy is what wakes the future
        // awaited below.
        Completer<void> seen;
        QMetaObject::Connection c
            = QObject::connect(p, &Player::propertyChanged, [seen](PlayerProperty id, const QVariant &v) mutable {
                  // An invalid value means the duration isn't known at that moment, which must not
                  // count as seen.
                  if (id == PlayerProperty::duration && v.isValid())
                      seen.complete();
              });
        // The connection above is made before loading, or a duration reported during the load
        // could be missed and the wait below would not end.
        co_await p->loadFileAsync(file);
        co_await seen.future();
        QObject::disconnect(c);
        co_return true;
    };
    // The lambda `open` is a coroutine whose captures live in the lambda object, not in its frame;
    // as a named local it stays alive until runTask returns.
    const auto duration = test::runTask(readPlayerMetadata<double>(
        playerDurationStream(p), [](const double &d) { return d > 0; }, open));
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, 95.0, 0.1);

    // No beforeRead this time: the file is already open, and the wait for its tracks is limited to
    // 10 seconds.
    const auto tracks
        = test::runTask(readPlayerMetadata<PlayerTracks>(playerTracksStream(p), playerTracksKnown, {}, 10s));
    ASSERT_TRUE(tracks);
    EXPECT_EQ(tracks->audio, QStringList{"1"});
    EXPECT_EQ(tracks->video, QStringList{"1"});

    // Disposal ends the stream.
    auto pending = readPlayerMetadata<double>(playerDurationStream(p), [](const double &d) { return d > 1000; });
    // Disposal is started while the read is still pending. The read must then give nothing, not
    // throw, and disposal is run to its end before the player leaves scope.
    auto disposal = player.dispose();
    EXPECT_EQ(test::runTask(std::move(pending)), std::nullopt);
    test::runTask(std::move(disposal));
}

TEST(PlayerTracks, KnownAndLackingAudio)
{
    // In PlayerTracks the video ids come first, then the audio ids.
    struct Case {
        PlayerTracks tracks;
        bool known;
        bool lackAudio;
    };
    // "auto" and "no" are choices, not tracks, so a list holding just these isn't known yet.
    // Lacking audio needs known tracks: the third row has video "1" and no real audio id, while
    // the empty first row lacks nothing because nothing is known.
    const Case cases[] = {
        {{{}, {}}, false, false},
        {{{"auto", "no"}, {"auto", "no"}}, false, false},
        {{{"auto", "no", "1"}, {"auto", "no"}}, true, true},
        {{{}, {"2"}}, true, false},
        {{{"1"}, {"no", "1"}}, true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(playerTracksKnown(c.tracks), c.known)
            << c.tracks.video.join(',').toStdString() << "|" << c.tracks.audio.join(',').toStdString();
        EXPECT_EQ(playerTracksLackAudio(c.tracks), c.lackAudio);
    }
    const QVariantList list{
        QVariantMap{{"type", "video"}, {"id", qlonglong(1)}}, QVariantMap{{"type", "audio"}, {"id", qlonglong(1)}},
        QVariantMap{{"type", "audio"}, {"id", qlonglong(2)}}, QVariantMap{{"type", "sub"}, {"id", qlonglong(1)}}};
    // Numeric ids become text in list order, and the subtitle entry goes into neither list.
    EXPECT_EQ(playerTracksFrom(list), (PlayerTracks{{"1"}, {"1", "2"}}));
}

TEST(MpvErrorCategory, FirstMatchingRuleWins)
{
    struct Case {
        const char *message;
        std::optional<QString> prefix;
        const char *category;
    };
    // Several rows fit more than one rule and so fix their order. "Could not open audio device:
    // failed to open file" is audio_output, not open_failed, and "Hardware decoding failed" from
    // vd is hwdec_failed, not video_decode_error. Keep such rows when rules are added or moved.
    const Case cases[] = {
        {"Failed to recognize file format.", QStringLiteral("cplayer"), "unrecognized_format"},
        {"Unrecognized file format", std::nullopt, "unrecognized_format"},
        {"Format not supported", std::nullopt, "unrecognized_format"},
        {"No video or audio streams selected.", QStringLiteral("cplayer"), "no_streams"},
        {"no streams found", std::nullopt, "no_streams"},
        {"Failed to initialize a decoder for codec 'hevc'.", QStringLiteral("vd"), "video_codec_unsupported"},
        {"Failed to initialize a decoder for codec 'hevc'.", std::nullopt, "video_codec_unsupported"},
        {"Failed to initialize a decoder for codec 'eac3'.", QStringLiteral("ad"), "audio_codec_unsupported"},
        {"Could not open codec.", QStringLiteral("ad"), "audio_codec_unsupported"},
        {"No decoder found", QStringLiteral("vd"), "video_codec_unsupported"},
        {"Hardware decoding failed", QStringLiteral("vd"), "hwdec_failed"},
        {"hwdec init failed", std::nullopt, "hwdec_failed"},
        {"Could not open audio device: failed to open file", QStringLiteral("ao"), "audio_output"},
        {"Failed to initialize audio output", std::nullopt, "audio_output"},
        {"video_out init failed", std::nullopt, "video_output"},
        {"Error opening/initializing the selected video output (--vo).", std::nullopt, "video_output"},
        {"Failed to open /x.mp4.", QStringLiteral("cplayer"), "open_failed"},
        {"Cannot open file '/x': No such file or directory", QStringLiteral("file"), "open_failed"},
        {"Permission denied", QStringLiteral("file"), "access_denied"},
        {"Access denied", std::nullopt, "access_denied"},
        {"Error while decoding audio", QStringLiteral("ad"), "audio_decode_error"},
        {"Error while decoding frame", QStringLiteral("vd"), "video_decode_error"},
        {"decoding error", QStringLiteral("ffmpeg"), "decode_error"},
        {"audio pipeline failure", QStringLiteral("cplayer"), "audio_output"},
        {"audio pipeline failure", QStringLiteral("ad"), "audio_decode_error"},
        {"something", QStringLiteral("vd"), "video_decode_error"},
        {"something", QStringLiteral("stream"), "stream_error"},
        {"something", QStringLiteral("file"), "stream_error"},
        {"something", QStringLiteral("ffmpeg"), "network_error"},
        {"something", QStringLiteral("ffmpeg/demuxer"), "mpv_error"},
        {"something", std::nullopt, "mpv_error"},
    };
    // Rows with the text "something" show what the prefix alone decides. It is compared whole
    // there: "ffmpeg" gives network_error, but "ffmpeg/demuxer" falls through to mpv_error, as
    // does no prefix.
    for (const Case &c : cases) {
        EXPECT_EQ(mpvErrorCategory(QString::fromUtf8(c.message), c.prefix), QString::fromLatin1(c.category))
            << c.message << " / " << c.prefix.value_or(QStringLiteral("-")).toStdString();
    }
}

} // namespace
} // namespace vx
