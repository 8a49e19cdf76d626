// The fake translation service answering a whole live session: per-window cues from a scenario,
// windows without speech, jobs that fail, bursts of 429 refusals, a window whose lookup meets a
// maintenance notice, and a window whose lookup keeps answering one failed job. Built on the
// window-job model (FakeWindowJobs), whose handlers it wraps.
// Thread contract: the test thread, on the FakeService's event loop.
#pragma once

#include "tests/support/fake_service.h"
#include "tests/support/fake_window_jobs.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vx::test {

struct SessionWindowScript {
    // Cues of the window's finished job; without a value the session's cue scenario decides.
    std::optional<std::vector<FakeCue>> cues;
    // The window's job ends "no_speech".
    bool noSpeech = false;
    // The first `failJobs` jobs created for the window end "failed" with `failCode`.
    int failJobs = 0;
    QString failCode = QStringLiteral("mt_failed");
    // Every lookup of the window answers the same failed job (same key, same stamp, `failCode`).
    bool stuckFailedJob = false;
    // Long polls of the window's jobs are held this long (real time) before the final answer.
    int holdMs = 0;
    // The window's jobs stay "running" for ever (each poll held up to what it asked for).
    bool neverFinishes = false;
    // Lookups of the window answer 503 with the maintenance notice.
    bool maintenance = false;
    // The next `rateLimitedLookups` lookups of the window answer 429 "rate_limited" with this
    // Retry-After (0: no header).
    int rateLimitedLookups = 0;
    int retryAfterSeconds = 0;
    // The next `failedLookups` lookups answer this status and code (401 "unauthorized", 409
    // "audio_coverage_required", ...).
    int failedLookups = 0;
    int failedLookupStatus = 500;
    QString failedLookupCode = QStringLiteral("server_busy");
    // The next `malformedLookups` lookups answer 200 with a JSON array: a broken protocol.
    int malformedLookups = 0;
};

// The subtitle export of one media id: the file (status 200) or a refusal.
struct ExportScript {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/x-subrip; charset=utf-8";
    int delayMs = 0; // real time before the answer

    // An SRT or WebVTT file as the service lays it out.
    static ExportScript file(QByteArray text, bool vtt = false);
    // A JSON refusal {"ok": false, "error": <code>}.
    static ExportScript refusal(int status, const QString &code);
};

// One export request as it reached the service.
struct ExportRequest {
    QString mediaId; // decoded
    QByteArray rawPath;
    std::vector<std::pair<QString, QString>> query; // decoded, in order
    QByteArray authorization;
    net::HeaderList headers;
};

class FakeSessionService {
public:
    FakeSessionService();
    ~FakeSessionService();

    // Listens on a loopback port (a free one when 0, else that one again after stop()); false
    // when it could not be bound.
    bool start(quint16 port = 0);
    // Stops answering: connections are refused from now on (an offline service).
    void stop();
    QUrl baseUrl() const { return _service.baseUrl(); }

    FakeService &service() { return _service; }
    FakeWindowJobs &jobs() { return *_jobs; }

    void setWindow(int64_t index, SessionWindowScript script);
    // Cues of every window whose script has none: `scenario(window, tgtLang)`.
    void setCueScenario(std::function<std::vector<FakeCue>(int64_t window, const QString &tgtLang)> scenario);

    // POST /v1/media/<id>/export answers from these; an id without a script is refused 404
    // "no_subtitles". A request whose bearer token `acceptsToken` refuses (any non-empty token
    // when unset) is refused 401 "unauthorized".
    void setExport(const QString &mediaId, ExportScript script);
    void setTokenCheck(std::function<bool(const QString &token)> acceptsToken);
    const std::vector<ExportRequest> &exportRequests() const { return _exportRequests; }

    // GET /v1/messages answers this to every request (default: an empty feed of revision 1,
    // {"ok":true,"revision":1,"frames":{},"issues":[]}); queue replies on the route for one-offs.
    void setMessageFeed(FakeReply reply);
    // GET /v1/account/messages: a request without an accepted bearer token (see setTokenCheck) is
    // refused 401 "unauthorized"; the others get this (default: {"ok":true,"items":[]}).
    void setAccountMessages(FakeReply reply);

    // What reached the service, by window (audio and track lookups, submissions).
    int lookups(int64_t window) const;
    int submissions(int64_t window) const;
    int trackSubmissions(int64_t window) const;
    int maintenanceReplies() const { return _maintenanceReplies; }
    int rateLimitReplies() const { return _rateLimitReplies; }
    // Windows of every lookup, in arrival order, with the monotonic milliseconds of arrival.
    const std::vector<int64_t> &lookupOrder() const { return _lookupOrder; }
    const std::vector<int64_t> &lookupTimes() const { return _lookupTimes; }
    const std::vector<FakeUpload> &uploads() const { return _jobs->uploads(); }
    const std::vector<QString> &refusals() const { return _jobs->refusals(); }

    // The maintenance reply of the service ("error": "maintenance", "service":
    // "veltrano-maintenance", an expected end).
    static FakeReply maintenanceReply();
    static FakeReply errorReply(int status, const QString &code);

private:
    FakeReply lookup(const RecordedRequest &request, bool track);
    FakeReply submit(const RecordedRequest &request, bool track);
    FakeReply exportFile(const RecordedRequest &request);
    FakeReply accountMessages(const RecordedRequest &request);
    std::optional<int64_t> windowOf(const RecordedRequest &request) const;
    void preparePlan(int64_t window);

    FakeService _service;
    std::unique_ptr<FakeWindowJobs> _jobs;
    FakeService::Handler _lookupAudio;
    FakeService::Handler _lookupTrack;
    FakeService::Handler _submitAudio;
    FakeService::Handler _submitTrack;
    std::map<int64_t, SessionWindowScript> _scripts;
    std::map<int64_t, int> _jobsCreated;
    std::map<int64_t, int> _lookups;
    std::map<int64_t, int> _submissions;
    std::map<int64_t, int> _trackSubmissions;
    std::vector<int64_t> _lookupOrder;
    std::vector<int64_t> _lookupTimes;
    std::map<QString, ExportScript> _exports;
    std::function<bool(const QString &)> _acceptsToken;
    std::vector<ExportRequest> _exportRequests;
    FakeReply _messageFeed;
    FakeReply _accountMessages;
    int _maintenanceReplies = 0;
    int _rateLimitReplies = 0;
};

} // namespace vx::test
