/*
 * Decodes big-endian integers from a byte buffer and walks its size-prefixed box lists. The
 * integer reads check their range with holds(), directly or through u32(), and end in
 * indexInvalid() when bytes are lacking. forEachBox() reads box headers through these reads and
 * passes boxes to a callback, which find() uses to pick one by type.
 */
#include "src/media/iso_box_reader.h"

#include "src/media/media_format_error.h"

namespace vx {

IsoBytes::IsoBytes(QByteArray bytes, int64_t base) : _bytes(std::move(bytes)), _base(base)
{}

void IsoBytes::indexInvalid(int64_t at) const
{
    throw MediaFormatError("mp4_index_invalid", _base + at);
}

QByteArrayView IsoBytes::view(int64_t start, int64_t length) const
{
    if (!holds(start, length))
        indexInvalid(start);
    // The view borrows from _bytes, so it must not outlive this object.
    return QByteArrayView(_bytes.constData() + start, qsizetype(length));
}

uint8_t IsoBytes::u8(int64_t at) const
{
    if (!holds(at, 1))
        indexInvalid(at);
    return data()[at];
}

uint16_t IsoBytes::u16(int64_t at) const
{
    if (!holds(at, 2))
        indexInvalid(at);
    const unsigned char *p = data() + at;
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t IsoBytes::u32(int64_t at) const
{
    if (!holds(at, 4))
        indexInvalid(at);
    const unsigned char *p = data() + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

int32_t IsoBytes::i32(int64_t at) const
{
    return int32_t(u32(at));
}

int64_t IsoBytes::i64(int64_t at) const
{
    const uint64_t high = u32(at);
    // A buffer that ends between the two halves fails here, reporting at + 4.
    const uint64_t low = u32(at + 4);
    return int64_t((high << 32) | low);
}

int64_t IsoBytes::u64(int64_t at) const
{
    const int64_t value = i64(at);
    // A set top bit turns up as a negative value, so both ends need the test.
    if (value < 0 || value > kIsoMaxSafeInteger)
        indexInvalid(at);
    return value;
}

void IsoBytes::forEachBox(int64_t start, int64_t end, const std::function<bool(const IsoBox &)> &visit) const
{
    int64_t count = 0;
    bool visiting = true;
    while (end - start >= 8) {
        IsoBox box;
        box.start = start;
        box.type = u32(start + 4);
        const uint32_t size32 = u32(start);
        if (size32 == 1) {
            if (end - start < 16)
                indexInvalid(start);
            box.size = u64(start + 8);
            box.header = 16;
        } else if (size32 == 0) {
            box.size = end - start;
        } else {
            box.size = size32;
        }
        // The lower bound also guarantees progress: a size of 4 is refused against the 8-byte
        // header, and 0 never reaches the advance below.
        if (box.size < box.header || box.size > end - start)
            indexInvalid(start);
        if (++count > kIsoMaxBoxesPerList)
            throw MediaFormatError("mp4_budget", _base + start);
        if (visiting)
            visiting = visit(box);
        start = box.end();
    }
    // One to seven leftover bytes cannot hold a header and end up here.
    if (start != end)
        indexInvalid(start);
}

std::optional<IsoBox> IsoBytes::find(int64_t start, int64_t end, uint32_t type) const
{
    std::optional<IsoBox> found;
    forEachBox(start, end, [&](const IsoBox &box) {
        if (box.type != type)
            return true;
        // A malformed box after the match still throws, so the match is then lost.
        found = box;
        return false;
    });
    return found;
}

} // namespace vx
