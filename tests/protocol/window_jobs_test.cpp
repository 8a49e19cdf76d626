// The window-job requests against a real loopback service: exact queries, headers and bodies,
// reply handling, and a lookup → upload → job read round trip through the fake service model.
#include "protocol/window_jobs.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "opus/ogg_opus.h"
#include "protocol/opus_upload.h"

#include "tests/support/fake_service.h"
#include "tests/support/fake_window_jobs.h"
#include "tests/support/run_task.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace vx;
using namespace std::chrono_literals;
using vx::test::FakeReply;
using vx::test::FakeService;
using vx::test::runTask;

namespace {

// The colons make this ID useful in a query test: each must appear as %3A in the raw query below,
// while hyphens stay as they are.
constexpr char kMediaId[] = "private-content:private-media-content-fingerprint-v1:sha256:ab12";
constexpr char kEncodedMediaId[] = "private-content%3Aprivate-media-content-fingerprint-v1%3Asha256%3Aab12";

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests do not
// carry over from one test to the next.
class WindowJobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp and keeps the test body from running, so no test goes on
        // without a service to talk to.
        ASSERT_TRUE(service.start());
        http = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
    }

    // Builds a client per call, all sharing one HTTP stack. It may be called only after SetUp,
    // since it needs the started service's base URL and the http member. The header and token
    // given here are the ones the lookup test expects to find on the wire.
    VxApiClient client() const
    {
        return VxApiClient(service.baseUrl(), {{"X-VX-Client-Kind", "app"}}, http, RuntimePolicy(), QStringLiteral("tok"));
    }

    // Derives the range from the index, so range and duration agree with each other. An index
    // outside the grid throws here, before any request is made.
    static WindowQuery query(int64_t index, double duration, std::optional<QString> src = std::nullopt)
    {
        return WindowQuery{QString::fromLatin1(kMediaId), windowRange(index, duration), duration, QStringLiteral("zh"),
                           std::move(src)};
    }

    static WindowUpload upload(QByteArray bytes, double start, double end)
    {
        return WindowUpload{std::move(bytes), QStringLiteral("audio/ogg"), start, end};
    }

    // Needs at least one recorded request, because back() on an empty container is undefined.
    // Tests call it right after the request they want to inspect, as the next request changes the
    // answer.
    vx::test::RecordedRequest last() const { return service.requests().back(); }

    FakeService service;
    std::shared_ptr<HttpClient> http;
};

// A 300 Hz sine at 16 kHz with a peak of 6000, which stays well inside the int16_t range and gives
// the Opus encoder a real signal. Each call starts at phase zero, so pieces joined together may
// have a step at the seam; the tests compare lengths, not waveforms.
std::vector<int16_t> tone(size_t n)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = int16_t(std::lround(6000 * std::sin(2 * M_PI * 300 * double(i) / 16000.0)));
    return v;
}

// Patches one byte of the OpusHead packet on page 0 and mends the page's CRC, so the stream stays
// well formed but says something else.
QByteArray patchHead(QByteArray stream, int headOffset, char value)
{
    // The first page is a 27-byte Ogg header, a segment table with one entry and the 19-byte
    // OpusHead packet, 47 bytes in all. The checksum covers exactly this page, so a longer head
    // packet would need another size here.
    const int pageBytes = 27 + 1 + 19;
    // headOffset counts from the start of the packet, behind 28 bytes of page header. Offset 9,
    // the channel count, is thus byte 37 of the stream.
    stream[27 + 1 + headOffset] = value;
    // Ogg computes the checksum with its own four bytes set to zero, so the old value must be
    // cleared first or the result would not match what a reader calculates.
    for (int i = 22; i < 26; ++i)
        stream[i] = 0;
    const uint32_t crc = oggCrc32(QByteArrayView(stream).first(pageBytes));
    // The checksum is stored with its lowest byte first.
    for (int i = 0; i < 4; ++i)
        stream[22 + i] = char((crc >> (8 * i)) & 0xFF);
    return stream;
}

} // namespace

TEST_F(WindowJobsTest, LookupsSendTheWindowQueryInOrder)
{
    // A reply must be queued before the call that consumes it. The raw query is compared as bytes,
    // so the order of parameters, the escaping and the number format are all part of the
    // expectation.
    service.enqueue("GET", "/v1/audio-window-jobs", FakeReply::json(200, R"({"ok":true,"asrReady":true})"));
    const LookupResult audio = runTask(lookupAudioWindow(client(), query(1, 1799.872)));
    EXPECT_TRUE(audio.asrReady);
    EXPECT_EQ(last().rawQuery,
              QByteArray("mediaId=") + kEncodedMediaId + "&rangeStart=30&rangeEnd=60&duration=1799.872&tgtLang=zh");
    EXPECT_EQ(last().header("Authorization"), "Bearer tok");
    EXPECT_EQ(last().header("X-VX-Client-Kind"), "app");

    // The track lookup ignores asrReady; the last window ends at the media's end.
    service.enqueue("GET", "/v1/window-jobs",
                    FakeReply::json(200, R"({"ok":true,"asrReady":true,"job":{"jobKey":"j","status":"done"}})"));
    // Window 59 starts at 59 × 30 = 1770. The optional source language comes last, and the first
    // lookup shows that it is left out when unset.
    const LookupResult track = runTask(lookupTrackWindow(client(), query(59, 1799.872, QStringLiteral("en"))));
    EXPECT_FALSE(track.asrReady);
    ASSERT_TRUE(track.job);
    EXPECT_EQ(track.job->jobKey, "j");
    EXPECT_EQ(last().rawQuery, QByteArray("mediaId=") + kEncodedMediaId
                                   + "&rangeStart=1770&rangeEnd=1799.872&duration=1799.872&tgtLang=zh&srcLang=en");

    // The reply is successful and has no job, yet a resolvedMediaId of the wrong type makes the
    // whole reply a protocol error.
    service.enqueue("GET", "/v1/audio-window-jobs", FakeReply::json(200, R"({"ok":true,"resolvedMediaId":5})"));
    EXPECT_THROW(runTask(lookupAudioWindow(client(), query(0, 95))), ServiceProtocolError);
}

TEST_F(WindowJobsTest, RefusedMediaIdSendsNothing)
{
    WindowQuery q = query(0, 95);
    // The leading blank and the capitals do not hide the refused prefix.
    q.mediaId = QStringLiteral(" VX-vod-42");
    EXPECT_THROW(runTask(lookupAudioWindow(client(), q)), InvalidMediaIdentity);
    EXPECT_THROW(runTask(submitReusedAudioWindow(client(), q, WindowSource::local())), InvalidMediaIdentity);
    EXPECT_THROW(runTask(submitTrackWindow(client(), q, {}, QStringLiteral("lp"))), InvalidMediaIdentity);
    // The identity check runs before anything is sent. No replies are queued here, so the count of
    // zero shows that all three calls stopped on the client side.
    EXPECT_EQ(service.requestCount(), 0);
}

TEST_F(WindowJobsTest, AudioSubmitCarriesTimesSourceAndBody)
{
    // Not a valid Ogg stream, which is fine here: the request passes the bytes on as they are, and
    // the queued reply does not depend on them.
    const QByteArray ogg("OggS-not-really");
    // Both replies have the same body, so created can only come from the HTTP status: 202 means a
    // new job, 200 an existing one.
    for (const int status : {202, 200}) {
        service.enqueue("POST", "/v1/audio-window-jobs",
                        FakeReply::json(status, R"({"ok":true,"jobKey":"k7","status":"pending","cacheHit":false})"));
        // The audio times come from the upload and are not planned again. The plan for window 1 of
        // 95 s would end at 62, but the query carries the 62.5 given here, next to the unchanged
        // window range of 30 to 60.
        const SubmitResult result = runTask(
            submitAudioWindow(client(), query(1, 95), upload(ogg, 23, 62.5), WindowSource::page(QStringLiteral("web"))));
        EXPECT_EQ(result.jobKey, "k7");
        EXPECT_EQ(result.created, status == 202);
        EXPECT_EQ(last().rawQuery, QByteArray("mediaId=") + kEncodedMediaId
                                       + "&rangeStart=30&rangeEnd=60&duration=95&tgtLang=zh&audioStart=23"
                                         "&audioEnd=62.5&sourceHost=web");
        EXPECT_EQ(last().header("Content-Type"), "audio/ogg");
        EXPECT_EQ(last().body, ogg);
    }
    // A 202 status does not rescue a reply whose job status is unknown.
    service.enqueue("POST", "/v1/audio-window-jobs",
                    FakeReply::json(202, R"({"ok":true,"jobKey":"k","status":"queued"})"));
    try {
        runTask(submitAudioWindow(client(), query(1, 95), upload(ogg, 23, 62), WindowSource::local()));
        FAIL() << "an unknown status was accepted";
    } catch (const ServiceProtocolError& error) {
        EXPECT_STREQ(error.what(), "unknown job status: queued");
    }
}

TEST_F(WindowJobsTest, SubmissionsDoNotFollowRedirects)
{
    FakeReply redirect = FakeReply::json(307, R"({"ok":false})");
    redirect.headers.emplace_back("Location", "/elsewhere");
    service.enqueue("POST", "/v1/audio-window-jobs", redirect);
    // This target would answer with success, so a client that followed the redirect would reach
    // FAIL. The 307 must surface as an API error instead, and the target must see no request.
    service.enqueue("POST", "/elsewhere", FakeReply::json(202, R"({"ok":true,"jobKey":"x","status":"pending"})"));
    try {
        runTask(submitAudioWindow(client(), query(1, 95), upload("x", 23, 62), WindowSource::local()));
        FAIL() << "redirect answered as success";
    } catch (const VxApiException& error) {
        EXPECT_EQ(error.status, 307);
    }
    EXPECT_TRUE(service.requestsTo("/elsewhere").empty());
}

TEST_F(WindowJobsTest, ReusedAudioSubmit)
{
    service.enqueue("POST", "/v1/audio-window-jobs",
                    FakeReply::json(202, R"({"ok":true,"jobKey":"r1","status":"pending"})"));
    // A reuse request refers to audio the service already holds, so it has reuse=1 in place of the
    // audio times, and neither a body nor a content type.
    const auto accepted = runTask(submitReusedAudioWindow(client(), query(2, 95), WindowSource::local()));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->created);
    EXPECT_EQ(last().rawQuery, QByteArray("mediaId=") + kEncodedMediaId
                                   + "&rangeStart=60&rangeEnd=90&duration=95&tgtLang=zh&reuse=1&sourceHost=lp");
    EXPECT_TRUE(last().body.isEmpty());
    EXPECT_TRUE(last().header("Content-Type").isEmpty());

    // This one refusal is an expected answer, returned as an empty optional so that the caller can
    // go on to upload the audio. The other 409 below has the same status but a different code and
    // is thrown, so the decision rests on the error code.
    service.enqueue("POST", "/v1/audio-window-jobs",
                    FakeReply::json(409, R"({"ok":false,"error":"audio_required"})"));
    EXPECT_FALSE(runTask(submitReusedAudioWindow(client(), query(2, 95), WindowSource::local())));

    service.enqueue("POST", "/v1/audio-window-jobs",
                    FakeReply::json(409, R"({"ok":false,"error":"audio_coverage_required"})"));
    try {
        runTask(submitReusedAudioWindow(client(), query(2, 95), WindowSource::local()));
        FAIL() << "coverage refusal swallowed";
    } catch (const VxApiException& error) {
        EXPECT_EQ(error.code, "audio_coverage_required");
        EXPECT_EQ(error.action(), RequestErrorAction::coverageRequired);
    }
}

TEST_F(WindowJobsTest, TrackSubmitBody)
{
    service.enqueue("POST", "/v1/window-jobs", FakeReply::json(202, R"({"ok":true,"jobKey":"t1","status":"pending"})"));
    // The source text is set to show that it is not sent: the expected body has only start, end
    // and text for a cue. The accented letter goes out as plain UTF-8 and the quotes are escaped.
    Cue withSource{31, 32.5, QStringLiteral("héllo \"x\""), QStringLiteral("source words")};
    CueList cues{std::make_shared<const Cue>(withSource), std::make_shared<const Cue>(Cue{40.25, 45, "b", {}})};
    const SubmitResult result = runTask(submitTrackWindow(client(), query(1, 1799.872), cues, QStringLiteral("web")));
    EXPECT_TRUE(result.created);
    const auto request = last();
    EXPECT_TRUE(request.rawQuery.isEmpty());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The exact bytes matter, including key order and number form: rangeStart is written as the
    // integer 30, while rangeEnd and the cue times are doubles, so 60 becomes 60.0. All parameters
    // travel in the body, which leaves the query empty.
    EXPECT_EQ(request.body, QByteArray(R"({"mediaId":")") + kMediaId
                                + R"(","rangeStart":30,"rangeEnd":60.0,"duration":1799.872,"tgtLang":"zh",)"
                                  R"("sourceHost":"web","cues":[{"start":31.0,"end":32.5,"text":"héllo \"x\""},)"
                                  R"({"start":40.25,"end":45.0,"text":"b"}]})");
    const auto body = nlohmann::json::parse(request.body.toStdString());
    EXPECT_TRUE(body["rangeStart"].is_number_integer());
    EXPECT_FALSE(body.contains("srcLang"));

    // An empty cue list is written as [] and not left out. The source language, when set, stands
    // between tgtLang and sourceHost.
    const QByteArray withLang = trackSubmitBody(query(0, 95, QStringLiteral("ja")), {}, QStringLiteral("lp"));
    EXPECT_TRUE(withLang.contains(R"("tgtLang":"zh","srcLang":"ja","sourceHost":"lp","cues":[])")) << withLang.constData();
}

TEST_F(WindowJobsTest, JobReadKeepsTheKeyInItsPathSegment)
{
    // The slash and the question mark are legal in a job key but have meaning in a URL. An
    // unescaped question mark would end the path at a/b and move the c into the query, so the
    // query must be exactly waitMs=1500.
    service.enqueue("GET", "/v1/jobs/*", FakeReply::json(200, R"({"ok":true,"job":{"jobKey":"a/b?c","status":"no_speech"}})"));
    const Job job = runTask(getJob(client(), QStringLiteral("a/b?c"), 5000ms, 1500));
    EXPECT_EQ(job.status, JobStatus::noSpeech);
    EXPECT_EQ(last().path, "/v1/jobs/a/b?c");
    EXPECT_EQ(last().rawQuery, "waitMs=1500");

    // A job read must return a job: success without one is a protocol error, whereas a lookup may
    // come back without a job.
    service.enqueue("GET", "/v1/jobs/*", FakeReply::json(200, R"({"ok":true})"));
    EXPECT_THROW(runTask(getJob(client(), QStringLiteral("k"), 5000ms, 0)), ServiceProtocolError);
    service.enqueue("GET", "/v1/jobs/*", FakeReply::json(404, R"({"ok":false,"error":"job_not_found"})"));
    try {
        runTask(getJob(client(), QStringLiteral("k"), 5000ms, 0));
        FAIL();
    } catch (const VxApiException& error) {
        EXPECT_EQ(error.action(), RequestErrorAction::jobNotFound);
    }
}

TEST_F(WindowJobsTest, UploadRoundTripThroughTheServiceModel)
{
    vx::test::FakeWindowJobs jobs(service);
    vx::test::FakeWindowPlan plan;
    plan.cues = std::vector<vx::test::FakeCue>{{31, 33, QStringLiteral("你好"), QStringLiteral("Hello")},
                                                {34, 35, QStringLiteral("再见"), std::nullopt}};
    // One step is used up by each job read, which is why the three getJob calls below see pending,
    // running and done in turn. The lookup made before them does not advance the script.
    plan.steps = {{QStringLiteral("pending")}, {QStringLiteral("running")}, {QStringLiteral("done")}};
    jobs.setWindow(1, plan);

    const WindowQuery q = query(1, 95);
    // The window is scripted but nothing has been submitted, so the lookup finds neither job nor
    // transcript, and the reuse request is turned down for lack of audio.
    const LookupResult before = runTask(lookupAudioWindow(client(), q));
    EXPECT_FALSE(before.asrReady);
    EXPECT_FALSE(before.job);
    EXPECT_FALSE(runTask(submitReusedAudioWindow(client(), q, WindowSource::local())));

    // Window 1 of 95 s is planned as 23 to 30, 30 to 60 and 60 to 62. The 112000 samples below are
    // the 7 s lead-in.
    const WindowAudioPlan audioPlan = planWindowAudio(1, 95);
    const auto leadIn = tone(112000);
    const auto main = tone(size_t(audioPlan.main.samples()));
    const auto tail = tone(size_t(audioPlan.tail->samples()));
    const WindowUpload up = runTask(encodeOpusUpload(assembleWindowPcm(audioPlan, main, leadIn, tail)));
    const SubmitResult submitted = runTask(submitAudioWindow(client(), q, up, WindowSource::local()));
    EXPECT_TRUE(submitted.created);
    ASSERT_EQ(jobs.uploads().size(), 1u);
    // The decoded length must equal the assembled PCM to the sample, 624000 for 39 s. Opus adds a
    // start delay and pads its last frame, so this holds only if the stream states both and the
    // decoder trims them.
    EXPECT_EQ(jobs.uploads()[0].audio.samples.size(), size_t(112000 + 480000 + 32000));
    EXPECT_EQ(jobs.uploads()[0].audioStart, 23.0);
    EXPECT_EQ(jobs.uploads()[0].audioEnd, 62.0);

    // The job is under way: a second submit answers with it, and a lookup shows it.
    const SubmitResult again = runTask(submitAudioWindow(client(), q, up, WindowSource::local()));
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.jobKey, submitted.jobKey);
    EXPECT_TRUE(runTask(lookupAudioWindow(client(), q)).asrReady);

    EXPECT_EQ(runTask(getJob(client(), submitted.jobKey, 5000ms, 0)).status, JobStatus::pending);
    EXPECT_EQ(runTask(getJob(client(), submitted.jobKey, 5000ms, 0)).status, JobStatus::running);
    const Job done = runTask(getJob(client(), submitted.jobKey, 5000ms, 0));
    EXPECT_EQ(done.status, JobStatus::done);
    ASSERT_EQ(done.cues.size(), 2u);
    EXPECT_EQ(done.cues[0]->text, QStringLiteral("你好"));
    EXPECT_EQ(done.cues[0]->sourceText, QStringLiteral("Hello"));
    EXPECT_EQ(done.cues[1]->sourceText, std::nullopt);

    // Reuse works once the service holds the window's audio.
    EXPECT_TRUE(runTask(submitReusedAudioWindow(client(), q, WindowSource::local())));

    // A window the service finished earlier: the lookup finds the job done, a submission is a
    // cache hit.
    vx::test::FakeWindowPlan cached;
    // Makes the window finished from the start, with no upload having taken place.
    cached.cached = true;
    jobs.setWindow(2, cached);
    const LookupResult hit = runTask(lookupAudioWindow(client(), query(2, 95)));
    ASSERT_TRUE(hit.job);
    EXPECT_EQ(hit.job->status, JobStatus::done);
    EXPECT_FALSE(hit.job->cues.empty());
    const auto reused = runTask(submitReusedAudioWindow(client(), query(2, 95), WindowSource::local()));
    EXPECT_FALSE(reused); // the cached job does not mean the service holds the audio
    const WindowAudioPlan plan2 = planWindowAudio(2, 95);
    const WindowUpload up2 = runTask(encodeOpusUpload(
        assembleWindowPcm(plan2, tone(size_t(plan2.main.samples())), tone(112000), tone(size_t(plan2.tail->samples())))));
    // Even a complete upload is answered with the job that already exists, so created is false and
    // the key is the one the lookup returned.
    const SubmitResult cachedSubmit = runTask(submitAudioWindow(client(), query(2, 95), up2, WindowSource::local()));
    EXPECT_FALSE(cachedSubmit.created);
    EXPECT_EQ(cachedSubmit.jobKey, hit.job->jobKey);
}

TEST_F(WindowJobsTest, TheServiceModelRefusesBadAudio)
{
    vx::test::FakeWindowJobs jobs(service);
    // The baseline is consistent in itself: 37 s of samples for the times 23 to 60. Each case
    // below changes one property of it.
    const WindowUpload good = runTask(encodeOpusUpload(WindowPcm{tone(16000 * 37), 23, 60}));
    struct Case {
        const char* reason;
        WindowUpload upload;
    };
    WindowUpload wrongType = good;
    wrongType.contentType = QStringLiteral("audio/opus");
    WindowUpload longer = good;
    // Claims 38 s while the stream still holds 37 s.
    longer.audioEnd = 61;
    const Case cases[] = {
        {"rate", upload(patchHead(good.bytes, 12, char(0x40)), 23, 60)}, // 16000 → 16192 Hz
        {"channels", upload(patchHead(good.bytes, 9, 2), 23, 60)},
        {"length", longer},
        {"content type", wrongType},
        {"format: ", upload(good.bytes.left(good.bytes.size() - 10), 23, 60)},
    };
    for (const Case& c : cases) {
        try {
            runTask(submitAudioWindow(client(), query(1, 95), c.upload, WindowSource::local()));
            ADD_FAILURE() << c.reason;
        } catch (const VxApiException& error) {
            // All cases give the client the same status and code. The cause can be told apart only
            // through the refusal text kept by the fake service.
            EXPECT_EQ(error.status, 400) << c.reason;
            EXPECT_EQ(error.code, "audio_invalid") << c.reason;
        }
        // Guards the back() call below. The list keeps growing over the cases, so it is the
        // differing prefix that ties the newest entry to the current case.
        ASSERT_FALSE(jobs.refusals().empty());
        EXPECT_TRUE(jobs.refusals().back().startsWith(QString::fromLatin1(c.reason)))
            << c.reason << " / " << jobs.refusals().back().toStdString();
    }
    // A refused upload must not be recorded. The unchanged baseline is then accepted, which shows
    // that the changes caused the refusals and that these left nothing behind to block the window.
    EXPECT_TRUE(jobs.uploads().empty());
    EXPECT_NO_THROW(runTask(submitAudioWindow(client(), query(1, 95), good, WindowSource::local())));
}
