/*
 * Turns durations, byte counts and text of fixed direction into display strings. No locale is
 * consulted, so digits and unit names read the same in every UI language. The two direction
 * helpers leave invisible characters in their result, which therefore no longer equals the plain
 * text.
 */
#include "src/i18n/ui_format.h"

#include <algorithm>
#include <array>

namespace vx {

QString formatDuration(std::chrono::microseconds duration)
{
    using namespace std::chrono;
    const int64_t total = std::max<int64_t>(0, duration_cast<seconds>(duration).count());
    const int64_t hours = total / 3600;
    // 3723 s gives hours 1, minutes 62 % 60 = 2 and secs 3: "1:02:03".
    const int64_t minutes = total / 60 % 60;
    const int64_t secs = total % 60;
    const auto twoDigits = [](int64_t v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (hours < 1)
        return twoDigits(minutes) + u':' + twoDigits(secs);
    return QString::number(hours) + u':' + twoDigits(minutes) + u':' + twoDigits(secs);
}

QString positionOfDuration(const QString &position, const QString &duration)
{
    // LEFT-TO-RIGHT ISOLATE … POP DIRECTIONAL ISOLATE: invisible, and the text around keeps its
    // own direction.
    return QChar(0x2066) + position + QStringLiteral(" / ") + duration + QChar(0x2069);
}

QString leftToRightText(const QString &text)
{
    return QString(QChar(0x2066)) + QChar(0x200E) + text + QChar(0x200E) + QChar(0x2069);
}

QString formatBytes(int64_t count)
{
    static constexpr std::array<const char *, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
    double value = double(count);
    size_t unit = 0;
    // Stops at TB however large the count; a negative count never enters the loop and stays in
    // bytes. 1536 becomes 1.5 with unit 1: "1.5 KB".
    while (value >= 1024 && unit < kUnits.size() - 1) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0)
        return QString::number(count) + QStringLiteral(" B");
    return QString::number(value, 'f', 1) + u' ' + QLatin1String(kUnits[unit]);
}

} // namespace vx
