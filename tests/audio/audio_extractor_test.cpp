// The audio extractor on real libmpv and generated media: spans, sample counts and alignment,
// the audio-end memory, native failures with the demuxer fallback, serial jobs and vanished files.
#include "src/audio/audio_extractor.h"

#include "src/audio/extract_progress.h"
#include "src/audio/window_audio.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace vx {
namespace {

using namespace std::chrono_literals;
using Pcm = AudioExtractor::Pcm;

// Runs the extractor on fixture media through real libmpv sessions and compares PCM, events and
// diagnostics with what the media holds. The fixture gives the extractor a private scratch folder
// and callbacks that fill `events`, `failures` and `released`; tests read these once runTask has
// driven the extraction to its end. extract() lets exceptions through, and expectFailure() builds
// on it to catch the expected type. Two tests install a session factory of their own, one to look
// at the extractor during a run and one to remove the source at the moment of opening.
struct Recorded {
    QString name;
    MetricProps props;
    QVariant value(const QString &key) const
    {
        for (const auto &[k, v] : props) {
            if (k == key)
                return v;
        }
        // An unknown key gives an invalid QVariant, which reads as 0 or an empty string.
        return {};
    }
};

class AudioExtractorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VX_REQUIRE_FIXTURE("speech.mp4");
        ASSERT_TRUE(scratch.isValid());
        extractor = AudioExtractor::create(
            scratch.path(),
            [this](const QString &name, const MetricProps &props) {
                events.push_back({name, props});
            },
            [this](const QString &source) { released << source; });
    }

    // The path is made absolute because the extractor's memories are looked up by local key, and a
    // relative path has none.
    QString fixture(const char *name) const
    {
        return QFileInfo(test::fixturePath(QString::fromUtf8(name))).absoluteFilePath();
    }

    Pcm extract(const QString &file, AudioSpan span, std::function<bool()> cancelled = nullptr,
                std::shared_ptr<ExtractProgress> progress = nullptr)
    {
        return test::runTask(extractor->extract(
                                 file, span, std::nullopt, std::move(cancelled),
                                 [this](const ExtractDiagnostic &d) { failures.push_back(d); }, policy,
                                 std::move(progress)),
                             60s);
    }

    // The failure of an extraction, rethrown into `check`.
    template<typename E>
    E expectFailure(const QString &file, AudioSpan span)
    {
        try {
            extract(file, span);
        } catch (const E &e) {
            return e;
        } catch (const std::exception &e) {
            // A failure of another type is logged with its text before it goes on, so the report
            // shows what really happened.
            ADD_FAILURE() << "unexpected failure: " << e.what();
            throw;
        }
        ADD_FAILURE() << "extraction succeeded";
        throw std::runtime_error("no failure");
    }

    int count(const char *name) const
    {
        return int(std::count_if(events.begin(), events.end(),
                                 [name](const Recorded &r) { return r.name == QLatin1String(name); }));
    }
    // Searches from the back for the newest event of that name and returns null if there was none.
    // The pointer is good only until the next event is added.
    const Recorded *last(const char *name) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->name == QLatin1String(name))
                return &*it;
        }
        return nullptr;
    }
    bool scratchIsEmpty() const
    {
        return QDir(scratch.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty();
    }

    QTemporaryDir scratch;
    RuntimePolicy policy;
    std::shared_ptr<AudioExtractor> extractor;
    std::vector<Recorded> events;
    std::vector<ExtractDiagnostic> failures;
    QStringList released;
};

// A loud stereo source in mono: the two channels in phase must not add up past full scale
// (clipped speech translates worse), and the level stays that of one channel, as other tools
// downmix it.
TEST_F(AudioExtractorTest, LoudStereoDownmixesWithoutClipping)
{
    VX_REQUIRE_FIXTURE("loud-stereo.wav");
    const Pcm pcm = extract(fixture("loud-stereo.wav"), {0, 3});
    // At least 2 of the 3 s must have arrived, or the peak and level below would say little; it
    // also keeps the division from meeting an empty result.
    ASSERT_GT(pcm.size(), 16000u * 2);
    int peak = 0;
    int64_t atLimit = 0;
    double squares = 0;
    for (const int16_t sample : pcm) {
        peak = std::max(peak, std::abs(int(sample)));
        // Both ends of the 16-bit range count as clipped, and the lower test includes -32768.
        atLimit += sample >= 32767 || sample <= -32767;
        squares += double(sample) * sample;
    }
    const double rms = std::sqrt(squares / double(pcm.size()));
    // Two channels at 0.9 in phase would add up to 1.8 of full scale, and the peaks would be cut
    // off at the limit.
    EXPECT_EQ(atLimit, 0) << "samples clipped at full scale";
    // A 0.9 sine: peak 29490, RMS 20853 for one channel's level.
    EXPECT_NEAR(peak, 29490, 1500);
    // For a sine the RMS is the peak divided by the square root of 2: 29490 / 1.4142 is about
    // 20853.
    EXPECT_NEAR(rms, 20853, 1500);
}

// The first sample after `from` whose level passes -40 dBFS: where speech starts again.
int64_t onsetAfter(const Pcm &pcm, int64_t from)
{
    // -40 dB is a factor of 0.01, so the threshold is 327 of 32768.
    const int threshold = int(32768 * std::pow(10.0, -40.0 / 20.0));
    for (int64_t i = std::max<int64_t>(0, from); i < int64_t(pcm.size()); ++i) {
        if (std::abs(int(pcm[size_t(i)])) > threshold)
            return i;
    }
    // No sound was found. The caller compares with positions of 8000 or more, so -1 fails its
    // tolerance.
    return -1;
}

// Reads the sentence starts, in samples from the beginning of the source, that belong to
// speech.mp4. An unreadable file gives an empty list, which the caller's check for 8 entries
// catches.
std::vector<int64_t> speechOnsets()
{
    QFile file(test::fixturePath(QStringLiteral("speech.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::vector<int64_t> onsets;
    for (const QJsonValue &s :
         QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("sentences")).toArray())
        onsets.push_back(s.toObject().value(QStringLiteral("onsetSamples")).toInteger());
    return onsets;
}

TEST_F(AudioExtractorTest, WindowSpansGiveTheirSampleCountsAndLineUpWithTheSource)
{
    const std::vector<int64_t> onsets = speechOnsets();
    ASSERT_EQ(onsets.size(), 8u);
    struct Case {
        int64_t window;
        AudioSpan span;
    };
    // Window 1 covers 30 to 60 s; with 7 s before, 2 s after and a quarter second extra, the span
    // is 23 to 62.25. Window 3 starts at 90, so its span starts at 83, and its end is held to
    // 94.75, a quarter second before the end of the 95 s source.
    for (const Case &c : {Case{1, {23, 62.25}}, Case{3, {83, 94.75}}}) {
        SCOPED_TRACE(c.window);
        const AudioSpan span = extractSpanFor(c.window, policy, 95.0);
        EXPECT_EQ(span, c.span);
        const Pcm pcm = extract(fixture("speech.mp4"), span);
        // The span is decoded whole (give or take a sample of resampling) and may run a little past its end.
        EXPECT_GE(int64_t(pcm.size()), span.samples() - 16);
        EXPECT_LE(int64_t(pcm.size()), span.samples() + 16000);

        // Every sentence inside the span starts where the source says, to within 20 ms.
        const int64_t first = std::llround(span.start * 16000);
        // Onsets count from the start of the source, while the PCM starts at the span. For window
        // 1 the shift is 23 * 16000 = 368000 samples.
        int checked = 0;
        for (int64_t onset : onsets) {
            const int64_t at = onset - first;
            // Sentences in the first half second are skipped, so the search below can begin 4000
            // samples early and still lie inside the PCM. Sentences after its end are skipped as
            // well.
            if (at < 8000 || at >= int64_t(pcm.size()))
                continue;
            // Starting a quarter second before the expected place lets an onset that comes too
            // early be found too, not just a late one.
            const int64_t found = onsetAfter(pcm, at - 4000);
            EXPECT_NEAR(double(found), double(at), 320.0) << "sentence at sample " << onset;
            ++checked;
        }
        // Without this the loop could skip all sentences and the alignment check would pass
        // without checking anything.
        EXPECT_GE(checked, 1);
    }
    EXPECT_EQ(count("extract_failure"), 0);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(scratchIsEmpty());
    EXPECT_EQ(released.size(), 2);
}

TEST_F(AudioExtractorTest, WindowAudioIsCutIntoLeadInMainAndTail)
{
    Metrics metrics;
    std::vector<Recorded> marks;
    metrics.setEventHook([&marks](const QString &name, const MetricProps &props) { marks.push_back({name, props}); });
    const WindowPcm pcm = test::runTask(
        extractWindowAudio(extractor, 1, nullptr, fixture("speech.mp4"), metrics, policy, 95.0, std::nullopt, nullptr),
        60s);
    // 7 s lead-in slot, 30 s window, 2 s tail.
    EXPECT_EQ(pcm.samples.size(), size_t(112000 + 480000 + 32000));
    // The window audio runs from 23 to 62 s, which is 39 s or 624000 samples. The extra quarter
    // second is requested but is not part of the result.
    EXPECT_DOUBLE_EQ(pcm.audioStart, 23.0);
    EXPECT_DOUBLE_EQ(pcm.audioEnd, 62.0);
    const auto it = std::find_if(marks.begin(), marks.end(),
                                 [](const Recorded &r) { return r.name == QLatin1String("extracted"); });
    // Must stop the test when the mark is missing, because the lines below dereference the
    // iterator.
    ASSERT_NE(it, marks.end());
    EXPECT_EQ(it->value(QStringLiteral("window")).toLongLong(), 1);
    EXPECT_EQ(it->value(QStringLiteral("neededSamples")).toLongLong(), 624000);
    // The requested span is 39.25 s, or 628000 samples, 4000 more than the window needs.
    EXPECT_EQ(it->value(QStringLiteral("requestedSamples")).toLongLong(), 628000);
    EXPECT_GE(it->value(QStringLiteral("gotSamples")).toLongLong(), 628000 - 16);
}

TEST_F(AudioExtractorTest, ProgressFollowsTheStagesAndNamesTheHolder)
{
    auto progress = std::make_shared<ExtractProgress>(ExtractOwner::whole);
    std::optional<QString> holderDuringRun;
    // The factory is called while the extraction is under way, which makes it the place to read
    // the holder; by the time extract() returns, it has been cleared.
    extractor->setSessionFactory([&] {
        holderDuringRun = extractor->extractHolder();
        return createNativeExtractionSession();
    });
    extract(fixture("speech.mp4"), {23, 30}, nullptr, progress);
    EXPECT_TRUE(progress->requested());
    // The progress object keeps its last step after the run, so "cleanup" shows that the run went
    // through to the end.
    EXPECT_EQ(progress->step(), QStringLiteral("cleanup"));
    EXPECT_EQ(holderDuringRun, QStringLiteral("whole"));
    EXPECT_FALSE(extractor->extractHolder().has_value());
}

TEST_F(AudioExtractorTest, AudioThatEndsEarlyIsFoundOnceAndRemembered)
{
    VX_REQUIRE_FIXTURE("audio60.mp4");
    const QString file = fixture("audio60.mp4");
    // The span starts at 83 s, but the audio stops near 60 s. The direct read yields nothing, and
    // one sequential read then finds the real end.
    const auto ended = expectFailure<AudioExtractionEnded>(file, {83, 94.75});
    EXPECT_NEAR(ended.at(), 60.0, 0.1);
    EXPECT_EQ(count("extract_sequential"), 1);
    ASSERT_NE(last("extract_audio_end"), nullptr);
    EXPECT_NEAR(last("extract_audio_end")->value(QStringLiteral("at")).toDouble(), ended.at(), 1e-9);
    const auto key = AudioExtractor::localKey(file);
    ASSERT_TRUE(key);
    EXPECT_NEAR(*extractor->audioEndOf(*key), ended.at(), 1e-9);
    ASSERT_EQ(failures.size(), 1u);

    // A later span past the end fails the same way without reading the file again.
    const auto again = expectFailure<AudioExtractionEnded>(file, {70, 94.75});
    EXPECT_DOUBLE_EQ(again.at(), ended.at());
    EXPECT_EQ(count("extract_sequential"), 1);
    // Both requests report a failure of their own, while the sequential count stays at 1 because
    // the second answer comes from memory.
    EXPECT_EQ(count("extract_failure"), 2);
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(AudioExtractorTest, AFileWithoutAudioFailsAsNoAudio)
{
    VX_REQUIRE_FIXTURE("noaudio.mp4");
    expectFailure<AudioExtractionFatal>(fixture("noaudio.mp4"), {0, 5});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, ExtractReason::noAudio);
    // Only a native error carries the native category as its cause.
    EXPECT_EQ(failures[0].safeCauseCode, QStringLiteral("unknown"));
    EXPECT_EQ(failures[0].safeCauseMissing, QStringLiteral("platform_missing"));
    // Another demuxer cannot add a missing audio track, so this failure is final at the first
    // attempt.
    EXPECT_EQ(count("extract_demuxer_fallback"), 0);
    EXPECT_EQ(last("extract_failure")->value(QStringLiteral("extractReason")).toString(), QStringLiteral("no_audio"));
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(AudioExtractorTest, AFileWithoutItsIndexTakesTheNativeErrorPathAndTheDemuxerFallback)
{
    VX_REQUIRE_FIXTURE("cut-index.mp4");
    const QString file = fixture("cut-index.mp4");
    expectFailure<AudioExtractionException>(file, {10, 20});
    EXPECT_EQ(count("extract_demuxer_fallback"), 1);
    const Recorded *fallback = last("extract_demuxer_fallback");
    EXPECT_EQ(fallback->value(QStringLiteral("extractReason")).toString(), QStringLiteral("native_error"));
    // The sequential recovery is for runs that end without PCM; a native error takes the demuxer
    // fallback instead.
    EXPECT_EQ(count("extract_sequential"), 0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, ExtractReason::nativeError);
    EXPECT_EQ(failures[0].safeCauseCode, QStringLiteral("native_unrecognized_format"));
    // The choice is remembered only when the fallback works. Here it failed too, so the next
    // request starts with the forced demuxer again.
    EXPECT_FALSE(extractor->autoDemuxerFor(*AudioExtractor::localKey(file)));
    EXPECT_GE(count("extract_log"), 1);
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(AudioExtractorTest, ASpanPastTheEndOfATruncatedFileIsRecoveredOrEnded)
{
    VX_REQUIRE_FIXTURE("truncated.mp4");
    // The index still promises 95 s, but the media stops near 38 s.
    const auto ended = expectFailure<AudioExtractionEnded>(fixture("truncated.mp4"), {50, 60});
    // The bounds are wide because the exact stop depends on where the file was cut. What matters
    // is that the end lies before the span's start at 50 s.
    EXPECT_GT(ended.at(), 20.0);
    EXPECT_LT(ended.at(), 50.0);
    EXPECT_EQ(count("extract_sequential"), 1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].stage, ExtractStage::readPcm);
}

TEST_F(AudioExtractorTest, OddFileNamesAreOpenedAsFiles)
{
    VX_REQUIRE_FIXTURE("Grüße aus Köln #1.mp4");
    // The name holds spaces, umlauts and a "#", which would begin a fragment if the path were read
    // as a URL.
    const Pcm pcm = extract(fixture("Grüße aus Köln #1.mp4"), {1, 4});
    EXPECT_GE(int64_t(pcm.size()), 48000);
}

TEST_F(AudioExtractorTest, BackToBackCallsRunOneAfterAnotherEvenWhenTheFirstFails)
{
    VX_REQUIRE_FIXTURE("noaudio.mp4");
    std::vector<QString> order;
    // The coroutine uses the captures stored in the lambda object, so both lambdas must stay alive
    // until runTask returns.
    auto first = [this, &order]() -> QCoro::Task<void> {
        try {
            co_await extractor->extract(fixture("noaudio.mp4"), {0, 5}, std::nullopt, nullptr, nullptr, policy);
        } catch (const AudioExtractionException &) {
            // The failure is swallowed here so that both() goes on to await the second job.
            order.push_back(QStringLiteral("first failed"));
        }
    };
    auto second = [this, &order]() -> QCoro::Task<void> {
        const Pcm pcm
            = co_await extractor->extract(fixture("speech.mp4"), {0, 3}, std::nullopt, nullptr, nullptr, policy);
        // The number is 1 when at least 47000 of the 48000 samples of 3 s arrived, so the text
        // checks order and content at once.
        order.push_back(QStringLiteral("second ") + QString::number(pcm.size() >= 47000));
    };
    auto both = [&]() -> QCoro::Task<void> {
        // A QCoro task starts running when it is called, not when it is awaited, so the second
        // extraction is requested before the first is awaited. Keeping them apart is left to the
        // extractor.
        auto a = first();
        auto b = second();
        co_await std::move(a);
        co_await std::move(b);
    };
    test::runTask(both(), 60s);
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("first failed"), QStringLiteral("second 1")}));
}

TEST_F(AudioExtractorTest, AFileThatVanishesBeforeLoadingIsReportedMissing)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("gone.mp4"));
    // The test deletes this file, so it works on a copy and leaves the fixture in place.
    ASSERT_TRUE(QFile::copy(fixture("speech.mp4"), copy));
    // A file removed after it was opened stays readable here, so the seam removes it just before
    // the player is asked to load it.
    extractor->setSessionFactory([copy]() -> std::shared_ptr<ExtractionSession> {
        // Wraps a native session and passes calls and signals through unchanged; open() alone does
        // something of its own.
        class Vanishing final : public ExtractionSession {
        public:
            explicit Vanishing(QString file) : _file(std::move(file))
            {
                connect(&_inner, &ExtractionSession::completed, this, &ExtractionSession::completed);
                connect(&_inner, &ExtractionSession::position, this, &ExtractionSession::position);
                connect(&_inner, &ExtractionSession::log, this, [this](const PlayerLogMessage &m) { deliverLog(m); });
            }
            QCoro::Task<void> setProperty(const QString &n, const QString &v) override
            {
                return _inner.setProperty(n, v);
            }
            QCoro::Task<void> open(const QString &media) override
            {
                // Removing the file before the inner open() means the extractor has already
                // accepted the source when the player fails to find it. In a further attempt the
                // removal simply has nothing to do.
                QFile::remove(_file);
                return _inner.open(media);
            }
            QCoro::Task<void> dispose() override { return _inner.dispose(); }

        private:
            QString _file;
            NativeExtractionSession _inner;
        };
        return std::make_shared<Vanishing>(copy);
    });
    expectFailure<AudioExtractionException>(copy, {10, 20});
    ASSERT_EQ(failures.size(), 1u);
    // The reason names the vanished file, so a caller can tell it from media the player could not
    // read, which is reported as a native error.
    EXPECT_EQ(failures[0].reason, ExtractReason::fileMissing);
    EXPECT_EQ(failures[0].safeCauseCode, QStringLiteral("unknown"));
    EXPECT_EQ(failures[0].safeCauseMissing, QStringLiteral("platform_missing"));
    EXPECT_EQ(last("extract_failure")->value(QStringLiteral("extractReason")).toString(),
              QStringLiteral("file_missing"));
}

} // namespace
} // namespace vx
