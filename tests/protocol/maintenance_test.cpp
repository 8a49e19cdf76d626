// Reading the maintenance reply and publishing notices from the chain's watch layer.
#include "protocol/maintenance.h"

#include "base/http_send.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"

#include "tests/support/fake_service.h"
#include "tests/support/run_task.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace vx;
using vx::test::FakeReply;
using vx::test::FakeService;
using vx::test::runTask;

namespace {

QDateTime utc(int year, int month, int day, int hour, int minute, int second = 0, int ms = 0)
{
    // Qt::UTC is stated outright because QDateTime otherwise takes local time, and the expected
    // instants would then shift with the machine's zone.
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::UTC);
}

// A null QString, which the default argument gives, leaves the eta field out of the document. The
// test is isNull and not isEmpty, so an empty but non-null string would still be written as
// "eta":"".
QByteArray maintenanceBody(const QString &eta = {})
{
    if (eta.isNull())
        return R"({"ok":false,"error":"maintenance","service":"veltrano-maintenance"})";
    return QStringLiteral(R"({"ok":false,"error":"maintenance","service":"veltrano-maintenance","eta":"%1"})").arg(eta).toUtf8();
}

} // namespace

TEST(MaintenanceEta, StrictReading)
{
    struct Case {
        const char *text;
        std::optional<QDateTime> eta;
    };
    // Accepted offsets are turned into UTC: 10:00 at +08:00 is 02:00Z, and 20:30 on 28 February at
    // -05:30 is 02:00Z on 1 March. Fractions are cut to milliseconds, so .123456789 gives 123. The
    // refused rows each break one point of form or range, such as a day the month lacks, a missing
    // zone, an offset without its colon, or a newline after the Z.
    const Case cases[] = {
        {"2025-03-01T02:00:00Z", utc(2025, 3, 1, 2, 0)},
        {"2025-03-01T10:00:00+08:00", utc(2025, 3, 1, 2, 0)},
        {"2025-02-28T20:30:00-05:30", utc(2025, 3, 1, 2, 0)},
        {"2025-03-01T02:00:00.250Z", utc(2025, 3, 1, 2, 0, 0, 250)},
        {"2025-03-01T02:00:00.123456789Z", utc(2025, 3, 1, 2, 0, 0, 123)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0)},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-02-30T02:00:00Z", std::nullopt},
        {"2025-04-31T02:00:00Z", std::nullopt},
        {"2025-03-01 02:00:00Z", std::nullopt},
        {"2025-03-01T02:00:00", std::nullopt},
        {"2025-13-01T02:00:00Z", std::nullopt},
        {"2025-00-01T02:00:00Z", std::nullopt},
        {"2025-03-00T02:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T02:60:00Z", std::nullopt},
        {"2025-03-01T02:00:60Z", std::nullopt},
        {"2025-03-01T02:00:00+24:00", std::nullopt},
        {"2025-03-01T02:00:00+08:60", std::nullopt},
        {"2025-03-01T02:00:00+0800", std::nullopt},
        {"2025-03-01T02:00:00.Z", std::nullopt},
        {"2025-03-01T02:00:00Z\n", std::nullopt},
        {" 2025-03-01T02:00:00Z", std::nullopt},
        {"2025-3-01T02:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto eta = MaintenanceInfo::parseEta(QString::fromLatin1(c.text));
        EXPECT_EQ(eta, c.eta) << c.text << " read as " << (eta ? eta->toString(Qt::ISODateWithMs).toStdString() : "none");
        if (eta) {
            // QDateTime equality compares instants, so a result kept in another zone would pass
            // the check above; the time spec has to be checked separately.
            EXPECT_EQ(eta->timeSpec(), Qt::UTC);
        }
    }
}

// A reply counts as a notice when the status is 503 and both the error and the service fields
// match. The eta is optional on top of that: a bad one is dropped without losing the notice.
TEST(MaintenanceInfoParse, OnlyTheServicesMaintenanceReply)
{
    const Json good = parseJson(maintenanceBody(QStringLiteral("2025-03-01T02:00:00Z")));
    ASSERT_TRUE(MaintenanceInfo::parse(503, &good));
    EXPECT_EQ(MaintenanceInfo::parse(503, &good)->eta, utc(2025, 3, 1, 2, 0));

    const Json noEta = parseJson(maintenanceBody());
    ASSERT_TRUE(MaintenanceInfo::parse(503, &noEta));
    EXPECT_EQ(MaintenanceInfo::parse(503, &noEta)->eta, std::nullopt);
    const Json badEta = parseJson(maintenanceBody(QStringLiteral("2025-02-30T02:00:00Z")));
    ASSERT_TRUE(MaintenanceInfo::parse(503, &badEta)) << "an unreadable eta still gives a notice";
    EXPECT_EQ(MaintenanceInfo::parse(503, &badEta)->eta, std::nullopt);
    // An eta that is a number is treated like an absent one; it is neither converted nor allowed
    // to throw.
    const Json numberEta = parseJson(R"({"error":"maintenance","service":"veltrano-maintenance","eta":1740794400})");
    EXPECT_EQ(MaintenanceInfo::parse(503, &numberEta)->eta, std::nullopt);

    EXPECT_FALSE(MaintenanceInfo::parse(502, &good));
    // A null pointer stands for a reply with no JSON document, and must give no notice rather than
    // be dereferenced.
    EXPECT_FALSE(MaintenanceInfo::parse(503, nullptr));
    const Json otherError = parseJson(R"({"error":"overloaded","service":"veltrano-maintenance"})");
    EXPECT_FALSE(MaintenanceInfo::parse(503, &otherError));
    const Json otherService = parseJson(R"({"error":"maintenance","service":"cdn"})");
    EXPECT_FALSE(MaintenanceInfo::parse(503, &otherService));
    // The root is an array, so the field lookups have to cope with a document that is not an
    // object.
    const Json array = parseJson(R"(["maintenance"])");
    EXPECT_FALSE(MaintenanceInfo::parse(503, &array));
}

namespace {

// Runs the watch layer over real HTTP against a local service. Replies are queued on the service,
// fetched through the chain, and judged by what the holder contains and how often it signalled.
class MaintenanceWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // listening service.
        ASSERT_TRUE(service.start());
        // The watch client is outermost, so it sees replies after NetworkErrorClient and
        // QtHttpClient have handled them, and it publishes into the fixture's holder.
        chain = std::make_shared<MaintenanceWatchClient>(
            std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), holder);
        QObject::connect(&holder, &ChangeNotifier::changed, [this] { ++notified; });
    }

    // Reads the reply to its end, which a notice depends on:
    // AConsumerThatStopsEarlyPublishesNothing calls send directly and gets none.
    HttpResponse fetch(const QString &path)
    {
        HttpRequest request;
        request.url = service.baseUrl().resolved(QUrl(path));
        return runTask(sendRequest(chain, request));
    }

    FakeService service;
    MaintenanceNotice holder;
    // Members are destroyed in reverse order, so the chain that publishes into holder has to be
    // declared after it.
    std::shared_ptr<HttpClient> chain;
    // Counts changed signals, not replies, which is how a repeated notice is told from a new one.
    int notified = 0;
};

FakeReply jsonReply(int status, QByteArray body, QByteArray contentType = "application/json")
{
    FakeReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", contentType}};
    reply.body = std::move(body);
    return reply;
}

} // namespace

TEST_F(MaintenanceWatchTest, PublishesANewNoticeOnceAndPassesTheBodyOn)
{
    const QByteArray body = maintenanceBody(QStringLiteral("2025-03-01T02:00:00Z"));
    // The media type is matched without regard to case and with its charset parameter ignored, so
    // this reply counts just like the plain one queued after it.
    service.enqueue("GET", "/a", jsonReply(503, body, "Application/JSON; charset=utf-8"));
    service.enqueue("GET", "/a", jsonReply(503, body));
    EXPECT_EQ(fetch("/a").body, body);
    ASSERT_TRUE(holder.value());
    EXPECT_EQ(holder.value()->eta, utc(2025, 3, 1, 2, 0));
    EXPECT_EQ(fetch("/a").status, 503);
    EXPECT_EQ(notified, 1) << "the same expected end again does not notify";

    // The same end written in another zone is the same notice; a new end replaces it.
    service.enqueue("GET", "/a", jsonReply(503, maintenanceBody(QStringLiteral("2025-03-01T10:00:00+08:00"))));
    fetch("/a");
    EXPECT_EQ(notified, 1);
    // Losing the eta is a change too: the held notice goes from a known end to none, and the count
    // rises to 2.
    service.enqueue("GET", "/a", jsonReply(503, maintenanceBody()));
    fetch("/a");
    EXPECT_EQ(notified, 2);
    // MaintenanceInfo{} is a notice without an expected end, which differs from std::nullopt, the
    // state of having no notice.
    EXPECT_EQ(holder.value(), MaintenanceInfo{});
    service.enqueue("GET", "/a", jsonReply(503, maintenanceBody(QStringLiteral("2025-02-30T02:00:00Z"))));
    fetch("/a");
    EXPECT_EQ(notified, 2) << "an unreadable eta is an absent one";
}

TEST_F(MaintenanceWatchTest, OtherRepliesPublishNothing)
{
    // This body would publish if it came as JSON with status 503. The first three replies reuse it
    // and spoil the content type or the status; the other three keep those and spoil the document.
    const QByteArray body = maintenanceBody(QStringLiteral("2025-03-01T02:00:00Z"));
    service.enqueue("GET", "/a", jsonReply(503, body, "text/html"));
    service.enqueue("GET", "/a", jsonReply(502, body));
    service.enqueue("GET", "/a", jsonReply(200, body));
    service.enqueue("GET", "/a", jsonReply(503, R"({"error":"overloaded","service":"veltrano-maintenance"})"));
    service.enqueue("GET", "/a", jsonReply(503, R"({"error":"maintenance","service":"other"})"));
    service.enqueue("GET", "/a", jsonReply(503, "\xff\xfe not json"));
    // The count has to match the number of replies queued above, or some would go untested.
    for (int i = 0; i < 6; ++i)
        fetch("/a");
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(holder.value(), std::nullopt);
}

TEST_F(MaintenanceWatchTest, ALargeBodyInChunksPassesWholeWithoutANotice)
{
    QByteArray body = maintenanceBody(QStringLiteral("2025-03-01T02:00:00Z"));
    // Dropping the closing brace lets one more field be appended; the padding below puts the brace
    // back.
    body.chop(1);
    body += R"(,"pad":")";
    // The 2 leaves room for the closing quote and brace, so the document comes to exactly 20000
    // bytes.
    body += QByteArray(20000 - body.size() - 2, 'x') + R"("})";
    ASSERT_EQ(body.size(), 20000);
    // Without this check a broken document could explain the missing notice; with it, size is what
    // remains.
    ASSERT_TRUE(tryParseJson(body)) << "the padded body is itself a valid maintenance document";
    FakeReply reply = jsonReply(503, body);
    // At 3000 bytes a chunk the body arrives in seven pieces, the last of 2000, so the limit is
    // passed partway through and the pieces already held must still reach the caller.
    reply.chunkSize = 3000;
    reply.chunkDelayMs = 2;
    service.enqueue("GET", "/big", reply);

    const HttpResponse response = fetch("/big");
    EXPECT_EQ(response.body.size(), 20000);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(notified, 0);

    // Just under the limit still counts.
    QByteArray fits = maintenanceBody(QStringLiteral("2025-03-01T02:00:00Z"));
    fits.chop(1);
    fits += R"(,"pad":")";
    fits += QByteArray(int(kMaintenanceBodyLimit) - fits.size() - 2, 'x') + R"("})";
    // The body is exactly as long as the limit and still gives a notice, so the limit is
    // inclusive.
    ASSERT_EQ(fits.size(), kMaintenanceBodyLimit);
    FakeReply fitting = jsonReply(503, fits);
    fitting.chunkSize = 4000;
    service.enqueue("GET", "/fits", fitting);
    fetch("/fits");
    EXPECT_EQ(notified, 1);
}

TEST_F(MaintenanceWatchTest, AConsumerThatStopsEarlyPublishesNothing)
{
    FakeReply reply = jsonReply(503, maintenanceBody(QStringLiteral("2025-03-01T02:00:00Z")));
    service.enqueue("GET", "/a", reply);
    HttpRequest request;
    request.url = service.baseUrl().resolved(QUrl("/a"));
    {
        // send resolves with the status available while the body is still unread. The inner scope
        // destroys the reply before the count is checked, so dropping it must not publish either.
        HttpReply head = runTask(chain->send(request));
        EXPECT_EQ(head.status, 503);
        // The body is dropped unread.
    }
    EXPECT_EQ(notified, 0);
}

TEST(MaintenanceNoticeHolder, EmptyAtStart)
{
    MaintenanceNotice holder;
    EXPECT_EQ(holder.value(), std::nullopt);
}
