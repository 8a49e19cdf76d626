// The audio material of a window against the fake service: reuse refused, extraction failures,
// a seek while the upload is being encoded, and a next window that reaches its send while paused.
#include "tests/translate/session_harness.h"

#include "protocol/opus_upload.h"
#include "src/audio/audio_extractor.h"
#include "src/translate/window_material.h"

#include "tests/support/fixtures.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Long enough for seeks to land in different windows: the tests find 31 in window 1, 70 in window
// 2 and 91 in window 3, the last one.
constexpr double kDuration = 95.0;

// Holds every encode until the test opens the gate.
struct EncodeGate {
    Completer<void> open;
    // Counts the encodes that have reached the gate. It never goes down, so it still includes
    // those already let through.
    int waiting = 0;
};

// Takes the gate and the samples by value so that the coroutine owns both while it is suspended;
// references could dangle by the time the gate opens. The count goes up before the wait, which
// lets a test tell that an encode has arrived. Once open, the gate passes later encodes straight
// on to the real encoder.
QCoro::Task<WindowUpload> heldEncode(std::shared_ptr<EncodeGate> gate, WindowPcm pcm)
{
    ++gate->waiting;
    co_await gate->open.future();
    co_return co_await encodeOpusUpload(std::move(pcm));
}

class WindowMaterialTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        ASSERT_TRUE(scratch.isValid());
        extractor = AudioExtractor::create(scratch.path(), {}, {});
    }

    // The session is told kDuration whatever the fixture's real length, which is how a file with
    // about 60 seconds of audio can have a window beyond its end.
    TranslationSessionInputs audioInputs(const QString &fixture)
    {
        TranslationSessionInputs in = h.inputs(kDuration);
        in.extractor = extractor;
        in.source = QFileInfo(fixturePath(fixture)).absoluteFilePath();
        return in;
    }

    // Declared before the extractor that works in it, so the fixture drops its extractor reference
    // before the directory is deleted.
    QTemporaryDir scratch;
    std::shared_ptr<AudioExtractor> extractor;
};

TEST_F(WindowMaterialTest, RefusedReuseFallsBackToUploadingTheAudio)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    FakeWindowPlan plan;
    // The plan promises a finished recognition, so the session first tries to reuse it without
    // audio. The queued 409 refuses that one request, and the session has to extract and upload
    // after all.
    plan.asrReady = true;
    h.service.jobs().setWindow(0, plan);
    h.service.service().enqueue("POST", QStringLiteral("/v1/audio-window-jobs"),
                                FakeSessionService::errorReply(409, QStringLiteral("audio_required")));
    auto session = h.keep(TranslationSession::create(audioInputs(QStringLiteral("speech.mp4"))));
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 0), WindowPhase::ready);
    const auto reuse = h.marksNamed(QStringLiteral("asr_reuse"));
    ASSERT_EQ(reuse.size(), 1u);
    EXPECT_FALSE(reuse[0].value(QStringLiteral("accepted")).toBool());
    EXPECT_EQ(h.service.uploads().size(), 1u);
    EXPECT_EQ(h.routeGate.pendingSubmissions(h.mediaId), 0) << "the refused reuse left nothing to settle";
}

TEST_F(WindowMaterialTest, AnExtractionFailureFailsTheWindowWithoutARetry)
{
    TranslationSessionInputs in = h.inputs(kDuration);
    in.extractor = extractor;
    // Nothing creates this file, so the extraction itself fails and no fixture is needed.
    in.source = scratch.filePath(QStringLiteral("gone.mp4"));
    auto session = h.keep(TranslationSession::create(std::move(in)));
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 0), WindowPhase::failed);
    EXPECT_EQ(session->windows().at(0)->errorCode, QStringLiteral("audio_extraction_failed"));
    EXPECT_EQ(h.service.lookups(0), 1) << "a local file's extraction is not retried";
    const auto errors = h.marksNamed(QStringLiteral("extract_error"));
    ASSERT_EQ(errors.size(), 1u);
    // The mark numbers attempts from 0 while extractTries below counts them, so the single try
    // shows up as 0 here and as 1 there.
    EXPECT_EQ(errors[0].value(QStringLiteral("attempt")).toLongLong(), 0);
    EXPECT_TRUE(errors[0].value(QStringLiteral("extractStage")).isValid());
    ASSERT_EQ(h.attempt->clientFailures.size(), 1u);
    EXPECT_TRUE(h.attempt->clientFailures[0].diagnosticReason.has_value());
    ASSERT_EQ(h.scenes->records.size(), 1u);
    EXPECT_EQ(h.scenes->records[0].scene.operation, QStringLiteral("audio_extract"));
    const WindowView &view = *session->windows().at(0);
    EXPECT_EQ(view.extractTries, 1);
    EXPECT_TRUE(view.extractLastReason.has_value());
    EXPECT_EQ(view.extractProgress, nullptr);
    EXPECT_EQ(h.audioGate.holds(), 0);
    const auto state = session->abandonWindowState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->back().second.toString(), QStringLiteral("audio_extraction_failed"));
}

TEST_F(WindowMaterialTest, AudioThatEndsBeforeTheWindowIsRememberedOnTheSession)
{
    VX_REQUIRE_FIXTURE("audio60.mp4");
    auto session = h.keep(TranslationSession::create(audioInputs(QStringLiteral("audio60.mp4"))));
    session->tick(true, 1.0);
    // Window 3 starts after the audio has ended at about 60 seconds, so its extraction finds
    // nothing to send. The session keeps the end it discovered, checked below to within a second.
    session->tick(true, 91.0); // a seek into the last window
    ASSERT_TRUE(h.tickUntil(
        *session, 91.0, true, [&] { return SessionHarness::settled(*session, 3); }, std::chrono::seconds(60)));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 3), WindowPhase::failed);
    EXPECT_EQ(session->windows().at(3)->errorCode, QStringLiteral("audio_ended"));
    ASSERT_TRUE(session->audioEndSec().has_value());
    EXPECT_NEAR(*session->audioEndSec(), 60.0, 1.0);
    const auto state = session->abandonWindowState();
    ASSERT_TRUE(state.has_value());
    // The abandon state gives the broader extraction failure, although the window's own error code
    // is the more specific audio_ended.
    EXPECT_EQ(state->back().second.toString(), QStringLiteral("audio_extraction_failed"));
}

TEST_F(WindowMaterialTest, ASeekDuringTheEncodingSendsNothing)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    auto gate = std::make_shared<EncodeGate>();
    TranslationSessionInputs in = audioInputs(QStringLiteral("speech.mp4"));
    in.encode = [gate](WindowPcm pcm) { return heldEncode(gate, std::move(pcm)); };
    auto session = h.keep(TranslationSession::create(std::move(in)));
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return gate->waiting == 1; }));
    EXPECT_EQ(h.audioGate.holds(), 1) << "held from the extraction to the submission";
    // The seek must come before the gate opens: window 0 then finishes encoding when the playhead
    // is already in window 2, and has to be dropped between encoding and sending. The gate stays
    // open, so windows 2 and 3 aren't held up.
    session->tick(true, 70.0);
    gate->open.complete();
    ASSERT_TRUE(h.tickUntil(*session, 70.0, true, [&] { return SessionHarness::settled(*session, 2); }));
    // Window 2 being settled says nothing about the other windows, so the release of the audio
    // gate is awaited separately.
    ASSERT_TRUE(waitUntil([&] { return h.audioGate.holds() == 0; }));
    for (const auto &upload : h.service.uploads())
        EXPECT_NE(upload.window, 0) << "window 0's upload was not sent after the seek";
    // Windows 2 and 3 encode on their own workers after the seek, so their marks may come first.
    const auto encoded = h.marksNamed(QStringLiteral("encoded"));
    EXPECT_TRUE(std::any_of(encoded.begin(), encoded.end(), [](const auto &mark) {
        return mark.value(QStringLiteral("window")).toLongLong() == 0;
    })) << "window 0 finished its encoding before it was dropped";
    EXPECT_EQ(h.service.submissions(0), 0);
}

TEST_F(WindowMaterialTest, TheNextWindowWaitsWhenPlaybackPausesBeforeItsSend)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    auto gate = std::make_shared<EncodeGate>();
    // Opened in advance, so an encode sent through this gate passes without stopping.
    gate->open.complete();
    TranslationSessionInputs in = audioInputs(QStringLiteral("speech.mp4"));
    auto held = std::make_shared<EncodeGate>();
    in.encode = [gate, held](WindowPcm pcm) {
        // Window 0 encodes at once; window 1 waits for the test.
        return heldEncode(pcm.audioStart > 0 ? held : gate, std::move(pcm));
    };
    auto session = h.keep(TranslationSession::create(std::move(in)));
    h.play(*session, 0.0, 12.0);
    ASSERT_TRUE(h.tickUntil(*session, 12.0, true, [&] { return held->waiting == 1; }));

    // Paused before window 1 is current: its send is refused and it waits for its turn.
    session->tick(false, 12.0);
    held->open.complete();
    ASSERT_TRUE(waitUntil([&] { return h.audioGate.holds() == 0; }));
    // A send that must not happen can't be waited for, so twenty paused ticks with event
    // processing in between give a wrong one the chance to show up.
    for (int i = 0; i < 20; ++i) {
        session->tick(false, 12.0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(h.service.submissions(1), 0);
    EXPECT_TRUE(h.marksNamed(QStringLiteral("window_error")).empty()) << "a paused admission is no failure";
    EXPECT_NE(SessionHarness::phaseOf(*session, 1), WindowPhase::failed);

    // Still paused, the playhead moves into window 1: it is current now and runs again.
    for (double position = 12.25; position <= 31.0; position += 0.25)
        session->tick(false, position);
    ASSERT_TRUE(h.tickUntil(*session, 31.0, false, [&] { return SessionHarness::settled(*session, 1); }));
    EXPECT_EQ(SessionHarness::phaseOf(*session, 1), WindowPhase::ready);
    // One submission in total: the refused send earlier left none behind, and running the window
    // again did not send it twice.
    EXPECT_EQ(h.service.submissions(1), 1);
}

} // namespace
