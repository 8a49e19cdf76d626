/*
 * Implements header fields, a one-time abort signal and chunked body reading for the HTTP layer.
 * Headers are a plain list searched from the front, so order and repeated names survive until a
 * field is set or removed. A body reader that wants limited pieces goes through `readInto`, which
 * pulls chunks from `next` and keeps what did not fit for the following call.
 */
#include "base/http_client.h"

#include <algorithm>

namespace vx {

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

HttpHeaders::HttpHeaders(std::initializer_list<Entry> entries) : _entries(entries)
{}

std::optional<QByteArray> HttpHeaders::value(QByteArrayView name) const
{
    for (const auto &[key, value] : _entries) {
        if (sameName(key, name))
            return value;
    }
    return std::nullopt;
}

bool HttpHeaders::contains(QByteArrayView name) const
{
    return value(name).has_value();
}

void HttpHeaders::set(const QByteArray &name, const QByteArray &value)
{
    bool placed = false;
    for (qsizetype i = 0; i < _entries.size();) {
        if (!sameName(_entries[i].first, name)) {
            ++i;
            continue;
        }
        if (placed) {
            // The index stays put, because the next entry has moved into this place.
            _entries.removeAt(i);
            continue;
        }
        _entries[i] = {name, value};
        placed = true;
        ++i;
    }
    if (!placed)
        _entries.append({name, value});
}

void HttpHeaders::add(const QByteArray &name, const QByteArray &value)
{
    _entries.append({name, value});
}

void HttpHeaders::remove(QByteArrayView name)
{
    _entries.removeIf([&](const Entry &entry) { return sameName(entry.first, name); });
}

void AbortSignal::abort()
{
    if (_aborted)
        return;
    // The flag is set and the list moved out before the calls, so a callback may subscribe,
    // unsubscribe or abort again without disturbing the loop.
    _aborted = true;
    auto callbacks = std::exchange(_callbacks, {});
    for (auto &[id, callback] : callbacks)
        callback();
}

int AbortSignal::subscribe(std::function<void()> callback)
{
    if (_aborted) {
        callback();
        // Real ids start at 1, so unsubscribing 0 removes nothing.
        return 0;
    }
    const int id = _nextId++;
    _callbacks.emplace_back(id, std::move(callback));
    return id;
}

void AbortSignal::unsubscribe(int id)
{
    std::erase_if(_callbacks, [id](const auto &entry) { return entry.first == id; });
}

QCoro::Task<bool> HttpBodyStream::readInto(QByteArray &into, int64_t most)
{
    if (_unreadFrom >= _unread.size()) {
        auto chunk = co_await next();
        if (!chunk)
            co_return false;
        _unread = std::move(*chunk);
        _unreadFrom = 0;
    }
    // With a 10-byte chunk and `most` at 4, three calls append 4, 4 and 2 bytes, and only the
    // fourth asks for a new chunk.
    const auto take = qsizetype(std::min<int64_t>(most, _unread.size() - _unreadFrom));
    into.append(_unread.constData() + _unreadFrom, take);
    _unreadFrom += take;
    if (_unreadFrom >= _unread.size()) {
        _unread.clear();
        _unreadFrom = 0;
    }
    co_return true;
}

QCoro::Task<std::optional<QByteArray>> BufferedBodyStream::next()
{
    // An empty body ends at once, keeping the promise that a chunk is never empty.
    if (_served || _bytes.isEmpty()) {
        _served = true;
        co_return std::nullopt;
    }
    _served = true;
    co_return std::exchange(_bytes, {});
}

} // namespace vx
