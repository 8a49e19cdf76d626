// The application menu bar over the window's content: one "Veltrano ▾" menu with the open
// dialog, the way back to the library while a video plays, settings, account, shortcuts, the
// update check, About and contact. It keeps no state: the shell hands it its two actions.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/shell/shell_services.h"

#include <QWidget>

#include <functional>

class QMenu;
class QToolButton;

namespace vx {

inline constexpr int kAppMenuHeight = 40;

class DesktopAppMenu : public QWidget {
    Q_OBJECT
public:
    DesktopAppMenu(ShellServices services, std::function<void()> onOpen, QWidget *parent = nullptr);

    // The library entry's action; empty while no video plays (the entry is absent then).
    void setOnLibrary(std::function<void()> onLibrary);
    bool hasLibraryEntry() const { return bool(_onLibrary); }

    QToolButton *button() const { return _button; }
    QMenu *menu() const { return _menu; }
    // Fills the menu with the entries of now (it is filled again each time it opens).
    void fillMenu();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ShellServices _services;
    std::function<void()> _onOpen;
    std::function<void()> _onLibrary;
    QToolButton *_button;
    QMenu *_menu;
};

} // namespace vx
