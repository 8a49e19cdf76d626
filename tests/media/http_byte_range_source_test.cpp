/*
 * Runs the byte range source against a local fake HTTP service and checks both the requests it
 * sends and the bytes it returns. Opening sends a one-byte probe whose reply must give the total
 * size; without that there is no source. Reads then use half-open ranges cut at that size. A
 * handler gives normal ranged replies, and a test queues single replies to make one request fail,
 * stall or trickle. Coroutines are run to their end by runTask(), except where a read has to be
 * interrupted halfway.
 */
#include "src/media/http_byte_range_source.h"

#include "base/http_send.h"
#include "tests/support/fake_service.h"
#include "tests/support/run_task.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::FakeReply;
using test::RecordedRequest;

// The letters repeat after 26 bytes, so a slice taken from the wrong offset differs from the
// expected one unless the error is a multiple of 26.
QByteArray content(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

// Cuts the read limit to 300 ms so that the timeout tests end quickly. The check that the override
// was accepted matters: otherwise those tests would run with other limits and fail for a
// misleading reason.
RuntimePolicy shortReads()
{
    RuntimePolicy policy(nlohmann::json::parse(R"({"runtime": {"app": {"identityReadMs": 300, "connectMs": 2000}}})"));
    EXPECT_TRUE(policy.runtimeOverrideAccepted());
    return policy;
}

class HttpByteRangeSourceTest : public ::testing::Test {
protected:
    // A failed assertion in SetUp() keeps the test body from running, so no test goes on to ask a
    // service that didn't start for its address.
    void SetUp() override { ASSERT_TRUE(service.start()); }

    QUrl address(const QString &path = QStringLiteral("/media/file.bin")) const
    {
        return service.baseUrl().resolved(QUrl(path));
    }

    void serve(const QByteArray &bytes, const QString &path = QStringLiteral("/media/file.bin"))
    {
        // The handler holds its own copy of the bytes because it is called later, when the
        // argument of serve() may be gone, as with the literal "z".
        service.setHandler("GET", path, [bytes](const RecordedRequest &r) { return test::rangedReply(bytes, r); });
    }

    std::unique_ptr<HttpByteRangeSource> open(RuntimePolicy policy = RuntimePolicy())
    {
        return test::runTask(HttpByteRangeSource::open(address(), std::move(policy)));
    }

    test::FakeService service;
};

TEST_F(HttpByteRangeSourceTest, ProbesTheFirstByteAndReadsRanges)
{
    const QByteArray file = content(5000);
    serve(file);
    auto source = open();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->size(), 5000);
    const auto probe = service.requests().at(0);
    EXPECT_EQ(probe.header("range"), "bytes=0-0");
    // Asking for the identity encoding keeps the body uncompressed. With a compressed body the
    // positions in a range would no longer be positions in the file.
    EXPECT_EQ(probe.header("accept-encoding"), "identity");

    // The probe is removed from the record, so index 0 below is the first read and the later count
    // covers reads alone.
    service.clearRequests();
    // The end is exclusive here but inclusive in the header, so 100 to 250 goes out as
    // bytes=100-249 and brings 150 bytes.
    EXPECT_EQ(test::runTask(source->read(100, 250)), file.mid(100, 150));
    EXPECT_EQ(service.requests().at(0).header("range"), "bytes=100-249");
    EXPECT_EQ(service.requests().at(0).header("accept-encoding"), "identity");
    // Cut at the size; an empty range makes no request.
    EXPECT_EQ(test::runTask(source->read(4990, 9000)), file.mid(4990));
    EXPECT_EQ(service.requests().at(1).header("range"), "bytes=4990-4999");
    EXPECT_EQ(test::runTask(source->read(7, 7)), QByteArray());
    EXPECT_EQ(test::runTask(source->read(6000, 7000)), QByteArray());
    // Still 2 after four reads: the empty range and the one that starts beyond the size were
    // answered without asking the service. A negative start or an end before the start is treated
    // as a caller's mistake and throws.
    EXPECT_EQ(service.requestCount(), 2);
    EXPECT_THROW(test::runTask(source->read(-1, 5)), std::invalid_argument);
    EXPECT_THROW(test::runTask(source->read(9, 5)), std::invalid_argument);
}

TEST_F(HttpByteRangeSourceTest, GivesNoSourceWithoutARangedReplyWithATotal)
{
    // In each case the server answered, but not in a way that allows ranged reading. That gives a
    // null source and no exception, so a caller can fall back without handling an error.
    const struct {
        const char *name;
        FakeReply reply;
    } cases[] = {
        {"whole body", FakeReply::text(200, "abc")},
        {"not found", FakeReply::text(404, "")},
        {"unknown total", {206, {{"Content-Range", "bytes 0-0/*"}}, "a"}},
        {"zero total", {206, {{"Content-Range", "bytes 0-0/0"}}, "a"}},
        {"no content range", {206, {}, "a"}},
        {"malformed total", {206, {{"Content-Range", "bytes 0-0/12x"}}, "a"}},
    };
    for (const auto &c : cases) {
        service.enqueue("GET", "/media/file.bin", c.reply);
        EXPECT_EQ(open(), nullptr) << c.name;
    }
    // A file of one byte is a source.
    serve("z");
    auto one = open();
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->size(), 1);
}

TEST_F(HttpByteRangeSourceTest, AReadAnsweredWithoutPartialContentFails)
{
    serve(content(100));
    auto source = open();
    ASSERT_NE(source, nullptr);
    // A queued reply is used for the next request and then the handler takes over again. Here the
    // server ignores the range and sends the whole body, and accepting it would return bytes from
    // the wrong position.
    service.enqueue("GET", "/media/file.bin", FakeReply::text(200, content(100)));
    try {
        test::runTask(source->read(10, 20));
        FAIL() << "read succeeded";
    } catch (const HttpRangeNotHonoured &e) {
        EXPECT_EQ(e.status(), 200);
        EXPECT_STREQ(e.what(), "range not honoured: 200");
    }
    service.enqueue("GET", "/media/file.bin", FakeReply::text(503, ""));
    EXPECT_THROW(test::runTask(source->read(10, 20)), HttpRangeNotHonoured);
    // The source still reads afterwards.
    EXPECT_EQ(test::runTask(source->read(0, 3)), content(3));
}

TEST_F(HttpByteRangeSourceTest, ASlowReadTimesOutAndIsAborted)
{
    const QByteArray file = content(100);
    serve(file);
    auto source = open(shortReads());
    ASSERT_NE(source, nullptr);
    // The reply is built from a made-up request carrying the same range the read will send. It
    // would be a correct answer, and the delay of 5 seconds against a limit of 300 ms is the sole
    // reason for the failure.
    FakeReply slow = test::rangedReply(file, RecordedRequest{"GET", {}, {}, {}, {}, {{"range", "bytes=0-9"}}, {}});
    slow.delayMs = 5000;
    service.enqueue("GET", "/media/file.bin", slow);
    try {
        test::runTask(source->read(0, 10));
        FAIL() << "read succeeded";
    } catch (const MediaReadTimeout &e) {
        EXPECT_STREQ(e.what(), "media identity read");
    }
    // A trickle that keeps the connection busy is bounded the same way.
    FakeReply trickle = test::rangedReply(file, RecordedRequest{"GET", {}, {}, {}, {}, {{"range", "bytes=0-49"}}, {}});
    // One byte every 100 ms takes about 5 seconds for 50 bytes, with no single pause near the 300
    // ms limit. The timeout must therefore cover the read as a whole, not the gap between bytes.
    trickle.chunkSize = 1;
    trickle.chunkDelayMs = 100;
    service.enqueue("GET", "/media/file.bin", trickle);
    EXPECT_THROW(test::runTask(source->read(0, 50)), MediaReadTimeout);
}

TEST_F(HttpByteRangeSourceTest, CloseAbortsReadsInFlightAndRefusesNewOnes)
{
    const QByteArray file = content(100);
    serve(file);
    auto source = open();
    ASSERT_NE(source, nullptr);
    FakeReply slow = test::rangedReply(file, RecordedRequest{"GET", {}, {}, {}, {}, {{"range", "bytes=0-9"}}, {}});
    slow.delayMs = 10000;
    service.enqueue("GET", "/media/file.bin", slow);

    bool failed = false;
    // The closure has to stay alive while the coroutine is suspended, because its captures live in
    // the closure and not in the coroutine. Keeping it in a named variable ensures that.
    auto pending = [&]() -> QCoro::Task<void> {
        try {
            co_await source->read(0, 10);
        } catch (...) {
            failed = true;
        }
    };
    // The task starts running at once and returns here when the read is waiting for its reply. The
    // timer set next then closes the source 50 ms later, while that read is still in flight.
    auto task = pending();
    QTimer::singleShot(50, [&] { source->close(); });
    // Well before the slow reply would come.
    EXPECT_TRUE(test::waitUntil([&] { return failed; }, std::chrono::seconds(8)));
    EXPECT_THROW(test::runTask(source->read(0, 10)), HttpTransportError);
    source.reset(); // closing twice is harmless
}

TEST_F(HttpByteRangeSourceTest, AProbeThatFailsPassesItsErrorOn)
{
    // The address is taken while the service is running, since it comes from the service's base
    // address. Stopping it afterwards leaves an address where nothing answers, and that must
    // surface as an error, not as the null source given for an unsuitable reply.
    const QUrl nowhere = address();
    service.stop();
    EXPECT_THROW(test::runTask(HttpByteRangeSource::open(nowhere, RuntimePolicy())), HttpTransportError);
}

TEST(ContentRangeTotal, ReadsTheTotalOnly)
{
    // The number after the slash is what is returned, and the range before it may even be a star.
    // Blanks around the value are allowed, but the unit must be bytes.
    EXPECT_EQ(contentRangeTotal("bytes 0-0/1234"), 1234);
    EXPECT_EQ(contentRangeTotal(" bytes 5-9/10 "), 10);
    EXPECT_EQ(contentRangeTotal("bytes */77"), 77);
    // A star, a sign, a blank inside the number or a missing slash leaves no usable total. The
    // twenty-digit number doesn't fit into 64 bits and must be refused, not wrapped into some
    // smaller size.
    for (const char *bad : {"bytes 0-0/*", "bytes 0-0/", "items 0-0/5", "bytes 0-0/-5", "bytes 0-0/5 5",
                            "bytes 0-0/99999999999999999999", "", "bytes 0-0"})
        EXPECT_EQ(contentRangeTotal(bad), std::nullopt) << bad;
}

} // namespace
} // namespace vx
