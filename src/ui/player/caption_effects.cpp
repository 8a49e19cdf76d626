/*
 * Answers lookups about caption options: which effects exist, which settings key belongs to an
 * option, whether a slider shows, and what value a report should carry. The key lookup walks one
 * constant table, and the value lookup goes through it for the effects, so a row added there
 * reaches both. A value comes back as a choice or a level, and as neither for an unknown option.
 * Nothing is kept between calls.
 */
#include "src/ui/player/caption_effects.h"

#include "src/i18n/tr.h"
#include "src/store/app_settings.h"

#include <cmath>

namespace vx {

namespace {

constexpr CaptionEffectRow kEffects[] = {
    {"outline", "描边粗细", "outline"},
    {"outlineOpacity", "描边深浅", "outline_opacity"},
    {"shadow", "阴影大小", "shadow"},
    {"shadowOpacity", "阴影深浅", "shadow_opacity"},
    {"boxWidth", "字幕背景宽度", "box_width"},
    {"boxHeight", "字幕背景高度", "box_height"},
};

} // namespace

std::span<const CaptionEffectRow> captionEffectTable()
{
    return kEffects;
}

QString captionEffectKey(QStringView option)
{
    for (const CaptionEffectRow &row : kEffects)
        if (option == QLatin1String(row.option))
            return QString::fromLatin1(row.key);
    return {};
}

bool captionEffectVisible(const CaptionStyle &style, QStringView key)
{
    if (key == QLatin1String("outlineOpacity"))
        return style.outline > 0;
    if (key == QLatin1String("shadowOpacity"))
        return style.shadow > 0;
    if (key == QLatin1String("boxWidth") || key == QLatin1String("boxHeight"))
        return style.background > 0;
    // A key without a condition above stays visible, an unknown one included.
    return true;
}

CaptionSettingValue captionSettingValue(const AppSettings &settings, QStringView option, const CaptionPresets &presets)
{
    if (option == QLatin1String("size"))
        return {std::nullopt, settings.captionFontSize()};
    if (option == QLatin1String("width"))
        return {std::nullopt, settings.captionWidth()};
    if (option == QLatin1String("background"))
        return {std::nullopt, settings.captionBackground()};
    if (option == QLatin1String("source_size"))
        return {std::nullopt, settings.captionSourceScale()};
    if (option == QLatin1String("line_spacing"))
        return {std::nullopt, settings.captionLineSpacing()};
    // An empty key means the option is no effect, and the tests below go on.
    if (const QString key = captionEffectKey(option); !key.isEmpty())
        return {std::nullopt, settings.captionEffect(key)};
    // The fraction becomes a rounded whole percentage, so 0.124 is reported as 12. A drag and the
    // position option share it.
    if (option == QLatin1String("position") || option == QLatin1String("drag"))
        return {std::nullopt, int(std::lround(settings.subtitleBottom() * 100))};
    if (option == QLatin1String("text_color"))
        return {settings.captionTextColor(), std::nullopt};
    if (option == QLatin1String("preset"))
        return {matchingCaptionPreset(settings.captionStyle(), presets), std::nullopt};
    return {};
}

QString captionPresetLabel(const QString &name)
{
    if (name == QLatin1String("default"))
        return vx::tr("默认");
    if (name == QLatin1String("compact"))
        return vx::tr("紧凑");
    if (name == QLatin1String("large"))
        return vx::tr("大字");
    return name;
}

} // namespace vx
