/*
 * Turns the box headers of a fragmented MP4 file into fragments with byte ranges and media times,
 * mostly without loading sample data. _open has to succeed first: it sets the track, timescale and
 * defaults that the later parsing uses, and starts the main chain at the first moof. Each _step
 * then loads one buffer, keeps a parsed moof in run.pending until its mdat arrives, and hands the
 * finished fragment to _append. _chunk sizes a step from the byte rate seen so far, and _covers
 * tells whether a run reaches far enough. File bytes come through _read and its cache. Strict runs
 * (islands) give up with _IslandBroken where the main chain tolerates the same layout or throws
 * Fmp4Unusable.
 */
#include "src/media/fmp4_cursor.h"

#include "src/media/fmp4_run.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vx {

// The base class is built before _check, so the message is composed while `check` still holds its
// text; only then is it moved into the member.
Fmp4Unusable::Fmp4Unusable(QString check)
    : std::runtime_error(("Fmp4Unusable(" + check + ")").toStdString()), _check(std::move(check))
{}

// The numbers live only in the message: a request for 100..200 answered with 80 bytes gives
// "reader answered 80 bytes for 100..200".
Fmp4ReadMismatch::Fmp4ReadMismatch(int64_t start, int64_t end, int64_t got)
    : std::runtime_error("reader answered " + std::to_string(got) + " bytes for " + std::to_string(start) + ".."
                         + std::to_string(end))
{}

namespace fmp4 {

// Does no bounds check; callers first prove that four bytes exist at `at`, with fits() or a length
// test. The unsigned cast keeps bytes above 0x7F from being sign-extended. 00 00 01 F0 gives 496.
uint32_t u32(QByteArrayView b, int64_t at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(b.data()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t u64(QByteArrayView b, int64_t at)
{
    return (uint64_t(u32(b, at)) << 32) | u32(b, at + 4);
}

// Loads four bytes and drops the first, so `at` must point at a box's version byte, not at the
// first of the three flag bytes that are returned.
uint32_t u24(QByteArrayView b, int64_t at)
{
    return u32(b, at) & 0xFFFFFF;
}

// Compares length with the room left instead of adding at + length, which could overflow for a
// hostile or damaged length. An empty span at the very end fits.
bool fits(QByteArrayView b, int64_t at, int64_t length)
{
    return at >= 0 && length >= 0 && at <= b.size() && length <= b.size() - at;
}

} // namespace fmp4

using namespace fmp4;

namespace {

// Sizes past what a signed offset can hold run past any source and are refused there.
int64_t clampSize(uint64_t value)
{
    return value > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                  : int64_t(value);
}

// Adds `value` to `sum`; false when the sum would not fit, which no real file comes near.
bool addChecked(int64_t &sum, int64_t value)
{
    // On overflow the builtin still stores the wrapped result in sum, so after a false return the
    // sum has no meaning and the caller must drop it.
    return !__builtin_add_overflow(sum, value, &sum);
}

} // namespace

// A negative size becomes 0, so later subtractions from _size start from a valid file length.
Fmp4Cursor::Fmp4Cursor(int64_t size) : _size(std::max<int64_t>(0, size)) {}
Fmp4Cursor::~Fmp4Cursor() = default;

std::vector<Fmp4Fragment> Fmp4Cursor::chainFragments() const
{
    return _chain ? _chain->fragments : std::vector<Fmp4Fragment>{};
}

// Answers from the cache when it can, otherwise asks the reader once and remembers the answer.
// Unless `exact` is set the result may be shorter than end - start, though it still begins at
// `start`; such callers must go by size(). _bytesRead grows only with bytes the reader delivered,
// not with cache hits.
QCoro::Task<Fmp4Bytes> Fmp4Cursor::_read(const Fmp4Reader &reader, int64_t start, int64_t end, bool exact)
{
    // Newest blocks are tried first. A hit shares the block's storage, so the returned bytes stay
    // valid even if the block is evicted later.
    for (auto it = _cache.rbegin(); it != _cache.rend(); ++it) {
        const int64_t blockEnd = it->offset + it->bytes.size();
        if (it->offset <= start && end <= blockEnd)
            co_return Fmp4Bytes(it->bytes, qsizetype(start - it->offset), qsizetype(end - start));
    }
    if (!exact) {
        // A partial hit has to supply half the request, or 64 KiB if that is less. For an
        // 8192-byte request wanted is 4096, so a block holding 5000 bytes from `start` is used.
        // For a one-byte request wanted is 0, and the blockEnd > start test below keeps an empty
        // result out.
        const int64_t wanted = std::min<int64_t>((end - start) / 2, kFmp4PartialHitBytes);
        for (auto it = _cache.rbegin(); it != _cache.rend(); ++it) {
            const int64_t blockEnd = it->offset + it->bytes.size();
            if (it->offset <= start && blockEnd - start >= wanted && blockEnd > start)
                co_return Fmp4Bytes(it->bytes, qsizetype(start - it->offset), qsizetype(blockEnd - start));
        }
    }
    // Named first: the reader's task must not be built inside the awaited expression (g++ 12).
    auto reading = reader(start, end);
    QByteArray answer = co_await std::move(reading);
    if (answer.size() != end - start)
        throw Fmp4ReadMismatch(start, end, answer.size());
    _bytesRead += answer.size();
    // An answer larger than the whole cache is returned but not stored. That also means the
    // eviction loop, which drops the oldest stored block first, stops before it reaches the block
    // just added. Three blocks of 4 MiB make 12 MiB, so the first goes and 8 MiB stay.
    if (answer.size() <= kFmp4CacheBytes) {
        _cache.push_back({start, answer});
        _cacheBytes += answer.size();
        while (_cacheBytes > kFmp4CacheBytes) {
            _cacheBytes -= _cache.front().bytes.size();
            _cache.erase(_cache.begin());
        }
    }
    co_return Fmp4Bytes(answer);
}

// `offset` indexes the buffer while `fileOffset` is the same place in the file, needed for a box
// that runs to the file's end. An empty result means only that the header is not wholly in the
// buffer; the size is not validated, so callers must compare it with the header length and the
// bytes left in the file.
std::optional<Fmp4Cursor::_Box> Fmp4Cursor::_header(QByteArrayView bytes, int64_t offset, int64_t fileOffset) const
{
    if (!fits(bytes, offset, 8))
        return std::nullopt;
    _Box box;
    box.type = bytes.sliced(offset + 4, 4).toByteArray();
    const uint32_t size32 = u32(bytes, offset);
    if (size32 == 1) {
        if (!fits(bytes, offset, 16))
            return std::nullopt;
        box.size = clampSize(u64(bytes, offset + 8));
        box.header = 16;
    } else if (size32 == 0) {
        // Size 0 means the box extends to the end of the file: at offset 900 of a 1000-byte file
        // this gives 100.
        box.size = _size - fileOffset;
    } else {
        box.size = size32;
    }
    return box;
}

// Lists the boxes laid end to end in [start, end), with payload and end as offsets into the same
// buffer. One bad size makes the whole list fail, since the position of each later box depends on
// it. Fewer than 8 trailing bytes are ignored.
std::optional<std::vector<Fmp4Cursor::Child>> Fmp4Cursor::_children(QByteArrayView bytes, int64_t start, int64_t end)
{
    std::vector<Child> list;
    // Capping the end at the buffer keeps each read below in bounds, even if a caller passes an
    // end beyond it.
    end = std::min<int64_t>(end, bytes.size());
    int64_t pos = start;
    while (end - pos >= 8) {
        const uint32_t size32 = u32(bytes, pos);
        int64_t size = size32;
        int header = 8;
        if (size32 == 1) {
            if (end - pos < 16)
                return std::nullopt;
            size = clampSize(u64(bytes, pos + 8));
            header = 16;
        } else if (size32 == 0) {
            size = end - pos;
        }
        // Requiring at least the header's length also guarantees progress; a size of 0 to 7 would
        // otherwise stall or misplace the walk. A clamped 64-bit size is refused by the second
        // test.
        if (size < header || size > end - pos)
            return std::nullopt;
        list.push_back({bytes.sliced(pos + 4, 4).toByteArray(), pos + header, pos + size});
        pos += size;
    }
    return list;
}

// Walks top-level boxes from the start of the file to the first moof, collecting ftyp and moov on
// the way. _init marks success and is set only after _readMoov accepts the track, so after a
// failure the next call tries again from the beginning. Reaching the box limit, the file's end or
// a bad size first is a "layout" failure.
QCoro::Task<void> Fmp4Cursor::_open(const Fmp4Reader &reader)
{
    if (_init)
        co_return;
    auto first = _read(reader, 0, std::min(_size, kFmp4OpenReadBytes));
    // This read may come back short from the cache; that is harmless, because covered() is asked
    // before the window is used.
    Fmp4Bytes window = co_await std::move(first);
    int64_t windowStart = 0;
    // Brings offset .. offset + length into the window with an exact read when it is not there.
    auto covered = [&](int64_t offset, int64_t length) {
        return offset >= windowStart && offset + length <= windowStart + window.size();
    };
    std::optional<QByteArray> ftyp;
    std::optional<QByteArray> moov;
    // Three states: true or false once the moov's children were listed, empty when they could not
    // be. The empty state leads to "boxes" at the first moof instead of a wrong "progressive".
    std::optional<bool> moovHasMvex;
    int64_t offset = 0;
    for (int walked = 0; walked < kFmp4OpenBoxes && offset + 8 <= _size; ++walked) {
        const int64_t headLength = std::min<int64_t>(16, _size - offset);
        if (!covered(offset, headLength)) {
            auto reading = _read(reader, offset, std::min(_size, offset + std::max(headLength, kFmp4OpenReadBytes)), true);
            window = co_await std::move(reading);
            windowStart = offset;
        }
        const auto box = _header(window.view(), offset - windowStart, offset);
        // Past this test the size is at least a header and stays within the file, so adding it to
        // offset moves forward and cannot pass _size.
        if (!box || box->size < box->header || box->size > _size - offset)
            break;
        if (walked == 0 && box->type != "ftyp")
            throw Fmp4Unusable(QStringLiteral("layout"));
        if (box->type == "moof") {
            if (!ftyp || !moov)
                throw Fmp4Unusable(QStringLiteral("layout"));
            if (!moovHasMvex)
                throw Fmp4Unusable(QStringLiteral("boxes"));
            if (!*moovHasMvex)
                throw Fmp4Unusable(QStringLiteral("progressive"));
            _readMoov(*moov);
            _init = *ftyp + *moov;
            _chain = std::make_shared<_Run>(offset, false);
            co_return;
        }
        // Media data ahead of any moof: with a moov already seen and no mvex confirmed in it, the
        // file is "progressive"; with no moov yet, or with mvex present, the order itself is the
        // problem.
        if (box->type == "mdat")
            throw Fmp4Unusable(moov && moovHasMvex != true ? QStringLiteral("progressive") : QStringLiteral("layout"));
        if (box->type == "sidx")
            throw Fmp4Unusable(QStringLiteral("sidx"));
        if (box->type == "ftyp" || box->type == "moov") {
            auto &slot = box->type == "ftyp" ? ftyp : moov;
            // A second ftyp or moov is refused, and the size limit is tested before the box is
            // loaded, so a huge declared size never becomes a huge read.
            if (slot || box->size > kFmp4MaxHeadBox)
                throw Fmp4Unusable(QStringLiteral("layout"));
            if (!covered(offset, box->size)) {
                // Reading at least 8 KiB even for a small box brings the following headers along
                // and can save a request.
                auto reading = _read(reader, offset, std::min(_size, offset + std::max(box->size, kFmp4OpenReadBytes)), true);
                window = co_await std::move(reading);
                windowStart = offset;
            }
            // Copied out, because the window may be replaced before the first moof is reached.
            slot = window.view().sliced(offset - windowStart, box->size).toByteArray();
            if (box->type == "moov") {
                const auto children = _children(*moov, 8, moov->size());
                moovHasMvex = children ? std::optional<bool>(std::any_of(children->begin(), children->end(),
                                                                         [](const Child &c) { return c.type == "mvex"; }))
                                       : std::nullopt;
            }
        }
        offset += box->size;
    }
    throw Fmp4Unusable(QStringLiteral("layout"));
}

// Picks the single audio track and the defaults its fragments fall back on. A damaged list at moov
// level throws "boxes", while a damaged list inside a trak or mvex counts as empty, so such a
// track usually just goes unrecognised.
void Fmp4Cursor::_readMoov(QByteArrayView moov)
{
    const auto children = _children(moov, 8, moov.size());
    if (!children)
        throw Fmp4Unusable(QStringLiteral("boxes"));
    struct Track {
        std::optional<int64_t> id;
        std::optional<int64_t> timescale;
        QByteArray handler;
        struct Edit {
            int version = 0;
            int64_t entriesStart = 0;
            int64_t count = 0;
        };
        // Only the position of the edit list is kept, since edts can come before mdia and the
        // check needs the timescale found there.
        std::optional<Edit> edit;
    };
    struct Trex {
        int64_t track = 0;
        int64_t duration = 0;
        int64_t size = 0;
    };
    // Collected for all tracks and matched at the end, because mvex may come before the trak that
    // tells which id is the audio's.
    std::vector<Trex> trexes;
    std::vector<std::pair<int64_t, int64_t>> audio;
    for (const Child &box : *children) {
        if (box.type == "mvex") {
            for (const Child &c : _children(moov, box.payload, box.end).value_or(std::vector<Child>{}))
                if (c.type == "trex" && c.end - c.payload >= 24)
                    trexes.push_back({u32(moov, c.payload + 4), u32(moov, c.payload + 12), u32(moov, c.payload + 16)});
            continue;
        }
        if (box.type != "trak")
            continue;
        Track track;
        for (const Child &c : _children(moov, box.payload, box.end).value_or(std::vector<Child>{})) {
            const int64_t length = c.end - c.payload;
            if (c.type == "tkhd" && length >= 24) {
                const int version = uint8_t(moov[c.payload]);
                // Version 1 has two 8-byte times ahead of the id where version 0 has 4-byte ones:
                // 4 + 16 = 20 against 4 + 8 = 12. The 24-byte minimum covers both, and mdhd below
                // has its timescale at the same offsets.
                track.id = u32(moov, c.payload + (version == 1 ? 20 : 12));
            } else if (c.type == "edts") {
                for (const Child &e : _children(moov, c.payload, c.end).value_or(std::vector<Child>{}))
                    if (e.type == "elst" && e.end - e.payload >= 8)
                        track.edit = Track::Edit{uint8_t(moov[e.payload]), e.payload + 8, u32(moov, e.payload + 4)};
            } else if (c.type == "mdia") {
                for (const Child &m : _children(moov, c.payload, c.end).value_or(std::vector<Child>{})) {
                    const int64_t mLength = m.end - m.payload;
                    if (m.type == "mdhd" && mLength >= 24) {
                        const int version = uint8_t(moov[m.payload]);
                        track.timescale = u32(moov, m.payload + (version == 1 ? 20 : 12));
                    } else if (m.type == "hdlr" && mLength >= 12) {
                        track.handler = moov.sliced(m.payload + 8, 4).toByteArray();
                    }
                }
            }
        }
        // Every track's edits count: a video edit that delays the picture delays the audio too.
        if (track.edit && track.timescale)
            _checkEdit(moov, track.edit->version, track.edit->entriesStart, track.edit->count, *track.timescale);
        if (track.handler == "soun") {
            // _seconds divides by the timescale, so zero must not get through.
            if (!track.id || !track.timescale || *track.timescale < 1)
                throw Fmp4Unusable(QStringLiteral("boxes"));
            audio.emplace_back(*track.id, *track.timescale);
        }
    }
    // No audio track and several of them are both refused; the cursor follows exactly one track
    // id.
    if (audio.size() != 1)
        throw Fmp4Unusable(QStringLiteral("tracks"));
    _trackId = audio.front().first;
    _timescale = audio.front().second;
    // Without a matching trex the defaults are 0, and a sample with no duration or size of its own
    // then adds nothing.
    _trexDuration = 0;
    _trexSize = 0;
    for (const Trex &trex : trexes) {
        if (trex.track == _trackId) {
            _trexDuration = trex.duration;
            _trexSize = trex.size;
        }
    }
}

// Accepts at most two edits, each starting within the first second of its track's media. With a
// timescale of 48000 a media time of 1024 passes, while 48001 and the -1 of an empty edit throw
// "start". An empty list passes.
void Fmp4Cursor::_checkEdit(QByteArrayView moov, int version, int64_t entriesStart, int64_t count,
                            int64_t timescale) const
{
    // Tested before the multiplication below, which therefore stays at 40 bytes or less.
    if (count > 2)
        throw Fmp4Unusable(QStringLiteral("start"));
    const int64_t entrySize = version == 1 ? 20 : 12;
    if (!fits(moov, entriesStart, count * entrySize))
        throw Fmp4Unusable(QStringLiteral("start"));
    for (int64_t i = 0; i < count; ++i) {
        const int64_t at = entriesStart + i * entrySize;
        const int64_t mediaTime = version == 1 ? int64_t(u64(moov, at + 8)) : int64_t(int32_t(u32(moov, at + 4)));
        if (mediaTime < 0 || mediaTime > timescale)
            throw Fmp4Unusable(QStringLiteral("start"));
    }
}

// Extracts decode time, duration and data range of the audio track from one whole moof. Malformed
// structure returns empty, so that _step can choose between abandoning an island and refusing the
// file; well-formed features the planner cannot handle throw directly. A moof without the audio
// track is a valid result with hasTrack false.
std::optional<Fmp4Cursor::_Moof> Fmp4Cursor::_parseMoof(QByteArrayView moof) const
{
    const auto children = _children(moof, 8, moof.size());
    if (!children)
        return std::nullopt;
    _Moof result;
    int audioTrafs = 0;
    bool firstTraf = true;
    std::optional<Fmp4Range> range;
    bool dataBaseKnown = false;
    bool rangeUnknown = false;
    for (const Child &box : *children) {
        if (box.type == "mfhd" && box.end - box.payload >= 8) {
            result.sequence = u32(moof, box.payload + 4);
            continue;
        }
        if (box.type != "traf")
            continue;
        // Counts the first traf of the moof whatever its track, because the default base for data
        // offsets depends on that position.
        const bool isFirst = firstTraf;
        firstTraf = false;
        const auto traf = _children(moof, box.payload, box.end);
        if (!traf)
            return std::nullopt;
        std::optional<int64_t> trackId;
        uint32_t tfhdFlags = 0;
        std::optional<int64_t> defaultDuration;
        std::optional<int64_t> defaultSize;
        std::optional<int64_t> baseTime;
        // The first pass gathers tfhd and tfdt only; the trun boxes need their defaults and are
        // read in a second pass once the track is known to match.
        for (const Child &c : *traf) {
            if (c.type == "tfhd") {
                if (c.end - c.payload < 8)
                    return std::nullopt;
                tfhdFlags = u24(moof, c.payload);
                trackId = u32(moof, c.payload + 4);
                int64_t pos = c.payload + 8;
                // An explicit base offset would make the trun offsets relative to something other
                // than the moof, which dataRange is measured from.
                if (tfhdFlags & 0x000001)
                    throw Fmp4Unusable(QStringLiteral("layout"));
                if (tfhdFlags & 0x000002)
                    pos += 4;
                if (tfhdFlags & 0x000008) {
                    if (pos + 4 > c.end)
                        return std::nullopt;
                    defaultDuration = u32(moof, pos);
                    pos += 4;
                }
                if (tfhdFlags & 0x000010) {
                    if (pos + 4 > c.end)
                        return std::nullopt;
                    defaultSize = u32(moof, pos);
                    pos += 4;
                }
                if (pos > c.end)
                    return std::nullopt;
            } else if (c.type == "tfdt") {
                if (c.end - c.payload < 1)
                    return std::nullopt;
                const int version = uint8_t(moof[c.payload]);
                const int64_t length = version == 1 ? 8 : 4;
                if (c.payload + 4 + length > c.end)
                    return std::nullopt;
                baseTime = version == 1 ? clampSize(u64(moof, c.payload + 4)) : int64_t(u32(moof, c.payload + 4));
            }
        }
        if (trackId != _trackId)
            continue;
        if (++audioTrafs > 1)
            return std::nullopt;
        result.baseTime = baseTime;
        // Offsets count from the moof for its first traf, or when flag 0x020000 says so. Otherwise
        // the base depends on the preceding traf's data, which is not tracked, and the range is
        // left out.
        dataBaseKnown = isFirst || (tfhdFlags & 0x020000);
        const int64_t sampleDuration = defaultDuration.value_or(_trexDuration);
        const int64_t sampleSize = defaultSize.value_or(_trexSize);
        // Runs on from one trun to the next. With an offset of 500 and three samples of 200 bytes
        // the first trun covers 500..1100, and a following trun without an offset starts at 1100.
        // If the first trun has none, the range stays unknown but the duration still counts.
        std::optional<int64_t> dataPosition;
        int64_t duration = 0;
        for (const Child &c : *traf) {
            if (c.type != "trun")
                continue;
            if (c.end - c.payload < 8)
                return std::nullopt;
            const uint32_t flags = u24(moof, c.payload);
            const int64_t count = u32(moof, c.payload + 4);
            int64_t pos = c.payload + 8;
            if (flags & 0x000001) {
                if (pos + 4 > c.end)
                    return std::nullopt;
                dataPosition = int32_t(u32(moof, pos));
                pos += 4;
            } else if (!dataPosition) {
                rangeUnknown = true;
            }
            if (flags & 0x000004)
                pos += 4;
            if (pos > c.end)
                return std::nullopt;
            const int fields = ((flags & 0x100) ? 1 : 0) + ((flags & 0x200) ? 1 : 0) + ((flags & 0x400) ? 1 : 0)
                + ((flags & 0x800) ? 1 : 0);
            int64_t dataEnd = dataPosition.value_or(0);
            if (fields == 0) {
                // With no per-sample fields the count is not backed by bytes in the box, so it
                // gets its own limit. That also keeps the products below far from overflow: 2^20
                // samples times a 32-bit value stays under 2^52.
                if (count > kFmp4MaxPlainTrunSamples)
                    return std::nullopt;
                if (!addChecked(duration, count * sampleDuration) || !addChecked(dataEnd, count * sampleSize))
                    return std::nullopt;
            } else {
                // Checking the full table here is what lets the loop read its fields without
                // further bounds tests.
                if (count * fields * 4 > c.end - pos)
                    return std::nullopt;
                for (int64_t i = 0; i < count; ++i) {
                    int64_t d = sampleDuration;
                    int64_t s = sampleSize;
                    if (flags & 0x100) {
                        d = u32(moof, pos);
                        pos += 4;
                    }
                    if (flags & 0x200) {
                        s = u32(moof, pos);
                        pos += 4;
                    }
                    if (flags & 0x400)
                        pos += 4;
                    if (flags & 0x800) {
                        // A nonzero composition offset would separate presentation time from the
                        // decode times that fragments are placed by.
                        if (u32(moof, pos) != 0)
                            throw Fmp4Unusable(QStringLiteral("composition"));
                        pos += 4;
                    }
                    if (!addChecked(duration, d) || !addChecked(dataEnd, s))
                        return std::nullopt;
                }
            }
            if (dataPosition) {
                const int64_t from = *dataPosition;
                // The range is the span around all truns, so any gap between them is included.
                if (!range)
                    range = Fmp4Range{from, dataEnd};
                else
                    range = Fmp4Range{std::min(range->start, from), std::max(range->end, dataEnd)};
                dataPosition = dataEnd;
            }
        }
        // Flag 0x010000 marks a fragment whose duration is empty, so it takes up no time whatever
        // its truns add up to.
        result.duration = (tfhdFlags & 0x010000) ? 0 : duration;
        // A fragment whose end time does not fit is not one a muxer wrote; refusing it here lets
        // the walk and the jump search add decode time and duration as they are.
        int64_t mediaEnd = 0;
        if (baseTime && __builtin_add_overflow(*baseTime, result.duration, &mediaEnd))
            return std::nullopt;
    }
    result.hasTrack = audioTrafs == 1;
    if (result.hasTrack && dataBaseKnown && !rangeUnknown && range)
        result.dataRange = range;
    return result;
}

// Loads one buffer at run.position, which is kept on a box boundary, and walks the boxes whose
// headers lie in it. It returns when the buffer is used up, and the caller steps again. A body
// that runs past the buffer is skipped by position alone, so large mdat boxes are not downloaded.
QCoro::Task<void> Fmp4Cursor::_step(const Fmp4Reader &reader, _Run &run, int64_t readSize)
{
    if (run.position >= _size) {
        run.ended = true;
        co_return;
    }
    const int64_t wanted = std::min(_size - run.position, readSize);
    auto reading = _read(reader, run.position, run.position + wanted);
    Fmp4Bytes buffer = co_await std::move(reading);
    // A partial cache hit too short for one header would leave the run where it was for ever.
    if (buffer.size() < std::min<int64_t>(16, wanted)) {
        auto exact = _read(reader, run.position, run.position + wanted, true);
        buffer = co_await std::move(exact);
    }
    run.stepBytes += buffer.size();
    const int64_t bufferStart = run.position;
    const QByteArrayView view = buffer.view();
    while (true) {
        if (_size - run.position < 8) {
            run.ended = true;
            co_return;
        }
        const int64_t at = run.position - bufferStart;
        const auto box = _header(view, at, run.position);
        if (!box) {
            // The buffer reaches at least 16 bytes past where the step began, or the file's end:
            // a header that does not fit in it there is cut short (a 64-bit size the file ends
            // inside), and stepping again would read the same bytes for ever.
            if (run.position == bufferStart) {
                if (run.strict)
                    throw fmp4::_IslandBroken{};
                throw Fmp4Unusable(QStringLiteral("boxes"));
            }
            // The header straddles the buffer's end; the position stays on it, so the next step
            // reads it from its first byte.
            co_return;
        }
        // A box that claims to pass the file's end finishes the main chain with the fragments
        // found so far, but proves an island was not on real box boundaries.
        if (box->size < box->header || box->size > _size - run.position) {
            if (run.strict)
                throw fmp4::_IslandBroken{};
            run.ended = true;
            co_return;
        }
        // The count belongs to the cursor and is not reset per step or run, so it bounds the total
        // walk of the chain and the islands together.
        if (++_boxesWalked > kFmp4MaxBoxesWalked)
            throw Fmp4Unusable(QStringLiteral("boxes"));
        const bool inside = box->size <= view.size() - at;
        const int64_t boxStart = run.position;
        const int64_t boxEnd = boxStart + box->size;
        if (box->type == "moof") {
            // Two moofs in a row break an island; on the main chain the later one replaces the one
            // waiting.
            if (run.strict && run.pending)
                throw fmp4::_IslandBroken{};
            if (box->size > kFmp4MaxMoof)
                throw Fmp4Unusable(QStringLiteral("boxes"));
            Fmp4Bytes bytes;
            if (inside) {
                bytes = buffer.slice(at, box->size);
            } else {
                auto moofRead = _read(reader, boxStart, boxEnd, true);
                bytes = co_await std::move(moofRead);
            }
            const auto moof = _parseMoof(bytes.view());
            if (!moof) {
                if (run.strict)
                    throw fmp4::_IslandBroken{};
                throw Fmp4Unusable(QStringLiteral("boxes"));
            }
            // This guarantees a decode time whenever hasTrack is set, which the mdat branch relies
            // on when it dereferences baseTime.
            if (moof->hasTrack && !moof->baseTime)
                throw Fmp4Unusable(QStringLiteral("tfdt"));
            run.pending = _Run::Pending{boxEnd, *moof, boxStart};
        } else if (box->type == "ftyp" || box->type == "moov") {
            throw Fmp4Unusable(QStringLiteral("layout"));
        } else if (box->type == "mdat" && run.pending) {
            const _Run::Pending pending = *run.pending;
            run.pending.reset();
            const int64_t payload = boxStart + box->header;
            std::optional<Fmp4Range> range;
            Fmp4Range moved;
            // Moves the range from moof-relative to file offsets and keeps it only if it lies
            // inside this mdat's payload. A moof at 10000 with range 500..1100 gives 10500..11100,
            // accepted if the payload starts at 10500 or earlier and the box ends at 11100 or
            // later. The main chain goes on without a range; an island does not.
            if (pending.moof.dataRange
                && !__builtin_add_overflow(pending.start, pending.moof.dataRange->start, &moved.start)
                && !__builtin_add_overflow(pending.start, pending.moof.dataRange->end, &moved.end)
                && moved.start >= payload && moved.end <= boxEnd && moved.start <= moved.end)
                range = moved;
            if (run.strict && (boxStart != pending.end || !range))
                throw fmp4::_IslandBroken{};
            Fmp4Fragment fragment;
            fragment.start = pending.start;
            fragment.end = boxEnd;
            fragment.dataStart = payload;
            fragment.sequence = pending.moof.sequence;
            if (pending.moof.hasTrack) {
                fragment.mediaStart = pending.moof.baseTime;
                fragment.mediaEnd = *pending.moof.baseTime + pending.moof.duration;
                fragment.audioRange = range;
            }
            _append(run, fragment);
        } else if (run.strict && box->type == "mfra" && !run.pending) {
            // The random-access index a muxer writes after the last fragment closes the file;
            // an island that reaches it has simply reached the end.
            run.ended = true;
            co_return;
        } else if (run.strict) {
            // Between fragments an island tolerates only these types, up to 64 KiB each, since
            // other content suggests the jump landed on bytes that merely look like boxes. The
            // main chain skips unknown boxes.
            static const QByteArray fillers[] = {"styp", "sidx", "free", "skip", "emsg", "prft"};
            const bool filler = std::find(std::begin(fillers), std::end(fillers), box->type) != std::end(fillers);
            if (run.pending || !filler || box->size > kFmp4IslandFillerBox)
                throw fmp4::_IslandBroken{};
        }
        run.position = boxEnd;
        // The moof is left out so that the value keeps describing the data boxes, which _chunk
        // uses to decide whether reading ahead pays.
        if (box->type != "moof")
            run.lastBoxSize = box->size;
        if (!inside)
            co_return;
    }
}

// The main chain may have time gaps but no overlap, and its first audio must start within half a
// second. An island must be gapless with rising sequence numbers, and each fragment needs audio:
// after an end of 96000 it accepts only a start of 96000, where the chain also takes 97000.
void Fmp4Cursor::_append(_Run &run, const Fmp4Fragment &fragment) const
{
    const Fmp4Fragment *last = run.lastAudio();
    if (!run.strict) {
        if (fragment.hasAudio()) {
            // Against half the timescale: doubling a decode time near the 64-bit limit would wrap.
            if (!last && *fragment.mediaStart > _timescale / 2)
                throw Fmp4Unusable(QStringLiteral("start"));
            if (last && *fragment.mediaStart < *last->mediaEnd)
                throw Fmp4Unusable(QStringLiteral("order"));
        }
    } else {
        const bool sequenceRises = fragment.sequence
            && (run.fragments.empty() || !run.fragments.back().sequence
                || *fragment.sequence > *run.fragments.back().sequence);
        if (!sequenceRises || !fragment.hasAudio() || (last && *fragment.mediaStart != *last->mediaEnd))
            throw fmp4::_IslandBroken{};
    }
    run.fragments.push_back(fragment);
}

// Starts with 1 MiB when nothing is known, then estimates the bytes left to endSeconds plus a
// tenth, held between 256 KiB and 4 MiB. At 100000 bytes per second with 20 seconds to go that is
// 2200000 bytes.
int64_t Fmp4Cursor::_chunk(const _Run &run, double endSeconds) const
{
    if (run.fragments.empty() && !run.pending)
        return kFmp4FirstStep;
    // After a box this large the next body will probably be skipped too, so a small read that
    // catches the headers is enough.
    if (run.lastBoxSize > kFmp4MinStep)
        return kFmp4SmallStep;
    const auto rate = _rate(run, 0);
    const Fmp4Fragment *last = run.lastAudio();
    if (!rate || !last)
        return kFmp4SmallStep;
    const double want = std::round(std::max(0.0, endSeconds - _seconds(*last->mediaEnd)) * *rate * 1.1);
    if (!(want > double(kFmp4MinStep)))
        return kFmp4MinStep;
    // The upper limit is applied while the value is still a double, so a huge estimate is never
    // cast to an integer it does not fit.
    return want >= double(kFmp4MaxStep) ? kFmp4MaxStep : int64_t(want);
}

// An ended run with no moof waiting counts as covering even when `end` lies beyond its audio, as
// there is nothing more to walk. An island must also begin at or before `start`; the chain needs
// no such test because it begins at the first fragment.
bool Fmp4Cursor::_covers(const _Run &run, double start, double end) const
{
    const Fmp4Fragment *first = run.firstAudio();
    if (!first)
        return run.ended && !run.pending;
    if (run.strict && start < _seconds(*first->mediaStart))
        return false;
    if (run.ended && !run.pending)
        return true;
    return _seconds(*run.lastAudio()->mediaEnd) >= end;
}

// Bytes per second over the whole span from the first audio fragment to the last, other tracks'
// data included, because that is what a walk or jump has to cross: 3000000 bytes over 30 seconds
// give 100000. Empty when the span is zero or shorter than minSeconds, too little to extrapolate
// from.
std::optional<double> Fmp4Cursor::_rate(const _Run &run, double minSeconds) const
{
    const Fmp4Fragment *first = run.firstAudio();
    const Fmp4Fragment *last = run.lastAudio();
    if (!first || !last)
        return std::nullopt;
    const double span = _seconds(*last->mediaEnd - *first->mediaStart);
    if (!(span > 0) || span < minSeconds)
        return std::nullopt;
    return double(last->end - first->start) / span;
}

} // namespace vx
