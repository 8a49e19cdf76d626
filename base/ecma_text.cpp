/*
 * Treats text the way a script engine does: it trims and collapses white space, writes JSON string
 * literals and prepares decimal text for a parser. The trimming functions return views into the
 * caller's characters, so the text must outlive the result, while the other results are new
 * strings. The JSON writer and the size counter each walk the UTF-16 units on their own but share
 * one surrogate test. Their branches must agree unit for unit, or the counted size stops matching
 * the text written.
 */
#include "base/ecma_text.h"

namespace vx::ecma {

QStringView trimmed(QStringView text)
{
    return trimmedRight(trimmedLeft(text));
}

// Every white space character lies in the BMP, so UTF-16 units can be tested alone.
QStringView trimmedLeft(QStringView text)
{
    while (!text.isEmpty() && isSpace(text.front().unicode()))
        text = text.mid(1);
    return text;
}

QStringView trimmedRight(QStringView text)
{
    while (!text.isEmpty() && isSpace(text.back().unicode()))
        text.chop(1);
    return text;
}

QString collapseSpace(QStringView text)
{
    QString out;
    out.reserve(text.size());
    // Set by white space but written only before the next visible character, so leading and
    // trailing runs leave nothing: "  a \t b " gives "a b".
    bool pending = false;
    for (const QChar ch : text) {
        if (isSpace(ch.unicode())) {
            pending = true;
            continue;
        }
        if (pending && !out.isEmpty())
            out += u' ';
        pending = false;
        out += ch;
    }
    return out;
}

namespace {

constexpr char16_t kHex[] = u"0123456789abcdef";

void appendUnicodeEscape(QString &out, char16_t c)
{
    out += u"\\u";
    out += QChar(kHex[(c >> 12) & 0xF]);
    out += QChar(kHex[(c >> 8) & 0xF]);
    out += QChar(kHex[(c >> 4) & 0xF]);
    out += QChar(kHex[c & 0xF]);
}

// Whether the surrogate at `i` is one half of a well-formed pair (written as is) rather than
// an unpaired one (escaped, so the text stays valid UTF-8).
bool isPairedSurrogate(QStringView text, qsizetype i)
{
    // One neighbour decides it. In high, high, low the first unit is unpaired and the other two
    // form the pair.
    const QChar c = text[i];
    if (c.isHighSurrogate())
        return i + 1 < text.size() && text[i + 1].isLowSurrogate();
    if (c.isLowSurrogate())
        return i > 0 && text[i - 1].isHighSurrogate();
    return false;
}

} // namespace

void appendJsonString(QString &out, QStringView text)
{
    out += u'"';
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        switch (c) {
        // The `continue` in these cases moves the for loop on, so a unit with a short escape never
        // reaches the code after the switch.
        case u'"':
            out += u"\\\"";
            continue;
        case u'\\':
            out += u"\\\\";
            continue;
        case u'\b':
            out += u"\\b";
            continue;
        case u'\t':
            out += u"\\t";
            continue;
        case u'\n':
            out += u"\\n";
            continue;
        case u'\f':
            out += u"\\f";
            continue;
        case u'\r':
            out += u"\\r";
            continue;
        default:
            break;
        }
        if (c < 0x20 || (QChar::isSurrogate(c) && !isPairedSurrogate(text, i)))
            appendUnicodeEscape(out, c);
        else
            out += QChar(c);
    }
    out += u'"';
}

QString jsonString(QStringView text)
{
    QString out;
    // Room for the two quotes and unescaped text; escapes make the string grow further.
    out.reserve(text.size() + 2);
    appendJsonString(out, text);
    return out;
}

qsizetype jsonStringUtf8Size(QStringView text)
{
    qsizetype size = 2;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'"' || c == u'\\' || c == u'\b' || c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r')
            size += 2;
        else if (c < 0x20)
            size += 6;
        else if (c < 0x80)
            size += 1;
        else if (c < 0x800)
            size += 2;
        else if (!QChar::isSurrogate(c))
            size += 3;
        else if (!isPairedSurrogate(text, i))
            size += 6;
        else
            size += 2; // each half of a pair: four bytes for the pair
    }
    return size;
}

std::string decimalForParsing(QStringView number)
{
    std::string ascii = number.toLatin1().toStdString();
    if (!ascii.empty() && ascii.front() == '+')
        ascii.erase(0, 1);
    // Searched after the sign is gone, so the index fits the shortened text: "+2.e3" becomes
    // "2.e3", then "2.0e3". Text such as ".5" or "2.5" passes unchanged.
    const auto point = ascii.find('.');
    if (point != std::string::npos && (point + 1 == ascii.size() || ascii[point + 1] == 'e' || ascii[point + 1] == 'E'))
        ascii.insert(point + 1, 1, '0');
    return ascii;
}

} // namespace vx::ecma
