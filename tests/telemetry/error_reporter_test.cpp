/*
 * Checks how an exception becomes a telemetry report: first the steps that derive a name, a
 * fingerprint and a stack frame from it, then the reporter that limits, builds and posts the
 * result. The reporter tests share a fixture whose fake service collects what arrives, so they
 * check the posted JSON itself. Posting is asynchronous, so a test waits for the expected number
 * of events before it indexes them, and it advances the fake clocks by hand. Some statements are
 * tied by __LINE__ to the line right below them.
 */
#include "src/telemetry/error_reporter.h"

#include "base/platform_error.h"
#include "base/qt_http_client.h"
#include "base/spawn.h"
#include "protocol/client_headers.h"
#include "protocol/request_errors.h"
#include "src/telemetry/error_facts.h"
#include "src/telemetry/failure_scenes.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_events.h"
#include "tests/support/run_task.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <stdexcept>

namespace vx {
namespace {

using test::FakeClock;
using test::FakeEvents;
using test::FakeService;
using test::runTask;
using test::waitUntil;

// Underscores and digits drop out of the reported name and the letters close up.
struct Weird_Error42_Name : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The name is 48 letters long; the report keeps the first 32 and so ends in the middle of Name.
struct AnExtraordinarilyLongErrorTypeNameOfFortyLetters : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct NotAStandardError {};

// Makes an exception_ptr without a throw statement in the test, and for types outside
// std::exception too. Such an error has no throw site of its own, unlike one from
// failTheRequest().
template<typename E>
std::exception_ptr errorOf(E error)
{
    return std::make_exception_ptr(std::move(error));
}

TEST(ErrorFacts, NamesAndFingerprints)
{
    EXPECT_EQ(errorName(errorOf(std::runtime_error("x"))), QStringLiteral("runtimeerror"));
    EXPECT_EQ(errorName(errorOf(VxApiException(500, QStringLiteral("server_busy")))), QStringLiteral("VxApiException"));
    EXPECT_EQ(errorName(errorOf(Weird_Error42_Name("x"))), QStringLiteral("WeirdErrorName"));
    EXPECT_EQ(errorName(errorOf(AnExtraordinarilyLongErrorTypeNameOfFortyLetters("x"))),
              QStringLiteral("AnExtraordinarilyLongErrorTypeNa"));
    EXPECT_EQ(errorName(errorOf(NotAStandardError{})), QStringLiteral("NotAStandardError"));
    EXPECT_EQ(errorName(errorOf(42)), QStringLiteral("int"));
    // With no letter left after filtering, the name falls back to Error instead of being empty.
    EXPECT_EQ(errorNameFrom(QStringLiteral("_42$")), QStringLiteral("Error"));

    // FNV-1a 32 reference values; code units are taken whole (U+00E9 is one unit, 0xE9).
    EXPECT_EQ(fnv1a(QString()), QStringLiteral("811c9dc5"));
    // Worked through: 0x811c9dc5 xor 0x61 is 0x811c9da4, and that times the prime 16777619, cut to
    // 32 bits, is 0xe40c292c.
    EXPECT_EQ(fnv1a(QStringLiteral("a")), QStringLiteral("e40c292c"));
    EXPECT_EQ(fnv1a(QStringLiteral("foobar")), QStringLiteral("bf9cf968"));
    EXPECT_EQ(fnv1a(QString(QChar(0xE9))), fnv1a(QString::fromLatin1("\xE9")));
    // Both characters have the low byte 0xE9, so a hash that read one byte of each unit would give
    // equal results.
    EXPECT_NE(fnv1a(QString(QChar(0x1E9))), fnv1a(QString(QChar(0xE9))));

    const ErrorFacts facts = errorFacts(errorOf(std::runtime_error("secret path /home/me")));
    EXPECT_EQ(facts.errorFp, fnv1a(QStringLiteral("secret path /home/me")));
}

TEST(ErrorFrame, FirstOwnEntryElseFirstAnyElseNone)
{
    struct Case {
        const char *stack;
        std::optional<QString> frame;
    };
    // An entry below the source root or a relative src path wins, even behind library entries.
    // Otherwise the first entry with a file and line is taken, so stl_vector.h comes before x.cpp.
    // Directories are cut off and a column stays; a space in the file name or a six-digit line
    // number makes the search move on.
    const Case cases[] = {
        // The innermost entries are the library's; the third is ours.
        {"#0 std::__throw at /usr/include/c++/12/bits/functexcept.h:70\n"
         "#1 QObject::event at /usr/include/x86_64-linux-gnu/qt6/QtCore/qobject.h:120\n"
         "#2 vx::Player::open at /work/src/ui/player/player_view.cpp:412\n"
         "#3 vx::Shell::show at src/ui/shell/shell.cpp:9",
         QStringLiteral("player_view.cpp:412")},
        {"#0 f at src/telemetry/a.cpp:1:17", QStringLiteral("a.cpp:1:17")},
        {"#0 f at /usr/include/c++/12/bits/stl_vector.h:1123\n#1 g at /usr/lib/x.cpp:5",
         QStringLiteral("stl_vector.h:1123")},
        {"#0 ??\n#1 main", std::nullopt},
        {"", std::nullopt},
        // File names the report cannot carry are passed over.
        {"#0 f at src/has space.cpp:3\n#1 g at src/ok.cpp:4", QStringLiteral("ok.cpp:4")},
        {"#0 f at src/long.cpp:123456\n#1 g at src/ok.cpp:4", QStringLiteral("ok.cpp:4")},
    };
    for (const Case &c : cases) {
        // The checkout path is known only at build time, so the rows use /work/ and have it
        // replaced here to count as the project's own files.
        const QString stack
            = QString::fromLatin1(c.stack).replace(QStringLiteral("/work/"), QStringLiteral(VX_TEST_SOURCE_ROOT "/"));
        EXPECT_EQ(errorFrame(stack), c.frame) << c.stack;
    }
}

int g_throwLine = 0;

// Not inlined, so the throw has a frame of its own.
[[noreturn]] __attribute__((noinline)) void failTheRequest()
{
    // The throw has to stay on the very next line, or the recorded number no longer matches the
    // frame.
    g_throwLine = __LINE__ + 1;
    throw VxApiException(503, QStringLiteral("maintenance"));
}

struct ReporterFixture : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(service.start());
        config.origin = service.baseUrl();
        config.installationId = QStringLiteral("0123456789abcdef");
        config.form = QStringLiteral("desktop");
        config.clientHeaders = clientHeaders(QStringLiteral("0.9.71"));
        config.platform = QStringLiteral("windows");
        // Reads the fixture's token when called, so a test can set it after SetUp() has run.
        config.token = [this] { return token; };
        config.version = QStringLiteral("0.9.71");
    }

    // The scene reporter is handed over as a raw pointer: a test declares it before the reporter,
    // so that it is destroyed after it. Null stands for no scene reporter.
    std::unique_ptr<ErrorReporter> makeReporter(FailureSceneReporter *scenes = nullptr)
    {
        return std::make_unique<ErrorReporter>(config, scenes, clock, http);
    }

    FakeClock clock;
    FakeService service;
    FakeEvents events{service};
    std::shared_ptr<HttpClient> http = std::make_shared<QtHttpClient>();
    ServiceEndpoint config;
    std::optional<QString> token;
};

TEST_F(ReporterFixture, RepeatsAreHeldBackAndARunHasTwentyReports)
{
    auto reporter = makeReporter();
    const auto a = errorOf(std::runtime_error("A"));
    const auto b = errorOf(std::logic_error("B"));

    // The same error three times within a second: one report; again after 30 s: a second.
    EXPECT_TRUE(reporter->payloadFor(a, QStringLiteral("error"), {}));
    clock.advance(500);
    EXPECT_FALSE(reporter->payloadFor(a, QStringLiteral("error"), {}));
    // A new exception object with the same text is still a repeat: the fingerprint is compared,
    // not the pointer.
    EXPECT_FALSE(reporter->payloadFor(errorOf(std::runtime_error("A")), QStringLiteral("error"), {}));
    clock.advance(30000);
    EXPECT_TRUE(reporter->payloadFor(a, QStringLiteral("error"), {}));
    // A, B, A: only the last fingerprint is remembered.
    EXPECT_TRUE(reporter->payloadFor(b, QStringLiteral("error"), {}));
    EXPECT_TRUE(reporter->payloadFor(a, QStringLiteral("error"), {}));
    // Six calls, four accepted: refused repeats do not use up the run's allowance.
    EXPECT_EQ(reporter->acceptedReports(), 4);

    // Each text differs from the last, so no hold applies and the count alone reaches the limit: 4
    // + 16 = 20.
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(reporter->payloadFor(errorOf(std::runtime_error(std::to_string(i))), QStringLiteral("error"), {}));
    EXPECT_FALSE(reporter->payloadFor(errorOf(std::runtime_error("21st")), QStringLiteral("error"), {}));
    EXPECT_EQ(reporter->acceptedReports(), 20);
}

TEST_F(ReporterFixture, ReportCarriesFactsCodeAndThrowSiteButNoMessage)
{
    token = QStringLiteral("tok-1");
    auto reporter = makeReporter();
    try {
        failTheRequest();
    } catch (...) {
        // Has to run inside the handler, since std::current_exception() is null once it has been
        // left.
        runTask(reporter->report(std::current_exception()));
    }
    runTask(reporter->report(errorOf(PlatformChannelError(QStringLiteral("Not-Found"), QStringLiteral("private text"))),
                             QStringLiteral("rejection")));
    // A code of 49 letters is too long to carry; the report still goes out, without that field.
    runTask(reporter->report(errorOf(PlatformChannelError(QString(49, QLatin1Char('a'))))));
    ASSERT_TRUE(waitUntil([&] { return events.clientErrors.size() == 3; }));

    const auto &first = events.clientErrors[0];
    EXPECT_EQ(first.authorization, QByteArray("Bearer tok-1"));
    EXPECT_EQ(first.body["device"], "0123456789abcdef");
    EXPECT_EQ(first.body["env"].dump(), R"({"os":"windows","form":"desktop","clientKind":"app","clientVer":"0.9.71"})");
    const OrderedJson &p = first.event["p"];
    EXPECT_EQ(p["kind"], "error");
    EXPECT_EQ(p["name"], "VxApiException");
    EXPECT_EQ(p["fp"], toStd(fnv1a(VxApiException(503, QStringLiteral("maintenance")).toString())));
    EXPECT_FALSE(p.contains("code"));
    // The frame is the line of the throw, not that of the report call in the handler.
    EXPECT_EQ(p["frame"], "error_reporter_test.cpp:" + std::to_string(g_throwLine));
    EXPECT_EQ(first.event["t"], clock.nowMs());

    const OrderedJson &second = events.clientErrors[1].event["p"];
    EXPECT_EQ(second["kind"], "rejection");
    EXPECT_EQ(second["code"], "not_found");
    EXPECT_EQ(QByteArray::fromStdString(events.clientErrors[1].body.dump()).contains("private text"), false);
    EXPECT_FALSE(events.clientErrors[2].event["p"].contains("code"));
}

TEST_F(ReporterFixture, ForeignErrorsGetTheStackWhereTheyAreReported)
{
    auto reporter = makeReporter();
    const int line = __LINE__ + 1;
    runTask(reporter->report(errorOf(std::out_of_range("index"))));
    ASSERT_TRUE(waitUntil([&] { return events.clientErrors.size() == 1; }));
    const std::string frame = events.clientErrors[0].event["p"].value("frame", "");
    // The report call itself is where this error was met: a line of this test, near the call.
    EXPECT_EQ(frame.rfind("error_reporter_test.cpp:", 0), 0u) << frame;
    // std::stoi stops at the first character that is not a digit, so a column does no harm:
    // x.cpp:12:5 gives 12.
    const int reported = std::stoi(frame.substr(frame.find(':') + 1));
    EXPECT_NEAR(reported, line, 1);
}

TEST_F(ReporterFixture, HooksReportAndRecordAGlobalSceneOnlyOnceThereIsAReporter)
{
    // Kept apart from the fixture's clock, so that advancing the flush delay does not also age the
    // error reporter's repeat hold.
    test::FakeClock sceneClock;
    MemoryPreferences prefs;
    FailureSceneConfig sceneConfig;
    sceneConfig.endpoint.origin = service.baseUrl();
    sceneConfig.endpoint.version = QStringLiteral("0.9.71");
    sceneConfig.appBuild = QStringLiteral("71");
    sceneConfig.endpoint.platform = QStringLiteral("windows");
    FailureSceneReporter scenes(sceneConfig, prefs, sceneClock, http);
    auto reporter = makeReporter(&scenes);
    EXPECT_TRUE(scenes.hasUnexpectedErrorSink());

    // With a null reporter the hook records no scene, and the later waits for exactly two client
    // errors show that it posts none either.
    reportFrameworkError(nullptr, errorOf(std::runtime_error("early")));
    EXPECT_EQ(scenes.rowCount(), 0);

    reportFrameworkError(reporter.get(), errorOf(std::runtime_error("paint")));
    reportAsyncError(reporter.get(), errorOf(std::logic_error("task")));
    // The second scene waits for the flush after the one that was running when it came.
    ASSERT_TRUE(waitUntil([&] { return events.clientErrors.size() == 2 && events.scenes.size() == 1; }));
    // The first flush has to be over before the clock moves; the delay then counts for the next
    // flush, which carries the second scene.
    ASSERT_TRUE(waitUntil([&] { return !scenes.isFlushing(); }));
    sceneClock.advance(kSceneFlushDelayMs);
    ASSERT_TRUE(waitUntil([&] { return events.scenes.size() == 2; }));
    // The two reports are posted side by side; either may reach the service first.
    std::multiset<std::string> kinds{events.clientErrors[0].event["p"]["kind"].get<std::string>(),
                                     events.clientErrors[1].event["p"]["kind"].get<std::string>()};
    EXPECT_EQ(kinds, (std::multiset<std::string>{"error", "rejection"}));
    EXPECT_EQ(events.scenes[0].event["p"]["stage"], "framework_error");
    EXPECT_EQ(events.scenes[1].event["p"]["stage"], "async_error");
    EXPECT_EQ(events.scenes[1].event["p"]["operation"], "global_unknown");

    // A hook that names its kind reaches the same entries.
    reportHookError(reporter.get(), errorOf(std::invalid_argument("hook")), QStringLiteral("async_error"));
    ASSERT_TRUE(waitUntil([&] { return events.clientErrors.size() == 3; }));
    EXPECT_EQ(events.clientErrors[2].event["p"]["kind"], "rejection");
    clock.advance(kErrorRepeatHoldMs);

    // Work started without waiting reports through the hook as a rejection.
    ErrorReporter *current = reporter.get();
    const SpawnErrorReporter previous
        = setSpawnErrorReporter([current](std::exception_ptr error) { reportAsyncError(current, error); });
    // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
    // would leave the call itself instead of being kept in the task, and the hook's path would go
    // untested.
    spawn([]() -> QCoro::Task<void> {
        throw std::length_error("background");
        co_return;
    });
    ASSERT_TRUE(waitUntil([&] { return events.clientErrors.size() == 4; }));
    EXPECT_EQ(events.clientErrors[3].event["p"]["name"], "lengtherror");
    EXPECT_EQ(events.clientErrors[3].event["p"]["kind"], "rejection");
    setSpawnErrorReporter(previous);
}

} // namespace
} // namespace vx
