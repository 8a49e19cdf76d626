/*
 * Reads and writes captions as JSON, picks the caption to show at a playhead time, and reduces raw
 * subtitle text and language tags to a plain form. The text work is a chain: each helper takes the
 * string the previous one returned, and cleanCueText fixes the order, which matters because some
 * steps would destroy what others look for. The choice of a cue rests on hasCueContent, so a
 * caption of mere punctuation is passed over. The functions keep no state between calls; the
 * language table they share is constant.
 */
#include "protocol/cue.h"
#include "base/ecma_text.h"

#include <QLocale>

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vx {

namespace {

bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }
bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}
// Leaves everything but A to Z as it is, so "É" stays "É"; replaceEntity relies on this narrow
// folding.
char16_t asciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// Replaces each span from an opener to the first `close` after it with one blank. `opener(in, i)`
// is where the search for `close` starts when a span opens at i, else -1. Once no `close` is
// left no later opener can match either, which keeps this linear on hostile text.
template<typename Opener>
QString replaceSpans(const QString &in, char16_t close, Opener opener)
{
    QString out;
    out.reserve(in.size());
    const qsizetype n = in.size();
    qsizetype i = 0;
    while (i < n) {
        if (const qsizetype from = opener(in, i); from >= 0) {
            const qsizetype end = in.indexOf(QChar(close), from);
            if (end < 0)
                break;
            // A blank rather than nothing, so that the words on both sides stay apart:
            // "one<br>two" gives "one two". foldWhiteSpace later removes the surplus blanks.
            out += u' ';
            i = end + 1;
            continue;
        }
        out += in[i++];
    }
    // After the break, i still stands on the unclosed opener, so it and the rest are kept as plain
    // text; after a normal end this adds nothing.
    out += QStringView(in).mid(i);
    return out;
}

// Override blocks "{\...}" -> one blank.
QString replaceOverrideBlocks(const QString &in)
{
    // The backslash is required, so "{note}" stays in the text while "{\an8}Hi" becomes " Hi".
    return replaceSpans(in, u'}', [](const QString &s, qsizetype i) -> qsizetype {
        return s[i] == u'{' && i + 1 < s.size() && s[i + 1] == u'\\' ? i + 2 : -1;
    });
}

// "\r\n?" -> "\n"
QString normaliseLineEnds(const QString& in)
{
    QString out;
    out.reserve(in.size());
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (in[i] == u'\r') {
            out += u'\n';
            if (i + 1 < n && in[i + 1] == u'\n')
                ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

// "\N", "\n", "\H", "\h" -> one blank
QString replaceAssEscapes(const QString& in)
{
    QString out;
    out.reserve(in.size());
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        // A backslash before another character, or at the very end, is kept as text.
        if (in[i] == u'\\' && i + 1 < n) {
            const char16_t next = in[i + 1].unicode();
            if (next == u'N' || next == u'n' || next == u'H' || next == u'h') {
                out += u' ';
                ++i;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

// WebVTT karaoke stamps "<hh:mm:ss.mmm>" vanish without a trace.
bool isKaraokeStamp(const QString& s, qsizetype i)
{
    // "d" stands for an ASCII digit; the other characters must match exactly. The shape is 14
    // units long, the same number that removeKaraokeStamps skips, so the two must change together.
    static constexpr std::string_view shape = "<dd:dd:dd.ddd>";
    if (i + qsizetype(shape.size()) > s.size())
        return false;
    for (size_t k = 0; k < shape.size(); ++k) {
        const QChar c = s[i + qsizetype(k)];
        if (shape[k] == 'd' ? !isAsciiDigit(c) : c.unicode() != char16_t(shape[k]))
            return false;
    }
    return true;
}

// A stamp leaves no blank, unlike a tag, because it can sit inside a word: "wor<00:00:01.000>ds"
// becomes "words".
QString removeKaraokeStamps(const QString& in)
{
    QString out;
    out.reserve(in.size());
    const qsizetype n = in.size();
    qsizetype i = 0;
    while (i < n) {
        if (in[i] == u'<' && isKaraokeStamp(in, i)) {
            i += 14;
            continue;
        }
        out += in[i++];
    }
    return out;
}

// Markup tags "</?[a-zA-Z][^>]*>" -> one blank.
QString replaceMarkupTags(const QString& in)
{
    return replaceSpans(in, u'>', [](const QString &s, qsizetype i) -> qsizetype {
        if (s[i] != u'<')
            return -1;
        qsizetype k = i + 1;
        if (k < s.size() && s[k] == u'/')
            ++k;
        // A letter must follow "<" or "</", so "2 < 3" and "<3" survive. The search for ">" starts
        // after that letter.
        return k < s.size() && isAsciiLetter(s[k]) ? k + 1 : -1;
    });
}

// Entity names match in any ASCII letter case only: Unicode case folding would also take the
// long s or the Kelvin sign for a letter, which a caption file never means.
QString replaceEntity(const QString& in, std::u16string_view entity, QChar replacement)
{
    QString out;
    out.reserve(in.size());
    const qsizetype n = in.size();
    const qsizetype len = qsizetype(entity.size());
    qsizetype i = 0;
    while (i < n) {
        if (in[i] == u'&' && i + len <= n) {
            bool same = true;
            // Starts at 1 because the "&" has already been checked. Only the input is lowered, so
            // `entity` must be given in lower case.
            for (qsizetype k = 1; k < len && same; ++k)
                same = asciiLower(in[i + k].unicode()) == entity[size_t(k)];
            if (same) {
                out += replacement;
                i += len;
                continue;
            }
        }
        out += in[i++];
    }
    return out;
}

// Tab, line feed and carriage return are left to ecma::isSpace; foldWhiteSpace treats both groups
// alike.
bool isStrippedControl(char16_t c)
{
    return c <= 0x1F && c != u'\t' && c != u'\n' && c != u'\r';
}

// Control characters become blanks, runs of white space one blank, and the ends are trimmed.
QString foldWhiteSpace(const QString& in)
{
    QString out;
    out.reserve(in.size());
    bool pendingBlank = false;
    for (const QChar ch : in) {
        const char16_t c = ch.unicode();
        if (isStrippedControl(c) || ecma::isSpace(c)) {
            pendingBlank = true;
            continue;
        }
        // The blank is written only when another character follows, so blanks at the end never
        // reach the output, and the isEmpty test drops those at the start: " a \n b " gives "a b".
        if (pendingBlank && !out.isEmpty())
            out += u' ';
        pendingBlank = false;
        out += ch;
    }
    return out;
}

// Marks, punctuation and symbols do not count, so "..." or a lone "♪" is no content.
bool isContentCategory(QChar::Category cat)
{
    switch (cat) {
    case QChar::Letter_Uppercase: case QChar::Letter_Lowercase: case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier: case QChar::Letter_Other:
    case QChar::Number_DecimalDigit: case QChar::Number_Letter: case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

// The end is exclusive, so with cues 1 to 2 and 2 to 3 a time of 2 matches only the second. A cue
// whose start equals its end matches no time.
bool covers(const Cue& cue, double t)
{
    // Comparisons with NaN are false, so a NaN time or bound never matches.
    return cue.start <= t && t < cue.end;
}

// The source text is a fallback: a cue whose text is only "..." still counts when its source text
// has a letter or number.
bool showable(const Cue& cue)
{
    return hasCueContent(cue.text) || (cue.sourceText && hasCueContent(*cue.sourceText));
}

// Writes the fewest digits that read back as the same double: 1.5 gives "1.5" and 2.0 gives "2".
QString formatNumber(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// One body serves both JSON types. Members not named here are ignored, and the times are not
// checked against each other; a cue whose start exceeds its end is accepted, but covers never
// matches it.
template <class Json>
Cue cueFromJson(const Json& j)
{
    if (!j.is_object())
        throw MalformedCue("cue is not an object");
    const auto number = [&](const char* name) {
        const auto it = j.find(name);
        if (it == j.end() || !it->is_number())
            throw MalformedCue(std::string("cue member \"") + name + "\" is missing or not a number");
        return it->template get<double>();
    };
    Cue cue;
    cue.start = number("start");
    cue.end = number("end");
    const auto text = j.find("text");
    if (text == j.end() || !text->is_string())
        throw MalformedCue("cue member \"text\" is missing or not a string");
    cue.text = QString::fromStdString(text->template get_ref<const std::string&>());
    const auto source = j.find("sourceText");
    // Missing and null both mean no source text, but an empty string is kept as a present, empty
    // value, which toJson writes out again.
    if (source != j.end() && !source->is_null()) {
        if (!source->is_string())
            throw MalformedCue("cue member \"sourceText\" is not a string");
        cue.sourceText = QString::fromStdString(source->template get_ref<const std::string&>());
    }
    return cue;
}

// `from` is compared with a primary part already in lower case, so entries must be lower case too.
struct LanguageAlias {
    std::u16string_view from;
    std::u16string_view to;
};

// Three-letter codes that tracks carry for languages we also know by a two-letter code.
constexpr std::array<LanguageAlias, 33> kTrackLanguageAliases{{
    {u"eng", u"en"}, {u"jpn", u"ja"}, {u"kor", u"ko"}, {u"zho", u"zh"}, {u"chi", u"zh"},
    {u"cmn", u"zh"}, {u"spa", u"es"}, {u"fra", u"fr"}, {u"fre", u"fr"}, {u"deu", u"de"},
    {u"ger", u"de"}, {u"por", u"pt"}, {u"rus", u"ru"}, {u"ara", u"ar"}, {u"hin", u"hi"},
    {u"ind", u"id"}, {u"ita", u"it"}, {u"nld", u"nl"}, {u"pol", u"pl"}, {u"tur", u"tr"},
    {u"vie", u"vi"}, {u"tha", u"th"}, {u"ukr", u"uk"}, {u"heb", u"he"}, {u"ell", u"el"},
    {u"ces", u"cs"}, {u"dan", u"da"}, {u"fin", u"fi"}, {u"nor", u"no"}, {u"swe", u"sv"},
    {u"ron", u"ro"}, {u"hun", u"hu"}, {u"cat", u"ca"},
}};

// "^[a-z]{2,3}(-[a-z0-9]{2,8})*$"
bool isWellFormedTag(QStringView tag)
{
    qsizetype partStart = 0;
    bool primary = true;
    // Runs one step past the last character so that the end of the tag closes the last part just
    // as a "-" does. For "en-us" the parts end at i = 2 and i = 5, both with length 2.
    for (qsizetype i = 0; i <= tag.size(); ++i) {
        if (i < tag.size() && tag[i] != u'-') {
            const char16_t c = tag[i].unicode();
            const bool lower = c >= u'a' && c <= u'z';
            const bool digit = c >= u'0' && c <= u'9';
            if (!(lower || (!primary && digit)))
                return false;
            continue;
        }
        const qsizetype len = i - partStart;
        // An empty part has length 0 and fails here, which rejects "", "en-" and "en--us".
        if (primary ? (len < 2 || len > 3) : (len < 2 || len > 8))
            return false;
        primary = false;
        partStart = i + 1;
    }
    return true;
}

} // namespace

Cue Cue::fromJson(const nlohmann::json& object) { return cueFromJson(object); }
Cue Cue::fromJson(const nlohmann::ordered_json& object) { return cueFromJson(object); }

// An absent source text leaves its member out instead of writing null; fromJson reads both the
// same way.
nlohmann::ordered_json Cue::toJson() const
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["start"] = start;
    j["end"] = end;
    j["text"] = text.toStdString();
    if (sourceText)
        j["sourceText"] = sourceText->toStdString();
    return j;
}

QString Cue::toString() const
{
    return QStringLiteral("Cue[") + formatNumber(start) + QStringLiteral(", ") + formatNumber(end)
        + QStringLiteral(") ") + text;
}

bool hasCueContent(const QString& text)
{
    // A hand-rolled scan for \p{L}/\p{N}: this runs on every player tick and must not allocate.
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t cp = text[i].unicode();
        // Characters beyond U+FFFF take two units, and neither half alone has a letter or number
        // category, so the pair is joined before the look-up. An unpaired half counts as no
        // content.
        if (QChar::isHighSurrogate(cp) && i + 1 < n && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        if (isContentCategory(QChar::category(cp)))
            return true;
    }
    return false;
}

// Takes the first match in list order, not the one with the nearest start, and turns to `second`
// only when `first` has no match. A cue that covers t but has nothing to show does not end the
// search, so a later one can take its place.
CuePtr cueAt(const CueList& first, const CueList& second, double t)
{
    for (const CueList* list : {&first, &second}) {
        for (const CuePtr& cue : *list) {
            if (cue && covers(*cue, t) && showable(*cue))
                return cue;
        }
    }
    return nullptr;
}

// Override blocks go first, because "{\Nx}" would lose its backslash to replaceAssEscapes and no
// longer look like a block. Entities go after markup, so "&lt;b&gt;" ends as the visible text
// "<b>" and is not removed as a tag. White space is folded after all the replacements, since they
// add blanks, and the length is measured last, on the folded text.
QString cleanCueText(const QString& text)
{
    QString s = replaceOverrideBlocks(text);
    s = normaliseLineEnds(s);
    s = replaceAssEscapes(s);
    s = removeKaraokeStamps(s);
    s = replaceMarkupTags(s);
    s = replaceEntity(s, u"&nbsp;", u' ');
    s = replaceEntity(s, u"&amp;", u'&');
    s = replaceEntity(s, u"&lt;", u'<');
    s = replaceEntity(s, u"&gt;", u'>');
    s = foldWhiteSpace(s);
    if (s.size() > kCueTextMaxUnits) {
        // s[cut] exists because the size is greater than the limit. With a pair at indexes 1999
        // and 2000 the cut moves from 2000 to 1999 and drops the whole pair.
        qsizetype cut = kCueTextMaxUnits;
        // Never leave half a surrogate pair: it would reach the wire as a replacement character.
        if (s[cut - 1].isHighSurrogate() && s[cut].isLowSurrogate())
            --cut;
        s.truncate(cut);
    }
    return s;
}

// Trims, lower-cases, turns "_" into "-", checks the form and then looks up the primary part. The
// order matters: isWellFormedTag and the alias table know only lower case and "-".
std::optional<QString> normalizeTrackLanguage(const std::optional<QString>& tag)
{
    if (!tag)
        return std::nullopt;
    QStringView view(*tag);
    while (!view.isEmpty() && ecma::isSpace(view.front().unicode()))
        view = view.mid(1);
    while (!view.isEmpty() && ecma::isSpace(view.back().unicode()))
        view.chop(1);
    QString norm = view.toString().toLower();
    norm.replace(u'_', u'-');
    if (norm.isEmpty() || norm == u"und" || !isWellFormedTag(norm))
        return std::nullopt;
    const qsizetype dash = norm.indexOf(u'-');
    // A view into norm, so norm must not change while this is in use.
    const QStringView primary = dash < 0 ? QStringView(norm) : QStringView(norm).left(dash);
    for (const LanguageAlias& alias : kTrackLanguageAliases) {
        // A hit returns the two-letter code alone and drops the rest of the tag, while a tag with
        // no alias keeps its later parts: "zho-Hant" gives "zh", but "en_US" gives "en-us".
        if (primary == QStringView(alias.from.data(), qsizetype(alias.from.size())))
            return QString::fromUtf16(alias.to.data(), qsizetype(alias.to.size()));
    }
    return norm;
}

} // namespace vx
