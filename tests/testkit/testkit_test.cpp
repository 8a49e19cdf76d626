// The test machinery must itself be trustworthy: a runner that hangs or swallows an
// exception, or a fake clock that resumes out of order, would hide real faults.
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

QCoro::Task<int> answerAfter(Clock &clock, int64_t ms, int value)
{
    co_await clock.sleep(ms);
    co_return value;
}

QCoro::Task<void> failAfter(Clock &clock, int64_t ms)
{
    co_await clock.sleep(ms);
    throw std::logic_error("boom");
}

QCoro::Task<void> neverFinishes()
{
    co_await systemClock().sleep(60'000);
}

QCoro::Task<void> sleepAndRecord(FakeClock &clock, int64_t ms, std::vector<int64_t> &log, int id)
{
    co_await clock.sleep(ms);
    log.push_back(id * 1'000'000 + clock.monotonicMs() % 1'000'000);
}

} // namespace

TEST(RunTask, ReturnsValuesAndRethrowsExceptionsOnTheTestThread)
{
    EXPECT_EQ(runTask(answerAfter(systemClock(), 5, 42)), 42);
    EXPECT_THROW(runTask(failAfter(systemClock(), 5)), std::logic_error);
    EXPECT_THROW(runTask(failAfter(systemClock(), 0)), std::logic_error);
}

bool g_deadlineThrew = false;

void runPastDeadline()
{
    try {
        runTask(neverFinishes(), std::chrono::milliseconds(50));
    } catch (const TaskDeadlineExceeded &) {
        g_deadlineThrew = true;
    }
}

TEST(RunTask, DeadlineFailsInsteadOfHanging)
{
    EXPECT_NONFATAL_FAILURE(runPastDeadline(), "still running");
    EXPECT_TRUE(g_deadlineThrew);
}

TEST(FakeClock, AdvanceResumesSleepersInDueOrderAndJumpKeepsTheirRemainingTime)
{
    FakeClock clock(0, 0);
    std::vector<int64_t> log;
    auto a = sleepAndRecord(clock, 300, log, 1);
    auto b = sleepAndRecord(clock, 100, log, 2);
    auto c = sleepAndRecord(clock, 100, log, 3);
    EXPECT_EQ(clock.sleeperCount(), 3);
    clock.advance(99);
    EXPECT_TRUE(log.empty());
    clock.advance(1);
    EXPECT_EQ(log, (std::vector<int64_t>{2'000'100, 3'000'100}));
    // A suspend of 10 s: readings move, the remaining 200 ms still has to pass.
    clock.jump(10'000);
    EXPECT_EQ(clock.monotonicMs(), 10'100);
    EXPECT_EQ(clock.nowMicros(), 10'100'000);
    clock.advance(199);
    EXPECT_EQ(log.size(), 2u);
    clock.advance(1);
    EXPECT_EQ(log.back(), 1'010'300);
}

TEST(FakeClock, AutoAdvanceRunsAWholeRetryScheduleQuickly)
{
    FakeClock clock;
    clock.setAutoAdvance(true);
    const int64_t before = clock.monotonicMs();
    EXPECT_EQ(runTask(answerAfter(clock, 3'600'000, 7)), 7);
    EXPECT_EQ(clock.monotonicMs() - before, 3'600'000);
}

TEST(FakeService, ScriptedRepliesEchoAndRecording)
{
    FakeService service;
    ASSERT_TRUE(service.start());
    service.enableEcho();
    service.enqueue("GET", QStringLiteral("/v1/jobs/*"), FakeReply::json(429, R"({"ok":false})"));
    service.setHandler("GET", QStringLiteral("/v1/jobs/*"), [](const RecordedRequest &r) {
        return FakeReply::json(200, "{\"path\":\"" + r.path.toUtf8() + "\"}");
    });

    QNetworkAccessManager network;
    auto fetch = [&](QNetworkRequest request, QByteArray body = {}) -> QCoro::Task<std::pair<int, QByteArray>> {
        std::unique_ptr<QNetworkReply> reply(body.isNull() ? network.get(request) : network.post(request, body));
        co_await reply.get();
        co_return std::pair{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    };
    const QUrl base = service.baseUrl();
    QNetworkRequest post(base.resolved(QUrl(QStringLiteral("/echo?a=1&b=%C3%A9"))));
    post.setRawHeader("X-Test", "yes");
    auto [status, body] = runTask(fetch(post, "payload"));
    EXPECT_EQ(status, 200);
    const auto echo = QJsonDocument::fromJson(body).object();
    EXPECT_EQ(echo[QStringLiteral("method")].toString(), QStringLiteral("POST"));
    EXPECT_EQ(echo[QStringLiteral("body")].toString(), QStringLiteral("payload"));
    EXPECT_EQ(echo[QStringLiteral("headers")].toObject()[QStringLiteral("x-test")].toString(), QStringLiteral("yes"));

    QNetworkRequest job(base.resolved(QUrl(QStringLiteral("/v1/jobs/abc"))));
    EXPECT_EQ(runTask(fetch(job)).first, 429);
    EXPECT_EQ(runTask(fetch(job)).second, R"({"path":"/v1/jobs/abc"})");
    EXPECT_EQ(runTask(fetch(QNetworkRequest(base.resolved(QUrl(QStringLiteral("/nowhere")))))).first, 404);

    ASSERT_EQ(service.requestCount(), 4);
    EXPECT_EQ(service.requests()[0].query.queryItemValue(QStringLiteral("b"), QUrl::FullyDecoded), QStringLiteral("é"));
    EXPECT_EQ(service.requestsTo(QStringLiteral("/v1/jobs/abc")).size(), 2u);
}

TEST(FakeService, DroppedAndTruncatedRepliesReachTheClientAsErrors)
{
    FakeService service;
    ASSERT_TRUE(service.start());
    FakeReply drop;
    drop.drop = true;
    service.enqueue("GET", QStringLiteral("/drop"), drop);
    FakeReply cut = FakeReply::json(200, QByteArray(20000, 'x'));
    cut.dropAfterBytes = 5000;
    cut.chunkSize = 1000;
    service.enqueue("GET", QStringLiteral("/cut"), cut);

    QNetworkAccessManager network;
    auto fetch = [&](QString path) -> QCoro::Task<std::pair<QNetworkReply::NetworkError, qsizetype>> {
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(service.baseUrl().resolved(QUrl(path)))));
        co_await reply.get();
        co_return std::pair{reply->error(), reply->readAll().size()};
    };
    // Qt resends a request whose connection died before any answer; the resend finds the
    // route's queue empty. Either way the client never sees a 200.
    EXPECT_NE(runTask(fetch(QStringLiteral("/drop"))).first, QNetworkReply::NoError);
    // A reset in the middle of a body: Qt does not always report it as an error (it can
    // finish "successfully" with a short body), which is why the client must compare the
    // bytes it got with Content-Length. The service's part is to cut the body short
    // (Qt may also resend the request, which then finds the queue empty).
    const auto [error, received] = runTask(fetch(QStringLiteral("/cut")));
    EXPECT_LT(received, 20000) << "error " << error;
}
