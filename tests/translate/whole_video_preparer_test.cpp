// Whole-video preparation on scripted operations and virtual time: lanes, order, retries and
// stops, the extraction rules, the gap sweep, yielding to the live session, pause, resume,
// refocus and disposal.
#include "src/translate/whole_video_menu.h"
#include "src/translate/whole_video_preparer.h"

#include "base/spawn.h"
#include "src/audio/extract_progress.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/store/offline_captions.h"

#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"
#include "tests/translate/session_harness.h"
#include "tests/translate/whole_video_fakes.h"

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace vx;
using namespace vx::test;

namespace {

// Pins down how the preparer orders windows, retries, stops, yields and resumes, along with the
// texts and menu actions derived from its state. Two plain tests cover the retry delay and lead
// calculations. The others script a FakeOps, make a preparer through the WholeVideoTest fixture,
// and compare its outcomes with the recorded calls, marks and failure scenes. Tests that act
// during a run hold the clock at the first job wait, make their change, and then turn auto-advance
// on again. Most expected numbers follow from 30 s windows and the fake's fixed step times.
TEST(WholeVideoRetryDelay, StaysWithinTheJitteredExponentialRange)
{
    const RuntimePolicy policy;
    struct Case {
        int64_t attempt;
        // The range is half to one and a half times a base that starts at 1000 ms and doubles:
        // attempt 3 has 4000, so 2000 to 6000. Attempt 5 would have 16000 but is capped at 15000,
        // giving 7500 to 22500. Attempt 0 counts as 1, and the huge attempt shows that the
        // doubling does not overflow.
        int64_t lowMs, highMs;
    } cases[] = {{0, 500, 1500},   {1, 500, 1500},   {2, 1000, 3000},   {3, 2000, 6000},
                 {4, 4000, 12000}, {5, 7500, 22500}, {40, 7500, 22500}, {1'000'000, 7500, 22500}};
    for (const Case &c : cases) {
        // The delay is random, so many seeds are tried; each one gives a repeatable value.
        for (quint32 seed = 1; seed <= 200; ++seed) {
            QRandomGenerator random(seed);
            const auto delay = wholeVideoRetryDelay(c.attempt, policy, &random);
            // The delay counts microseconds while the table is in milliseconds.
            ASSERT_GE(delay.count(), c.lowMs * 1000) << c.attempt;
            ASSERT_LE(delay.count(), c.highMs * 1000) << c.attempt;
        }
    }
}

TEST(WholeVideoLeadSeconds, CountsConsecutiveReadyWindowsAhead)
{
    const auto readyIn = [](std::set<int64_t> ready) { return [ready](int64_t w) { return ready.count(w) > 0; }; };
    // Position 40 is in window 1. Windows 1 and 2 are ready and 3 is not, so the lead runs to 90,
    // which is 50 s.
    EXPECT_DOUBLE_EQ(leadSeconds(readyIn({1, 2}), 300, 40), 50);
    EXPECT_DOUBLE_EQ(leadSeconds(readyIn({2}), 300, 40), 0) << "the window under the playhead is not ready";
    // Window 3 ends with the video at 95, not at 120, so the lead is 95 - 10 = 85.
    EXPECT_DOUBLE_EQ(leadSeconds(readyIn({0, 1, 2, 3}), 95, 10), 85) << "up to the end of the last window";
    // An unknown duration or a position that is not a number gives no lead, even with a ready
    // window.
    EXPECT_DOUBLE_EQ(leadSeconds(readyIn({0}), 0, 10), 0);
    EXPECT_DOUBLE_EQ(leadSeconds(readyIn({0}), 95, std::nan("")), 0);
}

TEST_F(WholeVideoTest, ConcurrencyOutsideOneToFourRunsOneLane)
{
    struct Case {
        // A value out of range falls back to one lane and is not clamped to the nearest limit: 5
        // gives 1, not 4.
        int64_t asked, lanes;
    } cases[] = {{0, 1}, {5, 1}, {-3, 1}, {2, 2}, {4, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        // The maxima and call lists start from zero for each case.
        fake = std::make_shared<FakeOps>(clock);
        auto preparer = make(300, c.asked);
        EXPECT_EQ(preparer->concurrency(), c.lanes);
        runToEnd(preparer);
        EXPECT_EQ(preparer->state(), WholeVideoState::done);
        // A wait lasts 1000 ms and the steps before it only 40 ms, so every lane reaches its wait
        // before the first one ends.
        EXPECT_EQ(fake->maxWaits, c.lanes) << "job waits overlap across lanes";
        EXPECT_EQ(fake->maxExtractions, 1) << "material is made one window at a time";
        EXPECT_EQ(fake->extractions.size(), 10u);
    }
}

TEST_F(WholeVideoTest, OrderStartsAtTheGivenWindowAndWrapsAround)
{
    auto preparer = make(300);
    runToEnd(preparer, 7);
    // With a single lane the lookups show the order directly: from 7 to the last window, then from
    // 0 up to 6.
    EXPECT_EQ(fake->lookups, (std::vector<int64_t>{7, 8, 9, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(preparer->state(), WholeVideoState::done);
    EXPECT_DOUBLE_EQ(preparer->fraction(), 1.0);
    const auto start = marksNamed(QStringLiteral("whole_video_start"));
    // Asserted rather than expected, because the next lines index the first mark.
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].value(QStringLiteral("from")).toLongLong(), 7);
    EXPECT_EQ(start[0].value(QStringLiteral("total")).toLongLong(), 10);
    ASSERT_EQ(marksNamed(QStringLiteral("whole_video_done")).size(), 1u);
}

TEST_F(WholeVideoTest, AJobFinishedOnTheServiceIsKeptWithoutExtraction)
{
    // Windows 1 and 2 already have results on the service, one with a cue and one without speech.
    // Only window 0 is left to extract.
    fake->found[1] = finishedJob(QStringLiteral("old-1"));
    fake->found[2] = finishedJob(QStringLiteral("old-2"), JobStatus::noSpeech);
    auto preparer = make(90);
    runToEnd(preparer);

    EXPECT_EQ(fake->extractions, (std::vector<int64_t>{0}));
    EXPECT_EQ(preparer->outcomes().at(1), PreparedWindow::done);
    EXPECT_EQ(preparer->outcomes().at(2), PreparedWindow::noSpeech);
    // A window without speech counts as ready, since nothing more can come for it.
    EXPECT_TRUE(preparer->isReady(2));
    const auto kept = offline->window(preparer->offlineKey(), 1);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front()->text, QStringLiteral("cue of old-1"));
    // Silence is stored as an empty list, which is different from having nothing stored for the
    // window.
    ASSERT_TRUE(offline->window(preparer->offlineKey(), 2));
    EXPECT_TRUE(offline->window(preparer->offlineKey(), 2)->empty());
    EXPECT_EQ(preparer->offlineKey(),
              offlineCaptionKey(QString::fromLatin1(kMediaId), std::nullopt, QStringLiteral("de"), std::nullopt));
}

TEST_F(WholeVideoTest, TransientJobFailuresResubmitWithoutLookupUntilTheLimitStopsTheRun)
{
    fake->waitMs = 100;
    // Window 1 fails on every submission with a code that counts as transient, so only the retry
    // limit can end it.
    fake->jobFor = [](int64_t window, const QString &key, int) {
        return window == 1 ? finishedJob(key, JobStatus::failed, QStringLiteral("network_error")) : finishedJob(key);
    };
    auto preparer = make(90);
    runToEnd(preparer);

    EXPECT_EQ(preparer->state(), WholeVideoState::stopped);
    EXPECT_EQ(preparer->stopReason(), WholeVideoStop::network);
    EXPECT_EQ(preparer->stopCode(), QStringLiteral("network_error"));
    EXPECT_EQ(fake->submitCount[1], 7) << "the seventh transient failure stops";
    EXPECT_EQ(fake->lookupsOf(1), 1) << "retries go straight to the submission";
    // With one lane, window 2 would have been looked up only after window 1 was settled.
    EXPECT_EQ(fake->lookupsOf(2), 0) << "the stop ends the lanes";
    // Each resubmission follows the job's wait, the retry delay of its attempt (10 ms × t here) and
    // a new extraction of the window.
    std::vector<int64_t> times;
    for (size_t i = 0; i < fake->submissions.size(); ++i)
        if (fake->submissions[i] == 1)
            times.push_back(fake->submitTimes[i]);
    ASSERT_EQ(times.size(), 7u);
    // Taking off the fixed 10 + 100 + 20 ms leaves the retry delay. The first two submissions are
    // 140 ms apart, leaving 10, and the last two are 190 ms apart, leaving 60.
    for (size_t t = 1; t < times.size(); ++t)
        EXPECT_EQ(times[t] - times[t - 1] - fake->submitMs - fake->waitMs - fake->extractMs, int64_t(t) * 10) << t;
    ASSERT_EQ(scenes->records.size(), 1u);
    EXPECT_EQ(scenes->records[0].cause, QStringLiteral("terminal_job"));
    EXPECT_EQ(scenes->records[0].details.failureCode, QStringLiteral("network_error"));
    // The scene gives the window's start in seconds: window 1 begins at 30.
    EXPECT_EQ(scenes->records[0].scene.windowStart, 30);
    EXPECT_EQ(scenes->records[0].scene.operation, QStringLiteral("whole_video"));
}

TEST_F(WholeVideoTest, TheRetryDelayFollowsThePolicyUnlessReplaced)
{
    // Without a replacement the first resubmission waits 0.5–1.5 s of the policy's delay.
    fake->waitMs = 100;
    // Only the first submission fails, so there is exactly one retry delay to measure.
    fake->jobFor = [](int64_t window, const QString &key, int n) {
        return window == 0 && n == 1 ? finishedJob(key, JobStatus::failed, QStringLiteral("queue_expired"))
                                     : finishedJob(key);
    };
    auto preparer = make(30, 1, /*plainRetries=*/true);
    runToEnd(preparer);
    ASSERT_EQ(fake->submitTimes.size(), 2u);
    // Submission, wait and new extraction take fixed virtual times, so what remains is the delay
    // the preparer chose.
    const int64_t delay = fake->submitTimes[1] - fake->submitTimes[0] - fake->submitMs - fake->waitMs - fake->extractMs;
    EXPECT_GE(delay, 500);
    EXPECT_LE(delay, 1500);
    EXPECT_EQ(preparer->state(), WholeVideoState::done);
}

TEST_F(WholeVideoTest, AProviderFailureIsSubmittedOnceMoreThenBecomesAGapForGood)
{
    // The failure is permanent here, which shows that this code gets one more submission and not
    // the seven of a transient one.
    fake->jobFor = [](int64_t window, const QString &key, int) {
        return window == 1 ? finishedJob(key, JobStatus::failed, QStringLiteral("mt_failed")) : finishedJob(key);
    };
    auto preparer = make(90);
    runToEnd(preparer);

    EXPECT_EQ(fake->submitCount[1], 2);
    EXPECT_EQ(preparer->state(), WholeVideoState::done);
    EXPECT_EQ(preparer->outcomes().at(1), PreparedWindow::gap);
    EXPECT_EQ(preparer->gaps(), 1);
    // The service gave a verdict on this window, so it is a gap but not one that a sweep or a new
    // start would try again.
    EXPECT_EQ(preparer->retryableGaps(), 0);
    ASSERT_EQ(scenes->records.size(), 1u);
    EXPECT_EQ(scenes->records[0].details.failureCode, QStringLiteral("mt_failed"));

    // A gap the service decided is not retried by a new start.
    runToEnd(preparer);
    EXPECT_EQ(fake->submitCount[1], 2);
}

TEST_F(WholeVideoTest, ServiceRefusalsOfASubmission)
{
    struct Case {
        const char *name;
        int status;
        const char *code;
        WholeVideoState state;
        std::optional<WholeVideoStop> reason;
        // Whether a failure scene is recorded. Being signed out stops the run without one.
        bool scene;
    } cases[] = {
        {"sign-in", 401, "unauthorized", WholeVideoState::stopped, WholeVideoStop::signIn, false},
        {"gap retry limited", 429, "gap_retry_limited", WholeVideoState::done, std::nullopt, true},
        {"coverage", 409, "audio_coverage_required", WholeVideoState::stopped, WholeVideoStop::other, true},
        {"client bug", 400, "bad_request", WholeVideoState::stopped, WholeVideoStop::other, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = std::make_shared<FakeOps>(clock);
        // The scenes belong to the fixture and outlive a case, so the previous case's records have
        // to go.
        scenes->records.clear();
        // c refers to an element of cases, which lives until the end of the test and so longer
        // than the run.
        fake->submitFails = [&c](int64_t window, int) {
            if (window == 1)
                throw VxApiException(c.status, QString::fromLatin1(c.code));
        };
        auto preparer = make(90);
        runToEnd(preparer);
        EXPECT_EQ(preparer->state(), c.state);
        EXPECT_EQ(preparer->stopReason(), c.reason);
        EXPECT_EQ(scenes->records.size(), c.scene ? 1u : 0u);
        if (c.state == WholeVideoState::stopped) {
            EXPECT_EQ(preparer->stopCode(), QString::fromLatin1(c.code));
            // The stop at window 1 comes before window 2 has any outcome, so it has no entry at
            // all.
            EXPECT_FALSE(preparer->outcomes().count(2));
        } else {
            EXPECT_EQ(preparer->outcomes().at(1), PreparedWindow::gap);
            EXPECT_EQ(preparer->outcomes().at(2), PreparedWindow::done);
        }
        // None of these refusals is retried, whether it leads to a gap or to a stop.
        EXPECT_EQ(fake->submitCount[1], 1);
    }
}

TEST_F(WholeVideoTest, ARateLimitedSubmissionWaitsOutTheServersCooldown)
{
    fake->submitFails = [](int64_t window, int n) {
        if (window == 1 && n == 1) {
            VxApiException refused(429, QStringLiteral("rate_limited"));
            // The fixture's own retry delay would be only 10 ms, so a pause of 5 s can come only
            // from this value.
            refused.retryAfter = std::chrono::seconds(5);
            throw refused;
        }
    };
    auto preparer = make(90);
    runToEnd(preparer);

    EXPECT_EQ(preparer->state(), WholeVideoState::done);
    std::vector<int64_t> times;
    for (size_t i = 0; i < fake->submissions.size(); ++i)
        if (fake->submissions[i] == 1)
            times.push_back(fake->submitTimes[i]);
    ASSERT_EQ(times.size(), 2u);
    // A lower bound, because the second submission also follows another lookup and the window's
    // other steps.
    EXPECT_GE(times[1] - times[0], 5000);
    EXPECT_EQ(fake->lookupsOf(1), 2) << "after a request failure the window is looked up again";
}

TEST_F(WholeVideoTest, ExtractionFailuresInARowStopTheRunUnlessASuccessComesBetween)
{
    struct Case {
        const char *name;
        // Windows whose extraction fails on every attempt, out of the five that 150 s gives.
        std::set<int64_t> failing;
        WholeVideoState state;
        int64_t gaps;
    } cases[] = {
        {"three in a row", {0, 1, 2}, WholeVideoState::stopped, 3},
        // 0 and 1 fail, 2 resets the count, 3 and 4 fail; the sweep's failures do not count.
        {"interrupted", {0, 1, 3, 4}, WholeVideoState::done, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = std::make_shared<FakeOps>(clock);
        scenes->records.clear();
        marks.clear();
        const std::set<int64_t> failing = c.failing;
        fake->extractFails = [failing](int64_t window, int, const ExtractFailureSink &sink) {
            if (failing.count(window)) {
                // The diagnostic goes out through the sink before the throw. The exception carries
                // only a message, so the stage and cause in the scene come from here.
                sink(diagnosticWith(ExtractReason::nativeError));
                throw AudioExtractionException(QStringLiteral("decode failed"));
            }
        };
        auto preparer = make(150);
        runToEnd(preparer);
        EXPECT_EQ(preparer->state(), c.state);
        EXPECT_EQ(preparer->gaps(), c.gaps);
        if (c.state == WholeVideoState::stopped) {
            EXPECT_EQ(preparer->stopReason(), WholeVideoStop::audio);
            EXPECT_EQ(preparer->stopCode(), QStringLiteral("audio_extraction_failed"));
            // A stop for audio leaves its gaps open to a later start.
            EXPECT_EQ(preparer->retryableGaps(), 3);
        } else {
            EXPECT_EQ(marksNamed(QStringLiteral("whole_video_gap_sweep")).size(), 1u);
            EXPECT_EQ(preparer->retryableGaps(), 4) << "failed again in the sweep: a new start may try them";
        }
        // A finished run makes three attempts in the first pass and three in the sweep, six in
        // all. A stopped run does not reach the sweep and stays at three.
        for (int64_t window : c.failing)
            EXPECT_EQ(fake->extractCount[window], c.state == WholeVideoState::done ? 6 : 3)
                << "three attempts per pass, window " << window;
        // One scene per window, with the extraction's facts.
        EXPECT_EQ(scenes->records.size(), c.failing.size());
        ASSERT_FALSE(scenes->records.empty());
        EXPECT_EQ(scenes->records[0].cause, QStringLiteral("terminal_extract"));
        EXPECT_EQ(scenes->records[0].details.extractStage, QStringLiteral("drain"));
        EXPECT_EQ(scenes->records[0].details.safeCauseCode, QStringLiteral("native_decode_error"));
    }
}

TEST_F(WholeVideoTest, AMissingFileIsNotExtractedAgainWithinAPass)
{
    fake->extractFails = [](int64_t window, int, const ExtractFailureSink &sink) {
        if (window == 1) {
            // The exception type is the same as for a decode failure, so the reason given to the
            // sink is what rules out further attempts in the pass.
            sink(diagnosticWith(ExtractReason::fileMissing));
            throw AudioExtractionException(QStringLiteral("gone"));
        }
    };
    auto preparer = make(90);
    runToEnd(preparer);
    EXPECT_EQ(fake->extractCount[1], 2) << "once in the first pass, once in the sweep";
    EXPECT_EQ(preparer->gaps(), 1);
}

TEST_F(WholeVideoTest, TheGapSweepRetriesExtractionGapsOnce)
{
    // Windows 1 and 3 fail every attempt of the first pass, then read fine.
    fake->extractFails = [](int64_t window, int attempt, const ExtractFailureSink &) {
        // The attempt number goes on counting across passes. The first pass uses up attempts 1 to
        // 3 and the sweep makes attempt 4, which succeeds. Window 2 succeeds in between, so the
        // failures are not in a row.
        if ((window == 1 || window == 3) && attempt <= 3)
            throw AudioExtractionFatal();
    };
    auto preparer = make(150);
    runToEnd(preparer);

    EXPECT_EQ(preparer->state(), WholeVideoState::done);
    EXPECT_EQ(preparer->gaps(), 0);
    const auto sweep = marksNamed(QStringLiteral("whole_video_gap_sweep"));
    ASSERT_EQ(sweep.size(), 1u);
    EXPECT_EQ(sweep[0].value(QStringLiteral("windows")).toLongLong(), 2);
    EXPECT_EQ(fake->extractCount[1], 4);
    // The sweep touches only the gaps, so a window that was done is not extracted again.
    EXPECT_EQ(fake->extractCount[0], 1);
}

TEST_F(WholeVideoTest, TheAudioEndKeepsTheEarliestPosition)
{
    // Window 8 reports the end at 250 and window 9 then reports 245.5. The later report is the
    // earlier position, so it must replace the first.
    fake->extractFails = [](int64_t window, int, const ExtractFailureSink &) {
        if (window == 8)
            throw AudioExtractionEnded(250.0);
        if (window == 9)
            throw AudioExtractionEnded(245.5);
    };
    auto preparer = make(300);
    runToEnd(preparer);

    EXPECT_EQ(preparer->state(), WholeVideoState::done);
    EXPECT_EQ(preparer->audioEnd(), 245.5);
    EXPECT_EQ(preparer->outcomes().at(8), PreparedWindow::gap);
    EXPECT_EQ(preparer->outcomes().at(9), PreparedWindow::gap);
    // One extraction in total means that neither the retries of the first pass nor the sweep tried
    // it again.
    EXPECT_EQ(fake->extractCount[8], 1) << "an ended file is not retried";
    EXPECT_EQ(scenes->records.size(), 1u) << "reported when the end is first seen";
    // Both reports leave a mark, as each one set a new earliest end, while only the first made a
    // scene.
    EXPECT_EQ(marksNamed(QStringLiteral("whole_video_audio_end")).size(), 2u);
}

TEST_F(WholeVideoTest, TrackMaterialIsSubmittedAsCuesWithoutWaitingForTheAudioGate)
{
    // Held for the whole run. If track submissions waited for the gate, the run could not finish.
    const PlaybackAudioGate::Release hold = audioGate.hold(); // audio work of the live session
    auto preparer = make(90, 2, false, SessionHarness::trackMaterial(90));
    runToEnd(preparer);

    EXPECT_EQ(preparer->state(), WholeVideoState::done);
    EXPECT_TRUE(fake->extractions.empty());
    EXPECT_EQ(fake->trackCues, (std::map<int64_t, size_t>{{0, 2}, {1, 2}, {2, 2}})) << "the cues of each window";
    EXPECT_TRUE(marksNamed(QStringLiteral("whole_video_yield")).empty());
    // Cues made from a track are kept under a key of their own, apart from those made from the
    // audio.
    EXPECT_TRUE(preparer->offlineKey().startsWith(QStringLiteral("track:private-sidecar:")));
    EXPECT_TRUE(offline->window(preparer->offlineKey(), 2));
    hold();
}

TEST_F(WholeVideoTest, NoLaneExtractsWhileTheLiveSessionHoldsTheAudioGate)
{
    clock.setAutoAdvance(false);
    // With the clock standing, a lookup without delay lets the lane get as far as the audio gate.
    fake->lookupMs = 0;
    PlaybackAudioGate::Release release = audioGate.hold();
    auto preparer = make(60);
    spawn(preparer->start(0));
    ASSERT_TRUE(waitUntil([&] { return fake->lookups.size() == 1; }));
    // Time passes only while the gate is held, so the yield mark must report exactly these 5000
    // ms.
    clock.advance(5000);
    // Gives the event loop real time in which a lane that ignored the gate would have started
    // extracting.
    spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(fake->extractions.empty());

    release();
    clock.setAutoAdvance(true);
    ASSERT_TRUE(waitUntil([&] { return !preparer->running(); }));
    EXPECT_EQ(preparer->state(), WholeVideoState::done);
    const auto yields = marksNamed(QStringLiteral("whole_video_yield"));
    ASSERT_EQ(yields.size(), 1u);
    EXPECT_EQ(yields[0].value(QStringLiteral("waitedMs")).toLongLong(), 5000);
    EXPECT_EQ(fake->lookupsOf(0), 2) << "the session's audio work may have made the job: look again";
}

TEST_F(WholeVideoTest, PauseLetsTheLanesFinishTheirWindowAndResumeGoesOn)
{
    auto preparer = make(300, 2);
    ASSERT_NO_FATAL_FAILURE(startAndHoldAtFirstWait(preparer));
    preparer->pause();
    // Pausing is not immediate: the state stays running, with pausing() set, until the lanes have
    // finished their windows.
    EXPECT_EQ(preparer->state(), WholeVideoState::running);
    EXPECT_TRUE(preparer->pausing());
    clock.setAutoAdvance(true);
    ASSERT_TRUE(waitUntil([&] { return !preparer->running(); }));
    EXPECT_EQ(preparer->state(), WholeVideoState::paused);
    EXPECT_FALSE(preparer->pausing());
    // Shows that the run really ended early, so the resume below has windows left to do.
    EXPECT_LT(preparer->prepared(), preparer->total());

    preparer->resume();
    // Ten submissions for ten windows: the pause neither lost a window nor caused one to be
    // submitted twice.
    ASSERT_TRUE(waitUntil([&] { return preparer->state() == WholeVideoState::done; }));
    // An extraction under way when the pause came runs to its end, but nothing is submitted.
    EXPECT_EQ(fake->submissions.size(), 10u);
}

TEST_F(WholeVideoTest, ResumeBeforeTheLanesEndKeepsTheRunGoing)
{
    auto preparer = make(300, 2);
    ASSERT_NO_FATAL_FAILURE(startAndHoldAtFirstWait(preparer, 3));
    preparer->pause();
    // Comes while the clock still stands, so both lanes are in the middle of their windows and the
    // pause has not taken effect.
    preparer->resume();
    EXPECT_FALSE(preparer->pausing());
    EXPECT_EQ(preparer->state(), WholeVideoState::running);
    clock.setAutoAdvance(true);
    ASSERT_TRUE(waitUntil([&] { return preparer->state() == WholeVideoState::done && !preparer->running(); }));
    EXPECT_TRUE(marksNamed(QStringLiteral("whole_video_stopped")).empty());
    // Should the run begin again inside, it must keep the original start window and not fall back
    // to 0.
    for (const Mark &start : marksNamed(QStringLiteral("whole_video_start")))
        EXPECT_EQ(start.value(QStringLiteral("from")).toLongLong(), 3);
    EXPECT_EQ(fake->submissions.size(), 10u);
}

TEST_F(WholeVideoTest, RefocusMovesTheOrderToTheSoughtWindow)
{
    auto preparer = make(300);
    ASSERT_NO_FATAL_FAILURE(startAndHoldAtFirstWait(preparer));
    // The lane is waiting for the job of window 0, so nothing else has been looked up when the
    // order changes.
    ASSERT_EQ(fake->lookups, (std::vector<int64_t>{0}));
    preparer->refocus(0);
    EXPECT_TRUE(marksNamed(QStringLiteral("whole_video_refocus")).empty()) << "already the head";
    preparer->refocus(6);
    clock.setAutoAdvance(true);
    ASSERT_TRUE(waitUntil([&] { return !preparer->running(); }));
    // Window 0 is finished first and not repeated. The order then goes from 6 to 9 and wraps to
    // the remaining 1 to 5.
    EXPECT_EQ(fake->lookups, (std::vector<int64_t>{0, 6, 7, 8, 9, 1, 2, 3, 4, 5}));
    EXPECT_EQ(marksNamed(QStringLiteral("whole_video_refocus")).size(), 1u);
}

TEST_F(WholeVideoTest, ADisposedPreparerWritesNothingAndNotifiesNobody)
{
    // Without this the cancelled wait would return no job, and there would be no late result for
    // the preparer to discard.
    fake->waitIgnoresCancel = true; // the long poll comes back with a finished job anyway
    std::weak_ptr<WholeVideoPreparer> weak;
    int notifications = 0;
    {
        auto preparer = make(90);
        weak = preparer;
        QObject::connect(preparer.get(), &ChangeNotifier::changed, [&] { ++notifications; });
        ASSERT_NO_FATAL_FAILURE(startAndHoldAtFirstWait(preparer));
        preparer->dispose();
        // Drops the fixture's reference. The local one ends with this block, so after it only the
        // running lane can keep the preparer alive.
        made.clear();
    }
    // Counted after dispose, so the comparison covers just what the lane does while it winds down.
    const int before = notifications;
    const size_t marksBefore = marks.size();
    EXPECT_FALSE(weak.expired()) << "its lane still holds it";
    clock.setAutoAdvance(true);
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); })) << "freed once the lane ended";
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(marks.size(), marksBefore);
    // The key is built by hand because the preparer that would give it no longer exists.
    EXPECT_FALSE(offline->window(
        offlineCaptionKey(QString::fromLatin1(kMediaId), std::nullopt, QStringLiteral("de"), std::nullopt), 0));
}

} // namespace

namespace {

// Fixes the interface language to English, because these tests compare whole sentences. The
// earlier locale is put back before the base class tears down, so other tests are not affected.
class WholeVideoTextTest : public WholeVideoTest {
protected:
    void SetUp() override
    {
        WholeVideoTest::SetUp();
        _saved = currentUiLocale();
        setUiLocale(QStringLiteral("en"), QString());
    }
    void TearDown() override
    {
        setUiLocale(_saved, QString());
        WholeVideoTest::TearDown();
    }

private:
    QString _saved;
};

TEST_F(WholeVideoTextTest, TextsFollowThePreparersState)
{
    // Not started yet, but the texts already show 0% and the ten parts that 300 s gives.
    auto fresh = make(300);
    EXPECT_EQ(UiText::wholeVideoNotice(*fresh), QStringLiteral("Full video 0% · 0/10 parts done"));
    EXPECT_EQ(UiText::wholeVideoNotice(*fresh, 2),
              QStringLiteral("Full video 0% · 0/10 parts done · 2 more video(s) translating"));
    EXPECT_EQ(UiText::wholeVideoChip(fresh.get()), QStringLiteral("Preparing 0%"));
    EXPECT_EQ(UiText::wholeVideoRowText(fresh.get(), QStringLiteral("12 s ahead")),
              QStringLiteral("Full video 0% · 12 s ahead"));
    // Without a preparer there is no chip, and the same goes for one that is done.
    EXPECT_EQ(UiText::wholeVideoChip(nullptr), std::nullopt);
    // Nothing is running, so there are no lanes to wait for and the paused text applies at once.
    fresh->pause();
    EXPECT_EQ(UiText::wholeVideoChip(fresh.get()), QStringLiteral("Preparing paused 0%"));

    auto done = make(120);
    runToEnd(done);
    EXPECT_EQ(UiText::wholeVideoNotice(*done), QStringLiteral("Full video 100% · 4/4 parts done"));
    EXPECT_EQ(UiText::wholeVideoChip(done.get()), std::nullopt);
    // A finished preparer shows the plain done text here instead of a percentage.
    EXPECT_EQ(UiText::wholeVideoRowText(done.get(), QString()), UiText::wholeVideoDone());
    EXPECT_EQ(UiText::wholeVideoDoneDetail(0), UiText::wholeVideoDone());
    EXPECT_EQ(UiText::wholeVideoDoneDetail(2),
              QStringLiteral("Full video subtitles are ready; 2 part(s) could not be translated"));

    fake = std::make_shared<FakeOps>(clock);
    fake->extractFails = [](int64_t window, int, const ExtractFailureSink &) {
        if (window == 3)
            throw AudioExtractionEnded(95.5);
    };
    auto ended = make(120);
    runToEnd(ended);
    EXPECT_EQ(UiText::wholeVideoDoneText(*ended),
              QStringLiteral("Translated up to 01:35; the rest of this file has no readable audio — it may be "
                             "incomplete or damaged"));

    fake = std::make_shared<FakeOps>(clock);
    // Windows 0 and 1 are done when window 2 is refused. Two of three is 66.7%, shown as 66%.
    fake->submitFails = [](int64_t window, int) {
        if (window == 2)
            throw VxApiException(401, QStringLiteral("unauthorized"));
    };
    auto stopped = make(90);
    runToEnd(stopped);
    ASSERT_EQ(stopped->state(), WholeVideoState::stopped);
    EXPECT_EQ(UiText::wholeVideoStopNotice(*stopped),
              QStringLiteral("Signed out, please sign in again, stopped: 66% done. Open the app to continue"));
    EXPECT_EQ(UiText::wholeVideoChip(stopped.get()), QStringLiteral("Preparing stopped 66%"));
    EXPECT_EQ(UiText::wholeVideoRowText(stopped.get(), QString()),
              QStringLiteral("Full video 66% · Signed out, please sign in again, stopped"));
}

} // namespace

// Ties the menu to the preparer's state: pause while it can run, resume once it is paused or
// stopped, and nothing while it winds down or after it is done. The cases reach each state through
// the preparer's own calls rather than by setting it.
TEST_F(WholeVideoTest, TheMenuOffersWhatTheStateAllows)
{
    using Actions = std::vector<WholeVideoMenuAction>;
    const Actions pause{WholeVideoMenuAction::pause};
    const Actions resume{WholeVideoMenuAction::resume};

    auto fresh = make(300);
    EXPECT_EQ(wholeVideoMenuActions(*fresh), pause);
    fresh->pause(); // nothing was running: paused at once
    EXPECT_EQ(wholeVideoMenuActions(*fresh), resume);

    auto running = make(300, 2);
    // Holding the clock keeps the lanes inside their windows, so the state between the pause and
    // the end of the lanes can be observed.
    ASSERT_NO_FATAL_FAILURE(startAndHoldAtFirstWait(running));
    EXPECT_EQ(wholeVideoMenuActions(*running), pause);
    running->pause();
    // Still running while its lanes wind down: neither pausing again nor resuming applies.
    EXPECT_EQ(wholeVideoMenuActions(*running), Actions{});
    clock.setAutoAdvance(true);
    ASSERT_TRUE(waitUntil([&] { return !running->running(); }));
    EXPECT_EQ(running->state(), WholeVideoState::paused);
    EXPECT_EQ(wholeVideoMenuActions(*running), resume);
    running->resume();
    // Waits for the lanes as well as the state, so the menu is read after the run has fully ended.
    ASSERT_TRUE(waitUntil([&] { return running->state() == WholeVideoState::done && !running->running(); }));
    EXPECT_EQ(wholeVideoMenuActions(*running), Actions{});

    fake = std::make_shared<FakeOps>(clock);
    // A sign-in refusal stops the run at window 1. The menu still offers to resume it, as for a
    // paused one.
    fake->submitFails = [](int64_t window, int) {
        if (window == 1)
            throw VxApiException(401, QStringLiteral("unauthorized"));
    };
    auto stopped = make(90);
    runToEnd(stopped);
    ASSERT_EQ(stopped->state(), WholeVideoState::stopped);
    EXPECT_EQ(wholeVideoMenuActions(*stopped), resume);
}
