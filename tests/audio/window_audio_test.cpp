// The extraction span of a window and the cut of its samples into lead-in, main and tail.
#include "src/audio/window_audio.h"

#include "base/metrics.h"
#include "tests/audio/scripted_session.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(ExtractSpanFor, FromTheLeadInToTheNeededEndWithSlackAndMargin)
{
    const RuntimePolicy policy;
    struct Case {
        int64_t index;
        double duration;
        AudioSpan span;
    };
    const Case cases[] = {
        {0, 600, {0, 32.25}}, // no lead-in, a 2 s tail and the slack
        {4, 600, {113, 152.25}}, // lead-in from 113
        {1, 95, {23, 62.25}},    {3, 95, {83, 94.75}}, // last window: kept 0.25 s before the end
        {3, 95.5, {83, 95.25}}, // 95.75 > 95.25
        {0, 20, {0, 19.75}}, // a single short window
        {0, 0.2, {0, 0.2}}, // no room for the margin: the needed end itself
    };
    for (const Case &c : cases)
        EXPECT_EQ(extractSpanFor(c.index, policy, c.duration), c.span) << c.index << " of " << c.duration;

    const RuntimePolicy wider(nlohmann::json::parse(
        R"({"mediaTiming": {"nativeExtractTailSlackMs": 1000, "nativeExtractEndMarginMs": 500}})"));
    ASSERT_TRUE(wider.timingOverrideAccepted());
    EXPECT_EQ(extractSpanFor(0, wider, 600), (AudioSpan{0, 33}));
    EXPECT_EQ(extractSpanFor(3, wider, 95), (AudioSpan{83, 94.5}));
}

class WindowAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        extractor = AudioExtractor::create(scratch.path(), nullptr, nullptr);
        extractor->setSessionFactory([this]() -> std::shared_ptr<ExtractionSession> {
            test::Script script;
            script.play = [n = samples](test::ScriptedSession &s) {
                s.writePcm(n);
                s.complete();
            };
            return std::make_shared<test::ScriptedSession>(script);
        });
    }

    WindowPcm window(int64_t index, double duration)
    {
        return test::runTask(extractWindowAudio(extractor, index, nullptr, QStringLiteral("relative.mp4"), metrics,
                                                policy, duration, std::nullopt, nullptr));
    }

    QTemporaryDir scratch;
    RuntimePolicy policy;
    Metrics metrics;
    std::shared_ptr<AudioExtractor> extractor;
    int64_t samples = 0;
};

TEST_F(WindowAudioTest, SamplesAreCutAtTheLeadInAndWindowBorders)
{
    // Window 4 of 600 s: span [113, 152.25]; the script's sample k holds k % 30000.
    samples = AudioSpan{113, 152.25}.samples();
    const WindowPcm pcm = window(4, 600);
    ASSERT_EQ(pcm.samples.size(), size_t(112000 + 480000 + 32000));
    EXPECT_DOUBLE_EQ(pcm.audioStart, 113);
    EXPECT_DOUBLE_EQ(pcm.audioEnd, 152);
    EXPECT_EQ(pcm.samples[0], 0);
    EXPECT_EQ(pcm.samples[111999], int16_t(111999 % 30000));
    EXPECT_EQ(pcm.samples[112000], int16_t(112000 % 30000));
    EXPECT_EQ(pcm.samples[592000], int16_t(592000 % 30000));
}

TEST_F(WindowAudioTest, TooFewSamplesLeaveSilence)
{
    samples = 50000; // less than the lead-in
    const WindowPcm pcm = window(4, 600);
    ASSERT_EQ(pcm.samples.size(), size_t(112000 + 480000));
    EXPECT_EQ(pcm.samples[49999], int16_t(49999 % 30000));
    EXPECT_EQ(pcm.samples[50000], 0);
    EXPECT_EQ(pcm.samples[112001], 0);
    EXPECT_DOUBLE_EQ(pcm.audioEnd, 150); // no tail arrived
}

} // namespace
} // namespace vx
