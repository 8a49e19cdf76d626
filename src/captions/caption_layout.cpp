#include "src/captions/caption_layout.h"

#include "base/metrics.h"
#include "src/captions/caption_breaks.h"
#include "src/captions/caption_screens.h"
#include "src/captions/caption_units.h"

#include <QFontInfo>
#include <QHash>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vx {
namespace {

constexpr double kPlateMargin = 32; // the plate keeps 16 px clear of each side of the video
constexpr double kPlatePaddingEm = 1.4; // horizontal padding of the plate, both sides together
constexpr double kWidePlateFraction = 0.9; // long bilingual captions widen to this share
constexpr int kMaxBilingualLines = 3;
constexpr int kMainWeight = 600;
constexpr int kSourceWeight = 500;
// Wide enough for any caption, small enough for the text engine's fixed-point line widths.
constexpr double kUnwrappedWidth = 1e6;

double plateWidthFor(double percent, double available)
{
    if (!std::isfinite(available) || available <= 0)
        return 0;
    const double limit = std::max(0.0, available - kPlateMargin);
    return std::clamp(percent * available / 100, 0.0, limit);
}

QString withLineBreaks(const QString &text)
{
    QString out = text;
    out.replace(u'\n', QChar::LineSeparator);
    return out;
}

// Remembers every measurement for one cue: the greedy fill, the orphan repair, the balancer and
// the page search ask about the same strings again and again.
class CaptionMeasurer {
public:
    CaptionMeasurer(CaptionTextMeasure &measure, double pixelSize) : _measure(measure), _pixelSize(pixelSize) {}

    void setPlateWidth(double plateWidth)
    {
        const double maxWidth = std::max(1.0, plateWidth - kPlatePaddingEm * _pixelSize);
        if (maxWidth != _maxWidth) {
            _maxWidth = maxWidth;
            _counts[0].clear();
            _counts[1].clear();
            _fits[0].clear();
            _fits[1].clear();
        }
    }

    int count(const QString &text, bool sourceRow)
    {
        auto &memo = _counts[sourceRow ? 1 : 0];
        const auto it = memo.constFind(text);
        if (it != memo.constEnd())
            return *it;
        const int lines = _measure.lineCount(text, sourceRow, _maxWidth);
        memo.insert(text, lines);
        return lines;
    }

    double width(const QString &text, bool sourceRow)
    {
        auto &memo = _widths[sourceRow ? 1 : 0];
        const auto it = memo.constFind(text);
        if (it != memo.constEnd())
            return *it;
        const double natural = _measure.naturalWidth(text, sourceRow);
        memo.insert(text, natural);
        return natural;
    }

    // One row: sure answers from the line's piece widths, a real layout near the edge.
    bool fitsRow(const QString &candidate, bool sourceRow, CaptionLineWidths *widths)
    {
        auto &memo = _fits[sourceRow ? 1 : 0];
        const auto it = memo.constFind(candidate);
        if (it != memo.constEnd())
            return *it;
        std::optional<bool> sure;
        if (widths) {
            if (const std::optional<double> w = widths->widthOf(candidate)) {
                if (*w <= _maxWidth - widths->tolerance())
                    sure = true;
                else if (*w > _maxWidth + widths->tolerance())
                    sure = false;
            }
        }
        const bool fits = sure ? *sure : count(candidate, sourceRow) <= 1;
        memo.insert(candidate, fits);
        return fits;
    }

    QString wrap(const QString &text, bool sourceRow, bool balance, const QString &lang)
    {
        std::shared_ptr<CaptionLineWidths> pieces;
        const CaptionFitsRow fits
            = [&](const QString &candidate) { return fitsRow(candidate, sourceRow, pieces.get()); };
        const CaptionWidth natural = [&](const QString &candidate) { return width(candidate, sourceRow); };
        QStringList lines;
        for (const QString &line : text.split(u'\n')) {
            const QStringList units = captionUnits(line);
            pieces = units.size() > 1 ? lineWidths(units.join(QString()), sourceRow) : nullptr;
            QStringList rows = wrapAvoidingOrphan(units, fits);
            if (balance && rows.size() == 2) {
                if (const auto better = balanceTwoRows(units, fits, natural, lang))
                    rows = QStringList{(*better)[0], (*better)[1]};
            }
            lines << rows.join(u'\n');
        }
        return lines.join(u'\n');
    }

    // The rows a main-row text takes once wrapped. Every row the wrap already found to fit takes
    // one; only a text with a row not known to fit is laid out whole.
    int wrappedRows(const QString &text)
    {
        const QString wrapped = wrap(text, false, false, QString());
        const auto it = _counts[0].constFind(wrapped);
        if (it != _counts[0].constEnd())
            return *it;
        const QStringList rows = wrapped.split(u'\n');
        const bool allFit = std::all_of(rows.begin(), rows.end(), [&](const QString &row) {
            return _fits[0].value(row, false);
        });
        if (!allFit)
            return count(wrapped, false);
        _counts[0].insert(wrapped, int(rows.size()));
        return int(rows.size());
    }

private:
    // Piece widths for `line`. A line that is part of one measured before (a page of the cue's
    // text, which the page search wraps by the dozen) takes its pieces from that line's layout.
    std::shared_ptr<CaptionLineWidths> lineWidths(const QString &line, bool sourceRow)
    {
        for (const KnownLine &known : _lines) {
            if (known.sourceRow == sourceRow && known.text.contains(line))
                return known.widths;
        }
        std::shared_ptr<CaptionLineWidths> widths = _measure.lineWidths(line, sourceRow);
        if (widths)
            _lines.push_back({sourceRow, line, widths});
        return widths;
    }

    struct KnownLine {
        bool sourceRow = false;
        QString text;
        std::shared_ptr<CaptionLineWidths> widths;
    };

    CaptionTextMeasure &_measure;
    double _pixelSize;
    double _maxWidth = -1;
    QHash<QString, int> _counts[2];
    QHash<QString, bool> _fits[2];
    QHash<QString, double> _widths[2];
    std::vector<KnownLine> _lines;
};

bool positionIndependent(const QString &line, Qt::LayoutDirection direction)
{
    // A line in the automatic direction without a right-to-left character runs left to right.
    if (direction == Qt::RightToLeft)
        return false;
    for (QChar c : line) {
        if (c == u'\t')
            return false;
        switch (c.direction()) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirRLI:
        case QChar::DirAN:
            return false;
        default:
            break;
        }
    }
    return true;
}

class QtLineWidths final : public CaptionLineWidths {
public:
    QtLineWidths(const QString &line, const QFont &font, Qt::LayoutDirection direction) : _line(line)
    {
        layOutCaptionText(_layout, line, font, direction, std::nullopt);
        _tolerance = 1 + 0.25 * QFontInfo(font).pixelSize();
    }

    // False when the line broke by itself (a forced break), so its pieces are not one row.
    bool single() const { return _layout.lineCount() == 1; }

    std::optional<double> widthOf(const QString &piece) override
    {
        const qsizetype at = _line.indexOf(piece);
        if (at < 0 || piece.isEmpty())
            return std::nullopt;
        return xAt(at + piece.size()) - xAt(at);
    }

    double tolerance() const override { return _tolerance; }

private:
    // Where the cursor at `position` stands. The text layout walks the line from its start for
    // each answer, and the row fill asks about the same few positions over and over.
    double xAt(qsizetype position)
    {
        if (_x.empty())
            _x.assign(size_t(_line.size()) + 1, std::numeric_limits<double>::quiet_NaN());
        double &x = _x[size_t(position)];
        if (std::isnan(x))
            x = _layout.lineAt(0).cursorToX(int(position));
        return x;
    }

    QString _line;
    QTextLayout _layout;
    double _tolerance = 0;
    std::vector<double> _x; // cursor positions found so far; NaN where not asked yet
};

} // namespace

CaptionTextStyle captionTextStyle(const QFont &base, const CaptionStyle &style, double pixelSize, double textScale,
                                  bool sourceRow)
{
    const double scale = std::isfinite(textScale) && textScale > 0 ? textScale : 1.0;
    const double size = pixelSize * (sourceRow ? style.sourceScale / 100.0 : 1.0) * scale;
    CaptionTextStyle out;
    out.font = base;
    // Pixel sizes are whole numbers in Qt; rounding here, once, keeps the painted size and the
    // measured size the same one.
    out.font.setPixelSize(std::max(1, int(std::lround(std::isfinite(size) ? size : 1.0))));
    out.font.setWeight(QFont::Weight(sourceRow ? kSourceWeight : kMainWeight));
    out.lineHeight = style.lineHeight();
    return out;
}

void layOutCaptionText(QTextLayout &layout, const QString &text, const QFont &font, Qt::LayoutDirection direction,
                       std::optional<double> maxWidth)
{
    layout.setText(withLineBreaks(text));
    layout.setFont(font);
    QTextOption option;
    option.setTextDirection(direction);
    option.setWrapMode(maxWidth ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    const double lineWidth = maxWidth ? std::max(1.0, *maxWidth) : kUnwrappedWidth;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(lineWidth);
    layout.endLayout();
}

QtCaptionTextMeasure::QtCaptionTextMeasure(CaptionTextStyle main, CaptionTextStyle source,
                                           Qt::LayoutDirection direction)
    : _main(std::move(main)), _source(std::move(source)), _direction(direction)
{}

int QtCaptionTextMeasure::lineCount(const QString &text, bool sourceRow, double maxWidth)
{
    QTextLayout layout;
    layOutCaptionText(layout, text, sourceRow ? _source.font : _main.font, _direction, maxWidth);
    return layout.lineCount();
}

double QtCaptionTextMeasure::naturalWidth(const QString &text, bool sourceRow)
{
    QTextLayout layout;
    layOutCaptionText(layout, text, sourceRow ? _source.font : _main.font, _direction, std::nullopt);
    double widest = 0;
    for (int i = 0; i < layout.lineCount(); ++i)
        widest = std::max(widest, layout.lineAt(i).naturalTextWidth());
    return widest;
}

std::unique_ptr<CaptionLineWidths> QtCaptionTextMeasure::lineWidths(const QString &line, bool sourceRow)
{
    if (!positionIndependent(line, _direction))
        return nullptr;
    auto widths = std::make_unique<QtLineWidths>(line, sourceRow ? _source.font : _main.font, _direction);
    if (!widths->single())
        return nullptr;
    return widths;
}

std::vector<CaptionRow> CaptionLayout::at(double t) const
{
    if (!pages || pages->empty())
        return rows;
    for (const Cue &page : *pages) {
        if (page.end > t)
            return {CaptionRow{false, page.text}};
    }
    return {CaptionRow{false, pages->back().text}};
}

CaptionLayout layoutCaption(const Cue &cue, const CaptionStyle &style, Qt::LayoutDirection direction,
                            const QFont &baseStyle, double textScale, const QString &srcLang, double availableWidth,
                            double pixelSize, const QString &tgtLang, Metrics *metrics)
{
    QtCaptionTextMeasure qtMeasure(captionTextStyle(baseStyle, style, pixelSize, textScale, false),
                                   captionTextStyle(baseStyle, style, pixelSize, textScale, true), direction);
    return layoutCaptionWith(qtMeasure, cue, style, srcLang, availableWidth, pixelSize, tgtLang, metrics);
}

CaptionLayout layoutCaptionWith(CaptionTextMeasure &textMeasure, const Cue &cue, const CaptionStyle &style,
                                const QString &srcLang, double availableWidth, double pixelSize, const QString &tgtLang,
                                Metrics *metrics)
{
    CaptionLayout out;
    out.rows = captionLines(cue.text, cue.sourceText, style.mode);
    out.plateWidth = plateWidthFor(style.width, availableWidth);

    CaptionMeasurer measure(textMeasure, pixelSize);
    measure.setPlateWidth(out.plateWidth);

    if (style.mode == SubtitleMode::bilingual) {
        CaptionRow &translated = out.rows[0];
        CaptionRow &source = out.rows[1];
        if (measure.count(translated.text, false) + measure.count(source.text, true) > kMaxBilingualLines) {
            out.plateWidth = plateWidthFor(kWidePlateFraction * 100, availableWidth);
            measure.setPlateWidth(out.plateWidth);
        }
        translated.text = measure.wrap(translated.text, false, true, tgtLang);
        source.text = measure.wrap(source.text, true, true, srcLang);
        return out;
    }

    const QString &screensLang = style.mode == SubtitleMode::source ? srcLang : tgtLang;
    CaptionRow &row = out.rows[0];
    const CaptionRowCounter rowsOf = [&](const QString &text) { return measure.wrappedRows(text); };
    try {
        out.pages = captionScreens(cue, screensLang, rowsOf, row.text);
    } catch (const CaptionGeometryError &) {
        // The overlay paints from here; an exception would end the process. Show the cue unpaged.
        out.unpagedChars = qint64(row.text.size());
        if (metrics) {
            metrics->mark(QString::fromLatin1(kCaptionLayoutFallbackMetric),
                          {{QStringLiteral("mode"), subtitleModeName(style.mode)},
                           {QStringLiteral("chars"), qint64(row.text.size())}});
        }
        row.text = measure.wrap(row.text, false, false, QString());
        return out;
    }
    row.text = measure.wrap(row.text, false, true, screensLang);
    if (out.pages) {
        for (Cue &page : *out.pages)
            page.text = measure.wrap(page.text, false, true, screensLang);
    }
    return out;
}

} // namespace vx
