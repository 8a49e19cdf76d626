// Whole-video preparation of the 95 s speech clip end to end in two lanes: real extraction, Ogg
// Opus on workers, uploads through the route gate to the fake service, long polls, offline cues.
#include "tests/translate/session_harness.h"

#include "src/audio/audio_extractor.h"
#include "src/audio/extract_progress.h"
#include "src/audio/window_audio.h"
#include "src/translate/whole_video_preparer.h"

#include "tests/support/fixtures.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace vx;
using namespace vx::test;

namespace {

// Runs the whole-video preparer over a real clip with real extraction and encoding, while the
// service is a fake that serves scripted cues. The fixture builds the extractor in a scratch
// directory, connect() wires a preparer to the harness and remembers it, and TearDown ends the
// remembered preparers before the harness goes. At 30 s per window, 95 s gives four windows, the
// last only 5 s long.
constexpr double kDuration = 95.0;

// Gives each window one cue, 2 s to 6 s after its start. Window 1 gets 32 to 36 with the text "de
// w1", so the test can tell which window a stored cue came from.
std::vector<FakeCue> scriptedCues(int64_t window, const QString &tgtLang)
{
    const double start = double(window) * 30.0;
    return {FakeCue{start + 2.0, start + 6.0, QStringLiteral("%1 w%2").arg(tgtLang).arg(window)}};
}

class WholeVideoAudioTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        VX_REQUIRE_FIXTURE("speech.mp4");
        ASSERT_TRUE(scratch.isValid());
        extractor = AudioExtractor::create(scratch.path(), {}, {});
        h.service.setCueScenario(scriptedCues);
    }

    // Lanes use the harness's metrics and gates through raw pointers, so they must all have ended
    // before the base class tears down. With no preparers the condition holds at once, also after
    // a SetUp that stopped early.
    void TearDown() override
    {
        for (const auto &preparer : preparers)
            preparer->dispose();
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(preparers.begin(), preparers.end(), [](const auto &p) { return p->lanes() == 0; });
        }));
        SessionTest::TearDown();
    }

    std::shared_ptr<WholeVideoPreparer> connect(int64_t lanes)
    {
        const QString path = QFileInfo(fixturePath(QStringLiteral("speech.mp4"))).absoluteFilePath();
        WholeVideoConnectInputs in(h.client());
        in.concurrency = lanes;
        // The closure shares ownership of the extractor and copies the policy, but holds only a
        // pointer to the metrics. Each extraction gets its own progress object.
        in.extract = [extractor = extractor, path, metrics = &h.metrics, policy = h.policy](
                         int64_t window, std::function<bool()> isCancelled, ExtractFailureSink onFailure) {
            return extractWindowAudio(extractor, window, std::move(isCancelled), path, *metrics, policy, kDuration,
                                      std::nullopt, std::move(onFailure),
                                      std::make_shared<ExtractProgress>(ExtractOwner::whole));
        };
        in.failureScenes = h.scenes;
        in.duration = kDuration;
        in.mediaId = h.mediaId;
        in.metrics = &h.metrics;
        in.offline = h.offline;
        in.routeGroup = h.mediaId;
        in.tgtLang = QStringLiteral("de");
        in.routeGate = &h.routeGate;
        in.audioGate = &h.audioGate;
        auto preparer = WholeVideoPreparer::connect(std::move(in));
        preparers.push_back(preparer);
        return preparer;
    }

    QTemporaryDir scratch;
    std::shared_ptr<AudioExtractor> extractor;
    std::vector<std::shared_ptr<WholeVideoPreparer>> preparers;
};

TEST_F(WholeVideoAudioTest, TwoLanesPrepareTheClipAndUploadEachWindowsSpanOnce)
{
    auto preparer = connect(2);
    EXPECT_TRUE(h.routeGate.hasRoute(h.mediaId)) << "the route is claimed at connect";
    runTask(preparer->start(0), std::chrono::seconds(90));

    EXPECT_EQ(preparer->state(), WholeVideoState::done);
    EXPECT_EQ(preparer->prepared(), 4);
    EXPECT_EQ(preparer->gaps(), 0);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(h.service.refusals().empty()) << h.service.refusals().front().toStdString();

    std::vector<FakeUpload> uploads = h.service.uploads();
    ASSERT_EQ(uploads.size(), 4u);
    // Two lanes may upload in either order, so the list is sorted before it is compared by index.
    std::sort(uploads.begin(), uploads.end(), [](const auto &a, const auto &b) { return a.window < b.window; });
    // The audio reaches 7 s before the window and 2 s past its end, cut to the clip. Window 1 is
    // 30 to 60 and uploads 23 to 62; window 3 would end at 122 and is cut to 95.
    const double starts[] = {0, 23, 53, 83};
    const double ends[] = {32, 62, 92, 95};
    for (size_t i = 0; i < uploads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uploads[i].window, int64_t(i));
        EXPECT_DOUBLE_EQ(uploads[i].audioStart, starts[i]);
        EXPECT_DOUBLE_EQ(uploads[i].audioEnd, ends[i]);
        EXPECT_EQ(uploads[i].sourceHost, QStringLiteral("lp"));
    }
    for (int64_t window = 0; window < 4; ++window) {
        const auto cues = h.offline->window(preparer->offlineKey(), window);
        ASSERT_TRUE(cues) << window;
        ASSERT_EQ(cues->size(), 1u);
        EXPECT_EQ(cues->front()->text, QStringLiteral("de w%1").arg(window));
    }

    // A second preparer of the same video finds every window on the service.
    auto again = connect(2);
    runTask(again->start(2), std::chrono::seconds(30));
    EXPECT_EQ(again->state(), WholeVideoState::done);
    // The service's record still holds the first run's four uploads, so an unchanged count means
    // the second run sent nothing.
    EXPECT_EQ(h.service.uploads().size(), 4u);
}

} // namespace
