// The failure side of the player screen against a scripted player on the fake clock: decoder
// errors settling over 20 s / 4 s, the audio-only reload with its 8 idle reads, the failure event
// once per stage with the file's facts and the not-a-media banner, stalls, the decoder read while
// a local video has not started, and the known-issue fix notice.
#include "src/ui/player/playback_failures.h"

#include "src/i18n/ui_text.h"
#include "src/media/local_file_facts.h"
#include "src/release/update_fix.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>

namespace vx {
namespace {

using namespace std::chrono_literals;

struct PlayerRefused : std::runtime_error {
    PlayerRefused() : std::runtime_error("refused") {}
};

// Answers come from public fields that a test changes while a settling is waiting, so the order of
// field changes and clock steps is the script. Property reads go through readProperty, and writes,
// opens and seeks land in separate lists, which show their values but not their order relative to
// each other.
class ScriptedPlayer : public FailurePlayer {
public:
    double duration() const override { return durationNow; }
    double position() const override { return positionNow; }
    int videoWidth() const override { return width; }
    int videoHeight() const override { return height; }
    std::optional<int> audioSampleRate() const override { return sampleRate; }
    double bufferedSeconds() const override { return buffered; }
    bool completed() const override { return false; }
    bool buffering() const override { return bufferingNow; }
    bool playing() const override { return playingNow; }

    QCoro::Task<bool> readIdle() override
    {
        QCoro::Task<QString> reading = readProperty(u"idle-active"_qs);
        // Just the exact reply "yes" counts as idle; other text means the player still holds a
        // file.
        co_return (co_await std::move(reading)) == u"yes"_qs;
    }
    QCoro::Task<QString> readVideoTrackId() override { return readProperty(u"current-tracks/video/id"_qs); }
    QCoro::Task<QString> readHardwareDecoder() override { return readProperty(u"hwdec-current"_qs); }
    QCoro::Task<void> turnOffVideo() override
    {
        writes.push_back({u"vid"_qs, u"no"_qs});
        co_return;
    }
    // The player's own names, so the script reads as the player would be asked.
    QCoro::Task<QString> readProperty(QString name)
    {
        // The name is logged before the refusal and the hold are looked at, so a refused or still
        // waiting read is counted as well.
        reads.push_back(name);
        if (refuse.count(name))
            throw PlayerRefused();
        // Queued replies go first, one per read. With "no", "no", "yes" the third read finds the
        // player idle; once the queue is empty, reads fall through to the fixed value in
        // properties.
        if (name == u"idle-active"_qs && !idleReplies.empty()) {
            const QString reply = idleReplies.front();
            idleReplies.pop_front();
            co_return reply;
        }
        // A held read waits until the test completes its entry in hwdecHeld. The value is looked
        // up after the wait, so the read returns what properties holds at completion, not at the
        // time of asking.
        if (name == u"hwdec-current"_qs && holdHwdec) {
            Completer<void> held;
            hwdecHeld.push_back(held);
            co_await held.future();
        }
        // A copy: QCoro moves from what co_return names, and the script must keep its value.
        const QString value = properties[name];
        co_return value;
    }
    QCoro::Task<void> open(QString uri) override
    {
        opened.push_back(uri);
        co_return;
    }
    // The timeout is ignored: the reload learns its answer at once, and a test that leaves
    // reloadDuration unset scripts a reload without a duration.
    QCoro::Task<std::optional<double>> firstDuration(std::chrono::milliseconds) override { co_return reloadDuration; }
    QCoro::Task<void> seek(double seconds) override
    {
        seeks.push_back(seconds);
        co_return;
    }

    double durationNow = 0;
    double positionNow = 0;
    int width = 0;
    int height = 0;
    std::optional<int> sampleRate;
    double buffered = 0;
    bool bufferingNow = false;
    bool playingNow = false;
    std::map<QString, QString> properties;
    std::set<QString> refuse;
    std::deque<QString> idleReplies;
    bool holdHwdec = false;
    std::vector<Completer<void>> hwdecHeld;
    std::optional<double> reloadDuration;

    std::vector<QString> reads;
    std::vector<std::pair<QString, QString>> writes;
    std::vector<QString> opened;
    std::vector<double> seeks;
};

struct Recorded {
    QString name;
    MetricProps props;
    // Returns the first property with this key. A missing key gives an invalid QVariant, and has()
    // relies on that, so a property recorded with an invalid value would look absent.
    QVariant get(const char *key) const
    {
        for (const auto &[k, v] : props) {
            if (k == QLatin1String(key))
                return v;
        }
        return {};
    }
    bool has(const char *key) const { return get(key).isValid(); }
};

class PlaybackFailuresTest : public ::testing::Test {
protected:
    // The hooks capture the fixture itself, so a field such as resumeAt or fullscreen may be
    // changed after make() and is seen at the next call. The fixture must therefore outlive the
    // object returned here. Marks and events are shared by all objects made in one test.
    std::unique_ptr<PlaybackFailures> make(const QString &path = u"/videos/film.mkv"_qs)
    {
        PlaybackFailureHooks hooks;
        hooks.mark = [this](const QString &n, const MetricProps &p) { marks.push_back({n, p}); };
        hooks.track = [this](const QString &n, const MetricProps &p) { events.push_back({n, p}); };
        hooks.stopForFailure = [this] { ++stops; };
        hooks.markPosition = [this](double s) { markedPositions.push_back(s); };
        hooks.playedSeconds = [this] { return played; };
        // Preset facts are returned without touching the disk, which lets tests use paths that do
        // not exist.
        hooks.fileFacts = [this](QString p, QString c) -> QCoro::Task<MetricProps> {
            if (facts)
                co_return *facts;
            co_return co_await localFailureFileFactsForTest(p, c);
        };
        hooks.videoCodec = [this] { return videoCodec; };
        hooks.audioCodec = [] { return std::optional<QString>(u"aac"_qs); };
        hooks.hasVideoTrack = [this] { return hasVideoTrack; };
        hooks.resumeAt = [this] { return resumeAt; };
        hooks.fullscreen = [this] { return fullscreen; };
        hooks.showFailureUpdate = [this](const PendingFix &fix) { shownFixes.push_back(fix.fix.code); };
        return std::make_unique<PlaybackFailures>(path, u"file://"_qs + path, player, hooks, clock);
    }

    static QCoro::Task<MetricProps> localFailureFileFactsForTest(QString path, QString container);

    // Returns copies, so a result stays valid and unchanged while later steps append to marks.
    std::vector<Recorded> marksNamed(const char *name) const
    {
        std::vector<Recorded> out;
        for (const Recorded &r : marks) {
            if (r.name == QLatin1String(name))
                out.push_back(r);
        }
        return out;
    }

    // Lets the fake clock run until `done` holds (or 60 virtual seconds pass).
    void runClockUntil(const std::function<bool()> &done)
    {
        // Each step is one poll interval; 240 steps make up the 60 seconds, which is 250 ms a
        // step. Running out of steps is not reported, so the caller has to check the outcome
        // itself. Passing a predicate that stays false simply runs the whole minute.
        for (int step = 0; step < 240 && !done(); ++step) {
            QCoreApplication::processEvents();
            // Checked again after the events ran, because they may have fulfilled the condition.
            // Without this the clock would move one poll further than needed.
            if (!done())
                clock.advance(playback_failure::kPollMs);
        }
        // Delivers what the last clock step set off, since the loop may end right after an
        // advance.
        QCoreApplication::processEvents();
    }

    test::FakeClock clock;
    ScriptedPlayer player;
    std::vector<Recorded> marks;
    std::vector<Recorded> events;
    int stops = 0;
    std::vector<double> markedPositions;
    std::optional<double> played;
    std::optional<MetricProps> facts = MetricProps{{u"fileOrigin"_qs, u"path"_qs}};
    std::optional<QString> videoCodec = u"hevc"_qs;
    bool hasVideoTrack = true;
    std::optional<double> resumeAt;
    bool fullscreen = false;
    std::vector<QString> shownFixes;
};

QCoro::Task<MetricProps> PlaybackFailuresTest::localFailureFileFactsForTest(QString path, QString container)
{
    QCoro::Task<MetricProps> reading = localFailureFileFacts(path, container);
    co_return co_await std::move(reading);
}

// Starts a settling and keeps its outcome.
struct Settling {
    // Empty while the settling runs, so has_value() tells that it ended. The outcome "pending" is
    // a real result and must not be confused with an empty one.
    std::optional<VideoDecodeAfterError> outcome;
    QCoro::Task<void> task;
};

std::unique_ptr<Settling> startSettling(PlaybackFailures &failures, const QString &stage, const QString &category)
{
    auto s = std::make_unique<Settling>();
    // The lambda object is gone as soon as this statement ends, while its coroutine may still be
    // suspended. It therefore captures nothing: the strings are copied into the coroutine as
    // parameters, and the references point to objects the caller keeps. The Settling lives on the
    // heap so that its address stays the same when the pointer is returned.
    s->task = [](PlaybackFailures &f, QString stage, QString category, Settling &out) -> QCoro::Task<void> {
        out.outcome = co_await f.settleVideoDecode(stage, category);
    }(failures, stage, category, *s);
    return s;
}

TEST(PlaybackFailureRules, AnEndNearTheStartOfALongFileIsNoCompletion)
{
    // The cases fit two conditions that must both hold: less than half was played and more than 10
    // s remain. At 149 of 300 both do. At 1 of 12 the half is 6 and 11 s remain, so it is early;
    // at 5 of 12 only 7 s remain, so it is not. Unknown, infinite or NaN values give false.
    const struct {
        double position, duration;
        bool early;
    } cases[] = {
        {0.34, 300, true}, // a file cut short after its first frames
        {149, 300, true},
        {150, 300, false}, // past half way a short end may be an estimated duration
        {295, 300, false},
        {1, 12, true},
        {5, 12, false}, // within the last 10 s
        {0, 0, false}, // no duration known
        {std::nan(""), 300, false},
        {0, std::numeric_limits<double>::infinity(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(endedBeforeItsEnd(c.position, c.duration), c.early) << c.position << " of " << c.duration;
}

TEST_F(PlaybackFailuresTest, AnEarlyEndIsADecodeFailureThatStopsTheScreenOnlyWhenNothingPlayed)
{
    const struct {
        const char *name;
        bool nothingPlayed;
        std::optional<std::pair<QString, QString>> errorLine;
        const char *errorName;
        int stops;
    } cases[] = {
        {"cut right after its start", true, std::pair{u"ffmpeg/video"_qs, u"h264: Invalid NAL unit size"_qs},
         "mpv_error", 1},
        {"cut after some minutes", false, std::nullopt, "ended_early", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture, so the records of the first must be cleared before the
        // second. The failures object is made anew as well, since it remembers which stages it has
        // reported.
        events.clear();
        stops = 0;
        player.durationNow = 300;
        auto failures = make();
        if (c.errorLine)
            failures->noteErrorLog(c.errorLine->first, c.errorLine->second);
        failures->endedEarly(c.nothingPlayed);
        EXPECT_EQ(failures->banner(), UiText::playbackError());
        // Checked before the repeated call below, so it counts the stops of a single early end.
        EXPECT_EQ(stops, c.stops);
        runClockUntil([&] { return !events.empty(); });
        // A second early end (played again from the start) is not reported again.
        failures->endedEarly(c.nothingPlayed);
        // Runs the full virtual minute, giving a wrongly repeated event time to show up before the
        // count is taken.
        runClockUntil([] { return false; });
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, u"app_playback_failed"_qs);
        EXPECT_EQ(events[0].get("stage"), u"decode"_qs);
        // A logged error line decides the name: with one the event says mpv_error, without one it
        // falls back to ended_early.
        EXPECT_EQ(events[0].get("errorName"), QString::fromLatin1(c.errorName));
        EXPECT_EQ(events[0].get("durationKnown"), true);
    }
}

TEST_F(PlaybackFailuresTest, ADecoderErrorWithoutADurationGivesUpAfterTwentySeconds)
{
    auto failures = make();
    auto settling = startSettling(*failures, u"open"_qs, u"hwdec_failed"_qs);
    // Stops one poll short of the limit: 20000 - 250 = 19750 ms. The checks that follow prove that
    // the banner waits for the full time.
    clock.advance(playback_failure::kDurationWaitMs - playback_failure::kPollMs);
    QCoreApplication::processEvents();
    EXPECT_FALSE(failures->banner()) << "no banner at once";
    EXPECT_FALSE(settling->outcome);
    runClockUntil([&] { return settling->outcome.has_value(); });
    EXPECT_EQ(settling->outcome, VideoDecodeAfterError::pending);
    EXPECT_EQ(failures->banner(), UiText::playbackError());
    EXPECT_TRUE(failures->openErrored());
    // No duration was ever known, so the wait for a picture did not begin and there is no decode
    // outcome to record.
    EXPECT_TRUE(marksNamed("video_decode").empty());
    // The event waits for the file's facts and may arrive after the outcome, hence the wait here
    // instead of a direct check.
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0].name, u"app_playback_failed"_qs);
    EXPECT_EQ(events[0].get("stage"), u"open"_qs);
    EXPECT_EQ(events[0].get("errorName"), u"hwdec_failed"_qs);
    EXPECT_EQ(events[0].get("durationKnown"), false);
    EXPECT_EQ(events[0].get("container"), u"mkv"_qs);
    EXPECT_EQ(events[0].get("videoCodec"), u"hevc"_qs);
    EXPECT_EQ(events[0].get("audioCodec"), u"aac"_qs);
    EXPECT_FALSE(failures->settling());
}

TEST_F(PlaybackFailuresTest, NoDecoderForTheVideoPlaysTheSoundAndResumesWhereItWas)
{
    auto failures = make();
    player.durationNow = 100;
    player.positionNow = 42.5;
    // Deliberately different from the position: the reload must prefer the 42.5 s that was reached
    // over this older resume point.
    resumeAt = 10;
    // Moves the stage from open to decode, which failures->stage() hands to the settling below and
    // the event reports at the end.
    failures->durationSeen();
    // The reload has to wait for the player to let go of the file: two reads find it busy and the
    // third allows the reopening.
    player.idleReplies = {u"no"_qs, u"no"_qs, u"yes"_qs};
    player.reloadDuration = 100;

    auto settling = startSettling(*failures, failures->stage(), u"video_codec_unsupported"_qs);
    runClockUntil([&] { return settling->outcome.has_value(); });
    EXPECT_EQ(settling->outcome, VideoDecodeAfterError::failed);
    EXPECT_TRUE(failures->audioOnly());
    EXPECT_FALSE(failures->banner());
    const auto decode = marksNamed("video_decode");
    // The lost picture and the successful reload are two separate marks, in this order.
    ASSERT_EQ(decode.size(), 2u);
    EXPECT_EQ(decode[0].get("outcome"), u"failed"_qs);
    EXPECT_EQ(decode[0].get("error"), u"video_codec_unsupported"_qs);
    EXPECT_EQ(decode[1].get("outcome"), u"audio_only"_qs);
    EXPECT_EQ(player.writes, (std::vector<std::pair<QString, QString>>{{u"vid"_qs, u"no"_qs}}));
    EXPECT_EQ(player.opened, std::vector<QString>{u"file:///videos/film.mkv"_qs});
    EXPECT_EQ(player.seeks, std::vector<double>{42.5});
    EXPECT_EQ(markedPositions, std::vector<double>{42.5});
    // The seek is published as a future, and it has to be completed once the reload is through;
    // otherwise whoever awaits it would hang.
    ASSERT_TRUE(failures->pendingSeek());
    EXPECT_TRUE(failures->pendingSeek()->isCompleted());
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0].get("stage"), u"decode"_qs);
    EXPECT_EQ(events[0].get("durationKnown"), true);
}

TEST_F(PlaybackFailuresTest, APlayerThatEndedTheFileOverTheDecoderPlaysTheSoundAlone)
{
    auto failures = make();
    // Set as a fixed property and not as a queue, because the settling itself polls idleness while
    // no duration is known and the number of reads does not matter here.
    player.properties[u"idle-active"_qs] = u"no"_qs;
    player.reloadDuration = 8;
    auto settling = startSettling(*failures, u"open"_qs, u"video_codec_unsupported"_qs);
    clock.advance(1000);
    QCoreApplication::processEvents();
    // Idleness ends the wait early. After 1 s the player is still busy, so nothing is decided,
    // although the limit of 20 s is far away.
    EXPECT_FALSE(settling->outcome);
    player.properties[u"idle-active"_qs] = u"yes"_qs; // the player gave the file up
    runClockUntil([&] { return settling->outcome.has_value(); });
    EXPECT_EQ(settling->outcome, VideoDecodeAfterError::failed);
    EXPECT_TRUE(failures->audioOnly());
    EXPECT_FALSE(failures->banner());
    EXPECT_EQ(player.writes, (std::vector<std::pair<QString, QString>>{{u"vid"_qs, u"no"_qs}}));
    EXPECT_EQ(player.opened.size(), 1u);
    EXPECT_EQ(marksNamed("video_decode").back().get("outcome"), u"audio_only"_qs);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0].get("stage"), u"open"_qs);
    // The reload found 8 s, but the player's own duration is still 0 and the failure belongs to
    // the open stage, so the event says the duration was not known.
    EXPECT_EQ(events[0].get("durationKnown"), false);

    // Without a video track the player's idleness says nothing about the picture.
    auto other = make();
    // The idle reply is still "yes" from the first half, so if idleness were consulted here, the
    // outcome would be there within the 2 s below.
    hasVideoTrack = false;
    auto waiting = startSettling(*other, u"open"_qs, u"hwdec_failed"_qs);
    clock.advance(2000);
    QCoreApplication::processEvents();
    EXPECT_FALSE(waiting->outcome);
    other.reset();
    // The coroutine writes its outcome into the Settling. Running it to its end here makes sure
    // that happens while the object still exists.
    runClockUntil([&] { return waiting->outcome.has_value(); });
}

TEST_F(PlaybackFailuresTest, APictureWithinFourSecondsRecovers)
{
    auto failures = make();
    player.durationNow = 60;
    player.properties[u"current-tracks/video/id"_qs] = u"1"_qs; // the track is still being set up
    auto settling = startSettling(*failures, u"decode"_qs, u"hwdec_failed"_qs);
    // A second decoder error meanwhile starts nothing.
    auto second = startSettling(*failures, u"decode"_qs, u"video_codec_unsupported"_qs);
    // The answer is there without any clock step: one settling runs at a time, and a further call
    // returns pending at once without replacing the first error.
    EXPECT_EQ(second->outcome, VideoDecodeAfterError::pending);
    // Still inside the 4 s limit, with 1 s left for the picture to appear.
    clock.advance(3000);
    QCoreApplication::processEvents();
    EXPECT_FALSE(settling->outcome);
    // A width above zero is the sign of a decoded picture; the track id alone was not enough to
    // count as recovered.
    player.width = 1280;
    runClockUntil([&] { return settling->outcome.has_value(); });
    EXPECT_EQ(settling->outcome, VideoDecodeAfterError::recovered);
    ASSERT_EQ(marksNamed("video_decode").size(), 1u);
    EXPECT_EQ(marksNamed("video_decode")[0].get("outcome"), u"recovered"_qs);
    QCoreApplication::processEvents();
    // A recovered picture is no failure, so only the mark is left and nothing is reported.
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(failures->audioOnly());
}

TEST_F(PlaybackFailuresTest, NeitherPictureNorVerdictAfterFourSecondsStaysPending)
{
    auto failures = make();
    player.durationNow = 60;
    player.properties[u"current-tracks/video/id"_qs] = u"1"_qs;
    auto settling = startSettling(*failures, u"decode"_qs, u"hwdec_failed"_qs);
    // One poll before the limit: 4000 - 250 = 3750 ms.
    clock.advance(playback_failure::kPictureWaitMs - playback_failure::kPollMs);
    QCoreApplication::processEvents();
    EXPECT_FALSE(settling->outcome);
    runClockUntil([&] { return settling->outcome.has_value(); });
    EXPECT_EQ(settling->outcome, VideoDecodeAfterError::pending);
    // With a known duration the undecided end is recorded as a mark, unlike the run without a
    // duration, which leaves none.
    EXPECT_EQ(marksNamed("video_decode")[0].get("outcome"), u"pending"_qs);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0].get("stage"), u"decode"_qs);
    EXPECT_FALSE(failures->audioOnly());
    // Only a failed verdict leads to the audio-only reload; an undecided one leaves the running
    // file alone.
    EXPECT_TRUE(player.opened.empty());
}

TEST_F(PlaybackFailuresTest, TheReloadGivesUpSilentlyWhenThePlayerNeverIdles)
{
    auto failures = make();
    player.durationNow = 60;
    // Twelve replies are more than the 8 reads allowed, so the count below shows the limit at work
    // and not a queue that ran dry.
    player.idleReplies = std::deque<QString>(12, u"no"_qs);
    auto settling = startSettling(*failures, u"decode"_qs, u"video_codec_unsupported"_qs);
    runClockUntil([&] { return settling->outcome.has_value(); });
    EXPECT_EQ(settling->outcome, VideoDecodeAfterError::failed);
    EXPECT_EQ(std::count(player.reads.begin(), player.reads.end(), u"idle-active"_qs), playback_failure::kIdleReads);
    // Turning the video off comes after the idle wait, so giving up leaves the player untouched.
    EXPECT_TRUE(player.writes.empty());
    EXPECT_EQ(marksNamed("video_decode").size(), 1u) << "no audio-only metric";
    EXPECT_TRUE(failures->audioOnly()) << "the notice stays";
}

TEST_F(PlaybackFailuresTest, TheReloadSeeksTheResumePointOnlyWellBeforeTheEnd)
{
    // With a length of 100 s, a resume point of 95 is too close to the end and the sound starts
    // from the beginning, while 80 is sought.
    for (auto [resume, expected] :
         {std::pair{95.0, std::vector<double>{}}, std::pair{80.0, std::vector<double>{80.0}}}) {
        ScriptedPlayer fresh;
        // Assigned in place, because the failures object works on this very player. It clears the
        // seeks and replies of the previous round.
        player = fresh;
        marks.clear();
        auto failures = make();
        player.durationNow = 100;
        // At position 0 there is no progress to go back to, so the stored resume point is used.
        player.positionNow = 0;
        resumeAt = resume;
        player.idleReplies = {u"yes"_qs};
        player.reloadDuration = 100;
        auto settling = startSettling(*failures, u"decode"_qs, u"video_codec_unsupported"_qs);
        runClockUntil([&] { return settling->outcome.has_value(); });
        EXPECT_EQ(player.seeks, expected) << resume;
        EXPECT_EQ(marksNamed("video_decode").back().get("outcome"), u"audio_only"_qs);
    }
}

TEST_F(PlaybackFailuresTest, AFailingReloadShowsTheBannerInstead)
{
    auto failures = make();
    player.durationNow = 60;
    // The very first idle read of the reload throws, so the failure happens before anything was
    // written or opened.
    player.refuse.insert(u"idle-active"_qs);
    auto settling = startSettling(*failures, u"decode"_qs, u"video_codec_unsupported"_qs);
    runClockUntil([&] { return settling->outcome.has_value(); });
    const auto decode = marksNamed("video_decode");
    ASSERT_EQ(decode.size(), 2u);
    EXPECT_EQ(decode[1].get("outcome"), u"audio_only_failed"_qs);
    // The mark carries the name of the exception that ended the reload.
    EXPECT_TRUE(decode[1].has("name"));
    // The sound-only notice is taken back, since no sound is playing either, and the general
    // banner takes its place.
    EXPECT_FALSE(failures->audioOnly());
    EXPECT_EQ(failures->banner(), UiText::playbackError());
}

TEST_F(PlaybackFailuresTest, ASettlingOutlivedByItsScreenRecordsNothing)
{
    auto failures = make();
    auto settling = startSettling(*failures, u"open"_qs, u"hwdec_failed"_qs);
    clock.advance(1000);
    // The screen goes while the settling is suspended. When the clock wakes it, it must notice
    // this, answer pending and call no hook.
    failures.reset();
    runClockUntil([&] { return settling->outcome.has_value(); });
    EXPECT_EQ(settling->outcome, VideoDecodeAfterError::pending);
    EXPECT_TRUE(marks.empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(PlaybackFailuresTest, AFailedStartReportsOnceAndNamesTheSettlingsError)
{
    auto failures = make();
    auto settling = startSettling(*failures, u"open"_qs, u"hwdec_failed"_qs);
    failures->initializationFailed(u"duration_closed"_qs, std::make_exception_ptr(std::runtime_error("x")));
    failures->initializationFailed(u"initialization"_qs);
    // Each failed start stops the screen and leaves its own mark; only the event is limited to one
    // per stage.
    EXPECT_EQ(stops, 2);
    const auto errors = marksNamed("playback_error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].get("stage"), u"duration_closed"_qs);
    EXPECT_TRUE(errors[0].has("name"));
    // The second call passed no exception, so there is no name to record.
    EXPECT_FALSE(errors[1].has("name"));
    EXPECT_EQ(failures->banner(), UiText::playbackError());
    ASSERT_TRUE(test::waitUntil([&] { return !events.empty(); }));
    // Gives a second event the chance to arrive before the exact count.
    QCoreApplication::processEvents();
    ASSERT_EQ(events.size(), 1u);
    // The decoder error that was still settling is closer to the cause than duration_closed, so it
    // names the event.
    EXPECT_EQ(events[0].get("errorName"), u"hwdec_failed"_qs);
    EXPECT_EQ(failures->failuresReported(), QSet<QString>{u"open"_qs});
}

TEST_F(PlaybackFailuresTest, FactsJoinTheEventAndOverwriteItsProperties)
{
    // The container overlaps with a property of the event and is replaced there: mkv becomes
    // patched. The size is new and is appended, which is why it comes last.
    facts = MetricProps{{u"fileOrigin"_qs, u"path"_qs}, {u"container"_qs, u"patched"_qs}, {u"sizeMiB"_qs, 3}};
    auto failures = make();
    test::runTask(failures->trackPlaybackFailed(u"decode"_qs, u"decode_failed"_qs, true));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("container"), u"patched"_qs);
    EXPECT_EQ(events[0].get("sizeMiB"), 3);
    EXPECT_EQ(events[0].props.back().first, u"sizeMiB"_qs);

    // Facts that fail leave the properties alone.
    auto failing = make(u"/videos/b.mp4"_qs);
    // Only two hooks are filled, so this also covers an event sent without codec hooks.
    PlaybackFailureHooks hooks;
    hooks.track = [this](const QString &n, const MetricProps &p) { events.push_back({n, p}); };
    hooks.fileFacts = [](QString, QString) -> QCoro::Task<MetricProps> {
        throw std::runtime_error("no facts");
        // Not reached, but a co_return makes the lambda a coroutine. Without it the exception
        // would leave the call itself and not the awaited task.
        co_return MetricProps{};
    };
    PlaybackFailures bare(u"/videos/b.mp4"_qs, u"file:///videos/b.mp4"_qs, player, hooks, clock);
    test::runTask(bare.trackPlaybackFailed(u"open"_qs, u"open_failed"_qs, false));
    ASSERT_EQ(events.size(), 2u);
    // The event is still sent with its basic properties; failing facts cost only the fields they
    // would have added.
    EXPECT_EQ(events[1].get("source"), u"local"_qs);
    EXPECT_FALSE(events[1].has("fileOrigin"));
}

TEST_F(PlaybackFailuresTest, FilesThatAreNoMediaChangeTheBanner)
{
    QTemporaryDir dir;
    // The file is closed when f goes out of scope, so its content is on disk before the path is
    // used.
    auto write = [&](const QString &name, const QByteArray &content) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return dir.filePath(name);
    };
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") + QByteArray(64, '\0');
    struct Case {
        QString path;
        bool notMedia;
    };
    // The content outranks a video's extension: a web page named .mp4 and an image named .mkv are
    // both recognised. For plain text the extension decides, which is why the same bytes give
    // different results as .txt and as .mp4.
    const std::vector<Case> cases = {
        {write(u"page.mp4"_qs, "\n<!DOCTYPE html><html><body>Not found</body></html>"), true},
        {write(u"poster.mkv"_qs, png), true},
        {write(u"notes.txt"_qs, "just some notes"), true},
        // Plain text under a video's name has no header that says so: the general message stays.
        {write(u"film.mp4"_qs, "just some notes"), false},
    };
    for (const Case &c : cases) {
        events.clear();
        // The player's own error: an unrecognised format before playback.
        PlaybackFailures fresh(c.path, c.path, player,
                               PlaybackFailureHooks{.track =
                                                        [this](const QString &n, const MetricProps &p) {
                                                            events.push_back({n, p});
                                                        }},
                               clock);
        // The banner has to be up before the event is tracked, because the facts only replace one
        // that is shown.
        fresh.setBanner(FailureBannerText::playbackError);
        test::runTask(fresh.trackPlaybackFailed(u"open"_qs, u"unrecognized_format"_qs, false));
        ASSERT_EQ(events.size(), 1u);
        // No fileFacts hook was given, so the class reads the real file by itself.
        EXPECT_EQ(events[0].get("fileOrigin"), u"path"_qs) << "the file's own facts";
        EXPECT_EQ(fresh.banner(), c.notMedia ? UiText::pickNotMediaFile() : UiText::playbackError())
            << c.path.toStdString();
    }

    // Once the user closed the banner there is nothing to change.
    PlaybackFailures closed(cases[0].path, cases[0].path, player, PlaybackFailureHooks{}, clock);
    closed.setBanner(std::nullopt);
    test::runTask(closed.trackPlaybackFailed(u"open"_qs, u"unrecognized_format"_qs, false));
    EXPECT_FALSE(closed.banner());
}

TEST_F(PlaybackFailuresTest, OnlyStallsOfASecondOrMoreAreRecorded)
{
    auto failures = make(u"/videos/Long Film.mkv"_qs);
    // Has four decimals on purpose: the mark rounds to milliseconds, giving 12.346.
    player.positionNow = 12.3456;
    player.buffered = 0.5;
    failures->bufferingStarted();
    clock.advance(800);
    // 800 ms is under the limit of 1000, so nothing is recorded, yet the stall is over and the
    // next one starts counting from zero.
    failures->markStall(true);
    EXPECT_TRUE(marksNamed("player_stall").empty());

    failures->bufferingStarted();
    clock.advance(2500);
    failures->markStall(true);
    failures->markStall(true); // nothing left to end
    ASSERT_EQ(marksNamed("player_stall").size(), 1u);
    const Recorded stall = marksNamed("player_stall")[0];
    EXPECT_EQ(stall.get("ms"), 2500);
    EXPECT_EQ(stall.get("ended"), true);
    EXPECT_DOUBLE_EQ(stall.get("position").toDouble(), 12.346);
    EXPECT_DOUBLE_EQ(stall.get("buffer").toDouble(), 0.5);
    EXPECT_EQ(stall.get("file"), u"Long Film.mkv"_qs);

    // The tab closes while buffering.
    failures->bufferingStarted();
    clock.advance(3000);
    failures->markStall(false);
    ASSERT_EQ(marksNamed("player_stall").size(), 2u);
    // The stall was cut off, not overcome, and is recorded with the time it had lasted until then.
    EXPECT_EQ(marksNamed("player_stall")[1].get("ended"), false);
    EXPECT_EQ(marksNamed("player_stall")[1].get("ms"), 3000);
}

TEST_F(PlaybackFailuresTest, TheDecoderInUseIsAskedOnceAtATimeAndAtMostEveryThreeSeconds)
{
    auto failures = make();
    // Keeps each decoder read open until the test completes it, which makes the in-flight state
    // visible.
    player.holdHwdec = true;
    player.properties[u"hwdec-current"_qs] = u"vaapi"_qs;
    auto hwdecReads = [&] { return std::count(player.reads.begin(), player.reads.end(), u"hwdec-current"_qs); };

    failures->readHwdecWhileStalled();
    EXPECT_EQ(hwdecReads(), 0) << "no playback report yet";
    // Zero played seconds is a report that playback has not moved, unlike the empty value before
    // it, and it allows the read.
    played = 0;
    failures->readHwdecWhileStalled();
    EXPECT_EQ(hwdecReads(), 1);
    // Longer than the 3 s spacing, so only the unfinished first read can hold the next one back.
    clock.advance(3500);
    failures->readHwdecWhileStalled();
    EXPECT_EQ(hwdecReads(), 1) << "one read in flight";
    player.hwdecHeld[0].complete();
    ASSERT_TRUE(test::waitUntil([&] { return failures->stallHwdec().has_value(); }));
    EXPECT_EQ(failures->stallHwdec(), u"vaapi"_qs);
    failures->readHwdecWhileStalled();
    // Allowed right after the first read finished: the spacing runs from the start of a read, here
    // 3500 ms ago, and not from its end.
    EXPECT_EQ(hwdecReads(), 2);
    player.hwdecHeld[1].complete();
    QCoreApplication::processEvents();
    // One millisecond short of the spacing, with no read in flight, so the time alone refuses this
    // one.
    clock.advance(2999);
    failures->readHwdecWhileStalled();
    EXPECT_EQ(hwdecReads(), 2);
    clock.advance(1);
    // The 3000 ms are now complete, so the refusal below can only come from the played time.
    played = 1.5;
    failures->readHwdecWhileStalled();
    EXPECT_EQ(hwdecReads(), 2) << "time has been played";

    const LocalStallState state = failures->localStallState();
    EXPECT_EQ(state.hwdec, u"vaapi"_qs);
    EXPECT_FALSE(state.durationKnown);
}

TEST_F(PlaybackFailuresTest, AKnownFixIsShownAfterTheCurrentEventAndNotInFullScreen)
{
    FailureFixes fixes(clock);
    // Finds a fix for whatever code is asked, so what is shown or held back below depends on the
    // screen's own rules.
    fixes.setLookup([](const QString &code, const std::optional<QString> &, const std::optional<QString> &) {
        return std::optional<UpdateFix>(UpdateFix{code, u"1.2.0"_qs, std::nullopt, std::nullopt});
    });
    auto failures = make();
    // The failures object is the context of the connection, so Qt drops it when that object is
    // destroyed and the lambda cannot run on a dead screen.
    QObject::connect(&fixes, &ChangeNotifier::changed, failures.get(), [&] { failures->onFailureFix(fixes); });

    fixes.failed(true, u"decode_failed"_qs, u"local"_qs);
    EXPECT_TRUE(shownFixes.empty()) << "not inside the change notification";
    ASSERT_TRUE(test::waitUntil([&] { return !shownFixes.empty(); }));
    EXPECT_EQ(shownFixes, std::vector<QString>{u"decode_failed"_qs});
    // Showing a fix also uses it up, so a later change does not show it again.
    EXPECT_FALSE(fixes.pending());

    fullscreen = true;
    fixes.failed(true, u"other_failure"_qs, u"local"_qs);
    // The showing is deferred to the event loop, so a few rounds are needed before its absence
    // means anything.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(shownFixes.size(), 1u);

    fullscreen = false;
    // Full screen is off again, so the source "web" is what keeps this one from being shown.
    fixes.failed(true, u"remote_failure"_qs, u"web"_qs);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(shownFixes.size(), 1u) << "only fixes of local playback";
}

TEST(PlaybackFailureHelpers, SmallRules)
{
    EXPECT_TRUE(isVideoDecoderInitError(u"video_codec_unsupported"_qs));
    EXPECT_TRUE(isVideoDecoderInitError(u"hwdec_failed"_qs));
    EXPECT_FALSE(isVideoDecoderInitError(u"audio_codec_unsupported"_qs));
    // One character over the limit of 120 is cut off, while shorter text comes back unchanged.
    EXPECT_EQ(clipFailureText(QString(121, u'x')).size(), 120);
    EXPECT_EQ(clipFailureText(u"short"_qs), u"short"_qs);
    const auto upper = [](const QString &s) { return s.toUpper(); };
    EXPECT_FALSE(trackCodec(std::nullopt, upper));
    // An empty codec name is treated like a missing one, so the event gets no blank value.
    EXPECT_FALSE(trackCodec(QString(), upper));
    EXPECT_EQ(trackCodec(u"h264"_qs, upper), u"H264"_qs);

    // The error stream: error and fatal lines, but not the sound drivers tried one after another
    // on a machine without sound (the player's own verdict on the audio device still counts).
    struct Line {
        const char *level, *prefix;
        bool counts;
    };
    // The sound drivers match as "ao" itself or "ao/" with a driver behind it. The prefix "aot"
    // merely begins with the same letters and still counts, so a plain starts-with test on "ao"
    // would be wrong.
    const Line lines[] = {
        {"error", "cplayer", true}, {"fatal", "ffmpeg/demuxer", true},
        {"error", "vd", true},      {"error", "ao/alsa", false},
        {"error", "ao", false},     {"warn", "cplayer", false},
        {"info", "cplayer", false}, {"error", "aot", true},
    };
    for (const Line &line : lines)
        EXPECT_EQ(isPlaybackErrorLine(QString::fromLatin1(line.level), QString::fromLatin1(line.prefix)), line.counts)
            << line.level << " " << line.prefix;
}

} // namespace
} // namespace vx
