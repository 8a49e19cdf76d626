/*
 * Splits a caption, given as a list of text units, into two rows. BreakRanker works out facts
 * about each unit once and then ranks a break at any index; chooseTwoRowBreak drops breaks that
 * are forbidden or whose rows don't fit, and picks from the rest in three passes, each less strict
 * than the one before. A lower rank is a better break throughout. balanceTwoRows joins the two
 * parts with the word sets of the language. Break i lies between units i-1 and i, and no result
 * means that no allowed break fits.
 */
#include "src/captions/caption_breaks.h"

#include "base/ecma_text.h"
#include "src/captions/caption_units.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace vx {
namespace {

// Without a trailing run of General_Category P characters.
QStringView withoutTrailingPunctuation(QStringView text)
{
    // Goes by code point: a surrogate pair is joined before the test and removed as two code
    // units, so no half of a character is left behind.
    while (!text.isEmpty()) {
        const qsizetype n = text.size();
        char32_t c = text[n - 1].unicode();
        qsizetype width = 1;
        if (QChar::isLowSurrogate(c) && n >= 2 && text[n - 2].isHighSurrogate()) {
            c = QChar::surrogateToUcs4(text[n - 2], text[n - 1]);
            width = 2;
        }
        if (!captionIsPunctuation(c))
            break;
        text.chop(width);
    }
    return text;
}

// These words are matched as text around the break, because a word in such a script need not line
// up with a unit and a set lookup would miss it. A null set gives an empty list.
QStringList ideographicWords(const auto *words)
{
    QStringList out;
    if (words) {
        for (const QString &word : *words) {
            if (captionHasIdeographic(word))
                out << word;
        }
    }
    return out;
}

// The units joined once, with the offset where each unit starts: every row and every "text
// before / after the break" is then a slice of one string.
struct JoinedUnits {
    explicit JoinedUnits(const QStringList &units)
    {
        // One entry more than there are units, the last being the full length: "ab", "c" gives 0,
        // 2, 3, so before(1) is "ab" and from(1) is "c".
        offsets.reserve(size_t(units.size()) + 1);
        for (const QString &unit : units) {
            offsets.push_back(text.size());
            text += unit;
        }
        offsets.push_back(text.size());
    }
    qsizetype offsetOf(qsizetype i) const
    {
        // An index outside 0..n is clamped, so it gives an empty or a full slice.
        return offsets[size_t(std::clamp<qsizetype>(i, 0, qsizetype(offsets.size()) - 1))];
    }
    QStringView before(qsizetype i) const { return QStringView(text).first(offsetOf(i)); }
    QStringView from(qsizetype i) const { return QStringView(text).sliced(offsetOf(i)); }

    QString text;
    std::vector<qsizetype> offsets;
};

// Ranks every break of one list of units. What each rule asks of a unit is worked out once, so
// ranking all n breaks costs O(n) Unicode lookups rather than O(n²).
class BreakRanker {
public:
    // Keeps the conjunctions pointer without copying the set, so the set must outlive the ranker.
    BreakRanker(const QStringList &units, const QSet<QString> *conjunctions, const QString &lang)
        : _joined(units), _conjunctions(conjunctions)
    {
        const QString key = captionLanguageKey(lang);
        _tail = captionTailWords(key);
        _head = captionHeadWords(key);
        _ideographicTail = ideographicWords(_tail);
        _ideographicHead = ideographicWords(_head);
        _ideographicConjunctions = ideographicWords(conjunctions);
        // Any kana in the text switches the Japanese rule on, whatever the language given.
        _kanaContext = key == QLatin1String("ja") || captionHasKana(_joined.text);

        _units.reserve(size_t(units.size()));
        int quotes = 0;
        // The leading 0 makes entry k the count over the first k units, which is the text before
        // break k.
        _quotesBefore.push_back(0);
        for (const QString &unit : units) {
            UnitFacts facts;
            const QString word = captionWord(unit);
            // Lowercased for the set lookups; the capital test below needs the word as written.
            facts.bare = word.toLower();
            facts.lastWord = captionLastWord(unit);
            facts.capital = captionCapital(word);
            facts.ideographic = captionHasIdeographic(unit);
            facts.clauseEnd = captionClause(ecma::trimmedRight(unit));
            facts.hiraganaStart = captionHiraganaStart(ecma::trimmed(unit));
            _units.push_back(std::move(facts));
            quotes += captionQuoteCount(unit);
            _quotesBefore.push_back(quotes);
        }
    }

    // The first rule that matches decides, so their order matters: a clause end outside quotes
    // wins even where a later rule would forbid the break. At either end of the list the missing
    // neighbour counts as an empty unit.
    int rank(int i) const
    {
        const int n = int(_units.size());
        static const UnitFacts kNone;
        const UnitFacts &before = (i < 1 || i > n) ? kNone : _units[size_t(i - 1)];
        const UnitFacts &after = (i < 0 || i >= n) ? kNone : _units[size_t(i)];
        const int quotes = _quotesBefore[size_t(std::clamp(i, 0, n))];

        // An odd count means the break falls inside an open quotation. With one mark before it, a
        // clause end earns nothing here and the rules below decide.
        if (before.clauseEnd && quotes % 2 == 0)
            return kBreakAfterClause;
        // Japanese never breaks before a particle or okurigana written in hiragana.
        if (_kanaContext && after.hiraganaStart)
            return kBreakForbidden;
        // Keeps capitalised neighbours such as the parts of a name together. Break 1 is exempt,
        // since the first unit may be capitalised just for opening the text.
        if (i > 1 && before.capital && after.capital)
            return kBreakForbidden;
        // A tail word must not end the first row, and a head word must not open the second.
        if (_tail && _tail->contains(before.lastWord))
            return kBreakForbidden;
        if (_head && _head->contains(after.bare))
            return kBreakForbidden;

        if (before.ideographic || after.ideographic) {
            // Spaces go first, then punctuation, so a tail word is still found when a comma
            // follows it.
            const QStringView left = withoutTrailingPunctuation(rightTrimmed(_joined.before(i)));
            const QStringView right = leftTrimmed(_joined.from(i));
            for (const QString &word : _ideographicTail) {
                if (left.endsWith(word))
                    return kBreakForbidden;
            }
            for (const QString &word : _ideographicHead) {
                if (right.startsWith(word))
                    return kBreakForbidden;
            }
        }

        if (!_conjunctions)
            return kBreakOrdinary;
        if (_conjunctions->contains(after.bare))
            return kBreakBeforeConjunction;
        const QStringView rest = _joined.from(i);
        for (const QString &word : _ideographicConjunctions) {
            if (rest.startsWith(word))
                return kBreakBeforeConjunction;
        }
        return kBreakOrdinary;
    }

private:
    struct UnitFacts {
        QString bare;
        QString lastWord;
        bool capital = false;
        bool ideographic = false;
        bool clauseEnd = false;
        bool hiraganaStart = false;
    };

    static QStringView rightTrimmed(QStringView text)
    {
        while (!text.isEmpty() && ecma::isSpace(text.back().unicode()))
            text.chop(1);
        return text;
    }
    static QStringView leftTrimmed(QStringView text)
    {
        while (!text.isEmpty() && ecma::isSpace(text.front().unicode()))
            text = text.sliced(1);
        return text;
    }

    JoinedUnits _joined;
    const QSet<QString> *_conjunctions;
    const QSet<QString> *_tail = nullptr;
    const QSet<QString> *_head = nullptr;
    QStringList _ideographicTail;
    QStringList _ideographicHead;
    QStringList _ideographicConjunctions;
    bool _kanaContext = false;
    std::vector<UnitFacts> _units;
    std::vector<int> _quotesBefore; // quotation marks in units[0..k)
};

template<typename Less>
std::optional<CaptionTwoRows> firstBy(const std::vector<CaptionBreakCandidate> &pool, Less less)
{
    // An empty pool gives no rows, which sends the caller on to its next pass.
    if (pool.empty())
        return std::nullopt;
    return std::min_element(pool.begin(), pool.end(), less)->rows;
}

} // namespace

int captionBreakRank(const QStringList &units, int i, const QSet<QString> *conjunctions, const QString &lang)
{
    // Works out the facts of all units for a single answer; a loop over breaks should keep one
    // BreakRanker, as balanceTwoRows does.
    return BreakRanker(units, conjunctions, lang).rank(i);
}

std::optional<CaptionTwoRows> chooseTwoRowBreak(const QStringList &units, const CaptionFitsRow &fits,
                                                const CaptionWidth &width, const CaptionRank &rank)
{
    const int n = int(units.size());
    const JoinedUnits joined(units);
    std::vector<CaptionBreakCandidate> candidates;
    // Starts at 1 and stops before n so that each row gets a unit; with fewer than two units there
    // is no candidate and no result.
    for (int i = 1; i < n; ++i) {
        const QString first = ecma::trimmed(joined.before(i)).toString();
        const QString second = ecma::trimmed(joined.from(i)).toString();
        // Units made of spaces alone would give a blank row.
        if (first.isEmpty() || second.isEmpty())
            continue;
        // The rank is cheap and every test is pure, so it goes before the two layouts.
        const int level = rank(i);
        if (level >= kBreakForbidden)
            continue;
        if (!fits(first) || !fits(second))
            continue;
        candidates.push_back({width(first), width(second), i, level, {first, second}});
    }

    // Pass 1: a good break (clause end or conjunction) that leaves the rows roughly even, the
    // first row preferably not the wider one and, among those, as wide as possible.
    std::vector<CaptionBreakCandidate> good;
    for (const auto &c : candidates) {
        // With a second row of width 100, the first may be 50 to 125 wide.
        if (c.level <= kBreakBeforeConjunction && 0.5 * c.bottom <= c.top && c.top <= 1.25 * c.bottom)
            good.push_back(c);
    }
    const auto key1 = [](const CaptionBreakCandidate &c) {
        // Compared before the rank, so a conjunction break with the first row no wider beats a
        // clause end with a wider one.
        const int longer = c.top > c.bottom ? 1 : 0;
        // Smaller is better. Against a second row of 100, a first row of 90 gives -90 and beats
        // 80; when the first is wider, 110 gives 10 and beats 120.
        const double closeness = c.top > c.bottom ? c.top - c.bottom : -c.top;
        return std::make_tuple(longer, c.level, closeness, c.cut);
    };
    if (auto rows = firstBy(good, [&](const auto &a, const auto &b) { return key1(a) < key1(b); }))
        return rows;

    // Pass 2: an ordinary break with a first row 60 % to 100 % of the second, the widest such.
    std::vector<CaptionBreakCandidate> ordinary;
    for (const auto &c : candidates) {
        if (c.level == kBreakOrdinary && 0.6 * c.bottom <= c.top && c.top <= c.bottom)
            ordinary.push_back(c);
    }
    if (auto rows = firstBy(ordinary, [](const auto &a, const auto &b) {
            // The width is negated so that the minimum is the widest first row; equal widths go to
            // the earlier cut.
            return std::make_tuple(-a.top, a.cut) < std::make_tuple(-b.top, b.cut);
        }))
        return rows;

    // Pass 3: the most even split of any allowed break.
    return firstBy(candidates, [](const auto &a, const auto &b) {
        // Good breaks that were too uneven for pass 1 compete again here. Rows of 100 and 40
        // differ by 60 and beat 30 and 100, which differ by 70; rank and then the earlier cut
        // settle ties.
        return std::make_tuple(std::abs(a.top - a.bottom), a.level, a.cut)
            < std::make_tuple(std::abs(b.top - b.bottom), b.level, b.cut);
    });
}

std::optional<CaptionTwoRows> balanceTwoRows(const QStringList &units, const CaptionFitsRow &fits,
                                             const CaptionWidth &width, const QString &lang)
{
    // Built from the same units that are passed on, because the break index must mean the same
    // place in both.
    const BreakRanker ranker(units, captionConjunctionSet(captionLanguageKey(lang)), lang);
    return chooseTwoRowBreak(units, fits, width, [&](int i) { return ranker.rank(i); });
}

} // namespace vx
