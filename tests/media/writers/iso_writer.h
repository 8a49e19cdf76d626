// Test-side ISO base media writer: MP4 files with text tracks laid out exactly as a case needs
// (WebVTT samples, edit lists, co64 chunk offsets, odd sample tables, moov before or after mdat).
#pragma once

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace vx::test::iso {

// ISO boxes store numbers highest byte first; be32 and be64 are built from this, so the order is
// set in one place.
inline QByteArray be16(uint16_t v)
{
    QByteArray out;
    out.append(char(v >> 8));
    out.append(char(v & 0xFF));
    return out;
}
inline QByteArray be32(uint32_t v)
{
    return be16(uint16_t(v >> 16)) + be16(uint16_t(v & 0xFFFF));
}
inline QByteArray be64(uint64_t v)
{
    return be32(uint32_t(v >> 32)) + be32(uint32_t(v & 0xFFFFFFFF));
}

// The size covers the 8 header bytes too, so an empty box says 8. Exactly four characters of type
// are copied, so it must have at least that many.
inline QByteArray box(const char *type, const QByteArray &payload)
{
    return be32(uint32_t(8 + payload.size())) + QByteArray(type, 4) + payload;
}

// The 64-bit size form: size field 1, the real size after the type.
inline QByteArray largeBox(const char *type, const QByteArray &payload)
{
    // The header is 16 bytes here: 4 for the marker 1, 4 for the type and 8 for the real size.
    return be32(1) + QByteArray(type, 4) + be64(uint64_t(16 + payload.size())) + payload;
}

// The version byte and three zero flag bytes count as part of the payload.
inline QByteArray fullBox(const char *type, uint8_t version, const QByteArray &payload)
{
    return box(type, QByteArray(1, char(version)) + QByteArray(3, '\0') + payload);
}

// Packs five bits per lower-case letter, with "a" as 1: "eng" is 5, 14, 7 and becomes 0x15C7.
inline uint16_t packLanguage(const char *three)
{
    return uint16_t(((three[0] - 0x60) << 10) | ((three[1] - 0x60) << 5) | (three[2] - 0x60));
}

// A 3GPP timed-text sample: 16-bit length, the UTF-8 text, then whatever `tail` holds.
inline QByteArray tx3g(const QString &text, const QByteArray &tail = {})
{
    const QByteArray utf8 = text.toUtf8();
    // The length counts UTF-8 bytes, not characters, and has 16 bits, so the text must stay within
    // 65535 bytes.
    return be16(uint16_t(utf8.size())) + utf8 + tail;
}

inline QByteArray vttc(const QString &payload)
{
    return box("vttc", box("payl", payload.toUtf8()));
}
// In WebVTT tracks this empty box fills a stretch of time in which no cue is shown.
inline QByteArray vtte()
{
    return box("vtte", {});
}

struct Sample {
    QByteArray bytes;
    // In ticks of the track's timescale, so one second with the defaults.
    uint32_t duration = 1000;
};

struct Edit {
    // Counted in the movie's timescale, while mediaTime uses the track's own.
    int64_t segmentDuration = 0;
    // -1 marks an empty edit, which delays the track without playing any media.
    int64_t mediaTime = 0;
    uint16_t rate = 1;
    uint16_t rateFraction = 0;
};

struct Track {
    const char *entryType = "tx3g";
    uint32_t timescale = 1000;
    uint16_t language = packLanguage("eng");
    uint8_t mdhdVersion = 0;
    std::vector<Sample> samples;
    std::vector<Edit> edits;
    uint8_t elstVersion = 0;
    bool co64 = false;
    uint32_t samplesPerChunk = 1;
    std::optional<QByteArray> stscEntries; // raw (first chunk, per chunk, index) triples
    // Replaces the entry count computed from the table's length, so the two can disagree.
    std::optional<uint32_t> stscCount;
};

struct Movie {
    uint32_t timescale = 1000;
    uint8_t mvhdVersion = 0;
    std::vector<Track> tracks;
    std::vector<QByteArray> otherTraks; // appended as given
    QByteArray beforeMedia; // top-level boxes between ftyp and the rest
    bool moovFirst = false;
};

inline QByteArray timescaleHeader(const char *type, uint8_t version, uint32_t timescale, const QByteArray &after)
{
    // Version 1 widens the two time stamps and the duration from 4 to 8 bytes each, while the
    // timescale stays at 4. Stamps and duration are all zero.
    const QByteArray stamps = version == 1 ? QByteArray(16, '\0') : QByteArray(8, '\0');
    const QByteArray duration = version == 1 ? QByteArray(8, '\0') : QByteArray(4, '\0');
    return fullBox(type, version, stamps + be32(timescale) + duration + after);
}

inline QByteArray editList(const Track &t)
{
    QByteArray entries;
    for (const Edit &e : t.edits) {
        // Version 0 has 32-bit fields; going through int32_t turns a mediaTime of -1 into
        // FFFFFFFF.
        if (t.elstVersion == 1)
            entries += be64(uint64_t(e.segmentDuration)) + be64(uint64_t(e.mediaTime));
        else
            entries += be32(uint32_t(e.segmentDuration)) + be32(uint32_t(int32_t(e.mediaTime)));
        entries += be16(e.rate) + be16(e.rateFraction);
    }
    return box("edts", fullBox("elst", t.elstVersion, be32(uint32_t(t.edits.size())) + entries));
}

// `firstSampleOffset` is where the track's first sample lies in the file.
inline QByteArray trak(const Track &t, int64_t firstSampleOffset)
{
    const QByteArray stsd = fullBox("stsd", 0, be32(1) + box(t.entryType, QByteArray(8, '\0')));
    QByteArray stts;
    uint32_t runs = 0;
    // Joins neighbours of equal duration into runs: 1000, 1000, 500 becomes (2, 1000), (1, 500).
    // Since j starts at i, each pass takes at least one sample and the loop ends.
    for (size_t i = 0; i < t.samples.size();) {
        size_t j = i;
        while (j < t.samples.size() && t.samples[j].duration == t.samples[i].duration)
            ++j;
        stts += be32(uint32_t(j - i)) + be32(t.samples[i].duration);
        ++runs;
        i = j;
    }
    QByteArray sizes;
    for (const Sample &s : t.samples)
        sizes += be32(uint32_t(s.bytes.size()));
    // The leading 0 says that there is no common sample size, so a size per sample follows.
    const QByteArray stsz = fullBox("stsz", 0, be32(0) + be32(uint32_t(t.samples.size())) + sizes);
    // Raises 0 to 1, as the loop below takes a remainder by this value.
    const uint32_t perChunk = std::max<uint32_t>(1, t.samplesPerChunk);
    QByteArray offsets;
    uint32_t chunks = 0;
    int64_t at = firstSampleOffset;
    // Samples lie back to back, and an offset is noted only where a chunk begins. Sizes 10, 20 and
    // 30 from offset 100 with two per chunk give chunks at 100 and 130.
    for (size_t i = 0; i < t.samples.size(); ++i) {
        if (i % perChunk == 0) {
            offsets += t.co64 ? be64(uint64_t(at)) : be32(uint32_t(at));
            ++chunks;
        }
        at += t.samples[i].bytes.size();
    }
    // By default a single entry covers all chunks from the first on. The last chunk may hold fewer
    // samples; the count in stsz tells where they end.
    const QByteArray stscBody = t.stscEntries ? *t.stscEntries : be32(1) + be32(perChunk) + be32(1);
    const uint32_t stscCount = t.stscCount.value_or(uint32_t(stscBody.size() / 12));
    const QByteArray stbl
        = box("stbl",
              stsd + fullBox("stts", 0, be32(runs) + stts) + fullBox("stsc", 0, be32(stscCount) + stscBody) + stsz
                  + fullBox(t.co64 ? "co64" : "stco", 0, be32(chunks) + offsets));
    const QByteArray mdhd = timescaleHeader("mdhd", t.mdhdVersion, t.timescale, be16(t.language) + be16(0));
    const QByteArray mdia
        = box("mdia",
              mdhd + box("hdlr", QByteArray(8, '\0') + QByteArray("sbtl") + QByteArray(13, '\0')) + box("minf", stbl));
    return box("trak",
               fullBox("tkhd", 0, QByteArray(80, '\0')) + (t.edits.empty() ? QByteArray() : editList(t)) + mdia);
}

inline QByteArray moov(const Movie &m, int64_t mdatPayloadOffset)
{
    QByteArray body = timescaleHeader("mvhd", m.mvhdVersion, m.timescale, QByteArray(80, '\0'));
    // Moves through the tracks in the same order in which build() joins their samples; if the two
    // orders differed, the chunk offsets would point at other samples.
    int64_t at = mdatPayloadOffset;
    for (const Track &t : m.tracks) {
        body += trak(t, at);
        for (const Sample &s : t.samples)
            at += s.bytes.size();
    }
    for (const QByteArray &other : m.otherTraks)
        body += other;
    return box("moov", body);
}

inline QByteArray build(const Movie &m)
{
    // The extra boxes are counted in with ftyp, so all later offsets shift by their size.
    const QByteArray ftyp = box("ftyp", QByteArray("isom") + be32(512) + QByteArray("isomiso2")) + m.beforeMedia;
    QByteArray samples;
    for (const Track &t : m.tracks) {
        for (const Sample &s : t.samples)
            samples += s.bytes;
    }
    const QByteArray mdat = box("mdat", samples);
    // The difference between the mdat and its samples is its 8-byte header, so this is where the
    // first sample lies.
    if (!m.moovFirst)
        return ftyp + mdat + moov(m, ftyp.size() + mdat.size() - samples.size());
    // Chunk offsets have a fixed width, so a trial run with offset 0 already gives the final
    // length, which the real offsets depend on.
    const int64_t moovSize = moov(m, 0).size(); // offsets do not change its size
    // The 8 skips the header of the mdat that follows.
    return ftyp + moov(m, ftyp.size() + moovSize + 8) + mdat;
}

} // namespace vx::test::iso
