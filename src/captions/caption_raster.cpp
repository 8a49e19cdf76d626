#include "src/captions/caption_raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vx {
namespace {

// Buffers the blur, shrink and growth reuse on this thread. They are sized by the largest plate
// so far and never shrink: a few hundred kilobytes that a cue change would otherwise allocate and
// fault in again.
struct BlurScratch {
    std::vector<uchar> copy;
    std::vector<int> sums;
    std::vector<std::uint16_t> narrowSums;
    std::vector<uchar> turned;
    std::vector<std::uint16_t> columns;
    std::vector<uchar> small;
    std::vector<uchar> blurred;
    std::vector<uchar> smallInk;
    std::vector<uchar> wide;
    std::vector<uchar> work;
    std::vector<uchar> wideTurned;
};

BlurScratch &blurScratch()
{
    thread_local BlurScratch scratch;
    return scratch;
}

template <typename T>
T *sized(std::vector<T> &buffer, size_t size)
{
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer.data();
}

// The per-pixel arithmetic below is written in 16-bit steps, each product and sum cast back to
// 16 bits: every value fits, and the casts let the compiler use 16-bit lanes (eight pixels a
// step, with a native multiply) where 32-bit ones would need the multiply emulated.
using u16 = std::uint16_t;

// (t + 128) / 255 rounded for t up to 255 × 255, without a division.
inline u16 div255(u16 t)
{
    t = u16(t + 128);
    return u16(u16(t + (t >> 8)) >> 8);
}

// `dark` with black of alpha `a` laid over it: black over black is black again.
inline uchar overBlack(uchar dark, u16 a)
{
    return uchar(dark + div255(u16(a * u16(255 - dark))));
}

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

// One box pass of `radius` down the columns of a `w` × `h` image (rows `stride` apart, `copy` a
// packed copy of it), a whole row at a time: the running sums of all columns advance together,
// which the compiler vectorises. Outside the image is transparent. `Sum` holds a box's total;
// `divide` turns a total plus half the box width into the box's average.
template <typename Sum, typename Divide>
void boxPass(uchar *bits, int w, int h, qsizetype stride, const uchar *copy, Sum *__restrict sum, int radius,
             Divide divide)
{
    std::fill_n(sum, w, Sum(0));
    for (int y = 0; y <= std::min(radius, h - 1); ++y) {
        const uchar *__restrict src = copy + qsizetype(y) * w;
        for (int x = 0; x < w; ++x)
            sum[x] = Sum(sum[x] + src[x]);
    }
    const Sum rounding = Sum(radius); // half the box width, rounded down
    for (int y = 0; y < h; ++y) {
        uchar *__restrict dst = bits + y * stride;
        for (int x = 0; x < w; ++x)
            dst[x] = divide(Sum(sum[x] + rounding));
        if (y + radius + 1 < h) {
            const uchar *__restrict add = copy + qsizetype(y + radius + 1) * w;
            for (int x = 0; x < w; ++x)
                sum[x] = Sum(sum[x] + add[x]);
        }
        if (y - radius >= 0) {
            const uchar *__restrict drop = copy + qsizetype(y - radius) * w;
            for (int x = 0; x < w; ++x)
                sum[x] = Sum(sum[x] - drop[x]);
        }
    }
}

// The widest box whose totals, and their quotients by a 16-bit reciprocal, stay exact in 16 bits.
constexpr int kNarrowBoxWidth = 15;

// Box passes of the given radii down the columns of a `w` × `h` image (rows `stride` apart).
void boxColumns(uchar *bits, int w, int h, qsizetype stride, const std::array<int, 3> &radii)
{
    BlurScratch &scratch = blurScratch();
    uchar *copy = sized(scratch.copy, size_t(w) * size_t(h));
    for (const int radius : radii) {
        if (radius <= 0)
            continue;
        for (int y = 0; y < h; ++y)
            std::memcpy(copy + qsizetype(y) * w, bits + y * stride, size_t(w));
        const int width = 2 * radius + 1;
        if (width <= kNarrowBoxWidth) {
            // Totals up to 15 × 255 fit 16 bits, and so does the reciprocal: the high half of the
            // product is the exact quotient for every total a box this narrow can hold, and the
            // 16-bit lanes do eight columns a step.
            const u16 reciprocal = u16(65536 / width + 1); // width is 3 or more
            boxPass(bits, w, h, stride, copy, sized(scratch.narrowSums, size_t(w)), radius,
                    [reciprocal](u16 total) { return uchar((std::uint32_t(total) * reciprocal) >> 16); });
        } else {
            // Division by the box width as a float multiply, which vectorises: a quotient's
            // fraction is a multiple of 1 / width, so the small nudge never carries a wrong one over.
            const float inverse = 1.0f / float(width);
            boxPass(bits, w, h, stride, copy, sized(scratch.sums, size_t(w)), radius,
                    [inverse](int total) { return uchar(int(float(total) * inverse + 1e-3f)); });
        }
    }
}

#if defined(__SSE2__)
// A 16 × 16 block of bytes turned on its diagonal in four rounds of interleaving: each round
// pairs up runs of rows and doubles the run of one column's bytes that lie together.
void transposeBlock(const uchar *from, qsizetype fromStride, uchar *to, qsizetype toStride)
{
    __m128i a[16];
    __m128i b[16];
    for (int i = 0; i < 16; ++i)
        a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i * fromStride));
    // Rows 2p and 2p + 1, byte by byte: b[2p] holds columns 0..7, b[2p + 1] columns 8..15.
    for (int p = 0; p < 8; ++p) {
        b[2 * p] = _mm_unpacklo_epi8(a[2 * p], a[2 * p + 1]);
        b[2 * p + 1] = _mm_unpackhi_epi8(a[2 * p], a[2 * p + 1]);
    }
    // Rows 4q..4q + 3, four columns a register: a[4q + 2h + g] holds columns 8h + 4g + 0..3.
    for (int q = 0; q < 4; ++q) {
        for (int h = 0; h < 2; ++h) {
            a[4 * q + 2 * h] = _mm_unpacklo_epi16(b[4 * q + h], b[4 * q + 2 + h]);
            a[4 * q + 2 * h + 1] = _mm_unpackhi_epi16(b[4 * q + h], b[4 * q + 2 + h]);
        }
    }
    // Rows 8t..8t + 7, two columns a register: b[8t + 2c + e] holds columns 4c + 2e + 0..1.
    for (int t = 0; t < 2; ++t) {
        for (int c = 0; c < 4; ++c) {
            b[8 * t + 2 * c] = _mm_unpacklo_epi32(a[8 * t + c], a[8 * t + 4 + c]);
            b[8 * t + 2 * c + 1] = _mm_unpackhi_epi32(a[8 * t + c], a[8 * t + 4 + c]);
        }
    }
    // All sixteen rows of one column a register.
    for (int c = 0; c < 8; ++c) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + (2 * c) * toStride), _mm_unpacklo_epi64(b[c], b[8 + c]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + (2 * c + 1) * toStride),
                         _mm_unpackhi_epi64(b[c], b[8 + c]));
    }
}
#endif

// `to` (rows `toStride` apart) becomes `from` (`w` × `h`) turned on its diagonal, h × w.
void transpose(const uchar *from, int w, int h, qsizetype fromStride, uchar *to, qsizetype toStride)
{
    int wholeW = 0;
    int wholeH = 0;
#if defined(__SSE2__)
    wholeW = w / 16 * 16;
    wholeH = h / 16 * 16;
    for (int y0 = 0; y0 < wholeH; y0 += 16) {
        for (int x0 = 0; x0 < wholeW; x0 += 16)
            transposeBlock(from + y0 * fromStride + x0, fromStride, to + x0 * toStride + y0, toStride);
    }
#endif
    // What the whole blocks left: the columns past them in every row, and the rows below them.
    const auto turn = [&](int y0, int y1, int x0, int x1) {
        for (int y = y0; y < y1; ++y) {
            const uchar *src = from + y * fromStride;
            for (int x = x0; x < x1; ++x)
                to[x * toStride + y] = src[x];
        }
    };
    constexpr int kTile = 32;
    for (int y0 = 0; y0 < h; y0 += kTile) {
        for (int x0 = 0; x0 < w; x0 += kTile) {
            const int y1 = std::min(h, y0 + kTile);
            const int x1 = std::min(w, x0 + kTile);
            if (y1 <= wholeH && x1 <= wholeW)
                continue;
            if (y1 <= wholeH) {
                turn(y0, y1, std::max(x0, wholeW), x1);
            } else if (y0 >= wholeH) {
                turn(y0, y1, x0, x1);
            } else {
                turn(y0, wholeH, std::max(x0, wholeW), x1);
                turn(wholeH, y1, x0, x1);
            }
        }
    }
}

void blurPlane(uchar *bits, int w, int h, qsizetype stride, double sigma)
{
    if (w <= 0 || h <= 0 || !(sigma > 0))
        return;
    std::array<int, 3> radii{};
    const std::array<int, 3> boxes = boxesForGauss(sigma);
    for (size_t i = 0; i < boxes.size(); ++i)
        radii[i] = (boxes[i] - 1) / 2;
    // Down the columns in place, then across the rows as the columns of the turned image: the
    // passes of one direction and of the other commute, and every pass runs vectorised.
    boxColumns(bits, w, h, stride, radii);
    uchar *turned = sized(blurScratch().turned, size_t(w) * size_t(h));
    transpose(bits, w, h, stride, turned, h);
    boxColumns(turned, h, w, h, radii);
    transpose(turned, h, w, h, bits, stride);
}

// The blur of blurPlane read from `src` (`w` × `h`, packed) and left turned on its diagonal in
// `turned` (w rows of h): the shadow grows back from the turned plane, which saves turning it
// back.
void blurTurned(const uchar *src, int w, int h, double sigma, uchar *turned)
{
    std::array<int, 3> radii{};
    const std::array<int, 3> boxes = boxesForGauss(sigma);
    for (size_t i = 0; i < boxes.size(); ++i)
        radii[i] = (boxes[i] - 1) / 2;
    uchar *work = sized(blurScratch().work, size_t(w) * size_t(h));
    std::memcpy(work, src, size_t(w) * size_t(h));
    boxColumns(work, w, h, w, radii);
    transpose(work, w, h, w, turned, h);
    boxColumns(turned, h, w, h, radii);
}

// One row of block averages: `blocks` whole blocks of `Factor` columns of `column` (each column
// the sum of `Factor` rows) into `dst`. The division is a float multiply, which vectorises: a
// quotient's fraction is a multiple of 1 / area, so the small nudge never carries a wrong one over.
template <int Factor>
void averageBlocks(const u16 *__restrict column, int blocks, uchar *__restrict dst)
{
    constexpr float inverse = 1.0f / float(Factor * Factor);
    constexpr int half = Factor * Factor / 2;
    for (int bx = 0; bx < blocks; ++bx) {
        int block = half;
        for (int k = 0; k < Factor; ++k)
            block += column[bx * Factor + k];
        dst[bx] = uchar(int(float(block) * inverse + 1e-3f));
    }
}

// Averages each `factor` × `factor` block of a plane into one pixel of `out` (packed; its size in
// `w` × `h`); rows past the bottom repeat the last one, columns past the right edge count as
// transparent. `factor` is 2 to 8.
void shrinkPlane(const uchar *src, int W, int H, qsizetype stride, int factor, std::vector<uchar> &out, int &w,
                 int &h)
{
    w = (W + factor - 1) / factor;
    h = (H + factor - 1) / factor;
    uchar *dstBits = sized(out, size_t(w) * size_t(h));
    // The rows of a block are added first, whole rows at a time (eight rows of 255 fit 16 bits),
    // then each block's columns once per output row.
    u16 *__restrict column = sized(blurScratch().columns, size_t(W));
    const int area = factor * factor;
    const int whole = W / factor;
    for (int y = 0; y < h; ++y) {
        std::fill_n(column, W, u16(0));
        for (int dy = 0; dy < factor; ++dy) {
            const uchar *__restrict row = src + std::min(y * factor + dy, H - 1) * stride;
            for (int x = 0; x < W; ++x)
                column[x] = u16(column[x] + row[x]);
        }
        uchar *__restrict dst = dstBits + qsizetype(y) * w;
        switch (factor) {
        case 2: averageBlocks<2>(column, whole, dst); break;
        case 3: averageBlocks<3>(column, whole, dst); break;
        case 4: averageBlocks<4>(column, whole, dst); break;
        case 5: averageBlocks<5>(column, whole, dst); break;
        case 6: averageBlocks<6>(column, whole, dst); break;
        case 7: averageBlocks<7>(column, whole, dst); break;
        default: averageBlocks<8>(column, whole, dst); break;
        }
        // The block cut by the right edge, if any.
        for (int bx = whole; bx < w; ++bx) {
            int block = 0;
            for (int x = bx * factor; x < W; ++x)
                block += column[x];
            dst[bx] = uchar(std::min(255, (block + area / 2) / area));
        }
    }
}

// Samples a shrunk plane, given turned on its diagonal (`sw` rows of `sh`), back up to `W` × `H`
// with bilinear interpolation into `out` (rows `outStride` apart), one direction at a time. Each
// output column blends two rows of the turned plane, whole rows at a time (which vectorises), and
// is turned back; then every output row blends two of those rows. With `kOver` the grown value
// is laid over what `out` holds as black over black rather than written.
template <bool kOver>
void growTurned(const uchar *turned, int sw, int sh, int factor, int W, int H, uchar *out, qsizetype outStride)
{
    if (sw <= 0 || sh <= 0 || W <= 0)
        return;
    BlurScratch &scratch = blurScratch();
    // Output column f·i + j samples between small columns i + o and i + o + 1 at a weight that
    // depends on j alone; past either end the small plane's edge column repeats.
    std::array<int, 8> offset{};
    std::array<u16, 8> weight{};
    for (int j = 0; j < factor; ++j) {
        const double at = (j + 0.5) / factor - 0.5;
        offset[size_t(j)] = int(std::floor(at));
        weight[size_t(j)] = u16((at - std::floor(at)) * 256);
    }
    uchar *wideTurned = sized(scratch.wideTurned, size_t(W) * size_t(sh));
    for (int x = 0; x < W; ++x) {
        const int i = x / factor + offset[size_t(x % factor)];
        const uchar *__restrict left = turned + qsizetype(std::clamp(i, 0, sw - 1)) * sh;
        const uchar *__restrict right = turned + qsizetype(std::clamp(i + 1, 0, sw - 1)) * sh;
        const u16 f = weight[size_t(x % factor)];
        const u16 keep = u16(256 - f);
        uchar *__restrict column = wideTurned + qsizetype(x) * sh;
        for (int k = 0; k < sh; ++k)
            column[k] = uchar(u16(u16(u16(left[k] * keep) + u16(right[k] * f) + 128) >> 8));
    }
    uchar *wide = sized(scratch.wide, size_t(sh) * size_t(W));
    transpose(wideTurned, sh, W, sh, wide, W);
    for (int y = 0; y < H; ++y) {
        const double sy = std::clamp((y + 0.5) / factor - 0.5, 0.0, double(sh - 1));
        const int y0 = int(sy);
        const int y1 = std::min(y0 + 1, sh - 1);
        const u16 fy = u16((sy - y0) * 256);
        const u16 fTop = u16(256 - fy);
        const uchar *__restrict top = wide + size_t(y0) * size_t(W);
        const uchar *__restrict bottom = wide + size_t(y1) * size_t(W);
        uchar *__restrict dst = out + y * outStride;
        for (int x = 0; x < W; ++x) {
            // Both weights sum to 256, so the blend stays under 65 536.
            const u16 v = u16(u16(u16(top[x] * fTop) + u16(bottom[x] * fy) + 128) >> 8);
            if constexpr (kOver)
                dst[x] = overBlack(dst[x], v);
            else
                dst[x] = uchar(v);
        }
    }
}

// `dst` takes the larger of itself and `src`, byte by byte.
void maxInto(uchar *__restrict dst, const uchar *__restrict src, int width)
{
    for (int x = 0; x < width; ++x)
        dst[x] = std::max(dst[x], src[x]);
}

// A wide blur keeps no detail finer than its sigma: blurring a smaller copy and growing it back
// looks the same and costs a fraction. The copy is 1 / factor the size each way.
int shrinkFactorFor(double sigma)
{
    return std::clamp(int(sigma / 1.5), 1, 8);
}

} // namespace

void blurAlpha(QImage &alpha, double sigma)
{
    if (alpha.isNull() || !(sigma > 0) || alpha.format() != QImage::Format_Alpha8)
        return;
    blurPlane(alpha.bits(), alpha.width(), alpha.height(), alpha.bytesPerLine(), sigma);
}

QImage blurredAlpha(const QImage &alpha, double sigma)
{
    const int factor = shrinkFactorFor(sigma);
    if (factor == 1) {
        QImage out = alpha.copy();
        blurAlpha(out, sigma);
        return out;
    }
    BlurScratch &scratch = blurScratch();
    int sw = 0;
    int sh = 0;
    shrinkPlane(alpha.constBits(), alpha.width(), alpha.height(), alpha.bytesPerLine(), factor, scratch.small, sw, sh);
    uchar *turned = sized(scratch.blurred, size_t(sw) * size_t(sh));
    blurTurned(scratch.small.data(), sw, sh, sigma / factor, turned);
    QImage out(alpha.size(), QImage::Format_Alpha8);
    growTurned<false>(turned, sw, sh, factor, out.width(), out.height(), out.bits(), out.bytesPerLine());
    return out;
}

CoverageDisc::CoverageDisc(double radius)
{
    reach = radius > 0 ? int(std::ceil(radius)) : 0;
    half.resize(size_t(reach) + 1);
    for (int dy = 0; dy <= reach; ++dy) {
        const double left = radius * radius - double(dy) * dy;
        half[size_t(dy)] = left < 0 ? -1 : int(std::floor(std::sqrt(left) + 0.5));
        widest = std::max(widest, half[size_t(dy)]);
    }
}

CoverageGrowth::CoverageGrowth(const uchar *coverage, int width, int height, qsizetype stride, int widest,
                               std::vector<uchar> &storage)
    : _coverage(coverage), _width(width), _height(height), _stride(stride), _widest(std::max(0, widest))
{
    const size_t plane = size_t(std::max(0, width)) * size_t(std::max(0, height));
    uchar *spans = sized(storage, std::max<size_t>(1, plane * size_t(_widest)));
    _spans = spans;
    // Horizontal maxima over ±k for k = 1..widest, each built from the one before.
    for (int k = 1; k <= _widest; ++k) {
        uchar *to = spans + plane * size_t(k - 1);
        for (int y = 0; y < height; ++y) {
            uchar *row = to + qsizetype(y) * width;
            const uchar *src = coverage + y * stride;
            std::memcpy(row, span(k - 1, y), size_t(width));
            if (k < width) {
                maxInto(row, src + k, width - k);
                maxInto(row + k, src, width - k);
            }
        }
    }
}

const uchar *CoverageGrowth::span(int k, int y) const
{
    if (k == 0)
        return _coverage + y * _stride;
    return _spans + (size_t(k - 1) * size_t(_height) + size_t(y)) * size_t(_width);
}

void CoverageGrowth::grownRow(int y, const CoverageDisc &disc, uchar *row) const
{
    std::memset(row, 0, size_t(_width));
    for (int dy = -disc.reach; dy <= disc.reach; ++dy) {
        const int k = std::min(disc.half[size_t(std::abs(dy))], _widest);
        const int from = y + dy;
        if (k >= 0 && from >= 0 && from < _height)
            maxInto(row, span(k, from), _width);
    }
}

void dilateCoverage(const uchar *coverage, int width, int height, qsizetype stride, double radius,
                    std::vector<uchar> &out)
{
    out.assign(size_t(std::max(0, width)) * size_t(std::max(0, height)), 0);
    if (width <= 0 || height <= 0)
        return;
    const CoverageDisc disc(radius);
    std::vector<uchar> storage;
    const CoverageGrowth growth(coverage, width, height, stride, disc.widest, storage);
    for (int y = 0; y < height; ++y)
        growth.grownRow(y, disc, out.data() + qsizetype(y) * width);
}

void addInk(uchar *dark, const uchar *coverage, int width, double opacity)
{
    const u16 scale = u16(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
    if (scale == 0)
        return;
    uchar *__restrict dst = dark;
    const uchar *__restrict src = coverage;
    for (int x = 0; x < width; ++x)
        dst[x] = overBlack(dst[x], u16(u16(src[x] * scale) >> 8));
}

void addShadow(uchar *dark, qsizetype darkStride, const uchar *coverage, int width, int height, qsizetype stride,
               double wide, double narrow, double opacity)
{
    if (width <= 0 || height <= 0)
        return;
    const int factor = shrinkFactorFor(narrow);
    if (factor == 1) {
        const QImage source(coverage, width, height, stride, QImage::Format_Alpha8);
        for (const double sigma : {wide, narrow}) {
            const QImage blurred = blurredAlpha(source, sigma);
            for (int y = 0; y < height; ++y)
                addInk(dark + y * darkStride, blurred.constScanLine(y), width, opacity);
        }
        return;
    }
    BlurScratch &scratch = blurScratch();
    int sw = 0;
    int sh = 0;
    shrinkPlane(coverage, width, height, stride, factor, scratch.small, sw, sh);
    const size_t smallSize = size_t(sw) * size_t(sh);
    // Both coats are blurred and combined turned on the diagonal, as the blur leaves them.
    uchar *ink = sized(scratch.smallInk, smallSize);
    std::memset(ink, 0, smallSize);
    uchar *blurred = sized(scratch.blurred, smallSize);
    for (const double sigma : {wide, narrow}) {
        blurTurned(scratch.small.data(), sw, sh, sigma / factor, blurred);
        addInk(ink, blurred, int(smallSize), opacity);
    }
    growTurned<true>(ink, sw, sh, factor, width, height, dark, darkStride);
}

void blackOf(QRgb *dst, const uchar *dark, int width)
{
    QRgb *__restrict out = dst;
    const uchar *__restrict alpha = dark;
    for (int x = 0; x < width; ++x)
        out[x] = QRgb(alpha[x]) << 24;
}

bool alphaOf(const QRgb *pixels, uchar *alpha, int width)
{
    const QRgb *__restrict src = pixels;
    uchar *__restrict dst = alpha;
    uchar any = 0;
    for (int x = 0; x < width; ++x) {
        const uchar a = uchar(src[x] >> 24);
        dst[x] = a;
        any |= a;
    }
    return any != 0;
}

void darkenRow(QRgb *dst, const uchar *dark, int width)
{
    QRgb *__restrict out = dst;
    const uchar *__restrict alpha = dark;
    for (int x = 0; x < width; ++x) {
        // No early way out for uncovered pixels: without the branch the loop vectorises, and a
        // pixel under no ink comes out as it went in.
        const uint a = alpha[x];
        const uint keep = 255 - a;
        const QRgb p = out[x];
        // Every channel scaled by keep / 255 (rounded), then the ink's own alpha added.
        uint rb = (p & 0x00FF00FF) * keep + 0x00800080;
        rb = ((rb + ((rb >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
        uint ag = ((p >> 8) & 0x00FF00FF) * keep + 0x00800080;
        ag = (ag + ((ag >> 8) & 0x00FF00FF)) & 0xFF00FF00;
        out[x] = (ag | rb) + (a << 24);
    }
}

} // namespace vx
