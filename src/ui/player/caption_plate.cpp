/*
 * Turns caption rows into a picture: a black rounded plate, dark coats around the letters, and the
 * letters on top. layOutPlateText places the glyphs and measures the text, and paintCaptionPlate
 * takes that result and sizes and paints the image. For each row it renders the glyphs into an
 * 8-bit coverage mask, grows or blurs that mask for the stroke, outline and shadows, and darkens
 * the image through the outcome. Layout and plate sizes are in logical units, while the masks and
 * the radii applied to them are in device pixels, so each radius is multiplied by the device pixel
 * ratio.
 */
#include "src/ui/player/caption_plate.h"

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
    // A box of width w has the variance (w² − 1) / 12, and variances of successive passes add up.
    // This is the common width at which three passes would reach sigma², usually not a whole odd
    // number.
    const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    lower = std::max(lower, 1);
    const int upper = lower + 2;
    // Solves for how many of the three boxes take the smaller width so that the variances sum
    // closest to sigma². For sigma 2 the ideal is about 4.12, so the widths are 3 and 5, this is
    // 1.5, rounded to 2, and the boxes are 3, 3 and 5.
    const double mIdeal = (12 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4);
    const int m = int(std::lround(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < n; ++i)
        sizes[i] = i < m ? lower : upper;
    return sizes;
}

// One running-sum box pass over `count` samples `step` apart; outside the image is transparent.
void boxLine(uchar *line, int count, qsizetype step, int radius, std::vector<int> &scratch)
{
    // The pass writes over its own input, but the running sum still has to subtract the old values
    // of samples already overwritten, so they are kept in `scratch`.
    scratch.resize(size_t(count));
    for (int i = 0; i < count; ++i)
        scratch[size_t(i)] = line[i * step];
    const int width = 2 * radius + 1;
    int sum = 0;
    // Primes the sum with the window around sample 0; its left half lies outside and adds nothing.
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
    // A radius of 0 or less gives 0, which blurAlpha takes as no blur. A radius of 6 gives about
    // 3.96.
    return radius > 0 ? radius * 0.57735 + 0.5 : 0;
}

void blurAlpha(QImage &alpha, double sigma)
{
    // The negated comparison also turns away a sigma that is not a number.
    if (alpha.isNull() || !(sigma > 0) || alpha.format() != QImage::Format_Alpha8)
        return;
    const int w = alpha.width();
    const int h = alpha.height();
    const qsizetype stride = alpha.bytesPerLine();
    // bits() detaches a shared image first, so other QImage copies of the same data keep their
    // pixels.
    uchar *bits = alpha.bits();
    std::vector<int> scratch;
    std::vector<uchar> column(size_t(w) * size_t(h));
    std::vector<int> sums(static_cast<size_t>(w));
    for (const int box : boxesForGauss(sigma)) {
        const int radius = (box - 1) / 2;
        // A box of width 1 would leave the image as it is. For a sigma of 0.5 that holds for all
        // three boxes.
        if (radius <= 0)
            continue;
        for (int y = 0; y < h; ++y)
            boxLine(bits + y * stride, w, 1, radius, scratch);
        // Down the columns, a whole row at a time: running sums per column stay in cache.
        for (int y = 0; y < h; ++y)
            std::copy_n(bits + y * stride, w, column.data() + qsizetype(y) * w);
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = 0; y <= std::min(radius, h - 1); ++y) {
            const uchar *src = column.data() + qsizetype(y) * w;
            for (int x = 0; x < w; ++x)
                sums[size_t(x)] += src[x];
        }
        const int width = 2 * radius + 1;
        const int rounding = width / 2;
        for (int y = 0; y < h; ++y) {
            uchar *dst = bits + y * stride;
            for (int x = 0; x < w; ++x)
                dst[x] = uchar((sums[size_t(x)] + rounding) / width);
            // Having written row y, the window moves on: the row entering below is added and the
            // one leaving above is subtracted. Rows outside the image are skipped and so count as
            // transparent.
            if (y + radius + 1 < h) {
                const uchar *add = column.data() + qsizetype(y + radius + 1) * w;
                for (int x = 0; x < w; ++x)
                    sums[size_t(x)] += add[x];
            }
            if (y - radius >= 0) {
                const uchar *drop = column.data() + qsizetype(y - radius) * w;
                for (int x = 0; x < w; ++x)
                    sums[size_t(x)] -= drop[x];
            }
        }
    }
}

namespace {

// Averages each `factor` × `factor` block of an alpha image into one pixel.
QImage shrinkAlpha(const QImage &alpha, int factor)
{
    // Rounds up, so a remainder gets a pixel of its own: a width of 10 at factor 4 gives 3.
    const int w = (alpha.width() + factor - 1) / factor;
    const int h = (alpha.height() + factor - 1) / factor;
    QImage out(w, h, QImage::Format_Alpha8);
    std::vector<int> sums(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        for (int dy = 0; dy < factor; ++dy) {
            // In a last block that runs past the bottom, the last row is read again instead of
            // memory beyond the image.
            const int sy = std::min(y * factor + dy, alpha.height() - 1);
            const uchar *src = alpha.constScanLine(sy);
            for (int x = 0; x < alpha.width(); ++x)
                sums[size_t(x / factor)] += src[x];
        }
        uchar *dst = out.scanLine(y);
        const int area = factor * factor;
        for (int x = 0; x < w; ++x)
            dst[x] = uchar(std::min(255, (sums[size_t(x)] + area / 2) / area));
    }
    return out;
}

// Samples a shrunk alpha image back up to `size` with bilinear interpolation.
QImage growAlpha(const QImage &small, int factor, QSize size)
{
    QImage out(size, QImage::Format_Alpha8);
    const int sw = small.width();
    const int sh = small.height();
    std::vector<int> x0(static_cast<size_t>(size.width())), fx(static_cast<size_t>(size.width()));
    for (int x = 0; x < size.width(); ++x) {
        // Maps pixel centres, not corners, so the enlarged image does not shift. At factor 4, x =
        // 6 lands at 1.125: index 1 and a fraction of 32 out of 256. At x = 0 the result is
        // -0.375, held at 0.
        const double sx = std::clamp((x + 0.5) / factor - 0.5, 0.0, double(sw - 1));
        x0[size_t(x)] = int(sx);
        fx[size_t(x)] = int((sx - int(sx)) * 256);
    }
    for (int y = 0; y < size.height(); ++y) {
        const double sy = std::clamp((y + 0.5) / factor - 0.5, 0.0, double(sh - 1));
        const int y0 = int(sy);
        const int y1 = std::min(y0 + 1, sh - 1);
        const int fy = int((sy - y0) * 256);
        const uchar *a = small.constScanLine(y0);
        const uchar *b = small.constScanLine(y1);
        uchar *dst = out.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            const int i = x0[size_t(x)];
            // The right neighbour is clamped, so the last column blends with itself.
            const int j = std::min(i + 1, sw - 1);
            const int f = fx[size_t(x)];
            const int top = a[i] * (256 - f) + a[j] * f;
            const int bottom = b[i] * (256 - f) + b[j] * f;
            // The two weightings each scale by 256, together by 65536. Adding half of that before
            // the shift rounds to nearest, and a full 255 stays 255.
            dst[x] = uchar((top * (256 - fy) + bottom * fy + (1 << 15)) >> 16);
        }
    }
    return out;
}

} // namespace

QImage blurredAlpha(const QImage &alpha, double sigma)
{
    // A wide blur keeps no detail finer than its sigma: blurring a smaller copy and growing it
    // back looks the same and costs a fraction.
    const int factor = sigma >= 8 ? 4 : (sigma >= 3 ? 2 : 1);
    if (factor == 1) {
        // blurAlpha works in place, so the caller's image is copied first.
        QImage out = alpha.copy();
        blurAlpha(out, sigma);
        return out;
    }
    QImage small = shrinkAlpha(alpha, factor);
    // Sigma shrinks along with the image: 8 at factor 4 becomes 2 on the small copy, which is 8
    // again once grown back.
    blurAlpha(small, sigma / factor);
    return growAlpha(small, factor, alpha.size());
}

QSizeF CaptionPlatePicture::logicalSize() const
{
    // A ratio of 0 or less counts as 1, which keeps the divisions valid.
    const double dpr = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1;
    return QSizeF(image.width() / dpr, image.height() / dpr);
}

// Each output pixel becomes the maximum coverage within a disc of `radius` around it. The disc is
// cut into horizontal strips: the maxima along rows are prepared per strip width, and each output
// row then combines the strips above and below it. `stride` applies to the input; `out` is packed
// with rows `width` bytes apart.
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
        // For radius 2.5 the reach is 3 and the half widths at offsets 0 to 3 are 3, 2, 2 and -1.
        // For radius 0 a single 0 remains, and the output equals the input.
        half[size_t(dy)] = left < 0 ? -1 : int(std::floor(std::sqrt(left) + 0.5));
        widest = std::max(widest, half[size_t(dy)]);
    }
    // Horizontal maxima over ±k for k = 0..widest, each built from the one before.
    std::vector<std::vector<uchar>> spans(size_t(widest) + 1);
    spans[0].resize(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        std::copy_n(coverage + y * stride, width, spans[0].begin() + qsizetype(y) * width);
    for (int k = 1; k <= widest; ++k) {
        // The maximum over ±k is the one over ±(k − 1) with the two original samples k away added,
        // so widening a span costs two comparisons per pixel. The samples must come from spans[0];
        // the loop bounds leave out those beyond the row's ends.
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
            // The disc is symmetric, so the rows above and below share one table entry.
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
void addInk(std::vector<uchar> &ink, const uchar *coverage, int width, int height, qsizetype stride, double opacity)
{
    // Opacity is scaled to 256 and not 255, so the shift by 8 below keeps full coverage at full
    // opacity: 255 × 256 / 256 is 255. An opacity of 0.5 gives 128, and full coverage then adds
    // 127.
    const int scale = int(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
    if (scale == 0)
        return;
    for (int y = 0; y < height; ++y) {
        uchar *__restrict dst = ink.data() + qsizetype(y) * width;
        const uchar *__restrict src = coverage + y * stride;
        for (int x = 0; x < width; ++x) {
            const uint a = (uint(src[x]) * uint(scale)) >> 8;
            // a × (255 − dst) / 255, rounded, without a division.
            const uint t = a * (255u - dst[x]) + 128u;
            // The coat covers a share of what is still transparent, so the sum cannot pass 255. A
            // coat of 127 over an alpha of 127 adds 64 and gives 191, not 254.
            dst[x] = uchar(dst[x] + ((t + (t >> 8)) >> 8));
        }
    }
}

// Lays black of `coverage` × `opacity` over the premultiplied image at `at` (device pixels;
// inside the image).
void darken(QImage &image, QPoint at, const uchar *coverage, int width, int height, qsizetype stride, double opacity)
{
    const uint scale = uint(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
    if (scale == 0)
        return;
    for (int y = 0; y < height; ++y) {
        // `at` moves the mask's origin within the image. The pointer is used without a range
        // check, so the caller has to clip the area first.
        auto *__restrict dst = reinterpret_cast<QRgb *>(image.scanLine(at.y() + y)) + at.x();
        const uchar *__restrict src = coverage + y * stride;
        for (int x = 0; x < width; ++x) {
            const uint a = (uint(src[x]) * scale) >> 8;
            if (a == 0)
                continue;
            const uint keep = 255 - a;
            // Two channels are handled per multiplication. Each has 8 empty bits above it, and the
            // largest product, 255 × 255 + 128, still fits in 16, so nothing carries into the
            // neighbour.
            const QRgb p = dst[x];
            // Every channel scaled by keep / 255 (rounded), then the ink's own alpha added.
            uint rb = (p & 0x00FF00FF) * keep + 0x00800080;
            rb = ((rb + ((rb >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
            // Alpha and green are shifted down for the same arithmetic. Their result ends up in
            // the upper bytes, which is where they belong, so the mask takes it without shifting
            // back.
            uint ag = ((p >> 8) & 0x00FF00FF) * keep + 0x00800080;
            ag = (ag + ((ag >> 8) & 0x00FF00FF)) & 0xFF00FF00;
            // Black has no colour to add in premultiplied form, just alpha. The old alpha was
            // scaled to at most `keep`, so adding `a` stays within 255.
            dst[x] = (ag | rb) + (a << 24);
        }
    }
}

} // namespace

// Works in two passes, because a line can be centred only when the widest line of all rows is
// known. The first wraps each row, moves its glyphs to their baselines and gathers the sizes; the
// second shifts the lines sideways and hands their glyph runs to the row. Positions are relative
// to the row's own top left corner.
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
        // The width is kept at 1 or more, so the layout gets a positive width even when the caller
        // has no room left.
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
            // The glyphs still stand where QTextLayout put them, so they move by the difference
            // between the wanted and the present baseline. With a line height of 30, ascent 16 and
            // descent 4, the second line's baseline is 30 + 5 + 16 = 51.
            const double shiftY = baseline - (line.y() + line.ascent());
            Line laid;
            laid.runs = line.glyphRuns();
            for (QGlyphRun &run : laid.runs) {
                // positions() returns a copy, so the moved points have to be set on the run again.
                QList<QPointF> positions = run.positions();
                for (QPointF &at : positions)
                    at.ry() += shiftY;
                run.setPositions(positions);
            }
            // A line need not start at 0, for instance when it is aligned to the right; the
            // centring below subtracts this offset.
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
        // The lines are now placed within the full content width, so the row takes that width in
        // place of its own.
        text.width = out.contentWidth;
    }
    return out;
}

// The image is larger than the plate by a margin on each side, and `plate` tells where the plate
// lies in it. Rows are painted from top to bottom, each with its dark coats before its letters.
CaptionPlatePicture paintCaptionPlate(const CaptionPlateText &text, const CaptionPlateLook &look)
{
    const double px = look.pixelSize;
    const double padX = kPlatePaddingX * px;
    const double padY = kPlatePaddingY * px;
    // A minimum width above the maximum wins: with 300 and 200 the plate is 300 wide.
    const double maxWidth = std::max(look.maxWidth, look.minWidth);
    const double plateW = std::max(look.minWidth, std::min(maxWidth, text.contentWidth + 2 * padX));
    const double plateH = std::max(look.minHeight, text.contentHeight + 2 * padY);

    auto reachOf = [](const OutlinedText &row) {
        // How far a row's darkness extends past its glyphs: the wider of the blurred shadow and
        // the outline plus base stroke. The margin and the mask area both rely on it, so a new or
        // wider coat has to be counted here or it gets cut off.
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
    // With the ratio set, painters on this image use logical units, while darken still addresses
    // device pixels.
    out.image.setDevicePixelRatio(dpr);
    out.image.fill(Qt::transparent);

    const QRectF plate = out.plate;
    const double radius = kPlateRadius * px;
    {
        // The block ends this painter before darken writes to the pixels directly.
        QPainter painter(&out.image);
        painter.setRenderHint(QPainter::Antialiasing);
        if (look.background > 0) {
            painter.setPen(Qt::NoPen);
            // The percentage becomes an alpha value: 80 gives 204.
            painter.setBrush(QColor(0, 0, 0, int(std::lround(std::clamp(look.background, 0, 100) * 2.55))));
            painter.drawRoundedRect(plate, radius, radius);
        }
        if (look.border) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(QColor(255, 255, 255, int(std::lround(kPlateBorderAlpha * 255))), 1));
            // The inset of half a unit puts the whole of the 1-wide border line inside the plate.
            painter.drawRoundedRect(plate.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        }
    }

    const double x = margin + (plateW - text.contentWidth) / 2;
    double y = margin + (plateH - text.contentHeight) / 2;
    std::vector<uchar> grown;
    for (const OutlinedText &row : text.rows) {
        const QPointF origin(x, y);
        // Moves on before the check below, so a row without glyphs still takes up its height.
        y += row.height;
        if (row.glyphs.isEmpty())
            continue;
        // The row's coverage, with room around it for what grows out of it.
        const double rowReach = reachOf(row) + 1;
        const QRectF box
            = QRectF(origin, QSizeF(text.contentWidth, row.height)).adjusted(-rowReach, -rowReach, rowReach, rowReach);
        // Clipping to the image meets darken's condition that the mask lies inside it.
        const QRect area = QRectF(box.topLeft() * dpr, box.size() * dpr).toAlignedRect().intersected(out.image.rect());
        if (area.isEmpty())
            continue;
        QImage coverage(area.size(), QImage::Format_Alpha8);
        coverage.fill(0);
        {
            QPainter painter(&coverage);
            // The shift comes before the scale because `area` is in device pixels: glyph points
            // are scaled first and then moved.
            painter.translate(-area.topLeft());
            painter.scale(dpr, dpr);
            painter.setPen(Qt::black);
            for (const QGlyphRun &run : row.glyphs)
                painter.drawGlyphRun(origin, run);
        }
        const int w = coverage.width();
        const int h = coverage.height();

        // The dark coats: shadows, outline, base stroke. Black over black stays black, so with
        // more than one they are first combined and reach the image in one pass.
        const double d = captionShadowEm(row.shadow) * row.fontSize;
        const double o = captionOutlineEm(row.outline) * row.fontSize;
        const double strength = std::clamp(row.strokeStrength, 0.0, 1.0);
        // Half the stroke's width lies outside the glyph edge, so that half is the radius: a font
        // size of 32 has a stroke of 4, a radius of 2, and 4 device pixels at a ratio of 2.
        dilateCoverage(coverage.constBits(), w, h, coverage.bytesPerLine(),
                       row.fontSize * kBaseStrokeFraction / 2 * dpr, grown);
        if (d <= 0 && o <= 0) {
            darken(out.image, area.topLeft(), grown.data(), w, h, w, strength);
        } else {
            std::vector<uchar> ink(size_t(w) * size_t(h), 0);
            if (d > 0) {
                const double opacity = std::clamp(row.shadowOpacity, 0, 100) / 100.0;
                // The shadow is laid twice, the second with half the blur radius, which makes it
                // denser close to the letters.
                for (const double blur : {d, d / 2}) {
                    const QImage blurred = blurredAlpha(coverage, shadowSigma(blur) * dpr);
                    addInk(ink, blurred.constBits(), w, h, blurred.bytesPerLine(), opacity);
                }
            }
            addInk(ink, grown.data(), w, h, w, strength);
            if (o > 0) {
                // `grown` is reused for the outline. Its base stroke must already be in `ink` by
                // now, because dilateCoverage overwrites it.
                dilateCoverage(coverage.constBits(), w, h, coverage.bytesPerLine(), o * dpr, grown);
                addInk(ink, grown.data(), w, h, w, std::clamp(row.outlineOpacity, 0, 100) / 100.0);
            }
            // Each coat's opacity went in with addInk, so the combined ink is applied at full
            // strength.
            darken(out.image, area.topLeft(), ink.data(), w, h, w, 1.0);
        }

        QPainter painter(&out.image);
        painter.setPen(row.color);
        for (const QGlyphRun &run : row.glyphs)
            painter.drawGlyphRun(origin, run);
    }
    return out;
}

} // namespace vx
