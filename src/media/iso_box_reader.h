// Big-endian reads and box lists over an ISO base media buffer (a movie box, one text sample).
// Every read is checked against the buffer; pure and safe on any thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <optional>

namespace vx {

inline constexpr int64_t kIsoMaxSafeInteger = 9007199254740991; // 2^53 - 1
inline constexpr int64_t kIsoMaxBoxesPerList = 1000000;

constexpr uint32_t fourcc(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8)
        | uint32_t(uint8_t(t[3]));
}

struct IsoBox {
    uint32_t type = 0;
    int64_t start = 0; // in the buffer
    int64_t size = 0; // header included
    int header = 8; // 16 with a 64-bit size

    int64_t end() const { return start + size; }
    int64_t payload() const { return start + header; }
};

// Failures are MediaFormatError "mp4_index_invalid" (a read outside the buffer, a malformed box
// list) or "mp4_budget" (more than a million boxes in one list), with `base` + the buffer offset.
class IsoBytes {
public:
    explicit IsoBytes(QByteArray bytes, int64_t base = 0);

    int64_t size() const { return _bytes.size(); }
    QByteArrayView view(int64_t start, int64_t length) const; // checked
    uint8_t u8(int64_t at) const;
    uint16_t u16(int64_t at) const;
    uint32_t u32(int64_t at) const;
    int32_t i32(int64_t at) const;
    int64_t u64(int64_t at) const; // refused above 2^53 - 1
    int64_t i64(int64_t at) const;
    bool holds(int64_t at, int64_t length) const { return at >= 0 && length >= 0 && at <= size() - length; }

    // Walks the box list [start, end): every header must be sound and the list must end exactly
    // at `end`. Once `visit` returns false it sees no more boxes, but the rest is still checked.
    void forEachBox(int64_t start, int64_t end, const std::function<bool(const IsoBox &)> &visit) const;
    // The first box of `type` in [start, end), after checking the whole list.
    std::optional<IsoBox> find(int64_t start, int64_t end, uint32_t type) const;
    std::optional<IsoBox> findChild(const IsoBox &parent, uint32_t type) const
    {
        return find(parent.payload(), parent.end(), type);
    }

    [[noreturn]] void indexInvalid(int64_t at) const;

private:
    const unsigned char *data() const { return reinterpret_cast<const unsigned char *>(_bytes.constData()); }

    QByteArray _bytes;
    int64_t _base;
};

} // namespace vx
