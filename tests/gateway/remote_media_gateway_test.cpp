// The remote readers through the media gateway, as the application would use them: the text
// tracks of a served Matroska or MP4 file, and the plan of a window of a fragmented MP4 file.
#include "gateway_test_support.h"
#include "protocol/runtime_policy.h"
#include "src/media/fmp4_cursor.h"
#include "src/media/http_byte_range_source.h"
#include "src/media/mp4_text_tracks.h"
#include "src/media/remote_text_tracks.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::FakeUpstream;
using test::GatewayHarness;
using test::runTask;

// Reads fixtures over HTTP through a gateway in front of a fake upstream that serves the fixture
// folder, and checks the results against the same files on disk. Each test asks gatewayUrl for an
// address, which registers a new source for the upstream file and returns the gateway's URL for
// it. The harness is declared after the upstream, so it is destroyed first, while the upstream
// still stands.
struct Served {
    FakeUpstream upstream{test::fixturePath(QStringLiteral("."))};
    GatewayHarness harness;
    int sources = 0;

    QUrl gatewayUrl(const QString &path, const QString &query = {})
    {
        QUrl target = upstream.url(path);
        target.setQuery(query);
        // The counter gives each address its own source name, src1, src2 and so on, so one test
        // can serve several files.
        const auto source = harness.addSource(QStringLiteral("src%1").arg(++sources), target);
        return harness.urlOf(source, target, QStringLiteral("media"));
    }
};

TEST(RemoteMediaGateway, ServedTextTracksAreTheLocalReadersTracks)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    Served served;
    for (const char *name : {"tracks_srt.mkv", "tracks_text.mp4"}) {
        const auto local = runTask(readLocalTextTracks(test::fixturePath(name)));
        // Without this, two empty lists would compare equal below and prove nothing.
        ASSERT_FALSE(local.empty()) << name;
        const QUrl url = served.gatewayUrl(name);
        const auto remote = runTask(
            readRemoteTextTracks(url, systemClock().monotonicMs() + 30000, RuntimePolicy()), 60s);
        EXPECT_EQ(remote, local) << name;
    }
    // An upstream address with its own query keeps it on the way through.
    const QUrl withQuery = served.gatewayUrl(QStringLiteral("tracks_srt.mkv"), QStringLiteral("token=abc"));
    const auto tracks = runTask(readRemoteTextTracks(withQuery, systemClock().monotonicMs() + 30000, RuntimePolicy()), 60s);
    EXPECT_EQ(tracks, runTask(readLocalTextTracks(test::fixturePath("tracks_srt.mkv"))));
}

TEST(RemoteMediaGateway, AWindowOfAServedFragmentedFileIsPlannedThroughRanges)
{
    VX_REQUIRE_FIXTURE("fmp4/long64k.mp4");
    Served served;
    const QUrl url = served.gatewayUrl(QStringLiteral("fmp4/long64k.mp4"));
    std::unique_ptr<HttpByteRangeSource> source = runTask(HttpByteRangeSource::open(url, RuntimePolicy()));
    ASSERT_TRUE(source);
    // The reader borrows this pointer, so the source must outlive each plan and copy made through
    // it.
    HttpByteRangeSource *raw = source.get();
    const Fmp4Reader reader = [raw](int64_t start, int64_t end) { return raw->read(start, end); };
    Fmp4Cursor cursor(source->size());
    // This plan's result is dropped: it puts the cursor at 0 to 30, so that 900 to 930 is a leap.
    runTask(cursor.plan(reader, 0, 30, 60), 60s);
    const Fmp4WindowPlan plan = runTask(cursor.plan(reader, 900, 930, 60), 60s);
    EXPECT_EQ(plan.route, QStringLiteral("jump"));
    const QByteArray local = test::readFileBytes(test::fixturePath("fmp4/long64k.mp4"));
    for (const Fmp4Part &part : plan.parts) {
        // The end is exclusive: a part from 100 to 150 is compared with 50 bytes.
        if (part.copy)
            EXPECT_EQ(runTask(cursor.copy(reader, part.start, part.end)), local.mid(part.start, part.end - part.start));
    }
    source->close();
}

} // namespace
} // namespace vx
