// The window-job routes of the fake translation service: a small scriptable model of lookups,
// audio / reused-audio / track submissions and jobs that move through their statuses, with
// per-window cues and long-poll holds taken from a scenario. Also an independent Ogg Opus
// reader (its own page parser, libopus to decode) used to check what the client uploads.
// Thread contract: the test thread, on the FakeService's event loop.
#pragma once

#include "tests/support/fake_service.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vx::test {

// ---- Ogg Opus, read independently of the client's writer ----

struct OggPage {
    uint8_t version = 0;
    uint8_t flags = 0;
    int64_t granule = 0;
    uint32_t serial = 0;
    uint32_t sequence = 0;
    uint32_t storedCrc = 0;
    uint32_t computedCrc = 0; // over the page with its CRC field zeroed
    std::vector<uint8_t> lacing;
    std::vector<QByteArray> packets; // packets that end on this page (a continued one is joined)
    bool endsWithContinuation = false;
    qsizetype offset = 0;
    qsizetype size = 0;
};

class OggFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every page of a stream. Throws OggFormatError for a bad capture pattern or a truncated page.
std::vector<OggPage> parseOggPages(QByteArrayView stream);
// The Ogg CRC-32 written here once more, from the polynomial, for cross-checking.
uint32_t referenceOggCrc(QByteArrayView bytes);

struct DecodedOggOpus {
    int channels = 0;
    uint32_t inputRate = 0;
    int preSkip48k = 0;
    int64_t finalGranule = 0;
    int audioPackets = 0;
    int pages = 0;
    // Decoded at 16 kHz, pre-skip removed and trimmed to the final granule.
    std::vector<int16_t> samples;
};

// Parses and decodes a whole stream with libopus at 16 kHz. Throws OggFormatError for a stream
// that is not one well-formed Ogg Opus stream (bad CRC, missing headers, undecodable packet).
DecodedOggOpus decodeOggOpus(QByteArrayView stream);

// ---- The service model ----

struct FakeCue {
    double start = 0;
    double end = 0;
    QString text;
    // The recognised or submitted source-language text, sent as "sourceText" when present, so
    // bilingual captions can be shown and tested.
    std::optional<QString> sourceText;
};

// One answer of a job read: the status it reports and how long a long poll is held (at most the
// request's waitMs, real time) before it is given. The last step of a script repeats.
struct FakeJobStep {
    FakeJobStep(QString status = QStringLiteral("done"), int holdMs = 0, QString errorCode = {})
        : status(std::move(status)), holdMs(holdMs), errorCode(std::move(errorCode))
    {}
    QString status;
    int holdMs;
    QString errorCode; // for "failed"
};

struct FakeWindowPlan {
    // Cues of the finished job. Without a value, one cue "<tgtLang> window <index>" over the
    // window's first second.
    std::optional<std::vector<FakeCue>> cues;
    // Job reads in order; default: done at once.
    std::vector<FakeJobStep> steps{FakeJobStep{}};
    // The service already holds this window's speech recognition: lookups say asrReady and a
    // reuse submission is accepted. Set automatically once audio was uploaded.
    bool asrReady = false;
    // A finished job already exists for the window: lookups return it, submissions answer 200
    // with its key ("cacheHit": true).
    bool cached = false;
};

struct FakeUpload {
    int64_t window = 0;
    QString mediaId;
    double audioStart = 0;
    double audioEnd = 0;
    QString sourceHost;
    DecodedOggOpus audio;
};

struct FakeJob {
    QString key;
    QString mediaId;
    int64_t window = 0;
    QString tgtLang;
    bool track = false;
    std::vector<FakeCue> cues;
    std::vector<FakeJobStep> steps;
    size_t nextStep = 0;
    int reads = 0;
    int64_t updatedAt = 1712345678000;
};

class FakeWindowJobs {
public:
    // Installs the window-job handlers on `service` (which must outlive this object).
    explicit FakeWindowJobs(FakeService &service);

    // The plan of one window, and the plan of every window without one of its own.
    void setWindow(int64_t index, FakeWindowPlan plan);
    void setDefaultPlan(FakeWindowPlan plan) { _defaultPlan = std::move(plan); }
    // Cues of windows whose plan has none: the scenario's per-window cue list.
    void setCueScenario(std::function<std::vector<FakeCue>(int64_t window, const QString &tgtLang)> scenario)
    {
        _cueScenario = std::move(scenario);
    }
    // How far decoded audio may differ from (audioEnd − audioStart) × 16000, in samples.
    void setLengthTolerance(int64_t samples) { _lengthTolerance = samples; }

    const std::vector<FakeUpload> &uploads() const { return _uploads; }
    const std::map<QString, FakeJob> &jobs() const { return _jobs; }
    // Refused submissions with the reason, in order ("rate", "channels", "length", ...).
    const std::vector<QString> &refusals() const { return _refusals; }
    int reads(const QString &jobKey) const;
    // What a restarted service knows: no job and no recognised speech; keys count from 1 again.
    void forgetJobs()
    {
        _jobs.clear();
        _asrHeld.clear();
        _nextJob = 1;
    }

private:
    FakeWindowPlan planFor(int64_t window) const;
    std::vector<FakeCue> cuesFor(int64_t window, const QString &tgtLang) const;
    FakeJob &createJob(const QString &mediaId, int64_t window, const QString &tgtLang, bool track,
                       std::vector<FakeCue> cues);
    FakeJob *existingJob(const QString &mediaId, int64_t window, const QString &tgtLang, bool track);

    FakeReply lookup(const RecordedRequest &request, bool track);
    FakeReply submitAudio(const RecordedRequest &request);
    FakeReply submitTrack(const RecordedRequest &request);
    FakeReply readJob(const RecordedRequest &request);
    FakeReply refuse(int status, const char *code, const QString &reason);

    FakeService &_service;
    std::map<int64_t, FakeWindowPlan> _plans;
    FakeWindowPlan _defaultPlan;
    std::function<std::vector<FakeCue>(int64_t, const QString &)> _cueScenario;
    std::map<QString, FakeJob> _jobs;
    std::vector<FakeUpload> _uploads;
    std::vector<QString> _refusals;
    std::map<std::pair<QString, int64_t>, bool> _asrHeld;
    int64_t _lengthTolerance = 16;
    int _nextJob = 1;
};

} // namespace vx::test
