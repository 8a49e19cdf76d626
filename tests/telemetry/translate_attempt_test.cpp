/*
 * Drives translate attempts against a fake clock and compares the analytics events they record. A
 * test gets an attempt from start(), which sends app_translate_start, then moves the clock by hand
 * between calls, so a reported time is an exact sum of the advances before it. Events are read
 * back by name with last(), names() and count(), so several attempts in one test share a single
 * record. The closing tests use the same fixture for media references and video open reports,
 * which need no attempt.
 */
#include "src/telemetry/translate_attempt.h"

#include "base/extract_facts.h"
#include "protocol/client_headers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_analytics.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vx {
namespace {

using test::FakeClock;
using test::SilentHttpClient;
using Event = test::RecordedEvent;
using test::runTask;

CuePtr cue(const char *text, double start = 0)
{
    return test::oneSecondCue(text, start);
}

struct AttemptFixture : ::testing::Test, test::RecordingAnalytics {
    std::shared_ptr<TranslateAttempt> start(std::optional<QString> mediaId = std::nullopt)
    {
        return startAttempt(*analytics, QStringLiteral("local"), false, std::nullopt, mediaId);
    }
};

// Handed to clientFailed() as the details of an extraction failure; "drain" comes back as
// extractStage in the event that is finally sent.
const MetricProps kExtractFacts
    = projectExtractFacts(QStringLiteral("drain"), QStringLiteral("timeout"), qlonglong(1200));

TEST_F(AttemptFixture, FailureBeforeSubmitThenACueIsAWindowFailureAfterTheFirstCue)
{
    auto attempt = start(QStringLiteral("local:abc.t2"));
    // The ".t2" suffix is dropped before the reference is formed, so the tracks of one file share
    // a mediaRef.
    EXPECT_EQ(last("app_translate_start")["mediaRef"].toString(), mediaRefOf(QStringLiteral("local:abc")));
    EXPECT_EQ(attempt->id().size(), 16);

    clock.advance(800);
    attempt->clientFailed(2, QStringLiteral("extract_failed"), kExtractFacts,
                          std::make_exception_ptr(std::runtime_error("x")));
    // Before submitted() a failure is held instead of sent, because what happens next decides
    // whether it counts as a failed start or a failed window.
    EXPECT_TRUE(attempt->hasPendingFailure());
    EXPECT_EQ(names(), (std::vector<QString>{QStringLiteral("app_translate_start")}));

    clock.advance(1200);
    // The first cue settles the held failure. It is drawn at 800 + 1200 = 2000 ms, and the failure
    // follows it as a window failure, in that order.
    attempt->cueDrawn(cue("Hello"), true, 0, {cue("Hello")});
    EXPECT_EQ(names(),
              (std::vector<QString>{QStringLiteral("app_translate_start"), QStringLiteral("app_first_cue"),
                                    QStringLiteral("app_window_failed")}));
    EXPECT_EQ(last("app_first_cue")["ms"].toLongLong(), 2000);
    const Event &failed = last("app_window_failed");
    EXPECT_EQ(failed["code"].toString(), QStringLiteral("extract_failed"));
    // Window 2 at 30 seconds a window starts at 60.
    EXPECT_EQ(failed["windowStart"].toLongLong(), 60);
    // The failure happened before the cue but is sent after it, and the flag follows the moment of
    // sending.
    EXPECT_EQ(failed["beforeCue"].toBool(), false);
    EXPECT_EQ(failed["extractStage"].toString(), QStringLiteral("drain"));
    // The name is taken from the exception's type, in lower case and without the underscore.
    EXPECT_EQ(failed["errorName"].toString(), QStringLiteral("runtimeerror"));

    // The same window fails once; an abandon after the first caption says nothing.
    attempt->clientFailed(2, std::nullopt, {}, nullptr);
    attempt->abandon(QStringLiteral("stop"));
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(AttemptFixture, FailureBeforeSubmitThenAbandonIsAFailedStartWithTheHeldTime)
{
    auto attempt = start();
    clock.advance(700);
    attempt->clientFailed(0, std::nullopt, kExtractFacts, nullptr);
    clock.advance(5000);
    // With a failure held, the abandon goes out as app_prep_failed in place of
    // app_translate_abandon.
    attempt->abandon(QStringLiteral("leave"));
    EXPECT_EQ(names(),
              (std::vector<QString>{QStringLiteral("app_translate_start"), QStringLiteral("app_prep_failed")}));
    const Event &failed = last("app_prep_failed");
    // No code was given to clientFailed(), so the general one stands in.
    EXPECT_EQ(failed["code"].toString(), QStringLiteral("preparation_failed"));
    // The time is that of the failure, 700 ms, not the 5700 ms at which the abandon released it.
    EXPECT_EQ(failed["ms"].toLongLong(), 700);
    EXPECT_EQ(failed["windowStart"].toLongLong(), 0);

    // A failed start is final for the start phase, not for the first caption.
    attempt->abandon(QStringLiteral("stop"));
    attempt->cueDrawn(cue("Hi"), true, 0, {});
    EXPECT_EQ(names().back(), QStringLiteral("app_first_cue"));
    EXPECT_EQ(count("app_translate_abandon"), 0);
}

TEST_F(AttemptFixture, AbandonOnceAndTheFirstCueStillCountsAfterABackgroundAbandon)
{
    auto attempt = start();
    attempt->setAbandonFacts([] {
        return std::optional<MetricProps>(MetricProps{{QStringLiteral("windowPhase"), QStringLiteral("waiting")}});
    });
    // After the submission an abandon reports the phase "wait".
    attempt->submitted();
    clock.advance(3000);
    runTask(analytics->backgrounded()); // abandons live attempts with "background"
    EXPECT_TRUE(attempt->abandonSent());
    const Event &abandoned = last("app_translate_abandon");
    EXPECT_EQ(abandoned["reason"].toString(), QStringLiteral("background"));
    EXPECT_EQ(abandoned["phase"].toString(), QStringLiteral("wait"));
    EXPECT_EQ(abandoned["ms"].toLongLong(), 3000);
    // The first reason wins; a later abandon of the same attempt is dropped.
    attempt->abandon(QStringLiteral("stop"));
    EXPECT_EQ(count("app_translate_abandon"), 1);

    // A client failure after the abandon is a failed start at once.
    auto other = start();
    other->abandon(QStringLiteral("switch"));
    // The abandon has already settled the start, so there is no outcome left to hold this failure
    // for.
    other->clientFailed(1, QStringLiteral("extract_failed"), {}, nullptr);
    EXPECT_EQ(last("app_prep_failed")["attempt"].toString(), other->id());

    analytics->foregrounded();
    attempt->cueDrawn(cue("Back"), true, 0, {});
    // Two attempts write to the same record, so the id is what shows that the older one sent this
    // cue.
    EXPECT_EQ(last("app_first_cue")["attempt"].toString(), attempt->id());
}

TEST_F(AttemptFixture, BackgroundAndHiddenTabTimeAreCountedOnce)
{
    auto attempt = start();
    clock.advance(1000);
    runTask(analytics->backgrounded());
    clock.advance(10000);
    analytics->foregrounded();
    clock.advance(1000);
    // Hidden for 4 s, 3 of them while the whole application was in the background.
    attempt->tabHidden();
    // One second passes with the tab hidden but the application still in front.
    clock.advance(1000);
    runTask(analytics->backgrounded());
    clock.advance(3000);
    // Both endings fall on the same clock reading, so the hidden stretch runs 1 s + 3 s = 4 s and
    // the shared 3 s are not added twice.
    analytics->foregrounded();
    attempt->tabShown();
    clock.advance(500);
    attempt->cueDrawn(cue("Late"), true, 0, {});
    // 10 s + 3 s in the background, 1 s behind another tab.
    EXPECT_EQ(last("app_first_cue")["backgroundMs"].toLongLong(), 14000);
    // The full time keeps the background in it: 1 + 10 + 1 + 1 + 3 + 0.5 s = 16.5 s. Background
    // time is reported beside it, not subtracted.
    EXPECT_EQ(last("app_first_cue")["ms"].toLongLong(), 16500);
}

TEST_F(AttemptFixture, FirstCueCarriesTheStartTimings)
{
    auto attempt = start();
    // Far more than the attempt's own age, so the reported waitMs is cut to the 1000 ms that
    // passed before the first cue.
    attempt->setFirstWaitMs([] { return std::optional<int64_t>(99999); });
    attempt->playheadJumped(4);
    // Both jumps count towards jumpsBeforeCue, and the latest target, 9, is the one the windows
    // created below are measured against.
    attempt->playheadJumped(9);
    clock.advance(400);
    // Called at 400 ms, which becomes firstWindowMs; the steps become extractMs and submitMs, and
    // the 300 becomes windowMs.
    attempt->firstWindowTiming({{QStringLiteral("extract"), 120}, {QStringLiteral("submit"), 80}}, 300);
    clock.advance(400);
    // The first report stands: at 800 ms this one changes neither the time nor the steps.
    attempt->firstWindowTiming({{QStringLiteral("extract"), 1}}, 1);
    // The result arrives at 800 ms and the cue is drawn at 1000 ms, giving resultToCueMs 200. The
    // second result, with 9, is ignored.
    attempt->firstResult(2500);
    attempt->firstResult(9);
    clock.advance(200);
    attempt->cueDrawn(cue("One"), true, 0, {});
    const Event &first = last("app_first_cue");
    EXPECT_EQ(first["ms"].toLongLong(), 1000);
    EXPECT_EQ(first["firstWindowMs"].toLongLong(), 400);
    EXPECT_EQ(first["extractMs"].toLongLong(), 120);
    EXPECT_EQ(first["submitMs"].toLongLong(), 80);
    EXPECT_EQ(first["windowMs"].toLongLong(), 300);
    EXPECT_EQ(first["waitMs"].toLongLong(), 1000);
    EXPECT_EQ(first["jumpsBeforeCue"].toLongLong(), 2);
    EXPECT_EQ(first["resultToCueMs"].toLongLong(), 200);
    EXPECT_EQ(first["cueAheadMs"].toLongLong(), 2500);

    // Jumps count seek-charged windows: the jump window or the one after it.
    attempt->windowCreated(9);
    attempt->windowCreated(10);
    // Window 12 is neither the jump's window 9 nor the next one, so the count stays at 2.
    attempt->windowCreated(12);
    EXPECT_EQ(attempt->seekSubmitted(), 2);
}

TEST_F(AttemptFixture, ContentNeedsThreeDistinctTranslatedCuesInOneWindow)
{
    auto attempt = start();
    const CuePtr a = cue("Where were you last night?", 0), b = cue("Yeah.", 1), c = cue("OK!", 2),
                 d = cue("At home.", 3);
    const CueList window0 = {a, b, c, d};
    attempt->cueDrawn(a, true, 0, window0);
    attempt->cueDrawn(a, true, 0, window0); // the same cue again
    attempt->cueDrawn(b, true, 0, window0);
    // Cue a was drawn twice and b once, which makes two distinct cues, one short of three.
    EXPECT_EQ(count("app_contentful_cue"), 0);
    // A new window starts over.
    attempt->cueDrawn(c, true, 1, window0);
    attempt->cueDrawn(d, true, 1, window0);
    EXPECT_EQ(count("app_contentful_cue"), 0);
    // Source-language captions do not count.
    attempt->cueDrawn(cue("Hola"), false, 1, window0);
    EXPECT_EQ(count("app_contentful_cue"), 0);
    // Cues c, d and a make three in window 1. Cue a counts again although window 0 had it, because
    // the tally belongs to the window.
    attempt->cueDrawn(a, true, 1, window0);
    EXPECT_EQ(count("app_contentful_cue"), 1);
    // Content is reported once per attempt, however many cues follow.
    attempt->cueDrawn(cue("More"), true, 1, window0);
    EXPECT_EQ(count("app_contentful_cue"), 1);

    // Filler alone is no content.
    auto filler = start();
    // Three translated cues in one window would meet the count, so it is their text alone that
    // holds the event back.
    const CueList fillers = {cue("Yeah."), cue("OK"), cue("Hmm?")};
    for (const CuePtr &each : fillers)
        filler->cueDrawn(each, true, 0, fillers);
    EXPECT_EQ(count("app_contentful_cue"), 1);
}

TEST_F(AttemptFixture, WindowTimingSummaryKeepsTheLastTwoHundred)
{
    auto attempt = start();
    EXPECT_TRUE(attempt->windowTimingProps().isEmpty());
    // One entry more than is kept: the value 1 drops out and 2 to 201 remain for the median and
    // the maximum.
    for (int i = 1; i <= 201; ++i) {
        attempt->audioWindowTiming({{QStringLiteral("extract"), i}, {QStringLiteral("wait"), 1000}}, 1025,
                                   i == 201 ? 44.6 : 2.5);
    }
    const MetricProps props = attempt->windowTimingProps();
    QStringList keys;
    for (const auto &[key, value] : props)
        keys << key;
    // The properties are an ordered list read by index below, so their order is checked first. The
    // "wait" step gets no key of its own.
    EXPECT_EQ(keys,
              (QStringList{"windows", "prefetchLeadSec", "extractMsP50", "extractMsMax", "jobMsP50", "jobMsMax",
                           "uploadKiBP50", "uploadKiBMax"}));
    // The window count covers the dropped entry too.
    EXPECT_EQ(props[0].second.toLongLong(), 201);
    // The lead given last, 44.6, is reported as 30; the earlier 2.5 leaves no trace.
    EXPECT_EQ(props[1].second.toLongLong(), 30);
    EXPECT_EQ(props[2].second.toLongLong(), 101); // values 2..201: the lower median
    EXPECT_EQ(props[3].second.toLongLong(), 201);
    EXPECT_EQ(props[6].second.toLongLong(), 2); // 1025 bytes round up to 2 KiB

    attempt->audioWindowTiming({}, std::nullopt, std::nan(""));
    // A lead that is not a number removes prefetchLeadSec, so the next key moves up to index 1.
    EXPECT_EQ(attempt->windowTimingProps()[1].first, QStringLiteral("extractMsP50"));
}

TEST_F(AttemptFixture, MediaReferenceIgnoresTrackSuffixes)
{
    const QString base = mediaRefOf(QStringLiteral("sha256:abcdef"));
    EXPECT_EQ(base.size(), 16);
    EXPECT_EQ(mediaRefOf(QStringLiteral("sha256:abcdef.t3")), base);
    EXPECT_EQ(mediaRefOf(QStringLiteral("sha256:abcdef.a12")), base);
    EXPECT_NE(mediaRefOf(QStringLiteral("sha256:abcdef.x3")), base);
    // A suffix is cut when it is ".t" or ".a" followed by digits. Another letter or a missing
    // number leaves it part of the id.
    EXPECT_NE(mediaRefOf(QStringLiteral("sha256:abcdef.t")), base);
}

TEST_F(AttemptFixture, VideoOpenIsSentOnceAndAgainAfterASignIn)
{
    auto report = videoOpen(*analytics, {{QStringLiteral("source"), QStringLiteral("local")}});
    report->beforeAttempt();
    report->send({{QStringLiteral("container"), QStringLiteral("mp4")}});
    // beforeAttempt() and send() together produce one event, not two.
    EXPECT_EQ(count("app_video_open"), 1);
    EXPECT_FALSE(last("app_video_open").has("afterLogin"));

    // Changing the fixture's token stands for a sign-in; the next beforeAttempt() notices it and
    // reports the open video again.
    token = QStringLiteral("signed-in");
    report->beforeAttempt();
    EXPECT_EQ(count("app_video_open"), 2);
    EXPECT_EQ(last("app_video_open")["afterLogin"].toBool(), true);
    // The token is unchanged since the last report, so nothing is sent.
    report->beforeAttempt();
    EXPECT_EQ(count("app_video_open"), 2);
}

} // namespace
} // namespace vx
