// Text helpers with script-engine semantics: white space, trimming and JSON string literals as
// the content-addressed ids and the subtitle rules expect them. Pure; safe on any thread.
#pragma once

#include <QString>
#include <QStringView>

#include <string>

namespace vx::ecma {

// "\s" of script-engine regular expressions: blanks, line terminators, NBSP, the U+2000 block,
// U+2028/2029, U+202F, U+205F, U+3000, U+1680 and the byte order mark. U+0085 is not one.
constexpr bool isSpace(char16_t c)
{
    switch (c) {
    case u'\t':
    case u'\n':
    case 0x000B:
    case 0x000C:
    case u'\r':
    case u' ':
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The same class for a code point: nothing outside the BMP is white space.
constexpr bool isSpace(char32_t c)
{
    return c <= 0xFFFF && isSpace(char16_t(c));
}

constexpr bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

QStringView trimmed(QStringView text);
QStringView trimmedLeft(QStringView text);
QStringView trimmedRight(QStringView text);
inline bool isBlank(QStringView text)
{
    return trimmed(text).isEmpty();
}

// Every run of white space becomes one blank, and both ends are trimmed.
QString collapseSpace(QStringView text);

// The literal that JSON.stringify writes for `text`: quotes, backslash escapes for '"' and '\',
// \b \t \n \f \r, \u00xx for other controls, \udxxx for unpaired surrogates, all else as is.
void appendJsonString(QString &out, QStringView text);
QString jsonString(QStringView text);
// Length in UTF-8 bytes of jsonString(text), without building it.
qsizetype jsonStringUtf8Size(QStringView text);

// A decimal number text that already matched the script grammar, made readable by
// std::from_chars: no leading "+", and a digit after a bare point ("2." and "2.e3" are numbers
// to a script engine).
std::string decimalForParsing(QStringView number);

} // namespace vx::ecma
