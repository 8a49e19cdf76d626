/*
 * Fetches the subtitle playlists named by a master playlist from a gateway on the local machine
 * and turns the first usable one into a single timed text track. readHlsTextTracks tries the
 * ranked renditions in turn; readHlsVttRendition downloads one rendition's segments with several
 * workers, parses them and merges their cues onto one timeline. Fetches go through fetchBefore,
 * which holds gatewayText to a common deadline, while gatewayText limits each network step by
 * itself. The workers share one SegmentFetch without a lock, so they must resume on the same
 * thread. Passing the deadline ends the search; another failure in a rendition moves on to the
 * next.
 */
#include "src/media/hls_text_tracks.h"

#include "base/ecma_text.h"
#include "base/error_type_name.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/with_timeout.h"
#include "protocol/cue.h"
#include "src/media/media_format_error.h"
#include "src/media/subtitle_file.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace vx {

// The message holds the status alone; the address is kept beside it and does not appear in what().
GatewayHttpError::GatewayHttpError(int status, QUrl url)
    : std::runtime_error("gateway " + std::to_string(status)), _status(status), _url(std::move(url))
{}

namespace {

// Splits at \n, \r or \r\n, and counts \r\n as one break: "a\r\nb" gives "a" and "b". The loop
// runs one step past the last character so that a final line without a break is added too; empty
// text gives one empty line. The views point into `text`, which must outlive them.
std::vector<QStringView> lineViews(QStringView text)
{
    std::vector<QStringView> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'\n' || text[i] == u'\r') {
            lines.push_back(text.mid(start, i - start));
            if (i + 1 < text.size() && text[i] == u'\r' && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    return lines;
}

QString trimmedLine(QStringView line)
{
    return ecma::trimmed(line).toString();
}

// Reads what follows the tag's first colon. A quoted value may hold commas and loses its quotes; a
// repeated name keeps its last value.
std::unordered_map<QString, QString> attributes(const QString &line)
{
    static const QRegularExpression pattern(QStringLiteral(R"re(([A-Z0-9-]+)=("[^"]*"|[^,]*))re"));
    std::unordered_map<QString, QString> out;
    const qsizetype colon = line.indexOf(u':');
    const QString rest = colon < 0 ? QString() : line.mid(colon + 1);
    auto it = pattern.globalMatch(rest);
    while (it.hasNext()) {
        const auto match = it.next();
        QString value = match.captured(2);
        // The size test keeps a value that is one lone quote from counting as both the opening and
        // the closing one.
        if (value.size() > 1 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.mid(1, value.size() - 2);
        out[match.captured(1)] = value;
    }
    return out;
}

std::optional<QString> attribute(const std::unordered_map<QString, QString> &map, const QString &name)
{
    const auto it = map.find(name);
    return it == map.end() ? std::nullopt : std::optional<QString>(it->second);
}

// The part of a language tag before its first hyphen: "en-US" gives "en", and a tag without a
// hyphen stays whole.
QString primary(const QString &tag)
{
    const qsizetype dash = tag.indexOf(u'-');
    return dash < 0 ? tag : tag.left(dash);
}

std::shared_ptr<HttpClient> makeClientOrDefault(const HlsClientFactory &makeClient)
{
    // gatewayText closes the client when it finishes, so a factory must hand out one that nobody
    // else still needs.
    return makeClient ? makeClient() : std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
}

// Tasks that keep their object alive: a step abandoned at its time-out runs on to its end and
// must not outlive the client or the body it reads.
QCoro::Task<HttpReply> sendHolding(std::shared_ptr<HttpClient> client, HttpRequest request)
{
    auto sending = client->send(std::move(request));
    co_return co_await std::move(sending);
}

QCoro::Task<std::optional<QByteArray>> nextHolding(std::shared_ptr<HttpBodyStream> body)
{
    auto next = body->next();
    co_return co_await std::move(next);
}

template<typename T>
QCoro::Task<T> stepWithin(QCoro::Task<T> task, std::chrono::milliseconds timeout, AbortSignal &abort)
{
    // withTimeout only stops waiting and leaves the step running, so the abort signal is what
    // tells the request itself to stop. The time-out then goes on as GatewayTextTimeout, which
    // callers can tell from a passed deadline.
    try {
        co_return co_await withTimeout(std::move(task), timeout);
    } catch (const TimeoutError &) {
        abort.abort();
        throw GatewayTextTimeout();
    }
}

bool asciiDigits(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

[[noreturn]] void timestampMapInvalid()
{
    throw MediaFormatError("segment_timestamp_map");
}

// The offset of an X-TIMESTAMP-MAP value in ms: MPEGTS in 90 kHz ticks minus LOCAL.
int64_t timestampMapOffset(const QString &value)
{
    std::optional<QString> mpegts;
    std::optional<QString> local;
    for (const QString &part : value.split(u',')) {
        // Splitting at the first colon leaves the colons inside the LOCAL time alone. The two keys
        // may come in either order, and parts with other keys are ignored.
        const qsizetype colon = part.indexOf(u':');
        if (colon < 0)
            continue;
        const QString key = ecma::trimmed(QStringView(part).left(colon)).toString();
        const QString val = ecma::trimmed(QStringView(part).mid(colon + 1)).toString();
        if (key == u"MPEGTS")
            mpegts = val;
        else if (key == u"LOCAL")
            local = val;
    }
    if (!mpegts || !local)
        timestampMapInvalid();
    // A negative number reads as one and is then refused; 18 digits keep the value in range.
    const QStringView ticksText = mpegts->startsWith(u'-') ? QStringView(*mpegts).mid(1) : QStringView(*mpegts);
    if (!asciiDigits(ticksText) || ticksText.size() > 18 || mpegts->startsWith(u'-'))
        timestampMapInvalid();
    const int64_t ticks = ticksText.toLongLong();
    // Hours are optional, but minutes, seconds and three-digit milliseconds are required:
    // "00:04.000" and "00:00:04.000" both give 4000 ms.
    static const QRegularExpression localPattern(QStringLiteral(R"(^(?:([0-9]+):)?([0-9]{2}):([0-9]{2})\.([0-9]{3})$)"));
    const auto match = localPattern.match(*local);
    // At most nine hour digits keep the millisecond product below well within an int64.
    if (!match.hasMatch() || match.capturedLength(1) > 9)
        timestampMapInvalid();
    const int64_t hours = match.capturedLength(1) > 0 ? match.captured(1).toLongLong() : 0;
    const int64_t localMs = ((hours * 60 + match.captured(2).toLongLong()) * 60 + match.captured(3).toLongLong()) * 1000
        + match.captured(4).toLongLong();
    // 90 ticks make one millisecond: MPEGTS 900000 with LOCAL 00:00:04.000 gives 10000 - 4000 =
    // 6000. The result is negative when the local time is the larger.
    return ticks / 90 - localMs;
}

// The state the segment workers share. `next` is the first address nobody has taken, `chars` the
// text length summed over the finished segments, and `failure` the first error, which stops
// further segments from being taken. `texts` must have the length of `addresses` before a worker
// starts, because workers write to it by index.
struct SegmentFetch {
    std::vector<QUrl> addresses;
    std::vector<QString> texts;
    size_t next = 0;
    int64_t chars = 0;
    std::exception_ptr failure;
};

void checkDeadline(Clock &clock, int64_t deadlineMs)
{
    // Reaching the deadline exactly counts as having passed it.
    if (clock.monotonicMs() >= deadlineMs)
        throw HlsTextDeadline();
}

// `_fetchBefore`: the gateway fetch, bounded by the time left until the deadline.
QCoro::Task<QString> fetchBefore(QUrl uri, int64_t deadlineMs, const HlsTextEnv &env)
{
    Clock &clock = env.clockRef();
    // Checked first, so that no request is started once the deadline has passed.
    checkDeadline(clock, deadlineMs);
    // Lets the deadline reach into gatewayText, which passes the signal on to its own request.
    // Without it a fetch abandoned here would run on in the background.
    auto cancel = std::make_shared<AbortSignal>();
    auto fetching = gatewayText(std::move(uri), kHlsTextMaxResponseBytes, kHlsTextStepTimeout, env.makeClient, cancel);
    try {
        co_return co_await withTimeout(std::move(fetching), std::chrono::milliseconds(deadlineMs - clock.monotonicMs()),
                                       clock);
    } catch (const TimeoutError &) {
        cancel->abort();
        throw HlsTextDeadline();
    }
}

// `env` is taken by value because fetchBefore holds only a reference to it across its waits; the
// copy in this coroutine's frame lives long enough.
QCoro::Task<void> segmentWorker(std::shared_ptr<SegmentFetch> shared, int64_t deadlineMs, HlsTextEnv env)
{
    while (!shared->failure && shared->next < shared->addresses.size()) {
        // The index is claimed before the first wait, so no two workers fetch the same segment.
        const size_t index = shared->next++;
        try {
            const QUrl address = hlsExtractAddress(shared->addresses[index]);
            auto fetching = fetchBefore(address, deadlineMs, env);
            QString text = co_await std::move(fetching);
            shared->chars += text.size();
            // The budget covers the rendition as a whole, not one segment, so the worker that
            // crosses it fails the rendition for the others too.
            if (shared->chars > kHlsTextMaxChars)
                throw MediaFormatError("track_budget");
            // Stored under the segment's own index, so the texts stay in playlist order whichever
            // download ends first.
            shared->texts[index] = std::move(text);
        } catch (...) {
            // The first failure is kept. The other workers finish the fetch they are in and then
            // leave their loops.
            if (!shared->failure)
                shared->failure = std::current_exception();
            co_return;
        }
    }
}

} // namespace

QUrl hlsExtractAddress(const QUrl &uri, bool subtitles)
{
    QUrl url = uri;
    QUrlQuery query(url);
    // Removed before it is added, so an address that already carries the parameter ends up with
    // one value and not two.
    query.removeAllQueryItems(QStringLiteral("client"));
    query.addQueryItem(QStringLiteral("client"), QStringLiteral("extract"));
    if (subtitles) {
        query.removeAllQueryItems(QStringLiteral("subtitles"));
        query.addQueryItem(QStringLiteral("subtitles"), QStringLiteral("1"));
    }
    url.setQuery(query);
    return url;
}

QCoro::Task<QString> gatewayText(QUrl uri, int64_t limit, std::chrono::milliseconds timeout,
                                 HlsClientFactory makeClient, std::shared_ptr<AbortSignal> cancel)
{
    // Playlists can name other hosts, so the address is checked here, before a client is made. The
    // exception reaches readHlsTextTracks as a failed rendition when it comes from a segment or
    // rendition address.
    const QString host = uri.host();
    if (host != u"127.0.0.1" && host != u"localhost")
        throw std::invalid_argument("not a gateway url");
    std::shared_ptr<HttpClient> client = makeClientOrDefault(makeClient);
    // The fetch has a signal of its own, linked to the caller's. It is fired at the end of every
    // fetch, successful or not, which must not touch the caller's signal.
    auto abort = std::make_shared<AbortSignal>();
    const int subscription = cancel ? cancel->subscribe([abort] { abort->abort(); }) : 0;
    std::exception_ptr failure;
    QString text;
    try {
        HttpRequest request;
        request.url = uri;
        request.abort = abort;
        auto sending = sendHolding(client, std::move(request));
        // The timeout applies to each step and starts afresh with each chunk, so a long body may
        // take longer than it in total; the overall bound comes from fetchBefore.
        HttpReply reply = co_await stepWithin(std::move(sending), timeout, *abort);
        std::shared_ptr<HttpBodyStream> body(std::move(reply.body));
        const bool ok = reply.status >= 200 && reply.status <= 299;
        QByteArray bytes;
        // A reply without a body skips the loop and gives empty text.
        while (body) {
            auto next = nextHolding(body);
            const std::optional<QByteArray> chunk = co_await stepWithin(std::move(next), timeout, *abort);
            if (!chunk)
                break;
            bytes += *chunk;
            if (bytes.size() > limit) {
                // Past the limit a refused body is dropped unread; a wanted one is over budget.
                if (!ok)
                    break;
                throw MediaFormatError("track_budget");
            }
        }
        // Tested after the body, so a refused reply is read to its end or to the limit before the
        // error is thrown.
        if (!ok)
            throw GatewayHttpError(reply.status, uri);
        // Decoded once the whole body is there, because a multi-byte character may be split
        // between two chunks.
        text = QString::fromUtf8(bytes);
    } catch (...) {
        // Held back instead of thrown on, so that the cleanup below runs on failure as well as on
        // success.
        failure = std::current_exception();
    }
    // Unsubscribed first, so that a later cancel by the caller no longer reaches this fetch.
    if (cancel)
        cancel->unsubscribe(subscription);
    // Forcibly: nothing of this fetch may linger in a connection pool after it returns.
    abort->abort();
    client->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return text;
}

std::vector<HlsSubtitleRendition> hlsSubtitleRenditions(const QString &text, const QUrl &master,
                                                        const std::optional<QString> &declaredLanguage)
{
    // A rendition with its preference, lower being better: 0 for the declared language, 1 for the
    // same primary language, 2 for a default rendition, 3 for the rest.
    struct Ranked {
        HlsSubtitleRendition rendition;
        int rank = 3;
    };
    std::vector<Ranked> ranked;
    std::set<QString> taken;
    const std::optional<QString> declared = normalizeTrackLanguage(declaredLanguage);
    for (QStringView raw : lineViews(text)) {
        const QString line = trimmedLine(raw);
        if (!line.startsWith(u"#EXT-X-MEDIA:"))
            continue;
        const auto attrs = attributes(line);
        if (attribute(attrs, QStringLiteral("TYPE")) != u"SUBTITLES")
            continue;
        if (attribute(attrs, QStringLiteral("FORCED")) == u"YES")
            continue;
        const std::optional<QString> uri = attribute(attrs, QStringLiteral("URI"));
        if (!uri || uri->isEmpty())
            continue;
        // Strict mode reports a malformed address instead of repairing it, and one such address
        // fails the whole list rather than its own entry.
        const QUrl relative(*uri, QUrl::StrictMode);
        if (!relative.isValid())
            throw MediaFormatError("rendition_uri");
        const QUrl resolved = master.resolved(relative);
        if (resolved.scheme() != u"http" && resolved.scheme() != u"https")
            continue;
        // Addresses that differ only in their fragment count as the same, and the first entry
        // wins.
        if (!taken.insert(resolved.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded)).second)
            continue;
        HlsSubtitleRendition rendition;
        rendition.uri = resolved;
        rendition.language = attribute(attrs, QStringLiteral("LANGUAGE"));
        const std::optional<QString> name = attribute(attrs, QStringLiteral("NAME"));
        // toUcs4 counts code points, so a character outside the basic plane counts once and not as
        // two units. A name that is too long is dropped while its rendition stays.
        if (name && name->toUcs4().size() <= kHlsTextMaxNameChars)
            rendition.name = name;
        rendition.isDefault = attribute(attrs, QStringLiteral("DEFAULT")) == u"YES";
        const std::optional<QString> language = normalizeTrackLanguage(rendition.language);
        int rank = 3;
        if (declared && language && *declared == *language)
            rank = 0;
        else if (declared && language && primary(*declared) == primary(*language))
            rank = 1;
        else if (rendition.isDefault)
            rank = 2;
        ranked.push_back({std::move(rendition), rank});
    }
    // A stable sort keeps playlist order within a rank. With "en" declared, a default "fr", an
    // "en-US" and an "en" come out as "en", "en-US", "fr". Sorting before the cut below keeps the
    // best ones when there are too many.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) { return a.rank < b.rank; });
    std::vector<HlsSubtitleRendition> out;
    for (size_t i = 0; i < ranked.size() && int(i) < kHlsTextMaxRenditions; ++i)
        out.push_back(ranked[i].rendition);
    return out;
}

ParsedVttSegment parseVttSegment(QString text)
{
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    // WEBVTT must be followed by the end of the text, a space, a tab or a line break, so "WEBVTTX"
    // is refused. The size tests come first in each branch to keep the indexing in range.
    const bool vtt = text.startsWith(u"WEBVTT")
        && (text.size() == 6 || text[6] == u' ' || text[6] == u'\t' || text[6] == u'\n'
            || (text[6] == u'\r' && text.size() > 7 && text[7] == u'\n'));
    if (!vtt)
        throw MediaFormatError("segment_not_vtt");

    ParsedVttSegment segment;
    // The timestamp map is taken out of the document line and all: an empty line left in its
    // place would end the header there and turn every header line after it into a broken cue.
    QString rest;
    rest.reserve(text.size());
    qsizetype start = 0;
    const qsizetype n = text.size();
    while (start <= n) {
        qsizetype end = start;
        while (end < n && text[end] != u'\n' && text[end] != u'\r')
            ++end;
        qsizetype next = end;
        if (next < n)
            next += (text[next] == u'\r' && next + 1 < n && text[next + 1] == u'\n') ? 2 : 1;
        const QStringView line = QStringView(text).mid(start, end - start);
        if (line.startsWith(u"X-TIMESTAMP-MAP=")) {
            // The first timestamp map sets the offset; later ones are not parsed but are still
            // left out of `rest`.
            if (!segment.offsetMs)
                segment.offsetMs = timestampMapOffset(line.mid(16).toString());
        } else {
            // Copies up to `next`, so the line keeps its own break, be it \n, \r or \r\n.
            rest += QStringView(text).mid(start, next - start);
        }
        if (end >= n)
            break;
        start = next;
    }
    // No cue timing means no cues. The segment still returns its offset, which mergeVttSegments
    // may need as the base.
    if (!rest.contains(u"-->"))
        return segment;
    try {
        segment.cues = parseSubtitleFile(rest);
    } catch (const MediaFormatError &error) {
        // A segment whose cues show nothing is an empty stretch of the rendition, not a fault.
        if (error.code() != u"track_empty")
            throw;
    }
    return segment;
}

std::vector<TimedText> mergeVttSegments(const std::vector<ParsedVttSegment> &segments)
{
    // The first segment that has an offset sets the zero point, even if it holds no cues.
    std::optional<int64_t> base;
    for (const ParsedVttSegment &segment : segments) {
        if (segment.offsetMs) {
            base = segment.offsetMs;
            break;
        }
    }
    std::vector<TimedText> out;
    std::unordered_set<QString> seen;
    for (const ParsedVttSegment &segment : segments) {
        // With offsets of 10000 and 16000 the second segment moves by 6000, so its cue at 1000 ms
        // lands at 7000. A segment without an offset stays where it is, and so does one whose
        // shift is beyond the limit in either direction.
        int64_t shift = segment.offsetMs && base ? *segment.offsetMs - *base : 0;
        if (shift > kHlsTextMaxShiftMs || shift < -kHlsTextMaxShiftMs)
            shift = 0;
        for (const TimedText &cue : segment.cues) {
            TimedText moved{cue.startMs + shift, cue.endMs + shift, cue.text};
            // Built from the shifted times, so a cue repeated in neighbouring segments is
            // recognised as the same one and kept once.
            const QString key = QString::number(moved.startMs) + u'|' + QString::number(moved.endMs) + u'|' + moved.text;
            if (seen.insert(key).second)
                out.push_back(std::move(moved));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const TimedText &a, const TimedText &b) {
        return a.startMs != b.startMs ? a.startMs < b.startMs : a.endMs < b.endMs;
    });
    return out;
}

QCoro::Task<std::vector<TimedText>> readHlsVttRendition(QUrl uri, int64_t deadlineMs, int maxSegments, HlsTextEnv env)
{
    auto fetching = fetchBefore(hlsExtractAddress(uri), deadlineMs, env);
    QString text = co_await std::move(fetching);
    const qsizetype bom = text.indexOf(QChar(0xFEFF));
    if (bom >= 0)
        text.remove(bom, 1);
    if (!ecma::trimmed(QStringView(text)).startsWith(u"#EXTM3U"))
        throw MediaFormatError("rendition_not_hls");
    // Without the end tag the list may still grow, and its cues would be an incomplete track.
    if (!text.contains(u"#EXT-X-ENDLIST"))
        throw MediaFormatError("rendition_live");
    if (text.contains(u"#EXT-X-MAP") || text.contains(u"#EXT-X-KEY:METHOD=AES"))
        throw MediaFormatError("rendition_unsupported");

    auto shared = std::make_shared<SegmentFetch>();
    bool open = false;
    for (QStringView raw : lineViews(text)) {
        const QString line = trimmedLine(raw);
        if (line.startsWith(u"#EXTINF:")) {
            open = true;
            continue;
        }
        // An address counts only after an #EXTINF, and just the first one after it. Tags and blank
        // lines in between leave `open` set.
        if (line.isEmpty() || line.startsWith(u'#') || !open)
            continue;
        // Resolved against the rendition's own address; the worker adds the extract parameter
        // afterwards.
        shared->addresses.push_back(uri.resolved(QUrl(line)));
        open = false;
    }
    if (shared->addresses.empty())
        throw MediaFormatError("rendition_empty");
    // Checked before the first segment is requested, so an oversized rendition costs a single
    // fetch.
    if (int64_t(shared->addresses.size()) > maxSegments)
        throw MediaFormatError("track_budget");
    shared->texts.resize(shared->addresses.size());

    std::vector<QCoro::Task<void>> workers;
    // A QCoro task starts running when it is created, so the workers download side by side from
    // here on. With fewer segments than workers the surplus ones end at once.
    for (int i = 0; i < kHlsTextWorkers; ++i)
        workers.push_back(segmentWorker(shared, deadlineMs, env));
    // Waits for all workers even after a failure, so none is still fetching for this rendition
    // when the next one is tried.
    for (auto &worker : workers)
        co_await std::move(worker);
    if (shared->failure)
        std::rethrow_exception(shared->failure);

    std::vector<ParsedVttSegment> parsed;
    parsed.reserve(shared->texts.size());
    // Runs in playlist order, which decides the base offset and the copy of a repeated cue that is
    // kept.
    for (const QString &segment : shared->texts)
        parsed.push_back(parseVttSegment(segment));
    co_return mergeVttSegments(parsed);
}

QCoro::Task<std::vector<EmbeddedTextTrack>> readHlsTextTracks(QUrl master, int64_t deadlineMs, HlsTextMark mark,
                                                              std::optional<QString> declaredLanguage,
                                                              double duration, int maxSegments, HlsTextEnv env)
{
    // This fetch and the ranking after it stand outside the try below, so their errors go to the
    // caller instead of being recorded.
    auto fetching = fetchBefore(hlsExtractAddress(master, true), deadlineMs, env);
    const QString text = co_await std::move(fetching);
    const std::vector<HlsSubtitleRendition> renditions = hlsSubtitleRenditions(text, master, declaredLanguage);
    const auto record = [&mark](MetricProps fields) {
        if (mark)
            mark(QString::fromLatin1(kHlsTextTrackMark), fields);
    };
    for (size_t i = 0; i < renditions.size(); ++i) {
        const HlsSubtitleRendition &rendition = renditions[i];
        QString error;
        bool deadline = false;
        try {
            auto reading = readHlsVttRendition(rendition.uri, deadlineMs, maxSegments, env);
            std::vector<TimedText> cues = co_await std::move(reading);
            // Stands inside the try, so an exception thrown here counts as a failed rendition and
            // the next one gets its turn.
            checkedTrackCues(cues, duration);
            record({{QStringLiteral("ok"), true},
                    {QStringLiteral("cues"), qlonglong(cues.size())},
                    {QStringLiteral("lang"), rendition.language ? QVariant(*rendition.language) : QVariant()},
                    {QStringLiteral("renditions"), qlonglong(renditions.size())}});
            EmbeddedTextTrack track;
            // Numbered by place in the ranked list, so the third candidate gets the base plus 2
            // even when the first two failed.
            track.id = kPlaylistTrackIdBase + int64_t(i);
            track.language = rendition.language;
            track.name = rendition.name;
            track.isDefault = rendition.isDefault;
            track.cues = std::move(cues);
            co_return std::vector<EmbeddedTextTrack>{std::move(track)};
        } catch (const HlsTextDeadline &) {
            error = QStringLiteral("deadline");
            deadline = true;
        } catch (const MediaFormatError &e) {
            error = e.code();
        } catch (const std::invalid_argument &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = errorTypeName(std::current_exception());
        }
        record({{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}});
        if (deadline)
            co_return std::vector<EmbeddedTextTrack>{};
    }
    // No rendition could be read, or there was none; either way the result is an empty list and
    // not an error.
    co_return std::vector<EmbeddedTextTrack>{};
}

} // namespace vx
