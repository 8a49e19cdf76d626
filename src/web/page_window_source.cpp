/*
 * Turns a page address into a window source: the lower-cased host picks a site kind, and the kind
 * decides where the key comes from. Two kinds read it from the path and query, a third takes it
 * from the caller, and other hosts get a generic source with their domain instead. A malformed key
 * is dropped while the page address and title are still passed on.
 */
#include "src/web/page_window_source.h"

#include "base/ecma_text.h"
#include "src/web/page_query.h"
#include "src/webconfig/ad_rules.h"
#include "src/webconfig/site_switches.h"

#include <QRegularExpression>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace vx {

namespace {

constexpr int kMaxPage = 99999;
// Past this a script's number no longer holds every integer exactly.
constexpr double kJsIntegerLimit = 1e15;

bool isVideoId(const QString &text)
{
    // The end anchor is \z because $ would also match before a trailing line feed, which a decoded
    // %0A in the query can bring.
    static const QRegularExpression id(QStringLiteral("^[A-Za-z0-9_-]{11}\\z"));
    return id.match(text).hasMatch();
}

bool isBvid(const QString &text)
{
    static const QRegularExpression bvid(QStringLiteral("^BV[0-9A-Za-z]{10}\\z"));
    return bvid.match(text).hasMatch();
}

std::optional<int64_t> prefixedInteger(QStringView digits, int base)
{
    int64_t value = 0;
    for (const QChar c : digits) {
        const char16_t u = c.toLower().unicode();
        int digit = -1;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (u >= u'a' && u <= u'z')
            digit = 10 + (u - u'a');
        // Letters map to 10 to 35, so this one test also refuses digits too large for the base,
        // such as the 2 in "0b12".
        if (digit < 0 || digit >= base)
            return std::nullopt;
        // Tested before multiplying, because signed overflow is undefined. For "0x1F" the value
        // runs 1, then 1 * 16 + 15 = 31. The 1e15 limit of decimals does not apply on this path.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

} // namespace

std::optional<int64_t> _jsInteger(const QString &text)
{
    const QString trimmed = ecma::trimmed(text).toString();
    static const QRegularExpression prefixed(QStringLiteral("^0([xXoObB])([0-9A-Za-z]+)\\z"));
    if (const QRegularExpressionMatch match = prefixed.match(trimmed); match.hasMatch()) {
        const QChar kind = match.capturedView(1).front().toLower();
        const int base = kind == QLatin1Char('x') ? 16 : kind == QLatin1Char('o') ? 8 : 2;
        return prefixedInteger(match.capturedView(2), base);
    }
    // A sign is accepted only here, so "-0x10" fits neither pattern and gives none, as does an
    // empty text.
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
    if (!decimal.match(trimmed).hasMatch())
        return std::nullopt;
    const std::string ascii = ecma::decimalForParsing(trimmed);
    double value = 0;
    const auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Underflow reads as 0 to a script; overflow as an infinity, which is no integer.
        const auto e = ascii.find_first_of("eE");
        // The sign after the exponent letter tells the two cases apart: "1e-400" becomes 0, while
        // "1e400" gives none.
        if (e == std::string::npos || ascii[e + 1] != '-')
            return std::nullopt;
        value = 0;
    } else if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size()) {
        return std::nullopt;
    }
    // Whole reals pass, so "2.0" and "1e1" give 2 and 10 while "1.5" gives none. The magnitude
    // limit also keeps the cast to int64_t within range.
    if (!std::isfinite(value) || value != std::trunc(value) || std::fabs(value) >= kJsIntegerLimit)
        return std::nullopt;
    return int64_t(value);
}

std::optional<QString> _youtubeVideoId(const QUrl &address)
{
    const QString path = address.path(QUrl::FullyEncoded);
    std::optional<QString> candidate;
    if (path == QLatin1String("/watch")) {
        candidate = _firstQuery(address, QStringLiteral("v"));
    } else {
        static const QRegularExpression shorts(QStringLiteral("^/shorts/([A-Za-z0-9_-]{11})/?\\z"));
        if (const QRegularExpressionMatch match = shorts.match(path); match.hasMatch())
            candidate = match.captured(1);
    }
    // The value of "v" is free text and needs this length and alphabet check; the shorts pattern
    // has already made it.
    if (!candidate || !isVideoId(*candidate))
        return std::nullopt;
    return candidate;
}

std::optional<QString> _bilibiliKey(const QUrl &address)
{
    const QString path = address.path(QUrl::FullyEncoded);
    // Requiring a slash or the end after the ten characters stops a longer run from being cut down
    // to something that looks like an id.
    static const QRegularExpression video(QStringLiteral("^/video/(BV[0-9A-Za-z]{10})(?:/|\\z)"));
    static const QRegularExpression list(QStringLiteral("^/list/[^/]+/?\\z"));
    std::optional<QString> bvid;
    if (const QRegularExpressionMatch match = video.match(path); match.hasMatch())
        bvid = match.captured(1);
    else if (list.match(path).hasMatch())
        bvid = _firstQuery(address, QStringLiteral("bvid"));
    if (!bvid || !isBvid(*bvid))
        return std::nullopt;
    int64_t page = 1;
    const std::optional<QString> p = _firstQuery(address, QStringLiteral("p"));
    // A value that is present but unreadable drops the whole key rather than naming part 1, which
    // would mix up two parts. Both "p=0x2" and "p=2.0" end in ":2".
    if (p && !p->isEmpty()) {
        const std::optional<int64_t> read = _jsInteger(*p);
        if (!read)
            return std::nullopt;
        page = *read;
    }
    if (page < 1 || page > kMaxPage)
        return std::nullopt;
    return QStringLiteral("bilibili:") + *bvid + QLatin1Char(':') + QString::number(page);
}

std::optional<QString> _domainOrNull(const QString &host)
{
    // A colon can only come from an IPv6 address here, since QUrl keeps the port out of the host.
    if (host.contains(QLatin1Char(':')) || !host.contains(QLatin1Char('.')))
        return std::nullopt;
    // Digits and dots alone mean an IPv4 address, which registrableDomain would cut as if it were
    // a name. A single other character makes the host count as a name.
    bool numeric = true;
    for (const QChar c : host) {
        if (c != QLatin1Char('.') && !(c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
            numeric = false;
            break;
        }
    }
    if (numeric)
        return std::nullopt;
    return registrableDomain(host);
}

WindowSource _site(const QString &kind, const std::optional<QString> &key, const QString &pageAddress,
                   bool mediaAddress, const std::optional<QString> &title)
{
    if (mediaAddress)
        return WindowSource::page(kind, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    return WindowSource::page(kind, key, pageAddress, std::nullopt, title);
}

WindowSource _web(const QString &host, const QString &pageAddress, bool mediaAddress,
                  const std::optional<QString> &title)
{
    const QString web = QStringLiteral("web");
    if (mediaAddress)
        return WindowSource::page(web, std::nullopt, std::nullopt, _domainOrNull(host), std::nullopt);
    return WindowSource::page(web, std::nullopt, pageAddress, _domainOrNull(host), title);
}

WindowSource windowSourceForPage(const QString &pageAddress, bool mediaAddress, const std::optional<QString> &title,
                                 const std::optional<QString> &xKey)
{
    const QUrl address(pageAddress);
    QString host = address.isValid() ? address.host().toLower() : QString();
    // A fully qualified name may end in a dot. Left in place, it would give the host an empty last
    // label and spoil the cut to a domain.
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    // Without a usable host only the kind is told; the given address and title are left out.
    if (host.isEmpty())
        return WindowSource::page(QStringLiteral("web"));

    const QString kind = siteSwitchKey(host);
    if (kind == QLatin1String("youtube"))
        return _site(kind, mediaAddress ? std::nullopt : _youtubeVideoId(address), pageAddress, mediaAddress, title);
    if (kind == QLatin1String("bilibili"))
        return _site(kind, mediaAddress ? std::nullopt : _bilibiliKey(address), pageAddress, mediaAddress, title);
    // This key is passed on as the caller gave it, unlike the two above, which are parsed from the
    // address.
    if (kind == QLatin1String("x"))
        return _site(kind, mediaAddress ? std::nullopt : xKey, pageAddress, mediaAddress, title);
    return _web(host, pageAddress, mediaAddress, title);
}

} // namespace vx
