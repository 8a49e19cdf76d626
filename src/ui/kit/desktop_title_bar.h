// The window's own title bar (brand mark, title, minimise, maximise, close; dragging moves the
// window) and the frame that puts it above the content, hidden in full screen.
// Thread contract: UI thread only.
#pragma once

#include <QPoint>
#include <QWidget>

#include <optional>

class QLabel;
class QToolButton;

namespace vx {

class WindowControl;

// The room the three window buttons take on the right of the bar.
inline constexpr int kWindowButtonsWidth = 138;
inline constexpr int kTitleRightReserve = 40;

class DesktopTitleBar : public QWidget {
    Q_OBJECT
public:
    explicit DesktopTitleBar(QWidget *parent = nullptr);

    QString titleText() const;
    QToolButton *minimizeButton() const { return _minimize; }
    QToolButton *maximizeButton() const { return _maximize; }
    QToolButton *closeButton() const { return _close; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    void updateTitle();
    void restyle();

    QWidget *_titleContent;
    QLabel *_title;
    QToolButton *_minimize;
    QToolButton *_maximize;
    QToolButton *_close;
    // Where the left button went down, until the mouse moved far enough to start a move: a move
    // handed to the window manager at the press itself would take the pointer away, and the
    // second click of a double-click would never reach the bar.
    std::optional<QPoint> _pressAt;
    // Set while the window follows the mouse itself (the window manager refused the move).
    std::optional<QPoint> _dragFrom;
};

class DesktopTitleBarFrame : public QWidget {
    Q_OBJECT
public:
    explicit DesktopTitleBarFrame(QWidget *child, QWidget *parent = nullptr);
    DesktopTitleBar *titleBar() const { return _bar; }
    QWidget *child() const { return _child; }

private:
    void follow();

    DesktopTitleBar *_bar;
    QWidget *_child;
};

} // namespace vx
