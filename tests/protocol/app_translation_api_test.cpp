// The service client chain against the fake service: where the identity header goes and where
// redirects are followed, 426 upgrade replies, network errors, and when the chain is rebuilt.
#include "protocol/app_translation_api.h"

#include "base/http_send.h"
#include "base/qt_http_client.h"
#include "protocol/client_headers.h"
#include "protocol/upgrade_watch_client.h"
#include "tests/support/fake_service.h"
#include "tests/support/run_task.h"

#include <QTcpServer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::FakeReply;
using test::runTask;

// Plain ASCII, so the trip through QString in the fixture and back into header bytes leaves it
// unchanged, and the tests can compare the received header with it directly.
constexpr char kIdentity[] = "aWRlbnRpdHk";

// The api reads token, generation, policy and identity through callbacks that look at these
// members, so a test changes a member and later calls on the same api see the new value.
class AppTranslationApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both servers must listen before a test body runs, since the URLs the tests use are built
        // from their base URLs. A fatal failure here makes GoogleTest skip the body.
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(other.start());
    }

    MaintenanceNotice notice;

    // The callbacks capture this fixture, so the api must not outlive it; each test keeps it as a
    // local. The policy document is parsed again at each policy call and must be valid JSON by
    // then, or the parse throws.
    AppTranslationApi makeApi()
    {
        return AppTranslationApi(
            service.baseUrl(), [this] { return token; }, [this] { return generation; },
            [this] { return RuntimePolicy(nlohmann::json::parse(policyDocument)); }, clientHeaders(u"1.0.0"_qs),
            [this](const std::optional<QString> &minVersion) { upgrades.push_back(minVersion); },
            [this] { return identity; }, notice);
    }

    // A request straight through the chain (as the endpoint helpers send them).
    HttpResponse send(AppTranslationApi &api, QByteArray method, QUrl url, bool authorised = true,
                      HttpHeaders extra = {})
    {
        HttpRequest request;
        request.method = std::move(method);
        request.url = std::move(url);
        request.headers = std::move(extra);
        if (authorised)
            request.headers.set("Authorization", "Bearer t");
        // api.api() comes first: it brings the chain up to date with the current token and
        // generation before the client is taken from it. A failed send throws out of runTask,
        // which the error tests rely on.
        return runTask(sendRequest(api.api().httpClient(), std::move(request)));
    }

    // A path that starts with a slash replaces the base URL's own path and keeps scheme, host and
    // port, so the result stays on that server's origin.
    QUrl at(const test::FakeService &server, const char *path) const
    {
        return server.baseUrl().resolved(QUrl(QString::fromLatin1(path)));
    }

    test::FakeService service;
    test::FakeService other; // a second origin: same host, another port
    QString token = u"t1"_qs;
    int64_t generation = 1;
    std::optional<QString> identity = QString::fromLatin1(kIdentity);
    std::string policyDocument = "{}";
    // One entry for each upgrade reported, in order. An empty optional is a report that named no
    // version, which differs from no report at all.
    std::vector<std::optional<QString>> upgrades;
};

TEST_F(AppTranslationApiTest, IdentityTravelsOnlyWithAuthorisedSubmissionsToTheService)
{
    AppTranslationApi api = makeApi();
    // The target is on the service's own origin and echoes, so a followed redirect would show
    // twice: as a status other than 302 and as a request to /elsewhere.
    const FakeReply redirect{302, {{"Location", "/elsewhere"}}, {}};
    service.enqueue("POST", u"/v1/audio-window-jobs"_qs, redirect);
    service.enqueue("POST", u"/v1/window-jobs"_qs, FakeReply::json(202, "{}"));
    service.enableEcho(u"/v1/audio-window-jobs"_qs);
    service.enableEcho(u"/elsewhere"_qs);

    // The submission carries the identity and its redirect is the answer, not followed.
    const HttpResponse submitted = send(api, "POST", at(service, "/v1/audio-window-jobs"));
    EXPECT_EQ(submitted.status, 302);
    EXPECT_EQ(service.requestsTo(u"/elsewhere"_qs).size(), 0u);
    EXPECT_EQ(service.requests().back().header("X-VX-Identity"), kIdentity);

    // The caller's name is in lower case on purpose: header names ignore case, so the real
    // identity must replace the forged one, not travel beside it.
    send(api, "POST", at(service, "/v1/window-jobs"), true, {{"x-vx-identity", "forged"}});
    EXPECT_EQ(service.requests().back().header("X-VX-Identity"), kIdentity);

    // A GET, or a POST without a token, never carries one, even when the caller set it.
    send(api, "GET", at(service, "/v1/audio-window-jobs"), true, {{"X-VX-Identity", "forged"}});
    EXPECT_EQ(service.requests().back().header("X-VX-Identity"), QByteArray());
    send(api, "POST", at(service, "/v1/audio-window-jobs"), false);
    EXPECT_EQ(service.requests().back().header("X-VX-Identity"), QByteArray());
}

TEST_F(AppTranslationApiTest, OtherOriginsGetNoIdentityAndFollowSameOriginRedirects)
{
    AppTranslationApi api = makeApi();
    // Unlike a submission to the service, this one is followed: the server sees the first request
    // and then the one to /v1/moved, and neither may carry the header.
    other.enqueue("POST", u"/v1/window-jobs"_qs, FakeReply{307, {{"Location", "/v1/moved"}}, {}});
    other.enableEcho(u"/v1/moved"_qs);
    const HttpResponse response = send(api, "POST", at(other, "/v1/window-jobs"));
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(other.requests().size(), 2u);
    for (const auto &request : other.requests())
        EXPECT_EQ(request.header("X-VX-Identity"), QByteArray());
}

TEST_F(AppTranslationApiTest, WithoutAnIdentitySubmissionsStillDoNotFollowRedirects)
{
    identity.reset();
    AppTranslationApi api = makeApi();
    service.enqueue("POST", u"/v1/window-jobs"_qs, FakeReply{302, {{"Location", "/v1/moved"}}, {}});
    service.enableEcho(u"/v1/moved"_qs);
    // The rule against following depends on the request being an authorised submission to the
    // service, not on an identity header having been added.
    EXPECT_EQ(send(api, "POST", at(service, "/v1/window-jobs")).status, 302);
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].header("X-VX-Identity"), QByteArray());
}

TEST_F(AppTranslationApiTest, UpgradeRepliesAreReportedAndPassedOnWhole)
{
    AppTranslationApi api = makeApi();
    const QByteArray withVersion = R"({"error":"app_upgrade_required","minVersion":"2.1.0"})";
    const QByteArray withoutVersion = R"({"error":"app_upgrade_required"})";
    const QByteArray otherError = R"({"error":"something_else","minVersion":"9"})";
    // The padding alone is as long as the limit, so the JSON around it takes the body over. The
    // error code is the right one, so size is what keeps this reply from being reported.
    const QByteArray large = R"({"error":"app_upgrade_required","pad":")" + QByteArray(kUpgradeBodyLimit, 'x') + "\"}";
    for (const QByteArray &body : {withVersion, withoutVersion, otherError, large})
        service.enqueue("GET", u"/v1/jobs/a"_qs, FakeReply::json(426, body));
    // The body is 53 bytes, so in pieces of seven no piece holds the whole JSON; the chain has to
    // gather them before it can read the version.
    FakeReply chunked = FakeReply::json(426, withVersion);
    chunked.chunkSize = 7;
    service.enqueue("GET", u"/v1/jobs/a"_qs, chunked);

    for (const QByteArray &body : {withVersion, withoutVersion, otherError, large, withVersion}) {
        const HttpResponse response = send(api, "GET", at(service, "/v1/jobs/a"));
        EXPECT_EQ(response.status, 426);
        EXPECT_EQ(response.body, body);
    }
    // Five replies give three reports: the other error code and the oversized body add none, so
    // the last entry comes from the chunked reply.
    ASSERT_EQ(upgrades.size(), 3u);
    EXPECT_EQ(upgrades[0], u"2.1.0"_qs);
    EXPECT_EQ(upgrades[1], std::nullopt);
    EXPECT_EQ(upgrades[2], u"2.1.0"_qs);
}

TEST_F(AppTranslationApiTest, ABrokenUpgradeBodyStaysBroken)
{
    AppTranslationApi api = makeApi();
    FakeReply cut = FakeReply::json(426, R"({"error":"app_upgrade_required","minVersion":"2.1.0"})");
    cut.dropAfterBytes = 10;
    service.enqueue("GET", u"/v1/jobs/a"_qs, cut);
    // The status has already arrived when the body breaks off. The caller must get the transport
    // error, not a short body, and a partial body must not count as an upgrade report.
    EXPECT_THROW(send(api, "GET", at(service, "/v1/jobs/a")), HttpTransportError);
    EXPECT_TRUE(upgrades.empty());
}

TEST_F(AppTranslationApiTest, ConnectionFailuresBecomeTheTransportError)
{
    AppTranslationApi api = makeApi();
    QTcpServer closed;
    // Port 0 lets the system pick a free port. It is read before close(), because a closed server
    // reports port 0, and afterwards nothing listens there, so the connection is refused.
    closed.listen(QHostAddress::LocalHost, 0);
    QUrl url = at(service, "/v1/jobs/a");
    url.setPort(closed.serverPort());
    closed.close();
    try {
        send(api, "GET", url);
        FAIL() << "no error";
    } catch (const HttpTransportError &error) {
        EXPECT_TRUE(error.message.startsWith(u"ConnectionRefusedError: "_qs)) << error.message.toStdString();
        EXPECT_EQ(error.url, url);
    }
}

TEST_F(AppTranslationApiTest, RebuildsForANewSessionAndAppliesThePolicyEachTime)
{
    AppTranslationApi api = makeApi();
    const VxApiClient first = api.api();
    const auto http = api.httpClient();
    EXPECT_EQ(http->idleTimeout(), std::chrono::milliseconds(90000));
    EXPECT_EQ(first.token(), u"t1"_qs);

    // A new policy is no reason to rebuild: the same client stays and its idle timeout changes in
    // place, from 90000 to 5000 ms, also for handles taken earlier.
    policyDocument = R"({"runtime": {"app": {"apiIdleMs": 5000}}})";
    const VxApiClient second = api.api();
    EXPECT_EQ(api.httpClient(), http);
    EXPECT_EQ(http->idleTimeout(), std::chrono::milliseconds(5000));
    EXPECT_EQ(second.httpClient(), first.httpClient());
    EXPECT_FALSE(second.ownsHttpClient());

    // The change takes effect inside api.api(), so the new client can be asked for only after that
    // call.
    token = u"t2"_qs;
    EXPECT_EQ(api.api().token(), u"t2"_qs);
    EXPECT_NE(api.httpClient(), http);
    // The old chain is closed: a copy still held elsewhere can send nothing more.
    service.enableEcho(u"/v1/jobs/a"_qs);
    HttpRequest late;
    late.url = at(service, "/v1/jobs/a");
    EXPECT_THROW(runTask(sendRequest(first.httpClient(), late)), HttpTransportError);

    const auto afterToken = api.httpClient();
    // The token is still t2 here, so the generation alone must cause the rebuild.
    ++generation;
    api.api();
    EXPECT_NE(api.httpClient(), afterToken);

    const auto afterGeneration = api.httpClient();
    api.api();
    EXPECT_EQ(api.httpClient(), afterGeneration);
    // Until the next api.api() there is no client at all; that call then builds a new chain
    // although token and generation are the same.
    api.invalidate();
    EXPECT_FALSE(api.httpClient());
    api.api();
    EXPECT_NE(api.httpClient(), afterGeneration);
}

} // namespace
} // namespace vx
