/*
 * Runs method channels end to end over two linked messengers in one process, one for the host and
 * one for the application. A call is encoded on one side, delivered later to the handler
 * registered under the channel's name on the other, and its reply comes back as a MethodResult.
 * Because delivery is deferred, the tests wait for it with runTask or waitUntil. The last tests
 * cover how Engine starts an application and links its own two messengers, and how PluginRegistry
 * finds services.
 */
#include "engine/engine.h"
#include "engine/method_channel.h"
#include "engine/window_control.h"
#include "tests/support/run_task.h"

#include <QLabel>
#include <QTimer>

#include <QWidget>

#include <gtest/gtest.h>

#include <thread>

namespace vx {
namespace {

using test::runTask;
using test::waitUntil;

// Each test gets a fresh, linked pair of messengers, so handlers from one test can't answer in
// another. Channels are locals of the test body and are destroyed before the messengers they refer
// to.
class MethodChannelTest : public ::testing::Test {
protected:
    MethodChannelTest() { BinaryMessenger::link(host, app); }

    BinaryMessenger host;
    BinaryMessenger app;
};

TEST_F(MethodChannelTest, CallAndSuccessReplyCrossTheChannel)
{
    MethodChannel hostSide(host, QStringLiteral("veltrano/test"));
    MethodCall seen;
    hostSide.setMethodCallHandler([&](const MethodCall &call, MethodReply reply) {
        // Copied because the call is passed by reference and is checked only after the handler has
        // returned.
        seen = call;
        reply.success(ChannelMap{{"echo", call.arguments}});
    });
    MethodChannel appSide(app, QStringLiteral("veltrano/test"));

    const MethodResult result = runTask(appSide.invokeMethod(QStringLiteral("ping"), ChannelList{"a", 2}));
    EXPECT_EQ(seen.method, QStringLiteral("ping"));
    EXPECT_EQ(seen.arguments, (ChannelValue(ChannelList{"a", 2})));
    ASSERT_TRUE(result.isSuccess());
    EXPECT_EQ(result.value(), (ChannelValue(ChannelMap{{"echo", ChannelList{"a", 2}}})));
}

TEST_F(MethodChannelTest, ErrorsAndMissingAnswersAreTold)
{
    MethodChannel hostSide(host, QStringLiteral("veltrano/test"));
    // One handler takes three ways out, chosen by method name: an error with all its fields, an
    // explicit refusal, and no answer at all.
    hostSide.setMethodCallHandler([](const MethodCall &call, MethodReply reply) {
        if (call.method == QLatin1String("fail"))
            reply.error(QStringLiteral("busy"), QStringLiteral("try later"), 3);
        else if (call.method == QLatin1String("unknown"))
            reply.notImplemented();
        // "forget": the reply goes out of scope unanswered.
    });
    MethodChannel appSide(app, QStringLiteral("veltrano/test"));

    const MethodResult failed = runTask(appSide.invokeMethod(QStringLiteral("fail")));
    ASSERT_EQ(failed.kind(), MethodResult::Kind::error);
    EXPECT_EQ(failed.error().code, QStringLiteral("busy"));
    EXPECT_EQ(failed.error().message, QStringLiteral("try later"));
    EXPECT_EQ(failed.error().details, ChannelValue(3));

    EXPECT_EQ(runTask(appSide.invokeMethod(QStringLiteral("unknown"))).kind(), MethodResult::Kind::notImplemented);
    // A reply destroyed without an answer counts as notImplemented, so the caller isn't left
    // waiting.
    EXPECT_EQ(runTask(appSide.invokeMethod(QStringLiteral("forget"))).kind(), MethodResult::Kind::notImplemented);

    // With no handler under that name the result is notAvailable, which differs from a handler
    // that turns the method down.
    MethodChannel nobody(app, QStringLiteral("veltrano/nobody"));
    const MethodResult missing = runTask(nobody.invokeMethod(QStringLiteral("resolve")));
    EXPECT_EQ(missing.kind(), MethodResult::Kind::notAvailable);
    EXPECT_TRUE(missing.isMissing());
}

TEST_F(MethodChannelTest, ReleasedChannelStopsAnswering)
{
    auto hostSide = std::make_unique<MethodChannel>(host, QStringLiteral("veltrano/test"));
    hostSide->setMethodCallHandler([](const MethodCall &, MethodReply reply) { reply.success(true); });
    MethodChannel appSide(app, QStringLiteral("veltrano/test"));
    EXPECT_TRUE(runTask(appSide.invokeMethod(QStringLiteral("x"))).isSuccess());

    // Destroying the channel takes its handler off the host messenger. The next call ends as if
    // none had been registered.
    hostSide.reset();
    EXPECT_EQ(runTask(appSide.invokeMethod(QStringLiteral("x"))).kind(), MethodResult::Kind::notAvailable);
}

TEST_F(MethodChannelTest, RepliesMayComeLaterAndFromAnotherThread)
{
    MethodChannel hostSide(host, QStringLiteral("veltrano/test"));
    std::vector<std::thread> workers;
    hostSide.setMethodCallHandler([&](const MethodCall &call, MethodReply reply) {
        if (call.method == QLatin1String("timer")) {
            // The shared pointer keeps the reply alive after the handler returns. If it were left
            // to go out of scope here, the caller would get notImplemented before the timer fired.
            auto shared = std::make_shared<MethodReply>(std::move(reply));
            QTimer::singleShot(20, [shared] { shared->success("from timer"); });
        } else {
            workers.emplace_back([reply = std::move(reply)]() mutable { reply.success("from worker"); });
        }
    });
    MethodChannel appSide(app, QStringLiteral("veltrano/test"));

    EXPECT_EQ(runTask(appSide.invokeMethod(QStringLiteral("timer"))).value(), ChannelValue("from timer"));
    EXPECT_EQ(runTask(appSide.invokeMethod(QStringLiteral("thread"))).value(), ChannelValue("from worker"));
    // A std::thread destroyed while still joinable ends the process, so each worker is joined
    // before the vector goes.
    for (auto &w : workers)
        w.join();
}

TEST_F(MethodChannelTest, DeliveryIsLaterAndInOrder)
{
    MethodChannel appSide(app, QStringLiteral("veltrano/file_drop"));
    QStringList seen;
    appSide.setMethodCallHandler([&](const MethodCall &call, MethodReply) {
        // Writes each call as its name, a colon and its arguments joined by commas, so the empty
        // list shows as "launch:". Arguments that aren't a list of text would look the same.
        seen.append(call.method + QLatin1Char(':') + call.arguments.textList().value_or(QStringList{}).join(','));
    });
    MethodChannel hostSide(host, QStringLiteral("veltrano/file_drop"));

    hostSide.invokeMethodWithoutReply(QStringLiteral("drop"), QStringList{"1", "2", "3"});
    hostSide.invokeMethodWithoutReply(QStringLiteral("launch"), QStringList{});
    hostSide.invokeMethodWithoutReply(QStringLiteral("drop"), QStringList{"4"});
    // Never inside the sender's call: a handler cannot re-enter its caller.
    EXPECT_TRUE(seen.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (QStringList{"drop:1,2,3", "launch:", "drop:4"}));
}

TEST_F(MethodChannelTest, GarbageOnEitherSideBecomesAnError)
{
    MethodChannel hostSide(host, QStringLiteral("veltrano/test"));
    bool called = false;
    hostSide.setMethodCallHandler([&](const MethodCall &, MethodReply reply) {
        called = true;
        reply.success();
    });
    std::optional<QByteArray> raw;
    bool answered = false;
    // Sent through the messenger directly, because a MethodChannel would only produce well-formed
    // calls. The bytes are a text tag and a single byte where a four-byte size belongs.
    app.send(QStringLiteral("veltrano/test"), QByteArray("\x06\xff", 2), [&](std::optional<QByteArray> r) {
        raw = std::move(r);
        answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    // The handler is skipped, yet the sender still gets an answer: the host's channel replies with
    // an encoded error itself.
    EXPECT_FALSE(called);
    ASSERT_TRUE(raw.has_value());
    const MethodResult refused = decodeEnvelope(*raw);
    ASSERT_EQ(refused.kind(), MethodResult::Kind::error);
    EXPECT_EQ(refused.error().code, QStringLiteral("malformed_call"));

    // The single byte 07 is neither the success envelope (00) nor the error envelope (01). This
    // time the calling side finds the damage and turns it into an error result instead of throwing
    // from the awaited call.
    host.setMessageHandler(QStringLiteral("veltrano/raw"),
                           [](const QByteArray &, BinaryReply reply) { reply.send(QByteArray("\x07", 1)); });
    MethodChannel appSide(app, QStringLiteral("veltrano/raw"));
    const MethodResult bad = runTask(appSide.invokeMethod(QStringLiteral("x")));
    ASSERT_EQ(bad.kind(), MethodResult::Kind::error);
    EXPECT_EQ(bad.error().code, QStringLiteral("malformed_reply"));
}

TEST_F(MethodChannelTest, CallOutlivesItsChannelObject)
{
    MethodChannel hostSide(host, QStringLiteral("veltrano/test"));
    hostSide.setMethodCallHandler([](const MethodCall &, MethodReply reply) { reply.success(1); });
    auto appSide = std::make_unique<MethodChannel>(app, QStringLiteral("veltrano/test"));
    QCoro::Task<MethodResult> call = appSide->invokeMethod(QStringLiteral("x"));
    // The channel goes while its call is still under way, so the running coroutine may not depend
    // on the object that started it.
    appSide.reset();
    EXPECT_EQ(runTask(std::move(call)).value(), ChannelValue(1));
}

// The caller's coroutine must end when the messenger it sent through goes before the answer:
// left waiting, it and every frame awaiting it are never freed.
TEST(MethodChannelMessengerGone, ACallWhoseMessengerGoesBeforeTheAnswerEndsAsNotAvailable)
{
    // Both ways a host can finish with a reply are tried, since each reaches a messenger that no
    // longer exists.
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the host answers afterwards" : "the host drops the reply afterwards");
        BinaryMessenger host;
        auto app = std::make_unique<BinaryMessenger>();
        BinaryMessenger::link(host, *app);
        // Holds the reply beyond the handler, which leaves the call open until the test decides
        // how it ends.
        std::optional<MethodReply> held;
        MethodChannel hostSide(host, QStringLiteral("veltrano/test"));
        hostSide.setMethodCallHandler([&](const MethodCall &, MethodReply reply) { held = std::move(reply); });
        auto appSide = std::make_unique<MethodChannel>(*app, QStringLiteral("veltrano/test"));
        QCoro::Task<MethodResult> call = appSide->invokeMethod(QStringLiteral("x"));
        // The call has to reach the host before the application's messenger goes. Otherwise the
        // test would cover a message that was not delivered, not an answer that is outstanding.
        ASSERT_TRUE(waitUntil([&] { return held.has_value(); }));

        // The channel goes before the messenger it was built on, so it doesn't outlive the object
        // it refers to.
        appSide.reset();
        app.reset();
        if (answered)
            held->success(true);
        else
            held.reset();
        // Even the round where the host answers success(true) ends as notAvailable, because that
        // answer has no messenger left to come back through.
        EXPECT_EQ(runTask(std::move(call), test::kAtOnceDeadline).kind(), MethodResult::Kind::notAvailable);
    }
}

TEST_F(MethodChannelTest, ThrowingHandlerAnswersNotImplemented)
{
    MethodChannel hostSide(host, QStringLiteral("veltrano/test"));
    // The exception must not escape into the event loop. The reply is destroyed unanswered along
    // the way, so the caller sees the same result as for a forgotten reply.
    hostSide.setMethodCallHandler([](const MethodCall &, MethodReply) { throw std::runtime_error("boom"); });
    MethodChannel appSide(app, QStringLiteral("veltrano/test"));
    EXPECT_EQ(runTask(appSide.invokeMethod(QStringLiteral("x"))).kind(), MethodResult::Kind::notImplemented);
}

// Entry points for Engine::runApp: plain functions, as the library's would be.
int entryWithView(Engine *engine)
{
    engine->setRootView(new QLabel(QStringLiteral("root")));
    return 0;
}
// Returns 0 but sets no view. Engine::runApp has to treat that as a failure.
int entryWithoutView(Engine *)
{
    return 0;
}
// Sets a view but returns a non-zero code, which has to outweigh the view.
int entryFailing(Engine *engine)
{
    engine->setRootView(new QLabel(QStringLiteral("root")));
    return 3;
}

TEST(Engine, RunsTheApplicationOnlyWhenItShowsAView)
{
    {
        // The directory doesn't exist, so there is no libapp.so to load and runApp has to report
        // failure through the error text. The path itself is available without the file being
        // there.
        Engine engine(QStringLiteral("/nonexistent/data"), {QStringLiteral("a")});
        EXPECT_EQ(engine.entryArguments(), QStringList{QStringLiteral("a")});
        EXPECT_EQ(engine.appLibraryPath(), QStringLiteral("/nonexistent/data/libapp.so"));
        QString error;
        EXPECT_FALSE(engine.runApp(&error));
        EXPECT_FALSE(error.isEmpty());
    }
    struct Case {
        AppEntry entry;
        bool ok;
    };
    // Only an entry that both returns 0 and sets a root view counts as started. The other two rows
    // each miss one of these conditions.
    for (const Case c : {Case{entryWithView, true}, Case{entryWithoutView, false}, Case{entryFailing, false}}) {
        Engine engine(QString(), {});
        QString error;
        EXPECT_EQ(engine.runApp(c.entry, &error), c.ok) << error.toStdString();
        // The test frees the label the entry created. Deleting a null pointer does nothing, so the
        // entry without a view needs no branch of its own.
        delete engine.rootView();
    }
}

TEST(Engine, ItsTwoMessengersTalkToEachOther)
{
    // Engine links its two messengers itself, which is why there is no link call as in the fixture
    // above.
    Engine engine(QString(), {});
    MethodChannel hostSide(engine.hostMessenger(), QStringLiteral("veltrano/review"));
    hostSide.setMethodCallHandler([](const MethodCall &, MethodReply reply) { reply.success("no_package"); });
    MethodChannel appSide(engine.appMessenger(), QStringLiteral("veltrano/review"));
    EXPECT_EQ(runTask(appSide.invokeMethod(QStringLiteral("request"))).value(), ChannelValue("no_package"));
}

TEST(PluginRegistry, FindsServicesByNameAndType)
{
    BinaryMessenger messenger;
    PluginRegistry registry(messenger);
    // Before a service is registered the lookup gives null, so callers can ask for a plugin that
    // may be absent.
    EXPECT_EQ(registry.service<WindowControl>(QString::fromLatin1(kWindowManagerPlugin)), nullptr);

    QWidget window;
    // The control is given a reference to the window, so the window is declared first and
    // destroyed last.
    WidgetWindowControl control(window, nullptr);
    PluginRegistrar &registrar = registry.registrarFor(QString::fromLatin1(kWindowManagerPlugin));
    // Asking again for the same name gives the same object, checked by address, so a service set
    // through one reference is seen through the other.
    EXPECT_EQ(&registrar, &registry.registrarFor(QString::fromLatin1(kWindowManagerPlugin)));
    EXPECT_EQ(&registrar.messenger(), &messenger);
    registrar.setService(&control);
    EXPECT_EQ(registry.service<WindowControl>(QString::fromLatin1(kWindowManagerPlugin)), &control);
    // The name is listed once although registrarFor was called twice with it.
    EXPECT_EQ(registry.names(), QStringList{QString::fromLatin1(kWindowManagerPlugin)});
}

} // namespace
} // namespace vx
