/*
 * Answers the window-job requests of a translation service from memory and decodes the Ogg Opus
 * bodies posted to it. The constructor routes each request to a lookup, a submission or a job
 * read; a submission checks its input, files a job under a new key and returns that key, and later
 * reads of the key step the job through its scripted statuses. Windows are 30 seconds long, so a
 * start time divided by 30 gives the index that plans, jobs and held speech recognition share.
 * Uploads go through the page parser first, then the Opus decoder, and are recorded once every
 * check has passed.
 */
#include "tests/support/fake_window_jobs.h"

#include <opus.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vx::test {

namespace {

using OJson = nlohmann::ordered_json;

// Each byte is widened before its shift, so a top byte of 0x80 or more does not overflow a signed
// int.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Low byte first: the bytes 0x38 0x01 give 0x0138, which is 312.
uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

QString qs(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Serves refusals as well as successes; the ordered JSON type keeps the keys in the order they
// were inserted.
FakeReply okReply(int status, const OJson& body)
{
    const std::string text = body.dump();
    return FakeReply::json(status, QByteArray(text.data(), qsizetype(text.size())));
}

// A missing, unparsable or non-finite value comes back as nullopt, so callers test one condition
// before using a number in window arithmetic.
std::optional<double> queryNumber(const RecordedRequest& request, const char* key)
{
    const QString key16 = QString::fromLatin1(key);
    if (!request.query.hasQueryItem(key16))
        return std::nullopt;
    bool ok = false;
    // The infinity and NaN spellings parse successfully here, which is why finiteness is tested
    // separately.
    const double value = request.query.queryItemValue(key16, QUrl::FullyDecoded).toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QString queryText(const RecordedRequest& request, const char* key)
{
    return request.query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}

// Reports the status last handed out without advancing the job. nextStep counts the steps already
// given: with the steps running, done and one read made, nextStep is 1 and the answer is step 0,
// "running".
QString currentStatus(const FakeJob& job)
{
    if (job.steps.empty())
        return QStringLiteral("done");
    if (job.nextStep == 0)
        return QStringLiteral("pending");
    return job.steps[std::min(job.nextStep - 1, job.steps.size() - 1)].status;
}

// A job read passes the step it is answering with; a lookup passes null, which falls back to the
// current status and leaves out any error code. Cues appear only once the status is "done".
OJson jobJson(const FakeJob& job, const FakeJobStep* step)
{
    const QString status = step ? step->status : currentStatus(job);
    OJson object = OJson::object();
    object["jobKey"] = utf8(job.key);
    object["status"] = utf8(status);
    if (status == QLatin1String("done")) {
        OJson cues = OJson::array();
        for (const FakeCue& cue : job.cues) {
            OJson item{{"start", cue.start}, {"end", cue.end}, {"text", utf8(cue.text)}};
            if (cue.sourceText)
                item["sourceText"] = utf8(*cue.sourceText);
            cues.push_back(std::move(item));
        }
        object["cues"] = std::move(cues);
    }
    if (step && !step->errorCode.isEmpty())
        object["errorCode"] = utf8(step->errorCode);
    // Grows by one with each read. A read raises the counter before calling this, so the first one
    // already shows the base value plus 1.
    object["updatedAt"] = job.updatedAt + job.reads;
    return object;
}

} // namespace

// ---------------------------------------------------------------- Ogg reading

uint32_t referenceOggCrc(QByteArrayView bytes)
{
    uint32_t crc = 0;
    // Bits go in from the top, with a zero start value and no final inversion. For the single byte
    // 0x01 the set bit reaches the top after seven shifts, and the eighth leaves exactly
    // 0x04C11DB7.
    for (const char c : bytes) {
        crc ^= uint32_t(uint8_t(c)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
    }
    return crc;
}

// Walks the stream page by page, checking the remaining length before each read of header, segment
// table and body. Checksums are computed but not compared here, and serials, sequence numbers and
// flags are only recorded; decodeOggOpus judges them.
std::vector<OggPage> parseOggPages(QByteArrayView stream)
{
    std::vector<OggPage> pages;
    // Lives outside the page loop so that a packet begun on one page is completed by the next.
    QByteArray pending; // a packet continued across pages
    qsizetype at = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    while (at < stream.size()) {
        // The fixed part of a page header is 27 bytes, its last byte being the number of segments;
        // every fixed offset read below lies within it.
        if (stream.size() - at < 27)
            throw OggFormatError("truncated page header at " + std::to_string(at));
        if (std::memcmp(data + at, "OggS", 4) != 0)
            throw OggFormatError("no capture pattern at " + std::to_string(at));
        OggPage page;
        page.offset = at;
        page.version = data[at + 4];
        page.flags = data[at + 5];
        // The 64-bit position is stored low half first and is joined unsigned, then made signed.
        page.granule = int64_t(uint64_t(le32(data + at + 6)) | uint64_t(le32(data + at + 10)) << 32);
        page.serial = le32(data + at + 14);
        page.sequence = le32(data + at + 18);
        page.storedCrc = le32(data + at + 22);
        const int segments = data[at + 26];
        if (stream.size() - at < 27 + segments)
            throw OggFormatError("truncated segment table at " + std::to_string(at));
        // The body length is not stored; it is the sum of the lacing values, for example 255 + 45
        // = 300 bytes.
        qsizetype bodySize = 0;
        for (int i = 0; i < segments; ++i) {
            page.lacing.push_back(data[at + 27 + i]);
            bodySize += data[at + 27 + i];
        }
        page.size = 27 + segments + bodySize;
        if (stream.size() - at < page.size)
            throw OggFormatError("truncated page body at " + std::to_string(at));
        // The checksum is defined with its own four bytes at offset 22 set to zero, so it is
        // computed on a copy and the caller's stream stays untouched.
        QByteArray copy(stream.sliced(at, page.size).data(), page.size);
        std::memset(copy.data() + 22, 0, 4);
        page.computedCrc = referenceOggCrc(copy);
        qsizetype body = at + 27 + segments;
        for (const uint8_t value : page.lacing) {
            pending.append(reinterpret_cast<const char*>(data + body), value);
            body += value;
            // A value below 255 ends a packet. A 300-byte packet is laced 255, 45, and one of
            // exactly 255 bytes needs 255, 0, where the zero adds nothing but closes it.
            if (value < 255) {
                page.packets.push_back(pending);
                pending.clear();
            }
        }
        page.endsWithContinuation = !page.lacing.empty() && page.lacing.back() == 255;
        at += page.size;
        pages.push_back(std::move(page));
    }
    return pages;
}

// Checks the page structure, then the two header packets, then decodes the rest and cuts the
// samples to the range the granules declare. Each stage relies on the one before it, and a failure
// in any of them throws OggFormatError.
DecodedOggOpus decodeOggOpus(QByteArrayView stream)
{
    const std::vector<OggPage> pages = parseOggPages(stream);
    if (pages.size() < 2)
        throw OggFormatError("fewer than two pages");
    std::vector<QByteArray> packets;
    for (size_t i = 0; i < pages.size(); ++i) {
        const OggPage& page = pages[i];
        if (page.storedCrc != page.computedCrc)
            throw OggFormatError("CRC mismatch on page " + std::to_string(i));
        // One serial throughout and sequence numbers equal to the page index, so a lost, repeated
        // or interleaved page is caught.
        if (page.serial != pages[0].serial || page.sequence != i)
            throw OggFormatError("page " + std::to_string(i) + " out of sequence");
        // Compares both ways: the flag must be on the first page and must be absent from the
        // others. The end flag 0x04 gets the same test against the last page.
        if ((i == 0) != bool(page.flags & 0x02))
            throw OggFormatError("beginning-of-stream flag misplaced on page " + std::to_string(i));
        if ((i + 1 == pages.size()) != bool(page.flags & 0x04))
            throw OggFormatError("end-of-stream flag misplaced on page " + std::to_string(i));
        packets.insert(packets.end(), page.packets.begin(), page.packets.end());
    }
    // Audio has to start on the third page. With exactly one packet ending on each of these pages,
    // the indexes 0 and 1 below are certain to exist.
    if (pages[0].packets.size() != 1 || pages[1].packets.size() != 1 || pages[1].endsWithContinuation)
        throw OggFormatError("header packets not alone on their pages");
    const QByteArray& head = packets.at(0);
    // 19 bytes is the shortest OpusHead, which covers the fixed offsets read below, up to byte 15.
    if (head.size() < 19 || !head.startsWith("OpusHead") || head[8] != 1)
        throw OggFormatError("no OpusHead");
    if (!packets.at(1).startsWith("OpusTags"))
        throw OggFormatError("no OpusTags");

    DecodedOggOpus decoded;
    const auto* h = reinterpret_cast<const uint8_t*>(head.constData());
    decoded.channels = h[9];
    decoded.preSkip48k = le16(h + 10);
    decoded.inputRate = le32(h + 12);
    decoded.finalGranule = pages.back().granule;
    decoded.pages = int(pages.size());
    decoded.audioPackets = int(packets.size()) - 2;
    if (decoded.channels < 1 || decoded.channels > 2)
        throw OggFormatError("unsupported channel count");

    int error = 0;
    // Opus decodes to the rate asked for here whatever inputRate says; that field is only
    // information about the original source.
    OpusDecoder* decoder = opus_decoder_create(16000, decoded.channels, &error);
    if (error != OPUS_OK || !decoder)
        throw OggFormatError("opus_decoder_create failed");
    std::vector<int16_t> all;
    // An Opus packet holds at most 120 ms, which is 1920 samples per channel at 16 kHz, so 5760
    // leaves ample room.
    std::vector<int16_t> buffer(size_t(5760) * size_t(decoded.channels));
    for (size_t i = 2; i < packets.size(); ++i) {
        const int got = opus_decode(decoder, reinterpret_cast<const unsigned char*>(packets[i].constData()),
                                    opus_int32(packets[i].size()), buffer.data(), 5760, 0);
        if (got < 0) {
            // The decoder is a plain C handle, so it has to be released by hand before the throw.
            opus_decoder_destroy(decoder);
            throw OggFormatError("undecodable packet " + std::to_string(i));
        }
        // The decoder returns samples per channel, hence the multiplication to count interleaved
        // values.
        all.insert(all.end(), buffer.begin(), buffer.begin() + got * decoded.channels);
    }
    opus_decoder_destroy(decoder);

    // Granules count 48 kHz samples; we decoded at 16 kHz.
    const int64_t skip = decoded.preSkip48k / 3;
    // The final granule includes the pre-skip. With a pre-skip of 312 and a final granule of
    // 480312, skip is 104 and keep is 160000, ten seconds; the decoder must have produced at least
    // 160104 samples per channel.
    const int64_t keep = (decoded.finalGranule - decoded.preSkip48k) / 3;
    // Has to come before the copy below, whose iterators would otherwise leave the buffer.
    if (keep < 0 || skip + keep > int64_t(all.size()) / decoded.channels)
        throw OggFormatError("final granule outside the decoded audio");
    decoded.samples.assign(all.begin() + skip * decoded.channels, all.begin() + (skip + keep) * decoded.channels);
    return decoded;
}

// ---------------------------------------------------------------- the service model

FakeWindowJobs::FakeWindowJobs(FakeService& service) : _service(service)
{
    // The handlers capture this object's address, so it must stay alive and in place while the
    // service dispatches requests to them. Both lookup routes share one method, and the flag keeps
    // audio jobs and track jobs apart.
    _service.setHandler("GET", QStringLiteral("/v1/audio-window-jobs"),
                        [this](const RecordedRequest& r) { return lookup(r, false); });
    _service.setHandler("GET", QStringLiteral("/v1/window-jobs"),
                        [this](const RecordedRequest& r) { return lookup(r, true); });
    _service.setHandler("POST", QStringLiteral("/v1/audio-window-jobs"),
                        [this](const RecordedRequest& r) { return submitAudio(r); });
    _service.setHandler("POST", QStringLiteral("/v1/window-jobs"),
                        [this](const RecordedRequest& r) { return submitTrack(r); });
    _service.setHandler("GET", QStringLiteral("/v1/jobs/*"), [this](const RecordedRequest& r) { return readJob(r); });
}

void FakeWindowJobs::setWindow(int64_t index, FakeWindowPlan plan)
{
    _plans[index] = std::move(plan);
}

int FakeWindowJobs::reads(const QString& jobKey) const
{
    const auto it = _jobs.find(jobKey);
    return it == _jobs.end() ? 0 : it->second.reads;
}

// Returns a copy. A window's own plan replaces the default plan as a whole; the fields are not
// merged.
FakeWindowPlan FakeWindowJobs::planFor(int64_t window) const
{
    const auto it = _plans.find(window);
    return it == _plans.end() ? _defaultPlan : it->second;
}

// The plan's cues come first, and an empty list there still counts as a choice; then the scenario,
// then a generated cue. Window 2 with "de" gives 60 to 61 seconds and the text "de window 2".
std::vector<FakeCue> FakeWindowJobs::cuesFor(int64_t window, const QString& tgtLang) const
{
    if (const FakeWindowPlan plan = planFor(window); plan.cues)
        return *plan.cues;
    if (_cueScenario)
        return _cueScenario(window, tgtLang);
    const double start = double(window) * 30.0;
    return {FakeCue{start, start + 1.0, tgtLang + QStringLiteral(" window ") + QString::number(window)}};
}

// Copies the plan's steps into the job, so changing a plan later does not affect jobs already
// made. The returned reference points into the map and stays valid while other jobs are added,
// until forgetJobs clears it.
FakeJob& FakeWindowJobs::createJob(const QString& mediaId, int64_t window, const QString& tgtLang, bool track,
                                   std::vector<FakeCue> cues)
{
    FakeJob job;
    job.key = QStringLiteral("job-%1").arg(_nextJob++);
    job.mediaId = mediaId;
    job.window = window;
    job.tgtLang = tgtLang;
    job.track = track;
    job.cues = std::move(cues);
    job.steps = planFor(window).steps;
    // currentStatus and readJob index with size minus one, so an empty script is replaced by a
    // single "done" step.
    if (job.steps.empty())
        job.steps.push_back(FakeJobStep{});
    return _jobs[job.key] = std::move(job);
}

// A job matches only if media, window, language and kind all agree; null means there is none.
FakeJob* FakeWindowJobs::existingJob(const QString& mediaId, int64_t window, const QString& tgtLang, bool track)
{
    FakeJob* found = nullptr;
    for (auto& [key, job] : _jobs) {
        if (job.mediaId == mediaId && job.window == window && job.tgtLang == tgtLang && job.track == track)
            found = &job; // the newest one wins
    }
    return found;
}

// Logs the fine-grained reason before answering, so a test can tell apart refusals that share one
// code. Lookups and job reads add to the same list as submissions.
FakeReply FakeWindowJobs::refuse(int status, const char* code, const QString& reason)
{
    _refusals.push_back(reason);
    return okReply(status, OJson{{"ok", false}, {"error", code}, {"reason", utf8(reason)}});
}

// Finding no job is still a 200 answer, just without a "job" entry. "asrReady" is sent for audio
// lookups only.
FakeReply FakeWindowJobs::lookup(const RecordedRequest& request, bool track)
{
    const QString mediaId = queryText(request, "mediaId");
    const auto rangeStart = queryNumber(request, "rangeStart");
    const QString tgtLang = queryText(request, "tgtLang");
    if (mediaId.isEmpty() || !rangeStart || tgtLang.isEmpty() || !queryNumber(request, "rangeEnd")
        || !queryNumber(request, "duration"))
        return refuse(400, "bad_request", QStringLiteral("query"));
    // Truncates, then divides: a start of 60 or 75.5 both give window 2.
    const int64_t window = int64_t(*rangeStart) / 30;
    const FakeWindowPlan plan = planFor(window);
    FakeJob* job = existingJob(mediaId, window, tgtLang, track);
    if (!job && plan.cached) {
        job = &createJob(mediaId, window, tgtLang, track, cuesFor(window, tgtLang));
        // Replaces the planned script with one step marked as already given, so the job counts as
        // done before anyone has read it.
        job->steps = {FakeJobStep{}};
        job->nextStep = 1;
    }
    OJson reply{{"ok", true}};
    if (!track)
        reply["asrReady"] = plan.asrReady || _asrHeld[{mediaId, window}];
    if (job)
        reply["job"] = jobJson(*job, nullptr);
    return okReply(200, reply);
}

// Takes either a fresh upload or, with reuse=1, an empty request that leans on recognition already
// held. Both paths then share the job handling at the end.
FakeReply FakeWindowJobs::submitAudio(const RecordedRequest& request)
{
    const QString mediaId = queryText(request, "mediaId");
    const auto rangeStart = queryNumber(request, "rangeStart");
    const auto rangeEnd = queryNumber(request, "rangeEnd");
    const QString tgtLang = queryText(request, "tgtLang");
    const QString sourceHost = queryText(request, "sourceHost");
    // Submissions must start on a window boundary: 60 is accepted, 45 is refused.
    if (mediaId.isEmpty() || !rangeStart || !rangeEnd || tgtLang.isEmpty() || !queryNumber(request, "duration")
        || sourceHost.isEmpty() || std::fmod(*rangeStart, 30.0) != 0)
        return refuse(400, "bad_request", QStringLiteral("query"));
    const int64_t window = int64_t(*rangeStart) / 30;
    const FakeWindowPlan plan = planFor(window);
    const bool reuse = queryText(request, "reuse") == QLatin1String("1");

    if (reuse) {
        if (!request.body.isEmpty() || !request.header("Content-Type").isEmpty())
            return refuse(400, "bad_request", QStringLiteral("reuse body"));
        // Recognition counts as held if the plan says so or an earlier upload for the same media
        // and window was accepted; the language plays no part.
        if (!plan.asrReady && !_asrHeld[{mediaId, window}])
            return refuse(409, "audio_required", QStringLiteral("audio required"));
    } else {
        const auto audioStart = queryNumber(request, "audioStart");
        const auto audioEnd = queryNumber(request, "audioEnd");
        if (!audioStart || !audioEnd || *audioEnd <= *audioStart)
            return refuse(400, "bad_request", QStringLiteral("audio times"));
        if (request.header("Content-Type") != "audio/ogg")
            return refuse(400, "audio_invalid", QStringLiteral("content type"));
        DecodedOggOpus audio;
        try {
            audio = decodeOggOpus(request.body);
        } catch (const OggFormatError& error) {
            return refuse(400, "audio_invalid", QStringLiteral("format: ") + QString::fromUtf8(error.what()));
        }
        if (audio.inputRate != 16000)
            return refuse(400, "audio_invalid", QStringLiteral("rate"));
        if (audio.channels != 1)
            return refuse(400, "audio_invalid", QStringLiteral("channels"));
        // Audio from 58.5 to 91 seconds must decode to 32.5 × 16000 = 520000 samples. The default
        // tolerance of 16 samples is one millisecond.
        const int64_t expected = std::llround((*audioEnd - *audioStart) * 16000.0);
        if (std::llabs(int64_t(audio.samples.size()) - expected) > _lengthTolerance)
            return refuse(400, "audio_invalid", QStringLiteral("length"));
        // The upload may reach beyond the window but must cover it, with a millisecond of slack at
        // each end for rounding.
        if (*audioStart > *rangeStart + 0.001 || *audioEnd < *rangeEnd - 0.001)
            return refuse(409, "audio_coverage_required", QStringLiteral("coverage"));
        // Reached only after every check, so refused audio is neither listed nor held for reuse.
        _uploads.push_back(FakeUpload{window, mediaId, *audioStart, *audioEnd, sourceHost, std::move(audio)});
        _asrHeld[{mediaId, window}] = true;
    }

    // Comes after the upload has been checked and recorded, so a cached window still validates and
    // stores what was sent.
    if (plan.cached) {
        FakeJob* job = existingJob(mediaId, window, tgtLang, false);
        if (!job) {
            job = &createJob(mediaId, window, tgtLang, false, cuesFor(window, tgtLang));
            job->steps = {FakeJobStep{}};
            job->nextStep = 1;
        }
        return okReply(200, OJson{{"ok", true}, {"jobKey", utf8(job->key)}, {"status", "done"}, {"cacheHit", true}});
    }
    if (FakeJob* job = existingJob(mediaId, window, tgtLang, false)) {
        const QString status = currentStatus(*job);
        // An unfinished job is joined instead of duplicated. One that has ended, whether done or
        // failed, falls through and a new job is created, which lets a client retry.
        if (status == QLatin1String("pending") || status == QLatin1String("running"))
            return okReply(200, OJson{{"ok", true}, {"jobKey", utf8(job->key)}, {"status", utf8(status)},
                                      {"cacheHit", false}});
    }
    const FakeJob& job = createJob(mediaId, window, tgtLang, false, cuesFor(window, tgtLang));
    return okReply(202, OJson{{"ok", true}, {"jobKey", utf8(job.key)}, {"status", "pending"}, {"cacheHit", false}});
}

// Reads its parameters from a JSON body rather than the query. Each accepted request creates a new
// job and answers 202.
FakeReply FakeWindowJobs::submitTrack(const RecordedRequest& request)
{
    if (!request.rawQuery.isEmpty())
        return refuse(400, "bad_request", QStringLiteral("query"));
    if (!request.header("Content-Type").startsWith("application/json"))
        return refuse(400, "bad_request", QStringLiteral("content type"));
    OJson body;
    try {
        body = OJson::parse(request.body.constData(), request.body.constData() + request.body.size());
    } catch (const std::exception&) {
        return refuse(400, "bad_request", QStringLiteral("json"));
    }
    // Tests for the key before indexing, so the lookup never inserts a null member into the body.
    const auto has = [&](const char* key, auto check) { return body.contains(key) && check(body[key]); };
    const auto isString = [](const OJson& v) { return v.is_string(); };
    const auto isNumber = [](const OJson& v) { return v.is_number(); };
    const auto isInteger = [](const OJson& v) { return v.is_number_integer(); };
    // The object test must come first, and rangeStart has to be a JSON integer: 60 passes, 60.0
    // does not.
    if (!body.is_object() || !has("mediaId", isString) || !has("rangeStart", isInteger)
        || !has("rangeEnd", isNumber) || !has("duration", isNumber) || !has("tgtLang", isString)
        || !has("sourceHost", isString) || !body.contains("cues") || !body["cues"].is_array())
        return refuse(400, "bad_request", QStringLiteral("body"));
    const QString mediaId = qs(body["mediaId"].get<std::string>());
    const QString tgtLang = qs(body["tgtLang"].get<std::string>());
    const int64_t window = body["rangeStart"].get<int64_t>() / 30;
    std::vector<FakeCue> translated;
    for (const OJson& cue : body["cues"]) {
        if (!cue.is_object() || !cue.contains("start") || !cue["start"].is_number() || !cue.contains("end")
            || !cue["end"].is_number() || !cue.contains("text") || !cue["text"].is_string())
            return refuse(400, "bad_request", QStringLiteral("cue"));
        if (cue.contains("sourceText"))
            return refuse(400, "bad_request", QStringLiteral("sourceText"));
        const QString text = qs(cue["text"].get<std::string>());
        // Stands in for a translation by prefixing the language: "Hello" for "de" becomes "de:
        // Hello", with "Hello" kept as the source text.
        translated.push_back(
            FakeCue{cue["start"].get<double>(), cue["end"].get<double>(), tgtLang + QStringLiteral(": ") + text, text});
    }
    const FakeWindowPlan plan = planFor(window);
    // Planned cues take the place of the translated ones, but only after the submitted cues have
    // passed their checks.
    FakeJob& job = createJob(mediaId, window, tgtLang, true, plan.cues ? *plan.cues : std::move(translated));
    return okReply(202, OJson{{"ok", true}, {"jobKey", utf8(job.key)}, {"status", "pending"}, {"cacheHit", false}});
}

// Each valid read moves the job one step on. The change is made while the reply is built, not when
// its delay ends, so a lookup during a long poll already sees the new status.
FakeReply FakeWindowJobs::readJob(const RecordedRequest& request)
{
    const QString key = request.path.mid(QStringLiteral("/v1/jobs/").size());
    const auto it = _jobs.find(key);
    if (it == _jobs.end())
        return refuse(404, "job_not_found", QStringLiteral("unknown job"));
    FakeJob& job = it->second;
    const auto waitMs = queryNumber(request, "waitMs");
    if (!waitMs || *waitMs < 0 || *waitMs > 20000)
        return refuse(400, "bad_request", QStringLiteral("waitMs"));
    // Stops at the last step. With two steps, three reads use the indexes 0, 1, 1 and nextStep
    // stays at 2.
    const size_t index = std::min(job.nextStep, job.steps.size() - 1);
    const FakeJobStep step = job.steps[index];
    job.nextStep = index + 1;
    job.reads += 1;
    FakeReply reply = okReply(200, OJson{{"ok", true}, {"job", jobJson(job, &step)}});
    // A step held for 5000 ms under a waitMs of 2000 is answered after 2000; a waitMs of 0 is
    // never held.
    reply.delayMs = std::min(step.holdMs, int(*waitMs));
    return reply;
}

} // namespace vx::test
