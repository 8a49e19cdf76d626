// The audio extractor driven by scripted sessions (no libmpv): time-outs and abandoned sessions,
// the log limit, cancellation, the demuxer fallback and the sequential recovery, the option list.
#include "src/audio/audio_extractor.h"

#include "src/audio/extract_progress.h"
#include "tests/audio/scripted_session.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace vx {
namespace {

using namespace std::chrono_literals;
using Pcm = AudioExtractor::Pcm;
using test::endsWithoutPcm;
using test::playsSpan;
using test::Script;
using test::ScriptedSession;

// Drives the extractor with sessions that play a script instead of media, and checks the options
// it sets, the failures and events it reports, when it tries again and what it leaves on disk. A
// test queues scripts, the fixture's session factory takes the front one for each session, and the
// session stays in `sessions` to be inspected. Events, diagnostics and released sources collect in
// fixture members. Tests that need a quick time-out must swap the policy before they extract,
// because the helper passes the current one with every call.
RuntimePolicy roomyPolicy()
{
    return RuntimePolicy(nlohmann::json::parse(
        R"({"runtime": {"app": {"networkMs": 5000, "extractWaitMs": 10000, "cancelPollMs": 5}}})"));
}

// Short limits for the tests whose sessions hang on purpose.
RuntimePolicy tightPolicy()
{
    // Under roomyPolicy the extract wait of 10000 ms is as long as the 10 s that extract() gives
    // runTask; 300 ms lets the extractor's own time-out come first.
    return RuntimePolicy(
        nlohmann::json::parse(R"({"runtime": {"app": {"networkMs": 150, "extractWaitMs": 300, "cancelPollMs": 5}}})"));
}

class ScriptedExtractorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        ASSERT_TRUE(media.isValid());
        // A refused override would leave other limits in force than the ones the tests count on,
        // so the set-up stops here.
        ASSERT_TRUE(policy.runtimeOverrideAccepted());
        source = media.filePath(QStringLiteral("clip.mp4"));
        // The source exists on disk so that it gets a local key, under which the extractor
        // remembers demuxer choice and audio end. Its text need not be media, because the sessions
        // are scripted.
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not really a video");
        file.close();
        extractor = AudioExtractor::create(
            scratch.path(),
            [this](const QString &name, const MetricProps &props) {
                // The event is stored before the optional throw, so a test with broken telemetry
                // can still see what was reported.
                events.push_back({name, props});
                if (throwFromEvents)
                    throw std::runtime_error("telemetry broke");
            },
            [this](const QString &s) { released << s; });
        extractor->setSessionFactory([this]() -> std::shared_ptr<ExtractionSession> {
            EXPECT_FALSE(scripts.empty()) << "more runs than scripts";
            // front() on an empty deque is undefined, so an unexpected extra run fails the
            // expectation above and goes on with a default script.
            Script script = scripts.empty() ? Script{} : scripts.front();
            if (!scripts.empty())
                scripts.pop_front();
            auto session = std::make_shared<ScriptedSession>(std::move(script));
            // This second reference keeps the session alive after the extractor has dropped it, so
            // a test can still read its options and its disposed flag.
            sessions.push_back(session);
            return session;
        });
    }

    void TearDown() override
    {
        // Sessions left hanging by a test are let go, so every abandoned task can finish.
        for (auto &s : sessions)
            s->releaseHangs();
        // An abandoned task removes its PCM file when it ends, so an empty scratch folder is the
        // sign that the background work has finished. The wait gives up after 5 s without failing
        // the test.
        test::waitUntil([this] { return scratchIsEmpty(); }, 5s);
    }

    // An empty `file` stands for the fixture's source, and the audio track is left unset.
    // Exceptions of the run pass through to the caller after the diagnostic has been recorded.
    Pcm extract(AudioSpan span, std::function<bool()> cancelled = nullptr, QString file = {})
    {
        return test::runTask(extractor->extract(
                                 file.isEmpty() ? source : file, span, std::nullopt, std::move(cancelled),
                                 [this](const ExtractDiagnostic &d) {
                                     failures.push_back(d);
                                     if (throwFromFailure)
                                         throw std::runtime_error("caller broke");
                                 },
                                 policy),
                             10s);
    }

    // Runs extract() and hands back the exception it ended with. Name the concrete type when its
    // own data is needed, such as AudioExtractionEnded for at(); an exception that is not an E
    // passes through and fails the test.
    template<typename E = AudioExtractionException>
    E failure(AudioSpan span, std::function<bool()> cancelled = nullptr, QString file = {})
    {
        try {
            extract(span, std::move(cancelled), std::move(file));
        } catch (const E &e) {
            return e;
        }
        ADD_FAILURE() << "no failure of the expected kind";
        // There is no E to return when the extraction succeeded, so the throw ends the test at
        // this point.
        throw std::runtime_error("no failure");
    }

    // Log events are left out, so a test can compare the exact sequence of steps whatever the
    // session logged.
    std::vector<QString> eventNames() const
    {
        std::vector<QString> names;
        for (const auto &[name, props] : events) {
            if (name != QLatin1String("extract_log"))
                names.push_back(name);
        }
        return names;
    }
    // Finds the first event of that name. A test that extracts repeatedly has to clear `events` to
    // see a later one, and the pointer is good only until another event is added.
    const MetricProps *eventProps(const char *name) const
    {
        for (const auto &[n, props] : events) {
            if (n == QLatin1String(name))
                return &props;
        }
        return nullptr;
    }
    // A missing event or key gives an invalid QVariant, which converts to 0 or an empty string, so
    // the comparison fails instead of a null pointer being read.
    static QVariant prop(const MetricProps *props, const char *key)
    {
        if (!props)
            return {};
        for (const auto &[k, v] : *props) {
            if (k == QLatin1String(key))
                return v;
        }
        return {};
    }
    // Hidden files count as leftovers too; subfolders do not.
    bool scratchIsEmpty() const
    {
        return QDir(scratch.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty();
    }

    QTemporaryDir scratch;
    QTemporaryDir media;
    QString source;
    RuntimePolicy policy = roomyPolicy();
    std::shared_ptr<AudioExtractor> extractor;
    std::deque<Script> scripts;
    std::vector<std::shared_ptr<ScriptedSession>> sessions;
    std::vector<std::pair<QString, MetricProps>> events;
    std::vector<ExtractDiagnostic> failures;
    QStringList released;
    bool throwFromEvents = false;
    bool throwFromFailure = false;
};

TEST_F(ScriptedExtractorTest, SetsTheOptionListInOrder)
{
    scripts = {playsSpan()};
    const Pcm pcm = extract({12.5, 29.9999});
    // The end 29.9999 is rounded to 30.000 for the player, so the span holds 17.5 s, or 280000
    // samples at 16 kHz.
    EXPECT_EQ(int64_t(pcm.size()), (AudioSpan{12.5, 30.0}.samples()));
    const ScriptedSession &s = *sessions.at(0);
    // The full list is compared, so an added, missing or moved option fails the test. There is no
    // "aid" because the helper names no audio track.
    EXPECT_EQ(s.names,
              (QStringList{"vid", "sid", "ao", "ao-pcm-file", "ao-pcm-waveheader", "audio-samplerate", "audio-channels",
                           "audio-format", "audio-pitch-correction", "cache", "stream-lavf-o", "network-timeout",
                           "hls-bitrate", "keep-open", "hr-seek", "start", "end", "demuxer"}));
    EXPECT_EQ(s.values["start"], QStringLiteral("12.500"));
    EXPECT_EQ(s.values["end"], QStringLiteral("30.000"));
    EXPECT_EQ(s.values["demuxer"], QStringLiteral("lavf"));
    EXPECT_EQ(s.values["network-timeout"], QStringLiteral("5"));
    // roomyPolicy sets no reconnect limit, so the 4 at the end comes from the policy's default.
    EXPECT_EQ(
        s.values["stream-lavf-o"],
        QStringLiteral("reconnect=1,reconnect_streamed=1,reconnect_on_network_error=1,reconnect_on_http_error=429,"
                       "reconnect_delay_max=4"));
    EXPECT_TRUE(s.values["ao-pcm-file"].startsWith(scratch.path() + QStringLiteral("/vx-pcm-")));
    EXPECT_TRUE(s.values["ao-pcm-file"].endsWith(QStringLiteral("-0.raw")));
    EXPECT_EQ(s.opened, source);
    EXPECT_TRUE(s.disposed);
    EXPECT_EQ(released, QStringList{source});
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(ScriptedExtractorTest, TheAudioTrackAndTheRememberedDemuxerShapeTheOptions)
{
    scripts = {playsSpan()};
    // Calls the extractor directly because the extract() helper always passes an empty track.
    test::runTask(extractor->extract(source, {0, 1}, QStringLiteral("2"), nullptr, nullptr, policy));
    EXPECT_EQ(sessions.at(0)->values["aid"], QStringLiteral("2"));
    // The track option has to sit directly before the demuxer, at the end of the list.
    EXPECT_EQ(sessions.at(0)->names.indexOf("aid") + 1, sessions.at(0)->names.indexOf("demuxer"));

    // A relative path has no key: no forced demuxer, and nothing is learnt about it.
    scripts = {playsSpan()};
    extract({0, 1}, nullptr, QStringLiteral("relative/clip.mp4"));
    EXPECT_FALSE(sessions.at(1)->names.contains("demuxer"));
}

TEST_F(ScriptedExtractorTest, PolicySecondsAreWrittenAsTheOptionsExpect)
{
    struct Case {
        const char *app;
        const char *networkSeconds;
        int64_t reconnectSeconds;
    };
    // Network time keeps its fraction, so 2500 ms becomes "2.5" while 30000 ms becomes a plain
    // "30". The reconnect limit is rounded up to whole seconds, so 1 ms gives 1 and 4001 ms gives
    // 5, and it is capped: 86400000 ms would be 86400 s but comes out as 4294.
    for (const Case &c : {Case{R"({"networkMs": 30000, "reconnectMaxMs": 4000})", "30", 4},
                          Case{R"({"networkMs": 2500, "reconnectMaxMs": 1})", "2.5", 1},
                          Case{R"({"networkMs": 1000, "reconnectMaxMs": 4001})", "1", 5},
                          Case{R"({"networkMs": 1000, "reconnectMaxMs": 86400000})", "1", 4294}}) {
        const RuntimePolicy p(nlohmann::json::parse(std::string(R"({"runtime": {"app": )") + c.app + "}}"));
        ASSERT_TRUE(p.runtimeOverrideAccepted()) << c.app;
        EXPECT_EQ(nativePolicySeconds(p), QString::fromLatin1(c.networkSeconds));
        EXPECT_EQ(nativeReconnectSeconds(p), c.reconnectSeconds);
        EXPECT_TRUE(nativeReconnectOptions(p).endsWith(QStringLiteral("reconnect_delay_max=")
                                                       + QString::number(c.reconnectSeconds)));
    }
    // Span times carry exactly three decimals and are rounded, not cut, which is why 29.9999 turns
    // into 30.000.
    EXPECT_EQ(nativeSpanSeconds(0), QStringLiteral("0.000"));
    EXPECT_EQ(nativeSpanSeconds(29.9999), QStringLiteral("30.000"));
}

TEST_F(ScriptedExtractorTest, APropertyThatNeverSettlesAbandonsTheSession)
{
    policy = tightPolicy();
    Script stuck;
    // "ao" is the third option set, so the run hangs before any media is opened and the time-out
    // belongs to the setup stage.
    stuck.hangOnProperty = QStringLiteral("ao");
    scripts = {stuck};
    const auto e = failure({5, 10});
    EXPECT_EQ(e.message(), QStringLiteral("extract timeout"));
    // The order matters: the hang is reported first, then the session is given up, and the failure
    // of the request closes the list.
    EXPECT_EQ(eventNames(), (std::vector<QString>{"extract_stuck", "extract_abandoned", "extract_failure"}));
    EXPECT_EQ(prop(eventProps("extract_stuck"), "stage").toString(), QStringLiteral("setup"));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].stage, ExtractStage::setup);
    EXPECT_EQ(failures[0].reason, ExtractReason::timeout);
    // The abandoned session is disposed in the background; the run released its source at once.
    EXPECT_EQ(released, QStringList{source});
    EXPECT_TRUE(test::waitUntil([this] { return sessions[0]->disposed; }, 5s));
    EXPECT_EQ(sessions.size(), 1u); // a time-out gets no second attempt
}

TEST_F(ScriptedExtractorTest, ADisposalThatNeverEndsIsAbandonedAndItsPcmStillGoesAway)
{
    policy = tightPolicy();
    Script script = playsSpan();
    script.hangDispose = true;
    scripts = {script};
    // Playback and PCM are fine here, yet the request fails, because the wait for the disposal
    // runs into its limit. That is why the stage is cleanup and not drain.
    const auto e = failure({0, 2});
    EXPECT_EQ(e.message(), QStringLiteral("extract timeout"));
    EXPECT_EQ(prop(eventProps("extract_stuck"), "stage").toString(), QStringLiteral("cleanup"));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].stage, ExtractStage::cleanup);
    EXPECT_EQ(released, QStringList{source});
    // The PCM waits for the disposal; once the session lets go, the file is removed.
    EXPECT_FALSE(scratchIsEmpty());
    sessions[0]->releaseHangs();
    EXPECT_TRUE(test::waitUntil([this] { return scratchIsEmpty(); }, 5s));
}

TEST_F(ScriptedExtractorTest, AFailedDisposalLeavesNoPcmBehind)
{
    Script script = playsSpan();
    script.failDispose = true;
    // An unexpected error gets the demuxer fallback, which fails the same way.
    scripts = {script, script};
    failure<std::runtime_error>({0, 2});
    EXPECT_EQ(sessions.size(), 2u);
    // Two sessions ran, but the caller gets one diagnostic: failures are reported per request, not
    // per attempt.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].stage, ExtractStage::cleanup);
    EXPECT_EQ(failures[0].reason, ExtractReason::exception);
    // Unlike a disposal that times out, one that fails with an error does not report the source as
    // released.
    EXPECT_TRUE(released.isEmpty());
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(ScriptedExtractorTest, PlaybackThatNeverEndsTimesOutWithItsPositions)
{
    policy = tightPolicy();
    Script script;
    // The script reports two positions and never completes, so playback stays open until the
    // extract wait runs out.
    script.play = [](ScriptedSession &s) {
        s.at(10.0);
        s.at(12.5);
    };
    scripts = {script};
    failure({10, 20});
    const MetricProps *stuck = eventProps("extract_stuck");
    ASSERT_NE(stuck, nullptr);
    // The first and last position tell a reader of the event how far playback came before it
    // stalled, here from 10.0 to 12.5 s.
    EXPECT_DOUBLE_EQ(prop(stuck, "firstPosition").toDouble(), 10.0);
    EXPECT_DOUBLE_EQ(prop(stuck, "lastPosition").toDouble(), 12.5);
    // The session still disposes normally after this time-out, so nothing has to be abandoned.
    EXPECT_EQ(eventProps("extract_abandoned"), nullptr);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].stage, ExtractStage::drain);
    EXPECT_EQ(failures[0].reason, ExtractReason::timeout);
    EXPECT_TRUE(sessions[0]->disposed);
}

TEST_F(ScriptedExtractorTest, CancellingMidDrainEndsQuietly)
{
    bool cancel = false;
    auto progress = std::make_shared<ExtractProgress>();
    Script script;
    // The flag is raised from inside playback, after a position and some PCM, so the cancellation
    // is noticed while the run drains and a partial file already exists to be cleaned up.
    script.play = [&cancel](ScriptedSession &s) {
        s.at(3.0);
        s.writePcm(1000);
        cancel = true;
    };
    scripts = {script};
    EXPECT_THROW(test::runTask(extractor->extract(
                     source, {3, 9}, std::nullopt, [&cancel] { return cancel; },
                     [this](const ExtractDiagnostic &d) { failures.push_back(d); }, policy, progress)),
                 AudioExtractionCancelled);
    // A cancellation is the caller's own wish: it ends in AudioExtractionCancelled, with no
    // diagnostic and no event.
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(eventNames().empty());
    EXPECT_TRUE(sessions[0]->disposed);
    EXPECT_TRUE(scratchIsEmpty());
    // One position was reported, so the start of reading and the latest position are both 3.0.
    EXPECT_EQ(progress->readFrom(), 3.0);
    EXPECT_EQ(progress->readAt(), 3.0);

    // Cancelled before its turn: no session at all.
    EXPECT_THROW(extract({3, 9}, [] { return true; }), AudioExtractionCancelled);
    // The count is still that of the run above, which shows that the second request never reached
    // the session factory.
    EXPECT_EQ(sessions.size(), 1u);
}

TEST_F(ScriptedExtractorTest, AnOverrunEndsThePlaybackWithItsSamples)
{
    Script script;
    script.play = [](ScriptedSession &s) {
        // Writes 7 s of samples for a span of 6 s. Position 6.5 is past the end but inside the 1 s
        // margin; 7.0 reaches the margin and ends playback without a completion signal.
        s.writePcm(16000 * 7);
        s.at(6.5);
        s.at(7.0); // end 6 + 1 s margin
        s.at(9.0); // ignored: done already
    };
    scripts = {script};
    const Pcm pcm = extract({0, 6});
    // The samples past the requested end are handed over as they are, so callers must accept a
    // result longer than the span.
    EXPECT_EQ(pcm.size(), size_t(16000 * 7));
    EXPECT_DOUBLE_EQ(prop(eventProps("extract_overrun"), "position").toDouble(), 7.0);
}

TEST_F(ScriptedExtractorTest, OnlyTwelveLogLinesAreReportedButAllCount)
{
    Script bad;
    bad.play = [](ScriptedSession &s) {
        s.logLine("ad", "error", QStringLiteral("Error decoding audio."));
        s.logLine("ffmpeg/demuxer", "warn",
                  QStringLiteral("Opened https://cdn.example/x.mp4?sig=abc for C:/Users/a b.mkv"));
        // With the two lines above, these ten warnings bring the total to 12, so both lines that
        // follow are past the reporting limit.
        for (int i = 0; i < 10; ++i)
            s.logLine("cplayer", "warn", QStringLiteral("warning %1").arg(i));
        s.logLine("ad", "error", QStringLiteral("Error decoding audio.")); // 13th
        s.logLine("ffmpeg", "error", QStringLiteral("tcp: Connection to tcp://10.0.0.1:80 failed")); // 14th
    };
    // The first script fails with a native error, and the second serves the fallback attempt of
    // the same request.
    scripts = {bad, playsSpan()};
    const Pcm pcm = extract({5, 6});
    EXPECT_EQ(pcm.size(), size_t(16000));

    int logs = 0;
    for (const auto &[name, props] : events)
        logs += name == QLatin1String("extract_log");
    EXPECT_EQ(logs, 12);
    const MetricProps *second = nullptr;
    for (const auto &[name, props] : events) {
        if (name == QLatin1String("extract_log") && prop(&props, "prefix") == QStringLiteral("ffmpeg/demuxer"))
            second = &props;
    }
    ASSERT_NE(second, nullptr);
    // Web addresses and paths are masked before the text is reported. The path mask ends at a
    // space: "C:/Users/a b.mkv" becomes "C:<path> b.mkv".
    EXPECT_EQ(prop(second, "text").toString(), QStringLiteral("Opened <url> for C:<path> b.mkv"));
    EXPECT_EQ(prop(second, "level").toString(), QStringLiteral("warn"));
    EXPECT_EQ(prop(eventProps("extract_decode_errors"), "count").toLongLong(), 2);

    // The 14th line ended the first run as a native error; libmpv's own demuxer then worked.
    const MetricProps *fallback = eventProps("extract_demuxer_fallback");
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(prop(fallback, "extractReason").toString(), QStringLiteral("native_error"));
    EXPECT_EQ(prop(fallback, "extractStage").toString(), QStringLiteral("drain"));
    EXPECT_TRUE(sessions[0]->names.contains("demuxer"));
    EXPECT_FALSE(sessions[1]->names.contains("demuxer"));
    // Because the fallback worked, the choice is stored under the file's key, which the next
    // extraction below relies on.
    EXPECT_TRUE(extractor->autoDemuxerFor(*AudioExtractor::localKey(source)));
    EXPECT_TRUE(failures.empty());

    // Later first attempts of the same file leave the demuxer choice to libmpv.
    scripts = {playsSpan()};
    extract({7, 8});
    EXPECT_FALSE(sessions[2]->names.contains("demuxer"));
}

TEST_F(ScriptedExtractorTest, AFatalCoreMessageNamesItsCategory)
{
    Script noStreams;
    noStreams.play = [](ScriptedSession &s) {
        s.logLine("cplayer", "fatal", QStringLiteral("No video or audio streams selected."));
    };
    Script unreadable;
    unreadable.play
        = [](ScriptedSession &s) { s.logLine("cplayer", "error", QStringLiteral("Failed to recognize file format.")); };
    // The first request uses one script, since missing audio is final. The second uses two, for
    // its first attempt and its fallback.
    scripts = {noStreams, unreadable, unreadable};
    EXPECT_THROW(extract({0, 5}), AudioExtractionFatal);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, ExtractReason::noAudio);
    EXPECT_EQ(sessions.size(), 1u); // no fallback for a file without audio

    const auto e = failure({0, 5});
    EXPECT_EQ(e.message(), QStringLiteral("Failed to recognize file format."));
    EXPECT_EQ(sessions.size(), 3u); // the fallback ran and failed the same way
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[1].reason, ExtractReason::nativeError);
    // The player's message is turned into a fixed category, so the diagnostic carries a code in
    // place of free text.
    EXPECT_EQ(failures[1].safeCauseCode, QStringLiteral("native_unrecognized_format"));
    EXPECT_EQ(failures[1].safeCauseMissing, QStringLiteral("unlisted"));
}

TEST_F(ScriptedExtractorTest, MissingPcmIsExplainedByWhatTheRunSaw)
{
    Script unwritable;
    unwritable.play = [](ScriptedSession &s) {
        s.logLine("ao/pcm", "error", QStringLiteral("Failed to open output file"));
        s.complete();
    };
    // Both sessions complete without a PCM file. What differs is the "ao/pcm" error line, which
    // changes the cause from an end without data to an output that could not be written.
    scripts = {endsWithoutPcm(), unwritable};
    failure({0, 5});
    failure({0, 5});
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].stage, ExtractStage::readPcm);
    EXPECT_EQ(failures[0].reason, ExtractReason::missingPcm);
    EXPECT_EQ(failures[0].safeCauseCode, QStringLiteral("native_eof_no_data"));
    EXPECT_EQ(failures[0].safeCauseMissing, QStringLiteral("unlisted"));
    EXPECT_EQ(failures[1].safeCauseCode, QStringLiteral("pcm_output_unwritable"));
    EXPECT_EQ(failures[1].safeCauseMissing, QStringLiteral("none"));
    EXPECT_EQ(sessions.size(), 2u); // a span at 0 gets no sequential recovery
}

TEST_F(ScriptedExtractorTest, SequentialRecoveryReadsFromTheStartAndRemembersWhereAudioEnds)
{
    const auto key = AudioExtractor::localKey(source);
    ASSERT_TRUE(key);
    struct Case {
        int64_t samplesAfterSkip;
        std::optional<double> remembered;
    };
    // The sequential run writes 60 s plus the given samples. 40000 samples are 2.5 s, so the audio
    // ends at 62.5 s and that is remembered. 470000 samples are 29.375 s, which reaches 89.375 s
    // of the wanted 90, close enough that no end is stored.
    for (const Case &c : {Case{40000, 62.5}, Case{470000, std::nullopt}}) {
        SCOPED_TRACE(c.samplesAfterSkip);
        QFile::remove(source);
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(c.samplesAfterSkip)); // a new version of the file: a new key
        file.close();
        Script sequential;
        sequential.play = [n = c.samplesAfterSkip](ScriptedSession &s) {
            // The output starts at 0 s, so it holds the 960000 samples before the span as well;
            // the extractor has to drop them.
            s.writePcm(60 * 16000 + n);
            s.complete();
        };
        scripts = {endsWithoutPcm(), sequential};
        // Restarts the indices, so sessions[1] is the sequential run in both rounds.
        sessions.clear();
        const Pcm pcm = extract({60.0, 90.0});
        ASSERT_EQ(int64_t(pcm.size()), c.samplesAfterSkip);
        // Sample 0 is the sample at 60 s of the sequential output.
        EXPECT_EQ(pcm[0], int16_t((60 * 16000) % 30000));
        // The recovery plays from the start of the file instead of seeking to 60 s, and keeps the
        // end of the requested span.
        EXPECT_EQ(sessions[1]->values["start"], QStringLiteral("0.000"));
        EXPECT_EQ(sessions[1]->values["end"], QStringLiteral("90.000"));
        EXPECT_EQ(sessions[1]->values["demuxer"], QStringLiteral("lavf"));
        EXPECT_EQ(extractor->audioEndOf(*AudioExtractor::localKey(source)), c.remembered);
        EXPECT_DOUBLE_EQ(prop(eventProps("extract_recovered"), "samples").toDouble(), double(c.samplesAfterSkip));
        // eventProps() returns the first match, so events of this round would hide those of the
        // next.
        events.clear();
    }
}

TEST_F(ScriptedExtractorTest, ASequentialReadThatEndsBeforeTheSpanIsRememberedAsTheAudioEnd)
{
    Script shortSequential;
    shortSequential.play = [](ScriptedSession &s) {
        // 168000 samples at 16 kHz are 10.5 s. That lies before the span's start at 20 s, so
        // nothing of the span exists and the request ends as AudioExtractionEnded.
        s.writePcm(16000 * 10 + 8000); // audio ends at 10.5 s
        s.complete();
    };
    scripts = {endsWithoutPcm(), shortSequential};
    const auto ended = failure<AudioExtractionEnded>({20, 50});
    EXPECT_DOUBLE_EQ(ended.at(), 10.5);
    EXPECT_EQ(eventNames(), (std::vector<QString>{"extract_sequential", "extract_audio_end", "extract_failure"}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, ExtractReason::missingPcm);

    // A later span at or past 10.5 s that yields nothing ends the same way, without a sequential run.
    scripts = {endsWithoutPcm()};
    events.clear();
    // The span starts exactly at the remembered end, so this also fixes the boundary: a start
    // equal to the end counts as past it.
    const auto again = failure<AudioExtractionEnded>({10.5, 40});
    EXPECT_DOUBLE_EQ(again.at(), 10.5);
    EXPECT_EQ(eventNames(), (std::vector<QString>{"extract_failure"}));
    EXPECT_EQ(sessions.size(), 3u);
}

TEST_F(ScriptedExtractorTest, ASequentialReadWithDecodeErrorsIsNotTriedAgain)
{
    Script noisy;
    noisy.play = [](ScriptedSession &s) {
        s.logLine("ad", "error", QStringLiteral("Error decoding audio."));
        // 40 s would cover the whole span from 20 to 30 s, so it is the decode error and not the
        // length that makes this read unusable.
        s.writePcm(16000 * 40);
        s.complete();
    };
    // The third script is for the second request. A further sequential run would find the queue
    // empty and fail the test in the factory.
    scripts = {endsWithoutPcm(), noisy, endsWithoutPcm()};
    const auto e = failure({20, 30});
    EXPECT_EQ(e.message(), QStringLiteral("no pcm written"));
    // The failed recovery is remembered under the file's key, which spares the second request
    // another read from the start.
    EXPECT_TRUE(extractor->sequentialFailedFor(*AudioExtractor::localKey(source)));
    failure({20, 30});
    EXPECT_EQ(sessions.size(), 3u); // the second request made no sequential run
}

TEST_F(ScriptedExtractorTest, BrokenTelemetryAndCallbacksDoNotChangeTheOutcome)
{
    throwFromEvents = true;
    throwFromFailure = true;
    scripts = {endsWithoutPcm()};
    const auto e = failure({0, 5});
    EXPECT_EQ(e.message(), QStringLiteral("no pcm written"));
    // The entry is recorded before the callback throws, so one entry proves that the callback was
    // reached and called once.
    EXPECT_EQ(failures.size(), 1u);
}

} // namespace
} // namespace vx
