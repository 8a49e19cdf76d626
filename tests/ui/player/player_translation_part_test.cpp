// The translation part alone: what the open's decision leads to, a start and a stop with their
// reports in order, and sign-out. The open and the playback reports are played by the test.
#include "src/ui/player/player_translation_part.h"

#include "tests/support/fake_session_service.h"
#include "tests/ui/player/player_parts_support.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::PartsRig;

// One row: the facts written into the rig before the decision, and the state it must lead to. With
// material set, the active id becomes the caption track's id instead of the media id.
struct Decision {
    const char *name;
    bool hasAudio;
    bool material;
    bool mediaId;
    bool signedIn;
    bool autoTranslate;
    TranslateState expected;
};

// No open is run here: the test writes the facts an open would leave and then calls
// onSourceDecided itself.
TEST(PlayerTranslationPart, TheOpenDecisionSaysWhetherAndWhyTranslationStarts)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    // Each refusing row keeps the other conditions favourable where it can, so the reason is
    // plain: without audio or captions, being signed in and automatic does not help. The last row
    // shows captions making up for missing audio.
    const Decision decisions[] = {
        {"no audio and no captions", false, false, true, true, true, TranslateState::noAudio},
        {"no media id", true, false, false, true, true, TranslateState::unsupported},
        {"signed out", true, false, true, false, true, TranslateState::needLogin},
        {"signed in, not automatic", true, false, true, true, false, TranslateState::off},
        {"signed in and automatic", true, false, true, true, true, TranslateState::on},
        {"captions without audio", false, true, true, true, true, TranslateState::on},
    };
    for (const Decision &d : decisions) {
        SCOPED_TRACE(d.name);
        // A new rig for each row, so that neither a sign-in nor a recorded session carries over
        // into the next count.
        PartsRig rig(test::fixturePath(QStringLiteral("speech.mp4")));
        if (d.signedIn)
            rig.auth.signIn();
        rig.settings.setAutoTranslate(d.autoTranslate);
        rig.playback()->duration = 95;
        PlayerSourceFacts &media = *rig.source();
        media.hasAudio = d.hasAudio;
        media.sourceDecided = true;
        media.mediaId = d.mediaId ? std::optional<QString>(u"m1"_qs) : std::nullopt;
        media.activeMediaId = media.mediaId;
        if (d.material) {
            TrackMaterial material;
            material.id = u"m1.t2"_qs;
            material.srcLang = u"ja"_qs;
            media.material = material;
            media.activeMediaId = material.id;
        }
        PlayerTranslationPart part(*rig.context);
        test::runTask(part.onSourceDecided());
        EXPECT_EQ(part.state(), d.expected);
        // State and session must agree: any state but on leaves no session behind, in the facts or
        // in the rig's record.
        EXPECT_EQ(bool(rig.context->translationFacts().session), d.expected == TranslateState::on);
        EXPECT_EQ(rig.sessions.size(), d.expected == TranslateState::on ? 1u : 0u);
        if (!rig.sessions.empty()) {
            // Both rows expected to be on have an active id: m1 for the automatic one, m1.t2 for
            // the captions one, where the session must take the track's id and not m1.
            EXPECT_EQ(rig.sessions[0].mediaId, *media.activeMediaId);
            EXPECT_EQ(rig.sessions[0].material.has_value(), d.material);
            EXPECT_EQ(rig.sessions[0].srcLang, d.material ? std::optional<QString>(u"ja"_qs) : std::nullopt);
        }
        // Called for rows without a session too, so it has to accept having nothing to drop.
        part.dropSession();
    }
}

TEST(PlayerTranslationPart, StartAndStopTellTheReportsInOrderAndMoveTheGeneration)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    PartsRig rig(test::fixturePath(QStringLiteral("speech.mp4")));
    rig.auth.signIn();
    rig.playback()->duration = 95;
    PlayerSourceFacts &media = *rig.source();
    media.sourceDecided = true;
    media.mediaId = u"m1"_qs;
    media.activeMediaId = u"m1"_qs;
    PlayerTranslationPart part(*rig.context);
    std::vector<QString> told;
    // The attempt is checked inside the handlers because after startTranslation returns only the
    // final facts could be seen, not what held at each signal.
    QObject::connect(&part, &PlayerTranslationPart::attemptStarting, [&] {
        told.push_back(u"starting"_qs);
        EXPECT_FALSE(rig.context->translationFacts().attempt) << "the open report hears before the attempt exists";
    });
    QObject::connect(&part, &PlayerTranslationPart::attemptStarted, [&] {
        told.push_back(u"started"_qs);
        EXPECT_TRUE(rig.context->translationFacts().attempt);
    });
    int changes = 0;
    QObject::connect(rig.context.get(), &PlayerScreenContext::changed, [&] { ++changes; });

    // Compared below with greater-than, not plus one: a start may move the generation more than
    // once.
    const int64_t before = rig.context->translationFacts().generation;
    test::runTask(part.startTranslation(false));
    EXPECT_EQ(told, (std::vector<QString>{u"starting"_qs, u"started"_qs}));
    EXPECT_EQ(part.state(), TranslateState::on);
    EXPECT_GT(rig.context->translationFacts().generation, before);
    ASSERT_EQ(rig.reports.attempts.size(), 1u);
    EXPECT_FALSE(rig.reports.attempts[0].autoStart);
    EXPECT_TRUE(rig.context->translationFacts().ahead);
    EXPECT_GT(changes, 0);

    // Taken again while running, so that the stop must move the generation itself; against the
    // first value the start's own move would be enough to pass.
    const int64_t running = rig.context->translationFacts().generation;
    part.stopTranslation(u"stop"_qs);
    EXPECT_EQ(part.state(), TranslateState::off);
    EXPECT_FALSE(rig.context->translationFacts().session);
    EXPECT_FALSE(rig.context->translationFacts().ahead);
    EXPECT_FALSE(rig.context->translationFacts().attempt);
    EXPECT_GT(rig.context->translationFacts().generation, running);
    EXPECT_EQ(rig.reports.abandons, std::vector<QString>{u"stop"_qs});
}

TEST(PlayerTranslationPart, SigningOutStopsTheSessionAndAsksForSignIn)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    PartsRig rig(test::fixturePath(QStringLiteral("speech.mp4")));
    rig.auth.signIn();
    rig.playback()->duration = 95;
    PlayerSourceFacts &media = *rig.source();
    media.sourceDecided = true;
    media.mediaId = u"m1"_qs;
    media.activeMediaId = u"m1"_qs;
    PlayerTranslationPart part(*rig.context);
    // Sign-out and sign-in below reach the part through the rig's auth, not through a call on it,
    // so it has to be listening first.
    part.listen();
    // The automatic setting is left as the rig has it; the start at the next sign-in relies on it
    // as well.
    test::runTask(part.onSourceDecided());
    ASSERT_EQ(part.state(), TranslateState::on);

    rig.auth.signOut();
    // Checked without waiting: the stop has to happen within signOut, while the start after
    // signing in may take some turns of the event loop.
    EXPECT_EQ(part.state(), TranslateState::needLogin);
    EXPECT_FALSE(rig.context->translationFacts().session);

    // Signing in again starts it by itself.
    rig.auth.signIn();
    ASSERT_TRUE(test::waitUntil([&] { return part.state() == TranslateState::on; }));
    // The second sign-in makes a new session rather than reviving the one that was stopped.
    EXPECT_EQ(rig.sessions.size(), 2u);
    part.dropSession();
}

// Paused, the session's beats change nothing and repaint nothing, yet the account is still asked
// for every two minutes: a session the service refused meanwhile is told without pressing play.
TEST(PlayerTranslationPart, WhilePausedTheAccountIsCheckedOnScheduleWithoutARepaint)
{
    test::FakeSessionService service;
    ASSERT_TRUE(service.start());
    // Declared before the rig, which keeps a pointer to it, so the clock is destroyed after the
    // rig.
    test::FakeClock clock;
    PartsRig rig(QStringLiteral("/videos/film.mp4"), &clock);
    rig.serviceUrl = service.baseUrl();
    rig.auth.signIn();
    rig.playback()->duration = 95;
    // In full screen the ahead probe is not asked: every beat below is the session's alone.
    rig.look()->fullscreen = true;
    TrackMaterial material;
    // A SHA-256 in hex has 64 digits, hence the length of the repeated letter.
    material.id = QStringLiteral("private-sidecar:sidecar-v1:sha256:%1").arg(QString(64, QLatin1Char('a')));
    material.kind = QString::fromLatin1(kLocalTrackKind);
    material.cues = {TimedText{5'000, 7'000, u"line 1"_qs}, TimedText{20'000, 22'000, u"line 2"_qs}};
    PlayerSourceFacts &media = *rig.source();
    media.sourceDecided = true;
    media.material = material;
    media.mediaId = material.id;
    media.activeMediaId = material.id;
    PlayerTranslationPart part(*rig.context);
    part.listen();
    test::runTask(part.startTranslation(false));
    ASSERT_EQ(part.state(), TranslateState::on);
    const std::shared_ptr<TranslationSession> session = rig.context->translationFacts().session;
    ASSERT_TRUE(session);

    // No player: the playhead stands at 0, paused. The window under it is made, the next is not.
    int64_t beat = 0;
    // No timer drives the part here, so each poll gives it a beat. Waiting for the runs to end as
    // well keeps late session events out of the counts that follow.
    ASSERT_TRUE(test::waitUntil([&] {
        part.tick(++beat);
        const auto window = session->windows().find(0);
        return window != session->windows().end() && isTerminalPhase(window->second->phase())
            && session->activeRuns() == 0;
    }));
    EXPECT_EQ(rig.auth.refreshes, 1) << "the first session event asks at once";

    // Connected only once the session is quiet, so the signals of the start and of the first
    // window are not counted.
    int rebuilt = 0, overlays = 0;
    QObject::connect(rig.context.get(), &PlayerScreenContext::changed, [&] { ++rebuilt; });
    QObject::connect(rig.context.get(), &PlayerScreenContext::overlayStale, [&] { ++overlays; });
    // Every beat gets a new number, and the events are processed after it so that queued signals
    // and replies arrive before the counts are read.
    const auto beats = [&](int count) {
        for (int i = 0; i < count; ++i) {
            part.tick(++beat);
            QCoreApplication::processEvents();
        }
    };
    // Only advance moves this clock: 119 s after the first check is still under the 120 s limit,
    // however many beats follow.
    clock.advance(119'000);
    beats(4);
    EXPECT_EQ(rig.auth.refreshes, 1) << "not within two minutes";
    // Now 119 + 2 = 121 s have passed. Four beats still bring one refresh, since the first of them
    // starts the two minutes anew.
    clock.advance(2'000);
    beats(4);
    EXPECT_EQ(rig.auth.refreshes, 2) << "two minutes on, still paused";
    // Read before the refusal below, which does change the state.
    EXPECT_EQ(rebuilt, 0);
    EXPECT_EQ(overlays, 0);

    rig.auth.refuseSession = true;
    // Counted from the second check, 121 s is past the limit again, so a single beat is enough to
    // ask.
    clock.advance(121'000);
    beats(1);
    EXPECT_EQ(rig.auth.refreshes, 3);
    // The request is counted within the beat, but its refusal may come later, so the state is
    // waited for.
    ASSERT_TRUE(test::waitUntil([&] { return part.state() == TranslateState::needLogin; }))
        << "the refused session is told while paused";
    EXPECT_FALSE(rig.context->translationFacts().session);
}

} // namespace
} // namespace vx
