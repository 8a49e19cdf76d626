// The caption side panel: switching translation on and off, the target and source languages, and
// everything the caption inspector shows, filled from the getters its host hands in. The host
// (the player screen's page, or the subtitle sheet) owns the actions; the panel never reaches
// into the player itself.
// Thread contract: UI thread only. A switch-on outlives the panel: it re-checks that the panel
// is still there before it shows its result.
#pragma once

#include "base/change_notifier.h"
#include "src/store/caption_style.h"
#include "src/ui/player/subtitle_export_controls.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace vx {

class AppSettings;
class BusyFocus;
class DesktopCaptionInspector;

struct SubtitlePanelInputs {
    // The application's settings and the caption presets in force (built in when empty), with
    // the notifier of whoever holds the presets (the release configuration).
    AppSettings *settings = nullptr;
    std::function<CaptionPresets()> presets;
    QPointer<ChangeNotifier> presetsChanged;
    // The key of the per-video source language.
    QString languageKey;
    std::function<void()> onLanguageChanged;
    std::function<void()> turnOff;
    std::function<void()> closePanel;
    std::function<bool()> isOn;
    // Starts translation; gives a notice when none could start.
    std::function<QCoro::Task<std::optional<QString>>()> turnOn;
    std::function<bool()> canTurnOn; // optional
    std::function<std::optional<QString>()> status; // optional
    std::function<std::optional<QString>()> sourceLabel;
    std::function<std::optional<QString>()> sourceLanguage;
    std::function<std::optional<QString>()> offsetKey;
    QPointer<ChangeNotifier> refresh; // optional: the caption source changed
    std::function<void()> pickSource;
    std::function<bool()> canPickSource; // optional: the source may be changed now
    std::function<void(const QString &action, const std::optional<QString> &option)> control;
    // The export controls' needs; no export controls without services.
    std::optional<SubtitleExportServices> exportServices;
    SubtitleExportSessionGetter exportSession;
    QString exportSource;
    std::function<QString()> exportTitle;
    // Where the export's save dialog opens (the video's folder); none when empty.
    std::function<QString()> exportFolder;
    // Views the host shows in the panel (not owned): its action tiles or status card, read on
    // every rebuild, and the status line.
    std::function<QList<QPointer<QWidget>>()> actions;
    QPointer<QWidget> statusLine;
};

class DesktopSubtitlePanel : public QWidget {
    Q_OBJECT
public:
    explicit DesktopSubtitlePanel(SubtitlePanelInputs inputs, QWidget *parent = nullptr);
    ~DesktopSubtitlePanel() override;

    // Reads the getters again into the inspector.
    void rebuild();
    // Lets go of the host's views (status line, actions): they end up hidden and parentless, for
    // the host to take back. Views still in the panel when it goes are deleted with it.
    void releaseViews();

    // Stops listening: the host is going, and the getters must not be read any more.
    void freeze();

    DesktopCaptionInspector *inspector() const { return _inspector; }
    SubtitleExportControls *exportControls() const { return _export; }
    bool starting() const { return _starting; }
    const std::optional<QString> &notice() const { return _notice; }

    // The translate switch, as the inspector's switch calls it.
    void toggle(bool on);
    // The language changes the inspector's selects call; the empty source code is automatic
    // detection.
    void changeTargetLanguage(const QString &code);
    void changeSourceLanguage(const QString &code);

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<void> _switchOn(QPointer<DesktopSubtitlePanel> self);
    // Parks the host's views the inspector no longer shows. When the window's focus stood in one
    // of them, gives whether it wore the ring.
    std::optional<bool> _placeViews();
    // The panel's combo boxes, sliders and spin boxes change with the wheel only while focused.
    void guardWheel();

    SubtitlePanelInputs _in;
    DesktopCaptionInspector *_inspector = nullptr;
    SubtitleExportControls *_export = nullptr;
    // The host's views stand in holders of the panel's own, so that a view the inspector no
    // longer shows is never left without a parent (the views show and hide themselves).
    QWidget *_lineHolder = nullptr;
    QWidget *_actionsHolder = nullptr;
    QWidget *_parked = nullptr;
    QList<QPointer<QWidget>> _hostViews;
    QObject *_wheelGuard = nullptr;
    bool _starting = false;
    // Holds the switch's focus while it starts.
    std::unique_ptr<BusyFocus> _switchFocus;
    bool _frozen = false;
    std::optional<QString> _notice;
};

} // namespace vx
