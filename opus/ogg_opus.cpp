/*
 * Turns 16 kHz mono samples into a complete Ogg Opus stream in one byte array. encodeOggOpus
 * writes the two header packets on pages of their own, then feeds zero-padded frames to the
 * encoder and gathers the packets into audio pages. OggWriter lays out a page, numbers it and
 * patches in its CRC, so pages must be written in stream order. Granule positions count 48 kHz
 * samples, three per input sample, and let a player drop the look-ahead and the padding.
 */
#include "opus/ogg_opus.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace vx {

namespace {

constexpr uint32_t kOggCrcPolynomial = 0x04C11DB7;
constexpr int kOggPageHeaderBytes = 27;
// Bytes before the CRC field: 4 capture pattern, 1 version, 1 flags, 8 granule, 4 serial, 4
// sequence.
constexpr int kOggCrcOffset = 22;

// Entry i is the CRC register after byte i is shifted through it, top bit first. For i = 1 the
// eighth shift drops the bit and XORs in the polynomial, so table[1] is 0x04C11DB7.
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ kOggCrcPolynomial : (r << 1);
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

void putLe16(QByteArray &out, uint16_t v)
{
    const char bytes[2] = {char(v & 0xFF), char(v >> 8)};
    out.append(bytes, 2);
}

void putLe32(QByteArray &out, uint32_t v)
{
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    out.append(bytes, 4);
}

void putLe64(QByteArray &out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

// A packet ends with a lacing value below 255, so an exact multiple needs a closing zero: 254
// bytes take 1 value, 255 take 2 (255, 0), an empty packet takes 1.
int lacingValues(qsizetype packetBytes)
{
    return int(packetBytes / 255) + 1;
}

// Page writer state of one stream: the serial is fixed, the sequence counts pages.
class OggWriter {
public:
    explicit OggWriter(QByteArray &out) : _out(out) {}

    // Appends one page holding `packets` whole, in order, and returns nothing; the CRC is
    // computed over the bytes as they sit in the output, then patched in.
    void writePage(std::span<const QByteArray> packets, uint8_t flags, int64_t granule)
    {
        const qsizetype pageStart = _out.size();
        _out.append("OggS", 4);
        _out.append(char(0)); // stream structure version
        _out.append(char(flags));
        putLe64(_out, uint64_t(granule));
        putLe32(_out, kOggStreamSerial);
        putLe32(_out, _sequence++);
        putLe32(_out, 0); // CRC, patched below
        int segments = 0;
        for (const QByteArray &packet : packets)
            segments += lacingValues(packet.size());
        // The count is one byte, so the caller must keep the lacing values to 255 in total;
        // encodeOggOpus does so through pageLacing.
        _out.append(char(segments));
        for (const QByteArray &packet : packets) {
            for (qsizetype left = packet.size(); left >= 255; left -= 255)
                _out.append(char(255));
            _out.append(char(packet.size() % 255));
        }
        for (const QByteArray &packet : packets)
            _out.append(packet);
        // The CRC is defined over the page with its CRC field zero, so it is taken after the last
        // append and before the patch.
        const uint32_t crc = oggCrc32(QByteArrayView(_out).sliced(pageStart));
        char *at = _out.data() + pageStart + kOggCrcOffset;
        at[0] = char(crc & 0xFF);
        at[1] = char((crc >> 8) & 0xFF);
        at[2] = char((crc >> 16) & 0xFF);
        at[3] = char(crc >> 24);
    }

private:
    QByteArray &_out;
    uint32_t _sequence = 0;
};

} // namespace

uint32_t oggCrc32(QByteArrayView bytes, uint32_t crc)
{
    for (const char byte : bytes)
        crc = kCrcTable[((crc >> 24) ^ uint8_t(byte)) & 0xFF] ^ (crc << 8);
    return crc;
}

QByteArray opusHeadPacket(uint16_t preSkip)
{
    QByteArray head;
    head.reserve(19);
    head.append("OpusHead", 8);
    head.append(char(1)); // version
    head.append(char(kOpusChannels)); // output channel count
    putLe16(head, preSkip);
    putLe32(head, uint32_t(kOpusInputRateHz)); // original input rate
    putLe16(head, 0); // output gain
    head.append(char(0)); // channel mapping family
    return head;
}

QByteArray opusTagsPacket()
{
    const QByteArray vendor(kOpusVendor);
    QByteArray tags;
    tags.reserve(16 + vendor.size());
    tags.append("OpusTags", 8);
    putLe32(tags, uint32_t(vendor.size()));
    tags.append(vendor);
    putLe32(tags, 0); // no user comments
    return tags;
}

QByteArray encodeOggOpus(std::span<const int16_t> samples, FrameEncoder &encoder)
{
    const int64_t n = int64_t(samples.size());
    const int64_t lookahead = encoder.lookaheadSamples();
    // The pre-skip field has 16 bits, so the largest look-ahead accepted is 21845 samples (3 ×
    // 21845 = 65535).
    if (lookahead < 0 || lookahead * kOpusGranuleRatio > 0xFFFF)
        throw OpusStateError("encoder look-ahead out of range: " + std::to_string(lookahead));
    // Rounds up, so the packets cover look-ahead and samples. With look-ahead 104 and n = 16000
    // this gives 51 packets, or 48960 granules; pre-skip is 312 and the final granule 48312, so
    // the last 648 are trimmed.
    const int64_t frames = (lookahead + n + kOpusFrameSamples - 1) / kOpusFrameSamples;
    const int64_t preSkip = kOpusGranuleRatio * lookahead;

    QByteArray out;
    // At 32 kbit/s a packet is about 80 bytes; reserving for that keeps appends from reallocating.
    out.reserve(qsizetype(256 + frames * (80 + 2) + (frames / 200 + 1) * 300));
    OggWriter writer(out);
    const QByteArray head = opusHeadPacket(uint16_t(preSkip));
    writer.writePage(std::span(&head, 1), kOggFlagBeginOfStream, 0);
    const QByteArray tags = opusTagsPacket();
    writer.writePage(std::span(&tags, 1), 0, 0);

    std::array<int16_t, kOpusFrameSamples> frame{};
    std::vector<QByteArray> page;
    page.reserve(kOggMaxLacingValues);
    int pageLacing = 0;
    for (int64_t i = 0; i < frames; ++i) {
        // Clears the previous frame's samples, so a short last frame ends in silence and a frame
        // wholly past n is silent.
        frame.fill(0);
        const int64_t from = int64_t(kOpusFrameSamples) * i;
        if (from < n) {
            const int64_t count = std::min<int64_t>(kOpusFrameSamples, n - from);
            std::memcpy(frame.data(), samples.data() + from, size_t(count) * sizeof(int16_t));
        }
        QByteArray packet = encoder.encodeFrame(frame);
        if (packet.size() > kOpusMaxPacketBytes)
            throw OpusStateError("packet larger than " + std::to_string(kOpusMaxPacketBytes) + " bytes");
        const int lacing = lacingValues(packet.size());
        // Checked before the packet is added, so a page stays within 255 lacing values. With
        // packets under 255 bytes, the first flush comes at i = 255 with granule 244800.
        if (pageLacing + lacing > kOggMaxLacingValues) {
            // Packets so far, this page included: i of them.
            writer.writePage(page, 0, int64_t(kOpusGranulesPerPacket) * i);
            page.clear();
            pageLacing = 0;
        }
        page.push_back(std::move(packet));
        pageLacing += lacing;
    }
    // The final page trims the decoded output to the window's own samples.
    writer.writePage(page, kOggFlagEndOfStream, preSkip + kOpusGranuleRatio * n);
    return out;
}

} // namespace vx
