/*
 * Reduces loosely typed page values to strict ones, giving nullopt instead of an approximate
 * number or an empty host.
 */
#include "src/telemetry/page_facts.h"

#include <QUrl>

#include <cmath>

namespace vx {

std::optional<int64_t> pageCount(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::UShort:
        return int64_t(value.toULongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // Beyond the signed range it would not come back as the same number.
        if (value.toULongLong() > uint64_t(INT64_MAX))
            return std::nullopt;
        return int64_t(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        // The range is tested before the cast because converting an out-of-range double to int64_t
        // is undefined. 12.0 gives 12, while 12.5 and NaN give nothing.
        const double real = value.toDouble();
        // 2^63 itself is not representable as int64_t; everything below it is.
        if (!std::isfinite(real) || std::trunc(real) != real || real >= 9223372036854775808.0
            || real < -9223372036854775808.0)
            return std::nullopt;
        return int64_t(real);
    }
    default:
        // Text is not parsed, so the string "12" gives nothing.
        return std::nullopt;
    }
}

std::optional<QString> pageSiteHost(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // An address without a scheme, such as "example.com/a", parses as a relative path and so ends
    // up with an empty host.
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return std::nullopt;
    return host;
}

} // namespace vx
