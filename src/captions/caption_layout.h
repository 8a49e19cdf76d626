// Lays one cue out for the caption plate: rows for the display mode, plate width, balanced line
// breaks, bilingual widening and timed pages, measured with the very text layout that paints them.
// UI thread (Qt's text layout and font engines); the result is a plain value.
#pragma once

#include "protocol/cue.h"
#include "src/captions/caption_paint.h"

#include <QFont>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <optional>
#include <vector>

namespace vx {

class Metrics;

// Metric recorded when a cue falls back to unpaged greedy rows because the page search met a
// grapheme the measuring could not place.
inline constexpr char kCaptionLayoutFallbackMetric[] = "caption_layout_fallback";

// The font and line height of one row kind (main or source).
struct CaptionTextStyle {
    QFont font;
    double lineHeight = 1.35; // factor of the font size
};

// Main rows weigh 600 at the pixel size, source rows 500 at sourceScale percent of it; both are
// scaled by the surrounding view's text scale and laid over `base` (family, fallbacks, hinting).
CaptionTextStyle captionTextStyle(const QFont &base, const CaptionStyle &style, double pixelSize, double textScale,
                                  bool sourceRow);

// Sets `layout` up exactly as the caption overlay paints text (line feeds become line breaks,
// breaks at word boundaries or anywhere, the given direction) and lays it out, every line at
// `maxWidth`, or unwrapped when there is none. The overlay paints the lines of this layout, so
// measuring and painting cannot disagree.
void layOutCaptionText(QTextLayout &layout, const QString &text, const QFont &font, Qt::LayoutDirection direction,
                       std::optional<double> maxWidth);

struct CaptionLayout {
    double plateWidth = 0; // logical pixels
    std::vector<CaptionRow> rows; // display rows already broken by line feeds
    std::optional<std::vector<Cue>> pages; // timed pages of a long single-language cue
    // Set when the page search failed and the rows are greedy and unpaged: the characters of the
    // row, for whoever records it later (a layout made on a worker records nothing itself).
    std::optional<qint64> unpagedChars;

    // The rows to show at caption time `t`: the rows, or the first page whose end is later than
    // `t` (the last page when none is) as one main row.
    std::vector<CaptionRow> at(double t) const;
};

// Widths of pieces of one line read off a single layout of the whole line: much cheaper than
// laying every piece out, and off by no more than the kerning at the piece's two ends.
class CaptionLineWidths {
public:
    virtual ~CaptionLineWidths() = default;
    // The width of `piece`, a slice of the line; none when this line cannot tell.
    virtual std::optional<double> widthOf(const QString &piece) = 0;
    // How far an estimate may be from the laid-out width; answers closer than this to a row's
    // width are left to a real layout.
    virtual double tolerance() const = 0;
};

// How the layout measures text: the Qt text layout below in the product, a stand-in in tests.
class CaptionTextMeasure {
public:
    virtual ~CaptionTextMeasure() = default;
    // The number of lines `text` takes laid out at `maxWidth`.
    virtual int lineCount(const QString &text, bool sourceRow, double maxWidth) = 0;
    // The width of `text` laid out without a width limit (its widest line).
    virtual double naturalWidth(const QString &text, bool sourceRow) = 0;
    // Piece widths for one line of text about to be broken into rows; none to lay every
    // candidate row out.
    virtual std::unique_ptr<CaptionLineWidths> lineWidths(const QString &line, bool sourceRow)
    {
        Q_UNUSED(line);
        Q_UNUSED(sourceRow);
        return nullptr;
    }
};

// Measures with layOutCaptionText in the main and source row styles.
class QtCaptionTextMeasure final : public CaptionTextMeasure {
public:
    QtCaptionTextMeasure(CaptionTextStyle main, CaptionTextStyle source, Qt::LayoutDirection direction);
    int lineCount(const QString &text, bool sourceRow, double maxWidth) override;
    double naturalWidth(const QString &text, bool sourceRow) override;
    // Only for left-to-right lines without tabs or forced breaks, where a piece's width does not
    // depend on where it stands.
    std::unique_ptr<CaptionLineWidths> lineWidths(const QString &line, bool sourceRow) override;

private:
    CaptionTextStyle _main;
    CaptionTextStyle _source;
    Qt::LayoutDirection _direction;
};

// `pixelSize` is the main rows' font size in pixels (the plate's padding is 0.7 of it each side);
// `availableWidth` the width over the video. A cue that the page search cannot place falls back
// to greedy, unpaged rows and, when `metrics` is given, records kCaptionLayoutFallbackMetric.
CaptionLayout layoutCaption(const Cue &cue, const CaptionStyle &style, Qt::LayoutDirection direction,
                            const QFont &baseStyle, double textScale, const QString &srcLang, double availableWidth,
                            double pixelSize, const QString &tgtLang, Metrics *metrics = nullptr);

// The same layout over any measure; layoutCaption measures with QtCaptionTextMeasure.
CaptionLayout layoutCaptionWith(CaptionTextMeasure &measure, const Cue &cue, const CaptionStyle &style,
                                const QString &srcLang, double availableWidth, double pixelSize, const QString &tgtLang,
                                Metrics *metrics = nullptr);

} // namespace vx
