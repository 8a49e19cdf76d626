/*
 * Decodes EBML from a byte source through a cursor and one buffered window. The decoding methods
 * follow the same pattern: make sure the needed bytes are in the window, calling fill if they are
 * not, then call take, which returns a raw pointer and moves the cursor. That pointer is good only
 * until the next fill replaces the window, so values are copied out before another await.
 * Malformed or truncated input ends in a MediaFormatError carrying a code and a byte offset.
 */
#include "src/media/ebml_reader.h"

#include "src/media/media_format_error.h"

#include <algorithm>
#include <bit>

namespace vx {

namespace {

[[noreturn]] void fail(const char *code, int64_t offset)
{
    throw MediaFormatError(code, offset);
}

// 1 plus the number of leading zero bits; 9 for a zero byte (no marker at all).
int vintLength(uint8_t first)
{
    return std::countl_zero(first) + 1;
}

} // namespace

EbmlReader::EbmlReader(ByteRangeSource &source) : _source(source), _size(source.size())
{}

// Loads a window that begins at the cursor, dropping what lay before it. A request larger than
// kEbmlWindowBytes cannot be met here and ends as a short read, which is why bytes() handles large
// lengths itself.
QCoro::Task<void> EbmlReader::fill(int64_t n)
{
    if (n < 0 || _position + n > _size)
        fail("mkv_bounds", _position);
    if (n == 0 || holds(n))
        co_return;
    const int64_t start = _position;
    const int64_t want = std::min(kEbmlWindowBytes, _size - start);
    // The old window is invalidated before the await, so a read that throws leaves no stale bytes
    // that still look usable.
    _windowStart = -1;
    _window.clear();
    ++_sourceReads;
    QByteArray got = co_await _source.read(start, start + want);
    // Guards against a source that returns more than was asked for.
    if (got.size() > want)
        got.truncate(qsizetype(want));
    _window = std::move(got);
    _windowStart = start;
    if (!holds(n))
        fail("mkv_short_read", start + _window.size());
}

// Does no checking: the caller must already have made sure that n bytes are held.
const unsigned char *EbmlReader::take(int64_t n)
{
    const auto *p = reinterpret_cast<const unsigned char *>(_window.constData()) + (_position - _windowStart);
    _position += n;
    return p;
}

QCoro::Task<QByteArray> EbmlReader::bytes(int64_t n)
{
    if (n < 0 || _position + n > _size)
        fail("mkv_bounds", _position);
    if (n == 0)
        co_return QByteArray();
    // Large payloads bypass the window and leave it untouched. The cursor moves only once the full
    // length has arrived.
    if (n > kEbmlWindowBytes) {
        const int64_t start = _position;
        ++_sourceReads;
        QByteArray got = co_await _source.read(start, start + n);
        if (got.size() != n)
            fail("mkv_short_read", start + std::min<int64_t>(got.size(), n));
        _position = start + n;
        co_return got;
    }
    if (!holds(n))
        co_await fill(n);
    const unsigned char *p = take(n);
    // A deep copy, because the window may be replaced while the caller still holds the result.
    co_return QByteArray(reinterpret_cast<const char *>(p), qsizetype(n));
}

QCoro::Task<uint64_t> EbmlReader::uint(int64_t n)
{
    if (n > 8) {
        // Only the low 64 bits survive, so the leading bytes need not be read at all.
        seek(_position + n - 8);
        n = 8;
    }
    if (!holds(n))
        co_await fill(n);
    const unsigned char *p = take(n);
    uint64_t value = 0;
    for (int64_t i = 0; i < n; ++i)
        value = (value << 8) | p[i];
    co_return value;
}

QCoro::Task<int16_t> EbmlReader::int16()
{
    if (!holds(2))
        co_await fill(2);
    const unsigned char *p = take(2);
    // Big-endian two's complement: FF FE becomes -2.
    co_return int16_t(uint16_t((p[0] << 8) | p[1]));
}

QCoro::Task<uint8_t> EbmlReader::byte()
{
    if (!holds(1))
        co_await fill(1);
    co_return *take(1);
}

EbmlVint EbmlReader::parseVint(bool stripMarker, const unsigned char *rest, int length, uint8_t first)
{
    EbmlVint v;
    v.length = length;
    // The mask removes the length marker: 40 02 has length 2, 0x40 & 0x3F is 0, and the value is
    // 2. Element ids keep the marker as part of the id.
    uint64_t value = stripMarker ? (first & (0xFFu >> length)) : first;
    for (int i = 0; i < length - 1; ++i)
        value = (value << 8) | rest[i];
    v.value = value;
    // All value bits set means an unknown size: a single FF gives 127, which equals 2^7 - 1.
    if (stripMarker)
        v.unknown = value == (uint64_t(1) << (7 * length)) - 1;
    return v;
}

QCoro::Task<EbmlVint> EbmlReader::vint(bool stripMarker)
{
    const int64_t at = _position;
    if (!holds(1))
        co_await fill(1);
    const uint8_t first = *take(1);
    const int length = vintLength(first);
    // A zero first byte yields length 9 and is refused here as well.
    if (length > 8 || (!stripMarker && length > 4))
        fail("mkv_vint", at);
    // The number may straddle the window's end. `first` is already a copy, so replacing the window
    // now is harmless.
    if (!holds(length - 1))
        co_await fill(length - 1);
    co_return parseVint(stripMarker, take(length - 1), length, first);
}

// Reads an element header and leaves the cursor at the start of its data. `limit` is the furthest
// offset the element may reach, and an unknown size extends to it. For A3 81 at offset 100, the id
// is 0xA3, data starts at 102 and the end is 103.
QCoro::Task<EbmlElement> EbmlReader::element(int64_t limit)
{
    EbmlElement e;
    e.start = _position;
    // The common case (both fields inside the window) runs without suspending.
    if (!holds(1))
        co_await fill(1);
    const uint8_t idFirst = *take(1);
    const int idLength = vintLength(idFirst);
    if (idLength > 4)
        fail("mkv_vint", e.start);
    if (!holds(idLength - 1))
        co_await fill(idLength - 1);
    e.id = uint32_t(parseVint(false, take(idLength - 1), idLength, idFirst).value);

    const int64_t sizeAt = _position;
    if (!holds(1))
        co_await fill(1);
    const uint8_t sizeFirst = *take(1);
    const int sizeLength = vintLength(sizeFirst);
    if (sizeLength > 8)
        fail("mkv_vint", sizeAt);
    if (!holds(sizeLength - 1))
        co_await fill(sizeLength - 1);
    const EbmlVint size = parseVint(true, take(sizeLength - 1), sizeLength, sizeFirst);

    e.dataStart = _position;
    e.unknownSize = size.unknown;
    if (size.unknown) {
        e.end = limit;
    } else {
        // Sizes hold at most 56 bits, so the sum cannot overflow.
        e.end = e.dataStart + int64_t(size.value);
    }
    // The second test catches an unknown-size element whose header itself runs past `limit`.
    if (e.end > limit || e.end < e.dataStart)
        fail("mkv_bounds", e.start);
    co_return e;
}

QCoro::Task<QString> EbmlReader::string(const EbmlElement &element)
{
    // Reads from the cursor, not from element.dataStart, so call it while the cursor still stands
    // at the start of the data.
    const QByteArray data = co_await bytes(element.dataSize());
    co_return decodeUtf8Strict(data, element.dataStart);
}

void EbmlReader::seek(int64_t offset)
{
    // The end of the resource is a valid position. Seeking leaves the window in place and reads
    // nothing.
    if (offset < 0 || offset > _size)
        fail("mkv_bounds", offset);
    _position = offset;
}

} // namespace vx
