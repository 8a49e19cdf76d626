// The plate's pixel work: the shadow blur done on a smaller copy against the same blur at full
// size, and the coverage growth that draws outlines, on shapes whose answers are known.
#include "src/captions/caption_plate.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace vx {
namespace {

// Glyph-like coverage: a solid block, a thin stroke and a dot, with soft edges from antialiasing.
QImage shapes(QSize size)
{
    QImage image(size, QImage::Format_Alpha8);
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
                const int a = full.constScanLine(y)[x];
                const int b = fast.constScanLine(y)[x];
                worst = std::max(worst, std::abs(a - b));
                total += std::abs(a - b);
                massFull += a;
                massFast += b;
            }
        }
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
        for (int x = 60; x < 140; ++x)
            ASSERT_NEAR(blurred.constScanLine(y)[x], 200, 2) << x << "," << y;
    }
}

TEST(CaptionPlateOutline, GrowingAPointGivesADisc)
{
    constexpr int kSize = 21;
    std::vector<uchar> point(kSize * kSize, 0);
    point[10 * kSize + 10] = 255;
    std::vector<uchar> grown;
    dilateCoverage(point.data(), kSize, kSize, kSize, 4, grown);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double distance = std::hypot(x - 10, y - 10);
            const uchar value = grown[size_t(y * kSize + x)];
            if (distance <= 3.5)
                EXPECT_EQ(value, 255) << x << "," << y;
            else if (distance > 4.6)
                EXPECT_EQ(value, 0) << x << "," << y;
        }
    }
}

} // namespace
} // namespace vx
