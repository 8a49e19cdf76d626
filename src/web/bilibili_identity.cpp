/*
 * Derives a stable media id for a video file, but just when the page address, the page's declared
 * proof and the file's address all agree. The page address yields a bvid and page number, which
 * select one part of the proof; that part's cid and length are then compared with the file's path
 * and duration. A failed check ends in an empty result, never a partial one. The id itself is a
 * shortened hash of bvid and cid, and the functions keep no state between calls.
 */
#include "src/web/bilibili_identity.h"

#include "base/number_format.h"
#include "protocol/gateway_url.h"
#include "src/web/page_identity.h"
#include "src/web/page_query.h"
#include "src/webconfig/site_switches.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <cmath>

namespace vx {

namespace {

constexpr int kMaxPage = 99999;
constexpr qsizetype kMediaIdDigits = 24;

// A whole decimal number, sign allowed, ASCII digits only.
std::optional<int64_t> decimalInteger(const QString &text)
{
    // Eighteen digits always fit in 64 bits, so the conversion below cannot overflow. "\z" is used
    // because "$" would also accept a trailing line break.
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]{1,18}\\z"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return text.toLongLong();
}

// A literal IPv4 or IPv6 address rather than a name.
bool isAddressLiteral(const QString &host)
{
    // A colon can appear in a host just as part of an IPv6 address, since QUrl splits the port
    // off.
    if (host.contains(QLatin1Char(':')))
        return true;
    for (const QChar c : host) {
        if (c != QLatin1Char('.') && !(c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            return false;
    }
    return true;
}

} // namespace

std::optional<BilibiliPage> _bilibiliPage(const QString &pageAddress)
{
    const QUrl url(pageAddress);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https"))
        return std::nullopt;
    const QString host = url.host().toLower();
    const QString domain = builtInSiteDomain("bilibili");
    if (host != domain && !host.endsWith(QLatin1Char('.') + domain))
        return std::nullopt;
    static const QRegularExpression video(QStringLiteral("^/video/(BV[0-9A-Za-z]{10})/?\\z"));
    const QRegularExpressionMatch match = video.match(url.path(QUrl::FullyEncoded));
    if (!match.hasMatch())
        return std::nullopt;
    const std::optional<QString> p = _firstQuery(url, QStringLiteral("p"));
    // An absent "p" means page 1, but one that is present and malformed is refused instead of
    // falling back to 1.
    const std::optional<int64_t> page = p ? decimalInteger(*p) : std::optional<int64_t>(1);
    if (!page || *page < 1 || *page > kMaxPage)
        return std::nullopt;
    return BilibiliPage{match.captured(1), int(*page)};
}

// The result points into the caller's JSON, so it is valid no longer than that object.
const nlohmann::json *_proofOf(const nlohmann::json &proof, const char *site)
{
    if (!proof.is_object())
        return nullptr;
    const auto found = proof.find("site");
    if (found == proof.end() || !found->is_string() || found->get_ref<const std::string &>() != site)
        return nullptr;
    return &proof;
}

std::optional<BilibiliPart> _declaredPart(const nlohmann::json &proof, const BilibiliPage &page)
{
    const auto bvid = proof.find("bvid");
    if (bvid == proof.end() || !bvid->is_string() || QString::fromStdString(bvid->get<std::string>()) != page.bvid)
        return std::nullopt;
    const auto pages = proof.find("pages");
    if (pages == proof.end() || !pages->is_array())
        return std::nullopt;
    for (const nlohmann::json &entry : *pages) {
        if (!entry.is_object())
            continue;
        const auto number = entry.find("page");
        // Compared as doubles, so a page written as 2 or 2.0 matches page 2. Entries without a
        // numeric page are skipped.
        if (number == entry.end() || !number->is_number() || number->get<double>() != double(page.page))
            continue;
        const auto cid = entry.find("cid");
        const auto seconds = entry.find("seconds");
        // The first entry with the right page number decides: if its fields are unusable the
        // search ends, and a later duplicate is not tried.
        if (cid == entry.end() || !cid->is_number() || seconds == entry.end() || !seconds->is_number())
            return std::nullopt;
        const double cidValue = cid->get<double>();
        const double secondsValue = seconds->get<double>();
        // The negated comparisons also reject NaN, which a plain "<= 0" test would let through.
        if (!(cidValue > 0) || cidValue != std::trunc(cidValue) || !(secondsValue > 0))
            return std::nullopt;
        return BilibiliPart{cidValue, secondsValue};
    }
    return std::nullopt;
}

std::optional<QString> bilibiliFileMediaId(const QString &mediaAddress, const QString &pageAddress,
                                           const nlohmann::json &proof, double durationSeconds,
                                           double toleranceSeconds)
{
    const std::optional<BilibiliPage> page = _bilibiliPage(pageAddress);
    const nlohmann::json *declared = _proofOf(proof, "bilibili");
    if (!page || !declared)
        return std::nullopt;
    const QUrl media(mediaAddress);
    // A port of -1 means none was written, so even an explicit ":443" is refused, as are
    // credentials in the address.
    if (!media.isValid() || media.scheme().toLower() != QLatin1String("https") || !media.userInfo().isEmpty()
        || media.port() != -1 || media.host().isEmpty() || isAddressLiteral(media.host()))
        return std::nullopt;
    const std::optional<BilibiliPart> part = _declaredPart(*declared, *page);
    if (!part || !_within(durationSeconds, part->seconds, toleranceSeconds))
        return std::nullopt;
    // The last two path segments are the cid's folder and the file name, so a shorter path cannot
    // qualify.
    const QStringList segments = urlPathSegments(media);
    if (segments.size() < 2)
        return std::nullopt;
    const QString cid = formatNumber(part->cid);
    const QString &file = segments.last();
    if (!file.endsWith(QLatin1String(".mp4")) || segments.at(segments.size() - 2) != cid)
        return std::nullopt;
    // The separator ends the number: in folder "123", "123-1.mp4" and "123_1.mp4" pass, while
    // "1234-1.mp4" does not.
    if (!file.startsWith(cid + QLatin1Char('-')) && !file.startsWith(cid + QLatin1Char('_')))
        return std::nullopt;
    // The file gets the same id as the audio of the same part, so both resolve to one value.
    return bilibiliAudioMediaId(page->bvid, part->cid);
}

QString bilibiliAudioMediaId(const QString &bvid, double cid)
{
    // This exact text is what gets hashed, for instance "bilibili:BV…:123:audio:vod-v1". Changing
    // a prefix, the suffix or the number's format changes every id, and ids kept from before would
    // no longer match.
    const QString text = QStringLiteral("bilibili:") + bvid + QLatin1Char(':') + formatNumber(cid)
        + QStringLiteral(":audio:vod-v1");
    const QByteArray hex = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
    // Keeps the first 24 of the 64 hex digits, which is 96 bits of the hash.
    return QString::fromLatin1(hex.left(kMediaIdDigits));
}

} // namespace vx
