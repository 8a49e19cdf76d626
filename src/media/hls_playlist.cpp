/*
 * Reads playlist text into either a list of stream variants or a list of timed segments, then
 * classifies the one or picks an address from the other. parseHlsPlaylist walks the text once and
 * fills a master and a media record side by side; tags leave pending values behind, which a later
 * address line takes up. Addresses go through _absolute, and durations, bandwidths and byte ranges
 * through the small number readers. A refused segment or map does not stop the walk but sets
 * `invalid`, which hlsMediaFormat weighs against the other flags in a fixed order.
 */
#include "src/media/hls_playlist.h"

#include "base/ecma_text.h"

#include <QUrl>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace vx {

namespace {

// Lower-case letters are outside the set, so hlsAttributes steps over them: `aB=1` yields the name
// `B`.
bool isAttributeNameChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-';
}

// readDigits subtracts '0' from whatever passes here, so digits of other scripts must not get
// through.
bool isAsciiDigit(QChar c)
{
    return ecma::isDigit(c.unicode());
}

// Length of the leading decimal number `[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?` of `text`; 0 when
// none starts there.
qsizetype numberPrefixLength(QStringView text)
{
    // `i` moves past a part only once that part is known to belong to the number. "9.5,title"
    // gives 3, "10." gives 3 because the fraction may be empty, and a lone sign gives 0.
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    const qsizetype intStart = i;
    while (i < n && isAsciiDigit(text[i]))
        ++i;
    const bool haveInt = i > intStart;
    if (haveInt) {
        if (i < n && text[i] == u'.') {
            ++i;
            while (i < n && isAsciiDigit(text[i]))
                ++i;
        }
    } else {
        // Without integer digits the point needs a digit after it, so "." is no number while ".5"
        // has length 2.
        if (i + 1 < n && text[i] == u'.' && isAsciiDigit(text[i + 1])) {
            i += 2;
            while (i < n && isAsciiDigit(text[i]))
                ++i;
        } else {
            return 0;
        }
    }
    // The exponent is scanned ahead with `j` and taken only if it has a digit: "5e+3" gives 4, but
    // "5e" gives 1 and leaves the letter to the caller.
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype j = i + 1;
        if (j < n && (text[j] == u'+' || text[j] == u'-'))
            ++j;
        const qsizetype expStart = j;
        while (j < n && isAsciiDigit(text[j]))
            ++j;
        if (j > expStart)
            i = j;
    }
    return i;
}

// The value of a decimal number text matched above; NaN when it does not fit a double.
double readNumber(QStringView number)
{
    // std::from_chars ignores the locale, so a decimal comma setting cannot change the result. The
    // pointer check demands that the whole text was used up, and an out-of-range value comes back
    // as an error and so as NaN.
    const std::string ascii = ecma::decimalForParsing(number);
    double value = 0;
    const auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size())
        return std::numeric_limits<double>::quiet_NaN();
    return value;
}

// "#EXTINF:" durations: the number at the start (white space before it allowed), else NaN.
double leadingNumber(QStringView text)
{
    // "9.009,Title" gives 9.009. The NaN of a text without a number is later refused by the
    // isfinite test in parseHlsPlaylist, which marks the playlist invalid.
    const QStringView rest = ecma::trimmedLeft(text);
    const qsizetype length = numberPrefixLength(rest);
    return length == 0 ? std::numeric_limits<double>::quiet_NaN() : readNumber(rest.left(length));
}

// A whole text that is a decimal number, else 0.
double wholeNumberOrZero(QStringView text)
{
    // The prefix must cover the whole text: "1280000" is read, while "1280000bps" gives 0 rather
    // than its leading digits.
    const qsizetype length = numberPrefixLength(text);
    if (length == 0 || length != text.size())
        return 0;
    const double value = readNumber(text);
    return std::isfinite(value) ? value : 0;
}

std::optional<int64_t> readDigits(QStringView digits)
{
    if (digits.isEmpty())
        return std::nullopt;
    int64_t value = 0;
    for (const QChar c : digits) {
        if (!isAsciiDigit(c))
            return std::nullopt;
        const int d = c.unicode() - u'0';
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a 7 still fits and gives the int64 maximum, while an 8 is refused.
        if (value > (std::numeric_limits<int64_t>::max() - d) / 10)
            return std::nullopt; // a range past any real file
        value = value * 10 + d;
    }
    return value;
}

// Bytes from `start` up to but not including `end`. byteRange makes only non-empty ones whose end
// fits an int64.
struct Range {
    int64_t start = 0;
    int64_t end = 0;
    friend bool operator==(const Range &, const Range &) = default;
};

// "<length>[@<offset>]"; without an offset the default one applies, which must exist.
std::optional<Range> byteRange(QStringView text, std::optional<int64_t> defaultOffset)
{
    // "1000@500" gives 500 to 1500; "1000" with a default offset of 1500 gives 1500 to 2500.
    const qsizetype at = text.indexOf(u'@');
    const std::optional<int64_t> length = readDigits(at < 0 ? text : text.left(at));
    if (!length || *length <= 0)
        return std::nullopt;
    std::optional<int64_t> offset = defaultOffset;
    // An unreadable offset after "@" refuses the range; it does not fall back to the default.
    if (at >= 0) {
        offset = readDigits(text.mid(at + 1));
        if (!offset)
            return std::nullopt;
    }
    // Comparing against the maximum minus the length keeps the sum on the next step from
    // overflowing.
    if (!offset || *offset < 0 || *offset > std::numeric_limits<int64_t>::max() - *length)
        return std::nullopt;
    return Range{*offset, *offset + *length};
}

bool startsWith(QStringView line, QLatin1String prefix)
{
    return line.startsWith(prefix);
}

// Keeps a missing attribute (none) apart from one that is present but empty.
std::optional<QString> attribute(const std::map<QString, QString> &attributes, const char *name)
{
    const auto it = attributes.find(QString::fromLatin1(name));
    if (it == attributes.end())
        return std::nullopt;
    return it->second;
}

// One initialisation map line, kept so that the next one can be compared with it by address and
// range.
struct Map {
    std::optional<QString> uri;
    std::optional<Range> range;
    friend bool operator==(const Map &, const Map &) = default;
};

} // namespace

std::optional<QString> _absolute(const QString &reference, const QString &playlistAddress)
{
    const QUrl base(playlistAddress);
    const QUrl relative(reference);
    if (!base.isValid() || !relative.isValid())
        return std::nullopt;
    // The checks below look at the resolved address, not at the reference, because an absolute
    // reference replaces the playlist's scheme, host and user information.
    const QUrl url = base.resolved(relative);
    if (!url.isValid() || !url.userInfo().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    const bool gateway = scheme == QLatin1String("http")
        && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost"));
    if (scheme != QLatin1String("https") && !gateway)
        return std::nullopt;
    if (host.isEmpty())
        return std::nullopt;
    // One fully encoded form lets parseHlsPlaylist compare addresses as plain text when it looks
    // for a repeated map or a continued byte range.
    return url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

std::map<QString, QString> hlsAttributes(QStringView text)
{
    std::map<QString, QString> out;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        // Separators such as commas and spaces are skipped here, one character at a time.
        if (!isAttributeNameChar(text[i])) {
            ++i;
            continue;
        }
        qsizetype nameEnd = i;
        while (nameEnd < n && isAttributeNameChar(text[nameEnd]))
            ++nameEnd;
        // No "=" after the run: no match can start anywhere inside it either.
        if (nameEnd >= n || text[nameEnd] != u'=') {
            i = nameEnd;
            continue;
        }
        const qsizetype valueStart = nameEnd + 1;
        // A quoted value runs to its closing quote, so `AUDIO="a,b"` keeps its comma. Without a
        // closing quote the value ends at the next comma instead: `URI="a,B=1` gives `a` for URI
        // and then `1` for B.
        qsizetype valueEnd = -1;
        if (valueStart < n && text[valueStart] == u'"') {
            const qsizetype close = text.indexOf(u'"', valueStart + 1);
            if (close >= 0)
                valueEnd = close + 1;
        }
        if (valueEnd < 0) {
            valueEnd = valueStart;
            while (valueEnd < n && text[valueEnd] != u',')
                ++valueEnd;
        }
        QStringView value = text.mid(valueStart, valueEnd - valueStart);
        if (value.startsWith(u'"'))
            value = value.mid(1);
        if (value.endsWith(u'"'))
            value.chop(1);
        out[text.mid(i, nameEnd - i).toString()] = value.toString();
        i = valueEnd;
    }
    return out;
}

std::optional<HlsPlaylist> parseHlsPlaylist(QStringView text, const QString &address)
{
    if (text.size() > kHlsPlaylistLimit)
        return std::nullopt;
    if (text.startsWith(QChar(0xFEFF)))
        text = text.mid(1);

    // Both records are filled because the kind of playlist is known only at the end of the text.
    HlsMaster master;
    HlsMedia media;
    std::optional<std::map<QString, QString>> pendingStream;
    // A flag beside the value: NaN is a pending duration too (a non-numeric one).
    bool durationPending = false;
    double pendingDuration = 0;
    std::optional<QStringView> pendingRange;
    std::optional<Map> previousMap;
    int mapCount = 0;
    // Points into media.segments, so it has to be set again after each push_back, which may move
    // the elements.
    const HlsSegment *previous = nullptr;
    bool first = true;

    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype lineEnd = text.indexOf(u'\n', pos);
        const qsizetype next = lineEnd < 0 ? text.size() : lineEnd + 1;
        if (lineEnd < 0)
            lineEnd = text.size();
        const QStringView line = ecma::trimmed(text.mid(pos, lineEnd - pos));
        pos = next;
        if (line.isEmpty())
            continue;
        // The first line that is not blank must be exactly this tag, or the text is no playlist.
        if (first) {
            if (line != QLatin1String("#EXTM3U"))
                return std::nullopt;
            first = false;
            continue;
        }

        if (startsWith(line, QLatin1String("#EXT-X-STREAM-INF:"))) {
            pendingStream = hlsAttributes(line.mid(18));
        } else if (startsWith(line, QLatin1String("#EXT-X-I-FRAME-STREAM-INF:"))) {
            // Trick-play variants are never read.
        } else if (line == QLatin1String("#EXT-X-I-FRAMES-ONLY")) {
            media.iFramesOnly = true;
        } else if (startsWith(line, QLatin1String("#EXT-X-MEDIA:"))) {
            const auto attributes = hlsAttributes(line.mid(13));
            if (attribute(attributes, "TYPE") == QLatin1String("AUDIO")) {
                HlsAudio audio;
                audio.groupId = attribute(attributes, "GROUP-ID").value_or(QString());
                const QString uri = attribute(attributes, "URI").value_or(QString());
                // A refused address leaves the rendition in the list without one;
                // chooseHlsMediaUrl passes over it.
                if (!uri.isEmpty())
                    audio.uri = _absolute(uri, address);
                audio.isDefault = attribute(attributes, "DEFAULT") == QLatin1String("YES");
                master.audios.push_back(std::move(audio));
            }
        } else if (startsWith(line, QLatin1String("#EXTINF:"))) {
            pendingDuration = leadingNumber(line.mid(8));
            durationPending = true;
        } else if (startsWith(line, QLatin1String("#EXT-X-KEY:"))) {
            const QString method = attribute(hlsAttributes(line.mid(11)), "METHOD").value_or(QStringLiteral("NONE"));
            // A later METHOD=NONE does not reset the method, so a playlist that is encrypted in
            // just one stretch still counts as encrypted.
            if (method != QLatin1String("NONE"))
                media.keyMethod = method;
        } else if (startsWith(line, QLatin1String("#EXT-X-MAP:"))) {
            const auto attributes = hlsAttributes(line.mid(11));
            Map map;
            const QString uri = attribute(attributes, "URI").value_or(QString());
            if (!uri.isEmpty())
                map.uri = _absolute(uri, address);
            const QString range = attribute(attributes, "BYTERANGE").value_or(QString());
            bool rangeValid = true;
            if (!range.isEmpty()) {
                // No default offset is passed, so a map's range must name its own.
                map.range = byteRange(range, std::nullopt);
                rangeValid = map.range.has_value();
            }
            if (!map.uri || !rangeValid)
                media.invalid = true;
            // Compared with the map line before it, so repeating the same map after a splice is
            // not a change.
            if (mapCount > 0 && previousMap && !(*previousMap == map))
                media.mapChanged = true;
            previousMap = map;
            ++mapCount;
        } else if (startsWith(line, QLatin1String("#EXT-X-BYTERANGE:"))) {
            pendingRange = line.mid(17);
        } else if (line == QLatin1String("#EXT-X-DISCONTINUITY")) {
            // A discontinuity ahead of the first segment separates nothing, so the first segment
            // has number 0.
            if (!media.segments.empty())
                ++media.discontinuities;
        } else if (line == QLatin1String("#EXT-X-ENDLIST")) {
            media.ended = true;
        } else if (line.startsWith(u'#')) {
            // Tags we do not need.
        } else if (pendingStream) {
            if (const auto uri = _absolute(line.toString(), address)) {
                HlsVariant variant;
                variant.uri = *uri;
                variant.bandwidth = wholeNumberOrZero(
                    ecma::trimmed(attribute(*pendingStream, "BANDWIDTH").value_or(QString())));
                variant.audio = attribute(*pendingStream, "AUDIO");
                master.variants.push_back(std::move(variant));
            }
            // Cleared even when the address was refused: that drops this variant alone, and the
            // next address line is not taken for it.
            pendingStream.reset();
        } else {
            // An address line with no #EXTINF before it is passed over without marking the
            // playlist invalid.
            if (durationPending) {
                const std::optional<QString> uri = _absolute(line.toString(), address);
                std::optional<Range> range;
                bool rangeValid = true;
                if (pendingRange) {
                    // A range without an offset goes on where the last accepted segment ended, if
                    // that has the same address and a range of its own: "1000@0" followed by "500"
                    // gives 1000 to 1500. Otherwise there is no default and the segment is
                    // refused.
                    std::optional<int64_t> defaultOffset;
                    if (previous && uri && previous->uri == *uri)
                        defaultOffset = previous->end;
                    range = byteRange(*pendingRange, defaultOffset);
                    rangeValid = range.has_value();
                }
                const double duration = pendingDuration;
                // The isfinite test catches the NaN of an unreadable duration. Zero is refused
                // too, while exactly kHlsMaxSegmentSeconds still passes.
                if (uri && rangeValid && std::isfinite(duration) && duration > 0 && duration <= kHlsMaxSegmentSeconds) {
                    if (int(media.segments.size()) >= kHlsMaxSegments)
                        return std::nullopt;
                    HlsSegment segment;
                    segment.uri = *uri;
                    segment.duration = duration;
                    segment.discontinuitySequence = media.discontinuities;
                    if (range) {
                        segment.start = range->start;
                        segment.end = range->end;
                    }
                    media.segments.push_back(std::move(segment));
                    previous = &media.segments.back();
                } else {
                    media.invalid = true;
                }
                pendingRange.reset();
            }
            durationPending = false;
        }
    }
    if (first)
        return std::nullopt;

    media.hasMap = mapCount > 0;
    // One accepted variant makes the text a master, whatever segments were read beside it.
    if (!master.variants.empty())
        return HlsPlaylist{std::move(master)};
    // A playlist whose segments were all refused is still returned, so that hlsMediaFormat can
    // give it a kind.
    if (media.segments.empty() && !media.invalid)
        return std::nullopt;
    return HlsPlaylist{std::move(media)};
}

QString hlsMediaFormat(const HlsMedia &media)
{
    // The first match wins, so the order matters: an encrypted live playlist is reported as
    // "hls_aes128" or "hls_drm", not "hls_live".
    if (media.keyMethod == QLatin1String("AES-128"))
        return QStringLiteral("hls_aes128");
    if (media.keyMethod != QLatin1String("NONE"))
        return QStringLiteral("hls_drm");
    if (!media.ended)
        return QStringLiteral("hls_live");
    if (media.invalid)
        return QStringLiteral("hls_invalid");
    if (media.iFramesOnly)
        return QStringLiteral("hls_iframes");
    // Transport-stream segments survive a few splices; fragmented MP4 needs one clean timeline.
    constexpr int kTsDiscontinuityLimit = 8;
    // Eight discontinuities still give "hls_ts", the ninth "hls_discontinuity".
    if (!media.hasMap)
        return media.discontinuities <= kTsDiscontinuityLimit ? QStringLiteral("hls_ts")
                                                               : QStringLiteral("hls_discontinuity");
    if (media.mapChanged || media.discontinuities > 0)
        return QStringLiteral("hls_discontinuity");
    return QStringLiteral("hls_fmp4");
}

std::optional<QString> chooseHlsMediaUrl(const HlsMaster &master)
{
    if (master.variants.empty())
        return std::nullopt;
    const HlsVariant *chosen = &master.variants.front();
    for (const HlsVariant &variant : master.variants) {
        // The strict comparison keeps the earliest variant on a tie.
        if (variant.bandwidth < chosen->bandwidth)
            chosen = &variant;
    }
    if (chosen->audio) {
        const HlsAudio *winner = nullptr;
        for (const HlsAudio &audio : master.audios) {
            if (audio.groupId != *chosen->audio || !audio.uri)
                continue;
            // A default rendition ends the search; until one turns up, the first usable rendition
            // holds the place. If the group has none with an address, the variant's own address is
            // returned below.
            if (audio.isDefault) {
                winner = &audio;
                break;
            }
            if (!winner)
                winner = &audio;
        }
        if (winner)
            return winner->uri;
    }
    return chosen->uri;
}

} // namespace vx
