#include "gateway/native_transport.h"

#include "base/completer.h"
#include "base/http_send.h"
#include "gateway/read_idle.h"

#include <QHostInfo>
#include <QRegularExpression>

#include <algorithm>

namespace vx {

namespace {

constexpr int kMaxRedirects = 5;
constexpr int64_t kUnusedBodyBytes = 64 * 1024;

bool inV4(quint32 address, quint32 network, int prefix)
{
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    return (address & mask) == (network & mask);
}

struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;
    std::optional<int64_t> total; // none for "*"
};

// "bytes a-b/total" or "bytes a-b/*"; none when unreadable or when it contradicts itself.
std::optional<ContentRange> contentRangeOf(const HttpHeaders &headers)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes ([0-9]{1,19})-([0-9]{1,19})/([0-9]{1,19}|\\*)$"));
    const auto header = headers.value("content-range");
    if (!header)
        return std::nullopt;
    const auto match = pattern.match(QString::fromLatin1(header->trimmed()));
    if (!match.hasMatch())
        return std::nullopt;
    bool firstOk = false;
    bool lastOk = false;
    bool totalOk = true;
    ContentRange range;
    range.first = match.capturedView(1).toLongLong(&firstOk);
    range.last = match.capturedView(2).toLongLong(&lastOk);
    if (match.capturedView(3) != QLatin1String("*"))
        range.total = match.capturedView(3).toLongLong(&totalOk);
    if (!firstOk || !lastOk || !totalOk)
        return std::nullopt;
    if (range.first > range.last || (range.total && range.last >= *range.total))
        return std::nullopt;
    return range;
}

QCoro::Task<QList<QHostAddress>> resolve(QString host)
{
    Completer<QList<QHostAddress>> done;
    QHostInfo::lookupHost(host, [done](const QHostInfo &info) mutable { done.complete(info.addresses()); });
    co_return co_await done.future();
}

// One request of a fetch across a name's addresses: the race's stop, and whether a head came
// before the head limit.
struct Hop {
    std::shared_ptr<AbortSignal> stop = std::make_shared<AbortSignal>();
    bool headed = false;
    bool headLate = false;
    // The addresses attempts went to.
    QStringList tried;
};

// Trips the hop's stop when no head came within `limit`. Holds the hop weakly: a hop that ended
// is let go while this still sleeps.
QCoro::Task<void> limitHead(Clock &clock, std::chrono::milliseconds limit, std::weak_ptr<Hop> weak)
{
    co_await clock.sleep(limit.count());
    const auto hop = weak.lock();
    if (!hop || hop->headed)
        co_return;
    hop->headLate = true;
    hop->stop->abort();
}

// Ends the hop when the fetch's scope ends, for as long as the hop runs.
class ScopeLink {
public:
    ScopeLink(std::shared_ptr<AbortSignal> scope, const std::shared_ptr<Hop> &hop) : _scope(std::move(scope))
    {
        std::weak_ptr<Hop> weak = hop;
        _id = _scope->subscribe([weak] {
            if (auto live = weak.lock())
                live->stop->abort();
        });
    }
    ~ScopeLink() { _scope->unsubscribe(_id); }
    ScopeLink(const ScopeLink &) = delete;
    ScopeLink &operator=(const ScopeLink &) = delete;

private:
    std::shared_ptr<AbortSignal> _scope;
    int _id = 0;
};

// One attempt of a fetch, at the address the request names. The body's idle limit aborts it
// through the same signal as losing the race does; only the limit's abort is a time-out.
QCoro::Task<HttpResponse> sendAttempt(std::shared_ptr<HttpClient> client, HttpRequest request, SendOptions options,
                                      std::chrono::milliseconds readIdle, RaceAttempt race,
                                      std::function<void()> onHead)
{
    const auto idle = std::make_shared<ReadIdleWatch>(readIdle, race.abort);
    request.abort = race.abort;
    request.sent = std::move(race.connected);
    std::exception_ptr failure;
    try {
        const auto sent
            = sendRequest(idle->watching(std::move(client), std::move(onHead)), std::move(request), std::move(options));
        HttpResponse response = co_await sent;
        idle->stop();
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    idle->stop();
    if (idle->tripped())
        throw GatewayTimeout("upstream idle");
    std::rethrow_exception(failure);
}

// A checked name is looked up again after this long, so a server that moved is followed.
constexpr int64_t kCheckedHostMs = 60'000;

// Scheme, host and port, an address literal in its one canonical form ("127.1", "2130706433"
// and "0x7f000001" are all 127.0.0.1).
QString originOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    QString host = url.host(QUrl::FullyEncoded).toLower();
    QHostAddress literal;
    if (literal.setAddress(host))
        host = literal.toString();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QLatin1String("://") + host + QLatin1Char(':') + QString::number(port);
}

// The request for [start, end) of `url` (`end` absent: to the end); redirects are the caller's.
HttpRequest rangedRequest(const QUrl &url, std::optional<int64_t> start, std::optional<int64_t> end)
{
    HttpRequest request;
    request.url = url;
    request.redirects = RedirectRule::Manual;
    if (start) {
        QByteArray range = "bytes=" + QByteArray::number(*start) + '-';
        if (end)
            range += QByteArray::number(std::max(*start, *end - 1));
        request.headers.set("Range", range);
    }
    return request;
}

// Where a redirect sends the request next; none for any other answer.
std::optional<QUrl> redirectOf(const HttpResponse &response)
{
    const int status = response.status;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return std::nullopt;
    const auto location = response.headers.value("location");
    if (!location)
        return std::nullopt;
    return QUrl::fromEncoded(*location);
}

// The answer to a request for the range from `start`, no longer than it says it is.
UpstreamResponse answerOf(HttpResponse response, std::optional<int64_t> start)
{
    UpstreamResponse answer;
    answer.status = response.status;
    answer.body = std::move(response.body);
    if (answer.status == 206) {
        const auto range = contentRangeOf(response.headers);
        // Bytes from elsewhere than asked would land in the wrong place.
        if (!range || range->first != start.value_or(0))
            throw UpstreamException(QStringLiteral("upstream range mismatch"), 502);
        answer.total = range->total;
        // Never more than the answer says it brings.
        if (int64_t(answer.body.size()) - 1 > range->last - range->first)
            answer.body.truncate(range->last - range->first + 1);
    }
    return answer;
}

// How much of an answer's body is read, and where a block's is gathered.
SendOptions bodyOptions(std::optional<int64_t> start, std::optional<int64_t> end, int64_t maxBytes,
                        std::shared_ptr<BlockBuffers> buffers)
{
    SendOptions options;
    options.maxBodyBytes = maxBytes;
    // A bounded range is a block (or a run of them) of ranged media: those come one after
    // another in one size, and their buffers return to the pool from the cache.
    if (start && end)
        options.buffers = std::move(buffers);
    options.wantedBodyBytes = [start, end](const HttpReply &head) -> std::optional<int64_t> {
        if (head.status == 206 && start && end)
            return *end - *start;
        // A refusal's or a redirect's body is never used: a short one is read to its end (the
        // connection can be used again), a long one no further than this.
        if (head.status != 200 && head.status != 206)
            return kUnusedBodyBytes;
        return std::nullopt;
    };
    return options;
}

// What every attempt of one hop shares.
struct HopAttempts {
    std::shared_ptr<HttpClient> client;
    Clock *clock = nullptr;
    std::chrono::milliseconds readIdle;
    HttpRequest request;
    SendOptions options;
    // The addresses raced, in turn ("" once: the host itself).
    QStringList places;
    // The address that answered last.
    QString answered;
    int64_t deadlineMs = 0;
};

// Starts the attempt at one of the hop's places. Each attempt reads the time left when it
// starts: a late one gets what the first left.
RaceStart attemptsAt(HopAttempts hop, std::shared_ptr<UpstreamFetchScope> scope, std::weak_ptr<Hop> weak)
{
    return [hop = std::move(hop), scope = std::move(scope), weak = std::move(weak)](int place, RaceAttempt attempt) {
        HttpRequest toPlace = hop.request;
        toPlace.connectAddress = hop.places.at(place);
        toPlace.dropped = [weakScope = std::weak_ptr<UpstreamFetchScope>(scope)] {
            if (const auto live = weakScope.lock(); live && live->dropped)
                live->dropped();
        };
        // Only the address that answered last keeps its connection for the next request: a
        // raced one that turns out silent must not stay connecting after its attempt.
        toPlace.keepConnection = toPlace.connectAddress.isEmpty() || toPlace.connectAddress == hop.answered;
        if (!toPlace.connectAddress.isEmpty()) {
            scope->tried.append(toPlace.connectAddress);
            if (const auto live = weak.lock())
                live->tried.append(toPlace.connectAddress);
        }
        SendOptions timed = hop.options;
        timed.deadline = std::chrono::milliseconds(std::max<int64_t>(hop.deadlineMs - hop.clock->monotonicMs(), 0));
        const auto headed = [weak] {
            if (const auto live = weak.lock())
                live->headed = true;
        };
        return sendAttempt(hop.client, std::move(toPlace), std::move(timed), hop.readIdle, std::move(attempt), headed);
    };
}

} // namespace

bool isInternalAddress(const QHostAddress &address)
{
    // Networks no media server is reached at: this machine, private and shared networks,
    // protocol assignments, benchmarking, documentation, multicast and reserved space.
    struct V4Network {
        quint32 network;
        int prefix;
    };
    static constexpr V4Network kV4[] = {
        {0x00000000, 8}, // "this" network
        {0x0A000000, 8}, // private
        {0x64400000, 10}, // shared (carrier-grade NAT)
        {0x7F000000, 8}, // loopback
        {0xA9FE0000, 16}, // link-local
        {0xAC100000, 12}, // private
        {0xC0000000, 24}, // protocol assignments
        {0xC0000200, 24}, // documentation
        {0xC0A80000, 16}, // private
        {0xC6120000, 15}, // benchmarking
        {0xC6336400, 24}, // documentation
        {0xCB007100, 24}, // documentation
        {0xE0000000, 4}, // multicast
        {0xF0000000, 4}, // reserved, and the broadcast address
    };
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        return std::any_of(std::begin(kV4), std::end(kV4),
                           [v4](const V4Network &net) { return inV4(v4, net.network, net.prefix); });
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return true;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    const auto startsWith
        = [&v6](std::initializer_list<quint8> prefix) { return std::equal(prefix.begin(), prefix.end(), v6.c); };
    const bool zero = std::all_of(v6.c, v6.c + 16, [](quint8 b) { return b == 0; });
    // NAT64 prefixes carry an IPv4 address that a translator on the way reaches for us, private
    // or not: 64:ff9b::/96 and the local-use 64:ff9b:1::/48.
    const bool nat64 = startsWith({0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})
        || startsWith({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01});
    const bool documentation = startsWith({0x20, 0x01, 0x0d, 0xb8});
    return zero || nat64 || documentation || address.isLoopback() || address.isLinkLocal()
        || address.isUniqueLocalUnicast() || address.isSiteLocal() || address.isMulticast();
}

HostResolver systemResolver()
{
    return [](QString host) { return resolve(std::move(host)); };
}

NativeTransport::NativeTransport(std::shared_ptr<HttpClient> client, const QUrl &ownOrigin, Clock &clock,
                                 HostResolver resolver, std::shared_ptr<BlockBuffers> buffers)
    : _client(std::move(client))
    , _ownOrigin(originOf(ownOrigin))
    , _clock(clock)
    , _resolver(std::move(resolver))
    , _buffers(std::move(buffers))
{}

QCoro::Task<QList<QHostAddress>> NativeTransport::checkAddress(QUrl url)
{
    const QString scheme = url.scheme().toLower();
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    const auto refuse = [] { return UpstreamException(QStringLiteral("upstream address refused")); };
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty())
        throw refuse();
    const bool own = originOf(url) == _ownOrigin;
    if (!own && (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))))
        throw refuse();
    QHostAddress literal;
    if (literal.setAddress(host)) {
        if (!own && isInternalAddress(literal))
            throw refuse();
        co_return QList<QHostAddress>();
    }
    const int64_t now = _clock.monotonicMs();
    const auto known = _checkedHosts.constFind(host);
    Checked checked;
    if (known != _checkedHosts.cend() && now - known.value().atMs < kCheckedHostMs) {
        checked = known.value();
    } else {
        const QList<QHostAddress> addresses = co_await _resolver(host);
        // Nothing to check is nothing to reach: the request would only resolve the name again.
        if (addresses.isEmpty())
            throw HttpTransportError(QStringLiteral("HostNotFoundError: host not found"), url);
        checked.atMs = now;
        checked.addresses = addresses;
        checked.internal = std::any_of(addresses.begin(), addresses.end(), isInternalAddress);
        _checkedHosts.insert(host, checked);
    }
    if (checked.internal && !own)
        throw refuse();
    co_return raceOrder(checked.addresses, checked.answered);
}

void NativeTransport::answeredAt(const QUrl &url, const QHostAddress &address)
{
    const auto known = _checkedHosts.find(url.host(QUrl::FullyEncoded).toLower());
    if (known != _checkedHosts.end()) {
        known.value().answered = address;
        known.value().stalled.remove(address.toString());
    }
}

void NativeTransport::stalledAt(const QUrl &url, const QStringList &addresses)
{
    const auto known = _checkedHosts.find(url.host(QUrl::FullyEncoded).toLower());
    if (known == _checkedHosts.end())
        return;
    const int64_t now = _clock.monotonicMs();
    for (const QString &address : addresses) {
        known.value().stalled.insert(address, now);
        if (known.value().answered && known.value().answered->toString() == address)
            known.value().answered.reset();
    }
}

QList<QHostAddress> NativeTransport::inTurn(const QUrl &url, QList<QHostAddress> order,
                                            const UpstreamFetchScope &scope) const
{
    const auto known = _checkedHosts.constFind(url.host(QUrl::FullyEncoded).toLower());
    const QHash<QString, int64_t> stalled = known == _checkedHosts.cend() ? QHash<QString, int64_t>()
                                                                          : known.value().stalled;
    const auto rank = [&](const QHostAddress &address) -> std::pair<int, int64_t> {
        const QString text = address.toString();
        if (const qsizetype tried = scope.tried.lastIndexOf(text); tried >= 0)
            return {2, tried};
        if (const auto when = stalled.constFind(text); when != stalled.cend())
            return {1, when.value()};
        return {0, 0};
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](const QHostAddress &a, const QHostAddress &b) { return rank(a) < rank(b); });
    if (order.size() > kRaceAddresses)
        order.resize(kRaceAddresses);
    return order;
}

QCoro::Task<UpstreamResponse> NativeTransport::fetchBefore(QUrl target, int64_t deadlineMs,
                                                           std::optional<int64_t> start, std::optional<int64_t> end,
                                                           int64_t maxBytes)
{
    auto fetching = fetchWithin(std::make_shared<UpstreamFetchScope>(), std::move(target), deadlineMs, start, end,
                                maxBytes);
    co_return co_await std::move(fetching);
}

QCoro::Task<UpstreamResponse> NativeTransport::fetchWithin(std::shared_ptr<UpstreamFetchScope> scope, QUrl target,
                                                           int64_t deadlineMs, std::optional<int64_t> start,
                                                           std::optional<int64_t> end, int64_t maxBytes)
{
    QUrl url = target;
    for (int hop = 0;; ++hop) {
        if (scope->abort->isAborted())
            throw fetchAbandoned();
        const auto checked = checkAddress(url);
        QList<QHostAddress> addresses = co_await checked;
        addresses = inTurn(url, std::move(addresses), *scope);
        if (deadlineMs - _clock.monotonicMs() <= 0)
            throw GatewayTimeout("upstream deadline");
        const auto sent = sendHop(scope, url, start, end, maxBytes, addresses, deadlineMs);
        HttpResponse response = co_await sent;
        // Redirects are followed here, one hop at a time, so each hop meets the address rule.
        const auto location = redirectOf(response);
        if (location && hop < kMaxRedirects) {
            url = url.resolved(*location);
            continue;
        }
        co_return answerOf(std::move(response), start);
    }
}

QCoro::Task<HttpResponse> NativeTransport::sendHop(std::shared_ptr<UpstreamFetchScope> scope, QUrl url,
                                                   std::optional<int64_t> start, std::optional<int64_t> end,
                                                   int64_t maxBytes, QList<QHostAddress> addresses, int64_t deadlineMs)
{
    const auto state = std::make_shared<Hop>();
    const ScopeLink link(scope->abort, state);
    limitHead(_clock, kUpstreamHeadLimit, state);
    HopAttempts attempts{
        _client, &_clock, _readIdle, rangedRequest(url, start, end), bodyOptions(start, end, maxBytes, _buffers),
        {},      {},      deadlineMs};
    // A literal address is the one place to go; a name's checked addresses are raced.
    for (const QHostAddress &address : addresses)
        attempts.places.append(address.toString());
    if (attempts.places.isEmpty())
        attempts.places.append(QString());
    const auto known = _checkedHosts.constFind(url.host(QUrl::FullyEncoded).toLower());
    if (known != _checkedHosts.cend() && known.value().answered)
        attempts.answered = known.value().answered->toString();
    RaceLimits limits;
    limits.budget = _connectBudget;
    limits.stop = state->stop;
    const int places = int(attempts.places.size());
    const RaceStart attemptAt = attemptsAt(std::move(attempts), scope, state);
    std::exception_ptr failure;
    try {
        const auto raced = raceAddresses(places, limits, _clock, attemptAt);
        RaceWin win = co_await raced;
        if (!addresses.isEmpty())
            answeredAt(url, addresses.at(win.place));
        co_return std::move(win.response);
    } catch (...) {
        failure = std::current_exception();
    }
    if (scope->abort->isAborted())
        throw fetchAbandoned();
    if (state->headLate) {
        stalledAt(url, state->tried);
        throw GatewayTimeout("upstream head");
    }
    try {
        std::rethrow_exception(failure);
    } catch (const HttpDeadlineExceeded &) {
        throw GatewayTimeout("upstream deadline");
    } catch (const HttpBodyTooLarge &) {
        // The same answer would come again: no retry.
        throw UpstreamException(QStringLiteral("upstream answer too large"), 502);
    }
}

} // namespace vx
