// Rows of one caption line and the timed pages of a cue too long for two rows. Pure; any thread.
// The measuring callbacks are the caption layout's and are called synchronously.
#pragma once

#include "protocol/cue.h"
#include "src/captions/caption_breaks.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vx {

// How many plate rows a text takes.
using CaptionRowCounter = std::function<int(const QString &)>;
// Does this (trimmed) text fit on a page of at most two rows.
using CaptionFitsPage = std::function<bool(const QString &)>;

// A single grapheme that the page test rejects: the layout would have to break inside a cluster,
// which the text layout never does, so this is a fault of the measuring, not of the text.
class CaptionGeometryError : public std::logic_error {
public:
    CaptionGeometryError() : std::logic_error("Caption grapheme exceeds the available two-line geometry") {}
};

// Greedy rows, then the last unit of the row before moved down while the last row has fewer
// than three units and the row before keeps more than three. Rows are trimmed; none is empty.
QStringList wrapAvoidingOrphan(const QStringList &units, const CaptionFitsRow &fits);

// The pages of `text` (the cue's text, in language `lang`) when it takes more than two rows in a
// cue with finite start < end; none otherwise. At most four searched pages, else sequential ones.
// Throws CaptionGeometryError (see above).
std::optional<std::vector<Cue>> captionScreens(const Cue &cue, const QString &lang, const CaptionRowCounter &rows,
                                               const QString &text);

// Fills pages unit by unit; a unit too long for a page is split into grapheme clusters.
// Throws CaptionGeometryError when a single non-blank cluster does not fit.
QStringList _sequentialPages(const QStringList &units, const CaptionFitsPage &fits);

// Times the pages over the cue in proportion to their weight; the last page ends at the cue's end.
std::vector<Cue> _timedPages(const Cue &cue, const QStringList &pages);

} // namespace vx
