/*
 * Trims caption whitespace by counting it at each end of a view and slicing the rest. Nothing is
 * copied until a function returns a QString, so captionTrimmedView's result is valid only as long
 * as the caller's text.
 */
#include "src/store/caption_text.h"

namespace vx {
namespace {

// Every caption whitespace character lies in the BMP, so UTF-16 units can be tested alone.
qsizetype leadingSpace(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && isCaptionSpace(text[i].unicode()))
        ++i;
    return i;
}

qsizetype trailingSpace(QStringView text)
{
    qsizetype i = text.size();
    while (i > 0 && isCaptionSpace(text[i - 1].unicode()))
        --i;
    return text.size() - i;
}

} // namespace

QStringView captionTrimmedView(QStringView text)
{
    const qsizetype lead = leadingSpace(text);
    // In all-blank text both counts cover the same characters, and the length below would be
    // negative.
    if (lead == text.size())
        return text.first(0);
    return text.sliced(lead, text.size() - lead - trailingSpace(text));
}

QString captionTrimmed(QStringView text)
{
    return captionTrimmedView(text).toString();
}

QString captionTrimmedLeft(QStringView text)
{
    return text.sliced(leadingSpace(text)).toString();
}

QString captionTrimmedRight(QStringView text)
{
    return text.first(text.size() - trailingSpace(text)).toString();
}

} // namespace vx
