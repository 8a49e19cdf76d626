/*
 * Turns failures into JSON events, keeps them as rows in the preferences store and posts them one
 * at a time until the service names each as accepted or rejected. begin() makes a context,
 * record() passes it through admit(), adds a row and saves, and flush() sends only while saving
 * works. Writes run through one serial chain, so the stored record follows the order of the calls.
 * Lost scenes raise a running total that a later scene carries and, once delivered, acknowledges.
 * Coroutines that use members after a wait first check a weak `_alive`, since the reporter may
 * have gone.
 */
#include "src/telemetry/failure_scenes.h"

#include "base/json.h"
#include "base/qt_http_client.h"
#include "base/serial_chain.h"
#include "base/spawn.h"
#include "protocol/client_headers.h"
#include "protocol/request_errors.h"
#include "src/telemetry/error_facts.h"
#include "src/telemetry/event_post.h"
#include "src/telemetry/scene_properties.h"
#include "src/telemetry/service_endpoints.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vx {

namespace {

constexpr char kSceneStorageFailed[] = "scene_storage_failed";

// Lists the stages each operation may report. begin() throws for an operation that is not here,
// and admit() turns away a stage that is not listed under its operation.
const std::map<QString, std::vector<QString>> &operationTable()
{
    static const std::map<QString, std::vector<QString>> table = {
        {QString::fromLatin1(scene_operation::kPlayerBoot),
         {QStringLiteral("construct"), QStringLiteral("native_property")}},
        {QString::fromLatin1(scene_operation::kPlayerOpen), {QStringLiteral("open"), QStringLiteral("metadata")}},
        {QString::fromLatin1(scene_operation::kSubtitleFilePick), {QStringLiteral("invoke")}},
        {QString::fromLatin1(scene_operation::kAudioExtract),
         {QStringLiteral("create"), QStringLiteral("setup"), QStringLiteral("open"), QStringLiteral("drain"),
          QStringLiteral("cleanup"), QStringLiteral("read_pcm")}},
        {QString::fromLatin1(scene_operation::kTranslationWindow),
         {QStringLiteral("terminal_extract"), QStringLiteral("terminal_request"), QStringLiteral("terminal_job"),
          QStringLiteral("terminal_unexpected")}},
        {QString::fromLatin1(scene_operation::kWholeVideo),
         {QStringLiteral("terminal_extract"), QStringLiteral("terminal_request"), QStringLiteral("terminal_job"),
          QStringLiteral("terminal_unexpected")}},
        {QString::fromLatin1(scene_operation::kGlobalUnknown),
         {QStringLiteral("unattributed"), QStringLiteral("framework_error"), QStringLiteral("async_error")}},
    };
    return table;
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// Used on restore, so that a stored reason is taken over only if it is one this code writes.
bool isLossReason(const QString &reason)
{
    return reason == QLatin1String(loss_reason::kLimit) || reason == QLatin1String(loss_reason::kExpired)
        || reason == QLatin1String(loss_reason::kEvicted) || reason == QLatin1String(loss_reason::kSchemaRejected);
}

// The stored form of a row. trimRows() measures this same form, so a field added here also counts
// towards the size limit. Absent values are written as null, not left out: restore() skips a row
// that has no "identity" member at all.
OrderedJson rowJson(const QByteArray &event, const std::optional<QString> &identity, const QString &guard,
                    int64_t createdAt, int64_t tries, int64_t nextAt, const std::optional<int64_t> &covered)
{
    OrderedJson row = OrderedJson::object();
    row["event"] = parseOrderedJson(event);
    row["identity"] = identity ? OrderedJson(toStd(*identity)) : OrderedJson(nullptr);
    row["guard"] = toStd(guard);
    row["createdAt"] = createdAt;
    row["tries"] = tries;
    row["nextAt"] = nextAt;
    row["coveredLossTotal"] = covered ? OrderedJson(*covered) : OrderedJson(nullptr);
    return row;
}

// The answer's text as UTF-8, decoded by the charset its content type names.
QByteArray answerUtf8(const EventPostAnswer &answer)
{
    const QByteArray type = answer.headers.value("content-type").value_or(QByteArray());
    static const QRegularExpression charset(QStringLiteral("charset\\s*=\\s*\"?([A-Za-z0-9._:-]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto match = charset.match(QString::fromLatin1(type));
    if (!match.hasMatch())
        return answer.body;
    // A charset name the decoder does not know leaves the bytes as they came.
    QStringDecoder decoder(match.captured(1).toLatin1().constData());
    if (!decoder.isValid())
        return answer.body;
    const QString text = decoder.decode(answer.body);
    // Bytes that are invalid in the named charset give an empty text, which is no JSON object, so
    // flush() treats the answer as a reason to retry.
    if (decoder.hasError())
        return {};
    return text.toUtf8();
}

// A missing member or one that is not a list counts as not holding the id, and items that are not
// strings are passed over.
bool listHolds(const Json &object, const char *member, const QString &id)
{
    const auto it = object.find(member);
    if (it == object.end() || !it->is_array())
        return false;
    const std::string wanted = toStd(id);
    return std::any_of(it->begin(), it->end(),
                       [&](const Json &item) { return item.is_string() && item.get<std::string>() == wanted; });
}

} // namespace

// Shared between the reporter and its queued writes, so that a write can still run its checks
// after the reporter has been destroyed.
struct FailureSceneReporter::WriteState {
    SerialChain chain;
    // The result of the write that finished last. flush() reads it only after waiting for the
    // chain.
    bool lastSucceeded = true;
    // The store the reporter was handed, for as long as the reporter lives: a write still queued
    // when it goes (the application lets the reporter and then the store go at exit) finds none.
    TelemetryPreferences *preferences = nullptr;
};

QString defaultFailureScenesFile()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QString::fromLatin1(kFailureScenesFileName));
}

// Returns a reference to static data, so it stays valid. An unknown operation gives an empty list,
// which begin() uses as its test.
const std::vector<QString> &sceneStagesOf(const QString &operation)
{
    static const std::vector<QString> none;
    const auto &table = operationTable();
    const auto it = table.find(operation);
    return it == table.end() ? none : it->second;
}

// Takes the number of tries made before the current one: 0 gives 5 seconds, 1 gives 30 seconds, 2
// gives one minute, and 3 or more give five minutes.
int64_t sceneRetryDelayMs(int64_t earlierTries)
{
    if (earlierTries <= 0)
        return 5000;
    if (earlierTries == 1)
        return 30000;
    if (earlierTries == 2)
        return 60000;
    return 300000;
}

bool FailureSceneContext::isGlobal() const
{
    return operation == QLatin1String(scene_operation::kGlobalUnknown);
}

// The SHA-256 digest lets a stored row be matched with a session without storing the token. Being
// signed out gives no identity, and two missing identities compare equal, so a scene recorded
// while signed out is sent only while signed out.
std::optional<QString> sessionIdentityOf(const std::optional<QString> &token)
{
    if (!token || token->isEmpty())
        return std::nullopt;
    return QString::fromLatin1(QCryptographicHash::hash(token->toUtf8(), QCryptographicHash::Sha256).toHex());
}

FailureSceneReporter::FailureSceneReporter(FailureSceneConfig config, TelemetryPreferences &preferences, Clock &clock,
                                           std::shared_ptr<HttpClient> http)
    : _config(std::move(config))
    , _preferences(preferences)
    , _clock(clock)
    , _http(http ? std::move(http) : std::make_shared<QtHttpClient>())
    , _writes(std::make_shared<WriteState>())
{
    // Must come before restore(), which ends by queuing a write; a write that finds no store here
    // gives up.
    _writes->preferences = &_preferences;
    restore();
}

FailureSceneReporter::~FailureSceneReporter()
{
    // Writes still waiting in the chain see the null and return false without touching the store.
    _writes->preferences = nullptr;
}

// Asks the getter each time, because the sign-in can change between recording a scene and sending
// it.
std::optional<QString> FailureSceneReporter::currentToken() const
{
    return eventToken(_config.endpoint.token);
}

FailureSceneContext FailureSceneReporter::begin(const QString &operation, std::optional<QString> attempt,
                                                std::optional<int64_t> windowStart)
{
    if (sceneStagesOf(operation).empty())
        throw std::invalid_argument("operation: not a failure-scene operation: " + operation.toStdString());
    FailureSceneContext context;
    context.operation = operation;
    // Serves two purposes: admit() uses it to allow one scene per context, and it is stored as the
    // row's guard, which a signed-in delivery sends along.
    context.operationId = newUuid();
    // Fixed when the operation begins, so a scene belongs to that session even if the user signs
    // out before the failure is recorded.
    context.identity = sessionIdentityOf(currentToken());
    context.appVersion = _config.endpoint.version;
    context.appBuild = _config.appBuild;
    context.platform = _config.endpoint.platform;
    context.attempt = std::move(attempt);
    context.windowStart = windowStart;
    return context;
}

// Compares exception objects, not their type or text, so two separate errors with the same message
// are different. A null pointer never counts as reported.
bool FailureSceneReporter::isReported(const std::exception_ptr &error) const
{
    return error && std::find(_reportedErrors.begin(), _reportedErrors.end(), error) != _reportedErrors.end();
}

// Holding the pointer keeps the exception object alive, so the list is capped and forgets the
// oldest first.
void FailureSceneReporter::addReported(const std::exception_ptr &error)
{
    if (!error || isReported(error))
        return;
    _reportedErrors.push_back(error);
    while (int(_reportedErrors.size()) > kMaxReportedErrors)
        _reportedErrors.pop_front();
}

// Changes memory only; saving is left to the callers. The sink gets the losses not yet
// acknowledged: with a total of 12 and 10 acknowledged it is told 2, up to the cap. The newest
// reason replaces the one before.
void FailureSceneReporter::recordLoss(const QString &reason)
{
    ++_lossTotal;
    _lossReason = reason;
    if (!_config.lossSink)
        return;
    try {
        _config.lossSink(reason, int(std::min<int64_t>(_lossTotal - _lossAcknowledged, kMaxReportedLoss)));
    } catch (...) {
        // Loss accounting never fails a scene.
    }
}

// Decides whether a failure becomes a scene, and updates the run's counters if so. The quota, the
// used ids and the global types change only after all checks have passed, so a refused scene uses
// up no place.
bool FailureSceneReporter::admit(const FailureSceneContext &context, const std::exception_ptr &error,
                                 const QString &stage)
{
    const std::vector<QString> &stages = sceneStagesOf(context.operation);
    if (std::find(stages.begin(), stages.end(), stage) == stages.end())
        return false;
    if (isReported(error))
        return false;
    // A context gives one scene. A further error from it is marked as reported, so it is not
    // admitted through another context later.
    if (_usedOperationIds.count(context.operationId)) {
        addReported(error);
        return false;
    }
    const bool global = context.isGlobal();
    const std::type_index type = errorTypeOf(error);
    // Global scenes are limited to one per error type in a run, besides having a cap of their own.
    if (global && _reportedGlobalTypes.count(type))
        return false;
    if (global ? _globalSceneCount >= kMaxGlobalScenesPerRun : _sceneCount >= kMaxScenesPerRun) {
        // Marks the refused error so that it cannot come back as a global scene after the
        // operation's cap has turned it away.
        if (!global)
            addReported(error);
        // Each of the two caps counts as one loss per run, however many scenes it refuses after
        // that.
        bool &hit = global ? _globalLimitHit : _sceneLimitHit;
        if (!hit) {
            hit = true;
            recordLoss(QString::fromLatin1(loss_reason::kLimit));
            spawn(persist());
        }
        return false;
    }
    _usedOperationIds.insert(context.operationId);
    addReported(error);
    if (global) {
        _reportedGlobalTypes.insert(type);
        ++_globalSceneCount;
    } else {
        ++_sceneCount;
    }
    return true;
}

void FailureSceneReporter::record(const FailureSceneContext &context, std::exception_ptr error, const QString &stage,
                                  const SceneDetails &details)
{
    try {
        if (!admit(context, error, stage))
            return;
        const int64_t now = _clock.nowMs();
        const bool lossPending = _lossTotal > _lossAcknowledged;
        OrderedJson p = sceneProperties(context, stage, details, error, now);
        if (lossPending) {
            p["lossCount"] = std::min<int64_t>(_lossTotal - _lossAcknowledged, kMaxReportedLoss);
            p["lossReason"] = toStd(_lossReason);
        }
        const QString eventId = newUuid();
        OrderedJson event = OrderedJson::object();
        event["id"] = toStd(eventId);
        event["n"] = kFailureSceneEventName;
        event["t"] = now;
        event["p"] = std::move(p);

        // Comes before the size check, so the sink hears of an unexpected error even when its
        // event turns out too large to keep. An exception from the sink is swallowed and the scene
        // goes on.
        if (stage == QLatin1String(scene_stage::kTerminalUnexpected) && _unexpectedErrorSink) {
            try {
                _unexpectedErrorSink(error, details.stack);
            } catch (...) {}
        }

        QByteArray eventBytes = toJsonBytes(event);
        // An oversized event is dropped whole and counted as a loss. It has already been admitted,
        // so it still takes a place in the run's quota.
        if (eventBytes.size() > kMaxSceneEventBytes) {
            recordLoss(QString::fromLatin1(loss_reason::kLimit));
            spawn(persist());
            return;
        }
        Row row;
        row.event = std::move(eventBytes);
        row.eventId = eventId;
        row.appVersion = context.appVersion;
        row.platform = context.platform;
        row.identity = context.identity;
        row.guard = context.operationId;
        row.createdAt = now;
        row.tries = 0;
        row.nextAt = now;
        // Remembers the total this scene speaks for. With 5 lost and 3 acknowledged, the event
        // carries a count of 2 and the row covers 5; delivery then moves the acknowledged number
        // to 5.
        if (lossPending)
            row.coveredLossTotal = _lossTotal;
        // Finds the row again after a wait, when a pointer into `_rows` may no longer hold. It is
        // not stored, and restored rows get new ones.
        row.serial = _nextSerial++;
        _rows.push_back(std::move(row));
        // The new row may push out the oldest ones here, before the save takes its snapshot.
        trimRows();
        spawn(recordThenFlush());
    } catch (...) {
        // Recording a failure must never become one.
    }
}

// Each call begins a fresh context, so the one-scene-per-context check never stops it; the error
// type, the reported list and the global cap do. The try block also covers begin().
void FailureSceneReporter::reportGlobal(std::exception_ptr error, const QString &stage)
{
    try {
        record(begin(QString::fromLatin1(scene_operation::kGlobalUnknown)), std::move(error), stage);
    } catch (...) {}
}

QCoro::Task<void> FailureSceneReporter::recordThenFlush()
{
    const std::weak_ptr<bool> alive = _alive;
    QCoro::Task<bool> saving = persist();
    const bool saved = co_await std::move(saving);
    if (alive.expired())
        co_return;
    if (!saved) {
        // No delivery of a scene that is not saved; the timer's flush saves again first, so the
        // scene goes out once the store works rather than waiting for the next scene.
        armFlushTimer();
        co_return;
    }
    QCoro::Task<void> flushing = flush();
    co_await std::move(flushing);
}

// The first sink stays; later calls are ignored.
void FailureSceneReporter::setUnexpectedErrorSink(UnexpectedErrorSink sink)
{
    if (!_unexpectedErrorSink)
        _unexpectedErrorSink = std::move(sink);
}

std::vector<QByteArray> FailureSceneReporter::rowEvents() const
{
    std::vector<QByteArray> events;
    for (const Row &row : _rows)
        events.push_back(row.event);
    return events;
}

// Both loss counters are stored, so losses not yet acknowledged survive a restart and can go out
// with a later scene.
QByteArray FailureSceneReporter::encodeRecord() const
{
    OrderedJson rows = OrderedJson::array();
    for (const Row &row : _rows)
        rows.push_back(
            rowJson(row.event, row.identity, row.guard, row.createdAt, row.tries, row.nextAt, row.coveredLossTotal));
    OrderedJson record = OrderedJson::object();
    record["rows"] = std::move(rows);
    record["lossTotal"] = _lossTotal;
    record["lossAcknowledged"] = _lossAcknowledged;
    record["lossReason"] = toStd(_lossReason);
    return toJsonBytes(record);
}

QCoro::Task<bool> FailureSceneReporter::persist()
{
    // The record as it is at the moment of the call; written after every earlier write.
    const QString text = QString::fromUtf8(encodeRecord());
    std::shared_ptr<WriteState> writes = _writes;
    // Captures the shared state and the finished text but not `this`, since its turn may come
    // after the reporter is gone. Later changes to the rows are not in this text and need a
    // persist() of their own.
    auto job = [writes, text]() -> QCoro::Task<bool> {
        // The reporter went while this waited its turn: its record went with it.
        if (!writes->preferences)
            co_return false;
        bool saved = false;
        try {
            QCoro::Task<bool> writing = writes->preferences->setString(QString::fromLatin1(kFailureScenesKey), text);
            saved = co_await std::move(writing);
        } catch (...) {
            saved = false;
        }
        // Also set when the store throws, so flush() sees both kinds of failure in the same way.
        writes->lastSucceeded = saved;
        if (!saved)
            qWarning("failure scenes: %s", kSceneStorageFailed);
        co_return saved;
    };
    QCoro::Task<bool> queued = writes->chain.run(std::move(job));
    co_return co_await std::move(queued);
}

// Queues an empty job behind the writes already waiting. When it has run, those earlier writes
// have finished.
QCoro::Task<void> FailureSceneReporter::writesSettled()
{
    std::shared_ptr<WriteState> writes = _writes;
    auto nothing = []() -> QCoro::Task<void> { co_return; };
    QCoro::Task<void> queued = writes->chain.run(std::move(nothing));
    co_await std::move(queued);
}

// Reads the rows back from either an object with counters or a bare list. A row that lacks a
// required member is skipped without being counted, while a record that cannot be read as a whole
// loses its rows and counts as one loss.
void FailureSceneReporter::restore()
{
    const std::optional<QString> stored = _preferences.getString(QString::fromLatin1(kFailureScenesKey));
    if (stored) {
        try {
            const Json parsed = parseJson(stored->toUtf8());
            Json rows;
            if (parsed.is_object()) {
                // Throws when "rows" is missing, which leads to the catch below.
                rows = parsed.at("rows");
                const std::optional<int64_t> total = jsonInteger(parsed, "lossTotal");
                const std::optional<int64_t> acknowledged = jsonInteger(parsed, "lossAcknowledged");
                // The counters are taken only as a pair with 0 <= acknowledged <= total. A stored
                // total of 4 with 6 acknowledged is ignored, as it would make the number of open
                // losses negative.
                if (total && acknowledged && *acknowledged >= 0 && *acknowledged <= *total) {
                    _lossTotal = *total;
                    _lossAcknowledged = *acknowledged;
                }
                if (const std::optional<QString> reason = jsonString(parsed, "lossReason");
                    reason && isLossReason(*reason))
                    _lossReason = *reason;
            } else if (parsed.is_array()) {
                rows = parsed;
            }
            if (!rows.is_array())
                throw std::runtime_error("rows are not a list");
            for (const Json &item : rows) {
                if (!item.is_object())
                    continue;
                const auto event = item.find("event");
                const auto identity = item.find("identity");
                const std::optional<QString> guard = jsonString(item, "guard");
                const std::optional<int64_t> createdAt = jsonInteger(item, "createdAt");
                // A null identity is valid and means the scene was recorded while signed out; a
                // missing one makes the row unusable.
                if (event == item.end() || !event->is_object() || identity == item.end()
                    || !(identity->is_null() || identity->is_string()) || !guard || !createdAt)
                    continue;
                Row row;
                row.event = toJsonBytes(*event);
                row.eventId = jsonString(*event, "id").value_or(QString());
                const auto p = event->find("p");
                if (p != event->end()) {
                    row.appVersion = jsonString(*p, "appVersion").value_or(QString());
                    row.platform = jsonString(*p, "platform").value_or(QString());
                }
                if (identity->is_string())
                    row.identity = fromStd(identity->get<std::string>());
                row.guard = *guard;
                row.createdAt = *createdAt;
                // Without stored values a row counts as untried and is due from the moment it was
                // created.
                row.tries = jsonInteger(item, "tries").value_or(0);
                row.nextAt = jsonInteger(item, "nextAt").value_or(*createdAt);
                row.coveredLossTotal = jsonInteger(item, "coveredLossTotal");
                row.serial = _nextSerial++;
                _rows.push_back(std::move(row));
            }
        } catch (...) {
            // Rows already read before the error are dropped too, and one loss stands for them
            // all. Counters taken over earlier in the block stay.
            _rows.clear();
            recordLoss(QString::fromLatin1(loss_reason::kSchemaRejected));
        }
    }
    // Runs even when nothing was stored, and writes the tidied record back.
    trim();
    if (!_rows.empty())
        armFlushTimer();
}

void FailureSceneReporter::trim()
{
    trimRows();
    spawn(persist());
}

// Removes expired rows first, then rows from the front of the list until both the number and the
// stored size fit. It does not save. A row exactly at the age limit stays.
void FailureSceneReporter::trimRows()
{
    const int64_t oldest = _clock.nowMs() - kSceneMaxAgeMs;
    for (auto it = _rows.begin(); it != _rows.end();) {
        if (it->createdAt < oldest) {
            it = _rows.erase(it);
            recordLoss(QString::fromLatin1(loss_reason::kExpired));
        } else {
            ++it;
        }
    }
    auto rowsBytes = [this] {
        // "[" + rows joined by "," + "]"
        qint64 bytes = 2;
        for (const Row &row : _rows) {
            bytes += toJsonBytes(rowJson(row.event, row.identity, row.guard, row.createdAt, row.tries, row.nextAt,
                                         row.coveredLossTotal))
                         .size();
        }
        // One comma between neighbours: two rows of 100 and 200 bytes make 2 + 300 + 1 = 303.
        return bytes + std::max<qint64>(0, qint64(_rows.size()) - 1);
    };
    // The size is measured again after each removal. A single row above the byte limit is removed
    // as well, and the loop ends at the latest when the list is empty.
    while (!_rows.empty() && (int(_rows.size()) > kMaxSceneRows || rowsBytes() > kMaxSceneRowBytes)) {
        _rows.erase(_rows.begin());
        recordLoss(QString::fromLatin1(loss_reason::kEvicted));
    }
}

// Keeps at most one timer pending. The flag is set before the coroutine starts, and the number
// passed along lets a timer see whether it is still the latest.
void FailureSceneReporter::armFlushTimer()
{
    if (_flushTimerArmed)
        return;
    _flushTimerArmed = true;
    spawn(runFlushTimer(++_flushTimerGeneration));
}

QCoro::Task<void> FailureSceneReporter::runFlushTimer(uint64_t generation)
{
    const std::weak_ptr<bool> alive = _alive;
    Clock &clock = _clock;
    co_await clock.sleep(kSceneFlushDelayMs);
    if (alive.expired() || generation != _flushTimerGeneration)
        co_return;
    // Cleared before the flush, because flush() arms the next timer itself and would otherwise
    // find one still marked as pending.
    _flushTimerArmed = false;
    QCoro::Task<void> flushing = flush();
    co_await std::move(flushing);
}

// The pointer holds only until `_rows` changes, so it must be fetched again after each wait. Null
// means the row has been removed meanwhile.
FailureSceneReporter::Row *FailureSceneReporter::rowBySerial(uint64_t serial)
{
    const auto it = std::find_if(_rows.begin(), _rows.end(), [&](const Row &row) { return row.serial == serial; });
    return it == _rows.end() ? nullptr : &*it;
}

void FailureSceneReporter::removeRow(uint64_t serial)
{
    _rows.erase(std::remove_if(_rows.begin(), _rows.end(), [&](const Row &row) { return row.serial == serial; }),
                _rows.end());
}

// Version and platform come from the row, not from the current configuration: a scene saved before
// an update is still reported under the version that failed.
HttpRequest FailureSceneReporter::deliveryRequest(const Row &row, const std::optional<QString> &token) const
{
    OrderedJson body = OrderedJson::object();
    if (_config.endpoint.installationId)
        body["device"] = toStd(*_config.endpoint.installationId);
    const bool desktop = row.platform == QLatin1String("windows") || row.platform == QLatin1String("macos");
    body["env"] = OrderedJson{{"clientKind", wire::kClientKind},
                              {"clientVer", toStd(row.appVersion)},
                              {"os", toStd(row.platform)},
                              {"form", desktop ? "desktop" : "mobile"}};
    if (token)
        body["proofOwner"] = OrderedJson{{"kind", "connection"}, {"id", toStd(row.guard)}};
    else
        body["proofOwner"] = OrderedJson{{"kind", "anonymous"}, {"id", nullptr}};
    OrderedJson events = OrderedJson::array();
    events.push_back(parseOrderedJson(row.event));
    body["events"] = std::move(events);

    HttpRequest request;
    request.method = endpoint::kEvents.method;
    request.url = endpointUrl(_config.endpoint.origin, endpoint::kEvents);
    // Credentials and content type are left out of the copied headers. The authorization sent is
    // therefore built only from `token`, which flush() has just matched with the row's identity,
    // and the content type appears once.
    for (const auto &[name, value] : _config.endpoint.clientHeaders.entries()) {
        const QByteArray lower = name.toLower();
        if (lower != "authorization" && lower != "x-vx-session" && lower != "content-type")
            request.headers.add(name, value);
    }
    request.headers.add("content-type", "application/json");
    if (token)
        request.headers.add("authorization", "Bearer " + token->toUtf8());
    request.body = toJsonBytes(body);
    // A redirect is an answer: a scene never travels anywhere else.
    request.redirects = RedirectRule::Manual;
    return request;
}

// Tries each due row once, in list order. Rows added while it runs are not part of this pass; the
// timer armed at the end picks them up.
QCoro::Task<void> FailureSceneReporter::flush()
{
    // Both the timer and recordThenFlush() can call this. A second pass during a wait could post
    // the same row twice, so it returns at once.
    if (_flushing)
        co_return;
    _flushing = true;
    const std::weak_ptr<bool> alive = _alive;
    std::shared_ptr<WriteState> writes = _writes;

    // Queues a save, whose end is awaited next, so that `lastSucceeded` tells whether the store
    // works right now.
    trim();
    QCoro::Task<void> settling = writesSettled();
    co_await std::move(settling);
    if (alive.expired())
        co_return;
    // Nothing is sent while saving fails; the timer tries again later.
    if (!writes->lastSucceeded) {
        _flushing = false;
        if (!_rows.empty())
            armFlushTimer();
        co_return;
    }

    // Serials are copied because rows can be added, trimmed or removed during the waits in the
    // loop.
    std::vector<uint64_t> serials;
    for (const Row &row : _rows)
        serials.push_back(row.serial);

    for (uint64_t serial : serials) {
        trimRows();
        Row *row = rowBySerial(serial);
        if (!row)
            continue;
        const int64_t now = _clock.nowMs();
        if (now < row->nextAt)
            continue;
        // A scene from another session stays stored until that identity is current again, or until
        // it expires or is evicted.
        if (row->identity != sessionIdentityOf(currentToken()))
            continue;
        const int64_t delay = sceneRetryDelayMs(row->tries);
        // The try is counted and saved before the post, so a run that ends mid-request finds the
        // raised count and the later due time after a restart.
        row->tries += 1;
        row->nextAt = now + delay;
        QCoro::Task<bool> counting = persist();
        const bool counted = co_await std::move(counting);
        if (alive.expired())
            co_return;
        // Without a saved count there is no post. The row keeps its later due time in memory and
        // waits for another pass.
        if (!counted)
            continue;

        // The save was a wait, so the row may have been evicted or the sign-in may have changed;
        // both are checked again.
        trimRows();
        row = rowBySerial(serial);
        if (!row)
            continue;
        // Read once for both the identity check and the request, so the token sent is the one that
        // was checked.
        const std::optional<QString> token = currentToken();
        if (row->identity != sessionIdentityOf(token))
            continue;
        // Copied now, because `row` may no longer be valid once the post has been awaited.
        const QString eventId = row->eventId;
        const std::optional<int64_t> covered = row->coveredLossTotal;
        HttpRequest request = deliveryRequest(*row, token);
        QCoro::Task<std::optional<EventPostAnswer>> posting
            = postEvent(_http, std::move(request), _clock, kSceneRequestTimeoutMs, kMaxSceneAnswerBytes);
        const std::optional<EventPostAnswer> answer = co_await std::move(posting);
        if (alive.expired())
            co_return;

        enum class Outcome { delivered, rejected, retry } outcome = Outcome::retry;
        // Only a 202 or a 422 whose matching list names this event settles it. A 200, a 202
        // without the id, an over-long answer, a failed request and a timeout all leave the
        // outcome at retry.
        if (answer && !answer->bodyTooLong && (answer->status == 202 || answer->status == 422)) {
            const std::optional<Json> parsed = tryParseJson(answerUtf8(*answer));
            if (parsed && parsed->is_object()) {
                if (answer->status == 202 && listHolds(*parsed, "acceptedDeliveryIds", eventId))
                    outcome = Outcome::delivered;
                else if (answer->status == 422 && listHolds(*parsed, "rejectedDeliveryIds", eventId))
                    outcome = Outcome::rejected;
            }
        }
        switch (outcome) {
        case Outcome::delivered:
            removeRow(serial);
            // Never moves backwards: if two rows both cover 5, the second delivery changes
            // nothing. The limit to `_lossTotal` keeps the acknowledged number from passing the
            // total when a restored row holds a larger one.
            if (covered && *covered > _lossAcknowledged)
                _lossAcknowledged = std::min(*covered, _lossTotal);
            break;
        case Outcome::rejected:
            removeRow(serial);
            // The rejected scene becomes a loss itself, and the losses it carried stay
            // unacknowledged for a later scene.
            recordLoss(QString::fromLatin1(loss_reason::kSchemaRejected));
            break;
        case Outcome::retry:
            // Counts the delay from the answer, not from the send: a first try sent at 1000 ms and
            // answered at 9000 ms is due at 14000, not at 6000.
            if (Row *kept = rowBySerial(serial))
                kept->nextAt = _clock.nowMs() + delay;
            break;
        }
        QCoro::Task<bool> saving = persist();
        co_await std::move(saving);
        if (alive.expired())
            co_return;
    }
    _flushing = false;
    // Rows that are not yet due or belong to another session also keep the timer going.
    if (!_rows.empty())
        armFlushTimer();
}

} // namespace vx
