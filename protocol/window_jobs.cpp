/*
 * Turns window and job calls into HTTP requests and decodes the replies. The calls share one path:
 * build the parameters or body, let makeRequest add the client's headers, await the client, then
 * decode with the result type's fromJson. Lookups and getJob use _send, while submits use
 * _sendWithStatus because SubmitResult::fromJson also needs the HTTP status. The coroutines take
 * the client by value, which keeps it alive in their frame across the wait.
 */
#include "protocol/window_jobs.h"

#include "opus/ogg_opus.h"

#include <nlohmann/json.hpp>

namespace vx {

namespace {

// The headers are a copy, so a submit can add its Content-Type without changing the client. A GET
// keeps the redirect rule that HttpRequest starts with.
HttpRequest makeRequest(const VxApiClient &client, const char *method, QUrl url)
{
    HttpRequest request;
    request.method = method;
    request.url = std::move(url);
    request.headers = client._requestHeaders();
    // Submissions carry the device identity; a redirect is an answer, never a hop that could
    // carry them elsewhere.
    if (request.method == "POST")
        request.redirects = RedirectRule::Manual;
    return request;
}

// `path` is kept as a bare pointer in the coroutine, so it must point to text with static
// lifetime, as the window_jobs constants do.
QCoro::Task<LookupResult> lookup(VxApiClient client, const char *path, WindowQuery query, OptionalTimeout timeout)
{
    const QueryParams params = query.toParams();
    HttpRequest request = makeRequest(client, "GET", client._uri(QString::fromLatin1(path), params));
    const Json reply = co_await client._send(std::move(request), timeout);
    co_return LookupResult::fromJson(reply);
}

} // namespace

QCoro::Task<LookupResult> lookupAudioWindow(VxApiClient client, WindowQuery query, OptionalTimeout timeout)
{
    return lookup(std::move(client), window_jobs::kAudioWindowJobsPath, std::move(query), timeout);
}

QCoro::Task<LookupResult> lookupTrackWindow(VxApiClient client, WindowQuery query, OptionalTimeout timeout)
{
    LookupResult result = co_await lookup(std::move(client), window_jobs::kWindowJobsPath, std::move(query), timeout);
    // Overwrites whatever the reply said, so this has to wait for the result instead of returning
    // the lookup task directly.
    result.asrReady = false;
    co_return result;
}

QCoro::Task<SubmitResult> submitAudioWindow(VxApiClient client, WindowQuery query, WindowUpload upload,
                                            WindowSource source, OptionalTimeout timeout)
{
    QueryParams params = query.toParams();
    // Appended after the window query and before the source; _uri keeps this order in the address.
    params.append({QStringLiteral("audioStart"), formatSeconds(upload.audioStart)});
    params.append({QStringLiteral("audioEnd"), formatSeconds(upload.audioEnd)});
    params.append(source.toParams());
    HttpRequest request
        = makeRequest(client, "POST", client._uri(QString::fromLatin1(window_jobs::kAudioWindowJobsPath), params));
    const QString contentType
        = upload.contentType.isEmpty() ? QString::fromLatin1(kOggOpusContentType) : upload.contentType;
    request.headers.set("Content-Type", contentType.toUtf8());
    request.body = std::move(upload.bytes);
    const auto [status, reply] = co_await client._sendWithStatus(std::move(request), timeout);
    co_return SubmitResult::fromJson(reply, status);
}

QCoro::Task<std::optional<SubmitResult>> submitReusedAudioWindow(VxApiClient client, WindowQuery query,
                                                                 WindowSource source)
{
    QueryParams params = query.toParams();
    params.append({QStringLiteral("reuse"), QStringLiteral("1")});
    params.append(source.toParams());
    HttpRequest request
        = makeRequest(client, "POST", client._uri(QString::fromLatin1(window_jobs::kAudioWindowJobsPath), params));
    // Declared outside the try block so that the reply is decoded after it, and the handler covers
    // the request alone.
    std::optional<std::pair<int, Json>> reply;
    try {
        reply.emplace(co_await client._sendWithStatus(std::move(request)));
    } catch (const VxApiException &error) {
        // Both status and code must match. A 409 with another code is an error like the rest and
        // goes up as the same exception object, with its retryAfter and maintenance intact.
        if (error.status == 409 && error.code == QLatin1String(window_jobs::kAudioRequiredCode))
            co_return std::nullopt;
        throw;
    }
    co_return SubmitResult::fromJson(reply->second, reply->first);
}

QByteArray trackSubmitBody(const WindowQuery &query, const CueList &cues, const QString &sourceHost)
{
    // Comes first, so a refused media id throws before any of the body is built.
    checkWindowMediaId(query.mediaId);
    OrderedJson body = OrderedJson::object();
    body["mediaId"] = toStd(query.mediaId);
    body["rangeStart"] = query.range.rangeStart;
    body["rangeEnd"] = query.range.rangeEnd;
    body["duration"] = query.duration;
    body["tgtLang"] = toStd(query.tgtLang);
    // Without a source language the member is left out, not written as null.
    if (query.srcLang)
        body["srcLang"] = toStd(*query.srcLang);
    body["sourceHost"] = toStd(sourceHost);
    // Created as an array so that no cues still give [], where a default JSON value would give
    // null.
    OrderedJson list = OrderedJson::array();
    for (const CuePtr &cue : cues) {
        // Null entries are dropped without leaving a gap: a cue, a null and a cue give two items.
        if (!cue)
            continue;
        OrderedJson item = OrderedJson::object();
        item["start"] = cue->start;
        item["end"] = cue->end;
        item["text"] = toStd(cue->text);
        list.push_back(std::move(item));
    }
    body["cues"] = std::move(list);
    return toJsonBytes(body);
}

QCoro::Task<SubmitResult> submitTrackWindow(VxApiClient client, WindowQuery query, CueList cues, QString sourceHost)
{
    HttpRequest request = makeRequest(client, "POST", client._uri(QString::fromLatin1(window_jobs::kWindowJobsPath)));
    request.headers.set("Content-Type", "application/json");
    // A throw from here ends the coroutine before anything is sent.
    request.body = trackSubmitBody(query, cues, sourceHost);
    const auto [status, reply] = co_await client._sendWithStatus(std::move(request));
    co_return SubmitResult::fromJson(reply, status);
}

// Reads one job, which the service may hold back for up to waitMs. `timeout` covers the whole
// request including that hold, so a value not above waitMs can end the call with "request_timeout"
// before the service answers. A key "a/b?c" is sent as "a%2Fb%3Fc", and _uri leaves those escapes
// as they are.
QCoro::Task<Job> getJob(VxApiClient client, QString jobKey, std::chrono::milliseconds timeout, int64_t waitMs)
{
    // The key is one path segment whatever it holds: a "/" or "?" in it must not reach another
    // address.
    const QString path
        = QString::fromLatin1(window_jobs::kJobsPath) + QString::fromLatin1(QUrl::toPercentEncoding(jobKey));
    // A negative wait is sent as 0.
    const QueryParams params{{QStringLiteral("waitMs"), QString::number(std::max<int64_t>(0, waitMs))}};
    HttpRequest request = makeRequest(client, "GET", client._uri(path, params));
    const Json reply = co_await client._send(std::move(request), timeout);
    const auto it = reply.find("job");
    // An absent and a null "job" are treated alike, even though _send has already accepted the
    // reply as a success.
    if (it == reply.end() || it->is_null())
        throw ServiceProtocolError("reply member \"job\" is missing");
    co_return Job::fromJson(*it);
}

} // namespace vx
