// The service client against a real loopback service: replies turned into results or typed
// failures, deadlines, broken connections, addresses and headers.
#include "protocol/vx_api_client.h"

#include "base/http_send.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "protocol/client_headers.h"
#include "protocol/maintenance.h"

#include "tests/support/fake_service.h"
#include "tests/support/run_task.h"

#include <QTcpServer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace vx;
using namespace std::chrono_literals;
using vx::test::FakeReply;
using vx::test::FakeService;
using vx::test::runTask;

namespace {

// Shape tests use this in place of a transport. It counts close() calls, and an accidental request
// fails loudly: send() contains no co_await, so it throws at the call itself and not when the task
// is awaited.
class CountingClient final : public HttpClient {
public:
    QCoro::Task<HttpReply> send(HttpRequest) override { throw std::logic_error("not for sending"); }
    void close() override { ++closed; }
    int closed = 0;
};

// gtest builds a new fixture for each test, so the scripted replies, the maintenance notice and
// the change counter start fresh every time.
class VxApiClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // service that did not start.
        ASSERT_TRUE(service.start());
        platform = std::make_shared<QtHttpClient>();
        // A request passes the maintenance watcher first, then the network error wrapper, then the
        // Qt client; replies and failures travel back the other way. The watcher therefore sees
        // failures after the inner wrapper has handled them.
        chain = std::make_shared<MaintenanceWatchClient>(std::make_shared<NetworkErrorClient>(platform), notice);
        QObject::connect(&notice, &ChangeNotifier::changed, [this] { ++noticeChanges; });
    }

    // The prefix is an absolute path, so resolved() replaces the path of the service's base URL.
    // Scripted paths start with /api for this reason, while the paths given to _uri() leave it
    // out.
    VxApiClient client(const QString &prefix = QStringLiteral("/api/"))
    {
        return VxApiClient(service.baseUrl().resolved(QUrl(prefix)), clientHeaders(QStringLiteral("0.9.71")), chain,
                           RuntimePolicy(), QStringLiteral("tok-123"));
    }

    // The method is left at its default, and the replies queued under "GET" depend on that.
    HttpRequest get(const VxApiClient &api, const QString &path)
    {
        HttpRequest request;
        request.url = api._uri(path);
        request.headers = api._requestHeaders();
        return request;
    }

    // Runs one GET and gives its failure; fails the test when the call succeeds or fails otherwise.
    VxApiException failureOf(const QString &path, std::optional<std::chrono::milliseconds> timeout = std::nullopt)
    {
        VxApiClient api = client();
        try {
            // runTask blocks until the task ends, so the local client outlives its request. An
            // exception of another type passes the catch below and gtest reports it as a failure
            // of the test.
            runTask(api._send(get(api, path), timeout));
        } catch (const VxApiException &error) {
            return error;
        }
        // ADD_FAILURE does not leave the function, so a value is still needed. Status -1 and code
        // "none" match no expectation in this file, so the caller's own checks fail as well.
        ADD_FAILURE() << "expected a VxApiException for " << path.toStdString();
        return VxApiException(-1, QStringLiteral("none"));
    }

    // Members are destroyed in reverse order: the fixture lets go of chain and platform before the
    // notice that the watcher reports to and the service go away.
    FakeService service;
    MaintenanceNotice notice;
    int noticeChanges = 0;
    std::shared_ptr<QtHttpClient> platform;
    std::shared_ptr<HttpClient> chain;
};

// The extra headers are appended after those that FakeReply::json sets.
FakeReply reply(int status, QByteArray body, net::HeaderList extra = {})
{
    FakeReply r = FakeReply::json(status, std::move(body));
    for (auto &header : extra)
        r.headers.push_back(std::move(header));
    return r;
}

} // namespace

TEST_F(VxApiClientTest, SuccessGivesTheObjectAndSendsTokenAndClientHeaders)
{
    // A status of 202 with ok true counts as success, not just 200. The body holds both 5 and 5.0
    // so that the check on "r" below can show that a real number does not collapse into an integer
    // when parsed.
    service.enqueue("POST", "/api/v1/window-jobs", reply(202, R"({"ok":true,"jobKey":"k1","n":5,"r":5.0})"));
    VxApiClient api = client();
    HttpRequest request;
    request.method = "POST";
    request.url
        = api._uri(QStringLiteral("/v1/window-jobs"), QueryParams{{QStringLiteral("window"), QStringLiteral("3")}});
    request.headers = api._requestHeaders();
    request.headers.set("Content-Type", "application/json");
    request.body = R"({"cues":[]})";
    const Json result = runTask(api._send(request));
    EXPECT_EQ(jsonString(result, "jobKey"), QStringLiteral("k1"));
    EXPECT_TRUE(isJsonReal(result["r"]));

    ASSERT_EQ(service.requestCount(), 1);
    // The list is kept in a local because the reference taken from it on the next line must stay
    // valid through the checks.
    const auto requests = service.requests();
    const auto &seen = requests[0];
    EXPECT_EQ(seen.path, QStringLiteral("/api/v1/window-jobs"));
    EXPECT_EQ(seen.rawQuery, QByteArray("window=3"));
    EXPECT_EQ(seen.header("Authorization"), QByteArray("Bearer tok-123"));
    EXPECT_EQ(seen.header("X-VX-Client-Kind"), QByteArray("app"));
    EXPECT_EQ(seen.header("X-VX-Client-Version"), QByteArray("0.9.71"));
    EXPECT_EQ(seen.header("X-VX-Client-Distribution"), QByteArray("windows"));
    EXPECT_EQ(seen.body, QByteArray(R"({"cues":[]})"));
}

// Each row pairs a reply with the failure it must become. Success needs "ok" to be the JSON value
// true, so a 200 with "ok":"true" still fails. The code is the body's "error" when that is a
// string, otherwise "http_" plus the status: {"error":42} with status 400 gives http_400, and an
// HTML page with 502 gives http_502.
TEST_F(VxApiClientTest, RepliesBecomeTypedFailures)
{
    struct Case {
        const char *name;
        FakeReply reply;
        int64_t status;
        const char *code;
        // Filled only for status 429 with the code rate_limited and a plain count of seconds that
        // is not above 120. "120" is kept, while "121", "0", "05" and a date give no value. The
        // action stays retry in all of these rows, so a refused header loses the wait but not the
        // retry.
        std::optional<std::chrono::seconds> retryAfter;
        RequestErrorAction action;
    };
    using A = RequestErrorAction;
    const auto retryAfter = [](const char *value) { return net::HeaderList{{"Retry-After", value}}; };
    std::vector<Case> cases = {
        {"ok false without error", reply(200, R"({"ok":false})"), 200, "http_200", {}, A::clientBug},
        {"ok false with error",
         reply(200, R"({"ok":false,"error":"queue_full"})"),
         200,
         "queue_full",
         {},
         A::clientBug},
        {"ok not exactly true", reply(200, R"({"ok":"true"})"), 200, "http_200", {}, A::clientBug},
        {"ok missing", reply(200, R"({"jobKey":"k"})"), 200, "http_200", {}, A::clientBug},
        {"server busy", reply(500, R"({"ok":false,"error":"server_busy"})"), 500, "server_busy", {}, A::retry},
        {"html 502", FakeReply::text(502, "<html>bad gateway</html>"), 502, "http_502", {}, A::retry},
        {"empty 504", FakeReply::text(504, ""), 504, "http_504", {}, A::retry},
        {"unauthorised",
         reply(401, R"({"ok":false,"error":"token_expired"})"),
         401,
         "token_expired",
         {},
         A::reauthenticate},
        {"upgrade",
         reply(426, R"({"ok":false,"error":"app_upgrade_required","minVersion":"1.0.0"})"),
         426,
         "app_upgrade_required",
         {},
         A::clientBug},
        {"gap limit", reply(429, R"({"error":"gap_retry_limited"})"), 429, "gap_retry_limited", {}, A::gapRetryLimited},
        {"coverage",
         reply(409, R"({"error":"audio_coverage_required"})"),
         409,
         "audio_coverage_required",
         {},
         A::coverageRequired},
        {"job gone", reply(404, R"({"error":"job_not_found"})"), 404, "job_not_found", {}, A::jobNotFound},
        {"rate limited 120", reply(429, R"({"error":"rate_limited"})", retryAfter("120")), 429, "rate_limited", 120s,
         A::retry},
        {"rate limited 121",
         reply(429, R"({"error":"rate_limited"})", retryAfter("121")),
         429,
         "rate_limited",
         {},
         A::retry},
        {"rate limited 05",
         reply(429, R"({"error":"rate_limited"})", retryAfter("05")),
         429,
         "rate_limited",
         {},
         A::retry},
        {"rate limited 0",
         reply(429, R"({"error":"rate_limited"})", retryAfter("0")),
         429,
         "rate_limited",
         {},
         A::retry},
        {"rate limited date",
         reply(429, R"({"error":"rate_limited"})", retryAfter("Wed, 21 Oct 2015 07:28:00 GMT")),
         429,
         "rate_limited",
         {},
         A::retry},
        {"busy with header",
         reply(429, R"({"error":"server_busy"})", retryAfter("5")),
         429,
         "server_busy",
         {},
         A::retry},
        {"503 with header",
         reply(503, R"({"error":"rate_limited"})", retryAfter("5")),
         503,
         "rate_limited",
         {},
         A::retry},
        {"error not a string", reply(400, R"({"ok":false,"error":42})"), 400, "http_400", {}, A::clientBug},
        {"not json", FakeReply::text(200, "hello"), 200, "http_200", {}, A::clientBug},
        {"broken utf-8", reply(500, "{\"error\":\"\xff\"}"), 500, "http_500", {}, A::retry},
        {"empty 200", FakeReply::text(200, ""), 200, "http_200", {}, A::clientBug},
    };
    // Each row has a path of its own, so a reply cannot be taken by another row: row 3 is queued
    // at /api/case/3 and requested as /case/3.
    for (std::size_t i = 0; i < cases.size(); ++i)
        service.enqueue("GET", QStringLiteral("/api/case/%1").arg(i), cases[i].reply);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const VxApiException error = failureOf(QStringLiteral("/case/%1").arg(i));
        EXPECT_EQ(error.status, c.status) << c.name;
        EXPECT_EQ(error.code, QString::fromLatin1(c.code)) << c.name;
        // The conversion brings the seconds to the unit of error.retryAfter, so 120s is compared
        // as 120000000 microseconds and an empty optional stays empty.
        const std::optional<std::chrono::microseconds> expected = c.retryAfter;
        EXPECT_EQ(error.retryAfter, expected) << c.name;
        EXPECT_EQ(error.action(), c.action) << c.name;
        EXPECT_EQ(error.maintenance, std::nullopt) << c.name;
        // The detail text belongs to connections that broke; a reply that arrived, even an
        // unreadable one, carries none.
        EXPECT_EQ(error.detail, std::nullopt) << c.name;
    }
}

// Valid JSON of the wrong shape is told apart from text that is not JSON, which becomes a
// VxApiException with an http_ code. The status makes no difference: an array with 200 and a bare
// string with 500 both end as ServiceProtocolError.
TEST_F(VxApiClientTest, JsonThatIsNotAnObjectIsAProtocolFault)
{
    service.enqueue("GET", "/api/a", reply(200, R"([{"ok":true}])"));
    service.enqueue("GET", "/api/a", reply(500, R"("server_busy")"));
    VxApiClient api = client();
    EXPECT_THROW(runTask(api._send(get(api, QStringLiteral("/a")))), ServiceProtocolError);
    EXPECT_THROW(runTask(api._send(get(api, QStringLiteral("/a")))), ServiceProtocolError);
}

TEST_F(VxApiClientTest, MaintenanceRepliesCarryTheNoticeAndSetItOnce)
{
    const QByteArray withEta
        = R"({"ok":false,"error":"maintenance","service":"veltrano-maintenance","eta":"2025-03-01T10:00:00+08:00"})";
    service.enqueue("GET", "/api/m", reply(503, withEta));
    service.enqueue("GET", "/api/m", reply(503, withEta));
    // 10:00 at +08:00 is 02:00 UTC on the same day, so this also checks that the offset is
    // applied.
    const QDateTime expected(QDate(2025, 3, 1), QTime(2, 0), Qt::UTC);

    for (int i = 0; i < 2; ++i) {
        const VxApiException error = failureOf(QStringLiteral("/m"));
        EXPECT_EQ(error.status, 503);
        EXPECT_EQ(error.code, QStringLiteral("maintenance"));
        ASSERT_TRUE(error.maintenance);
        EXPECT_EQ(error.maintenance->eta, expected);
        EXPECT_EQ(error.action(), RequestErrorAction::maintenance);
    }
    // Both replies carried the same eta. The second one left the notice as it was, so the signal
    // fired once for two failures.
    EXPECT_EQ(noticeChanges, 1);
    ASSERT_TRUE(notice.value());
    EXPECT_EQ(notice.value()->eta, expected);

    // The eta is optional, and a missing "ok" does not matter either. Going from a known eta to
    // none is a change of value, so the counter moves to 2.
    service.enqueue("GET", "/api/m", reply(503, R"({"error":"maintenance","service":"veltrano-maintenance"})"));
    const VxApiException noEta = failureOf(QStringLiteral("/m"));
    ASSERT_TRUE(noEta.maintenance);
    EXPECT_EQ(noEta.maintenance->eta, std::nullopt);
    EXPECT_EQ(noticeChanges, 2);
    // The notice must be present but without an eta. An empty optional would not equal
    // MaintenanceInfo{}, so this tells "maintenance, end unknown" from "no maintenance".
    EXPECT_EQ(notice.value(), MaintenanceInfo{});
}

TEST_F(VxApiClientTest, TheDeadlineAbortsASlowReplyAsRequestTimeout)
{
    FakeReply slow = reply(200, R"({"ok":true})");
    // The reply is held for 10 seconds, far beyond the 200 ms and 250 ms limits used here, so the
    // deadline has to end the call.
    slow.delayMs = 10000;
    service.enqueue("GET", "/api/slow", slow);
    const VxApiException error = failureOf(QStringLiteral("/slow"), 200ms);
    // Status 0 means that no HTTP reply was received in full; the network errors below use it too.
    EXPECT_EQ(error.status, 0);
    EXPECT_EQ(error.code, QStringLiteral("request_timeout"));
    EXPECT_EQ(error.action(), RequestErrorAction::retry);
    // The exception alone does not show that the transfer stopped, so the Qt client is polled
    // until it has nothing in flight.
    EXPECT_TRUE(vx::test::waitUntil([&] { return platform->inFlight() == 0; })) << "the reply was aborted";

    // The policy's time-out is the default.
    const RuntimePolicy quick(parseJson(R"({"runtime":{"request":{"timeoutMs":250}}})"));
    // Guards the test itself: if the policy text were not picked up, the client would keep its
    // default of 30000 ms and the failure would be harder to read.
    ASSERT_EQ(quick.number(policy::request::timeoutMs), 250);
    // The client this copy is made from is a temporary that is gone after this statement, yet the
    // copy goes on sending through the shared chain.
    VxApiClient api = client().withPolicy(quick);
    EXPECT_EQ(api.timeout(), 250ms);
    service.enqueue("GET", "/api/slow", slow);
    try {
        runTask(api._send(get(api, QStringLiteral("/slow"))));
        FAIL() << "expected a time-out";
    } catch (const VxApiException &timeout) {
        EXPECT_EQ(timeout.code, QStringLiteral("request_timeout"));
    }
}

TEST_F(VxApiClientTest, BrokenConnectionsAreNetworkErrors)
{
    service.setHandler("GET", "/api/drop", [](const auto &) {
        FakeReply drop;
        drop.drop = true;
        return drop;
    });
    const VxApiException dropped = failureOf(QStringLiteral("/drop"));
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(dropped.code, QStringLiteral("network_error"));
    ASSERT_TRUE(dropped.detail);
    // The detail starts with the name of Qt's network error, then a colon and a space, so logs can
    // show which kind of break it was.
    EXPECT_TRUE(dropped.detail->startsWith(QStringLiteral("RemoteHostClosedError: "))) << dropped.detail->toStdString();
    EXPECT_EQ(dropped.action(), RequestErrorAction::retry);

    // The body is 30020 bytes long but the connection is cut after 2000. Although the service
    // answered 200, a partial reply must surface as a network error with status 0.
    FakeReply cut = reply(200, R"({"ok":true,"pad":")" + QByteArray(30000, 'x') + R"("})");
    cut.dropAfterBytes = 2000;
    service.enqueue("GET", "/api/cut", cut);
    const VxApiException reset = failureOf(QStringLiteral("/cut"));
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(reset.code, QStringLiteral("network_error"));
    EXPECT_TRUE(reset.detail.has_value());

    QTcpServer probe;
    // Port 0 lets the system pick a free port. The number must be read before close(), since a
    // server that is not listening reports port 0; once closed, a connection to that port is
    // refused.
    probe.listen(QHostAddress::LocalHost, 0);
    const QUrl refused(QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort()));
    probe.close();
    VxApiClient nowhere(refused, {}, chain, RuntimePolicy(), QStringLiteral("t"));
    HttpRequest request;
    request.url = nowhere._uri(QStringLiteral("/v1/x"));
    try {
        runTask(nowhere._send(request));
        FAIL() << "expected a network error";
    } catch (const VxApiException &error) {
        EXPECT_EQ(error.code, QStringLiteral("network_error"));
        EXPECT_TRUE(error.detail->startsWith(QStringLiteral("ConnectionRefusedError: ")));
    }
}

TEST_F(VxApiClientTest, AnOversizedBodyCountsAsUnreadable)
{
    // The body is one byte over the limit. Unlike a cut connection, this failure keeps the status
    // of the reply and falls back to the http_ code.
    service.enqueue("GET", "/api/huge", reply(200, QByteArray(kDefaultMaxBodyBytes + 1, ' ')));
    const VxApiException error = failureOf(QStringLiteral("/huge"));
    EXPECT_EQ(error.status, 200);
    EXPECT_EQ(error.code, QStringLiteral("http_200"));
}

TEST(VxApiClientShape, HeadersAndAddresses)
{
    auto http = std::make_shared<CountingClient>();
    // The reserved header is refused in the constructor whatever its letter case, before any
    // request can be made.
    EXPECT_THROW(VxApiClient(QUrl("https://svc.test"), {{"x-VX-media-IDENTITY", "v"}}, http, RuntimePolicy(), "t"),
                 std::invalid_argument);
    // EXPECT_THROW looks at the type alone, so the message is checked in a separate catch.
    try {
        VxApiClient(QUrl("https://svc.test"), {{"X-VX-Media-Identity", "v"}}, http, RuntimePolicy(), "t");
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "identity_header_override");
    }

    const VxApiClient api(QUrl("https://svc.test/api/"), {{"X-A", "1"}, {"authorization", "Custom x"}}, http,
                          RuntimePolicy(), "tok");
    const HttpHeaders headers = api._headers();
    ASSERT_EQ(headers.size(), 2) << "an extra header of the same name replaces the bearer token";
    EXPECT_EQ(headers.value("Authorization"), QByteArray("Custom x"));
    // The override takes over the place of the bearer entry: Authorization stays first and X-A
    // second, although X-A was listed first among the extras.
    EXPECT_EQ(headers.entries()[1].first, QByteArray("X-A"));
    EXPECT_EQ(VxApiClient(QUrl("https://svc.test"), {}, http, RuntimePolicy(), "tok")._headers().value("authorization"),
              QByteArray("Bearer tok"));
    EXPECT_EQ(api.timeout(), 30000ms);

    struct Case {
        const char *base;
        const char *path;
        std::optional<QueryParams> query;
        const char *expected;
    };
    // One trailing slash of the base is dropped before the path is appended, so "/api/" and "/api"
    // give the same address while "/api//" keeps one slash. An escaped %2F in the path stays
    // escaped, and a query on the base is discarded. Parameters keep their given order and are
    // form encoded as UTF-8: "1 2" becomes 1+2, é becomes %C3%A9 and * becomes %2A.
    const Case cases[] = {
        {"https://svc.test/api/", "/v1/jobs/k1", std::nullopt, "https://svc.test/api/v1/jobs/k1"},
        {"https://svc.test/api", "/v1/jobs/k1", std::nullopt, "https://svc.test/api/v1/jobs/k1"},
        {"https://svc.test", "/v1/x", std::nullopt, "https://svc.test/v1/x"},
        {"https://svc.test/", "/v1/x", std::nullopt, "https://svc.test/v1/x"},
        {"https://svc.test/api//", "/v1/x", std::nullopt, "https://svc.test/api//v1/x"},
        {"https://svc.test", "/v1/jobs/a%2Fb", std::nullopt, "https://svc.test/v1/jobs/a%2Fb"},
        {"https://svc.test", "/v1/x",
         QueryParams{{"b", "1 2"}, {"a", "x&y=z"}, {"c", QString::fromUtf8("\xc3\xa9")}, {"d", "-._~*"}},
         "https://svc.test/v1/x?b=1+2&a=x%26y%3Dz&c=%C3%A9&d=-._~%2A"},
        {"https://svc.test?old=1", "/v1/x", std::nullopt, "https://svc.test/v1/x"},
    };
    for (const Case &c : cases) {
        const VxApiClient based(QUrl(c.base), {}, http, RuntimePolicy(), "t");
        EXPECT_EQ(based._uri(QString::fromUtf8(c.path), c.query).toEncoded(), QByteArray(c.expected))
            << c.base << c.path;
    }
    // A space turns into +, so a real plus sign has to become %2B or it would be read back as a
    // space.
    EXPECT_EQ(formEncode(QStringLiteral("a b+c/d")), QByteArray("a+b%2Bc%2Fd"));
}

TEST(VxApiClientShape, OnlyTheOwnerClosesTheHttpClient)
{
    auto http = std::make_shared<CountingClient>();
    VxApiClient owner(QUrl("https://svc.test"), {}, http, RuntimePolicy(), "t");
    // The copy shares the HTTP client and the token but not the ownership, so its close() leaves
    // the client open for the owner. Only the owner's close() reaches the shared client, and it
    // does so once.
    VxApiClient copy = owner.withPolicy(RuntimePolicy());
    EXPECT_FALSE(copy.ownsHttpClient());
    EXPECT_EQ(copy.httpClient(), http);
    EXPECT_EQ(copy.token(), QStringLiteral("t"));
    copy.close();
    EXPECT_EQ(http->closed, 0);
    owner.close();
    EXPECT_EQ(http->closed, 1);
}

TEST(ServiceBase, OverrideMustBeSafeForATokenInClear)
{
    const QUrl builtIn = serviceBaseUrlFrom(QString());
    EXPECT_EQ(builtIn.scheme(), QStringLiteral("https"));
    EXPECT_EQ(serviceBaseUrlFrom(QStringLiteral("http://127.0.0.1:8080")), QUrl("http://127.0.0.1:8080"));
    EXPECT_EQ(serviceBaseUrlFrom(QStringLiteral("http://localhost:9/base/")), QUrl("http://localhost:9/base/"));
    EXPECT_EQ(serviceBaseUrlFrom(QStringLiteral("https://staging.example/")), QUrl("https://staging.example/"));
    EXPECT_EQ(serviceBaseUrlFrom(QStringLiteral("http://staging.example/")), builtIn);
    EXPECT_EQ(serviceBaseUrlFrom(QStringLiteral("not a url")), builtIn);
    EXPECT_EQ(serviceBaseUrlFrom(QStringLiteral("ftp://127.0.0.1/")), builtIn);

    const HttpHeaders headers = clientHeaders(QStringLiteral("1.2.3"));
    // The entries are read by index below, so the count is checked fatally first. Their order is
    // part of what is expected.
    ASSERT_EQ(headers.size(), 3);
    EXPECT_EQ(headers.entries()[0], (HttpHeaders::Entry{"X-VX-Client-Kind", "app"}));
    EXPECT_EQ(headers.entries()[1], (HttpHeaders::Entry{"X-VX-Client-Version", "1.2.3"}));
    EXPECT_EQ(headers.entries()[2], (HttpHeaders::Entry{"X-VX-Client-Distribution", "windows"}));
}
