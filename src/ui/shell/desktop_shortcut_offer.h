// The desktop shortcut from the application's side: the one-time offer the library home makes
// after its first frame, and the settings tile that (re)creates it at any time. Both ask the
// host over its desktop-shortcut channel.
// Thread contract: UI thread only; every step after a host answer re-checks that its view is
// still shown.
#pragma once

#include "src/ui/kit/navigator.h"
#include "src/ui/shell/shell_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;

namespace vx {

class AppSettings;
class BinaryMessenger;

inline constexpr int kShortcutNoticeMaxWidth = 520;
inline constexpr int kShortcutNoticeGap = 16;
inline constexpr int kShortcutOfferNominalMs = 12000;

// The offer's margins in a navigator `width` wide beside a sidebar `sidebarWidth` wide: at most
// 520 wide, centred over the content area.
NoticeMargins desktopShortcutNoticeMargins(int width, int sidebarWidth);

// Once per installation: asks the host whether the launcher exists and, when it does not, shows
// the persistent offer over `context`'s navigator. Returns the offer's handle, or none when
// nothing was shown. No host answer leaves the setting unset, so a later start asks again.
QCoro::Task<std::optional<NoticeHandle>> offerDesktopShortcut(QWidget *context, AppSettings &settings,
                                                              BinaryMessenger *messenger, int sidebarWidth);
// The same with the services' settings and messenger (none without settings).
QCoro::Task<std::optional<NoticeHandle>> offerDesktopShortcut(QWidget *context, const ShellServices &services,
                                                              int sidebarWidth);

// The settings tile: title, a subtitle that says whether the launcher is there, and a tap that
// writes it (again).
class DesktopShortcutTile : public QWidget {
    Q_OBJECT
public:
    explicit DesktopShortcutTile(BinaryMessenger *messenger, QWidget *parent = nullptr);

    // None until the host has answered.
    std::optional<bool> exists() const { return _exists; }
    bool busy() const { return _busy; }
    QString subtitle() const;
    // What a tap does (also for the keyboard).
    void activate();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QCoro::Task<void> _ask();
    QCoro::Task<void> _create();
    void render();

    BinaryMessenger *_messenger;
    std::optional<bool> _exists;
    bool _busy = false;
    QLabel *_icon;
    QLabel *_title;
    QLabel *_subtitle;
};

} // namespace vx
