// Ranking line breaks between caption units and choosing the break of a line that needs exactly
// two rows. Pure; any thread. The measuring callbacks are the caption layout's and are called
// synchronously.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>

namespace vx {

// Does this (trimmed) text fit on one row of the plate.
using CaptionFitsRow = std::function<bool(const QString &)>;
// The natural, unwrapped width of a text.
using CaptionWidth = std::function<double(const QString &)>;
// The rank of a break before unit i.
using CaptionRank = std::function<int(int)>;

using CaptionTwoRows = std::array<QString, 2>;

enum CaptionBreakLevel : int {
    kBreakAfterClause = 0, // best
    kBreakBeforeConjunction = 1,
    kBreakOrdinary = 2,
    kBreakForbidden = 3,
};

// 0..3 for a break before units[i], for text in language `lang`; `conjunctions` is the language's
// conjunction set, or null when it has none. The clause and ideograph tests are the fixed ones of
// caption_units.h.
int captionBreakRank(const QStringList &units, int i, const QSet<QString> *conjunctions, const QString &lang);

struct CaptionBreakCandidate {
    double top = 0; // natural width of the first row
    double bottom = 0; // natural width of the second row
    int cut = 0; // index of the first unit of the second row
    int level = 0; // break rank, 0..2
    CaptionTwoRows rows;
};

// The best two-row split of `units` under `rank`, or none when no break qualifies (the caller then
// keeps its greedy rows). Deterministic: ties always end in the lower cut.
std::optional<CaptionTwoRows> chooseTwoRowBreak(const QStringList &units, const CaptionFitsRow &fits,
                                                const CaptionWidth &width, const CaptionRank &rank);

// chooseTwoRowBreak with captionBreakRank for the language of the text.
std::optional<CaptionTwoRows> balanceTwoRows(const QStringList &units, const CaptionFitsRow &fits,
                                             const CaptionWidth &width, const QString &lang);

} // namespace vx
