/*
 * Cuts a caption text into units that a line break may fall between, and answers the questions
 * about characters, words and languages needed to rank those breaks. captionUnits() splits at
 * whitespace, splits runs containing Han or kana further by code point, glues marks to their
 * neighbours, and finally rejoins pieces until no cut falls inside a grapheme cluster. The
 * character tests rest on one code point walker, ICU properties and small fixed mark sets. The
 * word list lookups share one static table and return null for a language without a list.
 */
#include "src/captions/caption_units.h"

#include "base/ecma_text.h"

#include <QHash>
#include <QTextBoundaryFinder>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>

namespace vx {
namespace {

// Walks the code points of UTF-16 text; a lone surrogate stands for itself.
template<typename F>
void forEachCodePoint(QStringView text, F &&f)
{
    // The callback gets the code point, its offset and its width in UTF-16 units, and returns
    // false to stop the walk. U+1F600 is reported once with width 2, while a high surrogate at the
    // very end of the text is reported alone with width 1.
    for (qsizetype i = 0; i < text.size();) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            if (!f(QChar::surrogateToUcs4(c, text[i + 1].unicode()), i, 2))
                return;
            i += 2;
        } else {
            if (!f(char32_t(c), i, 1))
                return;
            ++i;
        }
    }
}

// Empty text gives 0, a control character that none of the mark tests match.
char32_t firstCodePoint(QStringView text)
{
    char32_t first = 0;
    forEachCodePoint(text, [&](char32_t c, qsizetype, int) {
        first = c;
        return false;
    });
    return first;
}

// Looks back one unit for the high half of a pair, so the last character is found without walking
// the whole text.
char32_t lastCodePoint(QStringView text)
{
    if (text.isEmpty())
        return 0;
    const qsizetype n = text.size();
    const char16_t last = text[n - 1].unicode();
    if (QChar::isLowSurrogate(last) && n >= 2 && QChar::isHighSurrogate(text[n - 2].unicode()))
        return QChar::surrogateToUcs4(text[n - 2].unicode(), last);
    return last;
}

bool hasScript(char32_t c, UScriptCode script)
{
    return uscript_hasScript(UChar32(c), script);
}

bool isPunctOrSymbol(char32_t c)
{
    return captionIsPunctuation(c) || captionIsSymbol(c);
}

// Stops at the first match. Empty text gives false, which is why captionPunctuationOnly() has to
// test for emptiness itself.
template<typename Pred>
bool anyCodePoint(QStringView text, Pred pred)
{
    bool found = false;
    forEachCodePoint(text, [&](char32_t c, qsizetype, int) {
        found = pred(c);
        return !found;
    });
    return found;
}

// captionClause() tests single UTF-16 units against this set, so a mark outside the BMP added here
// would never match, and one also listed in isClosingMark() would be stripped before it could
// count.
bool isClauseMark(char32_t c)
{
    switch (c) {
    case U',':
    case U'\uFF0C':
    case U'\u3001':
    case U';':
    case U'\uFF1B':
    case U':':
    case U'\uFF1A':
    case U'\u2014':
    case U'\u2013':
    case U'.':
    case U'\u3002':
    case U'!':
    case U'?':
    case U'\uFF01':
    case U'\uFF1F':
    case U'\u2026':
        return true;
    default:
        return false;
    }
}

bool isClosingMark(char32_t c)
{
    switch (c) {
    case U'"':
    case U'\'':
    case U'\u300D':
    case U'\u300F':
    case U')':
    case U'\uFF09':
    case U'\u201D':
    case U'\u2019':
        return true;
    default:
        return false;
    }
}

// Straight quotes are not listed, so captionOpening() is false after one, and captionUnits()
// treats it like a closing mark when it stands as a piece of its own.
bool isOpeningMark(char32_t c)
{
    switch (c) {
    case U'\u300C':
    case U'\u300E':
    case U'\uFF08':
    case U'(':
    case U'\u201C':
    case U'\u2018':
    case U'\u300A':
        return true;
    default:
        return false;
    }
}

// Opening and closing forms share one set, so a quoted phrase counts two. Single quotes are left
// out, and the apostrophe in "don't" therefore adds nothing.
bool isQuoteMark(char32_t c)
{
    switch (c) {
    case U'"':
    case U'\u201C':
    case U'\u201D':
    case U'\u00AB':
    case U'\u00BB':
    case U'\u201E':
        return true;
    default:
        return false;
    }
}

// Strips the leading and trailing runs of General_Category P characters.
QStringView withoutEdgePunctuation(QStringView text)
{
    // Both loops test the shrinking slice, so text made only of punctuation ends with begin == end
    // and gives an empty view. Symbols stop the run: "($5)," becomes "$5". A supplementary
    // character takes a step of two, or the slice would start inside a pair.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end) {
        const char32_t c = firstCodePoint(text.sliced(begin, end - begin));
        if (!captionIsPunctuation(c))
            break;
        begin += QChar::requiresSurrogates(c) ? 2 : 1;
    }
    while (end > begin) {
        const char32_t c = lastCodePoint(text.sliced(begin, end - begin));
        if (!captionIsPunctuation(c))
            break;
        end -= QChar::requiresSurrogates(c) ? 2 : 1;
    }
    return text.sliced(begin, end - begin);
}

// The three word tables. Conjunctions are kept as written (a list for the page search, a set for
// the two-row balancer); tail and head words are matched lower-cased.
struct WordTables {
    QHash<QString, QStringList> conjunctionLists;
    QHash<QString, QSet<QString>> conjunctionSets;
    QHash<QString, QSet<QString>> tails;
    QHash<QString, QSet<QString>> heads;
};

// C++ runs the static initialiser once even when several threads arrive together. Nothing modifies
// the hashes afterwards, so pointers into them stay valid.
const WordTables &wordTables()
{
    static const WordTables tables = [] {
        struct Entry {
            const char *key;
            const char *words;
        };
        // Words are separated by exactly one space, because split() keeps empty parts and a double
        // space would add an empty word. The word order survives in conjunctionLists but not in
        // conjunctionSets.
        static constexpr Entry kConjunctions[] = {
            {"en",
             "and but or that which who whom whose when while because although though if where until before after "
             "since than with without to"},
            {"es", "y pero o que porque cuando mientras aunque si donde hasta antes después como con sin para"},
            {"fr", "et mais ou donc que qui quand lorsque parce puisque bien si où avant après comme avec sans pour"},
            {"pt", "e mas ou que porque quando enquanto embora se onde até antes depois como com sem para"},
            {"de", "und aber oder dass weil wenn als während obwohl ob wo bis bevor nachdem wie mit ohne um"},
            {"it", "e ma o che perché quando mentre sebbene se dove finché prima dopo come con senza per"},
            {"tr", "ve ama fakat veya ki çünkü eğer ancak ile gibi kadar sonra önce"},
            {"zh", "但是 但 而且 而 因为 所以 然后 如果 虽然 并且 于是 直到 以及 或者 还是 却"},
        };
        static constexpr Entry kTails[] = {
            {"en",
             "a an the this that these those my your his her its our their of to in on at for from by with into onto "
             "about as and or but nor if than such very more most I we he she they is are was were be been am will "
             "would can could should shall may might must do does did have has had not no"},
            {"de",
             "der die das den dem des ein eine einen einem einer eines kein keine keinen mein meine dein deine sein "
             "seine ihr ihre unser unsere zu von mit bei aus nach für über unter auf an in im am zum zur vom beim "
             "durch gegen ohne um und oder aber dass ob wenn als wie ich du er sie es wir ist sind war waren hat haben "
             "hatte wird werden kann können muss müssen nicht sehr"},
            {"tr", "bir bu şu o her hiç çok daha en pek ve veya ama fakat ya ne"},
            {"fr",
             "le la les un une des du de d' l' au aux à en dans sur sous pour par avec sans chez et ou mais que qui je "
             "tu il elle nous vous ils elles ne ce cette ces mon ma mes ton ta tes son sa ses est sont très plus"},
            {"es",
             "el la los las un una unos unas del de al a en con sin por para sobre entre y o pero que mi tu su sus mis "
             "tus muy más es son no se lo le"},
            {"pt",
             "o a os as um uma uns umas do da dos das de em no na nos nas ao à com sem por para sobre e ou mas que meu "
             "minha seu sua é são não se muito mais"},
            {"it",
             "il lo la i gli le un uno una del della dei delle di a da in con su per tra fra e o ma che mio mia suo "
             "sua è sono non molto più"},
            {"nl",
             "de het een van in op aan met voor door bij naar uit om over onder en of maar dat die dit deze ik je jij "
             "hij zij wij we is zijn was waren heeft hebben niet heel zeer"},
            {"zh",
             "的 在 把 被 和 跟 与 对 给 从 向 往 于 这 那 一个 这个 那个 是 很 都 也 就 还 不 没有 作为 对于 关于 "
             "通过 因为 由于 为了 根据 按照 除了"},
            {"ja", "この その あの どの"},
        };
        static constexpr Entry kHeads[] = {
            {"tr",
             "için gibi kadar ile göre karşı sonra önce beri doğru rağmen mi mı mu mü misin musun mısın müsün miyim "
             "muyum de da ki"},
            {"zh", "的 了 吗 呢 吧 啊 呀 着 过 地 得 们 么 嘛 啦"},
            {"ja", "は が を に で と も の へ や か ね よ な から まで より って けど ので のに"},
        };
        // Lower-casing gives the entries the form that captionBare() and captionLastWord() return;
        // the English tail word "I" is stored as "i".
        const auto lowerSet = [](const char *words) {
            QSet<QString> set;
            for (const QString &w : QString::fromUtf8(words).split(u' '))
                set.insert(w.toLower());
            return set;
        };
        WordTables t;
        for (const Entry &e : kConjunctions) {
            const QStringList list = QString::fromUtf8(e.words).split(u' ');
            t.conjunctionLists.insert(QLatin1String(e.key), list);
            t.conjunctionSets.insert(QLatin1String(e.key), QSet<QString>(list.begin(), list.end()));
        }
        for (const Entry &e : kTails)
            t.tails.insert(QLatin1String(e.key), lowerSet(e.words));
        for (const Entry &e : kHeads)
            t.heads.insert(QLatin1String(e.key), lowerSet(e.words));
        return t;
    }();
    return tables;
}

// The result points at the value inside the map, so it lives only as long as the map and must not
// be taken from a temporary one.
template<typename Map>
const typename Map::mapped_type *lookup(const Map &map, const QString &key)
{
    const auto it = map.constFind(key);
    return it == map.constEnd() ? nullptr : &*it;
}

enum class RunKind { space, text };

} // namespace

// Hangul is not included, so purely Korean text is cut at its spaces like Latin text. The mark 、
// does pass through its script extensions, and a run containing it is split by code point even
// without a Han character.
bool captionIsIdeographic(char32_t c)
{
    return hasScript(c, USCRIPT_HAN) || hasScript(c, USCRIPT_HIRAGANA) || hasScript(c, USCRIPT_KATAKANA);
}

bool captionIsKana(char32_t c)
{
    return hasScript(c, USCRIPT_HIRAGANA) || hasScript(c, USCRIPT_KATAKANA);
}

// The macro turns the general category into a single bit, so one AND covers all the P
// subcategories.
bool captionIsPunctuation(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & U_GC_P_MASK) != 0;
}

bool captionIsSymbol(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & U_GC_S_MASK) != 0;
}

bool captionHasIdeographic(QStringView text)
{
    return anyCodePoint(text, captionIsIdeographic);
}

bool captionHasKana(QStringView text)
{
    return anyCodePoint(text, captionIsKana);
}

bool captionHiraganaStart(QStringView text)
{
    return !text.isEmpty() && hasScript(firstCodePoint(text), USCRIPT_HIRAGANA);
}

// A space lies outside both categories and makes this false: "?!" passes, "? " does not.
bool captionPunctuationOnly(QStringView text)
{
    return !text.isEmpty() && !anyCodePoint(text, [](char32_t c) { return !isPunctOrSymbol(c); });
}

// The last code point decides, so a word ending in a bracket counts as much as a bracket alone.
bool captionOpening(QStringView text)
{
    return !text.isEmpty() && isOpeningMark(lastCodePoint(text));
}

// Trailing whitespace is not skipped: "Wait, " gives false until it is trimmed. For "Stop.”)" the
// loop removes ) and ”, then finds the full stop.
bool captionClause(QStringView text)
{
    // Closing and clause marks are disjoint BMP sets, so stripping the closing run first and then
    // testing the last character reads the text exactly as "clause mark, closing marks, end".
    qsizetype end = text.size();
    while (end > 0 && isClosingMark(text[end - 1].unicode()))
        --end;
    return end > 0 && isClauseMark(text[end - 1].unicode());
}

// Counting by UTF-16 unit is enough because the marks in isQuoteMark() are all in the BMP.
int captionQuoteCount(QStringView text)
{
    int count = 0;
    for (QChar c : text) {
        if (isQuoteMark(c.unicode()))
            ++count;
    }
    return count;
}

// A leading quote or digit gives false, because nothing is stripped before the test.
bool captionCapital(QStringView text)
{
    return !text.isEmpty() && u_charType(UChar32(firstCodePoint(text))) == U_UPPERCASE_LETTER;
}

// Trimming comes first, since a trailing space would stop the punctuation loop at once: "said, "
// becomes "said". Whitespace uncovered by removing a mark stays.
QString captionWord(QStringView text)
{
    return withoutEdgePunctuation(ecma::trimmed(text)).toString();
}

QString captionBare(QStringView text)
{
    return captionWord(text).toLower();
}

// Walks back from the end to the nearest space: "Out of the," gives "the". After a detached mark,
// as in "wait –", the bare form ends in a space and the result is empty.
QString captionLastWord(QStringView text)
{
    const QString bare = captionBare(text);
    qsizetype start = bare.size();
    while (start > 0 && !ecma::isSpace(bare[start - 1].unicode()))
        --start;
    return bare.sliced(start);
}

// "Hi, 你!" weighs 3, for H, i and 你; a character outside the BMP adds 2. The floor of 1 keeps text
// made only of marks or blanks from weighing nothing.
int _weight(QStringView text)
{
    int units = 0;
    forEachCodePoint(text, [&](char32_t c, qsizetype, int width) {
        if (!ecma::isSpace(c) && !isPunctOrSymbol(c))
            units += width;
        return true;
    });
    return std::max(units, 1);
}

QString captionLanguageKey(QStringView tag)
{
    qsizetype cut = tag.size();
    for (qsizetype i = 0; i < tag.size(); ++i) {
        if (tag[i] == u'-' || tag[i] == u'_') {
            cut = i;
            break;
        }
    }
    return tag.first(cut).toString().toLower();
}

// Expects a key already cut and lower-cased by captionLanguageKey(), as do the three lookups
// below; "pt-BR" itself finds nothing.
const QStringList *captionConjunctionList(const QString &key)
{
    return lookup(wordTables().conjunctionLists, key);
}

const QSet<QString> *captionConjunctionSet(const QString &key)
{
    return lookup(wordTables().conjunctionSets, key);
}

const QSet<QString> *captionTailWords(const QString &key)
{
    return lookup(wordTables().tails, key);
}

const QSet<QString> *captionHeadWords(const QString &key)
{
    return lookup(wordTables().heads, key);
}

std::vector<qsizetype> captionGraphemeEnds(QStringView text)
{
    // The same boundary engine the text layout breaks lines with, so a unit boundary here is a
    // place the layout may break too.
    std::vector<qsizetype> ends;
    if (text.isEmpty())
        return ends;
    // toNextBoundary() returns -1 when it runs out, which ends the loop. The offsets come out
    // ascending, as the binary search in captionUnits() requires.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype pos = finder.toNextBoundary(); pos > 0; pos = finder.toNextBoundary())
        ends.push_back(pos);
    // Makes the last end equal the text length, so the slices in captionGraphemes() cover the
    // whole text.
    if (ends.empty() || ends.back() != text.size())
        ends.push_back(text.size());
    return ends;
}

QStringList captionGraphemes(QStringView text)
{
    QStringList out;
    qsizetype start = 0;
    for (qsizetype end : captionGraphemeEnds(text)) {
        out << text.sliced(start, end - start).toString();
        start = end;
    }
    return out;
}

// "你好，「世界」" gives 你 | 好， | 「世 | 界」, and "Hello, big world" gives "Hello, ", "big " and "world".
// Empty or blank text gives an empty list.
QStringList captionUnits(QStringView text)
{
    QStringList units;
    qsizetype droppedLead = 0;
    bool glue = false;

    // The order of the tests matters. Glue is checked first so that whatever follows an opening
    // bracket joins it, and the opening test keeps a bracket from clinging to the word before it.
    const auto addPiece = [&](QStringView piece) {
        if (units.isEmpty()) {
            units << piece.toString();
        } else if (glue) {
            units.back() += piece;
        } else if (!captionPunctuationOnly(piece) || captionOpening(piece)) {
            units << piece.toString();
        } else if (!units.back().isEmpty() && ecma::isSpace(units.back().back().unicode())) {
            // A mark set off by a space starts a unit of its own, so a break may fall before it:
            // "yes - no" gives "yes ", "- " and "no".
            units << piece.toString();
        } else {
            units.back() += piece;
        }
        // Applies to the next piece only, and whitespace clears it: "( a" becomes "( " and "a".
        glue = captionOpening(piece);
    };

    const auto addTextRun = [&](QStringView run) {
        if (!captionHasIdeographic(run)) {
            addPiece(run);
            return;
        }
        // Every ideograph, punctuation mark and symbol is a piece of its own; runs of anything
        // else (Latin words, digits, combining marks) stay together.
        qsizetype otherStart = -1;
        // otherStart marks a pending run of other characters, or is -1. The run is flushed before
        // the current character is added, or the pieces would change order: "用Qt6写" gives 用, Qt6
        // and 写.
        forEachCodePoint(run, [&](char32_t c, qsizetype at, int width) {
            if (captionIsIdeographic(c) || isPunctOrSymbol(c)) {
                if (otherStart >= 0) {
                    addPiece(run.sliced(otherStart, at - otherStart));
                    otherStart = -1;
                }
                addPiece(run.sliced(at, width));
            } else if (otherStart < 0) {
                otherStart = at;
            }
            return true;
        });
        // A run that reaches the end has met no ideograph or mark to flush it.
        if (otherStart >= 0)
            addPiece(run.sliced(otherStart));
    };

    qsizetype i = 0;
    while (i < text.size()) {
        // Runs are as long as possible and alternate between blank and non-blank, so only the very
        // first can be leading whitespace.
        const bool space = ecma::isSpace(text[i].unicode());
        qsizetype j = i + 1;
        while (j < text.size() && ecma::isSpace(text[j].unicode()) == space)
            ++j;
        const QStringView run = text.sliced(i, j - i);
        if (space) {
            if (units.isEmpty())
                droppedLead += run.size();
            else
                units.back() += run;
            glue = false;
        } else {
            addTextRun(run);
        }
        i = j;
    }

    // Pieces are cut per code point, so a combining mark, a variation selector or the joiners of
    // an emoji sequence may have landed in a unit of their own: rejoin until every unit ends on a
    // cluster boundary.
    const std::vector<qsizetype> ends = captionGraphemeEnds(text);
    QStringList repaired;
    repaired.reserve(units.size());
    // Unit lengths alone would give offsets into the text without its leading whitespace; starting
    // here turns them into offsets into the full text, which is what ends holds.
    qsizetype offset = droppedLead;
    for (qsizetype u = 0; u < units.size();) {
        QString unit = units[u];
        offset += unit.size();
        ++u;
        // For か followed by the combining voiced mark U+3099, the mark arrives as a separate piece
        // because its script extensions include kana. The cluster ends at 2, so offset 1 is not
        // found and the two are joined.
        while (u < units.size() && !std::binary_search(ends.begin(), ends.end(), offset)) {
            unit += units[u];
            offset += units[u].size();
            ++u;
        }
        repaired << unit;
    }
    return repaired;
}

} // namespace vx
