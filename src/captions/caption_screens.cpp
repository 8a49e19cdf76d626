/*
 * Breaks a caption cue that lays out in more than two rows into consecutive timed pages of at most
 * two rows. The text is cut into units, each boundary is graded by how well it reads as a page
 * end, and a search looks for the cheapest split into a given number of pages. If the search finds
 * nothing, or gives a page too little time, the units are packed greedily instead. Either way the
 * cue's time is then shared out by page weight. Row wrapping is a separate entry point that works
 * on the same units.
 */
#include "src/captions/caption_screens.h"

#include "base/ecma_text.h"
#include "src/captions/caption_units.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace vx {
namespace {

// Limits the search alone; the greedy packing may return more pages than this.
constexpr int kMaxPages = 4;
constexpr int kMaxCutCandidates = 6;
// As a share of an average page's weight: for weight 60 on 3 pages the first cut aims at 20 and
// accepts 13 to 27.
constexpr double kCutTolerance = 0.35;
// A hair under 1.2, so a page of nominally 1.2 seconds still passes when floating-point arithmetic
// leaves it slightly short.
constexpr double kMinPageSeconds = 1.199999;
constexpr int kMaxRowsPerPage = 2;
// The price of cutting at a boundary of level 0, 1 and 2.
constexpr double kCutCost[] = {0, 0.01, 0.04};

QString joined(const QStringList &units, qsizetype from, qsizetype to)
{
    QString out;
    for (qsizetype k = from; k < to; ++k)
        out += units[k];
    return out;
}

// The level of a page boundary before units[i]: 0 after a clause (quotes are not weighed here),
// 1 before a conjunction, 2 otherwise.
std::vector<int> boundaryLevels(const QStringList &units, const QStringList *conjunctions)
{
    const qsizetype n = units.size();
    std::vector<int> levels(size_t(n), kBreakOrdinary);
    QStringList ideographic;
    if (conjunctions) {
        for (const QString &word : *conjunctions) {
            if (captionHasIdeographic(word))
                ideographic << word;
        }
    }
    for (qsizetype i = 0; i < n; ++i) {
        if (i == 0 || captionClause(ecma::trimmedRight(units[i - 1]))) {
            levels[size_t(i)] = kBreakAfterClause;
            continue;
        }
        if (!conjunctions)
            continue;
        bool good = conjunctions->contains(captionBare(units[i]));
        if (!good) {
            // An ideographic conjunction may be spread over several units, so it is matched
            // against the start of the next three joined together.
            const QString ahead = joined(units, i, std::min(n, i + 3));
            good = std::any_of(ideographic.begin(), ideographic.end(),
                               [&](const QString &w) { return ahead.startsWith(w); });
        }
        if (good)
            levels[size_t(i)] = kBreakBeforeConjunction;
    }
    return levels;
}

// A partial split: units before `position` are already on pages, and `path` holds the cuts so far,
// starting with 0.
struct SearchState {
    int position = 0;
    double cost = 0;
    std::vector<int> path;
};

// The cheapest split of the units into exactly `pages` pages that each fit, or none.
std::optional<std::vector<int>> searchPages(const QStringList &units, int pages, int totalWeight,
                                            const std::vector<int> &prefix, const std::vector<int> &levels,
                                            const CaptionFitsPage &fits)
{
    const int n = int(units.size());
    const double W = totalWeight;
    const double tolerance = kCutTolerance * W / pages;

    std::vector<std::vector<int>> cuts(size_t(pages) + 1);
    for (int k = 1; k < pages; ++k) {
        const double target = W * k / pages;
        std::vector<int> near;
        for (int c = 1; c <= n - 1; ++c) {
            if (std::abs(prefix[size_t(c)] - target) <= tolerance)
                near.push_back(c);
        }
        // Level outranks distance, so when the list is cut to size a clause end at the rim of the
        // window survives an ordinary boundary right at the target. The index breaks ties, which
        // keeps the order well defined.
        std::sort(near.begin(), near.end(), [&](int a, int b) {
            return std::make_tuple(levels[size_t(a)], std::abs(prefix[size_t(a)] - target), a)
                < std::make_tuple(levels[size_t(b)], std::abs(prefix[size_t(b)] - target), b);
        });
        if (near.size() > size_t(kMaxCutCandidates))
            near.resize(size_t(kMaxCutCandidates));
        cuts[size_t(k)] = std::move(near);
    }
    cuts[size_t(pages)] = {n};

    std::vector<SearchState> states{{0, 0, {0}}};
    // Round k places the k-th cut and keeps one state per position, the cheapest: what follows
    // depends on the position alone, so a dearer path to it cannot win later. A round without
    // candidates or fitting pages leaves no states, and the search ends with none.
    for (int k = 1; k <= pages; ++k) {
        std::vector<SearchState> next;
        for (const SearchState &state : states) {
            for (int c : cuts[size_t(k)]) {
                if (c <= state.position)
                    continue;
                const QString page = ecma::trimmed(joined(units, state.position, c)).toString();
                if (!fits(page))
                    continue;
                const double share = _weight(page) / W - 1.0 / pages;
                // Two pages of 30 and 50 out of 80 miss their half by 0.125 each, which costs
                // 0.03125. Cut after a clause, that beats an even 40 and 40 at an ordinary
                // boundary, which costs 0.04. The end of the text is free, and `levels` has no
                // entry for it.
                const double cost = state.cost + share * share + (c == n ? 0 : kCutCost[levels[size_t(c)]]);
                auto existing
                    = std::find_if(next.begin(), next.end(), [&](const SearchState &s) { return s.position == c; });
                if (existing == next.end()) {
                    std::vector<int> path = state.path;
                    path.push_back(c);
                    next.push_back({c, cost, std::move(path)});
                } else if (cost < existing->cost) {
                    // Replaced in place: the entry keeps its turn in the next round's order.
                    existing->cost = cost;
                    existing->path = state.path;
                    existing->path.push_back(c);
                }
            }
        }
        states = std::move(next);
    }
    for (const SearchState &state : states) {
        if (state.position == n)
            return state.path;
    }
    return std::nullopt;
}

bool everyPageLasts(const std::vector<Cue> &pages, double seconds)
{
    return std::all_of(pages.begin(), pages.end(), [&](const Cue &p) { return p.end - p.start >= seconds; });
}

} // namespace

namespace {

// `text` without white space at either end; the same string, not a copy, when it has none.
QString trimmedString(const QString &text)
{
    const QStringView trimmed = ecma::trimmed(text);
    return trimmed.size() == text.size() ? text : trimmed.toString();
}

} // namespace

// Fills rows greedily, keeping the spaces between units until the end and measuring without the
// outer ones. A unit too wide for a row still gets one to itself, since a unit that starts a row
// is not measured.
QStringList wrapAvoidingOrphan(const QStringList &units, const CaptionFitsRow &fits)
{
    QStringList rows;
    for (const QString &unit : units) {
        if (!rows.isEmpty()) {
            QString longer = rows.back() + unit;
            if (fits(trimmedString(longer))) {
                rows.back() = std::move(longer);
                continue;
            }
        }
        rows << unit;
    }

    // A lone short word on the last row reads badly; borrow the last unit of a long row before it.
    while (rows.size() >= 2) {
        QString &last = rows.back();
        QString &before = rows[rows.size() - 2];
        // The row before is split into units only when the last row is short: most wraps end
        // on a row long enough, and the row before is the longer one to split.
        if (captionUnits(last).size() >= 3)
            break;
        const QStringList beforeUnits = captionUnits(before);
        // The row before must keep three units. Rows of 5 and 1 units become 4 and 2, then 3 and
        // 3, where the loop stops, provided the longer last row still fits.
        if (beforeUnits.size() <= 3)
            break;
        const QString moved = beforeUnits.back() + last;
        if (!fits(ecma::trimmed(moved).toString()))
            break;
        before = joined(beforeUnits, 0, beforeUnits.size() - 1);
        last = moved;
    }

    QStringList out;
    for (const QString &row : rows) {
        QString trimmed = ecma::trimmed(row).toString();
        if (!trimmed.isEmpty())
            out << std::move(trimmed);
    }
    return out;
}

// Packs units in order, starting a new page when the next one no longer fits. A unit too big for a
// page is split into graphemes, and a visible grapheme that does not fit alone throws, which also
// leaves captionScreens.
QStringList _sequentialPages(const QStringList &units, const CaptionFitsPage &fits)
{
    QStringList pages;
    QString current;
    const auto close = [&] {
        QString page = ecma::trimmed(current).toString();
        if (!page.isEmpty())
            pages << std::move(page);
        current.clear();
    };
    const auto append = [&](const QString &piece) {
        if (fits(ecma::trimmed(current + piece).toString())) {
            current += piece;
        } else {
            close();
            current = piece;
        }
    };
    for (const QString &unit : units) {
        if (fits(ecma::trimmed(unit).toString())) {
            append(unit);
            continue;
        }
        // The oversized unit starts on a fresh page; its tail stays open, so the units after it
        // can join that page.
        close();
        for (const QString &grapheme : captionGraphemes(unit)) {
            const QString visible = ecma::trimmed(grapheme).toString();
            if (!visible.isEmpty() && !fits(visible))
                throw CaptionGeometryError();
            append(grapheme);
        }
    }
    close();
    return pages;
}

// Shares the cue's time by weight without gaps: pages of weight 10 and 20 in a cue from 10 to 16
// get 10 to 12 and 12 to 16.
std::vector<Cue> _timedPages(const Cue &cue, const QStringList &pages)
{
    double total = 0;
    for (const QString &page : pages)
        total += _weight(page);
    std::vector<Cue> out;
    out.reserve(size_t(pages.size()));
    double start = cue.start;
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const bool last = i + 1 == pages.size();
        // The last page takes the cue's own end, so rounding in the sums cannot shift it.
        const double end = last ? cue.end : start + _weight(pages[i]) * (cue.end - cue.start) / total;
        out.push_back(Cue{start, end, pages[i], std::nullopt});
        start = end;
    }
    return out;
}

// Returns none when the cue is to stay whole: blank text, times that are not finite or not in
// order, or a layout of two rows or fewer.
std::optional<std::vector<Cue>> captionScreens(const Cue &cue, const QString &lang, const CaptionRowCounter &rows,
                                               const QString &text)
{
    const QString trimmed = ecma::trimmed(text).toString();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (!std::isfinite(cue.start) || !std::isfinite(cue.end) || !(cue.start < cue.end))
        return std::nullopt;
    const int R = rows(trimmed);
    if (R <= kMaxRowsPerPage)
        return std::nullopt;

    const QStringList units = captionUnits(trimmed);
    const int n = int(units.size());
    const QStringList *conjunctions = captionConjunctionList(captionLanguageKey(lang));
    const std::vector<int> levels = boundaryLevels(units, conjunctions);
    const int W = _weight(trimmed);
    std::vector<int> prefix(size_t(n) + 1, 0);
    // `prefix[i]` is the weight before unit i, so weights 4, 6, 5 give 0, 4, 10, 15.
    for (int i = 0; i < n; ++i)
        prefix[size_t(i) + 1] = prefix[size_t(i)] + _weight(units[i]);

    // Every page test lays text out, and the search asks about the same pages repeatedly.
    QHash<QString, bool> remembered;
    const CaptionFitsPage fits = [&](const QString &page) {
        const auto it = remembered.constFind(page);
        if (it != remembered.constEnd())
            return *it;
        const bool ok = rows(page) <= kMaxRowsPerPage;
        remembered.insert(page, ok);
        return ok;
    };

    std::optional<std::vector<int>> path;
    // Starts at the fewest pages that could hold the rows, 3 for 5 rows, and takes the first count
    // that works; costs are not compared between counts. From 9 rows on the start is past the
    // limit and no search runs.
    for (int j = std::max(2, (R + 1) / 2); j <= kMaxPages && !path; ++j)
        path = searchPages(units, j, W, prefix, levels, fits);

    if (!path)
        return _timedPages(cue, _sequentialPages(units, fits));

    QStringList searched;
    for (size_t k = 1; k < path->size(); ++k)
        searched << ecma::trimmed(joined(units, (*path)[k - 1], (*path)[k])).toString();
    std::vector<Cue> timed = _timedPages(cue, searched);
    if (everyPageLasts(timed, kMinPageSeconds))
        return timed;
    // One short page discards the whole searched split. Larger counts are not tried, and the
    // greedy pages are returned without a check of their length.
    return _timedPages(cue, _sequentialPages(units, fits));
}

} // namespace vx
