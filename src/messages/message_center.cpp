/*
 * Fetches the feed and the account's messages, and keeps the message state in memory and on disk.
 * One refresh runs at a time: the feed, then the account's messages, then the marking of due
 * announcements as seen; a caller that passes the interval check meanwhile waits for that run.
 * State changes from events and announcements go through _apply(), which compares pointers, swaps
 * the state, saves it and tells listeners. load() should finish before the first event is
 * observed, because a save made earlier would write over the stored file from the empty state.
 */
#include "src/messages/message_center.h"

#include "base/error_type_name.h"
#include "base/http_send.h"
#include "base/json.h"
#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/store/json_file.h"

#include <QDebug>
#include <QPointer>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace vx {

namespace {

// Replies of these two routes are small documents.
constexpr int64_t kMessagesMaxBodyBytes = 2 * 1024 * 1024;

// A base path in the origin is kept and its query dropped: path "/api//" with "/v1/messages" gives
// "/api/v1/messages".
QUrl serviceUrl(const QUrl &origin, const char *path)
{
    QUrl url = origin;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + QLatin1String(path));
    url.setQuery(QString());
    return url;
}

} // namespace

MessageCenter::MessageCenter(MessageCenterInputs inputs, std::shared_ptr<HttpClient> http, Clock &clock,
                             QObject *parent)
    : ChangeNotifier(parent), _inputs(std::move(inputs)), _http(std::move(http)), _clock(clock),
      _state(MessageState::empty())
{
}

MessageCenter::~MessageCenter() = default;

int64_t MessageCenter::nowMs() const
{
    const int64_t micros = _clock.nowMicros();
    // Rounds down on both sides of zero, where plain division would round towards it: -1
    // microsecond gives -1 ms and -1500 give -2.
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

QString MessageCenter::locale() const
{
    return _inputs.locale ? _inputs.locale() : currentUiLocale();
}

QCoro::Task<void> MessageCenter::load()
{
    const StateFileText file = readStateFile(_inputs.stateFile);
    if (file.exists) {
        std::optional<OrderedJson> json;
        if (!file.unreadable) {
            try {
                json = parseOrderedJson(file.bytes);
            } catch (const std::exception &) {
            }
        }
        // fromJson() gives the empty state for a foreign version, and drops aged entries from
        // memory only; the file keeps them until the next save.
        if (json && json->is_object())
            _state = MessageState::fromJson(*json, nowMs());
        else
            _state = MessageState::empty();
        // What we cannot read may still matter to someone (a newer version's file, a file a
        // crash left half-written): keep it beside ours instead of writing over it.
        const bool ours = json && json->is_object() && json->contains("v") && (*json)["v"].is_number_integer()
                          && (*json)["v"].get<int64_t>() == kMessagesFileVersion;
        _setAsideBeforeSave = !ours;
    }
    notifyChanged();
    co_return;
}

QCoro::Task<void> MessageCenter::refresh(bool force)
{
    // Counted from the start of the last fetch, failed ones included: with refreshSeconds at 30, a
    // call 29 seconds later does nothing. The test comes before the join, so an unforced call soon
    // after a run began returns without waiting for it.
    if (!force && nowMs() - _lastFetchStart < frequency().refreshSeconds * 1000)
        co_return;
    if (_running) {
        CompleterFuture<void> pending = _running->future();
        co_await pending;
        co_return;
    }
    Completer<void> done;
    // Set before the run is spawned, so that a run which ends without suspending can still clear
    // it; set afterwards, it would stay behind and later callers would join a finished run instead
    // of fetching.
    _running = done;
    CompleterFuture<void> result = done.future();
    spawn(_run(done));
    co_await result;
}

QCoro::Task<void> MessageCenter::_run(Completer<void> done)
{
    QPointer<MessageCenter> self(this);
    try {
        co_await _refreshOnce();
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
    // Cleared before completing, so a caller woken by the completion finds no run and can start
    // another. `done` is completed even when the object is gone, or its waiters would hang.
    if (self)
        self->_running.reset();
    done.complete();
}

QCoro::Task<void> MessageCenter::_refreshOnce()
{
    QPointer<MessageCenter> self(this);
    _lastFetchStart = nowMs();
    co_await _fetchFeed();
    // The object may be deleted while the request is out; the guard is then null and the remaining
    // steps must not touch members.
    if (!self)
        co_return;
    co_await _fetchAccountMessages();
    if (!self)
        co_return;
    _markAnnouncementsSeen();
    notifyChanged();
}

QCoro::Task<void> MessageCenter::_fetchFeed()
{
    QPointer<MessageCenter> self(this);
    // Taken before the wait, as the UI language may change meanwhile; localeChanged() compares
    // against the language that was asked for.
    const QString sentLocale = locale();
    HttpRequest request;
    request.url = serviceUrl(_inputs.endpoint.origin, kMessagesPath);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("surface"), QStringLiteral("app"));
    query.addQueryItem(QStringLiteral("locale"), sentLocale);
    query.addQueryItem(QStringLiteral("channel"), QStringLiteral("app"));
    request.url.setQuery(query);
    request.headers = _inputs.endpoint.clientHeaders;
    SendOptions options;
    options.deadline = kMessagesTimeout;
    options.maxBodyBytes = kMessagesMaxBodyBytes;
    std::optional<MessageFeed> parsed;
    try {
        const HttpResponse response = co_await sendRequest(_http, std::move(request), options);
        if (response.status != 200)
            co_return;
        const OrderedJson json = parseOrderedJson(response.body);
        parsed = MessageFeed::fromJson(json, _inputs.endpoint.platform);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("messages feed failed: ") + errorTypeName(std::current_exception());
        co_return;
    }
    if (!self || !parsed)
        co_return;
    // An equal revision is taken too, since a refetch in another language may carry the same one:
    // with 12 held, 11 is dropped and 12 replaces it.
    if (parsed->revision >= (_feed ? _feed->revision : 0)) {
        _feed = std::move(*parsed);
        _feedLocale = sentLocale;
    }
}

QCoro::Task<void> MessageCenter::_fetchAccountMessages()
{
    QPointer<MessageCenter> self(this);
    const std::optional<QString> token = _inputs.endpoint.token ? _inputs.endpoint.token() : std::nullopt;
    if (!token || token->isEmpty()) {
        _accountMessages.clear();
        co_return;
    }
    HttpRequest request;
    request.url = serviceUrl(_inputs.endpoint.origin, kAccountMessagesPath);
    request.headers = _inputs.endpoint.clientHeaders;
    request.headers.set("Authorization", "Bearer " + token->toUtf8());
    SendOptions options;
    options.deadline = kMessagesTimeout;
    options.maxBodyBytes = kMessagesMaxBodyBytes;
    HttpResponse response;
    std::optional<OrderedJson> json;
    try {
        response = co_await sendRequest(_http, std::move(request), options);
        if (response.status == 200)
            json = parseOrderedJson(response.body);
    } catch (...) {
        const QString type = errorTypeName(std::current_exception());
        if (!self)
            co_return;
        _accountMessagesError = true;
        qDebug().noquote() << QStringLiteral("account messages failed: ") + type;
        co_return;
    }
    if (!self)
        co_return;
    // Only a well-formed reply replaces the list; entries that fail to parse are left out one by
    // one.
    if (json && json->is_object() && json->value("ok", OrderedJson()) == OrderedJson(true) && json->contains("items")
        && (*json)["items"].is_array()) {
        std::vector<AccountMessage> messages;
        for (const auto &item : (*json)["items"])
            if (auto message = AccountMessage::fromJson(item))
                messages.push_back(std::move(*message));
        _accountMessages = std::move(messages);
        _accountMessagesError = false;
    } else if (response.status == 401) {
        // The token was refused, so the old list must not linger; other bad replies keep the list
        // and raise the error flag.
        _accountMessages.clear();
        _accountMessagesError = false;
    } else {
        _accountMessagesError = true;
    }
}

void MessageCenter::_markAnnouncementsSeen()
{
    if (!_inputs.dueAnnouncements)
        return;
    OrderedMap<int64_t> seen = _state->seen;
    const int64_t now = nowMs();
    bool added = false;
    for (const DueAnnouncement &announcement : _inputs.dueAnnouncements()) {
        const QString key = QStringLiteral("announcement:") + announcement.id;
        // An announcement already in the map keeps the time it was first seen, and a round with
        // nothing new causes no save.
        if (!findIn(seen, key)) {
            seen.emplace_back(key, now);
            added = true;
        }
    }
    if (added)
        _apply(copyState(*_state, {.seen = std::move(seen)}));
}

void MessageCenter::localeChanged()
{
    if (!_feed || _feedLocale == locale())
        return;
    if (nowMs() - _lastFetchStart < kLocaleRefetchGapMs)
        return;
    spawn(refresh(true));
}

void MessageCenter::didChangeAppLifecycleState(bool resumed)
{
    if (resumed)
        spawn(refresh(false));
}

void MessageCenter::attemptStarted(const QString &attempt, const std::optional<QString> &source,
                                   const std::optional<QString> &siteHost)
{
    noteAttemptStarted(_attempts, attempt, source, siteHost);
}

void MessageCenter::observe(const QString &name, const MetricProps &props)
{
    ObserveContext context;
    context.foreground = _inputs.foreground ? _inputs.foreground() : true;
    context.clientVersion = _inputs.endpoint.version;
    context.nowMs = nowMs();
    context.frequency = frequency();
    _apply(observeEvent(_attempts, _state, name, props, context));
}

void MessageCenter::_apply(MessageStatePtr next)
{
    // The same pointer means nothing changed: no write and no notification.
    if (next == _state)
        return;
    _state = std::move(next);
    if (_setAsideBeforeSave) {
        // When the move fails the file stays; better to keep this run's memory in RAM only than
        // to destroy what we could not read.
        if (!setAsideUnreadableFile(_inputs.stateFile, _clock)) {
            notifyChanged();
            return;
        }
        // Cleared only after the move worked, so a failed move is tried again at the next change.
        _setAsideBeforeSave = false;
    }
    // A failed write is reported by the writer; the new state stays in force for this run.
    saveJsonFile(_inputs.stateFile, toJsonBytes(_state->toJson()));
    notifyChanged();
}

} // namespace vx
