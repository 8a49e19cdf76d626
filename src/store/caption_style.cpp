/*
 * Turns caption settings into checked values and derived geometry: mode names, size presets,
 * effect values, line length, line height and slider text. Stored or delivered data passes through
 * lookups that answer with nothing or a default when a value does not fit; they do not clamp it.
 * The geometry functions work on plain numbers and language tags, and the export layout combines
 * them. The only shared state is constant tables, so the calls need no particular order.
 */
#include "src/store/caption_style.h"

#include "src/i18n/tr.h"
#include "src/store/preferences_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

namespace vx {
namespace {

// Each row is name, default, minimum, maximum. The opacities start at 10, so a stored opacity of 0
// is out of range and reads as the default.
constexpr std::array<CaptionEffect, 6> kCaptionEffects{{
    {"outline", 0, 0, 100},
    {"outlineOpacity", 100, 10, 100},
    {"shadow", 0, 0, 100},
    {"shadowOpacity", 80, 10, 100},
    {"boxWidth", 0, 0, 100},
    {"boxHeight", 0, 0, 30},
}};

constexpr int kPresetWidthMin = 40;
constexpr int kPresetWidthMax = 90;
constexpr int kPresetFontMin = 16;
constexpr int kPresetFontMax = 48;

constexpr int kLineCharsMin = 8;
constexpr int kLineCharsMax = 120;
// A narrow-script character counts as 0.44 of a wide one, so a line of 34 wide characters holds 34
// / 0.44 = 77 narrow ones.
constexpr double kNarrowScriptFactor = 0.44;

// Equal to the top of the style's width range, so any plate below the maximum counts as narrowed.
constexpr int kExportFullWidth = 90;

// std::round rounds halves away from zero, which is the rounding these values are defined with.
double roundedHundredths(double value)
{
    return std::round(value) / 100;
}

// nlohmann keeps 24 and 24.0 apart, which is exactly the integer test presets need.
template<typename Json>
bool integerIn(const Json &value, int minimum, int maximum)
{
    if (value.is_number_unsigned()) {
        const uint64_t v = value.template get<uint64_t>();
        // The upper bound is tested first, while still unsigned; a huge value fails there and
        // never reaches the cast, where it could turn negative. The maximum itself must not be
        // negative.
        return v <= uint64_t(maximum) && int64_t(v) >= minimum;
    }
    if (!value.is_number_integer())
        return false;
    const int64_t v = value.template get<int64_t>();
    return v >= minimum && v <= maximum;
}

// All or nothing: one unknown name or one bad member rejects the whole object. A subset of the
// built-in names is accepted and yields only those presets.
template<typename Json>
std::optional<CaptionPresets> normalizePresets(const Json &value)
{
    if (!value.is_object() || value.empty())
        return std::nullopt;
    const CaptionPresets &builtIn = builtInCaptionPresets();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString name = QString::fromStdString(it.key());
        const bool known = std::any_of(builtIn.begin(), builtIn.end(), [&](const auto &p) { return p.first == name; });
        if (!known)
            return std::nullopt;
    }
    CaptionPresets result;
    // Walking the built-in list, not the JSON, fixes the order: a plain json object iterates by
    // sorted key, which would put "compact" ahead of "default".
    for (const auto &[name, unused] : builtIn) {
        const auto member = value.find(name.toStdString());
        if (member == value.end())
            continue;
        // With exactly two members and both names present, there is no room for an extra one.
        if (!member->is_object() || member->size() != 2 || !member->contains("width") || !member->contains("fontSize"))
            return std::nullopt;
        const auto &width = member->at("width");
        const auto &fontSize = member->at("fontSize");
        if (!integerIn(width, kPresetWidthMin, kPresetWidthMax) || !integerIn(fontSize, kPresetFontMin, kPresetFontMax))
            return std::nullopt;
        result.emplace_back(name, CaptionPreset{width.template get<int>(), fontSize.template get<int>()});
    }
    return result;
}

std::optional<int> integerVariant(const QVariant &stored)
{
    if (!isIntegerValue(stored))
        return std::nullopt;
    bool ok = false;
    const qlonglong v = stored.toLongLong(&ok);
    // The range is checked before narrowing, so a large stored number becomes "no value" and does
    // not wrap into a plausible int.
    if (!ok || v < INT_MIN || v > INT_MAX)
        return std::nullopt;
    return int(v);
}

} // namespace

QString subtitleModeName(SubtitleMode mode)
{
    switch (mode) {
    case SubtitleMode::translated:
        return QStringLiteral("translated");
    case SubtitleMode::bilingual:
        return QStringLiteral("bilingual");
    case SubtitleMode::source:
        return QStringLiteral("source");
    }
    // Reached only by a value outside the enum; it falls back to the default mode of CaptionStyle.
    return QStringLiteral("bilingual");
}

std::optional<SubtitleMode> subtitleModeFromName(QStringView name)
{
    // Comparing against subtitleModeName keeps both directions on one set of spellings. The match
    // is case-sensitive, and a new mode must be added to this list as well.
    for (SubtitleMode mode : {SubtitleMode::translated, SubtitleMode::bilingual, SubtitleMode::source}) {
        if (name == subtitleModeName(mode))
            return mode;
    }
    return std::nullopt;
}

double CaptionStyle::lineHeight() const
{
    return captionLineHeight(lineSpacing);
}

CaptionStyle CaptionStyle::copyWith(std::optional<int> newFontSize, double newOffsetX) const
{
    CaptionStyle copy = *this;
    if (newFontSize)
        copy.fontSize = *newFontSize;
    // Unlike the font size, the offset has no "keep" value: a caller changing only the size must
    // pass the current offset. Neither value is clamped.
    copy.offsetX = newOffsetX;
    return copy;
}

const CaptionPresets &builtInCaptionPresets()
{
    static const CaptionPresets presets{
        {QStringLiteral("default"), {90, 24}},
        {QStringLiteral("compact"), {68, 24}},
        {QStringLiteral("large"), {80, 34}},
    };
    return presets;
}

std::optional<CaptionPresets> normalizeCaptionPresets(const nlohmann::json &value)
{
    return normalizePresets(value);
}

std::optional<CaptionPresets> normalizeCaptionPresets(const nlohmann::ordered_json &value)
{
    return normalizePresets(value);
}

std::optional<QString> matchingCaptionPreset(const CaptionStyle &style, const CaptionPresets &presets)
{
    for (const auto &[name, preset] : presets) {
        if (preset.width == style.width && preset.fontSize == style.fontSize)
            return name;
    }
    return std::nullopt;
}

std::span<const CaptionEffect> captionEffects()
{
    return kCaptionEffects;
}

std::optional<CaptionEffect> captionEffect(QStringView name)
{
    for (const CaptionEffect &effect : kCaptionEffects) {
        if (name == QLatin1String(effect.name))
            return effect;
    }
    return std::nullopt;
}

int captionEffectValue(QStringView name, const QVariant &stored)
{
    const std::optional<CaptionEffect> effect = captionEffect(name);
    if (!effect)
        return 0;
    const std::optional<int> value = integerVariant(stored);
    if (value && *value >= effect->minimum && *value <= effect->maximum)
        return *value;
    // An out-of-range number gives the default, not the nearest bound: 5 for "shadowOpacity" reads
    // as 80, not 10.
    return effect->defaultValue;
}

int captionLineChars(int fontSize, bool wide, int width)
{
    if (fontSize <= 0)
        return kLineCharsMax;
    // Scaled from 34 wide characters at width 90 and size 24. The leading double keeps the
    // fractions: width 68 at size 24 gives 25.69, hence 58 narrow characters, where integer
    // division would give 25 and then 56.
    double x = double(width) * 34 / 90 * 24 / fontSize;
    if (!wide)
        x /= kNarrowScriptFactor;
    return int(std::clamp(std::floor(x), double(kLineCharsMin), double(kLineCharsMax)));
}

bool captionWideLanguage(QStringView tag)
{
    // Only "-" ends the primary subtag: "zh-Hant" and "JA" are wide, but "zh_CN" is compared whole
    // and is not.
    const qsizetype dash = tag.indexOf(u'-');
    const QString primary = (dash < 0 ? tag : tag.first(dash)).toString().toLower();
    return primary == QLatin1String("zh") || primary == QLatin1String("yue") || primary == QLatin1String("ja")
        || primary == QLatin1String("ko");
}

bool captionWideFor(SubtitleMode mode, QStringView srcLang, QStringView tgtLang)
{
    // Bilingual captions are measured by the target language, like translated ones.
    return captionWideLanguage(mode == SubtitleMode::source ? srcLang : tgtLang);
}

CaptionExportLayout captionExportLayout(const CaptionStyle &style, QStringView srcLang, QStringView tgtLang)
{
    const bool narrow = style.width < kExportFullWidth;
    // Bilingual at full width sends no hints at all. At width 68 it sends "lineChars" and "wrap";
    // a single-language mode at width 90 sends "lineChars" alone.
    if (style.mode == SubtitleMode::bilingual && !narrow)
        return {};
    CaptionExportLayout layout;
    layout.emplace_back(QStringLiteral("lineChars"),
                        captionLineChars(style.fontSize, captionWideFor(style.mode, srcLang, tgtLang), style.width));
    if (narrow)
        layout.emplace_back(QStringLiteral("wrap"), 1);
    return layout;
}

double captionLineHeight(int lineSpacing)
{
    // The product is already in hundredths: spacing 100 gives 135 and so 1.35, while 89 gives
    // 120.15, rounded to 1.2.
    return roundedHundredths(lineSpacing * 1.35);
}

QString captionRangeText(QStringView effect, int value)
{
    const bool onOff = effect == u"outline" || effect == u"shadow";
    const bool box = effect == u"boxWidth" || effect == u"boxHeight";
    // The zero cases come before the percentage texts, otherwise a box of 0 would read as 0% of
    // the picture. An opacity of 0 has no special text.
    if (value == 0 && onOff)
        return tr("关");
    if (value == 0 && box)
        return tr("贴合文字");
    if (effect == u"boxWidth")
        return tr("画面宽 {0}%", {value});
    if (effect == u"boxHeight")
        return tr("画面高 {0}%", {value});
    return QString::number(value) + u'%';
}

} // namespace vx
