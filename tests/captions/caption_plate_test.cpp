// The plate's pixel work: the shadow blur done on a smaller copy against the same blur at full
// size, the coverage growth that draws outlines, on shapes whose answers are known, and whole
// plates against a plain full-size painting of the same coats.
#include "src/captions/caption_plate.h"

#include "tests/captions/caption_test_fonts.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vx {
namespace {

// Glyph-like coverage: a solid block, a thin stroke and a dot, with soft edges from antialiasing.
QImage shapes(QSize size)
{
    // One byte of alpha per pixel, so black here means full coverage and only the alpha of what is
    // painted is kept.
    QImage image(size, QImage::Format_Alpha8);
    // A new QImage holds uninitialised memory, so it must be cleared before anything is painted
    // over it.
    image.fill(0);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(QRectF(40, 30, 90, 50), 8, 8);
    painter.drawEllipse(QPointF(230, 60), 6, 6);
    painter.setPen(QPen(Qt::black, 2));
    painter.drawLine(QPointF(160, 20), QPointF(300, 100));
    return image;
}

TEST(CaptionPlateBlur, ReducedScaleBlurFollowsTheFullSizeBlur)
{
    const QImage source = shapes(QSize(337, 121)); // sizes no shrink factor divides
    for (const double sigma : {1.5, 3.0, 6.0, 9.0, 17.0}) {
        SCOPED_TRACE(sigma);
        // blurAlpha works in place, so it gets a deep copy; source has to stay sharp for
        // blurredAlpha and for the next sigma.
        QImage full = source.copy();
        blurAlpha(full, sigma);
        const QImage fast = blurredAlpha(source, sigma);
        ASSERT_EQ(fast.size(), source.size());
        ASSERT_EQ(fast.format(), QImage::Format_Alpha8);
        int worst = 0;
        double total = 0;
        double massFull = 0, massFast = 0;
        for (int y = 0; y < source.height(); ++y) {
            for (int x = 0; x < source.width(); ++x) {
                // Alpha8 stores one byte per pixel, so x indexes the scan line directly. Held as
                // int so that a - b can go negative.
                const int a = full.constScanLine(y)[x];
                const int b = fast.constScanLine(y)[x];
                worst = std::max(worst, std::abs(a - b));
                total += std::abs(a - b);
                massFull += a;
                massFast += b;
            }
        }
        // One pixel may be off by up to 24 levels of 255, but the mean over all 337 * 121 = 40777
        // pixels must stay within 2, so a broad shift fails even when no single pixel stands out.
        EXPECT_LE(worst, 24);
        EXPECT_LE(total / (source.width() * source.height()), 2.0);
        // The shadow neither fades nor darkens as a whole.
        EXPECT_NEAR(massFast / massFull, 1.0, 0.05);
    }
}

TEST(CaptionPlateBlur, UniformCoverageStaysUniformInside)
{
    QImage solid(200, 90, QImage::Format_Alpha8);
    solid.fill(200);
    const QImage blurred = blurredAlpha(solid, 9);
    // Far from the edges (where outside counts as transparent) nothing changes.
    for (int y = 40; y < 50; ++y) {
        // The checked patch keeps at least 40 pixels to the top and bottom and 60 to the sides,
        // more than four sigmas of 9, so almost none of the transparent outside reaches it.
        for (int x = 60; x < 140; ++x)
            ASSERT_NEAR(blurred.constScanLine(y)[x], 200, 2) << x << "," << y;
    }
}

TEST(CaptionPlateOutline, GrowingAPointGivesADisc)
{
    // With the point at 10, ten pixels lie on each side, so a disc of radius 4 fits whole with
    // empty pixels around it to check.
    constexpr int kSize = 21;
    std::vector<uchar> point(kSize * kSize, 0);
    point[10 * kSize + 10] = 255;
    std::vector<uchar> grown;
    // The vector goes in empty and the loop below reads kSize * kSize entries, so the call has to
    // size it.
    dilateCoverage(point.data(), kSize, kSize, kSize, 4, grown);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double distance = std::hypot(x - 10, y - 10);
            const uchar value = grown[size_t(y * kSize + x)];
            // Pixels whose distance falls between the two limits are left unchecked, since the rim
            // may be partly covered. An offset of (3, 1) at 3.16 must be full, (4, 0) at 4 may be
            // anything, and (4, 3) at 5 must be empty.
            if (distance <= 3.5)
                EXPECT_EQ(value, 255) << x << "," << y;
            else if (distance > 4.6)
                EXPECT_EQ(value, 0) << x << "," << y;
        }
    }
}

// A plate painted the plain way, every coat at full size one after another: a true Gaussian for
// each shadow, a disc of every pixel's neighbours for each stroke, each coat laid over the
// picture by QPainter as black at its alpha, then every row's glyphs in its colour on top.
// Placed from the picture's own plate rectangle.
class ReferencePlate {
public:
    // Takes its size from the picture under test, so differenceOf can walk both images pixel by
    // pixel. Coats go down in order: plate and border, then each row's shadows, stroke and
    // outline, and the glyphs last.
    ReferencePlate(const CaptionPlateText &text, const CaptionPlateLook &look, const CaptionPlatePicture &picture)
        : _dpr(look.devicePixelRatio), _picture(picture.image.size(), QImage::Format_ARGB32_Premultiplied)
    {
        _picture.fill(Qt::transparent);
        const QRectF plate = picture.plate;
        const double radius = kPlateRadius * look.pixelSize;
        {
            // This painter lives in its own block because layBlack opens another one on _picture,
            // and a device takes only one active painter at a time.
            QPainter painter(&_picture);
            // The plate rectangle and the origins are in logical units while _picture counts
            // device pixels.
            painter.scale(_dpr, _dpr);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            // Turns a percentage into an alpha: 65 gives 165.75, rounded to 166.
            painter.setBrush(QColor(0, 0, 0, int(std::lround(look.background * 2.55))));
            painter.drawRoundedRect(plate, radius, radius);
            if (look.border) {
                painter.setBrush(Qt::NoBrush);
                // The pen is one logical unit wide and centred on its path, so the half unit inset
                // below keeps the line's outer edge on the plate's edge.
                painter.setPen(QPen(QColor(255, 255, 255, int(std::lround(kPlateBorderAlpha * 255))), 1));
                painter.drawRoundedRect(plate.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
            }
        }
        std::vector<QPointF> origins;
        // The block of rows is centred as a whole: a plate 100 high with 80 of content starts its
        // first row 10 below the top. Rows then stack by their own heights.
        double y = plate.y() + (plate.height() - text.contentHeight) / 2;
        for (const OutlinedText &row : text.rows) {
            origins.emplace_back(plate.x() + (plate.width() - text.contentWidth) / 2, y);
            y += row.height;
        }
        for (size_t i = 0; i < text.rows.size(); ++i) {
            const OutlinedText &row = text.rows[i];
            // Painted black, but the coats read only its alpha.
            const QImage coverage = glyphs(row, origins[i], Qt::black);
            // The em value times the row's own font size gives logical units; zero means no
            // shadow, which also keeps gaussian from being called for it.
            const double d = captionShadowEm(row.shadow) * row.fontSize;
            if (d > 0) {
                // Two shadows, a wide one and one from half the distance, are laid separately so
                // their alphas build up: two coats of 0.5 leave 0.75, not 1. Sigma is scaled
                // because the coverage is in device pixels.
                for (const double sigma : {shadowSigma(d), shadowSigma(d / 2)})
                    layBlack(gaussian(coverage, sigma * _dpr), row.shadowOpacity / 100.0);
            }
            // The stroke is laid whatever the shadow and outline are. A row of size 32 gets a
            // radius of 2 units, which is 3 pixels at a ratio of 1.5. Its strength is used as a
            // fraction, unlike the percentages divided by 100.
            layBlack(disc(coverage, row.fontSize / 16 * _dpr), row.strokeStrength);
            const double o = captionOutlineEm(row.outline) * row.fontSize;
            if (o > 0)
                layBlack(disc(coverage, o * _dpr), row.outlineOpacity / 100.0);
        }
        // Opened only after the last layBlack, for the same one-painter rule. Glyphs wait for a
        // loop of their own so that a later row's shadow cannot darken an earlier row's letters.
        QPainter painter(&_picture);
        for (size_t i = 0; i < text.rows.size(); ++i)
            painter.drawImage(0, 0, glyphs(text.rows[i], origins[i], text.rows[i].color));
    }

    const QImage &image() const { return _picture; }

private:
    // Draws one row on a transparent layer as large as _picture, so a pixel has the same position
    // in both. The origin is in logical units.
    QImage glyphs(const OutlinedText &row, QPointF origin, const QColor &color) const
    {
        QImage image(_picture.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.scale(_dpr, _dpr);
        painter.setPen(color);
        for (const QGlyphRun &run : row.glyphs)
            painter.drawGlyphRun(origin, run);
        return image;
    }

    // Reads four bytes per pixel, so it needs a 32-bit ARGB image, not Alpha8. Premultiplying
    // leaves the alpha itself unchanged.
    static double alphaAt(const QImage &image, int x, int y)
    {
        return qAlpha(reinterpret_cast<const QRgb *>(image.constScanLine(y))[x]);
    }

    // Blurs along rows, then along columns, which equals the two-dimensional Gaussian at far less
    // cost. Neighbours outside the image count as transparent, so coverage fades at the borders.
    // Sigma must be above zero because the weights divide by its square.
    static std::vector<double> gaussian(const QImage &coverage, double sigma)
    {
        const int w = coverage.width();
        const int h = coverage.height();
        // Weights beyond three sigmas are negligible. A sigma of 2.5 gives a reach of 8 and 17
        // weights.
        const int reach = int(std::ceil(3 * sigma));
        std::vector<double> kernel(size_t(2 * reach + 1));
        double sum = 0;
        for (int i = -reach; i <= reach; ++i)
            sum += kernel[size_t(i + reach)] = std::exp(-i * i / (2 * sigma * sigma));
        // Weights that sum to 1 keep even coverage at its level.
        for (double &k : kernel)
            k /= sum;
        std::vector<double> across(size_t(w) * h), out(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int i = -reach; i <= reach; ++i)
                    if (x + i >= 0 && x + i < w)
                        across[size_t(y) * w + x] += kernel[size_t(i + reach)] * alphaAt(coverage, x + i, y);
        // Reads rows above and below, so the pass across must have finished for the whole image.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int i = -reach; i <= reach; ++i)
                    if (y + i >= 0 && y + i < h)
                        out[size_t(y) * w + x] += kernel[size_t(i + reach)] * across[size_t(y + i) * w + x];
        return out;
    }

    // Gives each pixel the highest alpha found within the radius, so soft edges move outwards and
    // stay soft. The extra 0.5 rounds the rim: radius 2 allows a squared distance of 4.5, taking
    // in (2, 0) at 4 but not (2, 1) at 5.
    static std::vector<double> disc(const QImage &coverage, double radius)
    {
        const int w = coverage.width();
        const int h = coverage.height();
        const int reach = int(std::ceil(radius));
        std::vector<double> out(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int dy = -reach; dy <= reach; ++dy)
                    for (int dx = -reach; dx <= reach; ++dx)
                        if (dx * dx + dy * dy <= radius * radius + 0.5 && x + dx >= 0 && x + dx < w && y + dy >= 0
                            && y + dy < h)
                            out[size_t(y) * w + x] = std::max(out[size_t(y) * w + x], alphaAt(coverage, x + dx, y + dy));
        return out;
    }

    // Expects alpha from 0 to 255 per pixel, row by row at _picture's size, and opacity as a
    // fraction: 200 at 0.5 is laid as 100. Black needs no premultiplying, as its colour channels
    // are zero at any alpha.
    void layBlack(const std::vector<double> &alpha, double opacity)
    {
        QImage coat(_picture.size(), QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < coat.height(); ++y) {
            auto *row = reinterpret_cast<QRgb *>(coat.scanLine(y));
            for (int x = 0; x < coat.width(); ++x)
                row[x] = qRgba(0, 0, 0, int(std::lround(std::clamp(alpha[size_t(y) * coat.width() + x] * opacity, 0.0, 255.0))));
        }
        // The temporary painter ends with this statement, leaving _picture free for the next coat.
        QPainter(&_picture).drawImage(0, 0, coat);
    }

    // Device pixels per logical unit; also scales every sigma and radius passed to gaussian and
    // disc.
    double _dpr;
    // Its own pixel ratio stays at 1, so painters scale explicitly and layers drawn at (0, 0) land
    // pixel on pixel.
    QImage _picture;
};

struct Difference {
    int worst = 0; // largest channel difference, for the message
    double mean = 0; // over all channels of all pixels
    double farShare = 0; // share of channels more than 24 apart
};

// Both images must be 32-bit and equal in size, since a's bounds index both, and not empty, since
// the sums are divided by the channel count.
Difference differenceOf(const QImage &a, const QImage &b)
{
    Difference out;
    long far = 0;
    double total = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *p = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *q = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            // Blue, green, red and alpha, from the lowest byte up.
            for (const int shift : {0, 8, 16, 24}) {
                const int d = std::abs(int((p[x] >> shift) & 0xFF) - int((q[x] >> shift) & 0xFF));
                out.worst = std::max(out.worst, d);
                total += d;
                far += d > 24;
            }
        }
    }
    // Starting from 4.0 makes the product and the divisions below floating point.
    const double channels = 4.0 * a.width() * a.height();
    out.mean = total / channels;
    out.farShare = far / channels;
    return out;
}

TEST(CaptionPlatePicture, LooksLikeEveryCoatPaintedAtFullSize)
{
    if (!test::captionTestFontsPresent())
        GTEST_SKIP() << "caption test fonts are not installed";
    struct Case {
        const char *name;
        int shadow;
        int outline;
        int background;
        bool yellow;
        bool border;
        double pixelSize;
        double dpr;
    };
    const Case cases[] = {
        {"shadow and outline over a plate", 60, 50, 65, false, false, 32, 1},
        {"shadow without a plate, yellow, at twice the pixels", 60, 0, 0, true, false, 24, 2},
        {"small shadow blurred at full size", 30, 0, 40, false, false, 18, 1},
        {"strong coats with the preview border", 100, 100, 65, false, true, 28, 1},
        {"no shadow", 0, 30, 65, false, false, 32, 1.5},
    };
    const std::vector<CaptionRow> rows{{false, QStringLiteral("我又站在这栋老房子前面")},
                                       {true, QStringLiteral("Here I am again, by the old house")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptionStyle style;
        style.shadow = c.shadow;
        style.outline = c.outline;
        style.background = c.background;
        style.textColor = c.yellow ? QStringLiteral("yellow") : QStringLiteral("white");
        const CaptionPlateText text
            = layOutPlateText(rows, style, test::captionTestFont(), c.pixelSize, 40 * c.pixelSize, Qt::LeftToRight);
        CaptionPlateLook look;
        look.pixelSize = c.pixelSize;
        look.background = c.background;
        // Two pixel sizes more than the 40 the text may fill: at 32 the text wraps at 1280 and the
        // plate may reach 1344.
        look.maxWidth = 42 * c.pixelSize;
        look.border = c.border;
        look.devicePixelRatio = c.dpr;
        const CaptionPlatePicture picture = paintCaptionPlate(text, look);
        // Checked first because differenceOf reads the pixels as premultiplied QRgb values.
        ASSERT_EQ(picture.image.format(), QImage::Format_ARGB32_Premultiplied);
        ASSERT_DOUBLE_EQ(picture.image.devicePixelRatio(), c.dpr);
        // Stored by value, since image() returns a reference into a temporary that is gone after
        // this statement.
        const QImage reference = ReferencePlate(text, look, picture).image();
        const Difference difference = differenceOf(picture.image, reference);
        // Box passes against a true Gaussian, and where a disc's rim falls, differ on a few edge
        // pixels only; a shifted, missing or doubled coat moves thousands.
        EXPECT_LE(difference.mean, 1.0) << "worst " << difference.worst;
        EXPECT_LE(difference.farShare, 0.01) << "worst " << difference.worst;
    }
}

} // namespace
} // namespace vx
