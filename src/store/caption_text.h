// Whitespace and trimming for caption text. Captions follow the ECMAScript whitespace class
// (\s: tab, VT, FF, space, NBSP, BOM, Zs, LF, CR, U+2028, U+2029), which differs from
// QChar::isSpace (that one knows U+0085 but not the BOM). Pure; any thread.
#pragma once

#include "base/ecma_text.h"

#include <QString>
#include <QStringView>

namespace vx {

constexpr bool isCaptionSpace(char32_t c)
{
    return c <= 0xFFFF && ecma::isSpace(char16_t(c));
}

QStringView captionTrimmedView(QStringView text);
QString captionTrimmed(QStringView text);
QString captionTrimmedLeft(QStringView text);
QString captionTrimmedRight(QStringView text);

} // namespace vx
