// The caption plate's pixel work on 8-bit planes: the shadow blur, the coverage grown into strokes,
// the dark coats combined into one alpha, and the pass that turns that alpha into premultiplied
// pixels. Every loop runs over whole rows of packed bytes, which the
// compiler vectorises; large buffers are kept per thread between cue changes, so a cue painted in
// place faults in no fresh memory.
// Any thread; each thread has scratch memory of its own.
#pragma once

#include <QImage>
#include <QRgb>

#include <vector>

namespace vx {

// Grows 8-bit coverage (`width` × `height`, rows `stride` bytes apart) by a disc of `radius`
// pixels: each pixel takes the largest value within that distance. Writes into `out`.
void dilateCoverage(const uchar *coverage, int width, int height, qsizetype stride, double radius,
                    std::vector<uchar> &out);

// Blurs an 8-bit alpha image in place, close to a Gaussian of `sigma` pixels (three box passes
// each way). Qt keeps its own blur private.
void blurAlpha(QImage &alpha, double sigma);

// A blurred copy of an 8-bit alpha image; wide blurs are done on a smaller copy.
QImage blurredAlpha(const QImage &alpha, double sigma);

// A disc of `radius` pixels as half widths per row offset.
struct CoverageDisc {
    explicit CoverageDisc(double radius);
    int reach = 0; // rows above and below the centre that it touches
    int widest = 0;
    std::vector<int> half; // per row offset 0..reach; -1 where the disc does not reach
};

// Coverage grown by discs of any radius up to the widest one it was built for, read a row at a
// time: the horizontal maxima are built once and shared, so the base stroke and the outline of a
// caption row cost one set of them. Keeps pointers into `coverage` and `storage`.
class CoverageGrowth {
public:
    CoverageGrowth(const uchar *coverage, int width, int height, qsizetype stride, int widest,
                   std::vector<uchar> &storage);
    // Row `y` of the coverage grown by `disc` (no wider than the widest) into `row` (`width` bytes).
    void grownRow(int y, const CoverageDisc &disc, uchar *row) const;

private:
    const uchar *span(int k, int y) const;

    const uchar *_coverage;
    int _width;
    int _height;
    qsizetype _stride;
    int _widest;
    const uchar *_spans; // k = 1..widest, each width × height, packed
};

// Lays black of `coverage` × `opacity` over the dark alpha `dark` (one row of `width` pixels):
// black over black is black again, with the alphas combined.
void addInk(uchar *dark, const uchar *coverage, int width, double opacity);

// Lays the two shadow coats of glyph coverage (`width` × `height`, rows `stride` apart), blurred
// `wide` and `narrow` and each at `opacity`, over the dark alpha `dark` (rows `darkStride` apart)
// at the same size. Both are blurred and combined on one smaller copy and grown back once, straight
// into `dark`: the coats are smooth, so combining before growing looks the same and saves a
// full-size pass per coat.
void addShadow(uchar *dark, qsizetype darkStride, const uchar *coverage, int width, int height, qsizetype stride,
               double wide, double narrow, double opacity);

// One row of premultiplied pixels written from a dark alpha: black at that alpha.
void blackOf(QRgb *dst, const uchar *dark, int width);

// The alpha of one row of premultiplied pixels; whether any is above 0.
bool alphaOf(const QRgb *pixels, uchar *alpha, int width);

// Lays black of `dark` over the premultiplied pixels of one row.
void darkenRow(QRgb *dst, const uchar *dark, int width);

} // namespace vx
