// The page layout of the player screen and the caption panel it hosts: from 900 px wide the open
// panel stands in a 360 px column beside the video, narrower it lies over the video's right edge;
// full screen gives the video the whole page and offers the subtitle sheet instead. The panel
// shows the status card while translation cannot run and the status line under its header.
// The video area keeps its one parent: it is resized, never moved to another widget, so the
// picture's render context lives as long as the screen.
// Thread contract: UI thread only; a child of the screen.
#pragma once

#include "src/ui/player/desktop_subtitle_panel.h"
#include "src/ui/player/player_screen_context.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <utility>
#include <vector>

namespace vx {

class StatusCard;
class VideoLayer;

inline constexpr int kPanelDockWidth = 900; // the window width from which the panel is docked
inline constexpr int kPanelWidth = 360;
inline constexpr double kPanelFloatingShare = 0.85;

class PlayerLayoutPart : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        std::function<QCoro::Task<void>(bool autoStart)> startTranslation;
        std::function<void(const QString &reason)> stopTranslation;
        std::function<bool()> canTurnOn;
        std::function<QString()> languages;
        std::function<std::optional<QString>()> sessionLanguages;
        std::function<std::optional<QString>()> sourceLabel;
        std::function<void()> pickSource;
        QPointer<QWidget> statusLine;
        // The controls bar's button that opens and closes the panel.
        std::function<QWidget *()> panelButton;
    };

    PlayerLayoutPart(PlayerScreenContext &context, VideoLayer *layer, Neighbours neighbours);
    ~PlayerLayoutPart() override;

    bool panelDocked() const;
    bool panelOpen() const;
    // Not in full screen and the panel open.
    bool panelShown() const;
    bool sheetOpen() const { return _panelLook->sheetOpen; }
    DesktopSubtitlePanel *panel() const { return _panel; }
    QWidget *panelColumn() const { return _column; }
    StatusCard *statusCard() const { return _card; }

    // The panel button and T: in full screen the subtitle sheet, otherwise the panel toggles.
    void panelRequested(const QString &via);
    void toggleDesktopPanel(const QString &via = QStringLiteral("button"));
    // In full screen the sheet; otherwise opens a closed panel (an open one stays).
    QCoro::Task<void> openSubtitleSheet();
    // The panel's inputs, as the docked panel and the subtitle sheet take them.
    SubtitlePanelInputs panelInputs();

    // While the panel floats, a control it covers wholly is out of sight, for the keyboard as for
    // the pointer: Tab passes it by, and a focus it holds as the panel opens goes into the panel.
    bool underPanel(const QWidget *widget) const;

    // Places the video area and the panel for the screen's size; the screen's state changed.
    void place();
    void refresh();
    void dispose();

Q_SIGNALS:
    void placed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Takes the covered controls out of the focus chain for the Tab being pressed.
    void _passOverCovered();
    void _focusOutOfSight();
    static QCoro::Task<void> _showSheet(QPointer<PlayerLayoutPart> self);
    void _syncPanel();
    // The panel closed with the keys inside it: they go back to what opened it.
    void _returnFocusFromPanel(bool ring);
    void _park();
    bool _cardShown() const;

    PlayerScreenContext &_context;
    PanelLookWriter _panelLook;
    VideoLayer *_layer;
    Neighbours _neighbours;
    QWidget *_column = nullptr;
    QWidget *_separator = nullptr;
    QWidget *_parking = nullptr;
    DesktopSubtitlePanel *_panel = nullptr;
    StatusCard *_card = nullptr;
    bool _panelOpenWide = true;
    bool _panelOpenNarrow = false;
    // What had the focus as the panel was opened, and whether it wore the ring.
    QPointer<QWidget> _opener;
    bool _openerRing = false;
    std::vector<std::pair<QPointer<QWidget>, Qt::FocusPolicy>> _passedOver;
};

} // namespace vx
