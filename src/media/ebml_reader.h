// Reads EBML (the element encoding of Matroska and WebM) from a ranged byte source through one
// 64 KiB window, so a walk over element headers costs one source read per window, not per header.
// Thread contract: one reader per read, used from the thread that owns the source (an event loop).
#pragma once

#include "src/media/byte_range_source.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>

namespace vx {

inline constexpr int64_t kEbmlWindowBytes = 65536;

struct EbmlElement {
    uint32_t id = 0; // with its length-marker bits, as the published ids are written
    int64_t start = 0; // offset of the id's first byte
    int64_t dataStart = 0;
    int64_t end = 0; // just after the data; the parent's end for an unknown size
    bool unknownSize = false;

    int64_t dataSize() const { return end - dataStart; }
};

struct EbmlVint {
    uint64_t value = 0;
    int length = 0;
    bool unknown = false; // every value bit set: a size that was not written
};

// Failures are MediaFormatError with the offset of the byte concerned: "mkv_bounds" (outside the
// source or the parent), "mkv_short_read" (the source gave fewer bytes than it has),
// "mkv_vint" (a zero first byte, or an id longer than 4 bytes); the source's own errors pass
// through. The source must outlive the reader.
class EbmlReader {
public:
    explicit EbmlReader(ByteRangeSource &source);

    int64_t size() const { return _size; }
    int64_t position() const { return _position; }
    // How many times the source was asked for bytes.
    int64_t sourceReads() const { return _sourceReads; }

    // The next n bytes (a copy; n above 64 KiB is read straight from the source).
    QCoro::Task<QByteArray> bytes(int64_t n);
    // Big-endian unsigned integer of n bytes, kept to its low 64 bits; a longer field is skipped
    // to its last 8 bytes, never loaded.
    QCoro::Task<uint64_t> uint(int64_t n);
    QCoro::Task<int16_t> int16();
    QCoro::Task<uint8_t> byte();
    QCoro::Task<EbmlVint> vint(bool stripMarker);
    // The next element header; its end may not pass `limit`.
    QCoro::Task<EbmlElement> element(int64_t limit);
    // The element's data as strict UTF-8 (the caller bounds its length first).
    QCoro::Task<QString> string(const EbmlElement &element);
    void seek(int64_t offset);

private:
    bool holds(int64_t n) const { return _position >= _windowStart && _position + n <= _windowStart + _window.size(); }
    // Makes n (at most one window) bytes at the position available, refilling when needed.
    QCoro::Task<void> fill(int64_t n);
    const unsigned char *take(int64_t n);
    static EbmlVint parseVint(bool stripMarker, const unsigned char *rest, int length, uint8_t first);

    ByteRangeSource &_source;
    int64_t _size;
    int64_t _position = 0;
    int64_t _windowStart = -1;
    QByteArray _window;
    int64_t _sourceReads = 0;
};

} // namespace vx
