// A live session on the 95 s speech clip end to end: real extraction through headless player
// sessions, Ogg Opus on a worker, uploads over real sockets to the fake service (which decodes
// each one and checks its length), jobs, cues, seeks and the offline captions.
#include "tests/translate/session_harness.h"

#include "src/audio/audio_extractor.h"

#include "tests/support/fixtures.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

using namespace vx;
using namespace vx::test;

namespace {

constexpr double kDuration = 95.0;
// The last tick is 94.75, one 0.25 step short of the end, so playback never asks for a position at
// or past the clip's duration.
constexpr double kLastPosition = kDuration - 0.25;

// Two cues per window, at 2–6 s and 16–20 s into it.
std::vector<FakeCue> scriptedCues(int64_t window, const QString &tgtLang)
{
    // Windows are laid out every 30 s, so window 2 gets cues at 62–66 and 76–80. The text carries
    // the window number and a or b, which makes it unique across the clip and lets playAll use it
    // as a key. For window 3 the cues are 92–96 and 106–110, so the first outlives the 95 s clip
    // and the second starts after it.
    const double start = double(window) * 30.0;
    return {
        FakeCue{start + 2.0, start + 6.0, QStringLiteral("%1 w%2 a").arg(tgtLang).arg(window)},
        FakeCue{start + 16.0, start + 20.0, QStringLiteral("%1 w%2 b").arg(tgtLang).arg(window)},
    };
}

class SessionAudioTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        VX_REQUIRE_FIXTURE("speech.mp4");
        ASSERT_TRUE(scratch.isValid());
        extractor = AudioExtractor::create(scratch.path(), {}, {});
        h.service.setCueScenario(scriptedCues);
    }

    // Each call builds a fresh session on the same extractor and harness, so marks and uploads
    // from several sessions in one test add up in h.
    std::shared_ptr<TranslationSession> audioSession()
    {
        TranslationSessionInputs in = h.inputs(kDuration);
        in.extractor = extractor;
        in.source = QFileInfo(fixturePath(QStringLiteral("speech.mp4"))).absoluteFilePath();
        return h.keep(TranslationSession::create(std::move(in)));
    }

    // Plays the whole clip and notes, for every cue text shown, the positions it was shown at.
    std::map<QString, std::set<double>> playAll(TranslationSession &session)
    {
        // The sets are ordered, so the first and last elements are the earliest and latest ticks
        // at which a cue was shown.
        std::map<QString, std::set<double>> shown;
        h.play(session, 0.0, kLastPosition, 0.25, [&](double position) {
            if (const CuePtr cue = session.cueAt(position))
                shown[cue->text].insert(position);
        });
        return shown;
    }

    // The ASSERT inside returns from this helper only; the calling test carries on after a missing
    // cue.
    void expectEveryScriptedCueShown(const std::map<QString, std::set<double>> &shown) const
    {
        for (int64_t window = 0; window < 4; ++window) {
            for (const FakeCue &cue : scriptedCues(window, QStringLiteral("de"))) {
                if (cue.start > kLastPosition)
                    continue; // past the end of the clip
                SCOPED_TRACE(cue.text.toStdString());
                const auto it = shown.find(cue.text);
                ASSERT_NE(it, shown.end()) << "never shown";
                // A cue covers its start but not its end. These two bounds catch a cue shown too
                // early or too late, while the tick count below catches gaps between them.
                EXPECT_GE(*it->second.begin(), cue.start);
                EXPECT_LT(*it->second.rbegin(), cue.end);
                size_t ticks = 0;
                // Steps of 0.25 add up exactly in a double, so this loop hits the same positions
                // as playback. A cue at 2–6 gives 16 ticks, 2.0 to 5.75; the one at 92–96 gives
                // only 12, because the clip cuts it off at 94.75.
                for (double p = 0; p <= kLastPosition; p += 0.25)
                    ticks += p >= cue.start && p < cue.end;
                EXPECT_EQ(it->second.size(), ticks) << "shown at every tick from its start to its end";
            }
        }
    }

    QString offlineKey() const
    {
        return offlineCaptionKey(h.mediaId, std::nullopt, QStringLiteral("de"), std::nullopt);
    }

    // Declared before the extractor, so the fixture drops its own reference to the extractor
    // before the directory is deleted.
    QTemporaryDir scratch;
    std::shared_ptr<AudioExtractor> extractor;
};

TEST_F(SessionAudioTest, PlayingTheClipUploadsEveryWindowOnceAndShowsTheScriptedCues)
{
    auto session = audioSession();
    const auto shown = playAll(*session);

    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(h.service.refusals().empty()) << h.service.refusals().front().toStdString();
    const auto &uploads = h.service.uploads();
    // This has to stop the test on a mismatch, as the loop below indexes arrays of four entries.
    ASSERT_EQ(uploads.size(), 4u);
    // The audio reaches 7 s before and 2 s after each 30 s window, clamped to the clip. Window 1
    // covers 30–60 and sends 23–62; window 0 cannot start below 0, and window 3 would run from 83
    // to 122 but stops at 95.
    const double starts[] = {0, 23, 53, 83};
    const double ends[] = {32, 62, 92, 95};
    for (size_t i = 0; i < uploads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uploads[i].window, int64_t(i));
        EXPECT_DOUBLE_EQ(uploads[i].audioStart, starts[i]);
        EXPECT_DOUBLE_EQ(uploads[i].audioEnd, ends[i]);
        EXPECT_EQ(uploads[i].sourceHost, QStringLiteral("lp"));
    }
    int ready = 0;
    for (const Mark &done : h.marksNamed(QStringLiteral("window_done")))
        ready += done.value(QStringLiteral("phase")).toString() == QLatin1String("ready");
    EXPECT_EQ(ready, 4);
    expectEveryScriptedCueShown(shown);

    EXPECT_EQ(h.audioGate.holds(), 0) << "every hold was released";
    EXPECT_EQ(h.attempt->audioTimings.size(), 4u);
    // A timing without an upload size counts as 0 and fails too.
    for (const auto &timing : h.attempt->audioTimings)
        EXPECT_GT(timing.uploadBytes.value_or(0), 0);
    EXPECT_EQ(h.marksNamed(QStringLiteral("encoded")).size(), 4u);
    EXPECT_EQ(h.marksNamed(QStringLiteral("extracted")).size(), 4u);
}

TEST_F(SessionAudioTest, ASeekLeavesFinishedWindowsToTheCacheAndStartsTheTargetAfterTheSettle)
{
    auto session = audioSession();
    h.play(*session, 0.0, 12.0);
    // Playback stays at 12 s, inside window 0, until window 1 has been prepared ahead of it.
    // Settled alone does not prove success, so the phases are asserted next.
    ASSERT_TRUE(h.tickUntil(*session, 12.0, true, [&] { return SessionHarness::settled(*session, 1); }));
    ASSERT_EQ(SessionHarness::phaseOf(*session, 0), WindowPhase::ready);
    ASSERT_EQ(SessionHarness::phaseOf(*session, 1), WindowPhase::ready);

    // Baselines taken before the seek let the checks below look only at what happened after it.
    const size_t uploadsBefore = h.service.uploads().size();
    const size_t marksBefore = h.marks.size();
    // One tick at 80 s is the seek: it lands in window 2, which covers 60–90. The checks that
    // follow must see the state right after this single tick, before more ticks let the seek
    // settle.
    session->tick(true, 80.0);
    EXPECT_FALSE(session->windows().count(0));
    EXPECT_FALSE(session->windows().count(1));
    EXPECT_FALSE(session->windows().count(2)) << "nothing starts while the seek settles";
    EXPECT_TRUE(session->cueCache().count(0));
    EXPECT_TRUE(session->cueCache().count(1));
    EXPECT_TRUE(h.offline->window(offlineKey(), 0).has_value());
    EXPECT_TRUE(h.offline->window(offlineKey(), 1).has_value());

    ASSERT_TRUE(h.tickUntil(*session, 80.0, true, [&] { return SessionHarness::settled(*session, 2); }));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 2), WindowPhase::ready);
    // The next window starts on the prefetch fallback while the target still runs, so the two
    // uploads may land in either order; what counts is that the target went first and the
    // finished windows were never sent again.
    std::vector<int64_t> started;
    for (size_t i = marksBefore; i < h.marks.size(); ++i)
        if (h.marks[i].name == QLatin1String("window_start"))
            started.push_back(h.marks[i].value(QStringLiteral("window")).toLongLong());
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.front(), 2);
    // A multiset keeps duplicates, so a second upload of window 2 would show up as a count of 2.
    // Window 3 may also be present and is not checked.
    std::multiset<int64_t> sent;
    for (size_t i = uploadsBefore; i < h.service.uploads().size(); ++i)
        sent.insert(h.service.uploads()[i].window);
    EXPECT_EQ(sent.count(2), 1u);
    EXPECT_EQ(sent.count(0), 0u);
    EXPECT_EQ(sent.count(1), 0u);
    // 3 s lies in window 0's first cue, 2–6, although that window has left windows(). 77 s lies in
    // window 2's second cue, 76–80.
    EXPECT_EQ(session->displayCueAt(3.0)->text, QStringLiteral("de w0 a")) << "served from the cache";
    EXPECT_EQ(session->cueAt(77.0)->text, QStringLiteral("de w2 b"));
}

TEST_F(SessionAudioTest, WithTheServiceGoneASecondRunIsServedFromTheOfflineCaptions)
{
    auto first = audioSession();
    playAll(*first);
    ASSERT_EQ(h.service.uploads().size(), 4u);
    // The flush comes before the store is replaced, since the second run can only find captions
    // that have reached the disk.
    h.offline->flush();
    first->dispose();

    h.service.stop();
    // A new store reads what the first run left on disk.
    h.offline = std::make_shared<OfflineCaptions>(h.dir.path() + QStringLiteral("/offline-captions"), h.offlineClock);
    // Marks from both runs collect in the same list, so the second run is judged by the count not
    // growing.
    const size_t extractedBefore = h.marksNamed(QStringLiteral("extracted")).size();
    auto second = audioSession();
    const auto shown = playAll(*second);

    const auto offline = h.marksNamed(QStringLiteral("offline_window"));
    // Four in total also shows that the first run, with the service up, never fell back to offline
    // captions.
    ASSERT_EQ(offline.size(), 4u);
    for (const Mark &mark : offline) {
        EXPECT_EQ(mark.value(QStringLiteral("code")).toString(), QStringLiteral("network_error"));
        // Window 3 counts two cues as well: the one at 106–110 is stored although playback never
        // reaches it.
        EXPECT_EQ(mark.value(QStringLiteral("cues")).toLongLong(), 2);
    }
    EXPECT_EQ(h.marksNamed(QStringLiteral("extracted")).size(), extractedBefore) << "nothing extracted offline";
    expectEveryScriptedCueShown(shown);
}

} // namespace
