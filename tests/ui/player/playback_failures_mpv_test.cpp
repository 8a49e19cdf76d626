// A real file whose video the player cannot decode: its Matroska codec id is patched to one no
// decoder knows. The player's own error is a video-decoder error, the settling finds a video track
// without a decoder, and the sound plays on.
#include "src/ui/player/playback_failures.h"

#include "player/player.h"
#include "player/player_facade.h"
#include "player/player_metadata.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"
#include "tests/ui/player/undecodable_video.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

// The failure seam over the real player, as the screen would adapt it.
class MpvFailurePlayer : public FailurePlayer {
public:
    // Wires the player's signals into plain fields, so the synchronous getters below answer from
    // the last value seen without asking the player. The player is held by reference and must
    // outlive this object.
    explicit MpvFailurePlayer(Player &player) : _player(player), _facade(&player)
    {
        // `_context` is the receiver, so both connections end with this object even though the
        // player lives on. An invalid value, as for a property that is unavailable, counts as 0;
        // an empty track list is ignored, so the tracks of the last non-empty list stay known.
        QObject::connect(&player, &Player::propertyChanged, &_context, [this](PlayerProperty p, const QVariant &v) {
            if (p == PlayerProperty::duration)
                _duration = v.isValid() ? v.toDouble() : 0;
            else if (p == PlayerProperty::timePos)
                _position = v.isValid() ? v.toDouble() : 0;
            else if (p == PlayerProperty::trackList && !v.toList().isEmpty())
                _trackList = v.toList(); // the screen remembers the tracks it was shown
        });
        // Only error and fatal messages become categories, in order of arrival; warnings are
        // dropped here although the test's log level lets them through.
        QObject::connect(&player, &Player::logMessage, &_context, [this](const PlayerLogMessage &m) {
            if (m.level == u"error"_qs || m.level == u"fatal"_qs)
                errorCategories.push_back(mpvErrorCategory(m.text.trimmed(), m.prefix));
        });
        // Observing starts after the handlers are connected, so no first value can be missed.
        for (PlayerProperty p : {PlayerProperty::duration, PlayerProperty::timePos, PlayerProperty::trackList})
            player.observe(p);
    }

    double duration() const override { return _duration; }
    double position() const override { return _position; }
    int videoWidth() const override { return _width; }
    // Height only says whether there is a picture: a width of 1280 gives 1, a width of 0 gives 0.
    int videoHeight() const override { return _width > 0 ? 1 : 0; }
    std::optional<int> audioSampleRate() const override { return std::nullopt; }
    double bufferedSeconds() const override { return 0; }
    bool completed() const override { return false; }
    bool buffering() const override { return false; }
    // Derived from the playhead, not from a pause state: true once a position above 0 was
    // reported.
    bool playing() const override { return _position > 0; }

    QCoro::Task<bool> readIdle() override
    {
        QCoro::Task<QString> reading = readProperty(PlayerReading::idle);
        co_return (co_await std::move(reading)) == u"yes"_qs;
    }
    QCoro::Task<QString> readVideoTrackId() override { return readProperty(PlayerReading::currentVideoTrackId); }
    QCoro::Task<QString> readHardwareDecoder() override { return readProperty(PlayerReading::hardwareDecoder); }
    QCoro::Task<void> turnOffVideo() override
    {
        QCoro::Task<void> writing = _facade.turnOffVideo();
        co_await std::move(writing);
    }
    // Every property read passes through here and refreshes `_width` first, so `videoWidth()` is
    // only as recent as the last read. A failed or non-numeric width read leaves 0, and the
    // requested property is still read.
    QCoro::Task<QString> readProperty(PlayerReading reading)
    {
        // The picture's width follows each read, as the screen's observed width would.
        try {
            QCoro::Task<QString> width = _player.getPropertyStringAsync(u"width"_qs);
            _width = (co_await std::move(width)).toInt();
        } catch (const PlayerError &) {
            _width = 0;
        }
        QCoro::Task<QString> read = _facade.read(reading);
        const QString value = co_await std::move(read);
        co_return value;
    }
    QCoro::Task<void> open(QString uri) override
    {
        // Cleared before loading, otherwise `firstDuration()` could return at once with the
        // previous file's length.
        _duration = 0;
        QCoro::Task<void> loading = _player.loadFileAsync(uri);
        co_await std::move(loading);
    }
    QCoro::Task<std::optional<double>> firstDuration(std::chrono::milliseconds limit) override
    {
        QDeadlineTimer deadline(limit);
        // Polls every 50 ms while the observer fills `_duration`. The field is tested again after
        // the loop, so a length that arrives during the last nap still counts; with a limit of 0 a
        // length already known is returned without waiting.
        while (!(_duration > 0) && !deadline.hasExpired()) {
            QCoro::Task<void> nap = systemClock().sleep(50);
            co_await std::move(nap);
        }
        co_return _duration > 0 ? std::optional<double>(_duration) : std::nullopt;
    }
    QCoro::Task<void> seek(double seconds) override
    {
        // `QString::number` keeps six significant digits, so 1234.5678 is sent as 1234.57.
        QCoro::Task<void> seeking = _player.commandAsync({u"seek"_qs, QString::number(seconds), u"absolute"_qs});
        co_await std::move(seeking);
    }

    bool hasVideoTrack() const
    {
        for (const QVariant &t : _trackList) {
            const QVariantMap track = t.toMap();
            // Cover art is listed as a video track too, but an audio file with a cover has no
            // video to lose.
            if (track.value(u"type"_qs) == u"video"_qs && !track.value(u"albumart"_qs).toBool())
                return true;
        }
        return false;
    }

    std::vector<QString> errorCategories;

private:
    Player &_player;
    PlayerFacade _facade;
    QObject _context;
    double _duration = 0;
    double _position = 0;
    int _width = 0;
    QVariantList _trackList;
};

TEST(PlaybackFailuresWithThePlayer, AVideoWithoutADecoderPlaysItsSound)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    QTemporaryDir dir;
    const QString path = dir.filePath(u"undecodable.mkv"_qs);
    ASSERT_TRUE(test::writeUndecodableVideo(test::fixturePath(u"tracks_srt.mkv"_qs), path));

    Player player;
    PlayerConfig config;
    config.title = u"vx-test"_qs;
    config.logLevel = u"warn"_qs;
    player.configure(config);
    // The null output needs no sound device, yet the playhead still advances, which the end of the
    // test relies on.
    player.setOption(u"ao"_qs, u"null"_qs);
    player.setOption(u"hwdec"_qs, u"no"_qs);
    player.initialize();
    // Created before the file is loaded, so it hears the decoder error and the first track list.
    MpvFailurePlayer seam(player);

    std::vector<std::pair<QString, MetricProps>> marks;
    std::vector<MetricProps> events;
    PlaybackFailureHooks hooks;
    // The hooks capture locals by reference; these are declared before `failures` and so outlive
    // it.
    hooks.mark = [&](const QString &n, const MetricProps &p) { marks.push_back({n, p}); };
    hooks.track = [&](const QString &, const MetricProps &p) { events.push_back(p); };
    hooks.hasVideoTrack = [&] { return seam.hasVideoTrack(); };
    PlaybackFailures failures(path, path, seam, hooks);

    test::runTask(player.loadFileAsync(path));
    ASSERT_TRUE(test::waitUntil(
        [&] { return std::any_of(seam.errorCategories.begin(), seam.errorCategories.end(), isVideoDecoderInitError); },
        15s))
        << "no video-decoder error from the player";
    // Dereferencing is valid because the wait above ended with a match in the list.
    const QString category
        = *std::find_if(seam.errorCategories.begin(), seam.errorCategories.end(), isVideoDecoderInitError);
    EXPECT_EQ(category, u"video_codec_unsupported"_qs);

    const VideoDecodeAfterError outcome = test::runTask(failures.settleVideoDecode(failures.stage(), category), 40s);
    EXPECT_EQ(outcome, VideoDecodeAfterError::failed);
    EXPECT_TRUE(failures.audioOnly() || failures.banner()) << "the notice, or the banner when the reload failed";
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks[0].first, u"video_decode"_qs);
    ASSERT_TRUE(test::waitUntil([&] { return !events.empty(); }));

    // The sound goes on: the playhead keeps moving.
    const double before = seam.position();
    // Half a second of progress past `before` rules out a playhead that merely kept its last
    // value.
    EXPECT_TRUE(test::waitUntil([&] { return seam.position() > before + 0.5; }));
    EXPECT_FALSE(failures.banner());
    ASSERT_TRUE(test::waitUntil([&] { return marks.size() >= 2; }));
    // Compares the value of the last property in the newest mark, so the order of the properties
    // matters here.
    EXPECT_EQ(marks.back().second.back().second, u"audio_only"_qs);
    test::runTask(player.dispose());
}

} // namespace
} // namespace vx
