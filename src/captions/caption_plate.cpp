#include "src/captions/caption_plate.h"

#include "src/captions/caption_layout.h"
#include "src/captions/caption_raster.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vx {
namespace {

constexpr double kBaseStrokeFraction = 1.0 / 8; // of the font size
constexpr double kShadowReach = 3; // a Gaussian is invisible past three sigmas

// The full-size buffers of one thread's plate painting, kept from one cue to the next (the UI
// thread and the worker that paints ahead each have their own).
struct PlateScratch {
    std::vector<uchar> dark; // the plate and every dark coat as one black alpha, picture-sized
    std::vector<QRgb> glyphs; // every caption row's glyphs in its colour, one row after another
    std::vector<uchar> coverage; // their alpha: the glyphs' coverage
    std::vector<uchar> spans; // the horizontal maxima the strokes grow from
    std::vector<uchar> line; // one grown row
};

PlateScratch &plateScratch()
{
    thread_local PlateScratch scratch;
    return scratch;
}

// Paints the rounded plate of `alpha` into the dark alpha (`width` × `height`, packed) at
// `plate` (logical pixels). Away from its four corners a rounded plate is a plain rectangle: each
// row of the bands at its top and bottom has one value all along between the corners, and each
// row between the bands is like the next. Only the corners are rasterised, each as a small
// image of its own (Qt paints an 8-bit alpha image a few nanoseconds a pixel, and walks every row
// of a large one even where a clip leaves nothing to paint); the rest is copied from them.
void paintPlateAlpha(uchar *dark, int width, int height, const QRectF &plate, double radius, int alpha, double dpr)
{
    const QRect device
        = QRectF(plate.topLeft() * dpr, plate.size() * dpr).toAlignedRect().intersected(QRect(0, 0, width, height));
    if (device.isEmpty())
        return;
    const int corner = int(std::ceil(radius * dpr)) + 2;
    // The rows and columns past which the plate's edges are straight; a side too short for two
    // corners is painted whole.
    const bool tall = device.height() > 2 * corner + 1;
    const bool wide = device.width() > 2 * corner + 1;
    const int middleRow = tall ? device.top() + corner : device.bottom();
    const int lastMiddleRow = tall ? device.bottom() - corner : device.bottom();
    const int middleColumn = wide ? device.left() + corner : device.right();
    const int lastMiddleColumn = wide ? device.right() - corner : device.right();

    QImage piece;
    const auto paint = [&](const QRect &area) {
        if (area.isEmpty())
            return;
        if (piece.width() < area.width() || piece.height() < area.height())
            piece = QImage(std::max(piece.width(), area.width()), std::max(piece.height(), area.height()),
                           QImage::Format_Alpha8);
        piece.fill(0);
        {
            QPainter painter(&piece);
            painter.translate(-area.topLeft());
            painter.scale(dpr, dpr);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, alpha));
            painter.drawRoundedRect(plate, radius, radius);
        }
        for (int y = 0; y < area.height(); ++y) {
            std::memcpy(dark + qsizetype(area.top() + y) * width + area.left(), piece.constScanLine(y),
                        size_t(area.width()));
        }
    };
    // The corners, with the first row and column of the straight part next to each.
    const auto band = [&](int top, int bottom) {
        paint(QRect(QPoint(device.left(), top), QPoint(middleColumn, bottom)));
        if (!wide)
            return;
        paint(QRect(QPoint(lastMiddleColumn + 1, top), QPoint(device.right(), bottom)));
        for (int y = top; y <= bottom; ++y) {
            uchar *row = dark + qsizetype(y) * width;
            std::memset(row + middleColumn + 1, row[middleColumn], size_t(lastMiddleColumn - middleColumn));
        }
    };
    band(device.top(), middleRow);
    if (!tall)
        return;
    band(lastMiddleRow + 1, device.bottom());
    for (int y = middleRow + 1; y <= lastMiddleRow; ++y)
        std::memcpy(dark + qsizetype(y) * width, dark + qsizetype(middleRow) * width, size_t(width));
}

// One caption row on its way into the picture.
struct RowPaint {
    const OutlinedText *text = nullptr;
    QPointF origin; // logical
    QRect area; // device pixels: the row with room for what grows out of it
    size_t offset = 0; // of its glyphs and coverage in PlateScratch
    int first = 0; // the first and last coverage rows with any ink; first > last when none has
    int last = -1;
};

// Draws the row's glyphs in its colour, the fill laid over the coats at the end, and keeps their
// alpha as the coverage the coats grow from. Qt blits its cached glyphs into premultiplied pixels
// far faster than it fills their outlines into an 8-bit alpha image, and the glyphs are drawn once.
void drawGlyphs(RowPaint &row, double dpr, PlateScratch &scratch)
{
    const int w = row.area.width();
    const int h = row.area.height();
    QRgb *glyphs = scratch.glyphs.data() + row.offset;
    std::fill_n(glyphs, size_t(w) * size_t(h), 0u);
    {
        QImage canvas(reinterpret_cast<uchar *>(glyphs), w, h, qsizetype(w) * 4, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&canvas);
        painter.translate(-row.area.topLeft());
        painter.scale(dpr, dpr);
        painter.setPen(row.text->color);
        for (const QGlyphRun &run : row.text->glyphs)
            painter.drawGlyphRun(row.origin, run);
    }
    row.first = h;
    row.last = -1;
    for (int y = 0; y < h; ++y) {
        if (alphaOf(glyphs + qsizetype(y) * w, scratch.coverage.data() + row.offset + qsizetype(y) * w, w)) {
            row.first = std::min(row.first, y);
            row.last = y;
        }
    }
}

// Lays the row's dark coats (shadows, outline, base stroke) over the dark alpha (rows `stride`
// apart) at the row's area.
void addDarkCoats(const RowPaint &row, double dpr, uchar *dark, qsizetype stride, PlateScratch &scratch)
{
    const OutlinedText &text = *row.text;
    const int w = row.area.width();
    const int h = row.area.height();
    const uchar *coverage = scratch.coverage.data() + row.offset;
    uchar *at = dark + row.area.y() * stride + row.area.x();

    const double d = captionShadowEm(text.shadow) * text.fontSize;
    if (d > 0) {
        addShadow(at, stride, coverage, w, h, w, shadowSigma(d) * dpr, shadowSigma(d / 2) * dpr,
                  std::clamp(text.shadowOpacity, 0, 100) / 100.0);
    }

    // Outline and base stroke grow from the rows the glyphs cover, and from one set of maxima.
    const double o = captionOutlineEm(text.outline) * text.fontSize * dpr;
    const double stroke = text.fontSize * kBaseStrokeFraction / 2 * dpr;
    const int grow = int(std::ceil(std::max(stroke, o))) + 1;
    const int y0 = std::max(0, row.first - grow);
    const int rows = std::min(h, row.last + 1 + grow) - y0;
    const CoverageDisc strokeDisc(stroke);
    std::optional<CoverageDisc> outlineDisc;
    if (o > 0)
        outlineDisc.emplace(o);
    const CoverageGrowth growth(coverage + qsizetype(y0) * w, w, rows, w,
                                std::max(strokeDisc.widest, outlineDisc ? outlineDisc->widest : 0), scratch.spans);
    scratch.line.resize(size_t(w));
    uchar *line = scratch.line.data();
    const double strength = std::clamp(text.strokeStrength, 0.0, 1.0);
    const double outlineOpacity = std::clamp(text.outlineOpacity, 0, 100) / 100.0;
    for (int y = 0; y < rows; ++y) {
        uchar *darkRow = at + (y0 + y) * stride;
        growth.grownRow(y, strokeDisc, line);
        addInk(darkRow, line, w, strength);
        if (outlineDisc) {
            growth.grownRow(y, *outlineDisc, line);
            addInk(darkRow, line, w, outlineOpacity);
        }
    }
}

} // namespace

double shadowSigma(double radius)
{
    return radius > 0 ? radius * 0.57735 + 0.5 : 0;
}

QSizeF CaptionPlatePicture::logicalSize() const
{
    const double dpr = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1;
    return QSizeF(image.width() / dpr, image.height() / dpr);
}

CaptionPlateText layOutPlateText(const std::vector<CaptionRow> &rows, const CaptionStyle &style, const QFont &base,
                                 double pixelSize, double maxTextWidth, Qt::LayoutDirection direction)
{
    struct Line {
        QList<QGlyphRun> runs;
        double left = 0;
        double width = 0;
    };
    CaptionPlateText out;
    std::vector<std::vector<Line>> lines(rows.size());
    const double strength = captionShadowStrength(style.background);
    for (size_t r = 0; r < rows.size(); ++r) {
        const CaptionRow &row = rows[r];
        const CaptionTextStyle textStyle = captionTextStyle(base, style, pixelSize, 1.0, row.source);
        const double fontSize = textStyle.font.pixelSize();
        const double lineHeight = fontSize * textStyle.lineHeight;
        QTextLayout layout;
        layOutCaptionText(layout, row.text, textStyle.font, direction, std::max(1.0, maxTextWidth));

        OutlinedText text;
        text.fontSize = fontSize;
        text.color = QColor::fromRgba(
            row.source ? kCaptionSourceGrey
                       : (style.textColor == QLatin1String("yellow") ? kCaptionYellow : kCaptionWhite));
        text.strokeStrength = strength;
        text.outline = style.outline;
        text.outlineOpacity = style.outlineOpacity;
        text.shadow = style.shadow;
        text.shadowOpacity = style.shadowOpacity;
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            // The line box is line height tall with the font's ascent and descent centred in it.
            const double baseline
                = i * lineHeight + (lineHeight - (line.ascent() + line.descent())) / 2 + line.ascent();
            const double shiftY = baseline - (line.y() + line.ascent());
            Line laid;
            laid.runs = line.glyphRuns();
            for (QGlyphRun &run : laid.runs) {
                QList<QPointF> positions = run.positions();
                for (QPointF &at : positions)
                    at.ry() += shiftY;
                run.setPositions(positions);
            }
            laid.left = line.naturalTextRect().x();
            laid.width = line.naturalTextWidth();
            text.width = std::max(text.width, laid.width);
            lines[r].push_back(std::move(laid));
        }
        text.height = layout.lineCount() * lineHeight;
        out.contentWidth = std::max(out.contentWidth, text.width);
        out.contentHeight += text.height;
        out.rows.push_back(std::move(text));
    }
    // Every line is centred over the widest one.
    for (size_t r = 0; r < rows.size(); ++r) {
        OutlinedText &text = out.rows[r];
        for (Line &line : lines[r]) {
            const double shiftX = (out.contentWidth - line.width) / 2 - line.left;
            for (QGlyphRun &run : line.runs) {
                QList<QPointF> positions = run.positions();
                for (QPointF &at : positions)
                    at.rx() += shiftX;
                run.setPositions(positions);
                text.glyphs << run;
            }
        }
        text.width = out.contentWidth;
    }
    return out;
}

CaptionPlatePicture paintCaptionPlate(const CaptionPlateText &text, const CaptionPlateLook &look)
{
    const double px = look.pixelSize;
    const double padX = kPlatePaddingX * px;
    const double padY = kPlatePaddingY * px;
    const double maxWidth = std::max(look.maxWidth, look.minWidth);
    const double plateW = std::max(look.minWidth, std::min(maxWidth, text.contentWidth + 2 * padX));
    const double plateH = std::max(look.minHeight, text.contentHeight + 2 * padY);

    auto reachOf = [](const OutlinedText &row) {
        return std::max(kShadowReach * shadowSigma(captionShadowEm(row.shadow) * row.fontSize),
                        captionOutlineEm(row.outline) * row.fontSize + row.fontSize * kBaseStrokeFraction);
    };
    double reach = 1;
    for (const OutlinedText &row : text.rows)
        reach = std::max(reach, reachOf(row));
    const double margin = std::ceil(reach) + 2;
    const double dpr = look.devicePixelRatio > 0 ? look.devicePixelRatio : 1;

    CaptionPlatePicture out;
    out.plate = QRectF(margin, margin, plateW, plateH);
    out.image = QImage(int(std::ceil((plateW + 2 * margin) * dpr)), int(std::ceil((plateH + 2 * margin) * dpr)),
                       QImage::Format_ARGB32_Premultiplied);
    if (out.image.isNull())
        return out;
    const int W = out.image.width();
    const int H = out.image.height();

    // The plate and every dark coat are black: together they are one alpha, written into the
    // picture in one pass, and the glyphs laid over it. The white border of a preview is the
    // exception: with it, plate and border are painted into the picture and the coats laid over
    // them. The picture is painted in device pixels and takes its ratio at the end.
    PlateScratch &scratch = plateScratch();
    scratch.dark.assign(size_t(W) * size_t(H), 0);
    uchar *dark = scratch.dark.data();
    const QRectF plate = out.plate;
    const double radius = kPlateRadius * px;
    const int plateAlpha = int(std::lround(std::clamp(look.background, 0, 100) * 2.55));
    if (look.border) {
        out.image.fill(Qt::transparent);
        QPainter painter(&out.image);
        painter.scale(dpr, dpr);
        painter.setRenderHint(QPainter::Antialiasing);
        if (plateAlpha > 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, plateAlpha));
            painter.drawRoundedRect(plate, radius, radius);
        }
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(255, 255, 255, int(std::lround(kPlateBorderAlpha * 255))), 1));
        painter.drawRoundedRect(plate.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    } else if (plateAlpha > 0) {
        paintPlateAlpha(dark, W, H, plate, radius, plateAlpha, dpr);
    }

    std::vector<RowPaint> rows;
    const double x = margin + (plateW - text.contentWidth) / 2;
    double y = margin + (plateH - text.contentHeight) / 2;
    size_t pixels = 0;
    for (const OutlinedText &row : text.rows) {
        const QPointF origin(x, y);
        y += row.height;
        if (row.glyphs.isEmpty())
            continue;
        // The row's coverage, with room around it for what grows out of it.
        const double rowReach = reachOf(row) + 1;
        const QRectF box
            = QRectF(origin, QSizeF(text.contentWidth, row.height)).adjusted(-rowReach, -rowReach, rowReach, rowReach);
        const QRect area = QRectF(box.topLeft() * dpr, box.size() * dpr).toAlignedRect().intersected(out.image.rect());
        if (area.isEmpty())
            continue;
        rows.push_back(RowPaint{&row, origin, area, pixels});
        pixels += size_t(area.width()) * size_t(area.height());
    }
    if (scratch.glyphs.size() < pixels)
        scratch.glyphs.resize(pixels);
    if (scratch.coverage.size() < pixels)
        scratch.coverage.resize(pixels);
    for (RowPaint &row : rows) {
        drawGlyphs(row, dpr, scratch);
        if (row.first <= row.last)
            addDarkCoats(row, dpr, dark, W, scratch);
    }

    uchar *bits = out.image.bits();
    const qsizetype bytesPerLine = out.image.bytesPerLine();
    for (int py = 0; py < H; ++py) {
        auto *dst = reinterpret_cast<QRgb *>(bits + py * bytesPerLine);
        if (look.border)
            darkenRow(dst, dark + qsizetype(py) * W, W);
        else
            blackOf(dst, dark + qsizetype(py) * W, W);
    }
    // Every row's glyphs go over every dark coat, its own and the other rows'; Qt lays one
    // premultiplied image over another many pixels a step and skips the clear ones.
    {
        QPainter painter(&out.image);
        for (const RowPaint &row : rows) {
            if (row.first > row.last)
                continue;
            const int w = row.area.width();
            const QImage glyphs(reinterpret_cast<const uchar *>(scratch.glyphs.data() + row.offset + size_t(row.first) * w),
                                w, row.last - row.first + 1, qsizetype(w) * 4, QImage::Format_ARGB32_Premultiplied);
            painter.drawImage(row.area.topLeft() + QPoint(0, row.first), glyphs);
        }
    }
    out.image.setDevicePixelRatio(dpr);
    return out;
}

} // namespace vx
