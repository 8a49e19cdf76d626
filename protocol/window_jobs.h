// The window-job requests of the service client: lookup, the three kinds of submit, and reading a job.
// Thread contract: UI thread. Each call takes its own copy of the client, so the caller may drop
// its client while a request runs. Failures: VxApiException from the client, ServiceProtocolError
// for a malformed reply, InvalidMediaIdentity before any request for a refused media id.
#pragma once

#include "protocol/vx_api_client.h"
#include "protocol/window_pcm.h"
#include "protocol/window_query.h"
#include "protocol/window_source.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace vx {

namespace window_jobs {
inline constexpr char kAudioWindowJobsPath[] = "/v1/audio-window-jobs";
inline constexpr char kWindowJobsPath[] = "/v1/window-jobs";
inline constexpr char kJobsPath[] = "/v1/jobs/";
inline constexpr char kAudioRequiredCode[] = "audio_required";
} // namespace window_jobs

using OptionalTimeout = std::optional<std::chrono::milliseconds>;

// GET /v1/audio-window-jobs?<window query>.
QCoro::Task<LookupResult> lookupAudioWindow(VxApiClient client, WindowQuery query, OptionalTimeout timeout = {});
// GET /v1/window-jobs?<window query>; asrReady is always false.
QCoro::Task<LookupResult> lookupTrackWindow(VxApiClient client, WindowQuery query, OptionalTimeout timeout = {});
// POST /v1/audio-window-jobs?<window query>&audioStart&audioEnd&sourceHost with the Ogg bytes.
QCoro::Task<SubmitResult> submitAudioWindow(VxApiClient client, WindowQuery query, WindowUpload upload,
                                            WindowSource source, OptionalTimeout timeout = {});
// POST /v1/audio-window-jobs?<window query>&reuse=1&sourceHost, no body. Nothing when the service
// answers 409 "audio_required" (the caller uploads the audio then).
QCoro::Task<std::optional<SubmitResult>> submitReusedAudioWindow(VxApiClient client, WindowQuery query,
                                                                 WindowSource source);
// POST /v1/window-jobs with the JSON body: the query's members, "sourceHost" and the cues
// (start, end, text; never their source text).
QCoro::Task<SubmitResult> submitTrackWindow(VxApiClient client, WindowQuery query, CueList cues, QString sourceHost);
// GET /v1/jobs/<job key>?waitMs=<waitMs>: the service may hold the request up to waitMs.
QCoro::Task<Job> getJob(VxApiClient client, QString jobKey, std::chrono::milliseconds timeout, int64_t waitMs);

// The JSON body of a track submit (exposed for tests and tools). Throws InvalidMediaIdentity.
QByteArray trackSubmitBody(const WindowQuery &query, const CueList &cues, const QString &sourceHost);

} // namespace vx
