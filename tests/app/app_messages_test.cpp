// The composition root and the message center: the feed is fetched at start and again, forced,
// after a change of user; a failure reported through the analytics lands in vx-messages.json.
#include "protocol/client_headers.h"
#include "src/app/app_services.h"
#include "src/auth/auth_service.h"
#include "src/messages/message_center.h"
#include "tests/app/app_test_support.h"
#include "tests/auth/auth_test_harness.h"

#include "base/spawn.h"

#include <QCoreApplication>
#include <QFile>

namespace vx {
namespace {

using test::runTask;
using test::waitUntil;

// Creates the services, then queues a call as the start queues the launch file's opening, which
// notes whether the first fetch had begun by the time it ran.
QCoro::Task<void> createThenQueue(AppServicesOptions options, std::unique_ptr<AppServices> *out,
                                  std::optional<bool> *fetchingWhenQueuedRan)
{
    *out = co_await AppServices::create(AppHost{}, std::move(options));
    MessageCenter *messages = (*out)->messages.get();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [messages, fetchingWhenQueuedRan] { *fetchingWhenQueuedRan = messages->refreshing(); }, Qt::QueuedConnection);
}

TEST(AppMessages, FeedAtStartAndForcedAfterSignOutAndFailuresRemembered)
{
    test::FakeService service;
    test::FakeAuthRoutes routes(service);
    service.setHandler("GET", QString::fromLatin1(kMessagesPath), [](const test::RecordedRequest &) {
        return test::FakeReply::json(200, R"({"ok":true,"revision":3,"issues":[]})");
    });
    service.setHandler("GET", QString::fromLatin1(kAccountMessagesPath), [](const test::RecordedRequest &) {
        return test::FakeReply::json(200, R"({"ok":true,"items":[{"id":"m1","kind":"note","createdAt":1}]})");
    });
    ASSERT_TRUE(service.start());
    test::Profile profile;
    const QString token = routes.issueToken();
    profile.storeSession(service.baseUrl(), token);
    AppServicesOptions options = profile.options();

    auto services = runTask(AppServices::create(AppHost{}, options));
    ASSERT_NE(services->messages, nullptr);
    MessageCenter &messages = *services->messages;
    const auto feedRequests = [&] { return service.requestsTo(QString::fromLatin1(kMessagesPath)).size(); };
    const auto accountRequests = [&] {
        return service.requestsTo(QString::fromLatin1(kAccountMessagesPath)).size();
    };
    ASSERT_TRUE(waitUntil([&] { return feedRequests() == 1 && !messages.refreshing(); }));
    ASSERT_TRUE(messages.feed());
    EXPECT_EQ(messages.feed()->revision, 3);
    ASSERT_EQ(accountRequests(), 1u);
    EXPECT_EQ(service.requestsTo(QString::fromLatin1(kAccountMessagesPath))[0].header("Authorization"),
              "Bearer " + token.toUtf8());
    EXPECT_EQ(messages.accountMessages().size(), 1u);

    // A change of user refreshes at once, whatever the throttle says, and the account's
    // messages go with the account.
    runTask(services->auth->logout());
    ASSERT_TRUE(waitUntil([&] { return feedRequests() == 2 && !messages.refreshing(); }));
    EXPECT_EQ(accountRequests(), 1u);
    EXPECT_TRUE(messages.accountMessages().empty());

    // The analytics hands accepted events to the message center.
    messages.attemptStarted(QStringLiteral("a1"), QStringLiteral("local"), std::nullopt);
    services->track(QStringLiteral("app_translate_start"),
                    {{"source", "local"}, {"attempt", "a1"}, {"mediaRef", "file:abc"}});
    services->track(QStringLiteral("app_window_failed"),
                    {{"source", "local"}, {"attempt", "a1"}, {"code", "mt_failed"}, {"windowStart", 30000}});
    ASSERT_TRUE(waitUntil([&] { return !messages.state()->failures.empty(); }));
    QFile file(profile.support() + QLatin1Char('/') + QLatin1String(kMessagesFileName));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains(R"("code":"mt_failed","host":"local")")) << text.toStdString();
}

// The first fetch goes out behind what was queued when the services were handed over, and with
// the stored user's account.
TEST(AppMessages, TheFirstFetchWaitsBehindWhatTheStartQueued)
{
    test::FakeService service;
    test::FakeAuthRoutes routes(service);
    service.setHandler("GET", QString::fromLatin1(kMessagesPath), [](const test::RecordedRequest &) {
        return test::FakeReply::json(200, R"({"ok":true,"revision":1,"issues":[]})");
    });
    service.setHandler("GET", QString::fromLatin1(kAccountMessagesPath), [](const test::RecordedRequest &) {
        return test::FakeReply::json(200, R"({"ok":true,"items":[]})");
    });
    ASSERT_TRUE(service.start());
    test::Profile profile;
    const QString token = routes.issueToken();
    profile.storeSession(service.baseUrl(), token);
    AppServicesOptions options = profile.options();

    std::unique_ptr<AppServices> services;
    std::optional<bool> fetchingWhenQueuedRan;
    spawn(createThenQueue(options, &services, &fetchingWhenQueuedRan));
    ASSERT_TRUE(waitUntil([&] { return fetchingWhenQueuedRan.has_value(); }));
    EXPECT_FALSE(*fetchingWhenQueuedRan);
    ASSERT_TRUE(waitUntil([&] {
        return service.requestsTo(QString::fromLatin1(kMessagesPath)).size() == 1 && !services->messages->refreshing();
    }));
    ASSERT_EQ(service.requestsTo(QString::fromLatin1(kAccountMessagesPath)).size(), 1u);
    EXPECT_EQ(service.requestsTo(QString::fromLatin1(kAccountMessagesPath))[0].header("Authorization"),
              "Bearer " + token.toUtf8());
}

} // namespace
} // namespace vx
