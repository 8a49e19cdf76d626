/*
 * Turns a page address with a duration, or a viewing key, into a prefixed SHA-256 text, and
 * compares playing durations with declared ones. Each id hashes a versioned first line ahead of
 * its data, which keeps the two kinds of input apart. The functions that take a playing duration
 * share one test for it, so NaN, infinite, zero and negative values are refused alike.
 */
#include "src/web/page_identity.h"

#include "base/number_format.h"
#include "src/store/page_url.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cmath>

namespace vx {

namespace {

QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool isPlayingDuration(double seconds)
{
    return std::isfinite(seconds) && seconds > 0;
}

} // namespace

bool _within(double durationSeconds, double declaredSeconds, double toleranceSeconds)
{
    // Only the playing duration needs the explicit test: a NaN declared value makes the difference
    // NaN, and the comparison is then false.
    return isPlayingDuration(durationSeconds) && std::fabs(durationSeconds - declaredSeconds) <= toleranceSeconds;
}

std::optional<QString> pageMediaId(const QString &address, double durationSeconds)
{
    const std::optional<QString> normalized = normalizePageUrl(address);
    if (!normalized || !isPlayingDuration(durationSeconds))
        return std::nullopt;
    // std::round rounds halves away from zero, as the id's definition wants.
    const QString text = QStringLiteral("page-identity-v1\n") + *normalized + QLatin1Char('\n')
        + formatNumber(std::round(durationSeconds));
    // A duration of 61.5 is rounded to 62 and 61.4 to 61, so two readings of one page share an id
    // only while they round alike.
    return QLatin1String(kPageIdentityPrefix) + sha256Hex(text);
}

QString viewingPageMediaId(const QString &viewingKey)
{
    return QLatin1String(kViewingIdentityPrefix) + sha256Hex(QStringLiteral("page-view-v1\n") + viewingKey);
}

bool pageDurationConfirmed(const std::vector<double> &declared, double durationSeconds, double toleranceSeconds)
{
    if (!isPlayingDuration(durationSeconds))
        return false;
    for (const double seconds : declared) {
        if (_within(durationSeconds, seconds, toleranceSeconds))
            return true;
    }
    return false;
}

QString newViewingKey()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

} // namespace vx
