/*
 * Turns a double into its shortest round-trip decimal text. The standard library supplies the
 * digits and exponent in scientific form; the code then places the decimal point itself, choosing
 * plain or exponent notation by magnitude.
 */
#include "base/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vx {

QString formatNumber(double value)
{
    // Non-finite values leave early: their text has no exponent part for the parsing below to
    // find.
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Negative zero also compares equal to 0, so its sign is dropped here.
    if (value == 0)
        return QStringLiteral("0");

    // Shortest round-trip digits from the scientific form "d.ddde±x".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const auto ePos = scientific.find('e');
    std::string digits;
    for (std::size_t i = 0; i < ePos; ++i) {
        if (scientific[i] != '.')
            digits += scientific[i];
    }
    const int exponent = std::atoi(scientific.c_str() + ePos + 1);
    // value = 0.d1d2...dk × 10^n
    const int k = int(digits.size());
    // For 30.5 the scientific text is "3.05e+01": digits "305", k = 3, n = 2, giving "30.5".
    const int n = exponent + 1;

    std::string text;
    if (k <= n && n <= 21) {
        text = digits + std::string(std::size_t(n - k), '0');
    } else if (0 < n && n <= 21) {
        text = digits.substr(0, std::size_t(n)) + "." + digits.substr(std::size_t(n));
    } else if (-6 < n && n <= 0) {
        // 0.000001 has n = -5: five zeros, then "1".
        text = "0." + std::string(std::size_t(-n), '0') + digits;
    } else {
        const int e = n - 1;
        text = digits.substr(0, 1);
        if (k > 1)
            text += "." + digits.substr(1);
        text += e < 0 ? "e-" : "e+";
        text += std::to_string(std::abs(e));
    }
    if (value < 0)
        text.insert(text.begin(), '-');
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

} // namespace vx
