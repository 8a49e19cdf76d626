// What a caption shows and how big its effects paint: the rows of a display mode, the pixel size
// over a video area, and the outline and shadow sizes. Pure; any thread.
#pragma once

#include "src/store/caption_style.h"

#include <QString>

#include <optional>
#include <vector>

namespace vx {

struct CaptionRow {
    bool source = false; // the source-language row of a bilingual caption (drawn at sourceScale)
    QString text;
    friend bool operator==(const CaptionRow &, const CaptionRow &) = default;
};

// The rows a mode shows; a missing or blank source text reads as UiText::missingSource().
std::vector<CaptionRow> captionLines(const QString &translated, const std::optional<QString> &source,
                                     SubtitleMode mode);

// The caption's pixel size for a font size over a video area whose shorter side is `side`
// logical pixels (14..64); the font size itself when the side is unknown.
double scaledCaptionPixels(int fontSize, double side);

double captionShadowEm(int value);
double captionOutlineEm(int value);
// 0.2..1.0, stronger over a fainter plate.
double captionShadowStrength(int background);

} // namespace vx
