#include "src/captions/caption_plate.h"

#include "src/captions/caption_layout.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace vx {
namespace {

constexpr double kBaseStrokeFraction = 1.0 / 8; // of the font size
constexpr double kShadowReach = 3; // a Gaussian is invisible past three sigmas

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

// Box passes of the given radii down the columns of a `w` × `h` image (rows `stride` apart),
// a whole row at a time: the running sums of all columns advance together, which the compiler
// vectorises. Outside the image is transparent.
void boxColumns(uchar *bits, int w, int h, qsizetype stride, const std::array<int, 3> &radii)
{
    std::vector<uchar> copy(size_t(w) * size_t(h));
    std::vector<int> sums(static_cast<size_t>(w));
    for (const int radius : radii) {
        if (radius <= 0)
            continue;
        for (int y = 0; y < h; ++y)
            std::copy_n(bits + y * stride, w, copy.data() + qsizetype(y) * w);
        std::fill(sums.begin(), sums.end(), 0);
        int *__restrict sum = sums.data();
        for (int y = 0; y <= std::min(radius, h - 1); ++y) {
            const uchar *__restrict src = copy.data() + qsizetype(y) * w;
            for (int x = 0; x < w; ++x)
                sum[x] += src[x];
        }
        const int width = 2 * radius + 1;
        // Division by the box width as a float multiply, which vectorises: a quotient's fraction
        // is a multiple of 1 / width, so the small nudge never carries a wrong one over.
        const float inverse = 1.0f / float(width);
        const int rounding = width / 2;
        for (int y = 0; y < h; ++y) {
            uchar *__restrict dst = bits + y * stride;
            for (int x = 0; x < w; ++x)
                dst[x] = uchar(int(float(sum[x] + rounding) * inverse + 1e-3f));
            if (y + radius + 1 < h) {
                const uchar *__restrict add = copy.data() + qsizetype(y + radius + 1) * w;
                for (int x = 0; x < w; ++x)
                    sum[x] += add[x];
            }
            if (y - radius >= 0) {
                const uchar *__restrict drop = copy.data() + qsizetype(y - radius) * w;
                for (int x = 0; x < w; ++x)
                    sum[x] -= drop[x];
            }
        }
    }
}

// `to` becomes `from` turned on its diagonal (h × w, tightly packed).
void transpose(const uchar *from, int w, int h, qsizetype stride, std::vector<uchar> &to)
{
    to.resize(size_t(w) * size_t(h));
    constexpr int kTile = 32;
    for (int y0 = 0; y0 < h; y0 += kTile) {
        for (int x0 = 0; x0 < w; x0 += kTile) {
            const int y1 = std::min(h, y0 + kTile);
            const int x1 = std::min(w, x0 + kTile);
            for (int y = y0; y < y1; ++y) {
                const uchar *src = from + y * stride;
                for (int x = x0; x < x1; ++x)
                    to[size_t(x) * size_t(h) + size_t(y)] = src[x];
            }
        }
    }
}

} // namespace

double shadowSigma(double radius)
{
    return radius > 0 ? radius * 0.57735 + 0.5 : 0;
}

void blurAlpha(QImage &alpha, double sigma)
{
    if (alpha.isNull() || !(sigma > 0) || alpha.format() != QImage::Format_Alpha8)
        return;
    const int w = alpha.width();
    const int h = alpha.height();
    std::array<int, 3> radii{};
    const std::array<int, 3> boxes = boxesForGauss(sigma);
    for (size_t i = 0; i < boxes.size(); ++i)
        radii[i] = (boxes[i] - 1) / 2;
    // Down the columns in place, then across the rows as the columns of the turned image: the
    // passes of one direction and of the other commute, and every pass runs vectorised.
    boxColumns(alpha.bits(), w, h, alpha.bytesPerLine(), radii);
    std::vector<uchar> turned;
    transpose(alpha.constBits(), w, h, alpha.bytesPerLine(), turned);
    boxColumns(turned.data(), h, w, h, radii);
    std::vector<uchar> back;
    transpose(turned.data(), h, w, h, back);
    for (int y = 0; y < h; ++y)
        std::copy_n(back.data() + qsizetype(y) * w, w, alpha.scanLine(y));
}

namespace {

// Averages each `factor` × `factor` block of an alpha image into one pixel; rows past the
// bottom repeat the last one, columns past the right edge count as transparent.
QImage shrinkAlpha(const QImage &alpha, int factor)
{
    const int W = alpha.width();
    const int H = alpha.height();
    const int w = (W + factor - 1) / factor;
    const int h = (H + factor - 1) / factor;
    QImage out(w, h, QImage::Format_Alpha8);
    // The rows of a block are added first, whole rows at a time (which vectorises), then each
    // block's columns once per output row.
    std::vector<int> columns(static_cast<size_t>(W));
    const int area = factor * factor;
    for (int y = 0; y < h; ++y) {
        std::fill(columns.begin(), columns.end(), 0);
        int *__restrict column = columns.data();
        for (int dy = 0; dy < factor; ++dy) {
            const uchar *__restrict src = alpha.constScanLine(std::min(y * factor + dy, H - 1));
            for (int x = 0; x < W; ++x)
                column[x] += src[x];
        }
        uchar *__restrict dst = out.scanLine(y);
        for (int bx = 0; bx < w; ++bx) {
            int block = 0;
            for (int x = bx * factor; x < std::min(W, (bx + 1) * factor); ++x)
                block += column[x];
            dst[bx] = uchar(std::min(255, (block + area / 2) / area));
        }
    }
    return out;
}

// Samples a shrunk alpha image back up to `size` with bilinear interpolation into `out` (rows
// `outStride` bytes apart), one direction at a time: each small row is widened once, then every
// output row blends two widened rows.
void growInto(const QImage &small, int factor, QSize size, uchar *out, qsizetype outStride)
{
    const int sw = small.width();
    const int sh = small.height();
    const int W = size.width();
    std::vector<int> x0(static_cast<size_t>(W)), fx(static_cast<size_t>(W));
    for (int x = 0; x < W; ++x) {
        const double sx = std::clamp((x + 0.5) / factor - 0.5, 0.0, double(sw - 1));
        x0[size_t(x)] = int(sx);
        fx[size_t(x)] = int((sx - int(sx)) * 256);
    }
    // Widened rows keep 8 bits of fraction: at most 255 × 256, which fits 16 bits.
    std::vector<uint16_t> wide(size_t(sw > 0 ? sh : 0) * size_t(W));
    for (int y = 0; y < sh; ++y) {
        const uchar *a = small.constScanLine(y);
        uint16_t *row = wide.data() + size_t(y) * size_t(W);
        for (int x = 0; x < W; ++x) {
            const int i = x0[size_t(x)];
            const int j = std::min(i + 1, sw - 1);
            const int f = fx[size_t(x)];
            row[x] = uint16_t(a[i] * (256 - f) + a[j] * f);
        }
    }
    for (int y = 0; y < size.height(); ++y) {
        const double sy = std::clamp((y + 0.5) / factor - 0.5, 0.0, double(sh - 1));
        const int y0 = int(sy);
        const int y1 = std::min(y0 + 1, sh - 1);
        const uint32_t fy = uint32_t((sy - y0) * 256);
        const uint16_t *__restrict top = wide.data() + size_t(y0) * size_t(W);
        const uint16_t *__restrict bottom = wide.data() + size_t(y1) * size_t(W);
        uchar *__restrict dst = out + y * outStride;
        for (int x = 0; x < W; ++x)
            dst[x] = uchar((uint32_t(top[x]) * (256 - fy) + uint32_t(bottom[x]) * fy + (1u << 15)) >> 16);
    }
}

QImage growAlpha(const QImage &small, int factor, QSize size)
{
    QImage out(size, QImage::Format_Alpha8);
    growInto(small, factor, size, out.bits(), out.bytesPerLine());
    return out;
}

// A wide blur keeps no detail finer than its sigma: blurring a smaller copy and growing it back
// looks the same and costs a fraction. The copy is 1 / factor the size each way.
int shrinkFactorFor(double sigma)
{
    return std::clamp(int(sigma / 1.5), 1, 8);
}

} // namespace

QImage blurredAlpha(const QImage &alpha, double sigma)
{
    const int factor = shrinkFactorFor(sigma);
    if (factor == 1) {
        QImage out = alpha.copy();
        blurAlpha(out, sigma);
        return out;
    }
    QImage small = shrinkAlpha(alpha, factor);
    blurAlpha(small, sigma / factor);
    return growAlpha(small, factor, alpha.size());
}

QSizeF CaptionPlatePicture::logicalSize() const
{
    const double dpr = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1;
    return QSizeF(image.width() / dpr, image.height() / dpr);
}

void dilateCoverage(const uchar *coverage, int width, int height, qsizetype stride, double radius,
                    std::vector<uchar> &out)
{
    out.assign(size_t(width) * size_t(height), 0);
    if (width <= 0 || height <= 0)
        return;
    const int reach = radius > 0 ? int(std::ceil(radius)) : 0;
    // Half the width of the disc on each row offset; -1 where the disc does not reach.
    std::vector<int> half(size_t(reach) + 1);
    int widest = 0;
    for (int dy = 0; dy <= reach; ++dy) {
        const double left = radius * radius - double(dy) * dy;
        half[size_t(dy)] = left < 0 ? -1 : int(std::floor(std::sqrt(left) + 0.5));
        widest = std::max(widest, half[size_t(dy)]);
    }
    // Horizontal maxima over ±k for k = 0..widest, each built from the one before.
    std::vector<std::vector<uchar>> spans(size_t(widest) + 1);
    spans[0].resize(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        std::copy_n(coverage + y * stride, width, spans[0].begin() + qsizetype(y) * width);
    for (int k = 1; k <= widest; ++k) {
        spans[size_t(k)] = spans[size_t(k) - 1];
        const std::vector<uchar> &from = spans[0];
        std::vector<uchar> &to = spans[size_t(k)];
        for (int y = 0; y < height; ++y) {
            uchar *__restrict row = to.data() + qsizetype(y) * width;
            const uchar *__restrict src = from.data() + qsizetype(y) * width;
            for (int x = 0; x + k < width; ++x)
                row[x] = std::max(row[x], src[x + k]);
            for (int x = k; x < width; ++x)
                row[x] = std::max(row[x], src[x - k]);
        }
    }
    for (int y = 0; y < height; ++y) {
        uchar *__restrict row = out.data() + qsizetype(y) * width;
        for (int dy = -reach; dy <= reach; ++dy) {
            const int k = half[size_t(std::abs(dy))];
            const int from = y + dy;
            if (k < 0 || from < 0 || from >= height)
                continue;
            const uchar *__restrict src = spans[size_t(k)].data() + qsizetype(from) * width;
            for (int x = 0; x < width; ++x)
                row[x] = std::max(row[x], src[x]);
        }
    }
}

namespace {

// Adds a black coat of `coverage` × `opacity` to `ink`: black over black is black again, with
// the alphas combined, so all dark coats of a row reach the image in one pass.
void addInk(uchar *ink, const uchar *coverage, int width, int height, qsizetype stride, double opacity)
{
    const int scale = int(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
    if (scale == 0)
        return;
    for (int y = 0; y < height; ++y) {
        uchar *__restrict dst = ink + qsizetype(y) * width;
        const uchar *__restrict src = coverage + y * stride;
        for (int x = 0; x < width; ++x) {
            const uint a = (uint(src[x]) * uint(scale)) >> 8;
            // a × (255 − dst) / 255, rounded, without a division.
            const uint t = a * (255u - dst[x]) + 128u;
            dst[x] = uchar(dst[x] + ((t + (t >> 8)) >> 8));
        }
    }
}

// The two shadow coats of a row (blurs `wide` and `narrow`, each at `opacity`) combined into
// `ink`, a packed `coverage`-sized buffer. Both are blurred and combined on one smaller copy and
// grown back once: the coats are smooth, so combining before growing looks the same and saves a
// full-size pass per coat.
void shadowInk(const QImage &coverage, double wide, double narrow, double opacity, std::vector<uchar> &ink)
{
    const int w = coverage.width();
    const int h = coverage.height();
    ink.assign(size_t(w) * size_t(h), 0);
    const int factor = shrinkFactorFor(narrow);
    if (factor == 1) {
        for (const double sigma : {wide, narrow}) {
            const QImage blurred = blurredAlpha(coverage, sigma);
            addInk(ink.data(), blurred.constBits(), w, h, blurred.bytesPerLine(), opacity);
        }
        return;
    }
    const QImage small = shrinkAlpha(coverage, factor);
    const int sw = small.width();
    const int sh = small.height();
    std::vector<uchar> smallInk(size_t(sw) * size_t(sh), 0);
    for (const double sigma : {wide, narrow}) {
        QImage blurred = small.copy();
        blurAlpha(blurred, sigma / factor);
        addInk(smallInk.data(), blurred.constBits(), sw, sh, blurred.bytesPerLine(), opacity);
    }
    const QImage packed(smallInk.data(), sw, sh, sw, QImage::Format_Alpha8);
    growInto(packed, factor, coverage.size(), ink.data(), w);
}

// Lays black of `coverage` × `opacity` over the premultiplied image at `at` (device pixels;
// inside the image).
void darken(QImage &image, QPoint at, const uchar *coverage, int width, int height, qsizetype stride, double opacity)
{
    const uint scale = uint(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
    if (scale == 0)
        return;
    for (int y = 0; y < height; ++y) {
        auto *__restrict dst = reinterpret_cast<QRgb *>(image.scanLine(at.y() + y)) + at.x();
        const uchar *__restrict src = coverage + y * stride;
        for (int x = 0; x < width; ++x) {
            // No early way out for uncovered pixels: without the branch the loop vectorises,
            // and a pixel under no ink comes out as it went in.
            const uint a = (uint(src[x]) * scale) >> 8;
            const uint keep = 255 - a;
            const QRgb p = dst[x];
            // Every channel scaled by keep / 255 (rounded), then the ink's own alpha added.
            uint rb = (p & 0x00FF00FF) * keep + 0x00800080;
            rb = ((rb + ((rb >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
            uint ag = ((p >> 8) & 0x00FF00FF) * keep + 0x00800080;
            ag = (ag + ((ag >> 8) & 0x00FF00FF)) & 0xFF00FF00;
            dst[x] = (ag | rb) + (a << 24);
        }
    }
}

// Lays the opaque `color` over the premultiplied image at `at` through `coverage`: the glyphs'
// fill, from the coverage already drawn for the dark coats rather than a second rasterisation.
void tint(QImage &image, QPoint at, const uchar *coverage, int width, int height, qsizetype stride, QRgb color)
{
    const uint rbColor = (uint(qRed(color)) << 16) | uint(qBlue(color));
    const uint agColor = (0xFFu << 16) | uint(qGreen(color));
    for (int y = 0; y < height; ++y) {
        auto *__restrict dst = reinterpret_cast<QRgb *>(image.scanLine(at.y() + y)) + at.x();
        const uchar *__restrict src = coverage + y * stride;
        for (int x = 0; x < width; ++x) {
            const uint a = src[x];
            const uint keep = 255 - a;
            const QRgb p = dst[x];
            // Each channel: colour × a + pixel × (255 − a), divided by 255 and rounded; the two
            // weights sum to 255, so a channel never carries into its neighbour.
            uint rb = (p & 0x00FF00FF) * keep + rbColor * a + 0x00800080;
            rb = ((rb + ((rb >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
            uint ag = ((p >> 8) & 0x00FF00FF) * keep + agColor * a + 0x00800080;
            ag = (ag + ((ag >> 8) & 0x00FF00FF)) & 0xFF00FF00;
            dst[x] = ag | rb;
        }
    }
}

// The first and last rows of an 8-bit coverage image with any ink; first > last when none has.
std::pair<int, int> inkedRows(const QImage &coverage)
{
    const auto inked = [&](int y) {
        const uchar *row = coverage.constScanLine(y);
        uchar any = 0;
        for (int x = 0; x < coverage.width(); ++x)
            any |= row[x];
        return any != 0;
    };
    int first = 0;
    while (first < coverage.height() && !inked(first))
        ++first;
    int last = coverage.height() - 1;
    while (last >= first && !inked(last))
        --last;
    return {first, last};
}

} // namespace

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
    out.image.setDevicePixelRatio(dpr);
    out.image.fill(Qt::transparent);

    const QRectF plate = out.plate;
    const double radius = kPlateRadius * px;
    {
        QPainter painter(&out.image);
        painter.setRenderHint(QPainter::Antialiasing);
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
    }

    const double x = margin + (plateW - text.contentWidth) / 2;
    double y = margin + (plateH - text.contentHeight) / 2;
    std::vector<uchar> grown;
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
        QImage coverage(area.size(), QImage::Format_Alpha8);
        coverage.fill(0);
        {
            QPainter painter(&coverage);
            painter.translate(-area.topLeft());
            painter.scale(dpr, dpr);
            painter.setPen(Qt::black);
            for (const QGlyphRun &run : row.glyphs)
                painter.drawGlyphRun(origin, run);
        }
        const int w = coverage.width();
        const int h = coverage.height();
        // The rows the glyphs cover: the fill and the strokes grown from them need no more.
        const auto [first, last] = inkedRows(coverage);
        if (first > last)
            continue;

        // The dark coats: shadows, outline, base stroke. Black over black stays black, so with
        // more than one they are first combined and reach the image in one pass.
        const double d = captionShadowEm(row.shadow) * row.fontSize;
        const double o = captionOutlineEm(row.outline) * row.fontSize;
        const double strength = std::clamp(row.strokeStrength, 0.0, 1.0);
        const double stroke = row.fontSize * kBaseStrokeFraction / 2 * dpr;
        const int grow = int(std::ceil(std::max(stroke, o * dpr))) + 1;
        const int y0 = std::max(0, first - grow);
        const int rows = std::min(h, last + 1 + grow) - y0;
        const uchar *band = coverage.constScanLine(y0);
        const QPoint bandAt = area.topLeft() + QPoint(0, y0);
        dilateCoverage(band, w, rows, coverage.bytesPerLine(), stroke, grown);
        if (d <= 0 && o <= 0) {
            darken(out.image, bandAt, grown.data(), w, rows, w, strength);
        } else {
            std::vector<uchar> ink;
            if (d > 0)
                shadowInk(coverage, shadowSigma(d) * dpr, shadowSigma(d / 2) * dpr,
                          std::clamp(row.shadowOpacity, 0, 100) / 100.0, ink);
            else
                ink.assign(size_t(w) * size_t(h), 0);
            uchar *inkBand = ink.data() + qsizetype(y0) * w;
            addInk(inkBand, grown.data(), w, rows, w, strength);
            if (o > 0) {
                dilateCoverage(band, w, rows, coverage.bytesPerLine(), o * dpr, grown);
                addInk(inkBand, grown.data(), w, rows, w, std::clamp(row.outlineOpacity, 0, 100) / 100.0);
            }
            if (d > 0)
                darken(out.image, area.topLeft(), ink.data(), w, h, w, 1.0);
            else
                darken(out.image, bandAt, inkBand, w, rows, w, 1.0);
        }

        tint(out.image, area.topLeft() + QPoint(0, first), coverage.constScanLine(first), w, last - first + 1,
             coverage.bytesPerLine(), row.color.rgba());
    }
    return out;
}

} // namespace vx
