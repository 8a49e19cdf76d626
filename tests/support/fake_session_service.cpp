/*
 * Plays a scripted service in front of the window-job model by keeping the model's route handlers
 * and registering its own in their place. A lookup is mapped to a window through its rangeStart,
 * counted, answered from that window's script while a fault is due, and otherwise passed to the
 * kept handler. A submission is counted and passed on after the window's plan has been renewed, so
 * the model's next job ends as the script says. Exports and account messages come from stored
 * replies behind one shared token check, the message feed without any check.
 */
#include "tests/support/fake_session_service.h"

#include "base/clock.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace vx::test {

namespace {

using Json = nlohmann::ordered_json;

// Fixed, so that repeated lookups of a stuck job carry the same "updatedAt"; a clock reading would
// make each answer look like a new update.
constexpr int64_t kStuckJobStamp = 1712345600000;

FakeReply jsonReply(int status, const Json &body)
{
    const std::string text = body.dump();
    return FakeReply::json(status, QByteArray(text.data(), qsizetype(text.size())));
}

// Gives no value for anything that is not JSON, an empty body included, so callers test the result
// instead of catching.
std::optional<Json> parse(const QByteArray &body)
{
    try {
        return Json::parse(body.constData(), body.constData() + body.size());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

// The model is built on `_service`, which the header declares first and which therefore exists
// before it and outlives it. The handlers below capture `this`; the unique_ptr member and the
// declared destructor keep the object from being copied or moved away from under them.
FakeSessionService::FakeSessionService() : _jobs(std::make_unique<FakeWindowJobs>(_service))
{
    // Take the window-job model's own handlers and put the session's script in front of them.
    _lookupAudio = _service.handler("GET", QStringLiteral("/v1/audio-window-jobs"));
    // The four handlers must be fetched before the setHandler calls on the same routes: afterwards
    // the routes lead to lookup() and submit(), which would then call themselves.
    _lookupTrack = _service.handler("GET", QStringLiteral("/v1/window-jobs"));
    _submitAudio = _service.handler("POST", QStringLiteral("/v1/audio-window-jobs"));
    _submitTrack = _service.handler("POST", QStringLiteral("/v1/window-jobs"));
    _service.setHandler("GET", QStringLiteral("/v1/audio-window-jobs"),
                        [this](const RecordedRequest &r) { return lookup(r, false); });
    _service.setHandler("GET", QStringLiteral("/v1/window-jobs"),
                        [this](const RecordedRequest &r) { return lookup(r, true); });
    _service.setHandler("POST", QStringLiteral("/v1/audio-window-jobs"),
                        [this](const RecordedRequest &r) { return submit(r, false); });
    _service.setHandler("POST", QStringLiteral("/v1/window-jobs"),
                        [this](const RecordedRequest &r) { return submit(r, true); });
    _service.setHandler("POST", QStringLiteral("/v1/media/*"), [this](const RecordedRequest &r) { return exportFile(r); });
    _messageFeed = FakeReply::json(200, R"({"ok":true,"revision":1,"frames":{},"issues":[]})");
    _accountMessages = FakeReply::json(200, R"({"ok":true,"items":[]})");
    // The reply is read when a request arrives, so setMessageFeed also works on a running service.
    _service.setHandler("GET", QStringLiteral("/v1/messages"), [this](const RecordedRequest &) { return _messageFeed; });
    _service.setHandler("GET", QStringLiteral("/v1/account/messages"),
                        [this](const RecordedRequest &r) { return accountMessages(r); });
}

FakeSessionService::~FakeSessionService() = default;

bool FakeSessionService::start(quint16 port)
{
    return _service.start(QHostAddress(QHostAddress::LocalHost), port);
}

void FakeSessionService::stop()
{
    _service.stop();
}

void FakeSessionService::setMessageFeed(FakeReply reply)
{
    _messageFeed = std::move(reply);
}

void FakeSessionService::setAccountMessages(FakeReply reply)
{
    _accountMessages = std::move(reply);
}

FakeReply FakeSessionService::accountMessages(const RecordedRequest &request)
{
    const QByteArray authorization = request.header("Authorization");
    const QByteArray bearer = "Bearer ";
    // A missing header or another scheme leaves the token empty, which is refused before the token
    // check is asked. The prefix is compared with its case: "bearer x" is refused too.
    const QString token = authorization.startsWith(bearer) ? QString::fromUtf8(authorization.mid(bearer.size())) : QString();
    if (token.isEmpty() || (_acceptsToken && !_acceptsToken(token)))
        return errorReply(401, QStringLiteral("unauthorized"));
    return _accountMessages;
}

void FakeSessionService::setWindow(int64_t index, SessionWindowScript script)
{
    // A new script brings fresh fault counters, but `_jobsCreated` keeps running: with one job
    // already created, a new script with failJobs = 1 fails no further job. The plan is set at
    // once so that the model has it before any request.
    _scripts[index] = std::move(script);
    preparePlan(index);
}

void FakeSessionService::setCueScenario(
    std::function<std::vector<FakeCue>(int64_t window, const QString &tgtLang)> scenario)
{
    _jobs->setCueScenario(std::move(scenario));
}

int FakeSessionService::lookups(int64_t window) const
{
    // Uses find because operator[] would insert an entry and is not available in a const method; a
    // window never asked for counts 0.
    const auto it = _lookups.find(window);
    return it == _lookups.end() ? 0 : it->second;
}

int FakeSessionService::submissions(int64_t window) const
{
    const auto it = _submissions.find(window);
    return it == _submissions.end() ? 0 : it->second;
}

int FakeSessionService::trackSubmissions(int64_t window) const
{
    const auto it = _trackSubmissions.find(window);
    return it == _trackSubmissions.end() ? 0 : it->second;
}

ExportScript ExportScript::file(QByteArray text, bool vtt)
{
    ExportScript script;
    script.body = std::move(text);
    script.contentType = vtt ? QByteArrayLiteral("text/vtt; charset=utf-8") : QByteArrayLiteral("application/x-subrip; charset=utf-8");
    return script;
}

ExportScript ExportScript::refusal(int status, const QString &code)
{
    ExportScript script;
    script.status = status;
    script.body = QByteArray::fromStdString(Json{{"ok", false}, {"error", utf8(code)}}.dump());
    script.contentType = "application/json";
    return script;
}

void FakeSessionService::setExport(const QString &mediaId, ExportScript script)
{
    _exports[mediaId] = std::move(script);
}

void FakeSessionService::setTokenCheck(std::function<bool(const QString &token)> acceptsToken)
{
    _acceptsToken = std::move(acceptsToken);
}

FakeReply FakeSessionService::exportFile(const RecordedRequest &request)
{
    // The id is one path segment: split the encoded path, so an id holding "/" stays whole.
    static const QByteArray prefix = "/v1/media/";
    static const QByteArray suffix = "/export";
    const QByteArray &raw = request.rawPath;
    // The size test demands an id of at least one byte. It also stops "/v1/media/export", 16 bytes
    // long, where prefix (10) and suffix (7) both match by sharing a slash and the length passed
    // to mid() would be -1.
    if (!raw.startsWith(prefix) || !raw.endsWith(suffix) || raw.size() <= prefix.size() + suffix.size())
        return errorReply(404, QStringLiteral("not_found"));
    const QByteArray encodedId = raw.mid(prefix.size(), raw.size() - prefix.size() - suffix.size());
    // Only a literal slash is refused: "a/b" gets 404, while "a%2Fb" passes and is decoded to
    // "a/b" below.
    if (encodedId.contains('/'))
        return errorReply(404, QStringLiteral("not_found"));

    // Recorded before the token and the script are checked, so requests refused with 401 or
    // "no_subtitles" show up in exportRequests() as well; malformed paths do not.
    ExportRequest seen;
    seen.mediaId = QUrl::fromPercentEncoding(encodedId);
    seen.rawPath = raw;
    for (const QByteArray &pair : request.rawQuery.split('&')) {
        if (pair.isEmpty())
            continue;
        // Splits at the first "=" only: "a=b=c" gives the value "b=c", and a name without "=" gets
        // an empty value. Repeated names stay as separate entries.
        const qsizetype equals = pair.indexOf('=');
        const QByteArray name = equals < 0 ? pair : pair.left(equals);
        const QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        seen.query.emplace_back(QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value));
    }
    seen.authorization = request.header("Authorization");
    seen.headers = request.headers;
    _exportRequests.push_back(seen);

    const QByteArray bearer = "Bearer ";
    const QString token = seen.authorization.startsWith(bearer) ? QString::fromUtf8(seen.authorization.mid(bearer.size()))
                                                                : QString();
    if (token.isEmpty() || (_acceptsToken && !_acceptsToken(token)))
        return errorReply(401, QStringLiteral("unauthorized"));
    const auto it = _exports.find(seen.mediaId);
    if (it == _exports.end())
        return errorReply(404, QStringLiteral("no_subtitles"));
    FakeReply reply;
    reply.status = it->second.status;
    if (!it->second.contentType.isEmpty())
        reply.headers = {{"Content-Type", it->second.contentType}};
    reply.body = it->second.body;
    reply.delayMs = it->second.delayMs;
    return reply;
}

FakeReply FakeSessionService::maintenanceReply()
{
    return jsonReply(503,
                     Json{{"ok", false},
                          {"error", "maintenance"},
                          {"service", "veltrano-maintenance"},
                          {"eta", "2030-01-01T02:00:00Z"}});
}

FakeReply FakeSessionService::errorReply(int status, const QString &code)
{
    return jsonReply(status, Json{{"ok", false}, {"error", utf8(code)}});
}

std::optional<int64_t> FakeSessionService::windowOf(const RecordedRequest &request) const
{
    // The query wins; the body is parsed only when the query has no rangeStart or an empty one.
    // Windows are 30 wide and the fraction is cut first: 65.9 becomes 65, and 65 / 30 is window 2.
    QString text = request.query.queryItemValue(QStringLiteral("rangeStart"), QUrl::FullyDecoded);
    if (text.isEmpty() && !request.body.isEmpty()) {
        if (const auto body = parse(request.body);
            body && body->is_object() && body->contains("rangeStart") && (*body)["rangeStart"].is_number())
            return int64_t((*body)["rangeStart"].get<double>()) / 30;
    }
    bool ok = false;
    const double start = text.toDouble(&ok);
    // An absent rangeStart fails the conversion here. "inf" and "nan" do convert, hence the finite
    // test before the integer cast, and a negative start such as -5 would otherwise be cut to
    // window 0.
    if (!ok || !std::isfinite(start) || start < 0)
        return std::nullopt;
    return int64_t(start) / 30;
}

// The job the model creates next for the window follows the script: failures first, then the
// window's ending.
void FakeSessionService::preparePlan(int64_t window)
{
    // A window without a script gets no plan from here and is left to the model.
    const auto it = _scripts.find(window);
    if (it == _scripts.end())
        return;
    const SessionWindowScript &script = it->second;
    FakeWindowPlan plan;
    plan.cues = script.cues;
    FakeJobStep step;
    step.holdMs = script.holdMs;
    // The first matching ending wins: neverFinishes hides failJobs, and failJobs hides noSpeech
    // until the failures are used up. With none of them the step keeps its default status.
    if (script.neverFinishes) {
        step.status = QStringLiteral("running");
        step.holdMs = 60'000;
    } else if (_jobsCreated[window] < script.failJobs) {
        // `_jobsCreated` holds the jobs made so far: with failJobs = 2 the counts 0 and 1 fail,
        // and the third job takes the window's normal ending.
        step.status = QStringLiteral("failed");
        step.errorCode = script.failCode;
    } else if (script.noSpeech) {
        step.status = QStringLiteral("no_speech");
    }
    plan.steps = {step};
    _jobs->setWindow(window, std::move(plan));
}

FakeReply FakeSessionService::lookup(const RecordedRequest &request, bool track)
{
    const std::optional<int64_t> window = windowOf(request);
    const FakeService::Handler &inner = track ? _lookupTrack : _lookupAudio;
    // Without a window there is no script to follow, so the request goes to the model uncounted.
    if (!window)
        return inner(request);
    // Counted before any fault is chosen, so refused lookups appear in the counts, the order and
    // the times too.
    _lookups[*window] += 1;
    _lookupOrder.push_back(*window);
    _lookupTimes.push_back(systemClock().monotonicMs());
    auto it = _scripts.find(*window);
    if (it != _scripts.end()) {
        // A reference, because the counters below must go down in the stored script. Faults are
        // used up in the order of these tests: rateLimitedLookups = 2 with failedLookups = 1 gives
        // 429, 429, the failure status, then the later cases. Maintenance has no counter and hides
        // the rest until the script is replaced.
        SessionWindowScript &script = it->second;
        if (script.maintenance) {
            ++_maintenanceReplies;
            return maintenanceReply();
        }
        if (script.rateLimitedLookups > 0) {
            --script.rateLimitedLookups;
            ++_rateLimitReplies;
            FakeReply reply = errorReply(429, QStringLiteral("rate_limited"));
            if (script.retryAfterSeconds > 0)
                reply.headers.emplace_back("Retry-After", QByteArray::number(script.retryAfterSeconds));
            return reply;
        }
        if (script.failedLookups > 0) {
            --script.failedLookups;
            return errorReply(script.failedLookupStatus, script.failedLookupCode);
        }
        if (script.malformedLookups > 0) {
            --script.malformedLookups;
            return FakeReply::json(200, "[]");
        }
        // Tested last, so counted faults come before it. The model is not asked, and the key
        // depends on the window alone, "stuck-4" for window 4.
        if (script.stuckFailedJob) {
            return jsonReply(200,
                             Json{{"ok", true},
                                  {"asrReady", false},
                                  {"job",
                                   {{"jobKey", "stuck-" + std::to_string(*window)},
                                    {"status", "failed"},
                                    {"errorCode", utf8(script.failCode)},
                                    {"updatedAt", kStuckJobStamp}}}});
        }
    }
    FakeReply reply = inner(request);
    // A failed or expired job is forgotten by the lookup, so a retry submits afresh.
    if (auto body = parse(reply.body); reply.status == 200 && body && body->is_object() && body->contains("job")) {
        const Json &job = (*body)["job"];
        if (job.is_object() && job.contains("status") && (job["status"] == "failed" || job["status"] == "expired")) {
            // `job` refers into `body` and is invalid after this erase. The new reply takes over
            // only the remaining JSON, not the headers or delay of the model's reply.
            body->erase("job");
            return jsonReply(200, *body);
        }
    }
    return reply;
}

FakeReply FakeSessionService::submit(const RecordedRequest &request, bool track)
{
    const std::optional<int64_t> window = windowOf(request);
    const FakeService::Handler &inner = track ? _submitTrack : _submitAudio;
    if (!window)
        return inner(request);
    (track ? _trackSubmissions : _submissions)[*window] += 1;
    // Must come before the model's handler runs, since that is where the job is created; the plan
    // depends on how many jobs the window has had.
    preparePlan(*window);
    FakeReply reply = inner(request);
    // Only a 202 counts as a new job, so a submission answered otherwise uses up none of the
    // scripted failures.
    if (reply.status == 202)
        _jobsCreated[*window] += 1;
    return reply;
}

} // namespace vx::test
