/*
 * Checks that a new generation of a route sends nothing until the jobs of earlier generations have
 * ended. claim() returns a ticket for a group and material, submit() sends through it, and a
 * different material or HTTP client starts the next generation, which first drains the older jobs.
 * FakeRouteClient scripts the lookups and long polls, PendingSend the submit request, and Outcome
 * records how a background submit ended. Gate time moves when a test advances the fake clock,
 * after which the event loop must run so that resumed coroutines proceed. TearDown() fails calls
 * left open while the gate still exists.
 */
#include "src/translate/route_gate.h"

#include "base/completer.h"
#include "base/qt_http_client.h"
#include "base/with_timeout.h"
#include "protocol/request_errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vx {
namespace {

using namespace std::chrono_literals;

// The long poll gives up this long before its limit (its last poll asks for no wait).
constexpr int64_t kPollSlackMs = 100;

// A service as the gate sees it: scripted lookups and jobs that end when the test says so.
class FakeRouteClient final : public RouteClient {
public:
    // Keeps a reference, so the clock must outlive the client.
    explicit FakeRouteClient(test::FakeClock &clock) : _clock(clock) {}

    // Copies share the identity, like withPolicy copies share their HTTP client.
    const void *httpIdentity() const override { return _identity.get(); }
    std::chrono::milliseconds requestTimeout() const override { return timeout; }

    // The time-out is recorded but not obeyed, so a hanging lookup has to be ended by the gate
    // itself.
    QCoro::Task<std::optional<QString>> lookupJobKey(WindowQuery query, bool track,
                                                     std::chrono::milliseconds timeout) override
    {
        // Recorded before any wait, so tests can count calls that have not been answered.
        lookups.push_back({_clock.monotonicMs(), query.range.index, track});
        lookupTimeouts.push_back(timeout.count());
        if (hangingLookups)
            co_await _never.future(); // never answered
        if (lookupFailure)
            std::rethrow_exception(lookupFailure);
        // A window without an entry answers with no job key, which tells the gate that the service
        // has no such job.
        auto it = knownJobs.find(query.range.index);
        if (it == knownJobs.end())
            co_return std::nullopt;
        co_return it->second;
    }

    // The scripted outcomes are tried in order: a forgotten job, then a general failure, then a
    // wait that ignores its limit. Otherwise the call waits for finishJob() or for the limit less
    // the slack.
    QCoro::Task<void> waitForTerminal(QString jobKey, std::chrono::milliseconds limit) override
    {
        waits.push_back({_clock.monotonicMs(), jobKey, limit.count()});
        if (forgotten.count(jobKey))
            throw VxApiException(404, QStringLiteral("job_not_found"));
        if (waitFailure)
            std::rethrow_exception(waitFailure);
        // References into a std::map survive later insertions, so this one stays valid while other
        // jobs are added during the wait.
        Completer<void> &end = jobEnd(jobKey);
        if (hangingWaits) {
            co_await end.future();
            co_return;
        }
        try {
            // With the gate's 300,000 ms limit the poll ends after 299,900 ms, ahead of the gate's
            // own cut-off.
            co_await withTimeout(awaitEnd(end.future()), std::chrono::milliseconds(limit.count() - kPollSlackMs),
                                 _clock);
        } catch (const TimeoutError &) {
            // The time-out is turned into the API failure of a long poll, so tests can tell it
            // from the gate's own drain time-out.
            VxApiException timeout(0, QStringLiteral("job_wait_timeout"));
            timeout.reason = QStringLiteral("job_running");
            throw timeout;
        }
    }

    // The entry is created on first use, whether by a wait or by finishJob(), so either may come
    // first.
    Completer<void> &jobEnd(const QString &jobKey) { return _ends[jobKey]; }
    // Fails every call still waiting for an answer the test never gave.
    void hangUp()
    {
        const VxApiException ended(0, QStringLiteral("test_ended"));
        _never.completeError(ended);
        // Jobs that finishJob() already ended get a second completion here, which the completer
        // has to tolerate.
        for (auto &[key, end] : _ends)
            end.completeError(ended);
    }
    void finishJob(const QString &jobKey) { jobEnd(jobKey).complete(); }

    struct LookupCall {
        int64_t atMs;
        int64_t window;
        // Tells which kind of submission was looked up, a track one or an audio one.
        bool track;
    };
    struct WaitCall {
        int64_t atMs;
        QString jobKey;
        int64_t limitMs;
    };
    std::vector<LookupCall> lookups;
    std::vector<WaitCall> waits;
    std::map<int64_t, QString> knownJobs; // window -> job key the service reports
    std::exception_ptr lookupFailure;
    bool hangingLookups = false; // a lookup that never answers
    std::vector<int64_t> lookupTimeouts; // what each lookup was given, ms
    std::chrono::milliseconds timeout{30'000}; // the client's request time-out
    bool hangingWaits = false; // a long poll that never notices its limit
    std::set<QString> forgotten; // jobs a restarted service no longer knows
    std::exception_ptr waitFailure; // every long poll fails so

private:
    // Wraps the future in a task for withTimeout(); taking it by value keeps it in the coroutine's
    // own frame.
    static QCoro::Task<void> awaitEnd(CompleterFuture<void> end) { co_await end; }

    test::FakeClock &_clock;
    // Copying a client shares this pointer and so its identity, while a newly built client gets
    // another. The gate compares that identity to decide whether a claim joins.
    std::shared_ptr<int> _identity = std::make_shared<int>(0);
    std::map<QString, Completer<void>> _ends;
    Completer<void> _never;
};

WindowQuery queryFor(int64_t window)
{
    WindowQuery q;
    q.mediaId = QStringLiteral("m1");
    // Windows are 30 seconds long: window 3 runs from 90 to 120.
    q.range = WindowRange{window, window * 30, double(window * 30 + 30)};
    q.duration = 600;
    q.tgtLang = QStringLiteral("de");
    return q;
}

// A submit request that the test answers later (or at once).
struct PendingSend {
    Completer<SubmitResult> reply;
    // Stays 0 while the gate holds the submission back, which is how tests prove that nothing was
    // sent.
    int sent = 0;
    int64_t sentAtMs = -1;

    // A send the test left unanswered fails when the test ends, so the gate's work waiting on it
    // finishes (while the gate still exists) instead of holding itself in a cycle forever.
    ~PendingSend() { reply.completeError(VxApiException(0, QStringLiteral("test_ended"))); }

    // The returned function points back to this object and the clock, so both must live as long as
    // the gate may still call it.
    RouteGate::Send send(test::FakeClock &clock)
    {
        return [this, &clock]() -> QCoro::Task<SubmitResult> {
            // The lambda is not a coroutine itself, so the count and the time are taken at the
            // moment the gate calls it.
            ++sent;
            sentAtMs = clock.monotonicMs();
            return awaitReply(reply.future());
        };
    }
    void answer(const QString &jobKey) { reply.complete(SubmitResult{jobKey, true}); }
    void fail(VxApiException error) { reply.completeError(std::move(error)); }

private:
    // A static coroutine that owns its future does not reach back into the PendingSend while it
    // waits.
    static QCoro::Task<SubmitResult> awaitReply(CompleterFuture<SubmitResult> reply) { co_return co_await reply; }
};

// Keeps a task running in the background and remembers how it ended.
template<typename T>
struct Outcome {
    // Set last, so once it is true the value or the error can be read.
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    // Gives the code of an API failure and the message of other exceptions. An empty text means no
    // error so far, which is also the case while the task is running.
    QString errorText() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const VxApiException &e) {
            return e.code;
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    }
};

// Catches whatever the task throws, so a failed submit becomes data to inspect. The shared outcome
// keeps the result valid even if the test lets go of it.
template<typename T>
QCoro::Task<void> track(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out)
{
    try {
        out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

class RouteGateTest : public ::testing::Test {
protected:
    // Wake-ups already queued run while the clock, gate and client still exist.
    // Calls the test left unanswered then fail, so no work is left waiting on them.
    void TearDown() override
    {
        // The test's PendingSend objects are already destroyed here, and their destructors have
        // failed the open replies; this lets the waiting work receive those failures.
        settleEvents();
        client->hangUp();
        // The failures from hangUp() also reach their waiters through the event loop, so it has to
        // run once more.
        settleEvents();
    }

    test::FakeClock clock;
    // Declared after the clock it uses, so it is destroyed before it.
    RouteGate gate{clock};
    std::shared_ptr<FakeRouteClient> client = std::make_shared<FakeRouteClient>(clock);
    const QString group = QStringLiteral("m1");
    const QString asrDe = routeMaterialKey(kRouteKindAsr, QStringLiteral("m1"), std::nullopt, QStringLiteral("de"));
    // Same group as asrDe but another target language, so claiming it after asrDe starts a new
    // generation.
    const QString asrFr = routeMaterialKey(kRouteKindAsr, QStringLiteral("m1"), std::nullopt, QStringLiteral("fr"));

    std::shared_ptr<Outcome<SubmitResult>> submitInBackground(const RouteTicketPtr &ticket, PendingSend &send,
                                                              int64_t window,
                                                              std::shared_ptr<FakeRouteClient> through = nullptr,
                                                              RouteSubmitOptions options = {})
    {
        auto out = std::make_shared<Outcome<SubmitResult>>();
        // The returned task is dropped on purpose: a QCoro coroutine keeps running without its
        // handle, and the outcome reports its end.
        track(gate.submit(ticket, through ? through : client, send.send(clock), queryFor(window),
                          std::move(options)),
              out);
        return out;
    }

    // Lets queued wake-ups run (completers resume their waiters from the event loop).
    static void settleEvents()
    {
        // One wake-up can queue the next, so a single pass would not carry a chain of coroutines
        // to its end.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    // The 10 seconds are real time, a guard against hanging; the fake clock does not move while
    // waiting.
    static bool waitFor(const std::function<bool()> &predicate) { return test::waitUntil(predicate, 10s); }
};

TEST(RouteKeysTest, MaterialKeyGroupAndDrainFailure)
{
    // A missing source language leaves its field empty between the bars, so the number of fields
    // stays the same.
    EXPECT_EQ(routeMaterialKey("asr", "m1", std::nullopt, "de"), "asr|m1||de");
    EXPECT_EQ(routeMaterialKey("track", "m1", QString("en"), "de"), "track|m1|en|de");
    EXPECT_EQ(routeGroupFor("/v/a.mkv", QString("private-content:x")), "private-content:x");
    EXPECT_EQ(routeGroupFor("/v/a.mkv"), "/v/a.mkv");
    // An empty media id counts as none, and the path becomes the group.
    EXPECT_EQ(routeGroupFor("/v/a.mkv", QString()), "/v/a.mkv");

    EXPECT_TRUE(isRouteDrainFailure(RouteDrainTimeout()));
    EXPECT_TRUE(isRouteDrainFailure(std::make_exception_ptr(RouteDrainTimeout())));
    EXPECT_FALSE(isRouteDrainFailure(TimeoutError()));
    // The type decides, not the text: another route error with the same message is not a drain
    // failure, and neither is a null pointer.
    EXPECT_FALSE(isRouteDrainFailure(RouteStateError(kRouteDrainTimeout)));
    EXPECT_FALSE(isRouteDrainFailure(VxApiException(0, "job_wait_timeout")));
    EXPECT_FALSE(isRouteDrainFailure(std::exception_ptr()));
}

TEST_F(RouteGateTest, ASecondClaimOfTheSameMaterialJoinsTheGeneration)
{
    auto first = gate.claim(group, asrDe, client);
    // The copy is a different object with the same identity, so object addresses cannot be what
    // the gate compares.
    auto second = gate.claim(group, asrDe, std::make_shared<FakeRouteClient>(*client)); // same HTTP client
    EXPECT_EQ(first->generation, 1);
    EXPECT_EQ(second->generation, 1);
    EXPECT_EQ(gate.generationOf(group), 1);

    PendingSend a, b;
    auto ra = submitInBackground(first, a, 0);
    auto rb = submitInBackground(second, b, 1);
    // Neither has been answered yet, so submissions within one generation do not wait for each
    // other.
    ASSERT_TRUE(waitFor([&] { return a.sent && b.sent; })); // both submit side by side
    a.answer("ka");
    b.answer("kb");
    ASSERT_TRUE(waitFor([&] { return ra->done && rb->done; }));
    EXPECT_EQ(ra->value->jobKey, "ka");
    // An accepted job stays pending until it is known to have ended, so both still count after
    // their answers.
    EXPECT_EQ(gate.pendingSubmissions(group), 2);
}

TEST_F(RouteGateTest, ANewGenerationWaitsUntilTheOldJobsHaveEnded)
{
    auto old = gate.claim(group, asrDe, client);
    PendingSend oldSend;
    auto oldResult = submitInBackground(old, oldSend, 0);
    ASSERT_TRUE(waitFor([&] { return oldSend.sent == 1; }));
    oldSend.answer("k-old");
    // The answer must be recorded before the next claim, so that the drain knows the job key and
    // needs no lookup.
    ASSERT_TRUE(waitFor([&] { return oldResult->done; }));

    auto fresh = gate.claim(group, asrFr, client);
    EXPECT_EQ(fresh->generation, 2);
    PendingSend send;
    auto result = submitInBackground(fresh, send, 0);
    ASSERT_TRUE(waitFor([&] { return client->waits.size() == 1; }));
    EXPECT_EQ(client->waits[0].jobKey, "k-old");
    // The drain gives the long poll its whole 300 second allowance.
    EXPECT_EQ(client->waits[0].limitMs, 300'000);
    const int64_t drainStart = clock.monotonicMs();
    clock.advance(10'000);
    settleEvents();
    // Time alone does not release the submission; the old job has to end.
    EXPECT_EQ(send.sent, 0);

    client->finishJob("k-old");
    ASSERT_TRUE(waitFor([&] { return send.sent == 1; }));
    // Sent on the same clock reading at which the job ended, without a further delay.
    EXPECT_EQ(send.sentAtMs, drainStart + 10'000);
    EXPECT_EQ(gate.pendingSubmissions(group), 1); // the old one is settled, the new one recorded

    // The old ticket belongs to a superseded generation.
    PendingSend late;
    auto lateResult = submitInBackground(old, late, 3);
    ASSERT_TRUE(waitFor([&] { return lateResult->done; }));
    // A superseded ticket is refused before sending, so an old caller cannot add jobs behind the
    // new generation's back.
    EXPECT_EQ(lateResult->errorText(), kRouteSuperseded);
    EXPECT_EQ(late.sent, 0);
}

TEST_F(RouteGateTest, ARebuiltServiceClientStartsANewGenerationForTheSameMaterial)
{
    auto before = gate.claim(group, asrDe, client);
    // Built anew rather than copied, so it has its own identity.
    auto signedInAgain = std::make_shared<FakeRouteClient>(clock); // new HTTP client
    auto after = gate.claim(group, asrDe, signedInAgain);
    EXPECT_EQ(after->generation, before->generation + 1);

    PendingSend stale, current;
    auto staleResult = submitInBackground(before, stale, 0);
    auto currentResult = submitInBackground(after, current, 0, signedInAgain);
    // The earlier generation recorded no jobs, so the new one has nothing to drain and sends
    // without the clock moving.
    ASSERT_TRUE(waitFor([&] { return staleResult->done && current.sent == 1; }));
    EXPECT_EQ(staleResult->errorText(), kRouteSuperseded);
    EXPECT_EQ(stale.sent, 0);
}

TEST_F(RouteGateTest, RefusedSubmissionsNeedNoLookupsToSettle)
{
    struct Case {
        int status;
        const char *code;
        // True where the answer proves that no job was created, so the gate can drop the
        // submission without asking the service.
        bool settlesAtOnce;
    };
    // The status alone does not decide: of the two 429 answers, gap_retry_limited settles at once
    // and rate_limited does not. A server error or a lost connection leaves open whether a job
    // exists.
    const Case cases[] = {
        {400, "bad_request", true},  {401, "unauthorized", true},      {403, "forbidden", true},
        {404, "not_found", true},    {409, "audio_required", true},    {413, "too_large", true},
        {422, "invalid", true},      {429, "gap_retry_limited", true}, {429, "rate_limited", false},
        {500, "server_busy", false}, {0, "network_error", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // Separate clock, gate and client for each case, so that submissions left pending by one
        // do not hold up the next.
        test::FakeClock caseClock;
        RouteGate caseGate(caseClock);
        auto caseClient = std::make_shared<FakeRouteClient>(caseClock);
        auto old = caseGate.claim(group, asrDe, caseClient);
        // Two submissions still on their way when the next generation claims the route.
        PendingSend s1, s2;
        auto out1 = std::make_shared<Outcome<SubmitResult>>();
        auto out2 = std::make_shared<Outcome<SubmitResult>>();
        track(caseGate.submit(old, caseClient, s1.send(caseClock), queryFor(0)), out1);
        track(caseGate.submit(old, caseClient, s2.send(caseClock), queryFor(1)), out2);
        ASSERT_TRUE(waitFor([&] { return s1.sent && s2.sent; }));
        // Claimed while both sends are unanswered, so the drain has to wait for their outcome
        // before it can settle them.
        auto fresh = caseGate.claim(group, asrFr, caseClient);
        s1.fail(VxApiException(c.status, c.code));
        s2.fail(VxApiException(c.status, c.code));
        ASSERT_TRUE(waitFor([&] { return out1->done && out2->done; }));
        EXPECT_EQ(out1->errorText(), c.code); // the sender sees its own failure unchanged

        PendingSend next;
        auto nextOut = std::make_shared<Outcome<SubmitResult>>();
        track(caseGate.submit(fresh, caseClient, next.send(caseClock), queryFor(0)), nextOut);
        if (c.settlesAtOnce) {
            ASSERT_TRUE(waitFor([&] { return next.sent == 1; }));
            EXPECT_TRUE(caseClient->lookups.empty());
        } else {
            // One lookup for each of the two submissions in doubt. Finding nothing is not yet
            // proof, since a job may still appear.
            ASSERT_TRUE(waitFor([&] { return caseClient->lookups.size() == 2; }));
            settleEvents();
            EXPECT_EQ(next.sent, 0); // waits out the grace
        }
    }
}

TEST_F(RouteGateTest, AnUnansweredSubmissionIsLookedUpAgainAfterTheGrace)
{
    auto old = gate.claim(group, asrDe, client);
    PendingSend lost;
    auto lostOut = submitInBackground(old, lost, 4);
    ASSERT_TRUE(waitFor([&] { return lost.sent == 1; }));
    // Separates the time of sending from the time of failing, to show below that the grace runs
    // from the failure.
    clock.advance(5'000);
    const int64_t failedAt = clock.monotonicMs();
    lost.fail(VxApiException(0, "network_error"));
    ASSERT_TRUE(waitFor([&] { return lostOut->done; }));
    EXPECT_EQ(gate.pendingSubmissions(group), 1); // may still exist on the service

    clock.advance(20'000);
    auto fresh = gate.claim(group, asrFr, client);
    PendingSend next;
    auto nextOut = submitInBackground(fresh, next, 0);
    // The first lookup is made as soon as the drain starts, 20 seconds after the failure.
    ASSERT_TRUE(waitFor([&] { return client->lookups.size() == 1; }));
    // The old submission's window is looked up, not window 0 of the submission that is waiting.
    EXPECT_EQ(client->lookups[0].window, 4);
    EXPECT_FALSE(client->lookups[0].track);

    // 20,000 + 39,999 ms is one millisecond short of the 60 second grace.
    clock.advance(39'999);
    settleEvents();
    EXPECT_EQ(client->lookups.size(), 1u);
    EXPECT_EQ(next.sent, 0);
    clock.advance(1);
    ASSERT_TRUE(waitFor([&] { return next.sent == 1; }));
    ASSERT_EQ(client->lookups.size(), 2u);
    // The second lookup falls exactly at the end of the grace; when it too finds nothing, the
    // submission is dropped and the new one goes out.
    EXPECT_EQ(client->lookups[1].atMs, failedAt + 60'000);
    EXPECT_TRUE(client->waits.empty()); // never accepted: nothing to wait for
    EXPECT_EQ(gate.pendingSubmissions(group), 1); // only the new submission
}

TEST_F(RouteGateTest, ALookupThatNeverAnswersCostsOneRequestTimeOut)
{
    // The fake will not answer by itself, so what ends the lookup here is the gate's timer.
    client->hangingLookups = true;
    auto old = gate.claim(group, asrDe, client);
    PendingSend lost;
    auto lostOut = submitInBackground(old, lost, 4);
    ASSERT_TRUE(waitFor([&] { return lost.sent == 1; }));
    lost.fail(VxApiException(0, "network_error"));
    ASSERT_TRUE(waitFor([&] { return lostOut->done; }));

    auto fresh = gate.claim(group, asrFr, client);
    PendingSend next;
    auto nextOut = submitInBackground(fresh, next, 0);
    ASSERT_TRUE(waitFor([&] { return client->lookups.size() == 1; }));
    EXPECT_EQ(client->lookupTimeouts[0], 30'000) << "the client's time-out, not the drain's 300 s";
    clock.advance(29'999);
    settleEvents();
    EXPECT_FALSE(nextOut->done);
    clock.advance(1);
    ASSERT_TRUE(waitFor([&] { return nextOut->done; }));
    // The expired lookup is reported as a drain time-out, although the drain's own 300 seconds are
    // far from over.
    EXPECT_TRUE(isRouteDrainFailure(nextOut->error));
    // Without an answer the old job may still be running, so the new submission must not go out.
    EXPECT_EQ(next.sent, 0);
}

TEST_F(RouteGateTest, ALookupNearTheDrainsEndGetsOnlyWhatIsLeft)
{
    auto old = gate.claim(group, asrDe, client);
    PendingSend lost;
    auto lostOut = submitInBackground(old, lost, 4);
    ASSERT_TRUE(waitFor([&] { return lost.sent == 1; }));
    lost.fail(VxApiException(0, "network_error"));
    ASSERT_TRUE(waitFor([&] { return lostOut->done; }));
    // Longer than the whole drain, so the time left in the drain is the smaller of the two limits.
    client->timeout = std::chrono::milliseconds(400'000);

    auto fresh = gate.claim(group, asrFr, client);
    PendingSend next;
    auto nextOut = submitInBackground(fresh, next, 0);
    ASSERT_TRUE(waitFor([&] { return client->lookups.size() == 1; }));
    // No time has passed since the drain began, so what is left is the full 300 seconds, not the
    // client's 400.
    EXPECT_EQ(client->lookupTimeouts[0], 300'000);
    settleEvents();
}

TEST_F(RouteGateTest, ALookupThatFindsTheJobWaitsForIt)
{
    auto old = gate.claim(group, asrDe, client);
    PendingSend lost;
    // The first option marks a track submission, which the lookup must repeat to find the job.
    auto lostOut = submitInBackground(old, lost, 2, nullptr, RouteSubmitOptions{true, {}});
    ASSERT_TRUE(waitFor([&] { return lost.sent == 1; }));
    lost.fail(VxApiException(0, "request_timeout"));
    ASSERT_TRUE(waitFor([&] { return lostOut->done; }));
    // The sender saw a time-out, yet the service had accepted the job; the lookup is how the gate
    // learns its key.
    client->knownJobs[2] = "k-found";

    auto fresh = gate.claim(group, asrFr, client);
    PendingSend next;
    auto nextOut = submitInBackground(fresh, next, 0);
    ASSERT_TRUE(waitFor([&] { return client->waits.size() == 1; }));
    EXPECT_TRUE(client->lookups[0].track); // a track submission is looked up as one
    // From here the job found is treated like one whose answer arrived: the drain waits for its
    // end.
    EXPECT_EQ(client->waits[0].jobKey, "k-found");
    client->finishJob("k-found");
    ASSERT_TRUE(waitFor([&] { return next.sent == 1; }));
}

TEST_F(RouteGateTest, AJobStillRunningAtTheDeadlineFailsTheDrainWithTheLongPollsFailure)
{
    auto old = gate.claim(group, asrDe, client);
    PendingSend oldSend;
    auto oldOut = submitInBackground(old, oldSend, 0);
    ASSERT_TRUE(waitFor([&] { return oldSend.sent == 1; }));
    oldSend.answer("k-stuck");
    ASSERT_TRUE(waitFor([&] { return oldOut->done; }));

    auto fresh = gate.claim(group, asrFr, client);
    PendingSend next;
    auto nextOut = submitInBackground(fresh, next, 0);
    ASSERT_TRUE(waitFor([&] { return client->waits.size() == 1; }));
    // The long poll gives up just before the drain's own cut-off would.
    clock.advance(300'000 - kPollSlackMs);
    ASSERT_TRUE(waitFor([&] { return nextOut->done; }));
    EXPECT_EQ(next.sent, 0);
    // The long poll ends at 299,900 ms, before the cut-off at 300,000, so its failure reaches the
    // submitter first.
    EXPECT_EQ(nextOut->errorText(), "job_wait_timeout"); // passed on unchanged
    EXPECT_FALSE(isRouteDrainFailure(nextOut->error));
    // The job may still be running, so a failed drain must leave it on record.
    EXPECT_EQ(gate.pendingSubmissions(group), 1); // kept for the next generation's drain

    // A later claim, even of the same material through the same client, drains again.
    auto again = gate.claim(group, asrFr, client);
    // The same material and client would normally join, but a generation whose drain failed is not
    // joined.
    EXPECT_EQ(again->generation, fresh->generation + 1);
    // The claim itself starts the drain; no submission has been made through this ticket yet.
    ASSERT_TRUE(waitFor([&] { return client->waits.size() == 2; }));
    client->finishJob("k-stuck");
    PendingSend third;
    auto thirdOut = submitInBackground(again, third, 0);
    ASSERT_TRUE(waitFor([&] { return third.sent == 1; }));
    // The stuck job has been settled, and what counts now is the third submission.
    EXPECT_EQ(gate.pendingSubmissions(group), 1);
}

TEST_F(RouteGateTest, AnOldJobTheRestartedServiceNoLongerKnowsHoldsNothingBack)
{
    auto old = gate.claim(group, asrDe, client);
    PendingSend oldSend;
    auto oldOut = submitInBackground(old, oldSend, 0);
    ASSERT_TRUE(waitFor([&] { return oldSend.sent == 1; }));
    oldSend.answer("k-before-restart");
    ASSERT_TRUE(waitFor([&] { return oldOut->done; }));

    // The service restarted and the user signed in again: a new client, a new generation.
    client->forgotten.insert("k-before-restart");
    auto signedInAgain = std::make_shared<FakeRouteClient>(clock);
    // Both clients have forgotten the job, so the result does not depend on which of them the
    // drain asks.
    signedInAgain->forgotten.insert("k-before-restart");
    auto fresh = gate.claim(group, asrDe, signedInAgain);
    EXPECT_EQ(fresh->generation, old->generation + 1);
    PendingSend send;
    auto out = submitInBackground(fresh, send, 0, signedInAgain);
    // finishJob() is not called: the 404 for the old key is enough, as a job the service does not
    // know cannot be running.
    ASSERT_TRUE(waitFor([&] { return send.sent == 1; }));
    send.answer("k-after-restart");
    ASSERT_TRUE(waitFor([&] { return out->done; }));
    EXPECT_EQ(out->value->jobKey, "k-after-restart");
    EXPECT_EQ(gate.pendingSubmissions(group), 1); // only the new job is left to wait for
}

TEST_F(RouteGateTest, ASubmitAfterAFailedDrainDrainsAgain)
{
    auto old = gate.claim(group, asrDe, client);
    PendingSend oldSend;
    auto oldOut = submitInBackground(old, oldSend, 0);
    ASSERT_TRUE(waitFor([&] { return oldSend.sent == 1; }));
    oldSend.answer("k-old");
    ASSERT_TRUE(waitFor([&] { return oldOut->done; }));

    // The drain's long poll meets an outage: the first submit fails with it.
    client->waitFailure = std::make_exception_ptr(VxApiException(0, QStringLiteral("network_error")));
    auto fresh = gate.claim(group, asrFr, client);
    PendingSend first;
    auto firstOut = submitInBackground(fresh, first, 0);
    ASSERT_TRUE(waitFor([&] { return firstOut->done; }));
    EXPECT_EQ(firstOut->errorText(), "network_error");
    // A drain that failed must not count as finished, so the submission is not sent.
    EXPECT_EQ(first.sent, 0);

    // The service is back: the window's next try drains again instead of failing the same way.
    client->waitFailure = nullptr;
    PendingSend second;
    // The same ticket is used again: unlike a superseded one, it stays valid after an outage in
    // its drain.
    auto secondOut = submitInBackground(fresh, second, 0);
    settleEvents();
    EXPECT_FALSE(secondOut->done);
    EXPECT_EQ(second.sent, 0); // waiting for the old job this time
    client->finishJob("k-old");
    ASSERT_TRUE(waitFor([&] { return second.sent == 1; }));
    // The repeated drain belongs to the same generation; recovering did not need a new claim.
    EXPECT_EQ(gate.generationOf(group), fresh->generation);
    // Later claims of the same material join the drained generation.
    EXPECT_EQ(gate.claim(group, asrFr, client)->generation, fresh->generation);
}

TEST_F(RouteGateTest, TheCutOffEndsTheWaitWhenTheDrainItselfHangs)
{
    // The long poll ignores its limit, so the gate's own timer is the one thing that can end the
    // wait.
    client->hangingWaits = true;
    auto old = gate.claim(group, asrDe, client);
    PendingSend oldSend;
    auto oldOut = submitInBackground(old, oldSend, 0);
    ASSERT_TRUE(waitFor([&] { return oldSend.sent == 1; }));
    oldSend.answer("k-hung");
    ASSERT_TRUE(waitFor([&] { return oldOut->done; }));

    auto fresh = gate.claim(group, asrFr, client);
    PendingSend a, b;
    auto outA = submitInBackground(fresh, a, 0);
    // One millisecond before the drain's 300 second cut-off.
    clock.advance(299'999);
    settleEvents();
    EXPECT_FALSE(outA->done);
    clock.advance(1);
    ASSERT_TRUE(waitFor([&] { return outA->done; }));
    // This is the gate's own failure, unlike the long poll's job_wait_timeout, and
    // isRouteDrainFailure() recognises it.
    EXPECT_EQ(outA->errorText(), kRouteDrainTimeout);
    EXPECT_TRUE(isRouteDrainFailure(outA->error));

    // Every submit of that generation fails the same way, without sending.
    auto outB = submitInBackground(fresh, b, 1);
    // The clock has not moved since the cut-off, so the second submission does not get a new 300
    // second wait.
    ASSERT_TRUE(waitFor([&] { return outB->done; }));
    EXPECT_TRUE(isRouteDrainFailure(outB->error));
    EXPECT_EQ(a.sent + b.sent, 0);

    // The drain runs on past its cut-off; ending late, it removes nothing.
    clock.advance(1);
    // The job really ends now, but after the cut-off. Its entry stays on record for a later drain
    // to settle.
    client->finishJob("k-hung");
    settleEvents();
    EXPECT_EQ(gate.pendingSubmissions(group), 1);
}

TEST_F(RouteGateTest, ValidationThatFailsSendsNothing)
{
    auto ticket = gate.claim(group, asrDe, client);
    PendingSend send;
    RouteSubmitOptions options;
    // Validation comes before sending: a false answer ends the submit with its own error, and no
    // pending entry is left for a later drain to chase.
    options.validate = []() -> QCoro::Task<bool> { co_return false; };
    auto out = submitInBackground(ticket, send, 0, nullptr, options);
    ASSERT_TRUE(waitFor([&] { return out->done; }));
    EXPECT_EQ(out->errorText(), kRouteSourceChanged);
    EXPECT_EQ(send.sent, 0);
    EXPECT_EQ(gate.pendingSubmissions(group), 0);
}

TEST_F(RouteGateTest, MarkTerminalDropsOnlyItsOwnGenerationsJob)
{
    auto old = gate.claim(group, asrDe, client);
    PendingSend s;
    auto out = submitInBackground(old, s, 0);
    ASSERT_TRUE(waitFor([&] { return s.sent == 1; }));
    s.answer("k1");
    ASSERT_TRUE(waitFor([&] { return out->done; }));

    auto other = gate.claim(group, asrFr, client); // generation 2, draining k1
    gate.markTerminal(other, "k1");
    // The job was recorded under generation 1, so a ticket of generation 2 cannot remove it, even
    // with the right key.
    EXPECT_EQ(gate.pendingSubmissions(group), 1);
    gate.markTerminal(old, "k-unknown");
    EXPECT_EQ(gate.pendingSubmissions(group), 1);
    // A superseded ticket may no longer submit but can still report the end of a job it started.
    gate.markTerminal(old, "k1");
    EXPECT_EQ(gate.pendingSubmissions(group), 0);
}

TEST_F(RouteGateTest, ReleasingTheLastTicketForgetsTheRouteOnceItsJobsEnd)
{
    auto first = gate.claim(group, asrDe, client);
    auto second = gate.claim(group, asrDe, client);
    PendingSend s;
    auto out = submitInBackground(first, s, 0);
    ASSERT_TRUE(waitFor([&] { return s.sent == 1; }));
    s.answer("k1");
    ASSERT_TRUE(waitFor([&] { return out->done; }));

    gate.release(first);
    // If this were counted again, it would use up the share of the second ticket and begin the
    // final drain too early.
    gate.release(first); // a second release changes nothing
    settleEvents();
    EXPECT_TRUE(gate.hasRoute(group));
    // While one ticket is held the route stays and no drain starts, even with a job still running.
    EXPECT_TRUE(client->waits.empty());

    gate.release(second);
    // The last release does not forget the route at once: its job may still be running, and a
    // later claim would have to wait for it.
    ASSERT_TRUE(waitFor([&] { return client->waits.size() == 1; })); // the final drain
    client->finishJob("k1");
    ASSERT_TRUE(waitFor([&] { return !gate.hasRoute(group); }));

    // A released ticket may not submit.
    PendingSend late;
    auto lateOut = submitInBackground(second, late, 1);
    ASSERT_TRUE(waitFor([&] { return lateOut->done; }));
    // A released ticket is refused with the same error as a superseded one.
    EXPECT_EQ(lateOut->errorText(), kRouteSuperseded);
}

TEST_F(RouteGateTest, AClaimDuringTheFinalDrainKeepsTheRoute)
{
    auto ticket = gate.claim(group, asrDe, client);
    PendingSend s;
    auto out = submitInBackground(ticket, s, 0);
    ASSERT_TRUE(waitFor([&] { return s.sent == 1; }));
    s.answer("k1");
    ASSERT_TRUE(waitFor([&] { return out->done; }));

    gate.release(ticket);
    ASSERT_TRUE(waitFor([&] { return client->waits.size() == 1; }));
    auto reopened = gate.claim(group, asrDe, client); // the same video opened again
    EXPECT_EQ(reopened->generation, ticket->generation); // joined: same material, same client
    client->finishJob("k1");
    settleEvents();
    // The drain has ended, but the route now has a holder again, so finishing it must not remove
    // the route.
    ASSERT_TRUE(gate.hasRoute(group));

    PendingSend next;
    auto nextOut = submitInBackground(reopened, next, 1);
    // The rejoined ticket is fully usable, not just present.
    ASSERT_TRUE(waitFor([&] { return next.sent == 1; }));
}

TEST_F(RouteGateTest, AFailedFinalDrainKeepsTheRouteForTheNextClaim)
{
    auto ticket = gate.claim(group, asrDe, client);
    PendingSend s;
    auto out = submitInBackground(ticket, s, 0);
    ASSERT_TRUE(waitFor([&] { return s.sent == 1; }));
    s.answer("k1");
    ASSERT_TRUE(waitFor([&] { return out->done; }));

    gate.release(ticket);
    ASSERT_TRUE(waitFor([&] { return client->waits.size() == 1; }));
    // Past both the long poll's end at 299,900 ms and the cut-off at 300,000.
    clock.advance(300'000); // the job never ended
    settleEvents();
    // Forgetting the route here would lose the job, and the next claim would send beside it.
    EXPECT_TRUE(gate.hasRoute(group));
    EXPECT_EQ(gate.pendingSubmissions(group), 1);

    auto next = gate.claim(group, asrFr, client);
    ASSERT_TRUE(waitFor([&] { return client->waits.size() == 2; })); // drains what was left
    // The drain of the new generation picks up the job that the final drain left behind.
    EXPECT_EQ(client->waits[1].jobKey, "k1");
}

// The gate over the real service client: lookups and the long poll go to the service.
TEST(RouteClientForTest, LooksUpAndWaitsThroughTheService)
{
    test::FakeService service;
    ASSERT_TRUE(service.start());
    int polls = 0;
    // Audio lookups find a running job, while the track address answers without one. The two calls
    // below therefore show which address each kind uses.
    service.setHandler("GET", "/v1/audio-window-jobs", [](const test::RecordedRequest &) {
        return test::FakeReply::json(200, R"({"ok":true,"job":{"jobKey":"k7","status":"running"}})");
    });
    service.setHandler("GET", "/v1/window-jobs",
                       [](const test::RecordedRequest &) { return test::FakeReply::json(200, R"({"ok":true})"); });
    service.setHandler("GET", "/v1/jobs/k7", [&polls](const test::RecordedRequest &) {
        ++polls;
        // The first poll finds the job running and the second finds it done, so the wait must ask
        // again instead of returning after one answer.
        return test::FakeReply::json(200,
                                     polls < 2 ? R"({"ok":true,"job":{"jobKey":"k7","status":"running"}})"
                                               : R"({"ok":true,"job":{"jobKey":"k7","status":"done"}})");
    });
    auto http = std::make_shared<QtHttpClient>();
    VxApiClient api(service.baseUrl(), {}, http, RuntimePolicy(), QStringLiteral("token"));
    auto client = routeClientFor(api);
    EXPECT_EQ(client->httpIdentity(), http.get());
    // A copy with another policy keeps the HTTP client, so claims made through it join the same
    // generation.
    EXPECT_EQ(routeClientFor(api.withPolicy(RuntimePolicy()))->httpIdentity(), http.get());

    EXPECT_EQ(test::runTask(client->lookupJobKey(queryFor(3), false, 5s)), std::optional<QString>("k7"));
    // A successful reply without a job means "not found", not a failure.
    EXPECT_EQ(test::runTask(client->lookupJobKey(queryFor(3), true, 5s)), std::nullopt);
    test::runTask(client->waitForTerminal(QStringLiteral("k7"), 20s));
    EXPECT_EQ(polls, 2);
    const auto lookups = service.requestsTo("/v1/audio-window-jobs");
    // One request here proves that the track lookup went to the other address.
    ASSERT_EQ(lookups.size(), 1u);
    // Window 3 starts at 3 * 30 = 90 seconds.
    EXPECT_EQ(lookups[0].query.queryItemValue("rangeStart"), "90");
}

} // namespace
} // namespace vx
