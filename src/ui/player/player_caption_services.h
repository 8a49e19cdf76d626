// What the player screen's caption panel, source picker and subtitle sheet need of the rest of
// the application: the caption presets in force, the export's services, the file and source
// pickers and the analytics reporter of the subtitle sheet. The composition root fills it; tests
// fill it with fakes. A piece left empty takes the default stated next to it.
// Thread contract: UI thread only.
#pragma once

#include "base/change_notifier.h"
#include "src/store/caption_style.h"
#include "src/ui/kit/file_picker.h"
#include "src/ui/player/subtitle_export_controls.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace vx {

// One row of the caption source picker.
struct SourcePickerRow {
    enum class Icon { none, info, file };
    QString title;
    std::optional<QString> subtitle;
    bool enabled = true;
    Icon icon = Icon::none;
    bool current = false; // the source in use, marked in the list
    friend bool operator==(const SourcePickerRow &, const SourcePickerRow &) = default;
};

class AnalyticsAttempt;

// One analytics control of the subtitle sheet: the name, the option, the attempt in progress and,
// for "caption_setting", the setting's level and choice read back after the change.
using SheetControlReporter = std::function<void(const QString &action, const std::optional<QString> &option,
                                                const std::shared_ptr<AnalyticsAttempt> &attempt,
                                                std::optional<int> level, std::optional<QString> choice)>;

using SourcePickerAction
    = std::function<QCoro::Task<std::optional<int>>(QWidget *screen, std::vector<SourcePickerRow> rows)>;
using SubtitleFilePickAction
    = std::function<QCoro::Task<std::optional<PlatformFile>>(QWidget *parent, QStringList extensions)>;

// The picker as a sheet over the navigator the screen stands in; none when the screen stands in
// no navigator or the sheet is closed without a choice.
QCoro::Task<std::optional<int>> showSourcePickerSheet(QWidget *screen, std::vector<SourcePickerRow> rows);

struct PlayerCaptionServices {
    // The caption presets in force (built in when empty) and the notifier of their holder.
    std::function<CaptionPresets()> presets;
    QPointer<ChangeNotifier> presetsChanged;
    // No export controls when empty.
    std::optional<SubtitleExportServices> exportServices;
    // FilePicker::pickFile for a custom type when empty.
    SubtitleFilePickAction pickFile;
    // showSourcePickerSheet when empty.
    SourcePickerAction showPicker;
    // The subtitle sheet's analytics control with the caption setting's level and choice (the
    // screen's reports without them when empty).
    SheetControlReporter sheetControl;
};

} // namespace vx
