// A window run against the fake service over real sockets: lookups that find jobs, retries of
// failed jobs and their bounds, rate limits, refusals, maintenance, the offline fallback, the
// long poll's deadline, and runs that outlive their session. Subtitle-track sessions keep the
// audio extraction out of these cases; the audio path has its own end-to-end tests.
#include "tests/translate/session_harness.h"

#include "src/audio/audio_extractor.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/translate/window_material.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Windows start every 30 seconds, so this length leaves window 1 (from 30 s) and window 2 (from 60
// s) for the cases that move the playhead on.
constexpr double kDuration = 95.0;

class WindowRunTest : public SessionTest {
protected:
    // The key combines the media id, the target language de and, for a track, the id of its
    // material. Tests that seed or read the offline store need the same three values as the
    // session, or they look at a different entry.
    QString offlineKey(bool track = true) const
    {
        return offlineCaptionKey(h.mediaId, std::nullopt, QStringLiteral("de"),
                                 track ? std::optional<QString>(SessionHarness::trackMaterial(kDuration).id)
                                       : std::nullopt);
    }

    // Starts a track session at 1 s and ticks until window 0 settled.
    std::shared_ptr<TranslationSession> settleFirstWindow(bool playing = true)
    {
        auto session = h.trackSession(kDuration);
        // A failed EXPECT does not leave this function, since it has to return the session. A
        // caller therefore goes on after a timeout, and its own checks then fail as well.
        EXPECT_TRUE(h.tickUntil(*session, 1.0, playing, [&] { return SessionHarness::settled(*session, 0); }))
            << "window 0 did not settle";
        return session;
    }

    // at() throws for a window that has no entry, so this is for windows known to have started.
    // The reference belongs to the session's own window object and must not be kept past it.
    const WindowView &view(const TranslationSession &session, int64_t index) const
    {
        return *session.windows().at(index);
    }

    // A window that has not started counts as 0 retries, which lets a wait condition poll it
    // early. Since 0 can mean either case, waits for a cleared count also check the phase.
    static int64_t retriesOf(const TranslationSession &session, int64_t index)
    {
        const auto it = session.windows().find(index);
        return it == session.windows().end() ? 0 : it->second->retries;
    }

    // The windows of the track submissions that reached the service, in arrival order.
    std::vector<int64_t> submittedWindows()
    {
        std::vector<int64_t> windows;
        for (const auto &request : h.service.service().requestsTo(QStringLiteral("/v1/window-jobs"))) {
            if (request.method != "POST")
                continue;
            // Exceptions are switched off for the parse, so a malformed body becomes a discarded
            // value, fails is_object() and is skipped.
            const auto body = nlohmann::json::parse(request.body.toStdString(), nullptr, false);
            // The range start is turned into a window index by dividing by 30: a start of 0 gives
            // window 0, a start of 30 gives window 1.
            if (body.is_object() && body.contains("rangeStart"))
                windows.push_back(body["rangeStart"].get<int64_t>() / 30);
        }
        return windows;
    }
};

TEST_F(WindowRunTest, ALookupThatFindsAFinishedJobNeedsNoSubmissionAndIsKeptOffline)
{
    FakeWindowPlan cached;
    cached.cached = true;
    h.service.jobs().setWindow(0, cached);
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::ready);
    // The lookup returned the finished job, so no POST may follow it, and at the end of the test
    // no submission may be left pending at the route gate.
    EXPECT_EQ(h.service.trackSubmissions(0), 0);
    const auto stored = h.offline->window(offlineKey(), 0);
    ASSERT_TRUE(stored.has_value());
    // The size is asserted because the next line indexes the list. The text shows that the cues of
    // the found job were stored under the track's key.
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0]->text, QStringLiteral("de window 0"));
    ASSERT_TRUE(session->cueAt(0.5));
    EXPECT_EQ(session->cueAt(0.5)->text, QStringLiteral("de window 0"));
    EXPECT_EQ(h.routeGate.pendingSubmissions(h.mediaId), 0);
}

TEST_F(WindowRunTest, AnUnreachableServiceFinishesTheWindowFromTheOfflineCaptions)
{
    // An empty list is saved on purpose. A stored window without cues differs from no stored
    // window: it settles as noSpeech, and the mark reports 0 cues together with the network_error
    // that led to the fallback.
    h.offline->save(offlineKey(), 0, {});
    // The service goes down before the session exists, so already the first lookup fails and the
    // run has no job to wait for.
    h.service.stop();
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::noSpeech);
    const auto offline = h.marksNamed(QStringLiteral("offline_window"));
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0].value(QStringLiteral("code")).toString(), QStringLiteral("network_error"));
    EXPECT_EQ(offline[0].value(QStringLiteral("cues")).toLongLong(), 0);
}

TEST_F(WindowRunTest, ANetworkFailureOfTheSubmissionIsRetriedNotServedFromOffline)
{
    h.offline->save(offlineKey(), 0, {std::make_shared<const Cue>(Cue{1, 2, QStringLiteral("stored"), {}})});
    FakeReply dropped;
    dropped.drop = true;
    // The dropped reply is queued for POST alone. The lookup before it still gets its answer, so
    // the service counts as reachable when the submission breaks off.
    h.service.service().enqueue("POST", QStringLiteral("/v1/window-jobs"), dropped);
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::ready);
    int posts = 0;
    for (const auto &request : h.service.service().requestsTo(QStringLiteral("/v1/window-jobs")))
        posts += request.method == "POST";
    // One POST is the dropped one and the other its repeat. Lookups use the same path with GET and
    // are left out of the sum.
    EXPECT_EQ(posts, 2);
    EXPECT_TRUE(h.marksNamed(QStringLiteral("offline_window")).empty());
    EXPECT_EQ(session->cueAt(5.5)->text, QStringLiteral("de: line 1"));
}

TEST_F(WindowRunTest, AfterTheServiceForgotItsJobsTheNextSignInGetsItsWindowsTranslated)
{
    // The first session's job runs on until the service restarts and forgets it.
    SessionWindowScript running;
    running.neverFinishes = true;
    h.service.setWindow(0, running);
    auto before = h.trackSession(kDuration);
    ASSERT_TRUE(
        h.tickUntil(*before, 1.0, true, [&] { return SessionHarness::phaseOf(*before, 0) == WindowPhase::waiting; }));
    // The port is noted before the stop so that the service can come back at the same address;
    // h.serviceUrl then still holds for the second client.
    const quint16 port = quint16(h.serviceUrl.port());
    h.service.stop();
    h.service.jobs().forgetJobs();
    // The script is replaced along with the forgotten jobs. With neverFinishes still set, the job
    // of the second session would not end either.
    h.service.setWindow(0, SessionWindowScript{});
    ASSERT_TRUE(h.service.start(port));

    // Signed in again: the session starts over through a client of its own.
    before->dispose();
    TranslationSessionInputs in = h.inputs(kDuration);
    in.material = SessionHarness::trackMaterial(kDuration);
    // The second session gets a new client with its own token, while the other inputs come from
    // the same harness.
    in.client = VxApiClient(h.serviceUrl, {}, std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()),
                            h.policy, QStringLiteral("token-after-sign-in"));
    auto after = h.keep(TranslationSession::create(std::move(in)));
    ASSERT_TRUE(h.tickUntil(
        *after, 1.0, true, [&] { return SessionHarness::settled(*after, 0); }, std::chrono::seconds(15)));
    EXPECT_EQ(view(*after, 0).phase(), WindowPhase::ready);
    ASSERT_TRUE(after->cueAt(5.5));
    EXPECT_EQ(after->cueAt(5.5)->text, QStringLiteral("de: line 1"));
}

TEST_F(WindowRunTest, AWindowThatKeepsRetryingSaysWhyUntilTheServiceHoldsItsJob)
{
    // The longer delays keep the window between two tries long enough for the ticks to observe its
    // retry status code.
    h.policy = smallPolicy({{"request", {{"retryBaseMs", 200}, {"retryMaxMs", 400}}}});
    for (int i = 0; i < 3; ++i)
        h.service.service().enqueue("GET", QStringLiteral("/v1/window-jobs"),
                                    FakeSessionService::errorReply(500, QStringLiteral("server_busy")));
    // Then the service takes the window, and its job runs a little before it ends.
    FakeWindowPlan running;
    // Several running steps keep the job open for a while, so the later wait can see the window in
    // the waiting phase with its retry count back at 0. A job that finished at once could slip
    // past that check.
    running.steps = {FakeJobStep(QStringLiteral("running"), 300), FakeJobStep(QStringLiteral("running"), 300),
                     FakeJobStep(QStringLiteral("running"), 300), FakeJobStep()};
    h.service.jobs().setWindow(0, running);
    auto session = h.trackSession(kDuration);
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true,
                            [&] { return view(*session, 0).retryStatusCode() == QStringLiteral("server_busy"); }));
    // The status code is expected once the retries have reached kRetriesBeforeTelling. The three
    // queued errors have to be enough for that, so raising the constant means queuing more.
    EXPECT_GE(retriesOf(*session, 0), kRetriesBeforeTelling);
    EXPECT_EQ(UiText::windowRetryReason(QStringLiteral("server_busy")), vx::tr(u"服务暂时出错"));
    EXPECT_EQ(UiText::windowRetryReason(QStringLiteral("network_error")), UiText::unstableNetwork());

    // The service shows the job while it runs: the retries are behind the window.
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] {
        // The phase is part of the condition because a retry count of 0 alone would also hold for
        // a window that has not failed yet.
        return view(*session, 0).phase() == WindowPhase::waiting && retriesOf(*session, 0) == 0;
    }));
    EXPECT_FALSE(view(*session, 0).retryStatusCode());
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::ready);
}

TEST_F(WindowRunTest, WhenTheServiceAnswersAgainThePlayheadsWindowGoesFirst)
{
    // The high cap lets the back-off of window 0 grow far beyond that of window 1. With a low cap
    // both would sleep about equally long, and the order of submissions would show nothing.
    h.policy = smallPolicy({{"request", {{"retryBaseMs", 100}, {"retryMaxMs", 3200}}}});
    const quint16 port = quint16(h.serviceUrl.port());
    h.service.stop();
    auto session = h.trackSession(kDuration);
    // The playhead's window has failed for a while, so it sleeps long between tries...
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return retriesOf(*session, 0) >= 5; }));
    // ...when the next window starts and fails with short back-offs.
    ASSERT_TRUE(h.tickUntil(*session, 15.0, true, [&] { return retriesOf(*session, 1) >= 1; }));
    ASSERT_TRUE(h.service.start(port));
    ASSERT_TRUE(h.tickUntil(*session, 15.0, true, [&] {
        return SessionHarness::settled(*session, 0) && SessionHarness::settled(*session, 1);
    }));
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::ready);
    EXPECT_EQ(view(*session, 1).phase(), WindowPhase::ready);
    // Window 1 has the shorter sleep and would wake first if each window kept to its own timer.
    // Position 15 still lies in window 0, so that window has to be submitted first.
    EXPECT_EQ(submittedWindows(), (std::vector<int64_t>{0, 1}));
}

TEST_F(WindowRunTest, WhenTheServiceLostThePlayheadsJobThePlayheadsWindowIsSentAgainFirst)
{
    h.policy = smallPolicy({{"request", {{"retryBaseMs", 200}, {"retryMaxMs", 3200}}}});
    const quint16 port = quint16(h.serviceUrl.port());
    // The playhead's window had a rough start (its back-off has grown) before its job ran...
    SessionWindowScript running;
    running.neverFinishes = true;
    // Two failed lookups make the back-off of window 0 grow before its job is accepted. The wait
    // below then requires the retry count to be 0 again while the job runs.
    running.failedLookups = 2;
    h.service.setWindow(0, running);
    auto session = h.trackSession(kDuration);
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] {
        return SessionHarness::phaseOf(*session, 0) == WindowPhase::waiting && retriesOf(*session, 0) == 0;
    }));
    // ...and the next window's job runs too.
    h.service.setWindow(1, SessionWindowScript{.neverFinishes = true});
    ASSERT_TRUE(h.tickUntil(*session, 15.0, true,
                            [&] { return SessionHarness::phaseOf(*session, 1) == WindowPhase::waiting; }));

    // An outage, after which the service knows neither job.
    h.service.stop();
    // The session has to notice the outage before the service returns; otherwise the runs might
    // not have left their polls yet.
    ASSERT_TRUE(h.tickUntil(*session, 15.0, true, [&] { return session->serviceUnreachable(); }));
    h.service.jobs().forgetJobs();
    h.service.setWindow(0, SessionWindowScript{});
    h.service.setWindow(1, SessionWindowScript{});
    // The record of requests also holds the submissions from before the outage. Counting them
    // before the restart lets the last check look at the new ones alone: a record of 0, 1, 0, 1
    // with a count of 2 leaves 0, 1.
    const size_t sentBefore = submittedWindows().size();
    ASSERT_TRUE(h.service.start(port));
    ASSERT_TRUE(h.tickUntil(*session, 15.0, true, [&] {
        return SessionHarness::settled(*session, 0) && SessionHarness::settled(*session, 1);
    }));
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::ready);
    EXPECT_EQ(view(*session, 1).phase(), WindowPhase::ready);
    const std::vector<int64_t> sent = submittedWindows();
    EXPECT_EQ(std::vector<int64_t>(sent.begin() + std::ptrdiff_t(sentBefore), sent.end()),
              (std::vector<int64_t>{0, 1}));
}

TEST_F(WindowRunTest, AProviderFailureIsRetriedAndALaterFinishedJobClearsTheFailureCount)
{
    SessionWindowScript script;
    // The first job fails and the second finishes, which explains the two submissions, the two
    // created jobs and window 0 appearing twice in the attempt's list. The finished job sets the
    // failure count back to 0.
    script.failJobs = 1;
    h.service.setWindow(0, script);
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::ready);
    EXPECT_EQ(h.service.trackSubmissions(0), 2);
    EXPECT_EQ(session->createdJobs().at(0), 2);
    EXPECT_EQ(session->failureCount(), 0);
    EXPECT_EQ(h.attempt->createdWindows, (std::vector<int64_t>{0, 0}));
}

TEST_F(WindowRunTest, TheThirdCountedFailureOfTheSessionEndsTheWindowAsAGap)
{
    // The window's own limit is raised to 5 so that it cannot be what ends the run. The session's
    // third counted failure comes first, after three created jobs.
    h.policy = smallPolicy({{"session", {{"windowAttempts", 5}}}});
    SessionWindowScript script;
    script.failJobs = 100;
    h.service.setWindow(0, script);
    auto session = settleFirstWindow();
    // A window whose jobs keep failing ends as a gap with the job's code, and its scene has the
    // cause terminal_job. Failed requests end in the phase failed with the cause terminal_request
    // instead.
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::gap);
    EXPECT_EQ(view(*session, 0).errorCode, QStringLiteral("mt_failed"));
    EXPECT_EQ(session->failureCount(), 3);
    EXPECT_EQ(session->createdJobs().at(0), 3) << "bounded by the session's failures, not the window's attempts";
    EXPECT_EQ(h.attempt->failedWindows.at(0), QStringLiteral("mt_failed"));
    ASSERT_EQ(h.scenes->records.size(), 1u);
    EXPECT_EQ(h.scenes->records[0].cause, QStringLiteral("terminal_job"));
    EXPECT_EQ(h.scenes->records[0].details.failureCode, QStringLiteral("mt_failed"));
}

TEST_F(WindowRunTest, ASupersededJobDoesNotCountButIsBoundByTheWindowsCreatedJobs)
{
    SessionWindowScript script;
    script.failJobs = 100;
    // A superseded job leaves the session's failure count at 0, so that count cannot stop the run.
    // The three created jobs do, and the window becomes a gap.
    script.failCode = QStringLiteral("superseded");
    h.service.setWindow(0, script);
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::gap);
    EXPECT_EQ(session->createdJobs().at(0), 3);
    EXPECT_EQ(session->failureCount(), 0);
}

// The service keeps answering one failed job that this run never created: neither the created-job
// count nor the failure count can grow, so only the run's own count of such passes ends it.
TEST_F(WindowRunTest, AServiceThatAlwaysAnswersTheSameFailedJobEndsTheRun)
{
    SessionWindowScript script;
    script.stuckFailedJob = true;
    h.service.setWindow(0, script);
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::gap);
    EXPECT_EQ(view(*session, 0).errorCode, QStringLiteral("mt_failed"));
    EXPECT_EQ(h.service.lookups(0), 3) << "session.windowAttempts outcome passes";
    EXPECT_EQ(h.service.trackSubmissions(0), 0);
    // The three passes saw the same failure each time, so counting passes here would give 3
    // instead of 1.
    EXPECT_EQ(session->failureCount(), 1) << "the same job and stamp count once";
}

TEST_F(WindowRunTest, RateLimitWaitsComeFromTheBudgetAndAnExhaustedBudgetFailsTheWindow)
{
    SessionWindowScript script;
    // Three rate limits are waited out, each leaving a window_retry mark, and the fourth finds the
    // budget spent. That makes four lookups but three marks.
    script.rateLimitedLookups = 4;
    h.service.setWindow(0, script);
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::failed);
    EXPECT_EQ(view(*session, 0).errorCode, QStringLiteral("rate_limited"));
    EXPECT_EQ(h.service.lookups(0), 4);
    EXPECT_EQ(h.marksNamed(QStringLiteral("window_retry")).size(), 3u);
    ASSERT_EQ(h.scenes->records.size(), 1u);
    EXPECT_EQ(h.scenes->records[0].cause, QStringLiteral("terminal_request"));
}

TEST_F(WindowRunTest, TheNextPassWaitsOutTheServersRetryAfter)
{
    SessionWindowScript script;
    script.rateLimitedLookups = 1;
    script.retryAfterSeconds = 1;
    h.service.setWindow(0, script);
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::ready);
    // The times are not split by window. The first two belong to window 0 as long as the playhead
    // at 1 s has not started another window in between.
    const auto &times = h.service.lookupTimes();
    ASSERT_GE(times.size(), 2u);
    EXPECT_GE(times[1] - times[0], 1000) << "no earlier than the Retry-After";
}

TEST_F(WindowRunTest, RefusalsThatCannotBeRetriedFailTheWindow)
{
    struct Case {
        int status;
        const char *code;
        bool scene;
    };
    // The 401 is the one case that leaves no failure scene. The 429 belongs here because its code
    // is gap_retry_limited, which does not count as a rate limit to wait out.
    const Case cases[] = {
        {401, "unauthorized", false},
        {409, "audio_coverage_required", true},
        {429, "gap_retry_limited", true},
        {404, "not_found", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Each case has a harness of its own, so the counts of lookups, scenes and marks start at
        // zero and one refusal cannot affect the next.
        SessionHarness local;
        ASSERT_TRUE(local.service.start());
        local.serviceUrl = local.service.baseUrl();
        SessionWindowScript script;
        script.failedLookups = 1;
        script.failedLookupStatus = c.status;
        script.failedLookupCode = QString::fromLatin1(c.code);
        local.service.setWindow(0, script);
        auto session = local.trackSession(kDuration);
        ASSERT_TRUE(local.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
        EXPECT_EQ(SessionHarness::phaseOf(*session, 0), WindowPhase::failed);
        EXPECT_EQ(session->windows().at(0)->errorCode, QString::fromLatin1(c.code));
        // A single lookup shows that the refusal ended the run at once, without another try.
        EXPECT_EQ(local.service.lookups(0), 1);
        EXPECT_EQ(local.scenes->records.size(), c.scene ? 1u : 0u);
        const auto errors = local.marksNamed(QStringLiteral("window_error"));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].value(QStringLiteral("status")).toLongLong(), c.status);
        EXPECT_EQ(local.attempt->failedWindows.count(0), 1u);
        local.disposeAll();
    }
}

TEST_F(WindowRunTest, AMaintenanceNoticeStopsTheSession)
{
    SessionWindowScript script;
    script.maintenance = true;
    h.service.setWindow(1, script);
    auto session = h.trackSession(kDuration);
    // Window 0 finishes, then the playhead enters the lead zone and window 1 starts.
    ASSERT_TRUE(h.tickUntil(*session, 12.0, true, [&] { return SessionHarness::settled(*session, 1); }));
    EXPECT_EQ(session->stopReason(), QStringLiteral("maintenance"));
    EXPECT_TRUE(session->stopped());
    EXPECT_EQ(SessionHarness::phaseOf(*session, 1), WindowPhase::failed);
    EXPECT_EQ(session->windows().at(1)->errorCode, QStringLiteral("maintenance"));
    const auto stops = h.marksNamed(QStringLiteral("session_stopped"));
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].value(QStringLiteral("reason")).toString(), QStringLiteral("maintenance"));
    // The two records use different codes for the same event: the window and the stop reason say
    // maintenance, while the attempt notes the HTTP status as http_503.
    EXPECT_EQ(h.attempt->failedWindows.at(1), QStringLiteral("http_503"));

    // Cues that finished earlier are still shown; nothing new starts.
    ASSERT_TRUE(session->cueAt(5.5));
    EXPECT_EQ(session->cueAt(5.5)->text, QStringLiteral("de: line 1"));
    const int lookupsBefore = h.service.lookupOrder().size();
    // The playhead crosses all of window 1 and passes 60 s, where window 2 begins. A session that
    // still admitted windows would send a lookup on the way.
    for (double position = 30.0; position < 70.0; position += 0.25) {
        session->tick(true, position);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    EXPECT_EQ(int(h.service.lookupOrder().size()), lookupsBefore);
    // The stopped session may have let go of its windows, so an empty map is accepted as well;
    // what must not exist is an entry for window 2.
    EXPECT_TRUE(session->windows().empty() || !session->windows().count(2));
}

TEST_F(WindowRunTest, UnexpectedFailuresWhilePlayingAreBoundedByTheSessionFailures)
{
    SessionWindowScript script;
    // All four malformed replies are used up and each leaves a window_error mark. The attempt and
    // the failure scenes get a single record, written when the window finally fails.
    script.malformedLookups = 4;
    h.service.setWindow(0, script);
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::failed);
    EXPECT_EQ(view(*session, 0).errorCode, QStringLiteral("client_error"));
    const auto errors = h.marksNamed(QStringLiteral("window_error"));
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].value(QStringLiteral("code")).toString(), QStringLiteral("client_error"));
    EXPECT_EQ(errors[0].value(QStringLiteral("error")).toString(), QStringLiteral("ServiceProtocolError"));
    ASSERT_EQ(h.attempt->clientFailures.size(), 1u);
    EXPECT_EQ(h.attempt->clientFailures[0].errorType, QStringLiteral("ServiceProtocolError"));
    ASSERT_EQ(h.scenes->records.size(), 1u);
    EXPECT_EQ(h.scenes->records[0].cause, QStringLiteral("terminal_unexpected"));
    EXPECT_EQ(h.scenes->records[0].details.failureCode, QStringLiteral("client_error"));
}

TEST_F(WindowRunTest, AnUnexpectedFailureWhilePausedWaitsForPlaybackInsteadOfCounting)
{
    SessionWindowScript script;
    script.malformedLookups = 1;
    h.service.setWindow(0, script);
    auto session = h.trackSession(kDuration);
    // The current window is admitted while paused, so its first pass runs.
    ASSERT_TRUE(h.tickUntil(*session, 1.0, false, [&] { return h.service.lookups(0) == 1; }));
    // Twenty ticks with event processing give an unwanted second pass time to show up before the
    // lookup count is checked.
    for (int i = 0; i < 20; ++i) {
        session->tick(false, 1.0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(h.service.lookups(0), 1) << "no new pass while paused";
    EXPECT_TRUE(h.marksNamed(QStringLiteral("window_error")).empty());
    // Playback resumes here. The single malformed reply is already used up, so the next pass
    // succeeds and the window becomes ready.
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::ready);
}

TEST_F(WindowRunTest, AJobPastTheLongPollDeadlineFailsTheWindow)
{
    // One poll waits at most 200 ms while the job may take 400 ms in all, so the deadline is
    // reached by a job that keeps running and not by a single slow poll.
    h.policy = smallPolicy({{"request", {{"jobWaitMs", 400}, {"pollTimeoutMs", 400}, {"pollWaitMs", 200}}}});
    SessionWindowScript script;
    script.neverFinishes = true;
    h.service.setWindow(0, script);
    auto session = settleFirstWindow();
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::failed);
    // This code comes from the client's own deadline, since the service reported no failure. The
    // scene's cause is therefore terminal_request and not terminal_job.
    EXPECT_EQ(view(*session, 0).errorCode, QStringLiteral("job_wait_timeout"));
    ASSERT_EQ(h.scenes->records.size(), 1u);
    EXPECT_EQ(h.scenes->records[0].cause, QStringLiteral("terminal_request"));
    // The route still waits for that job when the session goes; let it end so nothing is left
    // polling when the test is over.
    h.service.service().enqueue("GET", QStringLiteral("/v1/jobs/*"),
                                FakeReply::json(200, R"({"ok":true,"job":{"jobKey":"job-1","status":"done"}})"));
}

TEST_F(WindowRunTest, ADisposedSessionDropsTheLateResultOfItsRun)
{
    SessionWindowScript script;
    // The held reply keeps the run waiting while the session is disposed, so its result arrives
    // afterwards.
    script.holdMs = 400;
    h.service.setWindow(0, script);
    auto session = h.trackSession(kDuration);
    int notified = 0;
    QObject::connect(session.get(), &ChangeNotifier::changed, [&] { ++notified; });
    ASSERT_TRUE(
        h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::phaseOf(*session, 0) == WindowPhase::waiting; }));
    session->dispose();
    // The counter is reset after dispose() because a notification sent during or before that call
    // is allowed; what must not come is one caused by the late result.
    notified = 0;
    // The run is not cut off from the count by dispose(): activeRuns() has to reach 0 first, and
    // the checks below then look at what the ended run left behind.
    ASSERT_TRUE(waitUntil([&] { return session->activeRuns() == 0; }));
    EXPECT_EQ(notified, 0);
    EXPECT_FALSE(h.offline->window(offlineKey(), 0).has_value()) << "nothing written for a disposed session";
    EXPECT_TRUE(h.marksNamed(QStringLiteral("window_done")).empty());
    EXPECT_FALSE(h.attempt->firstWindow.has_value());
    EXPECT_EQ(session->cueAt(0.5), nullptr);
    session->tick(true, 2.0); // ignored
    EXPECT_EQ(h.service.lookups(0), 1);
}

TEST_F(WindowRunTest, ASessionDroppedWithoutDisposeLetsItsRunEndQuietly)
{
    SessionWindowScript script;
    // The hold of 300 ms is half the 600 ms spent spinning below, so the reply arrives while the
    // test is still watching.
    script.holdMs = 300;
    h.service.setWindow(0, script);
    auto session = h.trackSession(kDuration);
    ASSERT_TRUE(
        h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::phaseOf(*session, 0) == WindowPhase::waiting; }));
    std::weak_ptr<TranslationSession> weak = session;
    // The harness keeps a reference of its own, so both its list and the local pointer have to let
    // go before the weak pointer can show whether a run holds the session.
    h.sessions.clear();
    session.reset();
    EXPECT_TRUE(weak.expired()) << "runs hold no strong reference";
    // The held poll answers into a session that is gone: nothing may be touched.
    spin(std::chrono::milliseconds(600));
    EXPECT_TRUE(h.marksNamed(QStringLiteral("window_done")).empty());
    EXPECT_FALSE(h.offline->window(offlineKey(), 0).has_value());
}

TEST_F(WindowRunTest, TrackMaterialIsSubmittedAsCuesUnderItsOwnHost)
{
    for (const QString &kind : {QString::fromLatin1(kLocalTrackKind), QString::fromLatin1(kWebTrackKind)}) {
        SCOPED_TRACE(kind.toStdString());
        SessionHarness local;
        ASSERT_TRUE(local.service.start());
        local.serviceUrl = local.service.baseUrl();
        TranslationSessionInputs in = local.inputs(kDuration);
        in.material = SessionHarness::trackMaterial(kDuration, kind);
        auto session = local.keep(TranslationSession::create(std::move(in)));
        ASSERT_TRUE(local.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
        // Lookups and submissions share this path, so the POSTs have to be picked out before they
        // are counted.
        const auto posts = local.service.service().requestsTo(QStringLiteral("/v1/window-jobs"));
        std::vector<RecordedRequest> submits;
        for (const auto &request : posts)
            if (request.method == "POST")
                submits.push_back(request);
        ASSERT_EQ(submits.size(), 1u);
        const auto body = nlohmann::json::parse(submits[0].body.toStdString());
        EXPECT_EQ(body["sourceHost"], kind.toStdString());
        // The body carries the two cues of window 0, at 5 s and later, not the cues of the whole
        // track. The host field names the kind of track, which is why both kinds are run.
        ASSERT_EQ(body["cues"].size(), 2u);
        EXPECT_EQ(body["cues"][0]["text"], "line 1");
        EXPECT_EQ(body["cues"][0]["start"], 5.0);
        EXPECT_EQ(body["cues"][1]["text"], "line 2");
        EXPECT_TRUE(local.service.service().requestsTo(QStringLiteral("/v1/audio-window-jobs")).empty());
        EXPECT_EQ(session->cueAt(20.5)->text, QStringLiteral("de: line 2"));
        local.disposeAll();
    }
}

TEST_F(WindowRunTest, SpeechTheServiceAlreadyHoldsIsReusedWithoutExtraction)
{
    FakeWindowPlan plan;
    plan.asrReady = true;
    h.service.jobs().setWindow(0, plan);
    QTemporaryDir scratch;
    TranslationSessionInputs in = h.inputs(kDuration);
    in.extractor = AudioExtractor::create(scratch.path(), {}, {});
    // The path does not exist, so an attempt to extract audio from it would fail. Reaching ready
    // shows that the speech held by the service was enough.
    in.source = QStringLiteral("/nonexistent/video.mp4");
    auto session = h.keep(TranslationSession::create(std::move(in)));
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    EXPECT_EQ(view(*session, 0).phase(), WindowPhase::ready);
    EXPECT_TRUE(h.service.uploads().empty());
    EXPECT_TRUE(h.marksNamed(QStringLiteral("extracted")).empty());
    // The mark has to be present and accepted, which shows that the run asked for reuse and did
    // not merely skip the upload. The audio gate must be free again afterwards.
    const auto reuse = h.marksNamed(QStringLiteral("asr_reuse"));
    ASSERT_EQ(reuse.size(), 1u);
    EXPECT_TRUE(reuse[0].value(QStringLiteral("accepted")).toBool());
    EXPECT_TRUE(h.attempt->audioTimings.empty()) << "no audio was uploaded in this pass";
    EXPECT_EQ(h.audioGate.holds(), 0);
}

TEST(WindowMaterialCodes, ExtractionFailureCodeSaysTimeoutOrDecode)
{
    EXPECT_EQ(extractionFailureCode(AudioExtractionException(QStringLiteral("extract timeout"))),
              QStringLiteral("audio_timeout"));
    EXPECT_EQ(extractionFailureCode(AudioExtractionException(QStringLiteral("no pcm written"))),
              QStringLiteral("audio_decode_failed"));
    // The text of the exception decides the code: extract timeout gives audio_timeout, other texts
    // give audio_decode_failed. Audio that ended early gets the decode code too, whatever its end
    // position.
    EXPECT_EQ(extractionFailureCode(AudioExtractionEnded(12.5)), QStringLiteral("audio_decode_failed"));
}

} // namespace
