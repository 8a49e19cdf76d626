// Caption display mode, caption appearance, size presets, the caption effects and the caption
// geometry that settings and subtitle export share. Pure and synchronous; any thread.
#pragma once

#include <QString>
#include <QVariant>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vx {

enum class SubtitleMode { translated, bilingual, source };

// "translated", "bilingual", "source": the names the settings store keeps under "captionMode".
QString subtitleModeName(SubtitleMode mode);
std::optional<SubtitleMode> subtitleModeFromName(QStringView name);

struct CaptionStyle {
    SubtitleMode mode = SubtitleMode::bilingual;
    int fontSize = 24; // 16..48
    int background = 65; // plate opacity, percent 0..100
    int sourceScale = 70; // source row size, percent of the main row, 55..100
    int width = 90; // plate width, percent 40..90
    QString textColor = QStringLiteral("white"); // "white" or "yellow"
    int lineSpacing = 100; // percent 85..130
    double bottom = 0.08; // fraction of the video height, 0.02..0.85
    double offsetX = 0; // fraction of the video width, -0.4..0.4
    int outline = 0; // 0..100
    int outlineOpacity = 100; // 10..100
    int shadow = 0; // 0..100
    int shadowOpacity = 80; // 10..100
    int boxWidth = 0; // 0..100, 0 fits the text
    int boxHeight = 0; // 0..30, 0 fits the text

    // The line-height factor of lineSpacing (captionLineHeight).
    double lineHeight() const;

    // The same style with fontSize replaced when one is given and offsetX replaced: the overlay
    // shows a drag in progress with it before the values are stored.
    CaptionStyle copyWith(std::optional<int> fontSize, double offsetX) const;

    friend bool operator==(const CaptionStyle &, const CaptionStyle &) = default;
};

struct CaptionPreset {
    int width = 90;
    int fontSize = 24;
    friend bool operator==(const CaptionPreset &, const CaptionPreset &) = default;
};

// An ordered map from preset name to preset; order matters for matchingCaptionPreset.
using CaptionPresets = std::vector<std::pair<QString, CaptionPreset>>;

// "default" (90, 24), "compact" (68, 24), "large" (80, 34), in this order.
const CaptionPresets &builtInCaptionPresets();

// Presets delivered by the release configuration ("captionPresets"): an object whose members are
// all built-in names, each an object of exactly "width" (integer 40..90) and "fontSize" (integer
// 16..48). Anything else, or an empty object, gives none; the result keeps the built-in order.
std::optional<CaptionPresets> normalizeCaptionPresets(const nlohmann::json &value);
std::optional<CaptionPresets> normalizeCaptionPresets(const nlohmann::ordered_json &value);

// The first name, in map order, whose preset has the style's width and font size.
std::optional<QString> matchingCaptionPreset(const CaptionStyle &style, const CaptionPresets &presets);

struct CaptionEffect {
    const char *name; // "outline", "outlineOpacity", "shadow", "shadowOpacity", "boxWidth", "boxHeight"
    int defaultValue;
    int minimum;
    int maximum;
};

std::span<const CaptionEffect> captionEffects();
// The effect of that name, or none.
std::optional<CaptionEffect> captionEffect(QStringView name);

// The stored value when it is an integer within the effect's range (bounds included), else the
// effect's default. A real, boolean or text value never counts as an integer; an invalid variant
// is "no value". An unknown effect name gives 0.
int captionEffectValue(QStringView effect, const QVariant &stored);

// Approximate characters per caption line for a font size, a wide (CJK) script or not, and a
// plate width in percent; 8..120.
int captionLineChars(int fontSize, bool wide, int width);

// True for tags whose primary subtag (before the first "-") is zh, yue, ja or ko.
bool captionWideLanguage(QStringView tag);
bool captionWideFor(SubtitleMode mode, QStringView srcLang, QStringView tgtLang);

// The line-layout hints sent with a subtitle export, in order: "lineChars", then "wrap".
using CaptionExportLayout = std::vector<std::pair<QString, int>>;
CaptionExportLayout captionExportLayout(const CaptionStyle &style, QStringView srcLang, QStringView tgtLang);

// The line-height factor of a line spacing in percent.
double captionLineHeight(int lineSpacing);

// The readout beside an effect's slider: "Off", "Fit text", "{0}% of video width", … or "35%".
QString captionRangeText(QStringView effect, int value);

} // namespace vx
