// The oracle of the playlist rewrite, for its tests and its fuzz target. It reads attribute lists
// its own way, the ways players read them, and never with the rewrite's code:
//  - nothing leaks: every URI line is a mapped address, and on every tag line (a title aside)
//    every attribute named URI or "…-URI" (any case) holds a mapped address or inline data, for a
//    reader that honours quotes, ones that also split at white space (with backslash escapes or
//    without), and one that splits at every comma, quoted or not;
//  - nothing plain is lost: a tag line that every reader takes alike (NAME=value pairs split by
//    single commas, quotes closed, no escapes, no comma inside a quoted value that starts another
//    name ending in "uri") comes through with the same attributes, only its addresses mapped; a
//    tag without attributes and a title come through as they were. Variant and rendition lines
//    are left out by choice: their selection has tests of its own.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

namespace vx::test {

namespace rewrite_oracle {

struct Attribute {
    QString name;
    QString value;
    bool quoted = false;
};

// How a reader takes an attribute list apart.
struct Reader {
    bool honoursQuotes = true;
    bool spaceSeparates = false; // white space ends a plain value and separates attributes
    bool escapes = false; // a backslash in a quoted value takes the next character
};

inline bool isNameCharacter(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
}

inline bool isName(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (!isNameCharacter(c))
            return false;
    }
    return true;
}

// A name any reader would take an address from: URI, or one ending in "-URI" (any case), once
// the quotes and spaces a sloppy reader drops are gone.
inline bool isAddressName(QString name)
{
    name = name.trimmed();
    while (!name.isEmpty() && (name.front() == QLatin1Char('"') || name.front() == QLatin1Char('\'')))
        name.remove(0, 1);
    while (!name.isEmpty() && (name.back() == QLatin1Char('"') || name.back() == QLatin1Char('\'')))
        name.chop(1);
    name = name.trimmed();
    return isName(name)
        && (name.compare(QLatin1String("uri"), Qt::CaseInsensitive) == 0
            || name.endsWith(QLatin1String("-uri"), Qt::CaseInsensitive));
}

inline bool separates(const Reader &reader, QChar c)
{
    return c == QLatin1Char(',') || (reader.spaceSeparates && c.isSpace());
}

// The attributes `reader` takes from a list, as far as it gets; `whole` tells whether the list
// read to its end as NAME=value pairs and nothing else.
inline std::vector<Attribute> readList(QStringView list, const Reader &reader, bool *whole = nullptr)
{
    std::vector<Attribute> attributes;
    const qsizetype n = list.size();
    qsizetype at = 0;
    bool clean = true;
    while (true) {
        while (at < n && separates(reader, list[at]))
            ++at;
        if (at == n)
            break;
        const qsizetype equals = list.indexOf(QLatin1Char('='), at);
        if (equals < 0) {
            clean = false;
            break;
        }
        Attribute attribute;
        attribute.name = list.mid(at, equals - at).toString();
        at = equals + 1;
        if (reader.honoursQuotes && at < n && list[at] == QLatin1Char('"')) {
            attribute.quoted = true;
            for (++at; at < n && list[at] != QLatin1Char('"'); ++at) {
                if (reader.escapes && list[at] == QLatin1Char('\\') && at + 1 < n)
                    ++at;
                attribute.value += list[at];
            }
            if (at == n)
                clean = false; // a quote left open runs to the end
            else
                ++at;
            // What follows a closed quote up to the next separator belongs to no attribute.
            if (!reader.spaceSeparates) {
                const qsizetype from = at;
                while (at < n && !separates(reader, list[at]))
                    ++at;
                clean = clean && at == from;
            }
        } else {
            const qsizetype from = at;
            while (at < n && !separates(reader, list[at]))
                ++at;
            attribute.value = list.mid(from, at - from).toString();
        }
        attributes.push_back(std::move(attribute));
    }
    if (whole)
        *whole = clean;
    return attributes;
}

inline QStringList splitLines(const QString &text)
{
    QStringList lines;
    qsizetype begin = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('\n') && text[i] != QLatin1Char('\r'))
            continue;
        lines << text.mid(begin, i - begin);
        if (text[i] == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
            ++i;
        begin = i + 1;
    }
    if (begin < text.size())
        lines << text.mid(begin);
    return lines;
}

constexpr Reader kStrict{true, false, false};
constexpr Reader kLenient{true, true, true};
constexpr Reader kLenientWithoutEscapes{true, true, false};
constexpr Reader kQuoteBlind{false, false, false};

// Why a written tag line lets a reader reach an unmapped address; empty when none can.
inline QString leak(const QString &line, const QString &mapped)
{
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    const QStringView tag = colon < 0 ? QStringView(line) : QStringView(line).left(colon);
    qsizetype from = 0;
    for (qsizetype at = 0; at <= tag.size(); ++at) {
        if (at < tag.size() && !tag[at].isSpace() && tag[at] != QLatin1Char(','))
            continue;
        const QStringView piece = tag.mid(from, at - from);
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        QStringView name = equals < 0 ? QStringView() : piece.left(equals);
        while (name.startsWith(QLatin1Char('#')))
            name = name.mid(1); // "#URI=…": a reader that takes the line for a tag of that name
        if (equals >= 0 && isAddressName(name.toString()))
            return QStringLiteral("an address name before the tag's colon");
        from = at + 1;
    }
    if (colon < 0)
        return {};
    for (const Reader &reader : {kStrict, kLenient, kLenientWithoutEscapes, kQuoteBlind}) {
        for (const Attribute &attribute : readList(QStringView(line).mid(colon + 1), reader)) {
            if (!isAddressName(attribute.name))
                continue;
            QStringView value = QStringView(attribute.value).trimmed();
            if (value.startsWith(QLatin1Char('"')))
                value = value.mid(1);
            if (!value.startsWith(mapped) && !value.startsWith(QLatin1String("data:"))
                && !value.startsWith(QLatin1String("skd:")))
                return QStringLiteral("unmapped address %1").arg(value);
        }
    }
    return {};
}

// What a tag line every reader takes alike must come through as: the same text, or the same
// attributes. None for any other line.
struct Expected {
    bool verbatim = false;
    std::vector<Attribute> attributes;
};

inline std::optional<Expected> expectedOf(const QString &line)
{
    if (line.startsWith(QLatin1String("#EXTINF:")))
        return Expected{true, {}}; // a title is free text, kept as it came
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    const QStringView tag = colon < 0 ? QStringView(line) : QStringView(line).left(colon);
    if (!tag.startsWith(QLatin1String("#EXT")) || (tag.size() > 4 && !isName(tag.mid(4))))
        return std::nullopt;
    const QStringView list = colon < 0 ? QStringView() : QStringView(line).mid(colon + 1);
    if (!list.contains(QLatin1Char('=')))
        return Expected{true, {}}; // no attributes: a number, a date, a byte range
    bool whole = false;
    Expected expected;
    expected.attributes = readList(list, kStrict, &whole);
    if (!whole || list.contains(QLatin1Char('\\')))
        return std::nullopt;
    QString written;
    for (const Attribute &attribute : expected.attributes) {
        if (!isName(attribute.name))
            return std::nullopt;
        if (attribute.quoted) {
            // A reader blind to quotes would start an attribute after each comma.
            for (const QStringView piece : QStringView(attribute.value).split(QLatin1Char(',')).mid(1)) {
                const qsizetype equals = piece.indexOf(QLatin1Char('='));
                if (equals < 0)
                    continue;
                QString name = piece.left(equals).toString();
                while (
                    !name.isEmpty()
                    && (name.back() == QLatin1Char('"') || name.back() == QLatin1Char('\'') || name.back().isSpace()))
                    name.chop(1);
                if (name.endsWith(QLatin1String("uri"), Qt::CaseInsensitive))
                    return std::nullopt;
            }
        } else {
            for (const QChar c : attribute.value) {
                if (c.isSpace() || c == QLatin1Char('"'))
                    return std::nullopt;
            }
        }
        written += (written.isEmpty() ? QString() : QStringLiteral(",")) + attribute.name + QLatin1Char('=')
            + (attribute.quoted ? QLatin1Char('"') + attribute.value + QLatin1Char('"') : attribute.value);
    }
    if (written != list)
        return std::nullopt;
    return expected;
}

// Whether `out` is what the plain line `in` must come through as: the same tag and attributes,
// an address attribute (a name ending in "uri") quoted and mapped or holding what it held.
inline bool cameThrough(const QString &in, const Expected &expected, const QString &out, const QString &mapped)
{
    if (expected.verbatim)
        return out == in;
    const qsizetype colon = in.indexOf(QLatin1Char(':'));
    if (!out.startsWith(QStringView(in).left(colon + 1)))
        return false;
    bool whole = false;
    const std::vector<Attribute> written = readList(QStringView(out).mid(colon + 1), kStrict, &whole);
    if (!whole || written.size() != expected.attributes.size())
        return false;
    for (size_t i = 0; i < written.size(); ++i) {
        const Attribute &a = expected.attributes[i];
        const Attribute &b = written[i];
        if (a.name != b.name)
            return false;
        if (a.name.endsWith(QLatin1String("uri"), Qt::CaseInsensitive)) {
            if (!b.quoted || (b.value != a.value && !b.value.startsWith(mapped)))
                return false;
        } else if (a.value != b.value || a.quoted != b.quoted) {
            return false;
        }
    }
    return true;
}

} // namespace rewrite_oracle

// What is wrong with `output` as the rewrite of `input`, whose addresses all begin with `mapped`;
// empty when nothing is.
inline QString rewriteFault(const QString &input, const QString &output, const QString &mapped)
{
    using namespace rewrite_oracle;
    QStringList written;
    for (const QString &raw : splitLines(output)) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        written << line;
        if (!line.startsWith(QLatin1Char('#'))) {
            if (!line.startsWith(mapped) || line.contains(QLatin1Char('"')))
                return QStringLiteral("unmapped address line: ") + line;
        } else if (!line.startsWith(QLatin1String("#EXTINF:"))) {
            if (const QString why = leak(line, mapped); !why.isEmpty())
                return why + QStringLiteral(": ") + line;
        }
    }
    // The rewrite keeps the order of what it keeps, so each plain line is looked for after the
    // one found for the line before.
    qsizetype next = 0;
    for (const QString &raw : splitLines(input)) {
        const QString line = raw.trimmed();
        if (!line.startsWith(QLatin1String("#EXT")) || line.startsWith(QLatin1String("#EXT-X-STREAM-INF"))
            || line.startsWith(QLatin1String("#EXT-X-MEDIA:")))
            continue;
        const std::optional<Expected> expected = expectedOf(line);
        if (!expected)
            continue;
        while (next < written.size() && !cameThrough(line, *expected, written[next], mapped))
            ++next;
        if (next == written.size())
            return QStringLiteral("left out: ") + line;
        ++next;
    }
    return {};
}

} // namespace vx::test
