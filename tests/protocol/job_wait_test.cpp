// The job long poll against a real loopback service. Virtual time (FakeClock) stands in for the
// service's holds, the retry sleeps and a suspended machine, so every case runs in milliseconds.
#include "protocol/job_wait.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"

#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/fake_window_jobs.h"
#include "tests/support/run_task.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace vx;
using namespace std::chrono_literals;
using vx::test::FakeClock;
using vx::test::FakeReply;
using vx::test::FakeService;
using vx::test::RecordedRequest;
using vx::test::runTask;

namespace {

// The smallest job the client accepts; its key is the same "k" that the fixture's wait asks for.
FakeReply jobReply(const char *status)
{
    return FakeReply::json(200, QByteArray(R"({"ok":true,"job":{"jobKey":"k","status":")") + status + "\"}}");
}

FakeReply errorReply(int status, const char *code)
{
    return FakeReply::json(status, QByteArray(R"({"ok":false,"error":")") + code + "\"}");
}

// Retry-After is given in whole seconds, while the times measured in these tests are milliseconds.
FakeReply rateLimited(int retryAfterSeconds)
{
    FakeReply reply = errorReply(429, "rate_limited");
    reply.headers.emplace_back("Retry-After", QByteArray::number(retryAfterSeconds));
    return reply;
}

struct Poll {
    int64_t at; // monotonic ms when the poll arrived
    int64_t waitMs; // what it asked the service to hold
};

// Real HTTP requests run against the loopback service while the waiting happens on the fake clock.
// A test calls script() first and then wait() or waitFailure(), and reads `polls` afterwards. A
// test that runs several cases must clear `polls` before each, because its size also selects the
// next scripted step.
class JobWaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service must run before client() asks it for its base address.
        ASSERT_TRUE(service.start());
        http = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
        // Retry sleeps then move the virtual clock on instead of really waiting.
        clock.setAutoAdvance(true);
    }

    VxApiClient client(RuntimePolicy policy = RuntimePolicy()) const
    {
        return VxApiClient(service.baseUrl(), {}, http, std::move(policy), QStringLiteral("tok"));
    }

    // Answers polls from `replies` in order (the last repeats); a reply's `holdMs` of virtual time
    // passes on the clock before it is given (at most what the poll asked for), and `before` runs
    // first when set (a suspend, say).
    struct Step {
        // Not explicit, so that the tests can write steps as plain braces such as {reply, 20000}.
        Step(FakeReply reply, int64_t holdMs = 0, std::function<void()> before = {})
            : reply(std::move(reply)), holdMs(holdMs), before(std::move(before))
        {}
        FakeReply reply;
        int64_t holdMs;
        std::function<void()> before;
    };
    // Needs at least one step, since the handler looks one up for every poll.
    void script(std::vector<Step> steps)
    {
        _steps = std::move(steps);
        service.setHandler("GET", "/v1/jobs/*", [this](const RecordedRequest &request) {
            const int64_t waitMs = request.query.queryItemValue("waitMs").toLongLong();
            // Noted before the suspend and the hold, so `at` is the time of arrival and not that
            // of the answer.
            polls.push_back({clock.monotonicMs(), waitMs});
            // This poll is already counted, hence the minus one. With two steps the fifth poll
            // takes min(4, 1) = 1, the last step again.
            const Step &step = _steps.at(std::min(polls.size() - 1, _steps.size() - 1));
            if (step.before)
                step.before();
            // A hold far above any request, such as 1000000, therefore means "as long as the poll
            // asked for".
            clock.advance(std::min(step.holdMs, waitMs));
            return step.reply;
        });
    }

    // An empty result means that the wait was cancelled; the other endings are a job or an
    // exception.
    std::optional<Job> wait(JobWaitOptions options = {}, RuntimePolicy policy = RuntimePolicy())
    {
        return runTask(waitForJob(client(std::move(policy)), QStringLiteral("k"), std::move(options), clock));
    }

    // Runs a wait that must fail. Exceptions of other types pass through and fail the test by
    // themselves.
    VxApiException waitFailure(JobWaitOptions options = {}, RuntimePolicy policy = RuntimePolicy())
    {
        try {
            wait(std::move(options), std::move(policy));
        } catch (const VxApiException &error) {
            return error;
        }
        ADD_FAILURE() << "the wait did not fail with a VxApiException";
        // Status -1 and code "none" match no expectation, so the caller's own checks fail too
        // instead of working with a missing value.
        return VxApiException(-1, QStringLiteral("none"));
    }

    FakeService service;
    std::shared_ptr<HttpClient> http;
    FakeClock clock;
    std::vector<Poll> polls;

private:
    // The handler reads the steps through `this`, so the fixture must outlive the requests it
    // scripts.
    std::vector<Step> _steps;
};

} // namespace

TEST_F(JobWaitTest, EachTerminalStatusEndsTheWait)
{
    const std::pair<const char *, JobStatus> table[] = {
        {"done", JobStatus::done},
        {"no_speech", JobStatus::noSpeech},
        {"failed", JobStatus::failed},
        {"expired", JobStatus::expired},
    };
    for (const auto &[wire, status] : table) {
        polls.clear();
        // Pending and running both keep the wait going, so the terminal status must arrive with
        // the third poll.
        script({{jobReply("pending"), 20000}, {jobReply("running"), 20000}, {jobReply(wire), 3000}});
        const auto job = wait();
        ASSERT_TRUE(job) << wire;
        EXPECT_EQ(job->status, status) << wire;
        EXPECT_EQ(polls.size(), 3u) << wire;
    }
}

TEST_F(JobWaitTest, LongPollsHeldByTheServiceThenDone)
{
    script(
        {{jobReply("pending"), 20000}, {jobReply("pending"), 20000}, {jobReply("pending"), 20000}, {jobReply("done")}});
    const int64_t start = clock.monotonicMs();
    const auto job = wait();
    ASSERT_TRUE(job);
    ASSERT_EQ(polls.size(), 4u);
    for (size_t i = 0; i < polls.size(); ++i) {
        // Without a deadline nearby each poll asks for the full default hold.
        EXPECT_EQ(polls[i].waitMs, 20000) << i;
        // No back-off between polls: each starts when the previous answer arrived.
        EXPECT_EQ(polls[i].at, start + int64_t(i) * 20000) << i;
    }
}

TEST_F(JobWaitTest, ShortRemainderAsksForShortHoldsThenTimesOut)
{
    // A poll may take no longer than what is left, in real time too: the slack is wide here so
    // that what is left is seconds, and a loaded machine's slow round trip fails no poll.
    constexpr int64_t kSlack = 10000;
    const RuntimePolicy policy(nlohmann::json::parse(R"({"runtime":{"request":{"pollSlackMs":10000}}})"));
    // Makes sure the override was taken; with another slack the numbers in the table would mean
    // nothing.
    ASSERT_EQ(policy.number(policy::request::pollSlackMs), kSlack);
    struct Case {
        int64_t left;
        const char *status;
        std::vector<int64_t> waits;
        const char *reason;
    };
    // A poll asks for what is left less the slack, but never below 0. With 10050 ms left it asks
    // for 50, after which 10000 are left and the next asks for 0. An answer to a poll of 0 ends
    // the wait. With 9980 ms left the difference is negative, and one poll of 0 is still made. The
    // reason names the status last seen.
    const Case cases[] = {
        {kSlack + 50, "running", {50, 0}, "job_running"},
        {kSlack + 50, "pending", {50, 0}, "job_pending"},
        {kSlack - 20, "pending", {0}, "job_pending"},
        {kSlack, "running", {0}, "job_running"},
    };
    for (const Case &c : cases) {
        polls.clear();
        script({{jobReply(c.status), 1000000}});
        JobWaitOptions options;
        options.deadline = clock.monotonicMs() + c.left;
        const VxApiException error = waitFailure(options, policy);
        // Status 0 sets this failure apart from a refusal, which carries the HTTP status of the
        // service.
        EXPECT_EQ(error.status, 0);
        EXPECT_EQ(error.code, "job_wait_timeout");
        EXPECT_EQ(error.reason, QString::fromLatin1(c.reason)) << c.left << " " << c.status;
        ASSERT_EQ(polls.size(), c.waits.size()) << c.left << " " << c.status;
        for (size_t i = 0; i < polls.size(); ++i)
            EXPECT_EQ(polls[i].waitMs, c.waits[i]) << c.left << " " << c.status << " poll " << i;
    }
}

TEST_F(JobWaitTest, LimitAndPolicyDefaultSetTheDeadline)
{
    script({{jobReply("running"), 1000000}});
    JobWaitOptions options;
    options.limit = 45000ms;
    const int64_t start = clock.monotonicMs();
    EXPECT_EQ(waitFailure(options).reason, QStringLiteral("job_running"));
    // 20000, 20000, 4900, then 0 with 100 ms left (the slack): the last answer ends the wait.
    EXPECT_EQ(clock.monotonicMs() - start, 44900);
    ASSERT_EQ(polls.size(), 4u);
    EXPECT_EQ(polls[2].waitMs, 4900);

    polls.clear();
    const int64_t second = clock.monotonicMs();
    EXPECT_EQ(waitFailure().reason, QStringLiteral("job_running"));
    // The policy's default limit is 300 s: fourteen polls of 20000 ms, one of 19900, then one of 0
    // with the slack of 100 ms left.
    EXPECT_EQ(clock.monotonicMs() - second, 299900);
}

TEST_F(JobWaitTest, TransientFailuresBackOffAndResetOnAnAnswer)
{
    // The failures are answered without a hold, so the time between two polls is the back-off
    // alone.
    script({{errorReply(503, "server_busy")},
            {errorReply(503, "server_busy")},
            {jobReply("pending"), 20000},
            {errorReply(502, "http_502")},
            {jobReply("done")}});
    const auto job = wait();
    ASSERT_TRUE(job);
    ASSERT_EQ(polls.size(), 5u);
    const int64_t first = polls[1].at - polls[0].at;
    const int64_t second = polls[2].at - polls[1].at;
    // The base delay doubles from about 1 s to about 2 s, and the bounds leave 10 percent either
    // way for its random spread.
    EXPECT_GE(first, 900);
    EXPECT_LE(first, 1100);
    EXPECT_GE(second, 1800);
    EXPECT_LE(second, 2200);
    // The answer in between reset the attempt count: the next failure backs off ~1 s again.
    const int64_t third = polls[4].at - polls[3].at;
    EXPECT_GE(third, 900);
    EXPECT_LE(third, 1100);
}

TEST_F(JobWaitTest, FailuresUntilTheDeadlineEndAsPollFailed)
{
    script({{errorReply(502, "http_502")}});
    JobWaitOptions options;
    options.limit = 10000ms;
    const VxApiException error = waitFailure(options);
    EXPECT_EQ(error.code, "job_wait_timeout");
    // No poll ever brought a job status, so the reason tells of failed polls and not of a pending
    // or running job.
    EXPECT_EQ(error.reason, QStringLiteral("poll_failed"));
    // Delays of about 1 s and 2 s fit well into the limit of 10 s, so at least three polls must
    // have been made.
    EXPECT_GE(polls.size(), 3u);
}

TEST_F(JobWaitTest, RefusalsEndTheWaitAtOnce)
{
    struct Case {
        FakeReply reply;
        int status;
        const char *code;
    };
    // The code matters as well as the status: a 429 with a code other than rate_limited is not
    // waited out, and the 503 of a maintenance answer is final, while the 503 server_busy of the
    // tests above is retried.
    const Case cases[] = {
        {errorReply(404, "job_not_found"), 404, "job_not_found"},
        {errorReply(429, "gap_retry_limited"), 429, "gap_retry_limited"},
        {errorReply(401, "unauthorized"), 401, "unauthorized"},
        {errorReply(400, "bad_request"), 400, "bad_request"},
        {FakeReply::json(503, R"({"ok":false,"error":"maintenance","service":"veltrano-maintenance"})"), 503,
         "maintenance"},
    };
    for (const Case &c : cases) {
        polls.clear();
        script({{c.reply}});
        const VxApiException error = waitFailure();
        EXPECT_EQ(error.status, c.status) << c.code;
        EXPECT_EQ(error.code, QString::fromLatin1(c.code));
        // The default deadline leaves minutes for more polls, so a single one shows that nothing
        // was retried.
        EXPECT_EQ(polls.size(), 1u) << c.code;
    }
}

TEST_F(JobWaitTest, UnknownStatusIsAProtocolFault)
{
    script({{jobReply("queued")}});
    try {
        // Called directly because waitFailure catches only VxApiException, and this fault has
        // another type.
        wait();
        FAIL() << "queued accepted";
    } catch (const ServiceProtocolError &error) {
        // The message carries the status as the service sent it, which makes an unexpected value
        // easy to find.
        EXPECT_STREQ(error.what(), "unknown job status: queued");
    }
}

TEST_F(JobWaitTest, RateLimitsUseTheServerDelayAndTheBudget)
{
    // One step that repeats for every poll, so only the budget can end this wait before its
    // deadline.
    script({{rateLimited(5)}});
    std::vector<std::pair<int64_t, int64_t>> cooldowns; // (told at, until)
    JobWaitOptions options;
    // Keeps the time of the call beside the announced end, as only their difference gives the
    // length of the cooldown.
    options.onRateLimitCooldown = [&](int64_t until) { cooldowns.emplace_back(clock.monotonicMs(), until); };
    const VxApiException error = waitFailure(options);
    EXPECT_EQ(error.status, 429);
    EXPECT_EQ(error.code, "rate_limited");
    // Three granted waits of 5 s (the server's delay beats the ~1 s, ~2 s, ~4 s back-off),
    // the fourth refused by the budget of three.
    ASSERT_EQ(polls.size(), 4u);
    ASSERT_EQ(cooldowns.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(cooldowns[i].second - cooldowns[i].first, 5000) << i;
    // The refused fourth is still announced, with the longer of ~8 s back-off and 5 s.
    EXPECT_GE(cooldowns[3].second - cooldowns[3].first, 7200);
    EXPECT_LE(cooldowns[3].second - cooldowns[3].first, 8800);
    // The wait really lasts as long as was announced, and the next poll follows at once.
    for (size_t i = 1; i < polls.size(); ++i)
        EXPECT_EQ(polls[i].at - polls[i - 1].at, 5000) << i;
}

TEST_F(JobWaitTest, SharedBudgetAndLongerBackoff)
{
    // A budget the caller already spent twice allows one more wait.
    auto budget = std::make_shared<RateLimitBudget>(defaultJobWaitBudget(RuntimePolicy()));
    // The default budget allows three waits. With two taken, the first 429 is waited out and the
    // second ends the wait.
    budget->taken = 2;
    script({{rateLimited(1)}});
    JobWaitOptions options;
    options.rateLimitBudget = budget;
    EXPECT_EQ(waitFailure(options).code, "rate_limited");
    EXPECT_EQ(polls.size(), 2u);
    // Only granted waits are counted, and they are counted in the caller's own object, so several
    // waits can share one budget. The refusal leaves the number at 3.
    EXPECT_EQ(budget->taken, 3);
    // Retry-After 1 s is shorter than the ~1 s back-off of attempt 0 or equal: the back-off is used.
    EXPECT_GE(polls[1].at - polls[0].at, 900);
}

TEST_F(JobWaitTest, CancellationDuringARetrySleep)
{
    struct Case {
        const char *name;
        FakeReply failure;
        // isCancelled stops any sleep, while isRetryCancelled stops only the wait after a rate
        // limit, as the third case shows.
        bool retryCancelled; // raise isRetryCancelled instead of isCancelled
        bool ends;
    };
    const Case cases[] = {
        {"cancel during back-off", errorReply(503, "server_busy"), false, true},
        {"retry-cancel during rate-limit wait", rateLimited(4), true, true},
        {"retry-cancel does not stop a 503 back-off", errorReply(503, "server_busy"), true, false},
    };
    for (const Case &c : cases) {
        polls.clear();
        script({{c.failure}, {jobReply("done")}});
        int64_t raiseAt = 0;
        JobWaitOptions options;
        // Holds raiseAt by reference, so the time can be set after the options are built. Zero
        // means that the flag is not armed yet.
        const auto raised = [&] { return raiseAt && clock.monotonicMs() >= raiseAt; };
        if (c.retryCancelled)
            options.isRetryCancelled = raised;
        else
            options.isCancelled = raised;
        // The first poll is answered without a hold, so 120 ms later the wait is inside its first
        // sleep, which lasts at least 900 ms.
        raiseAt = clock.monotonicMs() + 120;
        const auto job = wait(options);
        if (c.ends) {
            EXPECT_FALSE(job) << c.name;
            EXPECT_EQ(polls.size(), 1u) << c.name;
            // The sleep has to look at the flag while it runs; if it were looked at only after the
            // sleep, this would be several hundred milliseconds late.
            EXPECT_LE(clock.monotonicMs() - raiseAt, 50) << c.name;
        } else {
            ASSERT_TRUE(job) << c.name;
            EXPECT_EQ(polls.size(), 2u) << c.name;
        }
    }

    // Cancelled before anything: no request at all.
    polls.clear();
    JobWaitOptions cancelled;
    // Already true at the start, so the flag must be read before the first request is sent.
    cancelled.isCancelled = [] { return true; };
    EXPECT_FALSE(wait(cancelled));
    EXPECT_TRUE(polls.empty());
}

TEST_F(JobWaitTest, SuspendedThroughTheDeadlineRecoversOnce)
{
    struct Case {
        const char *name;
        const char *afterWake; // what the recovery read sees
        // Empty when the wait must fail because the job is still not finished.
        std::optional<JobStatus> result;
    };
    const Case cases[] = {
        {"finished while asleep", "done", JobStatus::done},
        {"still running", "running", std::nullopt},
    };
    for (const Case &c : cases) {
        polls.clear();
        // The first poll "takes" 50 s against its 30 s time-out: the machine slept through it.
        script({{jobReply("running"), 0, [this] { clock.jump(50000); }}, {jobReply(c.afterWake)}});
        JobWaitOptions options;
        // The jump of 50 s passes this deadline as well, so without the recovery the wait would
        // simply end as timed out.
        options.limit = 40000ms;
        if (c.result) {
            const auto job = wait(options);
            ASSERT_TRUE(job) << c.name;
            EXPECT_EQ(job->status, *c.result);
        } else {
            const VxApiException error = waitFailure(options);
            EXPECT_EQ(error.code, "job_wait_timeout") << c.name;
            // A reason of its own tells a sleeping machine from a job that was slow, which would
            // give job_running.
            EXPECT_EQ(error.reason, QStringLiteral("app_suspended")) << c.name;
        }
        // The poll that was slept through and one recovery read: a job that is still running is
        // not polled any further.
        ASSERT_EQ(polls.size(), 2u) << c.name;
        EXPECT_EQ(polls[1].waitMs, 0) << c.name; // the recovery reads at once
    }
}

TEST_F(JobWaitTest, ShortOverrunIsNoSuspension)
{
    // 44 s against a 30 s time-out is within the 15 s allowance: a plain expiry.
    script({{jobReply("running"), 0, [this] { clock.jump(44000); }}});
    JobWaitOptions options;
    // The jump passes this deadline too, so the single poll and the plain reason show that the
    // deadline alone starts no recovery.
    options.limit = 40000ms;
    EXPECT_EQ(waitFailure(options).reason, QStringLiteral("job_running"));
    EXPECT_EQ(polls.size(), 1u);
}

TEST_F(JobWaitTest, RecoveryRetriesTransientFailures)
{
    // The jump leaves the deadline of 60 s far behind, so the three answers after it all belong to
    // the recovery.
    script({{jobReply("pending"), 0, [this] { clock.jump(120000); }},
            {errorReply(503, "server_busy")},
            {errorReply(500, "http_500")},
            {jobReply("expired")}});
    JobWaitOptions options;
    options.limit = 60000ms;
    const auto job = wait(options);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::expired);
    ASSERT_EQ(polls.size(), 4u);
    // Failed recovery reads back off like normal polls, first about 1 s and then about 2 s.
    EXPECT_GE(polls[2].at - polls[1].at, 900);
    EXPECT_GE(polls[3].at - polls[2].at, 1800);
}

TEST_F(JobWaitTest, RecoveryGivesUpAfterTwelveReads)
{
    script({{jobReply("pending"), 0, [this] { clock.jump(120000); }}, {errorReply(500, "http_500")}});
    JobWaitOptions options;
    options.limit = 60000ms;
    // Delays of 1 ms keep the back-off out of the picture, so the number of reads is what ends the
    // recovery.
    RuntimePolicy fast(nlohmann::json::parse(R"({"runtime":{"request":{"retryBaseMs":1,"retryMaxMs":1}}})"));
    EXPECT_EQ(waitFailure(options, fast).reason, QStringLiteral("app_suspended"));
    // The poll that was slept through, then the twelve reads of the recovery.
    EXPECT_EQ(polls.size(), 1u + 12u);
}

TEST_F(JobWaitTest, AgainstTheServiceModelInRealTime)
{
    // The waits below are given systemClock(), so the holds and sleeps take real time and the fake
    // clock must not play a part.
    clock.setAutoAdvance(false);
    vx::test::FakeWindowJobs jobs(service);
    vx::test::FakeWindowPlan plan;
    // Each read takes one step. The holds of 30 ms are shorter than the 50 ms a poll asks for, so
    // each step is answered within its poll.
    plan.steps = {{QStringLiteral("pending"), 30},
                  {QStringLiteral("running"), 30},
                  {QStringLiteral("running"), 30},
                  {QStringLiteral("done")}};
    jobs.setDefaultPlan(plan);
    // A job made by a track submission; its reads follow the plan's script.
    service.clearRequests();
    // Small times keep the test short, while the limit of 10 s leaves a slow machine plenty of
    // room.
    RuntimePolicy small(nlohmann::json::parse(
        R"({"runtime":{"request":{"pollWaitMs":50,"pollSlackMs":10,"pollTimeoutMs":2000,"jobWaitMs":10000}}})"));
    ASSERT_EQ(small.number(policy::request::pollWaitMs), 50);
    const VxApiClient api = client(small);
    HttpRequest submit;
    // Built by hand from the client's own address and headers, so the submission goes to the same
    // service with the same token as the polls.
    submit.method = "POST";
    submit.url = api._uri("/v1/window-jobs");
    submit.headers = api._requestHeaders();
    submit.headers.set("Content-Type", "application/json");
    submit.body
        = R"({"mediaId":"m","rangeStart":0,"rangeEnd":30,"duration":95,"tgtLang":"zh","sourceHost":"lp","cues":[{"start":1,"end":2,"text":"hello"}]})";
    const Json reply = runTask(api._send(submit));
    const QString key = QString::fromStdString(reply["jobKey"].get<std::string>());

    // The key comes from the service's reply, so the wait follows the very job that was submitted.
    const auto job = runTask(waitForJob(api, key, {}, systemClock()));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::done);
    ASSERT_EQ(job->cues.size(), 1u);
    // The service model forms its text from the target language and the cue of the request, so
    // this shows that the submitted cue came back through the whole path.
    EXPECT_EQ(job->cues[0]->text, QStringLiteral("zh: hello"));
    // One read for each of the four steps: nothing was polled twice and nothing was read after the
    // end.
    EXPECT_EQ(jobs.reads(key), 4);
    // The deadline is never near, so no poll shortens its hold.
    for (const auto &request : service.requestsTo("/v1/jobs/" + key))
        EXPECT_EQ(request.rawQuery, "waitMs=50");

    // Every other way a job ends, each after a held poll.
    const std::tuple<const char *, JobStatus, const char *> endings[] = {
        {"no_speech", JobStatus::noSpeech, ""},
        {"failed", JobStatus::failed, "mt_failed"},
        {"expired", JobStatus::expired, ""},
    };
    for (const auto &[wire, status, errorCode] : endings) {
        plan.steps = {{QStringLiteral("running"), 30}, {QString::fromLatin1(wire), 0, QString::fromLatin1(errorCode)}};
        // Set before the submission below, so that the new job follows this plan.
        jobs.setDefaultPlan(plan);
        const Json next = runTask(api._send(submit));
        const auto ended
            = runTask(waitForJob(api, QString::fromStdString(next["jobKey"].get<std::string>()), {}, systemClock()));
        ASSERT_TRUE(ended) << wire;
        EXPECT_EQ(ended->status, status) << wire;
        EXPECT_TRUE(ended->cues.empty()) << wire;
        // A missing code and an empty one count as equal here, since only the failed job has a
        // code to compare.
        EXPECT_EQ(ended->errorCode.value_or(QString()), QString::fromLatin1(errorCode)) << wire;
    }
}
