/*
 * Packs a target address into a token that fits one path segment of a URL, and unpacks it again. A
 * short target is carried as its own base64url text; a long one goes into a process-wide table and
 * is named by "~" and a number. The "~" is outside the base64url alphabet, so the first character
 * tells the two forms apart. A "~" token can be resolved only in the process that made it, and
 * only while its table entry lasts.
 */
#include "protocol/gateway_url.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStringDecoder>

#include <map>

namespace vx {

namespace {

// Keys grow with a counter, so the ordered map's first entry is always the oldest key.
struct TargetKeys {
    // Guards the members below. keyed and keyOf mirror each other and must change together.
    QMutex lock;
    std::map<qint64, QString> keyed;
    QHash<QString, qint64> keyOf;
    qint64 next = 1;
};

TargetKeys &targetKeys()
{
    static TargetKeys keys;
    return keys;
}

QString keyText(qint64 key)
{
    return QLatin1Char('~') + QString::number(key);
}

} // namespace

// The limit applies to the encoded length, not the target's own. onLong runs only when a long
// target gets a new key, and receives that encoded length.
QString encodeTargetToken(const QString &target, const std::function<void(qsizetype)> &onLong)
{
    const QString encoded
        = QString::fromLatin1(target.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    if (encoded.size() <= kTargetTokenMaxChars)
        return encoded;

    qint64 key = 0;
    {
        TargetKeys &keys = targetKeys();
        QMutexLocker locked(&keys.lock);
        if (const auto found = keys.keyOf.constFind(target); found != keys.keyOf.cend())
            return keyText(found.value());
        key = keys.next++;
        keys.keyed.emplace(key, target);
        keys.keyOf.insert(target, key);
        // Drops the oldest insertions; a look-up does not renew an entry. The keyOf entry goes
        // first because its text is read from the keyed entry about to be erased. Keys are not
        // reused, so a dropped token gives nothing rather than another target.
        while (qsizetype(keys.keyed.size()) > kTargetKeyCapacity) {
            keys.keyOf.remove(keys.keyed.begin()->second);
            keys.keyed.erase(keys.keyed.begin());
        }
    }
    // Called outside the lock: the callback may send events that encode further targets.
    if (onLong)
        onLong(encoded.size());
    return keyText(key);
}

std::optional<QUrl> decodeTargetToken(const QString &token)
{
    QString text;
    if (token.startsWith(QLatin1Char('~'))) {
        bool ok = false;
        const qint64 key = QStringView(token).mid(1).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        TargetKeys &keys = targetKeys();
        QMutexLocker locked(&keys.lock);
        const auto found = keys.keyed.find(key);
        if (found == keys.keyed.end())
            return std::nullopt;
        text = found->second;
    } else {
        // Only the URL-safe alphabet; padding is put back before decoding.
        for (const QChar c : token) {
            const char16_t u = c.unicode();
            const bool valid = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
                || u == u'-' || u == u'_';
            if (!valid)
                return std::nullopt;
        }
        // One character left over carries only 6 bits, less than a byte, so no valid encoding has
        // this length.
        if (token.size() % 4 == 1)
            return std::nullopt;
        QByteArray padded = token.toLatin1();
        // For example, "QUI" becomes "QUI=", which decodes to "AB".
        while (padded.size() % 4 != 0)
            padded.append('=');
        const auto decoded = QByteArray::fromBase64Encoding(
            padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = utf8.decode(*decoded);
        if (utf8.hasError())
            return std::nullopt;
    }
    // An empty token passes the checks above and ends here.
    if (text.isEmpty())
        return std::nullopt;
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QStringList urlPathSegments(const QUrl &address)
{
    QString path = address.path(QUrl::FullyEncoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.isEmpty())
        return {};
    // Splitting before decoding keeps an encoded slash inside its segment: "/a/b%2Fc" gives "a"
    // and "b/c". A trailing slash adds an empty last segment.
    QStringList segments = path.split(QLatin1Char('/'));
    for (QString &segment : segments)
        segment = QUrl::fromPercentEncoding(segment.toUtf8());
    return segments;
}

std::optional<QUrl> gatewayOriginOf(const QUrl &address)
{
    const QStringList segments = urlPathSegments(address);
    // A trailing slash after the fourth segment makes a fifth, so such an address is refused.
    if (segments.size() != 4)
        return std::nullopt;
    return decodeTargetToken(segments.at(2));
}

std::optional<QUrl> gatewayOriginOf(const QString &address)
{
    const QUrl url(address);
    if (!url.isValid())
        return std::nullopt;
    return gatewayOriginOf(url);
}

} // namespace vx
