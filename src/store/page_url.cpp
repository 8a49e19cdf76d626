/*
 * Turns a web address into a text key, so that two addresses can be compared as plain strings.
 * normalizePageUrl takes the parsed address apart, cleans host and path, then decodes each query
 * pair, drops the tracking ones and encodes the rest again in one fixed form. Decoding has to come
 * before filtering and sorting, so that different spellings of the same pair meet as equal text.
 */
#include "src/store/page_url.h"

#include <QList>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace vx {

namespace {

// A query component as a form would send it: unreserved characters stay, a blank becomes
// "+", everything else is percent-encoded.
QString encodeQueryComponent(const QString &text)
{
    // A literal "+" leaves here as %2B and a literal "%" as %25, so the "%20" replaced below can
    // only come from a blank.
    QByteArray encoded = text.toUtf8().toPercentEncoding();
    encoded.replace("%20", "+");
    return QString::fromLatin1(encoded);
}

QString decodeQueryComponent(QByteArray part)
{
    // Runs before the percent-decoding: "a+b%2Bc" must become "a b+c". In the other order the
    // decoded plus would turn into a blank too.
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

} // namespace

bool isTrackingQueryParameter(const QString &name)
{
    static const QStringList dropped = {QStringLiteral("fbclid"),       QStringLiteral("gclid"),
                                        QStringLiteral("dclid"),        QStringLiteral("msclkid"),
                                        QStringLiteral("yclid"),        QStringLiteral("igshid"),
                                        QStringLiteral("mc_cid"),       QStringLiteral("mc_eid"),
                                        QStringLiteral("ref"),          QStringLiteral("ref_src"),
                                        QStringLiteral("referrer"),     QStringLiteral("spm"),
                                        QStringLiteral("from"),         QStringLiteral("share"),
                                        QStringLiteral("share_source"), QStringLiteral("share_medium"),
                                        QStringLiteral("si"),           QStringLiteral("feature"),
                                        QStringLiteral("source"),       QStringLiteral("campaign"),
                                        QStringLiteral("_ga"),          QStringLiteral("t")};
    const QString lower = name.toLower();
    return lower.startsWith(QLatin1String("utm_")) || dropped.contains(lower);
}

std::optional<QString> normalizePageUrl(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;

    QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host.startsWith(QLatin1String("www.")))
        host.remove(0, 4);
    if (host.startsWith(QLatin1String("m.")))
        host.remove(0, 2);

    QString path = url.path(QUrl::FullyEncoded);
    // A bare "/" becomes empty, so the root page is keyed by its host alone.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    QList<std::pair<QString, QString>> pairs;
    if (url.hasQuery()) {
        const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
        for (const QByteArray &part : query.split('&')) {
            if (part.isEmpty())
                continue;
            // The first "=" splits: "a=b=c" is name "a" and value "b=c". A part without one gets
            // an empty value, so "a" and "a=" both come out as "a=".
            const qsizetype eq = part.indexOf('=');
            const QString name = decodeQueryComponent(eq < 0 ? part : part.left(eq));
            const QString value = eq < 0 ? QString() : decodeQueryComponent(part.mid(eq + 1));
            if (!isTrackingQueryParameter(name))
                pairs.append({name, value});
        }
    }
    // Repeated names are kept: "b=1&a=2&a=1" becomes "a=1&a=2&b=1".
    std::sort(pairs.begin(), pairs.end());

    QString out = host + path;
    if (!pairs.isEmpty()) {
        QStringList joined;
        for (const auto &[name, value] : pairs)
            joined << encodeQueryComponent(name) + QLatin1Char('=') + encodeQueryComponent(value);
        out += QLatin1Char('?') + joined.join(QLatin1Char('&'));
    }
    return out;
}

} // namespace vx
