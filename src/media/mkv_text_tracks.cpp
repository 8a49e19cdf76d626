#include "src/media/mkv_text_tracks.h"

#include "base/ecma_text.h"
#include "protocol/cue.h"
#include "src/media/ebml_reader.h"
#include "src/media/media_format_error.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <zlib.h>

namespace vx {

namespace {

namespace id {
constexpr uint32_t ebmlHeader = 0x1A45DFA3;
constexpr uint32_t void_ = 0xEC;
constexpr uint32_t crc32 = 0xBF;
constexpr uint32_t segment = 0x18538067;
constexpr uint32_t info = 0x1549A966;
constexpr uint32_t timecodeScale = 0x2AD7B1;
constexpr uint32_t duration = 0x4489;
constexpr uint32_t tracks = 0x1654AE6B;
constexpr uint32_t trackEntry = 0xAE;
constexpr uint32_t trackNumber = 0xD7;
constexpr uint32_t trackType = 0x83;
constexpr uint32_t codecId = 0x86;
constexpr uint32_t flagDefault = 0x88;
constexpr uint32_t name = 0x536E;
constexpr uint32_t language = 0x22B59C;
constexpr uint32_t languageBcp47 = 0x22B59D;
constexpr uint32_t cluster = 0x1F43B675;
constexpr uint32_t timecode = 0xE7;
constexpr uint32_t simpleBlock = 0xA3;
constexpr uint32_t blockGroup = 0xA0;
constexpr uint32_t block = 0xA1;
constexpr uint32_t blockDuration = 0x9B;
constexpr uint32_t contentEncodings = 0x6D80;
constexpr uint32_t contentEncoding = 0x6240;
constexpr uint32_t contentEncodingOrder = 0x5031;
constexpr uint32_t contentEncodingScope = 0x5032;
constexpr uint32_t contentEncodingType = 0x5033;
constexpr uint32_t contentCompression = 0x5034;
constexpr uint32_t contentCompAlgo = 0x4254;
constexpr uint32_t contentCompSettings = 0x4255;
constexpr uint32_t contentEncryption = 0x5035;
} // namespace id

constexpr int64_t kSubtitleTrackType = 17;
constexpr int64_t kDefaultTimecodeScale = 1000000;
constexpr int64_t kLastCueMaxMs = 4000;
constexpr int64_t kNextCueMaxMs = 10000;
constexpr int64_t kMinCueMs = 200;
// A track without a Language element is English by the format's own default.
constexpr char16_t kDefaultLanguage[] = u"eng";
constexpr uint64_t kZlibAlgo = 0;
constexpr uint64_t kHeaderStrippingAlgo = 3;
constexpr uint64_t kEncodingScopeFrames = 1;
constexpr uint64_t kEncodingTypeEncryption = 1;

[[noreturn]] void fail(const char *code, int64_t offset = -1)
{
    throw MediaFormatError(code, offset);
}

enum class TextFormat { srt, ass, ssa, webvtt };

std::optional<TextFormat> formatOf(const std::optional<QString> &codec)
{
    if (!codec)
        return std::nullopt;
    if (*codec == u"S_TEXT/UTF8")
        return TextFormat::srt;
    if (*codec == u"S_TEXT/ASS")
        return TextFormat::ass;
    if (*codec == u"S_TEXT/SSA")
        return TextFormat::ssa;
    if (codec->startsWith(u"S_TEXT/WEBVTT") || codec->startsWith(u"D_WEBVTT/"))
        return TextFormat::webvtt;
    return std::nullopt;
}

struct Event {
    int64_t startMs;
    QString text;
    std::optional<int64_t> durationMs;
};

// One step a muxer applied to every frame of a track, undone in reverse order.
struct FrameDecoding {
    uint64_t algo = kZlibAlgo;
    QByteArray strippedHeader; // header stripping: the bytes to put back in front
};

struct Track {
    int64_t number = 0;
    TextFormat format = TextFormat::srt;
    std::optional<QString> language;
    std::optional<QString> name;
    bool isDefault = false;
    std::vector<Event> events;
    std::vector<FrameDecoding> decodings; // in the order they are undone
    QString skipReason; // not empty: the track's frames are not read
};

// The whole frame inflated, or nullopt when it is not a complete zlib stream. Output past
// `limit` bytes fails the read with the budget code rather than growing without bound.
std::optional<QByteArray> inflateFrame(const QByteArray &frame, int64_t limit, int64_t offset)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    QByteArray out;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(frame.constData()));
    stream.avail_in = uInt(frame.size());
    int rc = Z_OK;
    for (;;) {
        const qsizetype before = out.size();
        const qsizetype chunk = 65536;
        out.resize(before + chunk);
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + before);
        stream.avail_out = uInt(chunk);
        rc = inflate(&stream, Z_NO_FLUSH);
        out.resize(before + chunk - qsizetype(stream.avail_out));
        if (rc == Z_STREAM_END)
            break;
        // Room was left for output, so an unfinished stream here means the input ran out.
        if (rc != Z_OK || stream.avail_out != 0)
            break;
        if (out.size() > limit) {
            inflateEnd(&stream);
            fail("mkv_budget", offset);
        }
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

int64_t saturate(double value)
{
    if (value >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

int64_t addSaturated(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

// "^\d+:\d{2}:\d{2}": a start time in the second field marks a "Dialogue:" line with its layer
// or marked field still in front.
bool startsWithAssTime(QStringView field)
{
    qsizetype i = 0;
    while (i < field.size() && ecma::isDigit(field[i].unicode()))
        ++i;
    if (i == 0 || i + 6 > field.size() || field[i] != u':' || field[i + 3] != u':')
        return false;
    return ecma::isDigit(field[i + 1].unicode()) && ecma::isDigit(field[i + 2].unicode())
        && ecma::isDigit(field[i + 4].unicode()) && ecma::isDigit(field[i + 5].unicode());
}

// The spoken text of an ASS/SSA block: its fields after the ninth (or tenth, for a whole
// "Dialogue:" line), commas inside the text kept.
QString assText(const QString &decoded)
{
    QStringView text = ecma::trimmed(decoded);
    if (text.startsWith(u"Dialogue:"))
        text = ecma::trimmed(text.mid(9));
    const QList<QStringView> fields = text.split(u',');
    const qsizetype from = (fields.size() >= 2 && startsWithAssTime(fields[1])) ? 9 : 8;
    if (fields.size() <= from)
        return {};
    QString out;
    for (qsizetype i = from; i < fields.size(); ++i) {
        if (i > from)
            out += u',';
        out += fields[i];
    }
    return out;
}

class MkvWalk {
public:
    MkvWalk(ByteRangeSource &source, std::optional<int64_t> maxClusters, std::vector<SkippedTextTrack> *skipped)
        : _reader(source)
        , _maxClusters(std::min<int64_t>(maxClusters.value_or(MkvLimits::maxClusters), MkvLimits::maxClusters))
        , _skipped(skipped)
    {}

    QCoro::Task<std::vector<EmbeddedTextTrack>> run();

private:
    // Every element header read counts: a file of millions of empty elements anywhere (not only
    // in clusters) must meet the same limit before it turns into minutes of walking.
    QCoro::Task<EbmlElement> next(int64_t limit)
    {
        if (++_elements > MkvLimits::maxElements)
            fail("mkv_budget", _reader.position());
        return _reader.element(limit);
    }
    QCoro::Task<void> info(const EbmlElement &info);
    QCoro::Task<void> tracksBody(const EbmlElement &tracks);
    QCoro::Task<void> entry(const EbmlElement &entry);
    // The frame steps of a ContentEncodings element, or the reason the track cannot be read.
    QCoro::Task<QString> encodings(const EbmlElement &encodings, std::vector<FrameDecoding> &decodings);
    QCoro::Task<QString> string(const EbmlElement &element);
    QCoro::Task<void> clusterBody(int64_t clusterEnd);
    QCoro::Task<uint64_t> firstClusterTime(int64_t dataStart, int64_t end);
    QCoro::Task<void> takeFrame(const EbmlElement &block, uint64_t clusterTime, std::optional<uint64_t> duration);
    std::optional<QByteArray> decodeFrame(const Track &track, QByteArray frame, int64_t offset);
    Track *textTrack(int64_t number);
    std::vector<EmbeddedTextTrack> finish() const;

    EbmlReader _reader;
    int64_t _maxClusters;
    int64_t _elements = 0;
    std::vector<SkippedTextTrack> *_skipped;
    int64_t _textBytes = 0;
    int64_t _keptTextBytes = 0;
    int64_t _events = 0;
    uint64_t _timecodeScale = kDefaultTimecodeScale;
    // The first cluster's time: the player counts time from there, so the cues do too.
    uint64_t _startTicks = 0;
    std::optional<double> _duration; // ticks
    std::vector<Track> _tracks; // in the order their numbers first appeared
    std::vector<std::pair<int64_t, int64_t>> _clusters; // data start and end, in file order
};

Track *MkvWalk::textTrack(int64_t number)
{
    for (Track &track : _tracks) {
        if (track.number == number)
            return &track;
    }
    return nullptr;
}

QCoro::Task<QString> MkvWalk::string(const EbmlElement &element)
{
    if (element.dataSize() > MkvLimits::maxStringBytes)
        fail("mkv_budget", element.start);
    co_return co_await _reader.string(element);
}

QCoro::Task<void> MkvWalk::info(const EbmlElement &info)
{
    while (_reader.position() < info.end) {
        const EbmlElement child = co_await next(info.end);
        if (child.id == id::timecodeScale) {
            _timecodeScale = co_await _reader.uint(child.dataSize());
        } else if (child.id == id::duration) {
            const int64_t length = child.dataSize();
            if (length != 4 && length < 8)
                fail("mkv_index_invalid", child.start);
            const QByteArray data = co_await _reader.bytes(length == 4 ? 4 : 8);
            const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
            double value;
            if (length == 4) {
                const uint32_t bits = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
                float f;
                std::memcpy(&f, &bits, 4);
                value = f;
            } else {
                uint64_t bits = 0;
                for (int i = 0; i < 8; ++i)
                    bits = (bits << 8) | p[i];
                std::memcpy(&value, &bits, 8);
            }
            if (std::isfinite(value) && value > 0)
                _duration = value;
        }
        _reader.seek(child.end);
    }
}

QCoro::Task<void> MkvWalk::tracksBody(const EbmlElement &tracks)
{
    while (_reader.position() < tracks.end) {
        const EbmlElement child = co_await next(tracks.end);
        if (child.id == id::trackEntry)
            co_await entry(child);
        _reader.seek(child.end);
    }
}

QCoro::Task<void> MkvWalk::entry(const EbmlElement &entry)
{
    std::optional<uint64_t> type;
    std::optional<uint64_t> number;
    std::vector<FrameDecoding> decodings;
    QString skipReason;
    std::optional<QString> codec;
    std::optional<QString> name;
    std::optional<QString> language;
    // FlagDefault defaults to 1 in Matroska, and muxers leave it out for default tracks.
    bool isDefault = true;
    while (_reader.position() < entry.end) {
        const EbmlElement child = co_await next(entry.end);
        switch (child.id) {
        case id::trackType:
            type = co_await _reader.uint(child.dataSize());
            break;
        case id::trackNumber:
            number = co_await _reader.uint(child.dataSize());
            break;
        case id::flagDefault:
            isDefault = (co_await _reader.uint(child.dataSize())) != 0;
            break;
        case id::codecId:
            codec = co_await string(child);
            break;
        case id::contentEncodings:
            skipReason = co_await encodings(child, decodings);
            break;
        case id::name:
            name = co_await string(child);
            break;
        case id::language:
        case id::languageBcp47: {
            QString value = co_await string(child);
            if (!language)
                language = std::move(value);
            break;
        }
        default:
            break;
        }
        _reader.seek(child.end);
    }
    const std::optional<TextFormat> format = formatOf(codec);
    if (type != uint64_t(kSubtitleTrackType) || !number || *number == 0
        || *number > uint64_t(std::numeric_limits<int64_t>::max()) || !format)
        co_return;
    if (!language)
        language = QString::fromUtf16(kDefaultLanguage);
    Track track{int64_t(*number), *format, language, name, isDefault, {}, std::move(decodings), std::move(skipReason)};
    if (Track *earlier = textTrack(int64_t(*number))) {
        *earlier = std::move(track); // a repeated number replaces the earlier entry in its place
        co_return;
    }
    _tracks.push_back(std::move(track));
    if (int(_tracks.size()) > MkvLimits::maxTextTracks)
        fail("mkv_budget", entry.start);
}

QCoro::Task<QString> MkvWalk::encodings(const EbmlElement &encodings, std::vector<FrameDecoding> &decodings)
{
    struct Step {
        uint64_t order = 0;
        uint64_t scope = kEncodingScopeFrames;
        uint64_t type = 0;
        FrameDecoding decoding;
        bool encrypted = false;
    };
    std::vector<Step> steps;
    while (_reader.position() < encodings.end) {
        const EbmlElement encoding = co_await next(encodings.end);
        if (encoding.id == id::contentEncoding) {
            Step step;
            while (_reader.position() < encoding.end) {
                const EbmlElement child = co_await next(encoding.end);
                switch (child.id) {
                case id::contentEncodingOrder:
                    step.order = co_await _reader.uint(child.dataSize());
                    break;
                case id::contentEncodingScope:
                    step.scope = co_await _reader.uint(child.dataSize());
                    break;
                case id::contentEncodingType:
                    step.type = co_await _reader.uint(child.dataSize());
                    break;
                case id::contentEncryption:
                    step.encrypted = true;
                    break;
                case id::contentCompression:
                    while (_reader.position() < child.end) {
                        const EbmlElement part = co_await next(child.end);
                        if (part.id == id::contentCompAlgo) {
                            step.decoding.algo = co_await _reader.uint(part.dataSize());
                        } else if (part.id == id::contentCompSettings) {
                            if (part.dataSize() > MkvLimits::maxStringBytes)
                                fail("mkv_budget", part.start);
                            step.decoding.strippedHeader = co_await _reader.bytes(part.dataSize());
                        }
                        _reader.seek(part.end);
                    }
                    break;
                default:
                    break;
                }
                _reader.seek(child.end);
            }
            steps.push_back(std::move(step));
        }
        _reader.seek(encoding.end);
    }
    // Undone from the highest order down, as they were applied from the lowest up.
    std::stable_sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) { return a.order > b.order; });
    for (Step &step : steps) {
        if (step.type == kEncodingTypeEncryption || step.encrypted)
            co_return QStringLiteral("mkv_encrypted");
        if ((step.scope & kEncodingScopeFrames) == 0)
            continue; // codec data only: the frames are as written
        if (step.type != 0 || (step.decoding.algo != kZlibAlgo && step.decoding.algo != kHeaderStrippingAlgo))
            co_return QStringLiteral("mkv_encoding_unsupported");
        decodings.push_back(std::move(step.decoding));
        if (int(decodings.size()) > MkvLimits::maxContentEncodings)
            fail("mkv_budget", encodings.start);
    }
    co_return QString();
}

std::optional<QByteArray> MkvWalk::decodeFrame(const Track &track, QByteArray frame, int64_t offset)
{
    for (size_t i = 0; i < track.decodings.size(); ++i) {
        const FrameDecoding &decoding = track.decodings[i];
        if (decoding.algo == kHeaderStrippingAlgo) {
            frame.prepend(decoding.strippedHeader);
        } else {
            std::optional<QByteArray> inflated = inflateFrame(frame, MkvLimits::maxFrameBytes, offset);
            if (!inflated)
                return std::nullopt;
            frame = std::move(*inflated);
            // What the last inflating layer gives is counted as kept text by the caller.
            const bool inflatedAgain
                = std::any_of(track.decodings.begin() + qsizetype(i) + 1, track.decodings.end(),
                              [](const FrameDecoding &later) { return later.algo == kZlibAlgo; });
            if (inflatedAgain) {
                _keptTextBytes += frame.size();
                if (_keptTextBytes > MkvLimits::maxKeptTextBytes)
                    fail("mkv_budget", offset);
            }
        }
    }
    if (frame.size() > MkvLimits::maxFrameBytes)
        fail("mkv_budget", offset);
    return frame;
}

QCoro::Task<uint64_t> MkvWalk::firstClusterTime(int64_t dataStart, int64_t end)
{
    // A file cut from a broadcast starts at that broadcast's clock; players show time from the
    // first cluster on. Its Timecode comes first in practice, so this is a read or two.
    _reader.seek(dataStart);
    while (_reader.position() < end) {
        const EbmlElement child = co_await next(end);
        if (child.id == id::timecode)
            co_return co_await _reader.uint(child.dataSize());
        _reader.seek(child.end);
    }
    co_return uint64_t(0);
}

QCoro::Task<void> MkvWalk::clusterBody(int64_t clusterEnd)
{
    uint64_t clusterTime = 0;
    while (_reader.position() < clusterEnd) {
        const EbmlElement child = co_await next(clusterEnd);
        if (child.id == id::timecode) {
            clusterTime = co_await _reader.uint(child.dataSize());
        } else if (child.id == id::simpleBlock) {
            co_await takeFrame(child, clusterTime, std::nullopt);
        } else if (child.id == id::blockGroup) {
            std::optional<EbmlElement> block;
            std::optional<uint64_t> duration;
            while (_reader.position() < child.end) {
                const EbmlElement part = co_await next(child.end);
                if (part.id == id::blockDuration)
                    duration = co_await _reader.uint(part.dataSize());
                else if (part.id == id::block)
                    block = part;
                _reader.seek(part.end);
            }
            if (block) {
                _reader.seek(block->dataStart);
                co_await takeFrame(*block, clusterTime, duration);
            }
        }
        _reader.seek(child.end);
    }
}

// Ticks to milliseconds in floating point, halves away from zero.
double atMs(double ticks, uint64_t scale)
{
    return std::round(ticks * double(scale) / 1000000.0);
}

QCoro::Task<void> MkvWalk::takeFrame(const EbmlElement &block, uint64_t clusterTime, std::optional<uint64_t> duration)
{
    const EbmlVint trackNumber = co_await _reader.vint(true);
    const int16_t relative = co_await _reader.int16();
    const uint8_t flags = co_await _reader.byte();
    const int lacing = (flags >> 1) & 3;
    const int64_t frameSize = block.end - _reader.position();

    Track *track = trackNumber.value <= uint64_t(std::numeric_limits<int64_t>::max())
        ? textTrack(int64_t(trackNumber.value))
        : nullptr;
    if (!track || !track->skipReason.isEmpty())
        co_return;
    if (lacing != 0)
        fail("mkv_text_lacing_unsupported", block.start);
    if (frameSize < 0)
        fail("mkv_index_invalid", block.start);
    if (frameSize == 0)
        co_return;
    if (frameSize > MkvLimits::maxFrameBytes || _textBytes + frameSize > MkvLimits::maxTextBytes)
        fail("mkv_budget", block.start);
    _textBytes += frameSize;

    const int64_t frameAt = _reader.position();
    QByteArray frame = co_await _reader.bytes(frameSize);
    // `track` stays valid across the read: no track is added once clusters are visited.
    if (!track->decodings.empty()) {
        std::optional<QByteArray> decodedFrame = decodeFrame(*track, std::move(frame), frameAt);
        if (!decodedFrame) {
            // A frame that does not inflate leaves this track unreadable, not the file.
            track->skipReason = QStringLiteral("mkv_encoding_invalid");
            track->events.clear();
            co_return;
        }
        frame = std::move(*decodedFrame);
    }
    _keptTextBytes += frame.size();
    if (_keptTextBytes > MkvLimits::maxKeptTextBytes)
        fail("mkv_budget", block.start);
    const QString decoded = decodeUtf8Strict(frame, frameAt);
    const QString text
        = (track->format == TextFormat::ass || track->format == TextFormat::ssa) ? assText(decoded) : decoded;

    const double startMs = atMs(double(clusterTime) - double(_startTicks) + relative, _timecodeScale);
    if (!(startMs >= 0 && startMs <= double(MkvLimits::maxStartMs)) || ecma::isBlank(text))
        co_return;
    Event event{int64_t(startMs), text, std::nullopt};
    // Durations are unsigned: the largest ones reach past any media, never below zero.
    if (duration)
        event.durationMs = saturate(atMs(double(*duration), _timecodeScale));
    track->events.push_back(std::move(event));
    if (int64_t(track->events.size()) > MkvLimits::maxEventsPerTrack || ++_events > MkvLimits::maxEventsPerFile)
        fail("mkv_budget", block.start);
}

std::vector<EmbeddedTextTrack> MkvWalk::finish() const
{
    std::optional<int64_t> fileMs;
    if (_duration)
        fileMs = saturate(atMs(*_duration, _timecodeScale));
    std::vector<EmbeddedTextTrack> out;
    for (const Track &track : _tracks) {
        if (!track.skipReason.isEmpty()) {
            if (_skipped)
                _skipped->push_back({track.number, track.skipReason});
            continue;
        }
        std::vector<const Event *> events;
        events.reserve(track.events.size());
        for (const Event &e : track.events)
            events.push_back(&e);
        std::stable_sort(events.begin(), events.end(),
                         [](const Event *a, const Event *b) { return a->startMs < b->startMs; });

        EmbeddedTextTrack result{track.number, track.language, track.name, track.isDefault, {}};
        std::optional<int64_t> nextLater;
        std::vector<std::optional<int64_t>> nextStarts(events.size());
        for (size_t i = events.size(); i-- > 0;) {
            nextStarts[i] = nextLater;
            if (i == 0 || events[i - 1]->startMs != events[i]->startMs)
                nextLater = events[i]->startMs;
        }
        for (size_t i = 0; i < events.size(); ++i) {
            const Event &e = *events[i];
            int64_t end;
            if (e.durationMs) {
                end = addSaturated(e.startMs, *e.durationMs);
            } else {
                const std::optional<int64_t> &next = nextStarts[i];
                end = next ? *next : (fileMs ? *fileMs : e.startMs + kLastCueMaxMs);
                end = std::clamp(end, e.startMs, e.startMs + (next ? kNextCueMaxMs : kLastCueMaxMs));
            }
            const QString text = cleanCueText(e.text);
            if (text.isEmpty())
                continue;
            if (end < e.startMs + kMinCueMs)
                end = e.startMs + kMinCueMs;
            result.cues.push_back({e.startMs, end, text});
        }
        if (!result.cues.empty())
            out.push_back(std::move(result));
    }
    return out;
}

QCoro::Task<std::vector<EmbeddedTextTrack>> MkvWalk::run()
{
    const int64_t size = _reader.size();
    const EbmlElement header = co_await next(size);
    if (header.id != id::ebmlHeader)
        fail("mkv_metadata_invalid", header.start);
    _reader.seek(header.end);

    std::optional<EbmlElement> segment;
    int skipped = 0;
    while (_reader.position() < size && skipped < MkvLimits::maxSkipsBeforeSegment) {
        const EbmlElement e = co_await next(size);
        if (e.id == id::void_ || e.id == id::crc32) {
            ++skipped;
            _reader.seek(e.end);
            continue;
        }
        if (e.id != id::segment)
            fail("mkv_metadata_invalid", e.start);
        segment = e;
        break;
    }
    if (!segment)
        fail("mkv_metadata_invalid", _reader.position());

    bool tracksSeen = false;
    while (_reader.position() < segment->end) {
        const EbmlElement child = co_await next(segment->end);
        if (child.id == id::info) {
            co_await info(child);
        } else if (child.id == id::tracks) {
            co_await tracksBody(child);
            tracksSeen = true;
        } else if (child.id == id::cluster) {
            // Track headers first and no text track among them: nothing in any cluster matters.
            if (tracksSeen && _tracks.empty())
                co_return {};
            if (child.unknownSize)
                fail("mkv_unknown_size", child.start);
            _clusters.emplace_back(child.dataStart, child.end);
            if (int64_t(_clusters.size()) > _maxClusters)
                fail("mkv_budget", child.start);
        }
        _reader.seek(child.end);
    }
    if (_tracks.empty())
        co_return {};
    if (!_clusters.empty())
        _startTicks = co_await firstClusterTime(_clusters.front().first, _clusters.front().second);
    for (const auto &[dataStart, end] : _clusters) {
        _reader.seek(dataStart);
        co_await clusterBody(end);
    }
    co_return finish();
}

} // namespace

QCoro::Task<std::vector<EmbeddedTextTrack>>
readMkvTextTracks(ByteRangeSource &source, std::optional<int64_t> maxClusters, std::vector<SkippedTextTrack> *skipped)
{
    MkvWalk walk(source, maxClusters, skipped);
    co_return co_await walk.run();
}

} // namespace vx
