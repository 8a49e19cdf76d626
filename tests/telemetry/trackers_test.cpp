// The playback and viewing reports on the fake clock: what counts as played, waited and
// recovered, when they report, and what reaches the wire.
#include "src/telemetry/playback_tracker.h"
#include "src/telemetry/translate_attempt.h"
#include "src/telemetry/viewing_tracker.h"

#include "protocol/client_headers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_analytics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vx {
namespace {

using test::FakeClock;
using test::SilentHttpClient;
using Event = test::RecordedEvent;

CuePtr cue(const char *text, double start = 0)
{
    return test::oneSecondCue(text, start);
}

// Common base of both fixtures: GoogleTest builds a new object for each test, so the clock, the
// recorded events and the tracker start afresh.
struct TrackerFixture : ::testing::Test, test::RecordingAnalytics {};

// ---------------------------------------------------------------- playback

struct PlaybackTrackerTest : TrackerFixture {
    PlaybackTrackerTest() { tracker = startPlayback(*analytics, QStringLiteral("local"), QStringLiteral("drop")); }

    static PlaybackSample playing(double position, bool translating = false, double rate = 1)
    {
        // Positional order matters: foreground, playing, translating, ended, position, rate.
        // Swapping two of the flags would still compile.
        return {true, true, translating, false, position, rate};
    }
    // Samples every `stepMs`, advancing `stepSec` each, starting at `from`.
    double play(double from, int samples, int64_t stepMs = 250, double stepSec = 0.25, bool translating = false)
    {
        // The clock moves between samples and not before the first, so n samples make n − 1 pairs:
        // 10 samples add 9 × 0.25 = 2.25 s. A second call that starts at the returned position
        // joins on without a gap, as its first sample falls at the same instant.
        double position = from;
        for (int i = 0; i < samples; ++i) {
            if (i > 0) {
                clock.advance(stepMs);
                position += stepSec;
            }
            tracker->sample(playing(position, translating));
        }
        return position;
    }

    std::shared_ptr<PlaybackTracker> tracker;
};

TEST_F(PlaybackTrackerTest, CountsOnlyPlausiblePairsOfForegroundPlayingSamples)
{
    play(0, 10);
    EXPECT_DOUBLE_EQ(tracker->played(), 2.25); // the first sample only opens the pair

    clock.advance(2500); // too far apart
    // The position moves by just 0.25 s, which would be plausible by itself; the 2.5 s between the
    // samples is what rules the pair out.
    tracker->sample(playing(2.5));
    EXPECT_DOUBLE_EQ(tracker->played(), 2.25);

    struct Case {
        const char *what;
        PlaybackSample next; // its position is the advance
        int64_t afterMs;
        double adds;
    };
    // At rate 2, 500 ms of clock time covers 1 s of media, and the stated limit of 1.5 s leaves
    // half a second of slack. So 1.4 counts in full, while 1.6 counts as nothing instead of being
    // cut down to the limit.
    const Case cases[] = {
        {"rate 2 allows 1.5 s over 500 ms", {true, true, false, false, 1.4, 2}, 500, 1.4},
        {"a jump beyond it is not counted", {true, true, false, false, 1.6, 2}, 500, 0},
        {"paused", {true, false, false, false, 0.25, 1}, 250, 0},
        {"hidden", {false, true, false, false, 0.25, 1}, 250, 0},
        {"ended", {true, true, false, true, 0.25, 1}, 250, 0},
        {"backwards", {true, true, false, false, -0.25, 1}, 250, 0},
    };
    double position = 10;
    for (const Case &c : cases) {
        // Three seconds is too long for a pair, so the previous case cannot leak into this one.
        clock.advance(3000);
        tracker->sample(playing(position)); // opens a fresh pair
        const double before = tracker->played();
        clock.advance(c.afterMs);
        PlaybackSample next = c.next;
        next.position += position;
        tracker->sample(next);
        // Adding and subtracting positions leaves rounding errors, hence a tolerance instead of
        // exact equality.
        EXPECT_NEAR(tracker->played() - before, c.adds, 1e-9) << c.what;
        position += 10;
    }
}

TEST_F(PlaybackTrackerTest, SeekSettlesBeforeCountingAgain)
{
    play(100, 2); // 100.25 played 0.25
    const double before = tracker->played();
    // The arguments are the target and the place the seek started from. Until a sample lands near
    // 400, samples are ignored even if they look like steady playback, because the player may go
    // on showing old positions for a while.
    tracker->seekIssued(400, 100.25);
    clock.advance(250);
    tracker->sample(playing(100.5)); // still showing the old place
    clock.advance(250);
    tracker->sample(playing(100.75));
    clock.advance(300); // 800 ms after the seek, landed
    tracker->sample(playing(401));
    EXPECT_DOUBLE_EQ(tracker->played(), before);
    // The landing sample at 401 opened a new pair without adding anything, so this is the first
    // quarter second to count after the seek.
    clock.advance(250);
    tracker->sample(playing(401.25));
    EXPECT_DOUBLE_EQ(tracker->played(), before + 0.25);
    EXPECT_EQ(tracker->seeks(), 1);

    // A seek to where the picture already is counts but leaves nothing to settle.
    tracker->seekIssued(401.25, 401.25);
    clock.advance(250);
    tracker->sample(playing(401.5));
    EXPECT_DOUBLE_EQ(tracker->played(), before + 0.5);
    EXPECT_EQ(tracker->seeks(), 2);
}

TEST_F(PlaybackTrackerTest, ReportsPeriodicallyOnlyWhenTotalsChange)
{
    // 240 samples make 239 pairs, one short of a minute, so the next sample brings the total to 60
    // s and triggers the first report.
    play(0, 240); // 59.75 s
    EXPECT_TRUE(all("app_playback").empty());
    clock.advance(250);
    tracker->sample(playing(60));
    ASSERT_EQ(all("app_playback").size(), 1u);
    EXPECT_EQ(last("app_playback")["trigger"].toString(), "periodic");
    EXPECT_EQ(last("app_playback")["playedSeconds"].toLongLong(), 60);

    // Paused for ten minutes, then a background report: the next check has nothing new.
    tracker->background();
    ASSERT_EQ(all("app_playback").size(), 2u);
    clock.advance(kPeriodicEveryMs);
    // After the long gap this sample just opens a pair. The one 250 ms later completes it, and the
    // totals still equal those of the background report, so nothing is sent.
    tracker->sample(playing(60));
    clock.advance(250);
    tracker->sample(playing(60)); // counted pair, no advance: totals unchanged
    EXPECT_EQ(all("app_playback").size(), 2u);

    // Ten minutes on, a seek has changed the totals: the next counted pair reports.
    clock.advance(kPeriodicEveryMs);
    // The target equals the current place, so the seek count changes but there is nothing to
    // settle, and the next pair can count at once.
    tracker->seekIssued(60, 60);
    tracker->sample(playing(60));
    clock.advance(250);
    tracker->sample(playing(60.25));
    EXPECT_EQ(all("app_playback").size(), 3u);
    EXPECT_EQ(last("app_playback")["seeks"].toLongLong(), 1);
}

TEST_F(PlaybackTrackerTest, TranslatedSecondsAndTheEndReport)
{
    // 81 samples are 80 quarter-second steps, or 20 s; the 121 below are 120 steps, or 30 s. The
    // end sample repeats position 50 at the same instant and adds nothing, hence 50 played and 30
    // translated.
    play(0, 81); // 20 s plain
    play(20, 121, 250, 0.25, true); // 30 s translating
    tracker->end(QStringLiteral("leave"), playing(50.0, true));
    const Event end = last("app_playback");
    // The order of the keys is checked too. The stall facts are missing because something was
    // played.
    EXPECT_EQ(end.keys(), (QStringList{"source", "open", "via", "trigger", "endReason", "elapsedMs", "playedSeconds",
                                       "translatedSeconds", "seeks", "translated"}));
    EXPECT_EQ(end["trigger"].toString(), "end");
    EXPECT_EQ(end["endReason"].toString(), "leave");
    EXPECT_EQ(end["playedSeconds"].toLongLong(), 50);
    EXPECT_EQ(end["translatedSeconds"].toLongLong(), 30);
    EXPECT_TRUE(end["translated"].toBool());
    EXPECT_EQ(end["open"].toString().size(), 16);

    // Nothing after the end.
    const auto count = events.size();
    // Once ended, the tracker ignores samples, background calls and a second end, so a viewing
    // cannot report its end twice.
    tracker->sample(playing(51));
    tracker->background();
    tracker->end(QStringLiteral("leave"), playing(51));
    EXPECT_EQ(events.size(), count);
    EXPECT_EQ(tracker->seeks(), 0);
}

TEST_F(PlaybackTrackerTest, TranslationStartedWithoutTranslatedSamples)
{
    // Starting a translation sets the flag by itself, so a session may be marked translated with 0
    // translated seconds.
    tracker->translationStarted();
    play(0, 5);
    tracker->end(QStringLiteral("completed"), playing(1));
    EXPECT_TRUE(last("app_playback")["translated"].toBool());
    EXPECT_EQ(last("app_playback")["translatedSeconds"].toLongLong(), 0);
}

TEST_F(PlaybackTrackerTest, NothingPlayedCarriesTheStallFacts)
{
    LocalStallInput never;
    never.hwdec = QStringLiteral("vaapi");
    never.position = std::numeric_limits<double>::quiet_NaN();
    // The lambda reads `never` by reference when the end report is made, so `never` must still be
    // in scope at that point.
    tracker->setStallFactsProvider([&] { return localStallFacts(never); });
    // A default sample and no earlier playback leave the played total at zero, which is what adds
    // the stall facts. An unlisted decoder name becomes "other", a NaN position becomes 0, and an
    // empty error leaves its key out.
    tracker->end(QStringLiteral("leave"), PlaybackSample{});
    const Event end = last("app_playback");
    EXPECT_EQ(end["stallState"].toString(), "closed");
    EXPECT_EQ(end["stallHwdec"].toString(), "other");
    EXPECT_EQ(end["stallPositionSec"].toLongLong(), 0);
    EXPECT_FALSE(end.has("stallError"));

    struct Case {
        LocalStallInput in;
        const char *state;
    };
    LocalStallInput open;
    open.open = true;
    LocalStallInput ended = open, buffering = open, playingNow = open;
    // Several flags are set at once to fix their priority: completed wins over buffering, and
    // buffering wins over playing. With `open` alone the state is paused.
    ended.completed = ended.buffering = true;
    buffering.buffering = buffering.playing = true;
    playingNow.playing = true;
    for (const Case &c : {Case{open, "paused"}, Case{ended, "ended"}, Case{buffering, "buffering"},
                          Case{playingNow, "playing"}}) {
        MetricProps facts = localStallFacts(c.in);
        // Reads the first entry by place and not by key, so the state has to stay at the front of
        // the facts.
        EXPECT_EQ(facts.first().second.toString(), c.state);
    }
    LocalStallInput software = open;
    software.hwdec = QStringLiteral("no");
    software.error = QStringLiteral("decoder");
    // The position is clamped to 86400, the seconds in a day, so an absurd value still gives a
    // bounded number.
    software.position = 1e12;
    const Event facts{QString(), localStallFacts(software)};
    EXPECT_EQ(facts["stallHwdec"].toString(), "no");
    EXPECT_EQ(facts["stallError"].toString(), "decoder");
    EXPECT_EQ(facts["stallPositionSec"].toLongLong(), 86400);
}

TEST_F(PlaybackTrackerTest, EndedEarlyComparesWithTheAnchor)
{
    // From an anchor at 100, even 20 s of further playing stays far from 600, so this end is
    // early. From 595 it is close enough to be a normal end. A duration of zero or infinity gives
    // nothing to compare with and is never early.
    tracker->markPosition(100);
    clock.advance(20000);
    EXPECT_TRUE(tracker->endedEarly(600));
    tracker->markPosition(595);
    EXPECT_FALSE(tracker->endedEarly(600));
    EXPECT_FALSE(tracker->endedEarly(0));
    EXPECT_FALSE(tracker->endedEarly(std::numeric_limits<double>::infinity()));
}

TEST_F(PlaybackTrackerTest, LiveUntilItEndsAndBackgroundMakesItReport)
{
    // Going to the background is announced to analytics and not to the tracker. The tracker is
    // reached as long as it is live, and the provider supplies a current sample; after its end the
    // same call adds no report.
    tracker->setSampleProvider([] { return PlaybackSample{true, true, false, false, 3, 1}; });
    (void)analytics->backgrounded();
    EXPECT_EQ(last("app_playback")["trigger"].toString(), "background");
    tracker->end(QStringLiteral("leave"), PlaybackSample{});
    const auto count = all("app_playback").size();
    (void)analytics->backgrounded();
    EXPECT_EQ(all("app_playback").size(), count);
}

// ---------------------------------------------------------------- viewing

struct ViewingTrackerTest : TrackerFixture {
    // The attempt has to exist first, because the viewing tracker is started for it and reports
    // under its id.
    ViewingTrackerTest()
    {
        attempt = startAttempt(*analytics, QStringLiteral("local"), true, std::nullopt, std::nullopt);
        tracker = startViewing(*analytics, attempt);
    }

    static ViewingSample at(double position, std::optional<QString> phase, bool hasCues = false, bool showing = false)
    {
        ViewingSample s;
        s.foreground = true;
        s.playing = true;
        s.position = position;
        // Windows are 30 s long in these tests, so position 100 falls in window 3 and 160 in
        // window 5. The seeks below use the same numbers.
        s.windowIndex = int64_t(position / 30);
        s.phase = std::move(phase);
        s.hasCues = hasCues;
        s.cueShowing = showing;
        return s;
    }
    // `n` samples 250 ms apart advancing 0.25 s each.
    double feed(double from, int n, const std::optional<QString> &phase, bool hasCues = false)
    {
        // As with playback, n samples make n − 1 intervals of 250 ms. Callers that want the time
        // between two feeds to count must advance the clock themselves.
        double position = from;
        for (int i = 0; i < n; ++i) {
            if (i > 0) {
                clock.advance(250);
                position += 0.25;
            }
            tracker->sample(at(position, phase, hasCues));
        }
        return position;
    }

    std::shared_ptr<TranslateAttempt> attempt;
    std::shared_ptr<ViewingTracker> tracker;
};

TEST_F(ViewingTrackerTest, SourceModeIsNeverEligible)
{
    for (int i = 0; i < 5; ++i) {
        ViewingSample s = at(i * 0.25, QStringLiteral("waiting"));
        // With captions off the viewer sees the source alone, so even a "waiting" phase adds
        // neither eligible nor waiting time.
        s.captionsOn = false;
        tracker->sample(s);
        clock.advance(250);
    }
    EXPECT_EQ(tracker->eligibleMs(), 0);
    EXPECT_EQ(tracker->captionState(), "source_mode");
}

TEST_F(ViewingTrackerTest, WaitingDependsOnTheWindowHavingCaptionsOrNoSpeech)
{
    // Five samples span 1000 ms. A window without speech is eligible time, but there is no caption
    // to wait for, so the wait stays at 0.
    feed(0, 5, QStringLiteral("no_speech"));
    EXPECT_EQ(tracker->eligibleMs(), 1000);
    EXPECT_EQ(tracker->waitMs(), 0);
    EXPECT_EQ(tracker->captionState(), "no_speech");

    feed(2, 5, QStringLiteral("ready"), false); // ready without cues still waits
    EXPECT_EQ(tracker->waitMs(), 1000);
    EXPECT_EQ(tracker->captionState(), "waiting");
}

TEST_F(ViewingTrackerTest, FirstWaitIsBucketedByPhaseAndReadByTheAttempt)
{
    double p = feed(0, 5, QStringLiteral("lookup")); // 1000 ms
    clock.advance(250);
    p = feed(p + 0.25, 13, QStringLiteral("extracting")); // 250 + 3000 ms
    clock.advance(250);
    p = feed(p + 0.25, 3, QStringLiteral("waiting")); // 250 + 500 ms
    // The three stretches add up to 1000 + 3250 + 750 = 5000 ms. The phase reported for the wait
    // is the one that took the longest, here extracting, and not the latest one.
    EXPECT_EQ(tracker->firstWaitMs(), 5000);
    EXPECT_EQ(tracker->waitPhase(QStringLiteral("first")), QStringLiteral("extracting"));

    // The attempt's first caption carries the live viewing report's first wait.
    attempt->submitted();
    attempt->cueDrawn(cue("Hello there"), true, 0, {});
    ASSERT_FALSE(all("app_first_cue").empty());
    EXPECT_EQ(last("app_first_cue")["waitMs"].toLongLong(), 5000);
}

TEST_F(ViewingTrackerTest, SeekRecoveryAndSeekWait)
{
    // Ends the first wait; without it, the waiting below would belong to the first caption and not
    // to a seek.
    tracker->cueDrawn(cue("a", 1), true, 0, 1); // the first cue was seen
    feed(0, 3, QStringLiteral("ready"), true);

    // A seek into a window that already has captions ends seeking at the landing sample.
    tracker->seekIssued(3, 100, 0.5);
    clock.advance(300);
    tracker->sample(at(100, QStringLiteral("ready"), true));
    feed(100, 5, QStringLiteral("ready"), true);
    EXPECT_EQ(tracker->seekWaitMs(), 0);

    // A seek into a window still being made: waiting counts as seek wait; a caption 1.2 s
    // after the seek in the target window recovers it.
    tracker->seekIssued(5, 160, 101);
    clock.advance(300);
    tracker->sample(at(160, QStringLiteral("extracting")));
    // The first of these samples falls at the same instant as the landing, so four samples add 3 ×
    // 250 = 750 ms. The 300 ms before the landing are not seek wait.
    feed(160, 4, QStringLiteral("extracting"));
    EXPECT_EQ(tracker->seekWaitMs(), 750); // the landing sample only opens the next pair
    EXPECT_EQ(tracker->waitPhase(QStringLiteral("seek")), QStringLiteral("extracting"));
    tracker->cueDrawn(cue("b", 158), true, 5, 158.9); // more than 1 s before the target
    EXPECT_EQ(tracker->seekRecovered(), 0);
    clock.advance(150);
    tracker->cueDrawn(cue("c", 160), true, 5, 160.75);
    EXPECT_EQ(tracker->seekRecovered(), 1);
    // Counted from the seek itself and not from the landing: 300 + 750 + 150 = 1200 ms. The first
    // seek drew no caption, so two seeks give one recovery.
    EXPECT_EQ(tracker->seekRecoveryMs(), 1200);
    EXPECT_EQ(tracker->seeks(), 2);
}

TEST_F(ViewingTrackerTest, APauseResetsThePlayWaitStreak)
{
    // A caption seen first makes later waiting count as play wait, which is what this test
    // measures.
    tracker->cueDrawn(cue("a"), true, 0, 0);
    double p = feed(0, 9, QStringLiteral("waiting")); // 2000 ms streak
    ViewingSample paused = at(p, QStringLiteral("waiting"));
    paused.playing = false;
    clock.advance(250);
    tracker->sample(paused);
    clock.advance(250);
    feed(p, 5, QStringLiteral("waiting")); // 1000 ms streak
    // The streaks stay apart at 2000 and 1000 ms. If the pause did not reset them, the maximum
    // would come out higher than 2000.
    EXPECT_EQ(tracker->maxWaitMs(), 2000);
    EXPECT_EQ(tracker->waitPhase(QStringLiteral("play")), QStringLiteral("waiting"));
}

TEST_F(ViewingTrackerTest, CountsEachChangeOfCue)
{
    const CuePtr a = cue("a"), b = cue("b"), c = cue("c");
    for (int round = 0; round < 2; ++round) {
        // Drawing `a` twice in a row counts once, so a round gives 3 changes. The second round
        // opens with `a` after `c`, which is a change again, so the total is 6.
        for (const CuePtr &shown : {a, a, b, c})
            tracker->cueDrawn(shown, true, 0, 0);
    }
    tracker->cueDrawn(b, false, 0, 0); // captions off: ignored
    EXPECT_EQ(tracker->cues(), 6);
}

TEST_F(ViewingTrackerTest, ReportOrderClampsAndEnd)
{
    feed(0, 3, QStringLiteral("ready"), true);
    ViewingSample showing = at(0.75, QStringLiteral("ready"), true, true);
    // The final sample is taken in before the report is made, so the caption state is "showing"
    // although no earlier sample had a cue on screen. It falls at the same instant as the last one
    // and leaves eligible time at 2 × 250 = 500 ms.
    tracker->endWith(QStringLiteral("stop"), showing);
    const Event end = last("app_viewing");
    const QStringList keys = end.keys();
    const QStringList head{"source",     "attempt", "trigger",       "endReason",      "elapsedMs",
                           "eligibleMs", "waitMs",  "stallMs",       "maxWaitMs",      "firstWaitMs",
                           "seekWaitMs", "playedSeconds", "captionSeconds", "seeks", "seekRecovered",
                           "seekRecoveryMs", "cues", "caption",     "playback"};
    // Compares just the leading keys, so entries may follow them without breaking the test.
    EXPECT_EQ(keys.mid(0, head.size()), head);
    EXPECT_EQ(end["attempt"].toString(), attempt->id());
    EXPECT_EQ(end["caption"].toString(), "showing");
    EXPECT_EQ(end["playback"].toString(), "playing");
    EXPECT_EQ(end["eligibleMs"].toLongLong(), 500);
    // An ended viewing is no longer found through its attempt's id, so its numbers cannot enter
    // later events as live ones.
    EXPECT_FALSE(analytics->liveViewingOf(attempt->id()));

    const auto count = events.size();
    tracker->cueDrawn(cue("late"), true, 0, 0);
    tracker->background();
    EXPECT_EQ(events.size(), count);
}

TEST_F(ViewingTrackerTest, HugeAndOddInputsReachTheWireClamped)
{
    ViewingSample s = at(0, QStringLiteral("ready"), true);
    tracker->sample(s);
    clock.advance(1000);
    // A NaN advance must not reach the played total, because every later sum would then be NaN as
    // well.
    s.position = std::numeric_limits<double>::quiet_NaN();
    tracker->sample(s);
    // The elapsed time is now 100,001,000 ms, more than a day, and is reported as 86,400,000.
    clock.advance(100'000'000);
    tracker->end(QStringLiteral("leave"));
    const Event end = last("app_viewing");
    EXPECT_EQ(end["elapsedMs"].toLongLong(), 86'400'000);
    EXPECT_EQ(end["playedSeconds"].toLongLong(), 0);
    // The last sample had cues in its window but none on screen, which reads as a gap between
    // captions and not as waiting.
    EXPECT_EQ(end["caption"].toString(), "gap");
}

} // namespace
} // namespace vx
