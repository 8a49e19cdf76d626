/*
 * Checks how text tracks are read over HTTP under a limit on reads and on time. The first tests
 * take the parts alone: telling the container by its first bytes, adding the client parameter to
 * the address, and the wrapper that counts reads and watches the deadline. Then readTextTracksFrom
 * runs over memory, and last readRemoteTextTracks runs against a fake service on loopback. A
 * remote read sends a one-byte probe, then fetches 12 bytes to choose the reader, then lets that
 * reader ask for ranges. Content that cannot be used gives no tracks, while a spent budget or a
 * broken answer throws.
 */
#include "src/media/remote_text_tracks.h"

#include "src/media/ebml_reader.h"
#include "src/media/mp4_text_tracks.h"
#include "tests/media/media_test_util.h"
#include "tests/media/writers/ebml_writer.h"
#include "tests/media/writers/iso_writer.h"
#include "tests/media/writers/memory_source.h"
#include "tests/support/fake_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vx {
namespace {

namespace ebml = test::ebml;
namespace iso = test::iso;
using test::failureCode;
using test::FakeReply;
using test::MemorySource;
using test::RecordedRequest;

// Deadlines are absolute moments on the monotonic clock, not durations, so a negative argument
// gives one that has already passed. The value has meaning only against the same clock, which is
// why the tests hand systemClock() to the wrapper as well.
int64_t inMs(int64_t ms)
{
    return systemClock().monotonicMs() + ms;
}

// One minute, far longer than these reads take, for tests where the deadline should play no part.
constexpr int64_t kFarAhead = 60000;

// Names the budget that ran out. Other standard exceptions come back as text rather than escaping,
// so a failed comparison shows what was thrown instead. Handlers are tried in order, so the budget
// type has to stay ahead of the general one.
std::string budgetOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const RemoteTextBudget &e) {
        EXPECT_EQ(e.what(), "RemoteTextBudget(" + e.budget().toStdString() + ")");
        return e.budget().toStdString();
    } catch (const std::exception &e) {
        return std::string("(other: ") + e.what() + ")";
    }
    return "(no failure)";
}

TEST(TextTrackContainer, SniffsTheSignatureNotTheName)
{
    // The lengths are passed explicitly because several of these literals contain zero bytes.
    // Without a length, QByteArray would stop at the first zero, and the MP4 headers below would
    // be empty.
    EXPECT_EQ(textTrackContainer(QByteArray("\x1A\x45\xDF\xA3", 4)), QStringLiteral("mkv"));
    EXPECT_EQ(textTrackContainer(QByteArray("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81", 12)),
              QStringLiteral("mkv"));
    // The literal is split after \x20 because a hex escape takes every hex digit that follows, and
    // the "f" of "ftyp" is one.
    EXPECT_EQ(textTrackContainer(QByteArray("\0\0\0\x20" "ftypisom", 12)), QStringLiteral("mp4"));
    EXPECT_EQ(textTrackContainer(QByteArray("\0\0\0\x20" "ftyp", 8)), QStringLiteral("mp4"));
    // Near misses: one byte short of each signature, a well-formed box of another type, and plain
    // text.
    for (const QByteArray &other : {QByteArray(), QByteArray("\x1A\x45\xDF", 3), QByteArray("\0\0\0\x20" "fty", 7),
                                    QByteArray("\0\0\0\x20" "moovabcd", 12), QByteArray("WEBVTT\n\n00:0", 12)})
        EXPECT_EQ(textTrackContainer(other), std::nullopt) << other.toHex().toStdString();
}

TEST(RemoteTextExtractAddress, SetsTheClientParameterAndKeepsTheRest)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"http://127.0.0.1:8080/v/file.mkv", "http://127.0.0.1:8080/v/file.mkv?client=extract"},
        // Appending "?client=extract" as text would make "?a=b?client=extract" here.
        {"http://127.0.0.1:8080/v/file.mkv?a=b", "http://127.0.0.1:8080/v/file.mkv?a=b&client=extract"},
        {"http://127.0.0.1:8080/v/file.mkv?client=web&a=%26", "http://127.0.0.1:8080/v/file.mkv?a=%26&client=extract"},
    };
    // The comparison uses the fully encoded form, so %26 has to survive as it is; decoded to "&"
    // it would split the value of "a". In the last case the old client value is replaced, not
    // joined by a second one.
    for (const auto &c : cases)
        EXPECT_EQ(remoteTextExtractAddress(QUrl(QString::fromLatin1(c.in))).toString(QUrl::FullyEncoded),
                  QString::fromLatin1(c.out));
}

TEST(BudgetedByteSource, AllowsOneHundredAndSixtyReadsBeforeTheDeadline)
{
    MemorySource memory(QByteArray(100, 'x'));
    BudgetedByteSource budgeted(memory, inMs(kFarAhead), systemClock());
    EXPECT_EQ(budgeted.size(), 100);
    // Ranges are half-open, so i to i + 1 is one byte, and the remainder keeps them inside the 100
    // bytes. All 160 reads must pass before the 161st is refused.
    for (int i = 0; i < 160; ++i)
        ASSERT_EQ(test::runTask(budgeted.read(i % 100, i % 100 + 1)), "x") << i;
    EXPECT_EQ(budgetOf([&] { test::runTask(budgeted.read(0, 1)); }), "reads");
    // Still 160: the refused read did not reach the wrapped source.
    EXPECT_EQ(memory.ranges.size(), 160u);
    budgeted.close();
    EXPECT_EQ(memory.closes, 0) << "the wrapper never closes what it wraps";

    MemorySource late(QByteArray(10, 'x'));
    // With the deadline already passed, the very first read is refused before the wrapped source
    // is asked.
    BudgetedByteSource passed(late, inMs(-1), systemClock());
    EXPECT_EQ(budgetOf([&] { test::runTask(passed.read(0, 1)); }), "deadline");
    EXPECT_TRUE(late.ranges.empty());
}

// A read that takes its time, and counts how many of its reads have finished.
class SlowSource final : public ByteRangeSource {
public:
    explicit SlowSource(int delayMs) : _delayMs(delayMs) {}
    int64_t size() const override { return 1000; }
    QCoro::Task<QByteArray> read(int64_t start, int64_t end) override
    {
        // Both members are copied into the coroutine before it suspends. The source may be
        // destroyed while the timer runs, so nothing after co_await may touch this; the shared
        // pointer keeps the counter alive for the late increment.
        auto finished = _finished;
        const int delay = _delayMs;
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(delay);
        co_await timer;
        ++*finished;
        co_return QByteArray(int(end - start), 'y');
    }
    void close() override {}
    // Shared, so that the test can read the count after the source itself is gone.
    std::shared_ptr<int> _finished = std::make_shared<int>(0);

private:
    int _delayMs;
};

TEST(BudgetedByteSource, AbandonsAReadRunningAtTheDeadline)
{
    // The read needs 600 ms and the deadline falls after 100 ms, so it is still running when the
    // wrapper gives up.
    auto slow = std::make_unique<SlowSource>(600);
    const auto finished = slow->_finished;
    {
        auto budgeted = std::make_unique<BudgetedByteSource>(*slow, inMs(100), systemClock());
        EXPECT_EQ(budgetOf([&] { test::runTask(budgeted->read(0, 10)); }), "deadline");
        // Zero shows that the wrapper returned at the deadline without waiting for the read to
        // finish.
        EXPECT_EQ(*finished, 0);
    }
    // The reader and its wrapper are gone; the abandoned read ends on its own without harm.
    slow.reset();
    // The suspended read wakes after its source was destroyed and still counts itself, which works
    // because it kept its own copies.
    EXPECT_TRUE(test::waitUntil([&] { return *finished == 1; }));
}

TEST(ReadTextTracksFrom, ShortOrUnknownFilesGiveNoTracks)
{
    for (const QByteArray &bytes : {QByteArray("0123456789"), QByteArray("\x1A\x45\xDF", 3), QByteArray()}) {
        MemorySource memory(bytes);
        EXPECT_TRUE(test::runTask(readTextTracksFrom(memory, inMs(kFarAhead))).empty());
        // One read, the signature check, and then nothing more. Its range is cut to the size of
        // the file, so ten bytes give 0 to 10 and an empty file gives 0 to 0.
        ASSERT_EQ(memory.ranges.size(), 1u);
        EXPECT_EQ(memory.ranges[0], std::make_pair(int64_t(0), int64_t(bytes.size())));
    }
}

// Track number 1 here must match the number passed to simpleBlock in the tests below, since that
// is how a block names its track.
const QByteArray kOneTextTrack =
    ebml::element(ebml::ids::tracks, ebml::trackEntry({1, 17, QStringLiteral("S_TEXT/UTF8"), {}, {}, {}}));

TEST(ReadTextTracksFrom, PassesTheRemoteLimitsToTheReaders)
{
    // The first of the 41 clusters has text and the rest are empty, so it is the number of
    // clusters that goes over the limit. The failure is the Matroska reader's own code, not the
    // wrapper's read budget.
    QByteArray clusters;
    for (int i = 0; i < 41; ++i)
        clusters += ebml::cluster(i * 1000, i == 0 ? ebml::simpleBlock(1, 0, "x") : QByteArray());
    MemorySource mkv(ebml::file(kOneTextTrack + clusters));
    EXPECT_EQ(failureCode([&] { test::runTask(readTextTracksFrom(mkv, inMs(kFarAhead))); }), "mkv_budget");

    iso::Track text;
    for (int i = 0; i < 145; ++i)
        text.samples.push_back({iso::tx3g("s"), 100});
    iso::Movie movie;
    movie.tracks = {text};
    MemorySource mp4(iso::build(movie));
    EXPECT_EQ(failureCode([&] { test::runTask(readTextTracksFrom(mp4, inMs(kFarAhead))); }), "mp4_budget");

    // 144 samples pass.
    text.samples.pop_back();
    movie.tracks = {text};
    MemorySource fits(iso::build(movie));
    // These reads also fit the wrapper's 160: one for the signature, three box headers, the movie
    // box, and one for each of the 144 samples make 149.
    const auto tracks = test::runTask(readTextTracksFrom(fits, inMs(kFarAhead)));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].cues.size(), 144u);
}

TEST(ReadTextTracksFrom, ALayoutNeedingMoreThanTheReadBudgetFails)
{
    // Each padding element is longer than the reader's window, so every header it skips to
    // costs a read of its own.
    QByteArray padding;
    // 200 elements need more reads than the 160 allowed, so the budget ends before the cluster
    // with the text is reached.
    for (int i = 0; i < 200; ++i)
        padding += ebml::element(ebml::ids::void_, QByteArray(kEbmlWindowBytes + 100, '\0'));
    MemorySource mkv(ebml::file(kOneTextTrack + padding + ebml::cluster(0, ebml::simpleBlock(1, 0, "x"))));
    EXPECT_EQ(budgetOf([&] { test::runTask(readTextTracksFrom(mkv, inMs(kFarAhead))); }), "reads");
    EXPECT_EQ(mkv.ranges.size(), 160u) << "the sniff is read 1 of 160";
}

// Served files over loopback, answered as a static file server answers ranges.
class RemoteTextTracksTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a service.
    void SetUp() override { ASSERT_TRUE(service.start()); }

    // The handler runs after this function has returned, so it captures the bytes and the delay by
    // value.
    QUrl serve(const QString &path, const QByteArray &bytes, int delayAfterProbeMs = 0)
    {
        service.setHandler("GET", path, [bytes, delayAfterProbeMs](const RecordedRequest &r) {
            FakeReply reply = test::rangedReply(bytes, r);
            // The one-byte probe is answered at once and the delay applies to the later ranges. A
            // deadline test then runs out of time during a real read, not during the probe.
            if (r.header("range") != "bytes=0-0")
                reply.delayMs = delayAfterProbeMs;
            return reply;
        });
        return service.baseUrl().resolved(QUrl(path));
    }

    // The default deadline is worked out anew at each call, so every read gets the full minute.
    std::vector<EmbeddedTextTrack> read(const QUrl &address, int64_t deadlineMs = inMs(kFarAhead))
    {
        return test::runTask(readRemoteTextTracks(address, deadlineMs, RuntimePolicy()));
    }

    test::FakeService service;
};

TEST_F(RemoteTextTracksTest, ReadsMatroskaAndMp4FixturesAsTheLocalReaderDoes)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    VX_REQUIRE_FIXTURE("tracks_text.mp4");
    for (const char *name : {"tracks_srt.mkv", "tracks_text.mp4", "tracks_text_faststart.mp4"}) {
        const QString path = test::fixturePath(QString::fromLatin1(name));
        const auto local = test::runTask(readLocalTextTracks(path));
        ASSERT_FALSE(local.empty()) << name;
        // The service keeps requests from earlier rounds; clearing them makes the counts and the
        // index below refer to this file alone.
        service.clearRequests();
        const QUrl address = serve(QStringLiteral("/v/") + name, test::readFileBytes(path));
        EXPECT_EQ(read(address), local) << name;
        const auto requests = service.requests();
        // At least the probe, the signature read and one read by the chosen reader.
        ASSERT_GE(requests.size(), 3u) << name;
        // The probe comes on top of the 160 reads, as it is sent before the budgeted reading
        // starts.
        EXPECT_LE(requests.size(), 1u + 160u) << name;
        for (const auto &request : requests) {
            EXPECT_EQ(request.query.queryItemValue(QStringLiteral("client")), QStringLiteral("extract")) << name;
            EXPECT_TRUE(request.header("range").startsWith("bytes=")) << name;
            // With a compressed body the byte positions would no longer be those of the file, so
            // the requests ask for the plain form.
            EXPECT_EQ(request.header("accept-encoding"), "identity") << name;
        }
        // HTTP ranges include their last byte, so 0-11 is 12 bytes. Index 0 is the probe.
        EXPECT_EQ(requests[1].header("range"), "bytes=0-11") << name << ": the sniff";
    }
}

TEST_F(RemoteTextTracksTest, AMatroskaFileNamedMp4IsReadAsMatroska)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    const QString path = test::fixturePath(QStringLiteral("tracks_srt.mkv"));
    // The address ends in .mp4 and the bytes are Matroska. Equal results show that the content
    // picks the reader, unlike for local files.
    const auto tracks = read(serve(QStringLiteral("/v/movie.mp4"), test::readFileBytes(path)));
    EXPECT_EQ(tracks, test::runTask(readLocalTextTracks(path)));
}

TEST_F(RemoteTextTracksTest, AnAddressWithItsOwnQueryKeepsIt)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    const QString path = test::fixturePath(QStringLiteral("tracks_srt.mkv"));
    QUrl address = serve(QStringLiteral("/v/movie"), test::readFileBytes(path));
    address.setQuery(QStringLiteral("token=abc"));
    EXPECT_FALSE(read(address).empty());
    // The loop covers the probe too: every request must carry both the address's own token and the
    // added client parameter.
    for (const auto &request : service.requests()) {
        EXPECT_EQ(request.query.queryItemValue(QStringLiteral("token")), QStringLiteral("abc"));
        EXPECT_EQ(request.query.queryItemValue(QStringLiteral("client")), QStringLiteral("extract"));
    }
}

TEST_F(RemoteTextTracksTest, NoRangesOrTinyFilesGiveNoTracks)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    const QByteArray mkv = test::readFileBytes(test::fixturePath(QStringLiteral("tracks_srt.mkv")));
    // A server that ignores ranges and sends the whole file with status 200. The result is no
    // tracks, and the single request shows that there is no attempt to read the file in another
    // way.
    service.setHandler("GET", "/v/whole.mkv", [mkv](const RecordedRequest &) { return FakeReply{200, {}, mkv}; });
    EXPECT_TRUE(read(service.baseUrl().resolved(QUrl("/v/whole.mkv"))).empty());
    EXPECT_EQ(service.requestCount(), 1) << "only the probe";

    EXPECT_TRUE(read(serve(QStringLiteral("/v/ten"), "0123456789")).empty());
    EXPECT_TRUE(read(serve(QStringLiteral("/v/three"), QByteArray("\x1A\x45\xDF", 3))).empty());
    // No handler was set for this path; a file that cannot be found is treated as one without
    // tracks.
    EXPECT_TRUE(read(service.baseUrl().resolved(QUrl("/v/missing"))).empty());
}

TEST_F(RemoteTextTracksTest, ASlowServerRunsIntoTheDeadline)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    const QByteArray mkv = test::readFileBytes(test::fixturePath(QStringLiteral("tracks_srt.mkv")));
    const QUrl address = serve(QStringLiteral("/v/slow.mkv"), mkv, 3000);
    // Each range takes 3000 ms to answer and the deadline is 300 ms away, so the wait is cut off
    // at the deadline.
    EXPECT_EQ(budgetOf([&] { read(address, inMs(300)); }), "deadline");
    // A deadline already passed fails the very first read.
    EXPECT_EQ(budgetOf([&] { read(serve(QStringLiteral("/v/fast.mkv"), mkv), inMs(-1)); }), "deadline");
}

TEST_F(RemoteTextTracksTest, AReadNotAnsweredWithPartialContentFails)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    const QByteArray mkv = test::readFileBytes(test::fixturePath(QStringLiteral("tracks_srt.mkv")));
    // The probe is answered properly, so ranges seem to work, but later requests get the whole
    // file with status 200. Its first bytes would be taken for those at the requested offset, so
    // the read has to throw here and not return an empty list.
    service.setHandler("GET", "/v/fickle.mkv", [mkv](const RecordedRequest &r) {
        return r.header("range") == "bytes=0-0" ? test::rangedReply(mkv, r) : FakeReply{200, {}, mkv};
    });
    try {
        read(service.baseUrl().resolved(QUrl("/v/fickle.mkv")));
        FAIL() << "read succeeded";
    } catch (const HttpRangeNotHonoured &e) {
        // The message carries the status that came instead of 206.
        EXPECT_STREQ(e.what(), "range not honoured: 200");
    }
}

} // namespace
} // namespace vx
