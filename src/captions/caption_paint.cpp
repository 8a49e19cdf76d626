/*
 * Works out caption rows and sizes; shadow and outline come back as fractions of the font size,
 * which the plate painter multiplies by each row's font size.
 */
#include "src/captions/caption_paint.h"

#include "base/ecma_text.h"
#include "src/i18n/ui_text.h"

#include <algorithm>
#include <cmath>

namespace vx {
namespace {

constexpr double kPixelsPerSide = 0.045;
constexpr double kReferenceFontSize = 24;
constexpr double kPixelsMin = 14;
constexpr double kPixelsMax = 64;

// std::round rounds halves away from zero, which is the rounding these values are defined with.
double roundedHundredths(double value)
{
    return std::round(value) / 100;
}

} // namespace

std::vector<CaptionRow> captionLines(const QString &translated, const std::optional<QString> &source, SubtitleMode mode)
{
    // Trimming only tests for blankness; a source text that passes keeps its outer whitespace.
    const QString sourceText = source && !ecma::trimmed(*source).isEmpty() ? *source : UiText::missingSource();
    switch (mode) {
    case SubtitleMode::source:
        return {CaptionRow{false, sourceText}};
    case SubtitleMode::translated:
        return {CaptionRow{false, translated}};
    case SubtitleMode::bilingual:
        // The bilingual layout indexes these by position, so translated must stay first and source
        // second.
        return {CaptionRow{false, translated}, CaptionRow{true, sourceText}};
    }
    return {};
}

double scaledCaptionPixels(int fontSize, double side)
{
    if (!std::isfinite(side) || side <= 0)
        return fontSize;
    // A side of 1080 at font size 24 gives 48.6, rounded to 49.
    return std::clamp(std::round(side * kPixelsPerSide * fontSize / kReferenceFontSize), kPixelsMin, kPixelsMax);
}

double captionShadowEm(int value)
{
    return roundedHundredths(value * 0.5);
}

double captionOutlineEm(int value)
{
    return roundedHundredths(value * 0.1);
}

double captionShadowStrength(int background)
{
    // Background 30 gives 0.6; from 60 up the result stays at 0.2.
    return roundedHundredths(std::clamp(1 - background / 75.0, 0.2, 1.0) * 100);
}

} // namespace vx
