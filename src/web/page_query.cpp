/*
 * Finds a query parameter by splitting the still encoded query first and decoding names and values
 * afterwards, so an escaped %26 or %3D stays inside its value.
 */
#include "src/web/page_query.h"

#include <QByteArray>

namespace vx {

QString _decode(QStringView text)
{
    QByteArray bytes = text.toUtf8();
    // Must come before the percent decoding; done after it, an escaped plus sign (%2B) would
    // become a blank too.
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

std::optional<QString> _firstQuery(const QUrl &address, const QString &name)
{
    if (!address.hasQuery())
        return std::nullopt;
    const QString query = address.query(QUrl::FullyEncoded);
    for (const QStringView part : QStringView(query).split(u'&')) {
        const qsizetype eq = part.indexOf(u'=');
        if (_decode(eq < 0 ? part : part.left(eq)) != name)
            continue;
        return eq < 0 ? QString() : _decode(part.mid(eq + 1));
    }
    return std::nullopt;
}

} // namespace vx
