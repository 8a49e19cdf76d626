// The session's model as the player sees it: the tick's handling of seeks and window changes, the
// cue lookups with their cache, the abandon report, and what a stopped or disposed session does.
#include "tests/translate/session_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vx;
using namespace vx::test;

namespace {

constexpr double kDuration = 95.0;

class TranslationSessionTest : public SessionTest {};

TEST_F(TranslationSessionTest, PhaseNamesForTelemetry)
{
    // The two spellings are not interchangeable: the window_done mark carries the member one, as
    // the no-speech test below shows.
    EXPECT_EQ(windowPhaseName(WindowPhase::noSpeech), QStringLiteral("no_speech"));
    EXPECT_EQ(windowPhaseMemberName(WindowPhase::noSpeech), QStringLiteral("noSpeech"));
    EXPECT_EQ(windowPhaseName(WindowPhase::submitting), QStringLiteral("submitting"));
    EXPECT_TRUE(isTerminalPhase(WindowPhase::gap));
    // A failed window is not terminal, which is why the harness's settled() tests for it
    // separately.
    EXPECT_FALSE(isTerminalPhase(WindowPhase::failed));
}

TEST_F(TranslationSessionTest, NormalPlaybackIntoTheNextWindowKeepsItsViewAndDropsTheOldOne)
{
    auto session = h.trackSession(kDuration);
    h.play(*session, 0.0, 29.75);
    // Window 1 starts while the playhead is still in window 0; waiting here ensures that it is
    // ready when the boundary is crossed.
    ASSERT_TRUE(h.tickUntil(*session, 29.75, true, [&] { return SessionHarness::settled(*session, 1); }));
    // A step of 0.25 seconds counts as playback, not as a seek, and 30.0 already belongs to window
    // 1.
    session->tick(true, 30.0);
    EXPECT_EQ(session->currentWindow(), 1);
    EXPECT_FALSE(session->windows().count(0));
    EXPECT_TRUE(session->windows().count(1));
    const auto reached = h.marksNamed(QStringLiteral("window_reached"));
    // Only the arrival in window 1 counts; starting out in window 0 leaves no mark.
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].value(QStringLiteral("window")).toLongLong(), 1);
    EXPECT_TRUE(reached[0].value(QStringLiteral("ready")).toBool());
    EXPECT_TRUE(session->cueCache().count(0)) << "within two windows of the playhead";
    // The view is gone, the cached cue is still displayed.
    EXPECT_EQ(session->cueAt(5.5), nullptr);
    ASSERT_TRUE(session->displayCueAt(5.5));
    EXPECT_EQ(session->displayCueAt(5.5)->text, QStringLiteral("de: line 1"));
    EXPECT_TRUE(session->hasTranslatedCues());
    // The cue the overlay paints ahead: the next to start, live or cached, never the one showing.
    const auto nextText = [&](double at) {
        const CuePtr next = session->nextDisplayCueAfter(at);
        return next ? next->text : QString();
    };
    // The lookup goes by start time, whichever window a cue comes from: after 22.5 the next start
    // is 35.0, and after exactly 35.0 it is 50.0. NaN finds nothing.
    EXPECT_EQ(nextText(5.5), QStringLiteral("de: line 2")) << "from the cache, before the live window";
    EXPECT_EQ(nextText(22.5), QStringLiteral("de: line 3")) << "from the live window";
    EXPECT_EQ(nextText(35.0), QStringLiteral("de: line 4")) << "not the cue starting there";
    EXPECT_EQ(nextText(std::numeric_limits<double>::quiet_NaN()), QString());
}

TEST_F(TranslationSessionTest, ASeekDropsTheViewsItLeavesAndStartsTheTargetAfterTheSettle)
{
    auto session = h.trackSession(kDuration);
    h.play(*session, 0.0, 12.0);
    ASSERT_TRUE(h.tickUntil(*session, 12.0, true, [&] { return SessionHarness::settled(*session, 1); }));

    // A jump from 12 to 80 changes the current window at once, to 80 / 30 = 2, but no run starts
    // until the small policy's settle of 150 ms has passed.
    session->tick(true, 80.0);
    EXPECT_EQ(session->currentWindow(), 2);
    EXPECT_TRUE(session->windows().empty()) << "views of 0 and 1 dropped, nothing started during the settle";
    const auto seeks = h.marksNamed(QStringLiteral("seek_detected"));
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].value(QStringLiteral("to")).toString(), QStringLiteral("80.00"));
    EXPECT_EQ(seeks[0].value(QStringLiteral("window")).toLongLong(), 2);
    EXPECT_EQ(h.attempt->recentJumps, (std::deque<int64_t>{2}));
    EXPECT_TRUE(h.marksNamed(QStringLiteral("window_reached")).empty()) << "a seek is not an arrival";
    // Dropping a view does not drop its cues: windows 0 and 1 are both within two of window 2.
    EXPECT_TRUE(session->cueCache().count(0));
    EXPECT_TRUE(session->cueCache().count(1));

    // Window 3 is started as well because the session is playing; it has no cues, but it still
    // settles.
    ASSERT_TRUE(h.tickUntil(*session, 80.0, true, [&] {
        return SessionHarness::settled(*session, 2) && SessionHarness::settled(*session, 3);
    }));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 2), WindowPhase::ready);
    // Window 1 has no view any more, so this cue comes from the cache.
    EXPECT_EQ(session->displayCueAt(35.5)->text, QStringLiteral("de: line 3"));
    EXPECT_EQ(h.attempt->seekCharged, 2) << "windows 2 and 3 were submitted at and right after the jump target";
}

// The screen tells a lost connection from the session: the first refused request says so, the
// first answer after it takes it back, whether the window was looking up or waiting on its job.
TEST_F(TranslationSessionTest, AServiceThatCannotBeReachedIsToldUntilItAnswersAgain)
{
    // The client keeps the address it was given at setup, so the service must come back on the
    // same port.
    const quint16 port = quint16(h.serviceUrl.port());
    h.service.stop();
    auto session = h.trackSession(kDuration);
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return session->serviceUnreachable(); }));
    // Refused connections are retried; they do not fail the window.
    EXPECT_FALSE(SessionHarness::settled(*session, 0));
    ASSERT_TRUE(h.service.start(port));
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 0), WindowPhase::ready);
    EXPECT_FALSE(session->serviceUnreachable());

    // Lost while the window waits on its job: the wait retries on, and says so meanwhile.
    SessionWindowScript running;
    // Long enough for the service to be stopped while the job is still unfinished. Window 2 is
    // used because window 0 has already settled.
    running.holdMs = 3000;
    h.service.setWindow(2, running);
    // Going from 1 to 61 is a seek, so the run starts only after the settle.
    ASSERT_TRUE(h.tickUntil(*session, 61.0, true,
                            [&] { return SessionHarness::phaseOf(*session, 2) == WindowPhase::waiting; }));
    EXPECT_FALSE(session->serviceUnreachable());
    h.service.stop();
    ASSERT_TRUE(h.tickUntil(*session, 61.0, true, [&] { return session->serviceUnreachable(); }));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 2), WindowPhase::waiting);
    ASSERT_TRUE(h.service.start(port));
    ASSERT_TRUE(h.tickUntil(*session, 61.0, true, [&] { return SessionHarness::settled(*session, 2); }));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 2), WindowPhase::ready);
    EXPECT_FALSE(session->serviceUnreachable());
}

TEST_F(TranslationSessionTest, ACueOfThePreviousWindowThatRunsIntoThisOneIsStillDisplayed)
{
    SessionWindowScript script;
    // The cue starts in window 0 and ends 1.5 seconds into window 1, which has no cue of its own
    // before 35.
    script.cues = std::vector<FakeCue>{{28.0, 31.5, QStringLiteral("crossing")}};
    h.service.setWindow(0, script);
    auto session = h.trackSession(kDuration);
    h.play(*session, 0.0, 30.5);
    EXPECT_FALSE(session->windows().count(0));
    // At 31.0 the live lookup has only the remaining views to search; the display lookup also
    // reaches the cached cues of window 0.
    EXPECT_EQ(session->cueAt(31.0), nullptr);
    ASSERT_TRUE(session->displayCueAt(31.0));
    EXPECT_EQ(session->displayCueAt(31.0)->text, QStringLiteral("crossing"));
}

TEST_F(TranslationSessionTest, TheCueCacheKeepsOnlyWindowsNearThePlayhead)
{
    auto session = h.trackSession(kDuration);
    // The harness waits at each window until it settles, so window 0 was translated and cached
    // before it fell out of range.
    h.play(*session, 0.0, 94.0, 0.5);
    EXPECT_EQ(session->currentWindow(), 3);
    // Seen from window 3, window 0 is three away and is dropped, while 1 and 2 are still in range.
    EXPECT_FALSE(session->cueCache().count(0));
    EXPECT_TRUE(session->cueCache().count(1));
    EXPECT_TRUE(session->cueCache().count(2));
    EXPECT_EQ(session->displayCueAt(5.5), nullptr) << "window 0 is more than two windows behind";
    EXPECT_EQ(session->displayCueAt(81.0)->text, QStringLiteral("de: line 6")) << "served from the cache";
}

TEST_F(TranslationSessionTest, CueLookupsAcrossCurrentNextAndCachedWindows)
{
    auto session = h.trackSession(kDuration);
    h.play(*session, 0.0, 12.0);
    // Both views must be there before the lookups, which cover the window under the playhead and
    // the one after it.
    ASSERT_TRUE(h.tickUntil(*session, 12.0, true, [&] { return SessionHarness::settled(*session, 1); }));
    // Current window's cue, then the next window's.
    const CuePtr first = session->cueAt(5.5);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, QStringLiteral("de: line 1"));
    const CuePtr ahead = session->cueAt(35.5);
    ASSERT_TRUE(ahead);
    EXPECT_EQ(ahead->text, QStringLiteral("de: line 3"));
    EXPECT_EQ(session->windowOf(first), session->windows().at(0));
    EXPECT_EQ(session->windowOf(ahead), session->windows().at(1));
    EXPECT_EQ(session->windowOf(std::make_shared<const Cue>(*first)), nullptr) << "identity, not equality";
    EXPECT_EQ(session->cueAt(8.0), nullptr);
    EXPECT_EQ(session->displayCueAt(std::numeric_limits<double>::quiet_NaN()), nullptr);
    EXPECT_EQ(session->displayCueAt(std::numeric_limits<double>::infinity()), nullptr);
    session->tick(true, std::numeric_limits<double>::quiet_NaN()); // ignored, no crash
    EXPECT_EQ(session->currentWindow(), 0);
}

TEST_F(TranslationSessionTest, ACueWithoutLettersOrDigitsIsNeverShown)
{
    SessionWindowScript script;
    script.cues = std::vector<FakeCue>{{1.0, 4.0, QStringLiteral("♪ … ♪")}, {5.0, 7.0, QStringLiteral("words")}};
    h.service.setWindow(0, script);
    auto session = h.trackSession(kDuration);
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    // The time 2.0 lies inside the first cue, so only its text can keep it hidden; the second cue
    // shows that the window itself has loaded.
    EXPECT_EQ(session->cueAt(2.0), nullptr);
    EXPECT_EQ(session->displayCueAt(2.0), nullptr);
    EXPECT_EQ(session->cueAt(6.0)->text, QStringLiteral("words"));
}

TEST_F(TranslationSessionTest, ANoSpeechWindowFinishesWithoutCues)
{
    SessionWindowScript script;
    script.noSpeech = true;
    h.service.setWindow(0, script);
    auto session = h.trackSession(kDuration);
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 0), WindowPhase::noSpeech);
    EXPECT_FALSE(session->hasTranslatedCues());
    const auto done = h.marksNamed(QStringLiteral("window_done"));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].value(QStringLiteral("phase")).toString(), QStringLiteral("noSpeech"));
    // Built from the same media id, target language and material id as the session's inputs; a
    // different key would find nothing.
    const auto key
        = offlineCaptionKey(h.mediaId, std::nullopt, QStringLiteral("de"), SessionHarness::trackMaterial(kDuration).id);
    // The entry can be read without a flush, although the store's clock has not moved. Absent and
    // empty mean different things, so they are checked apart.
    const auto stored = h.offline->window(key, 0);
    ASSERT_TRUE(stored.has_value()) << "an empty list: translated, no speech";
    EXPECT_TRUE(stored->empty());
}

TEST_F(TranslationSessionTest, ListenersHearTicksAndWindowChangesButNothingAfterDispose)
{
    auto session = h.trackSession(kDuration);
    int notified = 0;
    QObject::connect(session.get(), &ChangeNotifier::changed, [&] { ++notified; });
    session->tick(true, 1.0);
    EXPECT_GE(notified, 1);
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    session->dispose();
    // Reset after dispose, so that anything dispose itself announces is not counted against the
    // tick.
    notified = 0;
    session->tick(true, 2.0);
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(session->cueCache().empty());
    EXPECT_TRUE(session->disposed());
}

// A paused player ticks four times a second: a tick that changes nothing must not make every
// listener read the session again, only beat; a seek, the settle's end and playing again are heard.
TEST_F(TranslationSessionTest, APausedTickThatChangesNothingTellsNoOne)
{
    auto session = h.trackSession(kDuration);
    ASSERT_TRUE(h.tickUntil(*session, 25.0, false, [&] { return SessionHarness::settled(*session, 0); }));
    // A run may go on after its window has settled, and a late change from it would spoil the
    // count.
    ASSERT_TRUE(waitUntil([&] { return session->activeRuns() == 0; }));
    // One more tick takes in whatever the ended run left to notice, before the listeners are
    // attached.
    session->tick(false, 25.0);
    int notified = 0, beats = 0;
    QObject::connect(session.get(), &ChangeNotifier::changed, [&] { ++notified; });
    QObject::connect(session.get(), &TranslationSession::ticked, [&] { ++beats; });
    for (int i = 0; i < 20; ++i) {
        session->tick(false, 25.0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(beats, 20) << "the beat goes on for what keeps time while paused";

    session->tick(false, 70.0);
    // The jump is announced from within the tick, before the event loop runs again.
    EXPECT_EQ(notified, 1) << "the seek";
    ASSERT_TRUE(h.tickUntil(*session, 70.0, false, [&] { return session->windows().count(2) > 0; }));
    EXPECT_GE(notified, 2) << "the window under the playhead started after the settle";
    notified = 0;
    // No events are processed between these two ticks, so each must notify by itself: the first
    // resumes play, the second moves on.
    session->tick(true, 70.0);
    session->tick(true, 70.25);
    EXPECT_EQ(notified, 2) << "playing, every tick is heard";
    session->dispose();
    beats = 0;
    session->tick(false, 70.25);
    EXPECT_EQ(beats, 0) << "no beat after dispose";
}

TEST_F(TranslationSessionTest, TheAbandonReportDescribesTheCurrentWindowAndFreezesAtDispose)
{
    SessionWindowScript script;
    // The hold keeps the window in waiting while the live report is read and the session is
    // disposed.
    script.holdMs = 300;
    h.service.setWindow(0, script);
    auto session = h.trackSession(kDuration);
    // Views are made on ticks, and none has come yet.
    EXPECT_FALSE(h.attempt->abandonState().has_value()) << "no view yet";
    ASSERT_TRUE(
        h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::phaseOf(*session, 0) == WindowPhase::waiting; }));
    auto state = h.attempt->abandonState();
    ASSERT_TRUE(state.has_value());
    // The three leading entries have fixed places; a code may follow them, as the failed-window
    // test shows.
    ASSERT_GE(state->size(), 3);
    EXPECT_EQ((*state)[0].first, QStringLiteral("windowPhase"));
    EXPECT_EQ((*state)[0].second.toString(), QStringLiteral("waiting"));
    EXPECT_EQ((*state)[1].first, QStringLiteral("windowMs"));
    EXPECT_EQ((*state)[2].first, QStringLiteral("windowPhaseMs"));
    // The time in the phase is part of the time in the window, so it cannot be the greater.
    EXPECT_LE((*state)[2].second.toLongLong(), (*state)[1].second.toLongLong());

    session->dispose();
    EXPECT_EQ(h.attempt->abandonFacts().owner, nullptr) << "the frozen report belongs to no session";
    const auto atDispose = h.attempt->abandonState();
    ASSERT_TRUE(atDispose.has_value());
    EXPECT_EQ((*atDispose)[0].second.toString(), QStringLiteral("waiting"));
    // The held poll keeps the run going for a while; the report does not age with it.
    ASSERT_TRUE(waitUntil([&] { return session->activeRuns() == 0; }));
    // The comparison covers the millisecond entries too, which would have grown if the report were
    // still being computed.
    EXPECT_EQ(*h.attempt->abandonState(), *atDispose);
}

TEST_F(TranslationSessionTest, AFailedWindowIsReportedWithItsTelemetryCode)
{
    SessionWindowScript script;
    script.failedLookups = 1;
    script.failedLookupStatus = 401;
    script.failedLookupCode = QStringLiteral("unauthorized");
    h.service.setWindow(0, script);
    auto session = h.trackSession(kDuration);
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    // Asked of the session directly rather than through the attempt. The phase comes first and the
    // code last, and the code is the one the service sent.
    const auto state = session->abandonWindowState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->front().second.toString(), QStringLiteral("failed"));
    EXPECT_EQ(state->back().first, QStringLiteral("windowCode"));
    EXPECT_EQ(state->back().second.toString(), QStringLiteral("unauthorized"));
}

TEST_F(TranslationSessionTest, WhilePausedTheCurrentWindowRunsButTheNextNeverStarts)
{
    auto session = h.trackSession(kDuration);
    // At 25 seconds the next window is only five away; a playing session would already be
    // preparing it.
    ASSERT_TRUE(h.tickUntil(*session, 25.0, false, [&] { return SessionHarness::settled(*session, 0); }));
    for (int i = 0; i < 20; ++i) {
        session->tick(false, 25.0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_FALSE(session->windows().count(1));
    // A missing view could also be one that was dropped; the service's own count shows that no
    // lookup was sent.
    EXPECT_EQ(h.service.lookups(1), 0);
}

TEST_F(TranslationSessionTest, TheSessionClaimsItsRouteAndGivesItBack)
{
    auto session = h.trackSession(kDuration);
    // The claim is made at creation, before any tick. The harness uses the media id as the route
    // group, hence the key.
    EXPECT_TRUE(h.routeGate.hasRoute(h.mediaId));
    EXPECT_EQ(h.routeGate.generationOf(h.mediaId), 1);
    auto second = h.trackSession(kDuration);
    EXPECT_EQ(h.routeGate.generationOf(h.mediaId), 1) << "the same material joins the generation";
    session->dispose();
    second->dispose();
    // Both sessions share the route, so it can go only after both are disposed, and not
    // necessarily at once.
    EXPECT_TRUE(waitUntil([&] { return !h.routeGate.hasRoute(h.mediaId); }));
}

// Creation itself rejects these inputs, so a plain TEST with a harness whose service was never
// started is enough.
TEST(TranslationSessionInputs, AnAudioSessionNeedsTheExtractor)
{
    SessionHarness local;
    // The harness inputs have neither an extractor nor track material.
    EXPECT_THROW(TranslationSession::create(local.inputs(kDuration)), std::invalid_argument);
    TranslationSessionInputs noDuration = local.inputs(0.0);
    // Material is supplied so that the duration of zero is the only thing left to reject.
    noDuration.material = SessionHarness::trackMaterial(30);
    EXPECT_THROW(TranslationSession::create(std::move(noDuration)), WindowArgumentError);
}

} // namespace
