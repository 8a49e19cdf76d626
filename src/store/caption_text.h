// Whitespace and trimming for caption text. Captions follow the ECMAScript whitespace class
// (\s: tab, VT, FF, space, NBSP, BOM, Zs, LF, CR, U+2028, U+2029), which differs from
// QChar::isSpace (that one knows U+0085 but not the BOM). Pure; any thread.
#pragma once

#include <QString>
#include <QStringView>

namespace vx {

constexpr bool isCaptionSpace(char32_t c)
{
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020: case 0x00A0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QStringView captionTrimmedView(QStringView text);
QString captionTrimmed(QStringView text);
QString captionTrimmedLeft(QStringView text);
QString captionTrimmedRight(QStringView text);

} // namespace vx
