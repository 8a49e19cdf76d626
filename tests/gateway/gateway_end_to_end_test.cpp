// The player and the extractor reach an HLS stream only through the gateway.
#include "gateway_test_support.h"
#include "src/audio/audio_extractor.h"

#include <QTemporaryDir>

#include <mpv/client.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;
using namespace vx::test;
using namespace std::chrono_literals;

namespace {

// Plays `url` headless to its end; "eof" when it played through, else how the file ended.
// The player holds the last frame at the end, so the position read there is where playback really
// ended: observed positions come coalesced, and a loaded machine could see the last one seconds
// before the end.
QString playToEnd(const QUrl &url, double *lastPosition)
{
    mpv_handle *mpv = mpv_create();
    // Null outputs let the player run without a display or sound device, and with ytdl off mpv's
    // youtube-dl hook stays away from the address.
    mpv_set_option_string(mpv, "vo", "null");
    mpv_set_option_string(mpv, "ao", "null");
    mpv_set_option_string(mpv, "ytdl", "no");
    mpv_set_option_string(mpv, "terminal", "no");
    // Far faster than real time: the stream is 40 s long.
    mpv_set_option_string(mpv, "untimed", "yes");
    // At 50 times, 40 s of stream come to 0.8 s of playing time.
    mpv_set_option_string(mpv, "speed", "50");
    mpv_set_option_string(mpv, "audio-display", "no");
    mpv_set_option_string(mpv, "keep-open", "yes");
    mpv_initialize(mpv);
    // With keep-open, playing through sends no END_FILE; it shows as this flag turning true. An
    // END_FILE seen below therefore means the file stopped some other way.
    mpv_observe_property(mpv, 1, "eof-reached", MPV_FORMAT_FLAG);
    // The command holds a bare pointer into these bytes, so they need a name that outlives the
    // call.
    const QByteArray address = url.toEncoded();
    const char *command[] = {"loadfile", address.constData(), nullptr};
    mpv_command(mpv, command);
    QString reason;
    waitUntil(
        [&] {
            // A timeout of 0 polls without blocking, so the test's event loop keeps turning
            // between looks. When the queue is empty mpv returns an event of type NONE, not null,
            // and that ends the loop.
            while (mpv_event *event = mpv_wait_event(mpv, 0)) {
                if (event->event_id == MPV_EVENT_NONE)
                    break;
                if (event->event_id == MPV_EVENT_PROPERTY_CHANGE) {
                    auto *property = static_cast<mpv_event_property *>(event->data);
                    // While the property has no value yet its format is NONE and there is no flag
                    // to read, so the format is checked first.
                    if (property->format == MPV_FORMAT_FLAG && *static_cast<int *>(property->data)) {
                        // Written only at a true end; otherwise the caller's starting value stays.
                        mpv_get_property(mpv, "time-pos", MPV_FORMAT_DOUBLE, lastPosition);
                        reason = QStringLiteral("eof");
                        return true;
                    }
                }
                if (event->event_id == MPV_EVENT_END_FILE) {
                    const auto *end = static_cast<mpv_event_end_file *>(event->data);
                    // The event's data lasts only until the next mpv_wait_event, so it is turned
                    // into text at once, such as "end-file:4:loading failed".
                    reason = QStringLiteral("end-file:%1:%2")
                                 .arg(end->reason)
                                 .arg(QString::fromUtf8(mpv_error_string(end->error)));
                    return true;
                }
            }
            return false;
        },
        120s);
    // After a timeout the reason is still empty, which the caller's comparison with "eof" reports
    // as a failure.
    mpv_terminate_destroy(mpv);
    return reason;
}

} // namespace

TEST(GatewayEndToEnd, PlayerAndExtractorThroughTheGateway)
{
    VX_REQUIRE_FIXTURE("hls/master.m3u8");
    FakeUpstream upstream(fixturePath(QStringLiteral(".")));
    GatewayHarness harness;
    const QUrl master = upstream.url(QStringLiteral("hls/master.m3u8"));
    const auto source = harness.addSource(QStringLiteral("hls"), master);
    const QUrl url = harness.urlOf(source, master, QStringLiteral("index.m3u8"), QStringLiteral("client=player"));

    double position = 0;
    const QString ended = playToEnd(url, &position);
    EXPECT_EQ(ended, QStringLiteral("eof"));
    // The position is that of the last frame shown, a little before the stream's end, so 5 s of
    // slack are left.
    EXPECT_GT(position, 35.0) << "played through the 40 s stream";
    EXPECT_EQ(source->diagnostics.gatewayErrors, 0);
    EXPECT_GT(source->diagnostics.servedBytes, 0);
    EXPECT_GE(upstream.requests(QStringLiteral("hls/v0_006.ts")), 1) << "the highest variant's last segment";
    EXPECT_EQ(upstream.requests(QStringLiteral("hls/v1_000.ts")), 0) << "the other variant is never fetched";

    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    auto extractor = AudioExtractor::create(scratch.path(), {}, [](const QString &) {});
    // Same source and same master as the player had; only the client in the query differs.
    const QUrl extractUrl
        = harness.urlOf(source, master, QStringLiteral("index.m3u8"), QStringLiteral("client=extract"));
    const AudioExtractor::Pcm pcm = runTask(extractor->extract(extractUrl.toString(QUrl::FullyEncoded), {0, 30},
                                                               std::nullopt, nullptr, nullptr, RuntimePolicy()),
                                            120s);
    // 30 s at 16000 samples a second are 480000 samples; 5% may be missing, so at least 456000
    // must come.
    EXPECT_GE(pcm.size(), size_t(30 * 16000 * 0.95));
    // Silence of the right length would pass the size check alone. A level of 1000 is about 3% of
    // the 16-bit full scale of 32767.
    const bool audible = std::any_of(pcm.begin(), pcm.end(), [](int16_t s) { return std::abs(s) > 1000; });
    EXPECT_TRUE(audible) << "the tone came through";
    // The lowest-bandwidth variant of this master is the English audio-only one.
    EXPECT_GE(upstream.requests(QStringLiteral("hls/ven_000.ts")), 1) << "the extractor reads the lowest variant";
    // The upstream's counts run from the start of the test, so this zero covers the player and the
    // extractor together.
    EXPECT_EQ(upstream.requests(QStringLiteral("hls/v1_000.ts")), 0);

    // These totals also span both clients, since they went through one gateway.
    const auto stats = harness.gateway->stats().toJson();
    EXPECT_GT(stats["servedRequests"].get<int64_t>(), 10);
    EXPECT_GT(stats["upstreamBytes"].get<int64_t>(), 0);
    EXPECT_GT(stats["cacheHits"].get<int64_t>(), 0);
    std::printf("gateway stats: %s\n", stats.dump().c_str());
}
