#include "src/media/mp4_text_tracks.h"

#include "base/ecma_text.h"
#include "base/worker.h"
#include "protocol/cue.h"
#include "src/media/iso_box_reader.h"
#include "src/media/local_media.h"
#include "src/media/media_format_error.h"
#include "src/media/mkv_text_tracks.h"
#include "src/store/local_paths.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace vx {

namespace {

[[noreturn]] void fail(const char *code, int64_t offset = -1)
{
    throw MediaFormatError(code, offset);
}

constexpr uint32_t kMoov = fourcc("moov");
constexpr uint32_t kTx3g = fourcc("tx3g");
constexpr uint32_t kWvtt = fourcc("wvtt");

uint32_t be32(const QByteArray &b, int at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(b.constData()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

int64_t roundMs(double seconds)
{
    const double ms = std::round(seconds * 1000);
    if (!(ms < 9.2e18))
        return std::numeric_limits<int64_t>::max();
    if (ms <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(ms);
}

// The sample tables of one text track, as offsets into the movie box.
struct SampleTables {
    IsoBox stts, stsc, stsz, chunks;
    bool co64 = false;
    int64_t sampleCount = 0;
    int64_t chunkCount = 0;
    int64_t stscCount = 0;
    int64_t sttsCount = 0;
    uint32_t commonSize = 0;
    uint32_t mediaTimescale = 1;
    double shiftSeconds = 0;
};

struct Sample {
    int64_t offset;
    int64_t size;
    int64_t startMs;
    int64_t endMs;
};

struct TextTrack {
    int ordinal = 0;
    uint32_t type = 0;
    std::optional<QString> language;
    SampleTables tables;
};

// Durations handed out sample by sample from the stts entries.
class DeltaCursor {
public:
    DeltaCursor(const IsoBytes &movie, const SampleTables &t) : _movie(movie), _t(t) {}
    uint32_t next()
    {
        while (_left == 0) {
            if (_entry >= _t.sttsCount)
                _movie.indexInvalid(_t.stts.payload());
            const int64_t at = _t.stts.payload() + 8 + 8 * _entry++;
            _left = _movie.u32(at);
            _delta = _movie.u32(at + 4);
            if (_left > Mp4Limits::maxTableEntries)
                fail("mp4_budget", at);
        }
        --_left;
        return _delta;
    }

private:
    const IsoBytes &_movie;
    const SampleTables &_t;
    int64_t _entry = 0;
    int64_t _left = 0;
    uint32_t _delta = 0;
};

// Places every sample of the track (file offset, size, times after the edit shift), checking the
// tables as it goes; the first pass only checks and counts, the second collects. Nothing per
// sample is kept between passes, so a table of 200000 entries costs no memory of its own.
template<class Visit>
void walkSamples(const IsoBytes &movie, const SampleTables &t, int64_t sourceSize, Visit &&visit)
{
    if (t.sampleCount == 0)
        return;
    const int64_t stsz = t.stsz.payload();
    if (t.commonSize == 0 && !movie.holds(stsz + 12, 4 * t.sampleCount))
        movie.indexInvalid(stsz + 12);
    {
        DeltaCursor check(movie, t);
        for (int64_t i = 0; i < t.sampleCount; ++i)
            check.next();
    }
    const int64_t stsc = t.stsc.payload();
    if (t.stscCount < 1)
        movie.indexInvalid(stsc);
    uint32_t previous = 0;
    for (int64_t j = 0; j < t.stscCount; ++j) {
        const uint32_t firstChunk = movie.u32(stsc + 8 + 12 * j);
        const uint32_t perChunk = movie.u32(stsc + 12 + 12 * j);
        if (firstChunk < 1 || firstChunk > t.chunkCount || firstChunk <= previous || perChunk < 1
            || (j == 0 && firstChunk != 1))
            movie.indexInvalid(stsc + 8 + 12 * j);
        previous = firstChunk;
    }

    DeltaCursor deltas(movie, t);
    const double timescale = t.mediaTimescale;
    int64_t placed = 0;
    int64_t elapsed = 0;
    int64_t group = 0;
    const int64_t chunks = t.chunks.payload();
    for (int64_t m = 1; m <= t.chunkCount && placed < t.sampleCount; ++m) {
        int64_t offset;
        if (t.co64) {
            if (!movie.holds(chunks + 8 * m, 8))
                break;
            offset = movie.i64(chunks + 8 * m);
            if (offset < 0 || offset > kIsoMaxSafeInteger)
                break;
        } else {
            if (!movie.holds(chunks + 4 + 4 * m, 4))
                break;
            offset = movie.u32(chunks + 4 + 4 * m);
        }
        while (group + 1 < t.stscCount && movie.u32(stsc + 8 + 12 * (group + 1)) <= m)
            ++group;
        const int64_t perChunk = movie.u32(stsc + 12 + 12 * group);
        for (int64_t k = 0; k < perChunk && placed < t.sampleCount; ++k) {
            const int64_t size = t.commonSize != 0 ? t.commonSize : movie.u32(stsz + 12 + 4 * placed);
            if (size > Mp4Limits::maxSampleBytes || offset + size > sourceSize)
                movie.indexInvalid(stsz);
            const int64_t startMs = roundMs(double(elapsed) / timescale + t.shiftSeconds);
            elapsed += deltas.next();
            const int64_t endMs = roundMs(double(elapsed) / timescale + t.shiftSeconds);
            visit(Sample{offset, size, startMs, endMs});
            offset += size;
            ++placed;
        }
    }
    if (placed < t.sampleCount)
        movie.indexInvalid(t.chunks.start);
}

struct EditEntry {
    int64_t segmentDuration;
    int64_t mediaTime;
    bool unitRate;
};

// Seconds to add to every sample time: one plain edit, or one empty edit then one plain edit.
double editShift(const IsoBytes &movie, const IsoBox &trak, uint32_t movieTimescale, uint32_t mediaTimescale)
{
    const std::optional<IsoBox> edts = movie.findChild(trak, fourcc("edts"));
    if (!edts)
        return 0;
    const std::optional<IsoBox> elst = movie.findChild(*edts, fourcc("elst"));
    if (!elst)
        return 0;
    const int64_t p = elst->payload();
    const uint8_t version = movie.u8(p);
    const uint32_t count = movie.u32(p + 4);
    if ((count != 1 && count != 2) || movieTimescale == 0)
        fail("mp4_edit_unsupported", p);
    const auto entryAt = [&](int64_t at) {
        EditEntry e;
        if (version == 1) {
            e.segmentDuration = movie.u64(at);
            e.mediaTime = movie.i64(at + 8);
            e.unitRate = movie.u16(at + 16) == 1 && movie.u16(at + 18) == 0;
        } else {
            e.segmentDuration = movie.u32(at);
            e.mediaTime = movie.i32(at + 4);
            e.unitRate = movie.u16(at + 8) == 1 && movie.u16(at + 10) == 0;
        }
        return e;
    };
    const EditEntry first = entryAt(p + 8);
    const EditEntry used = count == 2 ? entryAt(p + (version == 1 ? 28 : 20)) : first;
    if (!used.unitRate || used.mediaTime < 0 || (count == 2 && first.mediaTime != -1))
        fail("mp4_edit_unsupported", p);
    const double lead = count == 2 ? double(first.segmentDuration) / movieTimescale : 0;
    return lead - double(used.mediaTime) / mediaTimescale;
}

uint32_t timescaleOf(const IsoBytes &movie, const IsoBox &header)
{
    const int64_t p = header.payload();
    return movie.u32(p + (movie.u8(p) == 1 ? 20 : 12));
}

std::optional<QString> languageOf(const IsoBytes &movie, const IsoBox &mdhd)
{
    const int64_t p = mdhd.payload();
    const uint16_t packed = movie.u16(p + (movie.u8(p) == 1 ? 32 : 20));
    if (packed == 0)
        return std::nullopt;
    QString lang;
    for (int shift : {10, 5, 0})
        lang += QChar(char16_t(((packed >> shift) & 0x1F) + 0x60));
    return lang;
}

// 3GPP timed text: a 16-bit length, then the text. UTF-8 unless a byte order mark says UTF-16;
// the style boxes after the text are ignored.
QString tx3gText(const QByteArray &sample, int64_t fileOffset)
{
    if (sample.size() < 2)
        return {};
    const auto *p = reinterpret_cast<const unsigned char *>(sample.constData());
    const int64_t declared = (p[0] << 8) | p[1];
    const qsizetype length = qsizetype(std::min<int64_t>(declared, sample.size() - 2));
    const unsigned char *text = p + 2;
    const bool bigEndian = length >= 2 && text[0] == 0xFE && text[1] == 0xFF;
    const bool littleEndian = length >= 2 && text[0] == 0xFF && text[1] == 0xFE;
    if (bigEndian || littleEndian) {
        QString out;
        out.reserve((length - 2) / 2);
        for (qsizetype i = 2; i + 1 < length; i += 2) {
            const char16_t unit
                = bigEndian ? char16_t((text[i] << 8) | text[i + 1]) : char16_t((text[i + 1] << 8) | text[i]);
            out += QChar(unit);
        }
        return out;
    }
    return decodeUtf8Strict(QByteArrayView(reinterpret_cast<const char *>(text), length), fileOffset + 2);
}

// WebVTT in MP4: the payloads of every cue box, joined by line feeds.
QString wvttText(const QByteArray &sample, int64_t fileOffset)
{
    const IsoBytes bytes(sample, fileOffset);
    QString out;
    bool any = false;
    bytes.forEachBox(0, bytes.size(), [&](const IsoBox &box) {
        if (box.type != fourcc("vttc"))
            return true;
        bytes.forEachBox(box.payload(), box.end(), [&](const IsoBox &part) {
            if (part.type == fourcc("payl")) {
                if (any)
                    out += u'\n';
                any = true;
                out += decodeUtf8Strict(bytes.view(part.payload(), part.end() - part.payload()),
                                        fileOffset + part.payload());
            }
            return true;
        });
        return true;
    });
    return out;
}

struct MovieBox {
    IsoBytes bytes;
    IsoBox box; // start 0: offsets are within `bytes`
};

QCoro::Task<MovieBox> readMovieBox(ByteRangeSource &source)
{
    const int64_t size = source.size();
    int64_t offset = 0;
    int64_t examined = 0;
    std::optional<IsoBox> movie;
    while (offset + 8 <= size && examined < Mp4Limits::maxTopLevelBoxes) {
        const QByteArray header = co_await source.read(offset, offset + std::min<int64_t>(16, size - offset));
        if (header.size() < 4)
            fail("mp4_index_invalid", offset);
        IsoBox box;
        box.start = offset;
        const uint32_t size32 = be32(header, 0);
        if (size32 == 1) {
            if (header.size() < 16)
                fail("mp4_index_invalid", offset);
            const int64_t big = (int64_t(be32(header, 8)) << 32) | be32(header, 12);
            if (big < 0 || big > kIsoMaxSafeInteger)
                fail("mp4_index_invalid", offset);
            box.size = big;
            box.header = 16;
        } else if (size32 == 0) {
            box.size = size - offset;
        } else {
            box.size = size32;
        }
        if (box.size < box.header || box.size > size - offset || header.size() < 8)
            fail("mp4_index_invalid", offset);
        box.type = be32(header, 4);
        ++examined;
        if (box.type == kMoov) {
            movie = box;
            break;
        }
        offset += box.size;
    }
    if (!movie || movie->size > Mp4Limits::maxMovieBytes)
        fail("mp4_metadata_invalid", movie ? movie->start : offset);
    QByteArray bytes = co_await source.read(movie->start, movie->end());
    if (bytes.size() != movie->size)
        fail("mp4_short_read", movie->start);
    co_return MovieBox{IsoBytes(std::move(bytes), movie->start), IsoBox{kMoov, 0, movie->size, movie->header}};
}

// The sample tables of a text track; failures as the tables are found wanting.
SampleTables tablesOf(const IsoBytes &movie, const IsoBox &stbl)
{
    SampleTables t;
    const auto need = [&](const char(&name)[5]) {
        const std::optional<IsoBox> box = movie.findChild(stbl, fourcc(name));
        if (!box)
            movie.indexInvalid(stbl.start);
        return *box;
    };
    t.stts = need("stts");
    t.stsc = need("stsc");
    t.stsz = need("stsz");
    if (const std::optional<IsoBox> stco = movie.findChild(stbl, fourcc("stco"))) {
        t.chunks = *stco;
    } else {
        t.chunks = need("co64");
        t.co64 = true;
    }
    t.sampleCount = movie.u32(t.stsz.payload() + 8);
    t.chunkCount = movie.u32(t.chunks.payload() + 4);
    t.stscCount = movie.u32(t.stsc.payload() + 4);
    t.sttsCount = movie.u32(t.stts.payload() + 4);
    for (int64_t count : {t.sampleCount, t.chunkCount, t.stscCount, t.sttsCount}) {
        if (count > Mp4Limits::maxTableEntries)
            fail("mp4_budget", stbl.start);
    }
    t.commonSize = movie.u32(t.stsz.payload() + 4);
    return t;
}

} // namespace

QCoro::Task<std::vector<EmbeddedTextTrack>> readMp4TextTracks(ByteRangeSource &source,
                                                              std::optional<int64_t> maxSampleReads)
{
    const MovieBox movieBox = co_await readMovieBox(source);
    const IsoBytes &movie = movieBox.bytes;
    const IsoBox &root = movieBox.box;
    const int64_t sourceSize = source.size();

    uint32_t movieTimescale = 0;
    if (const std::optional<IsoBox> mvhd = movie.findChild(root, fourcc("mvhd")))
        movieTimescale = timescaleOf(movie, *mvhd);

    // The whole list is checked before any track is looked at, then walked again for the tracks.
    movie.forEachBox(root.payload(), root.end(), [](const IsoBox &) { return true; });
    std::vector<TextTrack> tracks;
    int64_t nonEmpty = 0;
    int64_t samples = 0;
    movie.forEachBox(root.payload(), root.end(), [&](const IsoBox &trak) {
        if (trak.type != fourcc("trak"))
            return true;
        const std::optional<IsoBox> mdia = movie.findChild(trak, fourcc("mdia"));
        if (!mdia)
            return true;
        const std::optional<IsoBox> mdhd = movie.findChild(*mdia, fourcc("mdhd"));
        const std::optional<IsoBox> minf = movie.findChild(*mdia, fourcc("minf"));
        if (!mdhd || !minf)
            return true;
        const std::optional<IsoBox> stbl = movie.findChild(*minf, fourcc("stbl"));
        if (!stbl)
            return true;
        const std::optional<IsoBox> stsd = movie.findChild(*stbl, fourcc("stsd"));
        if (!stsd)
            return true;
        const uint32_t type = movie.u32(stsd->payload() + 12);
        if (type != kTx3g && type != kWvtt)
            return true;
        TextTrack track;
        track.ordinal = int(tracks.size()) + 1;
        if (track.ordinal > Mp4Limits::maxTextTracks)
            fail("mp4_budget", trak.start);
        track.type = type;
        const uint32_t mediaTimescale = timescaleOf(movie, *mdhd);
        if (mediaTimescale == 0)
            movie.indexInvalid(mdhd->start);
        const double shift = editShift(movie, trak, movieTimescale, mediaTimescale);
        track.tables = tablesOf(movie, *stbl);
        // Counted before any walk: the walks are what a file of many large tables costs.
        samples += track.tables.sampleCount;
        if (samples > Mp4Limits::maxSamplesPerFile)
            fail("mp4_budget", stbl->start);
        track.tables.mediaTimescale = mediaTimescale;
        track.tables.shiftSeconds = shift;
        walkSamples(movie, track.tables, sourceSize, [&](const Sample &s) { nonEmpty += s.size > 0 ? 1 : 0; });
        track.language = languageOf(movie, *mdhd);
        tracks.push_back(std::move(track));
        return true;
    });

    if (maxSampleReads && nonEmpty > *maxSampleReads)
        fail("mp4_budget");

    std::vector<EmbeddedTextTrack> out;
    int64_t textBytes = 0;
    for (const TextTrack &track : tracks) {
        std::vector<Sample> samples;
        walkSamples(movie, track.tables, sourceSize, [&](const Sample &s) {
            if (s.size > 0)
                samples.push_back(s);
        });
        EmbeddedTextTrack result{track.ordinal, track.language, std::nullopt, track.ordinal == 1, {}};
        for (const Sample &sample : samples) {
            textBytes += sample.size;
            if (textBytes > Mp4Limits::maxTextBytes)
                fail("mp4_budget", sample.offset);
            const QByteArray bytes = co_await source.read(sample.offset, sample.offset + sample.size);
            if (bytes.size() != sample.size)
                fail("mp4_short_read", sample.offset);
            const QString text = track.type == kTx3g ? tx3gText(bytes, sample.offset) : wvttText(bytes, sample.offset);
            if (ecma::isBlank(text) || sample.startMs >= sample.endMs)
                continue;
            // An edit may pull the first cues before the start of the media: they keep what is
            // left of them after 0 rather than making the whole track unusable.
            if (sample.endMs <= 0)
                continue;
            const QString cleaned = cleanCueText(text);
            // Markup alone cleans to nothing; such a sample is no cue, as in Matroska tracks.
            if (cleaned.isEmpty())
                continue;
            result.cues.push_back({std::max<int64_t>(0, sample.startMs), sample.endMs, cleaned});
        }
        if (!result.cues.empty())
            out.push_back(std::move(result));
    }
    co_return out;
}

TextTrackContainer textTrackContainerOf(const QString &path)
{
    const QString name = localFileName(path).toLower();
    if (name.endsWith(u".mkv") || name.endsWith(u".webm"))
        return TextTrackContainer::matroska;
    if (name.endsWith(u".mp4") || name.endsWith(u".mov") || name.endsWith(u".m4v"))
        return TextTrackContainer::mp4;
    return TextTrackContainer::none;
}

namespace {

// A file source answered on the calling thread: every read completes at once, so a reader task
// over it runs to its end without suspending. Reads are views into a mapping of the file when it
// can be mapped: a reader's windows then cost no copy, and a cold file only the pages near those touched.
class BlockingFileView final : public ByteRangeSource {
public:
    explicit BlockingFileView(const FileByteRangeSource &file) : _file(file), _mapped(file.mapBlocking()) {}
    int64_t size() const override { return _file.size(); }
    QCoro::Task<QByteArray> read(int64_t start, int64_t end) override
    {
        if (!_mapped)
            co_return _file.readBlocking(start, end);
        releaseBehind(start);
        co_return _mapped->view(start, end);
    }
    void close() override {}
    bool intact() const { return !_mapped || _mapped->intact(); }

private:
    // The walks move forward through the file, so what lies well behind the read is done with:
    // its pages leave this process (the page cache keeps them) and the resident size stays near
    // what is read at once rather than growing to the whole file. A reader that does go back
    // (a seek head, a sample table) only faults the page in again.
    void releaseBehind(int64_t start)
    {
        if (start < _releasedUpTo) {
            // Went back: from here on the walk releases behind this point again.
            _releasedUpTo = std::max<int64_t>(0, start - kKeptBehind);
            return;
        }
        if (start < _releasedUpTo + kReleaseStep + kKeptBehind)
            return;
        const int64_t upTo = start - kKeptBehind;
        _mapped->release(_releasedUpTo, upTo);
        _releasedUpTo = upTo;
    }

    static constexpr int64_t kReleaseStep = int64_t(16) << 20;
    static constexpr int64_t kKeptBehind = int64_t(4) << 20;
    const FileByteRangeSource &_file;
    std::shared_ptr<const MappedFileBytes> _mapped;
    int64_t _releasedUpTo = 0;
};

QCoro::Task<std::vector<EmbeddedTextTrack>> readTracks(ByteRangeSource &source, TextTrackContainer container)
{
    if (container == TextTrackContainer::matroska) {
        std::vector<SkippedTextTrack> skipped;
        std::vector<EmbeddedTextTrack> tracks = co_await readMkvTextTracks(source, std::nullopt, &skipped);
        for (const SkippedTextTrack &track : skipped)
            qInfo("text track %lld left out: %s", static_cast<long long>(track.number), qUtf8Printable(track.reason));
        co_return tracks;
    }
    co_return co_await readMp4TextTracks(source);
}

QCoro::Task<void> collect(ByteRangeSource &source, TextTrackContainer container,
                          std::optional<std::vector<EmbeddedTextTrack>> &result, std::exception_ptr &error)
{
    try {
        result = co_await readTracks(source, container);
    } catch (...) {
        error = std::current_exception();
    }
}

// Closes a byte source however the read that uses it ends.
class ClosedOnExit {
public:
    explicit ClosedOnExit(ByteRangeSource &source) : _source(source) {}
    ~ClosedOnExit() { _source.close(); }
    ClosedOnExit(const ClosedOnExit &) = delete;
    ClosedOnExit &operator=(const ClosedOnExit &) = delete;

private:
    ByteRangeSource &_source;
};

// The whole read on the calling (worker) thread.
std::vector<EmbeddedTextTrack> readBlocking(const FileByteRangeSource &file, TextTrackContainer container)
{
    BlockingFileView view(file);
    std::optional<std::vector<EmbeddedTextTrack>> result;
    std::exception_ptr error;
    const QCoro::Task<void> task = collect(view, container, result, error);
    if (!task.isReady())
        throw std::logic_error("a blocking read suspended");
    // A file that shrank under the mapping was read partly as zeros: nothing of it can be trusted.
    if (!view.intact())
        throw FileSystemError("read", file.path(), EIO);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

} // namespace

QCoro::Task<std::vector<EmbeddedTextTrack>> readLocalTextTracks(QString path)
{
    const TextTrackContainer container = textTrackContainerOf(path);
    if (container == TextTrackContainer::none)
        co_return {};
    if (isContentSource(path)) {
        // The host serves these bytes; they are read on the event loop, one awaited read at a time.
        const std::unique_ptr<LocalByteSource> source = co_await openLocalBytes(path);
        const ClosedOnExit closing(*source);
        co_return co_await readTracks(*source, container);
    }
    // A local file is read on one pool worker with plain blocking reads: a walk over a large
    // file makes tens of thousands of small reads, and a thread hop for each would cost more
    // than the reads themselves. The event loop only waits for the one result.
    const std::shared_ptr<FileByteRangeSource> file = FileByteRangeSource::open(path);
    const ClosedOnExit closing(*file);
    QFuture<std::vector<EmbeddedTextTrack>> future
        = QtConcurrent::run([file, container] { return readBlocking(*file, container); });
    co_return co_await awaitWorker(std::move(future));
}

} // namespace vx
