#include "src/ui/player/caption_plate.h"

#include "src/captions/caption_layout.h"

#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace vx {
namespace {

constexpr double kBaseStrokeFraction = 1.0 / 8; // of the font size
constexpr double kShadowReach = 3;              // a Gaussian is invisible past three sigmas

struct LaidLine {
    QPainterPath path;
    double left = 0;  // where the ink of the line starts in the layout
    double width = 0;
};

// Three box widths whose passes together come closest to a Gaussian of `sigma`.
std::array<int, 3> boxesForGauss(double sigma)
{
    constexpr int n = 3;
    const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    lower = std::max(lower, 1);
    const int upper = lower + 2;
    const double mIdeal = (12 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4);
    const int m = int(std::lround(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < n; ++i)
        sizes[i] = i < m ? lower : upper;
    return sizes;
}

// One running-sum box pass over `count` samples `step` apart; outside the image is transparent.
void boxLine(uchar* line, int count, qsizetype step, int radius, std::vector<int>& scratch)
{
    scratch.resize(size_t(count));
    for (int i = 0; i < count; ++i)
        scratch[size_t(i)] = line[i * step];
    const int width = 2 * radius + 1;
    int sum = 0;
    for (int i = 0; i <= std::min(radius, count - 1); ++i)
        sum += scratch[size_t(i)];
    for (int i = 0; i < count; ++i) {
        line[i * step] = uchar((sum + width / 2) / width);
        const int add = i + radius + 1;
        const int drop = i - radius;
        if (add < count)
            sum += scratch[size_t(add)];
        if (drop >= 0)
            sum -= scratch[size_t(drop)];
    }
}

} // namespace

double shadowSigma(double radius)
{
    return radius > 0 ? radius * 0.57735 + 0.5 : 0;
}

void blurAlpha(QImage& alpha, double sigma)
{
    if (alpha.isNull() || !(sigma > 0) || alpha.format() != QImage::Format_Alpha8)
        return;
    const int w = alpha.width();
    const int h = alpha.height();
    const qsizetype stride = alpha.bytesPerLine();
    uchar* bits = alpha.bits();
    std::vector<int> scratch;
    for (const int box : boxesForGauss(sigma)) {
        const int radius = (box - 1) / 2;
        if (radius <= 0)
            continue;
        for (int y = 0; y < h; ++y)
            boxLine(bits + y * stride, w, 1, radius, scratch);
        for (int x = 0; x < w; ++x)
            boxLine(bits + x, h, stride, radius, scratch);
    }
}

QSizeF CaptionPlatePicture::logicalSize() const
{
    const double dpr = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1;
    return QSizeF(image.width() / dpr, image.height() / dpr);
}

CaptionPlateText layOutPlateText(const std::vector<CaptionRow>& rows, const CaptionStyle& style, const QFont& base,
                                 double pixelSize, double maxTextWidth, Qt::LayoutDirection direction)
{
    CaptionPlateText out;
    std::vector<std::vector<LaidLine>> lines(rows.size());
    const double strength = captionShadowStrength(style.background);
    for (size_t r = 0; r < rows.size(); ++r) {
        const CaptionRow& row = rows[r];
        const CaptionTextStyle textStyle = captionTextStyle(base, style, pixelSize, 1.0, row.source);
        const double fontSize = textStyle.font.pixelSize();
        const double lineHeight = fontSize * textStyle.lineHeight;
        QTextLayout layout;
        layOutCaptionText(layout, row.text, textStyle.font, direction, std::max(1.0, maxTextWidth));

        OutlinedText text;
        text.fontSize = fontSize;
        text.color = QColor::fromRgba(row.source ? kCaptionSourceGrey
                                                 : (style.textColor == QLatin1String("yellow") ? kCaptionYellow
                                                                                               : kCaptionWhite));
        text.strokeStrength = strength;
        text.outline = style.outline;
        text.outlineOpacity = style.outlineOpacity;
        text.shadow = style.shadow;
        text.shadowOpacity = style.shadowOpacity;
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            // The line box is line height tall with the font's ascent and descent centred in it.
            const double baseline = i * lineHeight + (lineHeight - (line.ascent() + line.descent())) / 2 + line.ascent();
            const double shiftY = baseline - (line.y() + line.ascent());
            LaidLine laid;
            for (const QGlyphRun& run : line.glyphRuns()) {
                const QRawFont font = run.rawFont();
                const QList<quint32> glyphs = run.glyphIndexes();
                const QList<QPointF> positions = run.positions();
                for (qsizetype g = 0; g < glyphs.size(); ++g) {
                    QPainterPath glyph = font.pathForGlyph(glyphs[g]);
                    if (!glyph.isEmpty())
                        laid.path.addPath(glyph.translated(positions[g].x(), positions[g].y() + shiftY));
                }
            }
            const QRectF ink = line.naturalTextRect();
            laid.left = ink.x();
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
        OutlinedText& text = out.rows[r];
        for (LaidLine& line : lines[r])
            text.path.addPath(line.path.translated((out.contentWidth - line.width) / 2 - line.left, 0));
        text.width = out.contentWidth;
    }
    return out;
}

CaptionPlatePicture paintCaptionPlate(const CaptionPlateText& text, const CaptionPlateLook& look)
{
    const double px = look.pixelSize;
    const double padX = kPlatePaddingX * px;
    const double padY = kPlatePaddingY * px;
    const double maxWidth = std::max(look.maxWidth, look.minWidth);
    const double plateW = std::max(look.minWidth, std::min(maxWidth, text.contentWidth + 2 * padX));
    const double plateH = std::max(look.minHeight, text.contentHeight + 2 * padY);

    double reach = 1;
    for (const OutlinedText& row : text.rows) {
        reach = std::max(reach, kShadowReach * shadowSigma(captionShadowEm(row.shadow) * row.fontSize));
        reach = std::max(reach, captionOutlineEm(row.outline) * row.fontSize + row.fontSize * kBaseStrokeFraction);
    }
    const double margin = std::ceil(reach) + 1;
    const double dpr = look.devicePixelRatio > 0 ? look.devicePixelRatio : 1;

    CaptionPlatePicture out;
    out.plate = QRectF(margin, margin, plateW, plateH);
    out.image = QImage(int(std::ceil((plateW + 2 * margin) * dpr)), int(std::ceil((plateH + 2 * margin) * dpr)),
                       QImage::Format_ARGB32_Premultiplied);
    out.image.setDevicePixelRatio(dpr);
    out.image.fill(Qt::transparent);

    QPainter painter(&out.image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(margin, margin);
    const QRectF plate(0, 0, plateW, plateH);
    const double radius = kPlateRadius * px;
    if (look.background > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, int(std::lround(std::clamp(look.background, 0, 100) * 2.55))));
        painter.drawRoundedRect(plate, radius, radius);
    }
    if (look.border) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(255, 255, 255, int(std::lround(kPlateBorderAlpha * 255))), 1));
        painter.drawRoundedRect(plate.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    }

    double y = (plateH - text.contentHeight) / 2;
    const double x = (plateW - text.contentWidth) / 2;
    for (const OutlinedText& row : text.rows) {
        const QPainterPath path = row.path.translated(x, y);
        y += row.height;
        if (path.isEmpty())
            continue;
        const double d = captionShadowEm(row.shadow) * row.fontSize;
        if (d > 0) {
            const double sigma = shadowSigma(d);
            const QRectF area = path.boundingRect().adjusted(-kShadowReach * sigma - 1, -kShadowReach * sigma - 1,
                                                             kShadowReach * sigma + 1, kShadowReach * sigma + 1);
            const QRect pixels = QRectF(area.topLeft() * dpr, area.size() * dpr).toAlignedRect();
            QImage mask(pixels.size(), QImage::Format_Alpha8);
            mask.fill(0);
            {
                QPainter maskPainter(&mask);
                maskPainter.setRenderHint(QPainter::Antialiasing);
                maskPainter.translate(-pixels.topLeft());
                maskPainter.scale(dpr, dpr);
                maskPainter.fillPath(path, Qt::black);
            }
            const double opacity = std::clamp(row.shadowOpacity, 0, 100) / 100.0;
            for (const double blur : {d, d / 2}) {
                QImage blurred = mask.copy();
                blurAlpha(blurred, shadowSigma(blur) * dpr);
                QImage shadow(blurred.size(), QImage::Format_ARGB32_Premultiplied);
                for (int line = 0; line < blurred.height(); ++line) {
                    const uchar* from = blurred.constScanLine(line);
                    auto* to = reinterpret_cast<QRgb*>(shadow.scanLine(line));
                    for (int col = 0; col < blurred.width(); ++col)
                        to[col] = QRgb(from[col]) << 24;
                }
                shadow.setDevicePixelRatio(dpr);
                painter.save();
                painter.setOpacity(opacity);
                painter.drawImage(QPointF(pixels.topLeft()) / dpr, shadow);
                painter.restore();
            }
        }
        const double o = captionOutlineEm(row.outline) * row.fontSize;
        if (o > 0) {
            const QColor outline(0, 0, 0, int(std::lround(std::clamp(row.outlineOpacity, 0, 100) * 2.55)));
            painter.strokePath(path, QPen(outline, 2 * o, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        }
        const QColor base(0, 0, 0, int(std::lround(std::clamp(row.strokeStrength, 0.0, 1.0) * 255)));
        painter.strokePath(path, QPen(base, row.fontSize * kBaseStrokeFraction, Qt::SolidLine, Qt::RoundCap,
                                      Qt::RoundJoin));
        painter.fillPath(path, row.color);
    }
    return out;
}

} // namespace vx
