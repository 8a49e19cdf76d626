// Byte ranges of the gateway's responses: what a client's "range" header asks of a resource and
// how a response answers it.
// Thread contract: none; plain functions of their arguments (answerRange writes to the exchange,
// on its thread).
#pragma once

#include "net/http_server.h"

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace vx {

// The half-open range a "range" header asks of a resource of `size` bytes, or none
// (the whole resource). `unsatisfiable` is set for a range that selects no byte.
struct ParsedRange {
    int64_t start = 0;
    int64_t end = 0;
};
std::optional<ParsedRange> parseRange(const QByteArray &header, int64_t size, bool *unsatisfiable = nullptr);

// What a response to the exchange's "range" header serves of a resource of `size` bytes: the
// half-open span and its status, 206 with its Content-Range added to `headers` or 200 for the
// whole. None once it has answered 416 for a range that selects no byte.
struct ServedSpan {
    int64_t start = 0;
    int64_t end = 0;
    int status = 200;
};
std::optional<ServedSpan> answerRange(net::HttpExchange &exchange, int64_t size, net::HeaderList &headers);

// The half-open range of a header "bytes=A-B" with both ends given (A ≤ B), or none; also none
// when B is the largest 64-bit number, whose end would not fit.
std::optional<ParsedRange> boundedRange(const QByteArray &header);

} // namespace vx
