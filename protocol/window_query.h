// The identity of a window job request, the service's job objects and the number texts of the query.
// Pure values and functions; safe on any thread.
#pragma once

#include "protocol/cue.h"
#include "protocol/request_errors.h"
#include "protocol/window_grid.h"

#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vx {

// Seconds as the service reads them: a whole value below 10^15 in magnitude prints its integer
// digits ("30", "0"), anything else the shortest text that reads back as the same double
// ("30.5", "1799.872"). Throws std::invalid_argument for NaN or infinity, which no query may carry.
QString formatSeconds(double seconds);

// A media id that the window-job endpoints refuse before any request (argument "mediaId",
// message "media_identity_invalid").
class InvalidMediaIdentity : public std::invalid_argument {
public:
    InvalidMediaIdentity();
};

// Throws InvalidMediaIdentity for an id that begins, after optional blanks and in any letter case,
// with "vx-vod-".
void checkWindowMediaId(const QString &mediaId);

struct WindowQuery {
    QString mediaId;
    WindowRange range;
    double duration = 0; // the media's whole duration, seconds
    QString tgtLang;
    std::optional<QString> srcLang; // none: the service detects it

    // mediaId, rangeStart, rangeEnd, duration, tgtLang, then srcLang when given: in this order.
    // Throws InvalidMediaIdentity for a refused media id.
    QList<QPair<QString, QString>> toParams() const;

    friend bool operator==(const WindowQuery &, const WindowQuery &) = default;
};

enum class JobStatus { pending, running, done, noSpeech, failed, expired };

// "pending", "running", "done", "no_speech", "failed", "expired".
QString jobStatusWireText(JobStatus status);
std::optional<JobStatus> jobStatusFromWire(const QString &text);
// "JobStatus." + member name.
QString toString(JobStatus status);
inline bool isTerminal(JobStatus status)
{
    return status != JobStatus::pending && status != JobStatus::running;
}

struct Job {
    QString jobKey;
    JobStatus status = JobStatus::pending;
    CueList cues; // empty unless the job is done
    std::optional<QString> errorCode;
    std::optional<int64_t> updatedAt; // the service's stamp, fraction dropped

    // Throws ServiceProtocolError for a malformed object (a cue without "start" included) and
    // for an unknown status ("unknown job status: " + text).
    static Job fromJson(const nlohmann::json &object);
};

struct LookupResult {
    bool asrReady = false;
    std::optional<Job> job;

    // "job" (object, absent or null), "asrReady" (only true counts), "resolvedMediaId" (string,
    // absent or null; not kept). Throws ServiceProtocolError otherwise.
    static LookupResult fromJson(const nlohmann::json &reply);
};

struct SubmitResult {
    QString jobKey;
    bool created = false; // the service answered 202: a new job

    // "jobKey" (string) and "status" (a job status text) required; "resolvedMediaId" a string
    // when present. `httpStatus` 202 means created. Throws ServiceProtocolError otherwise.
    static SubmitResult fromJson(const nlohmann::json &reply, int httpStatus);
};

} // namespace vx
