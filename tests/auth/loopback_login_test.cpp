/*
 * Drives the loopback sign-in listener over real sockets. A test passes a start address to
 * authenticate(), the listener calls the configured opener, and a scripted or raw-socket client
 * then sends requests to its port. The outcome is either the callback address or an exception,
 * while a step hook records what happened on the way. The scripted browser runs as detached work,
 * so tests turn the event loop with runTask or waitUntil before they read its results.
 */
#include "src/auth/loopback_login.h"

#include "base/http_send.h"
#include "base/qt_http_client.h"
#include "base/spawn.h"
#include "tests/auth/auth_test_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vx {
namespace {

using test::runTask;
using test::waitUntil;

// A stand-in for the browser: requests addresses of the listener one after another and keeps
// the statuses it got.
struct ScriptedBrowser {
    // Must be set before visit() runs, because each request address is built from it.
    quint16 port = 0;
    std::vector<QString> targets; // path and query, e.g. "/auth?state=x&code=y"
    // Holds one entry per visited target, in order; -1 means the request failed without a
    // response.
    std::vector<int> statuses;
    std::vector<QByteArray> bodies;
    // What the opener reports. It does not stop the visit: with false, any targets are still
    // requested.
    bool answer = true;
    bool fails = false;
    int opened = 0;

    // The callable keeps a pointer to this object, which must therefore outlive the login that
    // uses it. The lambda is a coroutine, so its exception is stored in the returned task and
    // appears where that task is awaited, not at the call.
    OpenBrowser opener()
    {
        return [this](QUrl) -> QCoro::Task<bool> {
            ++opened;
            if (fails)
                throw std::runtime_error("no opener");
            // Detached, so the opener can answer without waiting for the requests. Awaiting it
            // here would hold back the "browser" step, which the tests expect ahead of the first
            // "request".
            spawn(visit());
            co_return answer;
        };
    }

    QCoro::Task<void> visit()
    {
        auto client = std::make_shared<QtHttpClient>();
        for (const QString &target : targets) {
            HttpRequest request;
            // Uses the IPv4 address directly, so the visit does not depend on how localhost
            // resolves. The address that authenticate() returns still says localhost.
            request.url = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(target));
            int status = -1;
            QByteArray body;
            // A failed request, such as one made after the listener has closed, must still add an
            // entry. Otherwise a wait for a given number of statuses would never succeed.
            try {
                const HttpResponse response
                    = co_await sendRequest(client, request, SendOptions{std::chrono::seconds(10)});
                status = response.status;
                body = response.body;
            } catch (...) {}
            statuses.push_back(status);
            bodies.push_back(body);
        }
    }
};

struct Steps {
    std::vector<std::pair<QString, MetricProps>> list;
    LoginStepHook hook()
    {
        return [this](const QString &name, const MetricProps &props) { list.emplace_back(name, props); };
    }
    std::vector<QString> names() const
    {
        std::vector<QString> out;
        for (const auto &entry : list)
            out.push_back(entry.first);
        return out;
    }
    // Takes the value from the first entry of that step that has the property. If there is none,
    // the result is an invalid QVariant, which is how a test sees that a property was left out.
    QVariant prop(const QString &step, const QString &name) const
    {
        for (const auto &entry : list) {
            if (entry.first != step)
                continue;
            for (const auto &[key, value] : entry.second) {
                if (key == name)
                    return value;
            }
        }
        return {};
    }
};

// The opener and the step hook point into browser and steps. Both are declared before login, so
// they are destroyed after it. Moving a Listener would leave those pointers on the old object.
struct Listener {
    ScriptedBrowser browser;
    Steps steps;
    std::unique_ptr<LoopbackLogin> login;

    // Targets may be filled in after construction, since the opener reads them only when it is
    // called.
    explicit Listener(Clock *clock = nullptr)
    {
        browser.port = test::freeLoopbackPort();
        LoopbackLoginConfig config;
        config.port = browser.port;
        config.openBrowser = browser.opener();
        config.clock = clock;
        login = std::make_unique<LoopbackLogin>(config);
        login->setOnStep(steps.hook());
    }
};

// The listener is given nothing but this address, so the state it expects in a callback, S1, comes
// from here.
const QString kStart
    = QStringLiteral("https://service.example/v1/auth/app-login/start?state=S1&challenge=C&redirect=x");

TEST(LoopbackLogin, ServesTheCallbackAfterAStrayIconRequest)
{
    Listener l;
    l.browser.targets = {QStringLiteral("/favicon.ico"), QStringLiteral("/auth?code=abc&state=S1")};
    const QString address = runTask(l.login->authenticate(kStart));
    EXPECT_EQ(address, QStringLiteral("http://localhost:%1/auth?code=abc&state=S1").arg(l.browser.port));
    // authenticate() can finish before the browser has read its last response, so the statuses
    // need their own wait.
    ASSERT_TRUE(waitUntil([&] { return l.browser.statuses.size() == 2; }));
    EXPECT_EQ(l.browser.statuses, (std::vector<int>{404, 200}));
    EXPECT_TRUE(l.browser.bodies[1].contains("Connected to Veltrano. You can close this page and return to the app."));
    EXPECT_EQ(l.steps.names(),
              (std::vector<QString>{QStringLiteral("listening"), QStringLiteral("browser"), QStringLiteral("request"),
                                    QStringLiteral("request"), QStringLiteral("closed")}));
    EXPECT_EQ(l.steps.prop(QStringLiteral("browser"), QStringLiteral("opened")), QVariant(true));
    // The icon request counts as a hit too, although it was answered with 404.
    EXPECT_EQ(l.steps.prop(QStringLiteral("closed"), QStringLiteral("hits")), QVariant(2));
    EXPECT_FALSE(l.login->hasAttempt());
    // The port is free again once the attempt is over.
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress(QHostAddress::LocalHost), l.browser.port));
}

TEST(LoopbackLogin, CallbacksWithoutThisAttemptsStateDoNotEndIt)
{
    Listener l;
    l.browser.targets = {QStringLiteral("/auth"), QStringLiteral("/auth?code=evil&state=WRONG"),
                         QStringLiteral("/auth?code=good&state=S1"), QStringLiteral("/auth?code=late&state=S1")};
    const QString address = runTask(l.login->authenticate(kStart));
    EXPECT_TRUE(address.endsWith(QLatin1String("/auth?code=good&state=S1"))) << address.toStdString();
    ASSERT_TRUE(waitUntil([&] { return l.browser.statuses.size() == 4; }));
    // A missing state and a wrong one are both answered with 400, and the listener goes on waiting
    // for the third request.
    EXPECT_EQ(l.browser.statuses[0], 400);
    EXPECT_EQ(l.browser.statuses[1], 400);
    EXPECT_EQ(l.browser.statuses[2], 200);
    // After the callback the servers close: a later request finds nobody (or a 404).
    EXPECT_NE(l.browser.statuses[3], 200);
}

TEST(LoopbackLogin, ABrowserThatDoesNotOpenEndsTheAttempt)
{
    // The opener can fail in two ways, by returning false or by throwing. Both end with the same
    // reason and stage; only the "error" property of the step tells them apart.
    for (const bool throws : {false, true}) {
        Listener l;
        l.browser.answer = false;
        l.browser.fails = throws;
        try {
            runTask(l.login->authenticate(kStart));
            ADD_FAILURE() << "the attempt should have ended";
        } catch (const LoopbackLoginCancelled &cancelled) {
            EXPECT_EQ(cancelled.reason, QLatin1String("browser"));
            EXPECT_EQ(cancelled.stage, LoopbackStage::browser);
            EXPECT_TRUE(cancelled.browserMs.has_value());
            EXPECT_EQ(cancelled.text(), QLatin1String("LoopbackLoginCancelled(browser, browser)"));
        }
        EXPECT_EQ(l.steps.prop(QStringLiteral("browser"), QStringLiteral("opened")), QVariant(false));
        EXPECT_EQ(l.steps.prop(QStringLiteral("browser"), QStringLiteral("error")),
                  throws ? QVariant(true) : QVariant());
        EXPECT_EQ(l.steps.names().back(), QLatin1String("closed"));
    }
}

TEST(LoopbackLogin, ABrowserThatNeverComesBackTimesOut)
{
    test::FakeClock clock;
    Listener l(&clock);
    l.browser.targets = {QStringLiteral("/favicon.ico")};
    bool ended = false;
    std::optional<LoopbackLoginCancelled> failure;
    // The lambda has a name because a suspended coroutine still reaches its captures through the
    // closure, which must live until the task ends.
    auto wait = [&]() -> QCoro::Task<void> {
        try {
            co_await l.login->authenticate(kStart);
        } catch (const LoopbackLoginCancelled &cancelled) {
            failure = cancelled;
        }
        ended = true;
    };
    auto task = wait();
    // The answered icon request shows that the listener is up before the fake clock moves. It also
    // accounts for the single hit expected below.
    ASSERT_TRUE(waitUntil([&] { return l.browser.statuses.size() == 1; }));
    clock.advance(599000);
    // Gives a timeout that fired too early the chance to set the flag. 599,000 ms is one second
    // short of the 600-second limit, and the next advance reaches it exactly.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ended);
    clock.advance(1000);
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, QLatin1String("timeout"));
    EXPECT_EQ(failure->stage, LoopbackStage::waiting);
    EXPECT_EQ(failure->hits, 1);
}

TEST(LoopbackLogin, CancelEndsTheWaitingAttemptAndANewAttemptEndsTheOldOne)
{
    Listener l;
    l.browser.targets = {};
    std::optional<QString> firstReason;
    auto first = [&]() -> QCoro::Task<void> {
        try {
            co_await l.login->authenticate(kStart);
        } catch (const LoopbackLoginCancelled &cancelled) {
            firstReason = cancelled.reason;
        }
    };
    auto task = first();
    // The first attempt must already be under way, or the next call would have nothing to replace.
    ASSERT_TRUE(waitUntil([&] { return l.browser.opened == 1; }));
    // A second attempt replaces the first one.
    l.browser.targets = {QStringLiteral("/auth?code=second&state=S2")};
    // Both attempts use the same port, so the first one has to release it before this one can
    // listen. The new state, S2, also shows that the callback is matched against the new attempt.
    const QString address = runTask(l.login->authenticate(
        QStringLiteral("https://service.example/v1/auth/app-login/start?state=S2&challenge=C&redirect=x")));
    EXPECT_TRUE(address.endsWith(QLatin1String("code=second&state=S2")));
    ASSERT_TRUE(waitUntil([&] { return firstReason.has_value(); }));
    EXPECT_EQ(*firstReason, QLatin1String("cancelled"));

    // An explicit cancel while waiting.
    l.browser.targets = {};
    std::optional<QString> reason;
    auto third = [&]() -> QCoro::Task<void> {
        try {
            co_await l.login->authenticate(kStart);
        } catch (const LoopbackLoginCancelled &cancelled) {
            reason = cancelled.reason;
        }
    };
    auto thirdTask = third();
    // The counter runs across all attempts on this browser: one for the first, one for its
    // replacement and one for this.
    ASSERT_TRUE(waitUntil([&] { return l.browser.opened == 3; }));
    runTask(l.login->cancel());
    ASSERT_TRUE(waitUntil([&] { return reason.has_value(); }));
    EXPECT_EQ(*reason, QLatin1String("cancelled"));
}

TEST(LoopbackLogin, APortTakenOnIpv4IsReported)
{
    Listener l;
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress(QHostAddress::LocalHost), l.browser.port));
    EXPECT_THROW(runTask(l.login->authenticate(kStart)), LoginPortInUse);
    EXPECT_EQ(l.browser.opened, 0);
    // The port is claimed before anything else, so neither "listening" nor "browser" is recorded
    // and no page is opened for a sign-in that could not finish.
    EXPECT_EQ(l.steps.names(), (std::vector<QString>{QStringLiteral("closed")}));
}

TEST(LoopbackLogin, APortTakenOnIpv6IsReportedToo)
{
    // A browser that resolves "localhost" to ::1 would hand the code to whoever holds it there.
    Listener l;
    QTcpServer squatter;
    if (!squatter.listen(QHostAddress(QHostAddress::LocalHostIPv6), l.browser.port))
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_THROW(runTask(l.login->authenticate(kStart)), LoginPortInUse);
    EXPECT_EQ(l.browser.opened, 0);
    // The IPv4 listen it made first is given back.
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress(QHostAddress::LocalHost), l.browser.port));
}

TEST(LoopbackLogin, LocalProgramsCannotHoldTheListenerOrMakeItTakeBodies)
{
    Listener l;
    l.browser.targets = {};
    QString address;
    bool ended = false;
    auto wait = [&]() -> QCoro::Task<void> {
        try {
            address = co_await l.login->authenticate(kStart);
        } catch (...) {}
        ended = true;
    };
    auto task = wait();
    ASSERT_TRUE(waitUntil([&] { return l.browser.opened == 1; }));

    // A body is refused before it is read, and does not end the attempt.
    QTcpSocket uploader;
    uploader.connectToHost(QHostAddress::LocalHost, l.browser.port);
    ASSERT_TRUE(waitUntil([&] { return uploader.state() == QAbstractSocket::ConnectedState; }));
    // Announces 64 MiB but sends none of it, so a listener that waited for the body would not
    // answer. State and code are the right ones, which leaves the body as the ground for refusal.
    uploader.write("POST /auth?state=S1&code=x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 67108864\r\n\r\n");
    QByteArray refusal;
    // Reads before it tests the state, so bytes that arrived together with the close are kept. The
    // wait itself is not asserted; the check on the collected text decides.
    waitUntil([&] {
        refusal += uploader.readAll();
        return uploader.state() == QAbstractSocket::UnconnectedState;
    });
    EXPECT_TRUE(refusal.startsWith("HTTP/1.1 413")) << refusal.constData();
    EXPECT_FALSE(ended);

    // Every slot taken by connections that never finish a head: the browser still gets in.
    const int cap = l.login->config().limits.maxConnections;
    std::vector<std::unique_ptr<QTcpSocket>> squatters;
    for (int i = 0; i < cap; ++i) {
        squatters.push_back(std::make_unique<QTcpSocket>());
        squatters.back()->connectToHost(QHostAddress::LocalHost, l.browser.port);
    }
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(squatters.begin(), squatters.end(), [](const auto &socket) {
            return socket->state() == QAbstractSocket::ConnectedState;
        });
    }));
    // Without the closing blank line these heads stay incomplete, and each connection keeps its
    // slot.
    for (auto &socket : squatters)
        socket->write("GET /auth HTTP/1.1\r\nCookie: ");
    // A head as long as a browser with many localhost cookies sends.
    const QByteArray cookies = "Cookie: " + QByteArray(40 * 1024, 'c');
    QTcpSocket browser;
    browser.connectToHost(QHostAddress::LocalHost, l.browser.port);
    ASSERT_TRUE(waitUntil([&] { return browser.state() == QAbstractSocket::ConnectedState; }));
    // This is connection number cap + 1, with a head of a little over 40 KiB. It passes only if
    // the listener makes room for it and its limit on the head is larger than that.
    browser.write("GET /auth?code=ok&state=S1 HTTP/1.1\r\nHost: localhost\r\n" + cookies + "\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_TRUE(address.endsWith(QLatin1String("/auth?code=ok&state=S1"))) << address.toStdString();
}

TEST(LoopbackLogin, TheDesktopListenerUsesTheSignInPort)
{
    // The one test that binds the real port (the folder's tests hold a lock on it).
    ScriptedBrowser browser;
    browser.port = kLoginPort;
    browser.targets = {QStringLiteral("/auth?code=real&state=S1")};
    // Port, path and timeout keep their defaults here, and the checks below pin them. The port
    // must agree with the redirect address that the sign-in sends out.
    LoopbackLoginConfig config;
    config.openBrowser = browser.opener();
    LoopbackLogin login(config);
    EXPECT_EQ(login.config().port, 47823);
    EXPECT_EQ(login.config().path, QByteArray("/auth"));
    EXPECT_EQ(login.config().timeout, std::chrono::seconds(600));
    const QString address = runTask(login.authenticate(kStart));
    EXPECT_EQ(address, QLatin1String("http://localhost:47823/auth?code=real&state=S1"));
}

} // namespace
} // namespace vx
