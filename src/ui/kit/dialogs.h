// The shared forms of every dialog: the alert dialog with its actions, the titled picker
// dialog ("sheet"), the large page dialog, and the one way to hand an address to the system.
// Each is a modal route of the navigator, awaited without a nested event loop.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/kit/navigator.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace vx {

inline constexpr int kDialogCornerRadius = 16;
inline constexpr int kSheetWidth = 480;
inline constexpr int kDesktopPageWidth = 600;
inline constexpr int kDesktopPageMargin = 32;

// The tallest a titled picker dialog may be in a window `windowHeight` high.
int adaptiveSheetMaxHeight(int windowHeight);
// The height of the page dialog in such a window.
int desktopPageHeight(int windowHeight);

struct AppDialogAction {
    QString label;
    std::function<void()> onPressed;
    bool primary = false;
    // Only a primary action is drawn as destructive.
    bool destructive = false;
};

// A rounded surface in the look's high container colour that clips what it holds.
class DialogSurface : public QWidget {
    Q_OBJECT
public:
    explicit DialogSurface(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
};

class AppAlertDialog : public QWidget {
    Q_OBJECT
public:
    AppAlertDialog(const std::optional<QString> &title, const QString &content, std::vector<AppDialogAction> actions,
                   QWidget *parent = nullptr);
    // The buttons in action order (for tests and keyboard focus).
    const std::vector<QWidget *> &buttons() const { return _buttons; }

private:
    std::vector<QWidget *> _buttons;
};

// Shows `dialog` over the current screen; completes with the value it is closed with
// (closeRoute), or none when dismissed (barrier, Escape).
QCoro::Task<RouteResult> showAppDialog(Navigator &navigator, QWidget *dialog);
// The titled picker dialog around `content`: header with the title and a close button.
QCoro::Task<RouteResult> showAdaptiveSheet(Navigator &navigator, QWidget *content,
                                           const std::optional<QString> &title = std::nullopt);
// The page dialog: `page` at 600 wide and desktopPageHeight high, at least 32 from each edge.
QCoro::Task<void> showDesktopPage(Navigator &navigator, QWidget *page);

// An alert over the navigator `view` stands in, each button closing it with its own value.
// None when `view` is gone or stands in no navigator, or when the dialog is dismissed.
QCoro::Task<RouteResult> showChoiceDialog(QPointer<QWidget> view, std::optional<QString> title, QString text,
                                          std::vector<std::pair<AppDialogAction, RouteResult>> actions);

// The routes the three forms open, for callers that keep a handle (and tests).
ModalRoute *openAppDialog(Navigator &navigator, QWidget *dialog);
ModalRoute *openAdaptiveSheet(Navigator &navigator, QWidget *content, const std::optional<QString> &title);
ModalRoute *openDesktopPage(Navigator &navigator, QWidget *page);

// Asks the system to open `url` in the application for its scheme; does not wait, and a
// failure is ignored.
void openExternal(const QString &url);

} // namespace vx
