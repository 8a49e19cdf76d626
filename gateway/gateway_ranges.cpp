/*
 * Turns a client's "range" header into a half-open byte span and, for a response, into a status
 * and headers. parseRange is lenient: a header it can't read counts as no range, and answerRange
 * then serves the whole resource with 200. A range that selects nothing comes back through a
 * separate flag, which answerRange settles itself with a 416. boundedRange stands apart: it knows
 * no size and clamps nothing.
 */
#include "gateway/gateway_ranges.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace vx {

std::optional<ServedSpan> answerRange(net::HttpExchange &exchange, int64_t size, net::HeaderList &headers)
{
    bool unsatisfiable = false;
    const auto range = parseRange(exchange.request().header("range"), size, &unsatisfiable);
    // Tested before the missing range, since parseRange returns none in both cases and the flag
    // alone tells them apart.
    if (unsatisfiable) {
        // A range that selects no byte: say so instead of guessing what was meant.
        headers.emplace_back("Content-Range", "bytes */" + QByteArray::number(size));
        exchange.respond(416, headers, {});
        return std::nullopt;
    }
    if (!range)
        return ServedSpan{0, size, 200};
    // The header names the last byte, not the end: the span 0 to 100 of 1000 bytes is written
    // "bytes 0-99/1000".
    headers.emplace_back("Content-Range",
                         "bytes " + QByteArray::number(range->start) + '-' + QByteArray::number(range->end - 1) + '/'
                             + QByteArray::number(size));
    return ServedSpan{range->start, range->end, 206};
}

std::optional<ParsedRange> parseRange(const QByteArray &header, int64_t size, bool *unsatisfiable)
{
    if (unsatisfiable)
        *unsatisfiable = false;
    if (!header.startsWith("bytes="))
        return std::nullopt;
    const QByteArray spec = header.mid(6);
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return std::nullopt;
    const QByteArray first = spec.left(dash);
    const QByteArray second = spec.mid(dash + 1);
    // A list such as "bytes=0-1,5-6" leaves "1,5-6" as the second part, fails this test and so
    // counts as no range at all.
    const auto digits = [](const QByteArray &text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(first) || !digits(second))
        return std::nullopt;
    // Digits only: an overlong number saturates rather than wrapping.
    const auto number = [](const QByteArray &text) {
        bool ok = false;
        const qint64 value = text.toLongLong(&ok);
        return ok ? value : std::numeric_limits<qint64>::max();
    };
    ParsedRange range;
    if (first.isEmpty() && second.isEmpty()) {
        if (unsatisfiable)
            *unsatisfiable = true;
        return std::nullopt;
    }
    if (!first.isEmpty()) {
        range.start = std::min<int64_t>(number(first), size);
        int64_t end = size;
        if (!second.isEmpty()) {
            const int64_t last = number(second);
            // Comparing with `size` first keeps `last + 1` from overflowing when the number was
            // saturated. Of 1000 bytes, "0-99" ends at 100 and "990-5000" at 1000.
            end = last >= size ? size : std::min<int64_t>(last + 1, size);
        }
        // A reversed range such as "500-100" collapses to an empty one here and is reported as
        // unsatisfiable below.
        range.end = std::max(range.start, end);
    } else {
        // A suffix range counts from the end: of 1000 bytes, "-200" starts at 800, "-5000" at 0,
        // and "-0" at 1000, which is empty.
        range.start = std::max<int64_t>(size - number(second), 0);
        range.end = size;
    }
    if (range.start >= range.end) {
        if (unsatisfiable)
            *unsatisfiable = true;
        return std::nullopt;
    }
    return range;
}

std::optional<ParsedRange> boundedRange(const QByteArray &header)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes=([0-9]+)-([0-9]+)$"));
    const auto match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch())
        return std::nullopt;
    bool startOk = false;
    bool lastOk = false;
    const int64_t start = match.captured(1).toLongLong(&startOk);
    const int64_t last = match.captured(2).toLongLong(&lastOk);
    if (!startOk || !lastOk || start > last || last == std::numeric_limits<int64_t>::max())
        return std::nullopt;
    return ParsedRange{start, last + 1};
}

} // namespace vx
