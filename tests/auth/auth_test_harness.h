// A signed-out AuthService wired to the fake service, an in-memory secure store and a
// listener on a free port whose "browser" follows the service's start page back to it.
#pragma once

#include "base/http_send.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/spawn.h"
#include "src/auth/auth_service.h"
#include "tests/support/fake_auth.h"
#include "tests/support/fake_secure_store.h"
#include "tests/support/fake_service.h"
#include "tests/support/loopback_port.h"
#include "tests/support/run_task.h"

#include <QTcpServer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <vector>

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in QString's own
// namespace. The macros open that namespace when Qt is built with one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace vx::test {

// The browser's callback port of one test: one nothing else takes while the test runs.
inline quint16 freeLoopbackPort()
{
    const quint16 port = reserveLoopbackPort();
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // one.
    EXPECT_NE(port, 0) << "no loopback port to reserve";
    return port;
}

// Opens the start address like a browser: requests it, follows the redirect to the loopback
// callback (on the listener's test port), and keeps what it saw.
struct FollowingBrowser {
    quint16 port = 0;
    bool opens = true;
    // Requests made before the real callback (stray ones).
    std::vector<QString> strayTargets;
    // When false the browser opens but never comes back.
    bool callsBack = true;
    int opened = 0;
    std::vector<int> callbackStatuses;

    OpenBrowser opener()
    {
        // The lambda keeps `this`, so the browser must outlive the listener that holds the opener.
        // Its fields are read when the opener runs, so tests may change them after make().
        return [this](QUrl url) -> QCoro::Task<bool> {
            ++opened;
            // The visit is spawned and not awaited: the opener answers without waiting for the
            // pages, as starting a real browser would.
            if (opens)
                spawn(visit(url));
            co_return opens;
        };
    }

    QCoro::Task<void> visit(QUrl start)
    {
        auto client = std::make_shared<QtHttpClient>();
        // A failed request ends the visit quietly and skips what was to follow. The test sees it
        // in the sign-in's outcome.
        try {
            for (const QString &target : strayTargets)
                co_await get(client, QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(target)));
            HttpRequest request;
            request.url = start;
            // The redirect is not followed automatically, because its target must first be turned
            // to this test's port.
            request.redirects = RedirectRule::Manual;
            const HttpResponse page = co_await sendRequest(client, request, SendOptions{std::chrono::seconds(10)});
            if (page.status != 302 || !callsBack)
                co_return;
            QUrl callback(QString::fromUtf8(page.headers.value("Location").value_or(QByteArray())));
            // Host and port are replaced; path and query stay, and with them what the service put
            // there for the callback.
            callback.setHost(QStringLiteral("127.0.0.1"));
            callback.setPort(port);
            co_await get(client, callback);
        } catch (...) {}
    }

    QCoro::Task<void> get(std::shared_ptr<HttpClient> client, QUrl url)
    {
        HttpRequest request;
        request.url = url;
        const HttpResponse response = co_await sendRequest(client, request, SendOptions{std::chrono::seconds(10)});
        // Stray requests are recorded here too, ahead of the callback's status.
        callbackStatuses.push_back(response.status);
    }
};

// Member order matters. Destruction runs backwards, so `auth` goes before `loopback`, which it was
// given as a plain pointer, and both go before the browser that the opener points to.
struct AuthHarness {
    FakeService service;
    std::unique_ptr<FakeAuthRoutes> routes;
    std::shared_ptr<FakeSecureStore> store = std::make_shared<FakeSecureStore>();
    FollowingBrowser browser;
    std::unique_ptr<LoopbackLogin> loopback;
    std::unique_ptr<AuthService> auth;
    std::vector<std::pair<QString, MetricProps>> steps;
    std::vector<LoginOutcome> outcomes;
    int notifications = 0;
    int sessionHookCalls = 0;
    AuthServiceOptions options;

    AuthHarness()
    {
        routes = std::make_unique<FakeAuthRoutes>(service);
        EXPECT_TRUE(service.start());
        browser.port = freeLoopbackPort();
        options.store = store;
        options.http = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
        options.accountTimeout = std::chrono::milliseconds(2000);
        options.revokeTimeout = std::chrono::milliseconds(2000);
        options.exchangeTimeout = std::chrono::milliseconds(2000);
        options.builtInOrigin = QUrl(QStringLiteral("https://api.veltrano.app"));
    }

    // Builds the service from `options` and the port as they are now, so timeouts and another
    // store must be set before the call. The counters and lists are hooked up before it returns,
    // so they miss nothing of what the test starts.
    AuthService &make(Clock *clock = nullptr)
    {
        LoopbackLoginConfig config;
        config.port = browser.port;
        config.openBrowser = browser.opener();
        config.clock = clock;
        loopback = std::make_unique<LoopbackLogin>(config);
        options.loopback = loopback.get();
        auth = std::make_unique<AuthService>(service.baseUrl(), HttpHeaders{{"X-VX-Client-Kind", "app"}}, options);
        auth->onLoginStep([this](const QString &step, const MetricProps &props) { steps.emplace_back(step, props); });
        auth->setOnLoginOutcome([this](LoginOutcome outcome) { outcomes.push_back(outcome); });
        auth->setOnSessionChanged([this] { ++sessionHookCalls; });
        // Counts the general change signal, which is separate from the session hook: loading with
        // nothing stored raises this one and leaves sessionChanges() at 0.
        QObject::connect(auth.get(), &ChangeNotifier::changed, [this] { ++notifications; });
        return *auth;
    }

    // Needs make() first; before that there is no service to ask.
    QString key() const { return auth->storageKey(); }

    std::vector<QString> stepNames() const
    {
        std::vector<QString> names;
        for (const auto &entry : steps)
            names.push_back(entry.first);
        return names;
    }
};

} // namespace vx::test
