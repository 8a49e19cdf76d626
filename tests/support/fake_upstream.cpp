/*
 * Serves files over loopback HTTP and misbehaves per path on request. Each request is counted and
 * its Range noted, then it is left hanging, held, delayed or answered at once. Answering uses up a
 * scripted status if one is queued, and otherwise finds the file, works out the byte range and
 * sends it whole or stalls halfway. The behaviour stored for a path is live state: its statuses
 * and stalls are consumed as answers go out.
 */
#include "tests/support/fake_upstream.h"

#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace vx::test {

FakeUpstream::FakeUpstream(QString folder) : _folder(std::move(folder))
{
    net::HttpLimits limits;
    // Hanging, held and stalled requests keep their connections open, so tests can have many at
    // the same time.
    limits.maxConnections = 512;
    _server = std::make_unique<net::HttpServer>(
        [this](std::shared_ptr<net::HttpExchange> exchange) { handle(std::move(exchange)); }, limits);
    // Port 0 lets the system choose a free port, which is why url() asks the server for it.
    if (!_server->listen(QHostAddress::LocalHost, 0))
        qFatal("fake upstream: cannot listen");
}

FakeUpstream::~FakeUpstream()
{
    _server->close();
}

QUrl FakeUpstream::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(port()).arg(path));
}

quint16 FakeUpstream::port() const
{
    return _server->port();
}

void FakeUpstream::setFile(const QString &path, QByteArray bytes)
{
    // Paths are keyed without the leading slash, as handle() looks them up. A file set here wins
    // over one of the same name in the folder.
    _files.insert(path, std::move(bytes));
}

void FakeUpstream::setBehaviour(const QString &path, Behaviour behaviour)
{
    _behaviours.insert(path, std::move(behaviour));
}

int FakeUpstream::held(const QString &path) const
{
    const auto found = _held.constFind(path);
    if (found == _held.cend())
        return 0;
    // Exchanges whose client has gone stay in the list until letGo, so only live ones are counted.
    return int(std::count_if(found->begin(), found->end(), [](const auto &exchange) { return exchange->alive(); }));
}

void FakeUpstream::letGo(const QString &path)
{
    // Cleared first so that requests arriving from now on are not held. The held ones go straight
    // to answer(), skipping delayMs but still using up queued statuses and stalls.
    _behaviours[path].holdFrom.reset();
    const auto held = _held.take(path);
    for (const auto &exchange : held) {
        if (exchange->alive())
            answer(exchange, path, _behaviours[path]);
    }
}

void FakeUpstream::handle(std::shared_ptr<net::HttpExchange> exchange)
{
    const QString path = QUrl::fromPercentEncoding(exchange->request().path).mid(1);
    ++_total;
    ++_counts[path];
    _ranges[path].append(exchange->request().header("range"));
    // The default is copied at the path's first request: each path uses up its own statuses and
    // stalls, and a later change of the default no longer reaches it.
    if (!_behaviours.contains(path))
        _behaviours.insert(path, _defaultBehaviour);
    Behaviour &behaviour = _behaviours[path];
    if (behaviour.hang) {
        _hanging.push_back(exchange);
        return;
    }
    if (behaviour.holdFrom) {
        static const QRegularExpression from(QStringLiteral("^bytes=([0-9]+)-"));
        const auto match = from.match(QString::fromLatin1(exchange->request().header("range")));
        // No Range, or a suffix such as "bytes=-500", counts as start 0. With holdFrom 1000 and
        // holdTo 2000, starts 1000 to 1999 are held and 2000 is answered.
        const int64_t start = match.hasMatch() ? match.captured(1).toLongLong() : 0;
        if (start >= *behaviour.holdFrom && start < behaviour.holdTo) {
            _held[path].push_back(exchange);
            return;
        }
    }
    if (behaviour.delayMs > 0) {
        // With the server as context, destroying it drops pending answers. The behaviour is looked
        // up again when the timer fires, because a reference into the hash may not survive later
        // inserts.
        QTimer::singleShot(behaviour.delayMs, _server.get(),
                           [this, exchange, path] { answer(exchange, path, _behaviours[path]); });
        return;
    }
    answer(exchange, path, behaviour);
}

void FakeUpstream::answer(const std::shared_ptr<net::HttpExchange> &exchange, const QString &path, Behaviour &behaviour)
{
    if (!behaviour.statuses.empty()) {
        const int status = behaviour.statuses.front();
        behaviour.statuses.pop_front();
        exchange->respond(status, {{"Content-Type", "text/plain"}}, net::reasonPhrase(status) + '\n');
        return;
    }
    // Files of the folder are read only as far as asked: large ones stay out of memory.
    std::optional<QByteArray> inMemory
        = _files.contains(path) ? std::optional<QByteArray>(_files.value(path)) : std::nullopt;
    QFile file;
    if (!inMemory && !_folder.isEmpty() && !path.contains(QLatin1String(".."))) {
        file.setFileName(_folder + QLatin1Char('/') + path);
        if (!file.open(QIODevice::ReadOnly))
            inMemory = std::nullopt;
    }
    if (!inMemory && !file.isOpen()) {
        exchange->respond(404, {{"Content-Type", "text/plain"}}, "Not Found\n");
        return;
    }
    const int64_t size = inMemory ? inMemory->size() : file.size();
    const auto read = [&](int64_t from, int64_t count) {
        if (inMemory)
            return inMemory->mid(from, count);
        file.seek(from);
        return file.read(count);
    };
    const QByteArray type
        = path.endsWith(QLatin1String(".m3u8")) ? "application/vnd.apple.mpegurl" : "application/octet-stream";
    static const QRegularExpression pattern(QStringLiteral("^bytes=([0-9]*)-([0-9]*)$"));
    const auto match = pattern.match(QString::fromLatin1(exchange->request().header("range")));
    // Several ranges in one header do not match the pattern either and get the whole file; shortBy
    // and claimedTotal have no effect on this branch.
    if (!match.hasMatch() || behaviour.ranges == Ranges::ignored) {
        send(exchange, behaviour, 200, {{"Content-Type", type}, {"Accept-Ranges", "bytes"}}, read(0, size));
        return;
    }
    int64_t start = 0;
    int64_t last = size - 1;
    if (match.captured(1).isEmpty()) {
        // A suffix range counts from the end: of 1000 bytes, "-200" starts at 800, and "-5000" is
        // clamped to 0.
        start = std::max<int64_t>(0, size - match.captured(2).toLongLong());
    } else {
        start = match.captured(1).toLongLong();
        if (!match.captured(2).isEmpty())
            last = std::min<int64_t>(match.captured(2).toLongLong(), size - 1);
    }
    // Any range of an empty file ends here, as `last` is then -1.
    if (start >= size || start > last) {
        exchange->respond(416, {{"Content-Range", "bytes */" + QByteArray::number(size)}}, {});
        return;
    }
    QByteArray body = read(start, last - start + 1);
    if (behaviour.shortBy > 0)
        body.chop(std::min<int64_t>(behaviour.shortBy, body.size()));
    QByteArray total = behaviour.ranges == Ranges::starTotal ? QByteArray("*") : QByteArray::number(size);
    if (behaviour.claimedTotal)
        total = QByteArray::number(*behaviour.claimedTotal);
    // The range is stated from the shortened body, so header and body agree: 0-99 asked with
    // shortBy 10 is sent as "bytes 0-89".
    send(exchange, behaviour, 206,
         {{"Content-Type", type},
          {"Content-Range",
           "bytes " + QByteArray::number(start) + '-' + QByteArray::number(start + body.size() - 1) + '/' + total}},
         body);
}

void FakeUpstream::send(const std::shared_ptr<net::HttpExchange> &exchange, Behaviour &behaviour, int status,
                        const net::HeaderList &headers, const QByteArray &body)
{
    if (behaviour.stalls <= 0) {
        exchange->respond(status, headers, body);
        return;
    }
    --behaviour.stalls;
    _hanging.push_back(exchange);
    // The head promises the full size while only half follows: for 101 bytes, 50 are written and
    // the client waits for the rest.
    exchange->beginStream(status, headers, body.size());
    _stalledWrites.push_back(exchange->write(body.left(body.size() / 2)));
}

} // namespace vx::test
