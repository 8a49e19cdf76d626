/*
 * Runs a SituationCopyReader against a scripted HTTP client and a hand-driven clock, so each test
 * decides what the service answers and how old the cached copy is. A test queues replies, runs
 * read() to completion and checks the item it gets; the number of recorded requests tells a cache
 * hit from a fetch. The interface language lives outside the fixture, so it is set before each
 * test and put back afterwards.
 */
#include "src/store/situation_copy.h"

#include "base/clock.h"
#include "src/i18n/tr.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QUrlQuery>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

namespace vx {
namespace {

// Answers each request with the next scripted reply (status, content type, body), or fails
// the request when the script says so. Replies arrive on a later turn of the event loop.
class ScriptedHttp final : public HttpClient {
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        bool fail = false;
    };
    std::deque<Reply> script;
    std::vector<HttpRequest> requests;

    QCoro::Task<HttpReply> send(HttpRequest request) override
    {
        requests.push_back(request);
        // An unscripted request gets a 503, so an unexpected fetch ends as a refusal with an extra
        // entry in requests.
        Reply reply = script.empty() ? Reply{503, "{}"} : script.front();
        if (!script.empty())
            script.pop_front();
        // Waits on the real clock, so the fake one is not involved. The suspension keeps the
        // request in flight after send() returns, which the shared-request test needs.
        co_await systemClock().sleep(1);
        if (reply.fail)
            throw HttpIoError(QStringLiteral("SocketException"), QStringLiteral("refused"));
        HttpReply out;
        out.status = reply.status;
        out.headers.add("Content-Type", reply.contentType);
        out.contentLength = reply.body.size();
        out.request = request;
        out.body = std::make_unique<BufferedBodyStream>(reply.body);
        co_return out;
    }
    void close() override {}
};

class SituationCopyTest : public ::testing::Test {
protected:
    void SetUp() override { setUiLocale(QStringLiteral("pt-BR"), QStringLiteral("en")); }
    void TearDown() override { setUiLocale(QStringLiteral("en"), QStringLiteral("en")); }

    test::FakeClock clock;
    std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
    SituationCopyReader reader{QUrl(QStringLiteral("https://svc.test/base/")), HttpHeaders{{"X-VX-Client-Kind", "app"}},
                               http, clock};

    // The value goes in unescaped, so it must hold no quotes or backslashes: "one" gives
    // {"ok":true,"items":{"k":"one"}}.
    static QByteArray doc(const char *value) { return QByteArray(R"({"ok":true,"items":{"k":")") + value + "\"}}"; }
    static std::string itemOf(const SituationCopy &copy)
    {
        return copy ? (*copy)["items"]["k"].get<std::string>() : "<none>";
    }
};

TEST_F(SituationCopyTest, AskForTheLanguageWithTheClientHeaders)
{
    http->script.push_back({200, doc("one")});
    EXPECT_EQ(itemOf(test::runTask(reader.read())), "one");
    ASSERT_EQ(http->requests.size(), 1u);
    const HttpRequest &request = http->requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url.toString(QUrl::RemoveQuery), QStringLiteral("https://svc.test/base/v1/situation-copy"));
    EXPECT_EQ(QUrlQuery(request.url).queryItemValue(QStringLiteral("locale")), QStringLiteral("pt-BR"));
    EXPECT_EQ(request.headers.value("X-VX-Client-Kind"), QByteArray("app"));
    EXPECT_EQ(itemOf(reader.peek()), "one");
    EXPECT_EQ(reader.peek(QStringLiteral("en")), nullptr);
}

TEST_F(SituationCopyTest, ReadsInFlightShareOneRequest)
{
    http->script.push_back({200, doc("shared")});
    auto both = [](SituationCopyReader &r) -> QCoro::Task<std::pair<SituationCopy, SituationCopy>> {
        // QCoro tasks start at once, so both reads are under way before the first co_await.
        // Awaiting the first before starting the second would test the cache instead.
        auto first = r.read();
        auto second = r.read();
        SituationCopy a = co_await std::move(first);
        SituationCopy b = co_await std::move(second);
        co_return std::make_pair(a, b);
    };
    const auto [a, b] = test::runTask(both(reader));
    EXPECT_EQ(itemOf(a), "shared");
    EXPECT_EQ(itemOf(b), "shared");
    EXPECT_EQ(http->requests.size(), 1u);
}

TEST_F(SituationCopyTest, FreshForLessThanAnHourThenRefetched)
{
    http->script.push_back({200, doc("first")});
    http->script.push_back({200, doc("second")});
    test::runTask(reader.read());
    // 59 minutes is 3,540,000,000 microseconds, more than a 32-bit int holds, hence the LL. The
    // further minute below brings the age to 60 minutes, which already counts as stale.
    clock.setWallMicros(clock.nowMicros() + 59 * 60'000'000LL);
    EXPECT_EQ(itemOf(test::runTask(reader.read())), "first");
    EXPECT_EQ(http->requests.size(), 1u);
    clock.setWallMicros(clock.nowMicros() + 60'000'000LL);
    EXPECT_EQ(itemOf(test::runTask(reader.read())), "second");
    EXPECT_EQ(http->requests.size(), 2u);
}

// A failed or refused refresh keeps the older document of the same language.
TEST_F(SituationCopyTest, FailuresLeaveTheCacheAlone)
{
    http->script.push_back({200, doc("kept")});
    test::runTask(reader.read());
    // In order: ok is false, items is absent, items is an array, the body is not JSON, the status
    // is 500, the connection fails. The 500 carries a valid document, so only its status can cause
    // the refusal.
    const ScriptedHttp::Reply refusals[] = {{200, R"({"ok":false,"items":{}})"}, {200, R"({"ok":true})"},
                                            {200, R"({"ok":true,"items":[]})"},  {200, "not json"},
                                            {500, doc("server error")},          {200, {}, {}, true}};
    for (const auto &reply : refusals) {
        // Each round ages the copy past its fresh period, so that read() has to try the service
        // again. One first fetch and six refusals make the 7 requests checked below.
        clock.setWallMicros(clock.nowMicros() + 2 * kSituationCopyFreshMicros);
        http->script.push_back(reply);
        EXPECT_EQ(itemOf(test::runTask(reader.read())), "kept") << reply.body.constData();
    }
    EXPECT_EQ(http->requests.size(), 7u);
}

TEST_F(SituationCopyTest, DecodesTheNamedCharacterSetAndFollowsTheLanguage)
{
    // The byte E9 is an accented e in ISO-8859-1 but is not valid UTF-8 before a quote, so the
    // expected C3 A9 appears only if the charset is honoured.
    http->script.push_back(
        {200, QByteArray("{\"ok\":true,\"items\":{\"k\":\"caf\xe9\"}}"), "application/json; charset=ISO-8859-1"});
    EXPECT_EQ(itemOf(test::runTask(reader.read())), "caf\xc3\xa9");

    // The clock stays put here, so only the change of language can force the second request.
    setUiLocale(QStringLiteral("ja"), QStringLiteral("en"));
    EXPECT_EQ(reader.peek(), nullptr); // the cached copy is Portuguese
    http->script.push_back({200, doc("ja")});
    EXPECT_EQ(itemOf(test::runTask(reader.read())), "ja");
    EXPECT_EQ(QUrlQuery(http->requests.back().url).queryItemValue(QStringLiteral("locale")), QStringLiteral("ja"));
}

} // namespace
} // namespace vx
