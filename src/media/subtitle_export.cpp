/*
 * Fetches a subtitle export from the service, moves its timestamps and passes the text to a save
 * callback. runSubtitleExport drives this: SubtitleExportClient::download gets the text,
 * shiftSubtitleTimes rewrites it, and every failure on the way is folded into an outcome string.
 * Inside download, the HTTP exchange and a clock-driven expiry race to fill one shared completer,
 * and the first to do so decides the result. The functions for the query and the file name are
 * separate helpers that do no input or output.
 */
#include "src/media/subtitle_export.h"

#include "base/completer.h"
#include "base/ecma_text.h"
#include "base/http_send.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vx {

namespace {

// What the script engine's encodeURIComponent leaves alone besides letters and digits.
const QByteArray kComponentUnreserved = QByteArrayLiteral("!*'()");

QByteArray encodeComponent(const QString &text)
{
    // toPercentEncoding keeps letters, digits and -._~ by itself.
    return text.toUtf8().toPercentEncoding(kComponentUnreserved);
}

// Brings both the response and any exception to `done`. download starts this task without awaiting
// it, so an exception that left it here would not reach the caller.
QCoro::Task<void> exchangeInto(std::shared_ptr<HttpClient> client, HttpRequest request, int64_t deadlineMs,
                               Completer<HttpResponse> done)
{
    try {
        SendOptions options;
        // The clock decides the deadline; this one only stops a reply that outlives a stopped clock.
        options.deadline = std::chrono::milliseconds(deadlineMs) + std::chrono::seconds(5);
        options.maxBodyBytes = kSubtitleExportMaxBytes;
        done.complete(co_await sendRequest(std::move(client), std::move(request), options));
    } catch (...) {
        done.completeError(std::current_exception());
    }
}

QCoro::Task<void> expireInto(Clock &clock, int64_t ms, Completer<HttpResponse> done, std::shared_ptr<AbortSignal> abort,
                             QUrl url)
{
    // The sleep is not cut short when the reply comes first. It runs out later, completeError then
    // gives false because the completer is already filled, and the abort is skipped.
    co_await clock.sleep(ms);
    // Decide first, then abort: the abort's own failure must not win the race.
    if (done.completeError(HttpDeadlineExceeded(std::move(url), std::chrono::milliseconds(ms))))
        abort->abort();
}

struct MediaType {
    QByteArray type;
    std::optional<QByteArray> charset;
};

// Splits a Content-Type value into a lower-case type and its charset, without surrounding quotes:
// `Text/Plain; charset="UTF-8"` gives "text/plain" and "UTF-8". Other parameters are skipped, and
// of several charsets the last one counts. A value without a charset leaves the field unset, which
// lets subtitleExportRefusalCode choose a default by type.
MediaType parseContentType(const QByteArray &value)
{
    MediaType parsed;
    const QList<QByteArray> parts = value.split(';');
    parsed.type = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts[i].trimmed();
        const qsizetype equals = part.indexOf('=');
        if (equals <= 0 || part.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray charset = part.mid(equals + 1).trimmed();
        if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.mid(1, charset.size() - 2);
        parsed.charset = charset;
    }
    return parsed;
}

std::optional<QString> decodeWith(const QByteArray &charset, const QByteArray &body)
{
    // Stateless because the whole body is here at once: a sequence cut off at the end is an error
    // now, not a remainder kept for a further call.
    QStringDecoder decoder(charset.constData(), QStringConverter::Flag::Stateless);
    if (!decoder.isValid())
        return std::nullopt;
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// --- time shift ---

// One timestamp of a timing line: where it stands and what it says.
struct Stamp {
    // Position and length are in UTF-16 units of the matched line, so that shiftSubtitleTimes can
    // copy the text around each stamp unchanged.
    qsizetype start = 0;
    qsizetype length = 0;
    int64_t millis = 0;
    QChar separator;
};

const QRegularExpression &stampPattern()
{
    // ASCII digits only, as the script engine's \d.
    static const QRegularExpression pattern(QStringLiteral("(?:([0-9]{2,}):)?([0-9]{2}):([0-9]{2})([,.])([0-9]{3})"));
    return pattern;
}

std::vector<Stamp> stampsOf(const QString &line)
{
    std::vector<Stamp> stamps;
    auto it = stampPattern().globalMatch(line);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QStringView hoursText = m.capturedView(1);
        // Hours of any length are kept, but a count past int64 milliseconds is no timestamp.
        if (hoursText.size() > 12)
            throw SubtitleExportError(QStringLiteral("format_invalid"));
        // The hours group is optional, as in WebVTT, and counts as 0 when absent. Twelve digits
        // are at most 999999999999 hours, about 3.6e18 ms, which stays below the int64 limit of
        // about 9.2e18.
        const int64_t hours = hoursText.isEmpty() ? 0 : hoursText.toLongLong();
        const int64_t minutes = m.capturedView(2).toLongLong();
        const int64_t seconds = m.capturedView(3).toLongLong();
        const int64_t millis = m.capturedView(5).toLongLong();
        stamps.push_back({m.capturedStart(), m.capturedLength(), (hours * 3600 + minutes * 60 + seconds) * 1000 + millis,
                          m.captured(4).at(0)});
    }
    return stamps;
}

// Expects a value that is not negative; shiftSubtitleTimes clamps to 0 first. Hours are always
// written, with at least two digits: 3723004 with a comma gives "01:02:03,004", and a stamp read
// as "01:02.500" comes back as "00:01:02.500".
QString timeText(int64_t millis, QChar separator)
{
    const int64_t hours = millis / 3600000;
    const int64_t minutes = millis / 60000 % 60;
    const int64_t seconds = millis / 1000 % 60;
    return QStringLiteral("%1:%2:%3%4%5")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(separator)
        .arg(millis % 1000, 3, 10, QLatin1Char('0'));
}

bool asciiDigitsOnly(QStringView line)
{
    // An empty line is no number, so a blank line above a timing line is not replaced by a
    // counter.
    if (line.isEmpty())
        return false;
    for (QChar c : line)
        if (!ecma::isDigit(c.unicode()))
            return false;
    return true;
}

// Splits at every "\n\s*\n" as the script engine does: from a line break, the white space after
// it up to the last line break inside that run is the separator.
QStringList splitBlocks(const QString &text)
{
    QStringList blocks;
    qsizetype blockStart = 0;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (text[i] != u'\n') {
            ++i;
            continue;
        }
        // For "a\n \n  b" the run after the first break holds a second break at index 3, so the
        // blocks are "a" and "  b": the indentation after the last break stays with the next
        // block. In "a\n  b" no second break follows, and the text is not split.
        qsizetype lastBreak = -1;
        qsizetype j = i + 1;
        while (j < n && ecma::isSpace(text[j].unicode())) {
            if (text[j] == u'\n')
                lastBreak = j;
            ++j;
        }
        if (lastBreak < 0) {
            ++i;
            continue;
        }
        blocks << text.mid(blockStart, i - blockStart);
        blockStart = lastBreak + 1;
        i = lastBreak + 1;
    }
    blocks << text.mid(blockStart);
    return blocks;
}

} // namespace

// --- client ---

SubtitleExportClient::SubtitleExportClient(QUrl base, QString token, HttpHeaders headers,
                                           std::shared_ptr<HttpClient> transport, Clock &clock, int64_t deadlineMs)
    : _base(std::move(base))
    , _token(std::move(token))
    , _headers(std::move(headers))
    , _transport(transport ? std::move(transport)
                           : std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()))
    , _clock(clock)
    , _deadlineMs(deadlineMs)
{}

HttpRequest SubtitleExportClient::request(const QString &mediaId, const SubtitleExportQuery &query) const
{
    // The id is encoded as one path segment: "a/b" becomes "/v1/media/a%2Fb/export" and cannot add
    // a path level. Names and values of the query are encoded the same way, so an "&" inside a
    // value does not start a new parameter.
    QByteArray target = QByteArrayLiteral("/v1/media/") + encodeComponent(mediaId) + QByteArrayLiteral("/export");
    if (!query.empty()) {
        QByteArray encoded;
        for (const auto &[name, value] : query) {
            if (!encoded.isEmpty())
                encoded += '&';
            encoded += encodeComponent(name) + '=' + encodeComponent(value);
        }
        target += '?' + encoded;
    }
    // The base's own path and query give way to the export path.
    const QByteArray origin = _base.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment
                                              | QUrl::StripTrailingSlash);
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl::fromEncoded(origin + target, QUrl::StrictMode);
    request.headers = _headers;
    // Set after the shared headers are copied in, since that assignment would otherwise wipe it
    // out. With the token on the request, redirects are held to the same origin.
    request.headers.set("Authorization", "Bearer " + _token.toUtf8());
    request.redirects = RedirectRule::SameOrigin;
    return request;
}

QCoro::Task<QString> SubtitleExportClient::download(QString mediaId, SubtitleExportQuery query)
{
    HttpRequest request = this->request(mediaId, query);
    auto abort = std::make_shared<AbortSignal>();
    request.abort = abort;
    Completer<HttpResponse> done;
    // Started before the exchange because the next line moves `request` away and its address is
    // needed here. QCoro tasks begin running when called, so both are under way without being
    // awaited.
    expireInto(_clock, _deadlineMs, done, abort, request.url);
    exchangeInto(_transport, std::move(request), _deadlineMs, done);
    const HttpResponse response = co_await done.future();
    // Any other status, including other 2xx ones, is treated as a refusal whose body may name the
    // reason.
    if (response.status != 200)
        throw SubtitleExportError(subtitleExportRefusalCode(response.headers.value("Content-Type"), response.body));
    // A byte-order mark the service sent stays in the text, so an unshifted file is saved as sent.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(response.body);
    if (decoder.hasError())
        throw SubtitleExportBodyError();
    co_return text;
}

void SubtitleExportClient::close()
{
    _transport->close();
}

// Gives the string under "error" in a JSON object, so {"error":"no_subtitles"} yields
// "no_subtitles". An unknown charset, undecodable bytes, invalid JSON, a value that is not an
// object or an "error" that is not a string all give "network".
QString subtitleExportRefusalCode(const std::optional<QByteArray> &contentType, const QByteArray &body)
{
    const QString network = QStringLiteral("network");
    const MediaType type = parseContentType(contentType.value_or(QByteArray()));
    const QByteArray charset = type.charset ? *type.charset
                                            : (type.type == "application/json" ? QByteArray("utf-8")
                                                                               : QByteArray("iso-8859-1"));
    const std::optional<QString> text = decodeWith(charset, body);
    if (!text)
        return network;
    const QByteArray utf8 = text->toUtf8();
    // The last argument turns parse exceptions off; bad input comes back as a discarded value,
    // which the next line tests.
    const nlohmann::json parsed = nlohmann::json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return network;
    const auto error = parsed.find("error");
    if (error == parsed.end() || !error->is_string())
        return network;
    return QString::fromStdString(error->get<std::string>());
}

// --- one export ---

QCoro::Task<SubtitleExportOutcome> runSubtitleExport(std::shared_ptr<SubtitleExportClient> client,
                                                     std::function<bool()> current, QString mediaId,
                                                     SubtitleExportQuery query, SubtitleExportSave save,
                                                     double offsetSeconds)
{
    // An empty `current` counts as no longer current, the same as one that returns false or
    // throws.
    auto stillCurrent = [&current] {
        try {
            return current && current();
        } catch (...) {
            // A context that cannot say it is still there is not.
            return false;
        }
    };
    // Asked before the download and again after it, since the context may go away during the wait.
    // It is not asked again once saving has begun.
    if (!stillCurrent())
        co_return SubtitleExportOutcome{QString::fromLatin1(export_result::kCancelled)};
    QString outcome;
    try {
        QCoro::Task<QString> download = client->download(mediaId, std::move(query));
        const QString text = co_await std::move(download);
        if (!stillCurrent())
            co_return SubtitleExportOutcome{QString::fromLatin1(export_result::kCancelled)};
        // A malformed timing line makes this throw SubtitleExportError "format_invalid", which
        // ends as kError below, and nothing is saved.
        const QString shifted = shiftSubtitleTimes(text, offsetSeconds);
        QCoro::Task<bool> saving = save(shifted);
        const bool saved = co_await std::move(saving);
        // A save that returns false is reported as cancelled, not as an error; a save that throws
        // ends in the handlers below.
        outcome = QString::fromLatin1(saved ? export_result::kOk : export_result::kCancelled);
    } catch (const SubtitleExportError &error) {
        outcome = QString::fromLatin1(error.code == QLatin1String("no_subtitles") ? export_result::kNoSubtitles
                                                                                 : export_result::kError);
    } catch (...) {
        outcome = QString::fromLatin1(export_result::kError);
    }
    co_return SubtitleExportOutcome{outcome};
}

// --- time shift ---

QString shiftSubtitleTimes(const QString &text, double offsetSeconds)
{
    // The untouched text goes back, with its CRLF line ends. Any other offset takes the path
    // below, which turns CRLF into LF and rebuilds the spacing between blocks.
    if (offsetSeconds == 0)
        return text;
    // llround rounds halves away from zero.
    const int64_t offset = std::llround(offsetSeconds * 1000.0);
    // Decides about renumbering only. The separator is taken from each stamp, so commas and dots
    // survive in either format.
    const bool vtt = ecma::trimmedLeft(text).startsWith(QLatin1String("WEBVTT"));
    QString normalized = text;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));

    QStringList kept;
    int64_t counter = 1;
    for (const QString &block : splitBlocks(normalized)) {
        QStringList lines = block.split(u'\n');
        qsizetype timing = -1;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(QLatin1String("-->"))) {
                timing = i;
                break;
            }
        }
        // A block without an arrow, such as the WEBVTT header or a note, is kept as it stands;
        // blank blocks are dropped.
        if (timing < 0) {
            if (!ecma::isBlank(block))
                kept << block;
            continue;
        }
        const QString &line = lines[timing];
        const std::vector<Stamp> stamps = stampsOf(line);
        // A timing line needs exactly a start and an end that match the pattern. "00:01 --> 00:02"
        // has no milliseconds, gives no stamps and fails the whole shift, so no half-shifted file
        // results.
        if (stamps.size() != 2)
            throw SubtitleExportError(QStringLiteral("format_invalid"));
        // With an offset of -2 s, a cue from 1.0 to 1.5 s would end at -0.5 s and is dropped,
        // while one from 1.0 to 3.0 s stays and runs from 0 to 1.0 s. A cue ending exactly at 0 is
        // dropped too.
        if (stamps[1].millis + offset <= 0)
            continue;
        QString shifted;
        // `at` marks the end of what has been copied. The text before, between and after the
        // stamps, including WebVTT cue settings, is carried over as written.
        qsizetype at = 0;
        for (const Stamp &stamp : stamps) {
            shifted += QStringView(line).mid(at, stamp.start - at);
            shifted += timeText(std::max<int64_t>(0, stamp.millis + offset), stamp.separator);
            at = stamp.start + stamp.length;
        }
        shifted += QStringView(line).mid(at);
        lines[timing] = shifted;
        // Dropped cues would leave gaps in the numbering, so kept cues are counted from 1: if the
        // first two of five go, the third becomes 1. WebVTT identifiers are left alone, and a cue
        // without a number line gets none and does not advance the counter.
        if (!vtt && timing > 0 && asciiDigitsOnly(lines[timing - 1]))
            lines[timing - 1] = QString::number(counter++);
        // Trailing white space goes, so that the join below leaves exactly one blank line between
        // this cue and the next block.
        kept << ecma::trimmedRight(lines.join(u'\n')).toString();
    }
    return kept.join(QStringLiteral("\n\n")) + u'\n';
}

// --- file name ---

namespace {

// What one file name may take on the file systems we save to (NAME_MAX), in bytes of UTF-8.
constexpr qsizetype kMaxFileNameBytes = 255;

// The length, in UTF-16 units, of the longest start of `text` within `maxPoints` code points and
// `maxBytes` bytes of UTF-8; a surrogate pair is one code point and is never cut in half.
qsizetype fittingStart(QStringView text, int maxPoints, qsizetype maxBytes)
{
    // "aé€" within 5 bytes gives 2 units: 1 + 2 bytes fit and the 3 of the last character would
    // make 6. The loop ends at the first character that does not fit, so the result is one
    // unbroken start of the text.
    qsizetype units = 0;
    qsizetype bytes = 0;
    for (int points = 0; units < text.size() && points < maxPoints; ++points) {
        const char16_t u = text[units].unicode();
        const bool pair = QChar::isHighSurrogate(u) && units + 1 < text.size() && text[units + 1].isLowSurrogate();
        // A lone surrogate is counted at the most its encoding may take (3 bytes).
        const qsizetype size = pair ? 4 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        units += pair ? 2 : 1;
    }
    return units;
}

} // namespace

QString subtitleExportFilename(const QString &title, const QString &language, const QString &format)
{
    QString name = title;
    for (QChar &c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == u'\\' || u == u'/' || u == u':' || u == u'*' || u == u'?' || u == u'"' || u == u'<'
            || u == u'>' || u == u'|')
            c = u'_';
    }
    name = ecma::trimmed(name).toString();
    // Trimming can bring new dots to the edge, hence the loop: ". .a." loses its outer dots, is
    // trimmed to ".a" and becomes "a" in the next round. Each round removes at least one dot, so
    // it ends; a title of dots alone ends up empty and gets the fallback name.
    while (name.startsWith(u'.') || name.endsWith(u'.')) {
        qsizetype start = 0;
        qsizetype end = name.size();
        while (start < end && name[start] == u'.')
            ++start;
        while (end > start && name[end - 1] == u'.')
            --end;
        name = ecma::trimmed(QStringView(name).mid(start, end - start)).toString();
    }

    QString lang = language;
    // Each UTF-16 unit outside ASCII letters, digits and "-" becomes one "_", so "pt/BR" gives
    // "pt_BR". This must come before the truncation below, which takes units for bytes.
    for (QChar &c : lang) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-';
        if (!allowed)
            c = u'_';
    }

    const QString extension = format == QLatin1String("vtt") ? QStringLiteral("vtt") : QStringLiteral("srt");
    // The language is ASCII by now (a byte a character). However long a caller's language,
    // "Veltrano" or a character of the title (4 bytes at most) still fits beside it.
    lang.truncate(kMaxFileNameBytes - 8 - 2 - extension.size());
    // The 2 stands for the two dots. "en" and "srt" leave 255 - 2 - 2 - 3 = 248 bytes for the
    // name; a language cut to its maximum of 242 leaves 8, just enough for "Veltrano".
    const qsizetype nameBytes = kMaxFileNameBytes - 2 - lang.size() - extension.size();

    if (name.isEmpty())
        name = QStringLiteral("Veltrano");
    else
        name.truncate(fittingStart(name, 100, nameBytes));

    // Windows reserves these device names even with an extension, and one always follows here.
    // "con" and "con.part1" match, while "Concert" does not, as a dot or the end must follow.
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\\.|\\z)"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (reserved.match(name).hasMatch()) {
        name = QStringLiteral("Veltrano-") + name;
        // The prefix adds 9 bytes, so the byte limit is applied again; the limit of 100 code
        // points is not.
        name.truncate(fittingStart(name, std::numeric_limits<int>::max(), nameBytes));
    }

    return name + u'.' + lang + u'.' + extension;
}

// --- query ---

QString subtitleExportModeName(SubtitleMode mode)
{
    // Only this mode has a name of its own in the export query; the others use subtitleModeName.
    return mode == SubtitleMode::translated ? QStringLiteral("translation") : subtitleModeName(mode);
}

// Lists the parameters in the order in which SubtitleExportClient::request writes them. Values go
// in unencoded, because request encodes them; encoding here as well would do it twice.
SubtitleExportQuery subtitleExportQuery(const CaptionStyle &style, const QString &format, const QString &kind,
                                        const std::optional<QString> &srcLang, const QString &tgtLang)
{
    SubtitleExportQuery query;
    query.emplace_back(QStringLiteral("kind"), kind);
    // A missing and an empty source language are treated alike: the parameter is left out, and the
    // layout below gets an empty string.
    if (srcLang && !srcLang->isEmpty())
        query.emplace_back(QStringLiteral("srcLang"), *srcLang);
    query.emplace_back(QStringLiteral("tgtLang"), tgtLang);
    query.emplace_back(QStringLiteral("format"), format);
    query.emplace_back(QStringLiteral("mode"), subtitleExportModeName(style.mode));
    query.emplace_back(QStringLiteral("order"), QStringLiteral("translation-first"));
    for (const auto &[name, value] : captionExportLayout(style, srcLang.value_or(QString()), tgtLang))
        query.emplace_back(name, QString::number(value));
    return query;
}

} // namespace vx
