// Test-side EBML writer: builds Matroska files byte by byte for the cases no muxer writes
// (laced text blocks, unknown sizes, lying sizes, endless Void runs, oversized strings).
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vx::test::ebml {

namespace ids {
// Ids include their length marker, so the first set bit tells the byte count: 0xEC takes one byte,
// 0x4282 two, 0x2AD7B1 three and 0x1A45DFA3 four. The trailing underscore of void_ avoids the
// keyword.
inline constexpr uint32_t ebmlHeader = 0x1A45DFA3, docType = 0x4282, void_ = 0xEC, crc32 = 0xBF;
inline constexpr uint32_t segment = 0x18538067, info = 0x1549A966, timecodeScale = 0x2AD7B1, duration = 0x4489;
inline constexpr uint32_t tracks = 0x1654AE6B, trackEntry = 0xAE, trackNumber = 0xD7, trackType = 0x83;
inline constexpr uint32_t codecId = 0x86, flagDefault = 0x88, name = 0x536E, language = 0x22B59C;
inline constexpr uint32_t languageBcp47 = 0x22B59D, cluster = 0x1F43B675, timecode = 0xE7;
inline constexpr uint32_t simpleBlock = 0xA3, blockGroup = 0xA0, block = 0xA1, blockDuration = 0x9B;
inline constexpr uint32_t seekHead = 0x114D9B74, cues = 0x1C53BB6B;
inline constexpr uint32_t contentEncodings = 0x6D80, contentEncoding = 0x6240, contentEncodingOrder = 0x5031;
inline constexpr uint32_t contentEncodingScope = 0x5032, contentEncodingType = 0x5033;
inline constexpr uint32_t contentCompression = 0x5034, contentCompAlgo = 0x4254, contentCompSettings = 0x4255;
inline constexpr uint32_t contentEncryption = 0x5035;
} // namespace ids

// The id with its marker bits, in as many bytes as it needs.
inline QByteArray id(uint32_t value)
{
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // Drops leading zero bytes, so 0x4282 becomes 42 82. The test on shift keeps the last byte
        // even when the value is 0.
        if (out.isEmpty() && (value >> shift) == 0 && shift > 0)
            continue;
        out.append(char((value >> shift) & 0xFF));
    }
    return out;
}

// A size field of `length` bytes (0: the shortest that holds it without looking unknown).
inline QByteArray size(uint64_t value, int length = 0)
{
    if (length == 0) {
        length = 1;
        // A field of n bytes has 7n value bits, and all of them set means "unknown", so that value
        // moves on to the next length: 126 fits in one byte as FE, 127 needs two as 40 7F.
        while (length < 8 && value >= (uint64_t(1) << (7 * length)) - 1)
            ++length;
    }
    QByteArray out(length, '\0');
    for (int i = length - 1; i >= 0; --i) {
        out[i] = char(value & 0xFF);
        value >>= 8;
    }
    // The marker's position gives the field's length: size(5, 4) becomes 10 00 00 05.
    out[0] = char(uchar(out[0]) | uchar(0x80 >> (length - 1)));
    return out;
}

// The marker followed by value bits that are all ones: one byte gives FF, eight bytes give 01 and
// then seven times FF.
inline QByteArray unknownSize(int length = 1)
{
    QByteArray out(length, char(0xFF));
    out[0] = char(0xFF >> (length - 1));
    return out;
}

// The size written here is always that of data, so a case that needs a lying size has to join id()
// and size() itself.
inline QByteArray element(uint32_t elementId, const QByteArray &data)
{
    return id(elementId) + size(uint64_t(data.size())) + data;
}

inline QByteArray uintBytes(uint64_t value)
{
    QByteArray out;
    // The body runs at least once, so 0 becomes one zero byte and not an empty element; 300
    // becomes 01 2C.
    do {
        out.prepend(char(value & 0xFF));
        value >>= 8;
    } while (value);
    return out;
}

inline QByteArray uintElement(uint32_t elementId, uint64_t value)
{
    return element(elementId, uintBytes(value));
}
inline QByteArray stringElement(uint32_t elementId, const QString &text)
{
    return element(elementId, text.toUtf8());
}

inline QByteArray floatElement(uint32_t elementId, double value, bool single = false)
{
    QByteArray data;
    if (single) {
        const float f = float(value);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int shift = 24; shift >= 0; shift -= 8)
            data.append(char((bits >> shift) & 0xFF));
    } else {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        for (int shift = 56; shift >= 0; shift -= 8)
            data.append(char((bits >> shift) & 0xFF));
    }
    return element(elementId, data);
}

inline QByteArray header()
{
    return element(ids::ebmlHeader, stringElement(ids::docType, QStringLiteral("matroska")));
}

inline QByteArray segment(const QByteArray &children)
{
    return element(ids::segment, children);
}
// With no size to go by, a reader finds the end of the Segment at the end of the file or at an
// element that cannot be its child.
inline QByteArray unknownSegment(const QByteArray &children)
{
    return id(ids::segment) + unknownSize(8) + children;
}

// The duration counts ticks of the timecode scale. Without a scale element, Matroska's default of
// 1000000 ns applies, which makes one tick a millisecond.
inline QByteArray info(std::optional<double> durationTicks = std::nullopt, std::optional<uint64_t> scale = std::nullopt)
{
    QByteArray body;
    if (scale)
        body += uintElement(ids::timecodeScale, *scale);
    if (durationTicks)
        body += floatElement(ids::duration, *durationTicks);
    return element(ids::info, body);
}

struct Track {
    uint64_t number = 1;
    // 17 is Matroska's subtitle type; videoTrack passes 1 for video.
    uint64_t type = 17;
    QString codec = QStringLiteral("S_TEXT/UTF8");
    // An unset optional leaves its element out, so a reader has to fall back on the format's
    // default, which is "eng" for the language.
    std::optional<QString> language;
    std::optional<QString> name;
    std::optional<uint64_t> flagDefault;
    QByteArray extra; // further children of the entry, written as given
};

inline QByteArray trackEntry(const Track &t)
{
    QByteArray body = uintElement(ids::trackNumber, t.number) + uintElement(ids::trackType, t.type);
    // Only a null string leaves the codec out; an empty one still writes the element, with no
    // data.
    if (!t.codec.isNull())
        body += stringElement(ids::codecId, t.codec);
    if (t.language)
        body += stringElement(ids::language, *t.language);
    if (t.name)
        body += stringElement(ids::name, *t.name);
    if (t.flagDefault)
        body += uintElement(ids::flagDefault, *t.flagDefault);
    return element(ids::trackEntry, body + t.extra);
}

// One ContentEncoding: a compression (algo, settings) or, with `encrypted`, an encryption.
struct Encoding {
    uint64_t algo = 0;
    QByteArray settings;
    std::optional<uint64_t> order;
    std::optional<uint64_t> scope;
    // When set, algo and settings are ignored.
    bool encrypted = false;
};

inline QByteArray contentEncodings(const std::vector<Encoding> &encodings)
{
    QByteArray body;
    for (const Encoding &e : encodings) {
        QByteArray encoding;
        if (e.order)
            encoding += uintElement(ids::contentEncodingOrder, *e.order);
        if (e.scope)
            encoding += uintElement(ids::contentEncodingScope, *e.scope);
        if (e.encrypted) {
            // Type 1 means encryption. The compression branch writes no type, since the default of
            // 0 already means compression.
            encoding += uintElement(ids::contentEncodingType, 1) + element(ids::contentEncryption, {});
        } else {
            QByteArray compression = uintElement(ids::contentCompAlgo, e.algo);
            if (!e.settings.isEmpty())
                compression += element(ids::contentCompSettings, e.settings);
            encoding += element(ids::contentCompression, compression);
        }
        body += element(ids::contentEncoding, encoding);
    }
    return element(ids::contentEncodings, body);
}

inline QByteArray contentEncodings(std::initializer_list<Encoding> encodings)
{
    // Building the vector explicitly selects the overload above; passing the list on unchanged
    // would call this function again.
    return contentEncodings(std::vector<Encoding>(encodings));
}

inline QByteArray videoTrack(uint64_t number)
{
    return trackEntry({number, 1, QStringLiteral("V_MPEG4/ISO/AVC"), {}, {}, {}});
}

// Block body: track number vint, 16-bit relative time, flags, then the frame.
inline QByteArray blockBody(uint64_t track, int16_t relative, const QByteArray &frame, uint8_t flags = 0x80)
{
    // Track numbers use the same variable-length form as sizes, so track 1 becomes 81.
    QByteArray out = size(track);
    // The cast to unsigned keeps the two's complement bits, so a relative time of -2 is written as
    // FF FE.
    out.append(char((uint16_t(relative) >> 8) & 0xFF));
    out.append(char(uint16_t(relative) & 0xFF));
    out.append(char(flags));
    return out + frame;
}

// In a SimpleBlock the default flag 0x80 marks a keyframe. For a laced block the caller sets the
// lacing bits in flags and puts the lace header at the front of frame.
inline QByteArray simpleBlock(uint64_t track, int16_t relative, const QByteArray &frame, uint8_t flags = 0x80)
{
    return element(ids::simpleBlock, blockBody(track, relative, frame, flags));
}

inline QByteArray blockGroup(uint64_t track, int16_t relative, const QByteArray &frame,
                             std::optional<uint64_t> duration = std::nullopt)
{
    // Flags are 0 because a Block inside a group has no keyframe bit.
    QByteArray body = element(ids::block, blockBody(track, relative, frame, 0));
    // A SimpleBlock has no place for a duration, so a text cue that needs an explicit end must use
    // a group.
    if (duration)
        body += uintElement(ids::blockDuration, *duration);
    return element(ids::blockGroup, body);
}

// The timecode comes ahead of the blocks because their times are relative to it: 5000 with a
// relative time of -200 means tick 4800.
inline QByteArray cluster(uint64_t timecode, const QByteArray &blocks)
{
    return element(ids::cluster, uintElement(ids::timecode, timecode) + blocks);
}

// The cluster ends where an element follows that cannot lie inside it, such as the next Cluster.
inline QByteArray unknownCluster(uint64_t timecode, const QByteArray &blocks)
{
    return id(ids::cluster) + unknownSize() + uintElement(ids::timecode, timecode) + blocks;
}

// A whole file: header, then one Segment holding `children`.
inline QByteArray file(const QByteArray &children)
{
    return header() + segment(children);
}

} // namespace vx::test::ebml
