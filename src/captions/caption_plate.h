// The caption plate as a picture: the rows laid out with the text layout that measured them,
// kept as positioned glyphs, then painted with shadow, outline, base stroke and fill over the
// rounded plate. The overlay keeps the result and only blits it while the cue stays the same.
//
// Outline and base stroke are drawn as the glyphs' coverage grown by a disc of half the stroke
// width: the same shape as a stroke with round joins wherever it shows, because the opaque fill
// covers the stroke's inner half. Qt's path stroker needs some 40 ms for one caption row at
// 1080p; growing the coverage takes a fraction of a millisecond.
// UI thread (Qt's text layout and font engines); the results are plain values.
#pragma once

#include "src/captions/caption_paint.h"
#include "src/captions/caption_raster.h" // the pixel work, which the window icons share
#include "src/store/caption_style.h"

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QImage>
#include <QList>
#include <QRectF>

#include <memory>
#include <vector>

namespace vx {

inline constexpr QRgb kCaptionYellow = 0xFFFFE14D;
inline constexpr QRgb kCaptionWhite = 0xFFFFFFFF;
inline constexpr QRgb kCaptionSourceGrey = 0xFFC9CED6;
inline constexpr int kCaptionMainWeight = 600;
inline constexpr int kCaptionSourceWeight = 500;
inline constexpr double kPlatePaddingX = 0.7; // of the pixel size, each side
inline constexpr double kPlatePaddingY = 0.3; // of the pixel size, top and bottom
inline constexpr double kPlateRadius = 0.4; // of the pixel size
inline constexpr double kPlateBorderAlpha = 0.7;

// One caption row as painted: the glyphs of every line of its text, already centred in the
// row's box, with what its four coats need.
struct OutlinedText {
    QList<QGlyphRun> glyphs; // positioned in row coordinates (origin at the row's top left)
    double width = 0; // widest line
    double height = 0; // lines × line height
    double fontSize = 0; // pixels
    QColor color;
    double strokeStrength = 1; // base stroke opacity, 0.2..1.0
    int outline = 0;
    int outlineOpacity = 100;
    int shadow = 0;
    int shadowOpacity = 80;
};

// The rows of one caption, laid out for a plate. Depends on the rows, fonts and widths only, so
// a change of plate colour, box size or border reuses it.
struct CaptionPlateText {
    std::vector<OutlinedText> rows;
    double contentWidth = 0;
    double contentHeight = 0;
};

// `maxTextWidth` is the width the rows wrap at (the plate's maximum width less its padding).
// Fonts: captionTextStyle over `base`, main rows at `pixelSize`, source rows at sourceScale.
CaptionPlateText layOutPlateText(const std::vector<CaptionRow> &rows, const CaptionStyle &style, const QFont &base,
                                 double pixelSize, double maxTextWidth, Qt::LayoutDirection direction);

struct CaptionPlateLook {
    double pixelSize = 0;
    int background = 65; // plate opacity in percent
    double maxWidth = 0; // the plate never grows wider
    double minWidth = 0; // box width; 0 fits the text
    double minHeight = 0; // box height; 0 fits the text
    bool border = false; // preview or drag in progress
    double devicePixelRatio = 1;
    friend bool operator==(const CaptionPlateLook &, const CaptionPlateLook &) = default;
};

// The painted plate. `image` covers the plate and a margin for the shadow's blur; `plate` is
// where the plate itself lies inside it, in logical pixels.
struct CaptionPlatePicture {
    QImage image;
    QRectF plate;
    QSizeF logicalSize() const;
};

CaptionPlatePicture paintCaptionPlate(const CaptionPlateText &text, const CaptionPlateLook &look);

// The blur a shadow of blur radius r is drawn with, as text shadows are usually specified.
double shadowSigma(double radius);

} // namespace vx
