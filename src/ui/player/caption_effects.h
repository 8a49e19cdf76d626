// The caption effects as the inspector lists them, and the value a "caption_setting" report
// names: shared by the inspector, its appearance group and the subtitle sheet.
// Thread contract: any thread (pure functions over the values handed in).
#pragma once

#include "src/store/caption_style.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <span>

namespace vx {

class AppSettings;

// One caption effect as the inspector shows it: the settings key, the label (a text-table key)
// and the telemetry option.
struct CaptionEffectRow {
    const char *key;
    const char *label;
    const char *option;
};
// outline, outlineOpacity, shadow, shadowOpacity, boxWidth, boxHeight, in this order.
std::span<const CaptionEffectRow> captionEffectTable();
// The key of the effect whose option this is ("outline_opacity" → "outlineOpacity"); called only
// with the six effect options.
QString captionEffectKey(QStringView option);
// Whether the effect's slider shows: the darkness sliders only with their effect above 0, the box
// sizes only with a background above 0.
bool captionEffectVisible(const CaptionStyle &style, QStringView key);

// The value a "caption_setting" report names, read after the change.
struct CaptionSettingValue {
    std::optional<QString> choice;
    std::optional<int> level;
    friend bool operator==(const CaptionSettingValue &, const CaptionSettingValue &) = default;
};
CaptionSettingValue captionSettingValue(const AppSettings &settings, QStringView option, const CaptionPresets &presets);

// The shown name of a preset: the built-in ones translated, a custom one as named.
QString captionPresetLabel(const QString &name);

} // namespace vx
