#include "gateway/playlist_rewrite.h"

#include <QRegularExpression>

#include <vector>

namespace vx {

namespace {

bool startsWith(const QString &line, const char *prefix)
{
    return line.startsWith(QLatin1String(prefix));
}

std::optional<QString> roleOf(const QString &trimmed)
{
    if (startsWith(trimmed, "#EXT-X-MAP"))
        return QStringLiteral("init.mp4");
    if (startsWith(trimmed, "#EXT-X-KEY") || startsWith(trimmed, "#EXT-X-SESSION-KEY"))
        return QStringLiteral("key.bin");
    if (startsWith(trimmed, "#EXT-X-MEDIA") || startsWith(trimmed, "#EXT-X-I-FRAME-STREAM-INF"))
        return QStringLiteral("index.m3u8");
    return std::nullopt;
}

// The first attribute `name` of a tag line: group 2 holds a quoted value, group 3 an unquoted one.
std::optional<QRegularExpressionMatch> attributeMatch(const QString &line, const QString &name)
{
    // One pattern for every attribute, walked in order, so quoted values keep their commas.
    static const QRegularExpression attribute(QStringLiteral("(?:^|[:,])([A-Za-z0-9-]+)=(?:\"([^\"]*)\"|([^,]*))"));
    auto matches = attribute.globalMatch(line);
    while (matches.hasNext()) {
        auto match = matches.next();
        if (match.capturedView(1) == name)
            return match;
    }
    return std::nullopt;
}

QUrl resolveAgainst(const QUrl &base, const QString &address)
{
    return base.resolved(QUrl(address, QUrl::TolerantMode));
}

// One attribute of a tag line as a lenient reader takes it: separators are commas and white
// space, a quoted value may hold backslash escapes and may run to the end of the line.
struct TagAttribute {
    QString name;
    QString value;
    bool quoted = false;
};

// The attribute list after the tag's colon, read the lenient way; none when something is left
// that is no attribute.
std::optional<std::vector<TagAttribute>> lenientAttributes(QStringView text)
{
    std::vector<TagAttribute> attributes;
    qsizetype at = 0;
    const qsizetype n = text.size();
    while (true) {
        while (at < n && (text[at].isSpace() || text[at] == QLatin1Char(',')))
            ++at;
        if (at == n)
            return attributes;
        const qsizetype equals = text.indexOf(QLatin1Char('='), at);
        if (equals < 0)
            return std::nullopt;
        TagAttribute attribute;
        attribute.name = text.mid(at, equals - at).toString();
        at = equals + 1;
        if (at < n && text[at] == QLatin1Char('"')) {
            attribute.quoted = true;
            for (++at; at < n && text[at] != QLatin1Char('"'); ++at) {
                if (text[at] == QLatin1Char('\\') && at + 1 < n)
                    ++at;
                attribute.value += text[at];
            }
            if (at < n)
                ++at; // past the closing quote; an open one runs to the end
        } else {
            const qsizetype from = at;
            while (at < n && !text[at].isSpace() && text[at] != QLatin1Char(','))
                ++at;
            attribute.value = text.mid(from, at - from).toString();
        }
        attributes.push_back(std::move(attribute));
    }
}

// Names a reader might take an address from: URI in any case, and the names ending in it
// (SERVER-URI, …).
bool namesAddress(const QString &name)
{
    return name.endsWith(QLatin1String("URI"), Qt::CaseInsensitive);
}

bool keptAddress(const QString &value)
{
    return (value.startsWith(QLatin1String("data:")) || value.startsWith(QLatin1String("skd:")))
        && !value.contains(QLatin1Char('"')) && !value.contains(QLatin1Char('\\'));
}

bool isNameCharacter(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
}

bool isQuoteOrSpace(QChar c)
{
    return c.isSpace() || c == QLatin1Char('"') || c == QLatin1Char('\'');
}

// Whether an attribute named like an address begins at `at` for some reader: past quotes and
// white space, a name of letters, digits and dashes that ends in "uri" (any case), then "=",
// however spaced or quoted. Text that is no such name ("px?redirect_uri=") names nothing.
bool addressNameAt(QStringView text, qsizetype at)
{
    const qsizetype n = text.size();
    while (at < n && isQuoteOrSpace(text[at]))
        ++at;
    const qsizetype from = at;
    while (at < n && isNameCharacter(text[at]))
        ++at;
    if (!text.mid(from, at - from).endsWith(QLatin1String("uri"), Qt::CaseInsensitive))
        return false;
    while (at < n && isQuoteOrSpace(text[at]))
        ++at;
    return at < n && text[at] == QLatin1Char('=');
}

// Wherever some reader could see an attribute named like URI: the name, white space or quotes,
// "=". Lines where nothing matches are kept as they came; the others are read as attributes.
const QRegularExpression &addressAttribute()
{
    static const QRegularExpression pattern(QStringLiteral("uri[\\s\"']*="),
                                            QRegularExpression::CaseInsensitiveOption
                                                | QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// Whether a reader that splits the attribute list at every comma, quoted or not, would find an
// address attribute inside this quoted value. Only a comma starts one: such a reader splits at
// nothing else, and one that honours quotes sees the value whole.
bool hidesAddressName(QStringView value)
{
    for (qsizetype comma = value.indexOf(QLatin1Char(',')); comma >= 0;
         comma = value.indexOf(QLatin1Char(','), comma + 1)) {
        if (addressNameAt(value, comma + 1))
            return true;
    }
    return false;
}

// A tag line that names an address, written again in the one form every reader takes alike
// (NAME=value or NAME="value", comma-separated) with each address mapped. None when the line
// cannot be written so with certainty: it is then left out, since a reader that took it its own
// way could reach an address that never went through the gateway.
std::optional<QString> rewriteAddressTag(const QString &line, const std::function<QString(const QString &)> &mapValue)
{
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    // Before the colon, whatever looks like an address attribute is one the rewrite cannot map.
    if (addressAttribute().match(line.left(colon)).hasMatch())
        return std::nullopt;
    const auto attributes = lenientAttributes(QStringView(line).mid(colon + 1));
    if (!attributes)
        return std::nullopt;
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z0-9-]+$"));
    QString out = line.left(colon + 1);
    for (const TagAttribute &attribute : *attributes) {
        const QString name = attribute.name.trimmed();
        if (!namePattern.match(name).hasMatch())
            return std::nullopt;
        if (&attribute != &attributes->front())
            out += QLatin1Char(',');
        out += name;
        if (namesAddress(name)) {
            const QString value = keptAddress(attribute.value) ? attribute.value : mapValue(attribute.value);
            if (hidesAddressName(value))
                return std::nullopt;
            out += QLatin1String("=\"") + value + QLatin1Char('"');
            continue;
        }
        if (attribute.value.contains(QLatin1Char('"')) || attribute.value.contains(QLatin1Char('\\')))
            return std::nullopt;
        if (attribute.quoted && hidesAddressName(attribute.value))
            return std::nullopt;
        out += attribute.quoted ? QLatin1String("=\"") + attribute.value + QLatin1Char('"')
                                : QLatin1Char('=') + attribute.value;
    }
    return out;
}

} // namespace

QStringList splitPlaylistLines(const QString &text)
{
    QStringList lines;
    qsizetype begin = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            continue;
        lines.append(text.mid(begin, i - begin));
        if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        begin = i + 1;
    }
    if (begin < n)
        lines.append(text.mid(begin));
    return lines;
}

std::optional<QString> PlaylistRewriter::_mediaAttr(const QString &line, const QString &name)
{
    const auto match = attributeMatch(line, name);
    if (!match)
        return std::nullopt;
    return match->capturedStart(2) >= 0 ? match->captured(2) : match->captured(3);
}

QString PlaylistRewriter::_mediaLanguage(const QString &line)
{
    return _mediaAttr(line, QStringLiteral("LANGUAGE")).value_or(QString()).toLower();
}

std::optional<int> PlaylistRewriter::_pickVariant(const QStringList &lines, HlsVariantPick pick)
{
    static const QRegularExpression bandwidthPattern(QStringLiteral("(?:^|[:,])BANDWIDTH=([0-9]+)"));
    std::vector<double> bandwidths;
    for (const QString &raw : lines) {
        const QString t = raw.trimmed();
        if (!startsWith(t, "#EXT-X-STREAM-INF"))
            continue;
        const auto match = bandwidthPattern.match(t);
        if (!match.hasMatch())
            return std::nullopt;
        bandwidths.push_back(match.captured(1).toDouble());
    }
    if (bandwidths.size() < 2)
        return std::nullopt;
    int best = 0;
    for (int i = 1; i < int(bandwidths.size()); ++i) {
        const bool better
            = pick == HlsVariantPick::highest ? bandwidths[i] > bandwidths[best] : bandwidths[i] < bandwidths[best];
        if (better)
            best = i;
    }
    return best;
}

QHash<QString, QString> PlaylistRewriter::_variantGroups(const QStringList &lines, int variant)
{
    QHash<QString, QString> groups;
    int index = -1;
    for (const QString &raw : lines) {
        const QString t = raw.trimmed();
        if (!startsWith(t, "#EXT-X-STREAM-INF") || ++index != variant)
            continue;
        for (const QString &name : {QStringLiteral("AUDIO"), QStringLiteral("VIDEO")}) {
            // A group id is always quoted.
            const auto match = attributeMatch(t, name);
            if (match && match->capturedStart(2) >= 0)
                groups.insert(name, match->captured(2));
        }
        break;
    }
    return groups;
}

QHash<QString, QSet<QString>> PlaylistRewriter::_renditionLanguages(const QStringList &lines)
{
    QHash<QString, QSet<QString>> languages;
    for (const QString &raw : lines) {
        const QString t = raw.trimmed();
        if (!startsWith(t, "#EXT-X-MEDIA:"))
            continue;
        // A rendition without TYPE or GROUP-ID is keyed with an empty part; no lookup asks for it.
        const QString key = _mediaAttr(t, QStringLiteral("TYPE")).value_or(QString()) + QLatin1Char('|')
            + _mediaAttr(t, QStringLiteral("GROUP-ID")).value_or(QString());
        languages[key].insert(_mediaLanguage(t));
    }
    return languages;
}

bool PlaylistRewriter::_orphanRendition(const QString &line, const QHash<QString, QString> &groups,
                                        const QHash<QString, QSet<QString>> &languages)
{
    if (!startsWith(line, "#EXT-X-MEDIA:"))
        return false;
    const auto type = _mediaAttr(line, QStringLiteral("TYPE"));
    if (!type || !groups.contains(*type))
        return false;
    const QString picked = groups.value(*type);
    if (_mediaAttr(line, QStringLiteral("GROUP-ID")) == picked)
        return false;
    return languages.value(*type + QLatin1Char('|') + picked).contains(_mediaLanguage(line));
}

QString PlaylistRewriter::rewritePlaylist(const QString &text, const QUrl &base, const Map &map, bool keepSubtitles,
                                          HlsVariantPick pick)
{
    static const QRegularExpression subtitleMedia(QStringLiteral("(^|[:,])TYPE=SUBTITLES(,|$)"));
    static const QRegularExpression subtitlesAfterComma(QStringLiteral(",SUBTITLES=\"[^\"]*\""));
    static const QRegularExpression subtitlesFirst(QStringLiteral("(?<=:)SUBTITLES=\"[^\"]*\",?"));

    const QStringList lines = splitPlaylistLines(text);
    const auto variant = _pickVariant(lines, pick);
    QHash<QString, QString> groups;
    if (variant)
        groups = _variantGroups(lines, *variant);
    QHash<QString, QSet<QString>> languages;
    if (!groups.isEmpty())
        languages = _renditionLanguages(lines);

    QString out;
    int variantIndex = -1;
    bool skipNextUri = false;
    bool nextIsPlaylist = false;
    for (const QString &raw : lines) {
        const QString t = raw.trimmed();
        if (t.isEmpty()) {
            out += raw + QLatin1Char('\n');
            continue;
        }
        if (!t.startsWith(QLatin1Char('#'))) {
            if (!skipNextUri) {
                const std::optional<QString> role
                    = nextIsPlaylist ? std::optional<QString>(QStringLiteral("index.m3u8")) : std::nullopt;
                out += map(resolveAgainst(base, t), role) + QLatin1Char('\n');
                nextIsPlaylist = false;
            }
            skipNextUri = false;
            continue;
        }
        if (!keepSubtitles && startsWith(t, "#EXT-X-MEDIA:") && subtitleMedia.match(t).hasMatch())
            continue;
        if (!groups.isEmpty() && _orphanRendition(t, groups, languages))
            continue;
        QString line = raw;
        if (startsWith(t, "#EXT-X-STREAM-INF")) {
            ++variantIndex;
            if (variant && variantIndex != *variant) {
                skipNextUri = true;
                continue;
            }
            nextIsPlaylist = true;
            if (!keepSubtitles) {
                line.remove(subtitlesAfterComma);
                line.remove(subtitlesFirst);
            }
        }
        // A title is free text: no reader takes an address from it.
        if (startsWith(t, "#EXTINF:") || !addressAttribute().match(line).hasMatch()) {
            out += line.trimmed() + QLatin1Char('\n');
            continue;
        }
        const std::optional<QString> role = roleOf(t);
        const auto rewritten = rewriteAddressTag(
            line.trimmed(), [&](const QString &value) { return map(resolveAgainst(base, value), role); });
        if (rewritten)
            out += *rewritten + QLatin1Char('\n');
    }
    return out;
}

} // namespace vx
