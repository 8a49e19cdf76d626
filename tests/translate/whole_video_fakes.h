// Whole-video preparation on scripted operations and virtual time: the fake service and
// extractor, and a fixture that makes preparers over them and ends them at the end of a test.
#pragma once

#include "base/metrics.h"
#include "base/spawn.h"
#include "src/audio/extract_diagnostic.h"
#include "src/audio/extract_progress.h"
#include "src/store/offline_captions.h"
#include "src/translate/translate_reports.h"
#include "src/translate/whole_video_preparer.h"

#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"
#include "tests/translate/session_harness.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vx::test {

// Lets a test drive the preparer through lookup, extraction, submission and job wait without real
// audio or a network. FakeOps sleeps on a FakeClock for each step, records the call and then
// consults the test's hooks for a failure or a job. operationsOf turns it into the operations a
// preparer takes, and WholeVideoTest supplies the clocks, metrics, offline store and audio gate
// around it. Tests set up the fake first, call make(), then either runToEnd() or
// startAndHoldAtFirstWait() to act in the middle of a run.
inline constexpr char kMediaId[] = "private-content:private-media-content-fingerprint-v1:sha256:"
                                   "2222222222222222222222222222222222222222222222222222222222222222";

// Only a done job carries a cue, whose text names the job key so that a test can trace stored cues
// to their job. A failed or noSpeech job has an empty cue list.
inline Job finishedJob(const QString &key, JobStatus status = JobStatus::done,
                       std::optional<QString> code = std::nullopt)
{
    Job job;
    job.jobKey = key;
    job.status = status;
    job.errorCode = std::move(code);
    if (status == JobStatus::done)
        job.cues.push_back(std::make_shared<Cue>(Cue{1.0, 2.0, QStringLiteral("cue of %1").arg(key), std::nullopt}));
    return job;
}

// Only the reason varies. The other values are fixed so that tests can find them again in the
// recorded failure scene.
inline ExtractDiagnostic diagnosticWith(ExtractReason reason)
{
    ExtractDiagnostic diagnostic;
    diagnostic.stage = ExtractStage::drain;
    diagnostic.reason = reason;
    diagnostic.safeCauseCode = QStringLiteral("native_decode_error");
    diagnostic.safeCauseMissing = QStringLiteral("none");
    return diagnostic;
}

// The service and the extractor as scripts, with a record of what was asked of them.
class FakeOps {
public:
    explicit FakeOps(FakeClock &clock) : clock(clock) {}

    FakeClock &clock;
    // Virtual milliseconds per step. By default a window takes 10 + 20 + 10 + 1000 = 1040 ms,
    // nearly all of it in the job wait, which is why the waits of several lanes overlap.
    int64_t lookupMs = 10;
    int64_t extractMs = 20;
    int64_t submitMs = 10;
    int64_t waitMs = 1000;
    // When set, a wait returns its job even after cancellation, as a late answer would.
    bool waitIgnoresCancel = false;

    // Jobs the lookup reports, by window. A window without an entry gets a result with no job.
    std::map<int64_t, Job> found;
    // Called with (window, attempt from 1, diagnostic sink); throws to fail the extraction.
    std::function<void(int64_t, int, const ExtractFailureSink &)> extractFails;
    // Called with (window, submission from 1); throws to fail the submission.
    std::function<void(int64_t, int)> submitFails;
    // The finished job of (window, submission); done with one cue when unset.
    std::function<Job(int64_t, const QString &, int)> jobFor;

    // One entry per call, in call order. submissions and submitTimes grow together, so the same
    // index in both describes the same submission.
    std::vector<int64_t> lookups, extractions, submissions;
    std::vector<int64_t> submitTimes;
    std::map<int64_t, int> extractCount, submitCount;
    std::map<int64_t, size_t> trackCues; // cues of each window's track submission
    // Maps an issued job key back to its window and submission number, which jobFor needs.
    std::map<QString, std::pair<int64_t, int>> keys;
    int activeWaits = 0, maxWaits = 0;
    int activeExtractions = 0, maxExtractions = 0;

    // The query is taken by value because the coroutine goes on using it after it has suspended.
    // The call is recorded before the sleep, so a test sees it while the lookup is still under
    // way.
    QCoro::Task<LookupResult> lookup(WindowQuery query)
    {
        lookups.push_back(query.range.index);
        co_await clock.sleep(lookupMs);
        LookupResult result;
        if (const auto it = found.find(query.range.index); it != found.end())
            result.job = it->second;
        co_return result;
    }

    QCoro::Task<WindowUpload> extract(int64_t window, std::function<bool()> isCancelled, ExtractFailureSink sink)
    {
        const int attempt = ++extractCount[window];
        extractions.push_back(window);
        maxExtractions = std::max(maxExtractions, ++activeExtractions);
        co_await clock.sleep(extractMs);
        // Lowered before anything below can throw, so a failed or cancelled extraction does not
        // stay counted as active.
        --activeExtractions;
        // Cancellation is looked at only after the sleep and comes before the scripted failure. A
        // cancelled extraction is still in the records.
        if (isCancelled())
            throw AudioExtractionCancelled();
        if (extractFails)
            extractFails(window, attempt, sink);
        WindowUpload upload;
        upload.bytes = QByteArray("OggS");
        upload.contentType = QStringLiteral("audio/ogg");
        co_return upload;
    }

    QCoro::Task<SubmitResult> submit(WindowQuery query)
    {
        const int64_t window = query.range.index;
        const int n = ++submitCount[window];
        submissions.push_back(window);
        submitTimes.push_back(clock.monotonicMs());
        co_await clock.sleep(submitMs);
        // A refusal comes after the submission was counted but before a key exists, so submitCount
        // includes refused submissions.
        if (submitFails)
            submitFails(window, n);
        SubmitResult result;
        // The second submission of window 1 gets the key "job-1-2".
        result.jobKey = QStringLiteral("job-%1-%2").arg(window).arg(n);
        result.created = true;
        keys[result.jobKey] = {window, n};
        co_return result;
    }

    QCoro::Task<std::optional<Job>> wait(QString key, JobWaitOptions options)
    {
        maxWaits = std::max(maxWaits, ++activeWaits);
        co_await clock.sleep(waitMs);
        --activeWaits;
        // A cancelled wait gives no job at all, which differs from a job that failed.
        if (!waitIgnoresCancel && options.isCancelled && options.isCancelled())
            co_return std::nullopt;
        // A key this fake did not issue gives window -1 and submission 0. The count check comes
        // first because keys[key] would insert an entry.
        const auto [window, n] = keys.count(key) ? keys[key] : std::pair<int64_t, int>{-1, 0};
        co_return jobFor ? jobFor(window, key, n) : finishedJob(key);
    }

    int lookupsOf(int64_t window) const { return int(std::count(lookups.begin(), lookups.end(), window)); }
};

// Each closure shares ownership of the fake. A test may therefore replace its fake between cases
// while earlier preparers keep the one they were made with.
inline WholeVideoOperations operationsOf(const std::shared_ptr<FakeOps> &fake)
{
    WholeVideoOperations ops;
    ops.lookup = [fake](WindowQuery query) { return fake->lookup(std::move(query)); };
    ops.extractAndEncode = [fake](int64_t window, std::function<bool()> isCancelled, ExtractFailureSink sink) {
        return fake->extract(window, std::move(isCancelled), std::move(sink));
    };
    ops.submitAudio = [fake](WindowQuery query, WindowUpload) { return fake->submit(std::move(query)); };
    ops.submitTrack = [fake](WindowQuery query, CueList cues) {
        // Noted before the shared submit path, so track submissions also appear in submissions and
        // submitCount.
        fake->trackCues[query.range.index] = cues.size();
        return fake->submit(std::move(query));
    };
    ops.wait = [fake](QString key, JobWaitOptions options) { return fake->wait(std::move(key), std::move(options)); };
    return ops;
}

class WholeVideoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.setAutoAdvance(true);
        metrics.setEventHook([this](const QString &name, const MetricProps &props) { marks.push_back({name, props}); });
        // The store runs on its own clock, so the virtual time of a run does not move it.
        offline = std::make_shared<OfflineCaptions>(dir.path() + QStringLiteral("/offline-captions"), offlineClock);
    }

    void TearDown() override
    {
        // A test may have left the clock standing. Sleeping lanes would then not wake, and the
        // wait below would fail.
        clock.setAutoAdvance(true);
        for (const auto &preparer : made)
            preparer->dispose();
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(made.begin(), made.end(),
                               [](const auto &p) { return p->lanes() == 0 && !p->running(); });
        })) << "lanes still running after dispose";
        offline->flush();
        // Moves the store's clock just past its flush delay.
        offlineClock.advance(kOfflineFlushDelayMs + 1);
    }

    // Windows are 30 s, so a duration of 90 gives three and 300 gives ten. The preparer is kept in
    // made so that TearDown can dispose it.
    std::shared_ptr<WholeVideoPreparer> make(double duration, int64_t concurrency = 1, bool plainRetries = false,
                                             std::optional<TrackMaterial> material = std::nullopt)
    {
        WholeVideoConfig config;
        config.material = std::move(material);
        config.mediaId = QString::fromLatin1(kMediaId);
        config.duration = duration;
        config.tgtLang = QStringLiteral("de");
        config.ops = operationsOf(fake);
        config.metrics = &metrics;
        config.failureScenes = scenes;
        config.offline = offline;
        config.concurrency = concurrency;
        config.audioGate = &audioGate;
        config.clock = &clock;
        // Short, fixed retry delays unless the test is about the delays themselves.
        if (!plainRetries)
            config.retryDelay = [](int64_t attempt) { return std::chrono::microseconds(attempt * 10'000); };
        auto preparer = WholeVideoPreparer::create(std::move(config));
        made.push_back(preparer);
        return preparer;
    }

    // Returns when the run ends in any way, stopped as well as done, so callers check the state
    // themselves.
    void runToEnd(const std::shared_ptr<WholeVideoPreparer> &preparer, int64_t from = 0)
    {
        runTask(preparer->start(from), std::chrono::seconds(60));
    }

    // Starts the preparer and steps virtual time until its first job wait is under way, then
    // leaves the clock standing: with time moving on its own, a loaded machine may finish that
    // wait and move the lane to its next window before the test gets to act. The test turns
    // auto-advance back on when it wants the run to go on.
    void startAndHoldAtFirstWait(const std::shared_ptr<WholeVideoPreparer> &preparer, int64_t from = 0)
    {
        clock.setAutoAdvance(false);
        spawn(preparer->start(from));
        // A failed assertion here leaves only this helper. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to end the test too.
        ASSERT_TRUE(waitUntil([&] {
            if (fake->activeWaits > 0)
                return true;
            clock.advanceToNextSleeper();
            return false;
        }));
    }

    std::vector<Mark> marksNamed(const QString &name) const
    {
        std::vector<Mark> found;
        std::copy_if(marks.begin(), marks.end(), std::back_inserter(found),
                     [&](const Mark &mark) { return mark.name == name; });
        return found;
    }

    // Declared before fake and metrics, which hold a reference to it. Members are destroyed in
    // reverse order, so the preparers in made are released first.
    FakeClock clock;
    std::shared_ptr<FakeOps> fake = std::make_shared<FakeOps>(clock);
    Metrics metrics{clock};
    std::vector<Mark> marks;
    QTemporaryDir dir;
    FakeClock offlineClock;
    std::shared_ptr<OfflineCaptions> offline;
    PlaybackAudioGate audioGate;
    std::shared_ptr<RecordingFailureScenes> scenes = std::make_shared<RecordingFailureScenes>();
    std::vector<std::shared_ptr<WholeVideoPreparer>> made;
};

} // namespace vx::test
