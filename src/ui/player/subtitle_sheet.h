// The subtitle sheet: the caption side panel sliding in from the right edge over the playing
// video (in full screen, where the panel has no column of its own), reporting its opening and
// every change made in it, and closing again with T or a click beside it.
// Thread contract: UI thread only. The sheet is a modal route of the navigator the context stands
// in; awaiting it needs no nested event loop.
#pragma once

#include "src/ui/player/desktop_subtitle_panel.h"
#include "src/ui/player/player_caption_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace vx {

class AnalyticsAttempt;
class ModalRoute;

inline constexpr int kSubtitleSheetWidth = 360;
inline constexpr int kSubtitleSheetTop = 12;
inline constexpr int kSubtitleSheetRadius = 16;
inline constexpr double kSubtitleSheetOpacity = 0.96;
inline constexpr int kSubtitleSheetSlideMs = 220;

// Wraps `child` so that T without modifiers closes the route it stands in; the child takes the
// keyboard focus when shown.
QWidget *closeOnKey(QWidget *context, QWidget *child);

// Shows the sheet over the navigator `context` stands in and completes when it closes (at once
// when `context` stands in none). `control` records the sheet's analytics; `panel` is handed to
// the panel unchanged, except its close and its control, which are the sheet's; `canTurnOn` and
// `status` replace the panel's when given.
QCoro::Task<void> showSubtitleSheet(QPointer<QWidget> context, SheetControlReporter control,
                                    std::function<std::shared_ptr<AnalyticsAttempt>()> attempt,
                                    SubtitlePanelInputs panel, std::function<bool()> canTurnOn = {},
                                    std::function<std::optional<QString>()> status = {});

// The route of the sheet shown last (for tests); null when none stands.
ModalRoute *openSubtitleSheetRoute();

} // namespace vx
