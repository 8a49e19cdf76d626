// The window pipeline the live session and whole-video preparation share: its failure classes and
// job settling, and one scripted series of failures sent through both users on the fake service,
// which must meet the same classes and back off at the same points.
#include "tests/translate/session_harness.h"

#include "src/audio/extract_diagnostic.h"
#include "src/translate/whole_video_preparer.h"
#include "src/translate/window_pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace vx;
using namespace vx::test;

namespace {

// The names checked here are the strings the trace comparison at the end of the document relies
// on: service:retry and unexpected reappear there as the met field of each trace entry.
TEST(WindowPipelineClasses, EveryErrorFallsIntoOneClass)
{
    struct Case {
        std::exception_ptr error;
        WindowFailureKind kind;
        QString name;
    };
    // A service failure is split further by what should follow: 503 server_busy gives
    // service:retry, 401 gives service:reauthenticate. RouteDrainTimeout has no class of its own
    // and lands in unexpected beside a plain std::runtime_error.
    const Case cases[] = {
        {std::make_exception_ptr(VxApiException(503, QStringLiteral("server_busy"))), WindowFailureKind::service,
         QStringLiteral("service:retry")},
        {std::make_exception_ptr(VxApiException(401, QStringLiteral("unauthorized"))), WindowFailureKind::service,
         QStringLiteral("service:reauthenticate")},
        {std::make_exception_ptr(StaleVodOperation()), WindowFailureKind::stale, QStringLiteral("stale")},
        {std::make_exception_ptr(AudioExtractionCancelled()), WindowFailureKind::extractionCancelled,
         QStringLiteral("extraction_cancelled")},
        {std::make_exception_ptr(AudioExtractionEnded(61.5)), WindowFailureKind::audioEnded,
         QStringLiteral("audio_ended")},
        {std::make_exception_ptr(AudioExtractionException(QStringLiteral("no pcm written"))),
         WindowFailureKind::extraction, QStringLiteral("extraction")},
        {std::make_exception_ptr(InitialAdmissionPaused()), WindowFailureKind::admissionPaused,
         QStringLiteral("admission_paused")},
        {std::make_exception_ptr(RouteDrainTimeout()), WindowFailureKind::unexpected,
         QStringLiteral("unexpected")},
        {std::make_exception_ptr(std::runtime_error("odd")), WindowFailureKind::unexpected,
         QStringLiteral("unexpected")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const WindowFailure failure = classifyWindowFailure(c.error);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.name(), c.name);
        // The api pointer is set exactly when the kind is service, so code that reads it has to
        // check the kind or the pointer first.
        EXPECT_EQ(failure.api != nullptr, c.kind == WindowFailureKind::service);
    }

    // The 429 status alone does not make a failure rate limited; the error code decides. With
    // rate_limited the flag is set, with gap_retry_limited under the same status it stays clear.
    const WindowFailure limited = classifyWindowFailure(
        std::make_exception_ptr(VxApiException(429, QStringLiteral("rate_limited"))));
    EXPECT_TRUE(limited.rateLimited);
    EXPECT_FALSE(classifyWindowFailure(std::make_exception_ptr(VxApiException(429, QStringLiteral("gap_retry_limited"))))
                     .rateLimited);
    const WindowFailure ended = classifyWindowFailure(std::make_exception_ptr(AudioExtractionEnded(61.5)));
    // The end position is optional, so its presence is asserted before the next line dereferences
    // it.
    ASSERT_TRUE(ended.audioEndedAt);
    EXPECT_DOUBLE_EQ(*ended.audioEndedAt, 61.5);
}

TEST(WindowPipelineClasses, SettlingAJobReadsItsOutcomeAndFailureCode)
{
    Job job;
    job.jobKey = QStringLiteral("k");
    // A window without speech is a finished result, not a failure, even though it brings no cues.
    job.status = JobStatus::noSpeech;
    EXPECT_TRUE(settleJob(job).finished);

    job.status = JobStatus::failed;
    job.errorCode = QStringLiteral("network_error");
    SettledJob settled = settleJob(job);
    EXPECT_FALSE(settled.finished);
    EXPECT_EQ(settled.kind, JobFailureKind::transient);
    EXPECT_EQ(settled.failureCode, QStringLiteral("network_error"));

    job.status = JobStatus::expired;
    // The same Job object is reused, so the network_error of the step before has to be cleared.
    // Without a code of its own, the expired job must settle with the fallback job_failed.
    job.errorCode.reset();
    settled = settleJob(job);
    EXPECT_FALSE(settled.finished);
    EXPECT_EQ(settled.failureCode, QStringLiteral("job_failed"));
}

// The comparison loop below expects window 0 in every trace entry, so a duration long enough for a
// second window would break it.
constexpr double kDuration = 25.0; // one window

// The same scripted failures for window 0: a rate limit, a busy service, a reply that breaks the
// protocol, then a job that fails for a passing reason; the job after that finishes.
SessionWindowScript troubledWindow()
{
    // Each counter covers one pass, so the window takes five: service:retry, service:retry,
    // unexpected, job:transient and finally job:done.
    SessionWindowScript script;
    script.rateLimitedLookups = 1;
    script.failedLookups = 1;
    script.failedLookupStatus = 503;
    script.failedLookupCode = QStringLiteral("server_busy");
    script.malformedLookups = 1;
    script.failJobs = 1;
    // settleJob maps network_error to a transient failure, which is what makes the fourth pass
    // read job:transient.
    script.failCode = QStringLiteral("network_error");
    return script;
}

class WindowPipelineTest : public ::testing::Test {
protected:
    // A harness of its own per user: the fake service remembers the jobs it made.
    std::unique_ptr<SessionHarness> harness()
    {
        auto h = std::make_unique<SessionHarness>();
        // The preparer's own retry delays, small and without jitter.
        h->policy = smallPolicy({{"request", {{"batchRetryBaseMs", 1}, {"batchRetryMaxMs", 8}, {"batchRetryJitter", 0}}}});
        // EXPECT is used because this function returns a value, and gtest's ASSERT macros need a
        // void function. The URL is read after the start, and the script is in place before a
        // session can look window 0 up.
        EXPECT_TRUE(h->service.start());
        h->serviceUrl = h->service.baseUrl();
        h->service.setWindow(0, troubledWindow());
        return h;
    }
};

TEST_F(WindowPipelineTest, TheLiveSessionAndThePreparerMeetTheSameFailuresAndBackOffAlike)
{
    // The vector lives outside the block because the trace callback holds a reference to it, and
    // its entries are compared after this user's harness is gone.
    std::vector<WindowTraceEntry> live;
    {
        auto h = harness();
        TranslationSessionInputs in = h->inputs(kDuration);
        in.material = SessionHarness::trackMaterial(kDuration);
        auto session = h->keep(TranslationSession::create(std::move(in)));
        // The trace is attached before the first tick, so the entry of the very first pass is
        // recorded too.
        session->setWindowTrace([&live](const WindowTraceEntry &entry) { live.push_back(entry); });
        ASSERT_TRUE(h->tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
        EXPECT_EQ(SessionHarness::phaseOf(*session, 0), WindowPhase::ready);
        h->disposeAll();
    }

    std::vector<WindowTraceEntry> prepared;
    {
        auto h = harness();
        WholeVideoConnectInputs in(h->client());
        in.duration = kDuration;
        in.mediaId = h->mediaId;
        // The metrics and both gates are passed as plain addresses inside the harness, so the
        // harness has to outlive all work of the preparer.
        in.metrics = &h->metrics;
        in.failureScenes = h->scenes;
        in.offline = h->offline;
        in.routeGroup = h->mediaId;
        in.tgtLang = QStringLiteral("de");
        // This is the same track material and duration as the live session gets, so a difference
        // between the traces comes from the users and not from their input.
        in.material = SessionHarness::trackMaterial(kDuration);
        in.routeGate = &h->routeGate;
        in.audioGate = &h->audioGate;
        in.trace = [&prepared](const WindowTraceEntry &entry) { prepared.push_back(entry); };
        auto preparer = WholeVideoPreparer::connect(std::move(in));
        runTask(preparer->start(0), std::chrono::seconds(30));
        EXPECT_EQ(preparer->state(), WholeVideoState::done);
        EXPECT_TRUE(preparer->isReady(0));
        preparer->dispose();
        // Lanes may still be winding down after dispose(). The wait lets them end before the
        // harness, whose gates and metrics they were given, is destroyed.
        EXPECT_TRUE(waitUntil([&] { return preparer->lanes() == 0 && !preparer->running(); }));
        h->disposeAll();
    }

    const auto met = [](const std::vector<WindowTraceEntry> &trace) {
        QStringList names;
        for (const WindowTraceEntry &entry : trace)
            names << entry.met;
        return names;
    };
    // The rate limit and the busy service share the name service:retry; the loop below tells them
    // apart by what follows, cooldown for the first and sleep for the second.
    const QStringList expected{QStringLiteral("service:retry"), QStringLiteral("service:retry"),
                               QStringLiteral("unexpected"), QStringLiteral("job:transient"),
                               QStringLiteral("job:done")};
    EXPECT_EQ(met(live), expected);
    EXPECT_EQ(met(prepared), expected);

    // The loop indexes both traces by the length of the live one, so unequal lengths have to stop
    // the test here.
    ASSERT_EQ(live.size(), prepared.size());
    for (size_t i = 0; i < live.size(); ++i) {
        SCOPED_TRACE(live[i].met.toStdString());
        EXPECT_EQ(live[i].window, 0);
        EXPECT_EQ(prepared[i].window, 0);
        // A rate limit waits out its cool-down at the start of the next pass; the other failures
        // sleep their back-off, which the preparer does not cut short for an error of no known
        // class; the finished job ends the window.
        const bool last = i + 1 == live.size();
        // For the five entries this gives cooldown, sleep, sleep, sleep, end. The preparer differs
        // at index 2 alone, where the malformed reply gives plain_sleep.
        const QString liveThen = last ? QStringLiteral("end") : i == 0 ? QStringLiteral("cooldown") : QStringLiteral("sleep");
        EXPECT_EQ(live[i].then, liveThen);
        const QString preparedThen = live[i].met == QLatin1String("unexpected") ? QStringLiteral("plain_sleep") : liveThen;
        EXPECT_EQ(prepared[i].then, preparedThen);
        if (liveThen == QLatin1String("sleep"))
            EXPECT_GT(live[i].delay.count(), 0);
        // The suffix test covers both sleep and plain_sleep, so the preparer's delay is checked at
        // indexes 1 to 3. The length is left open beyond being above zero.
        if (preparedThen.endsWith(QLatin1String("sleep")))
            EXPECT_GT(prepared[i].delay.count(), 0);
    }
}

} // namespace
