// Window management the host offers the application as the "window_manager" plug-in: the
// main window's title, size, position, full-screen state and focus, the size of the primary
// display, and what a title bar drawn by the application needs (frameless mode, moving,
// minimising, maximising, closing). Sizes are logical pixels. Thread contract: UI thread only.
#pragma once

#include "engine/engine_export.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

class QWidget;

namespace vx {

inline constexpr char kWindowManagerPlugin[] = "window_manager";

class VX_ENGINE_API WindowControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void setTitle(const QString &title) = 0;
    virtual void setMinimumSize(QSize size) = 0;
    virtual void setSize(QSize size) = 0;
    // Centres the window on the display it is on.
    virtual void centre() = 0;
    // The primary display's available area (its full area when the system gives none);
    // an invalid size when there is no display.
    virtual QSize primaryDisplaySize() const = 0;
    virtual void setFullScreen(bool on) = 0;
    virtual bool isFullScreen() const = 0;
    // Shows the window, restores it when minimised and asks to bring it to the front; the
    // window manager may still refuse focus.
    virtual void focus() = 0;

    // Without the system's frame and its buttons: the application draws its own title bar.
    virtual void setFrameless(bool on) = 0;
    // Hands a drag that just began to the window manager. False when it refuses (no window
    // manager): the caller then moves the window itself with moveBy.
    virtual bool startSystemMove() = 0;
    virtual void moveBy(QPoint delta) = 0;
    // Hands a resize from the given edges that just began to the window manager. False when it
    // refuses: the caller then resizes the window itself with setGeometry.
    virtual bool startSystemResize(Qt::Edges edges)
    {
        Q_UNUSED(edges);
        return false;
    }
    // Places the window (never below its minimum size); ignored while maximised or full screen.
    virtual void setGeometry(const QRect &geometry) { Q_UNUSED(geometry); }
    virtual QSize minimumSize() const { return {}; }
    virtual void minimize() = 0;
    // Maximised ↔ normal.
    virtual void toggleMaximized() = 0;
    virtual bool isMaximized() const = 0;
    virtual void close() = 0;
    virtual QRect geometry() const = 0;
};

// The window control of a plain top-level widget: the host's main window, and the windows of
// tools and tests.
class VX_ENGINE_API WidgetWindowControl final : public WindowControl {
    Q_OBJECT
public:
    explicit WidgetWindowControl(QWidget &window, QObject *parent = nullptr);

    void setTitle(const QString &title) override;
    void setMinimumSize(QSize size) override;
    void setSize(QSize size) override;
    void centre() override;
    QSize primaryDisplaySize() const override;
    // Also sets the geometry: without a window manager the state alone changes nothing on
    // screen. Leaving full screen restores the geometry from before.
    void setFullScreen(bool on) override;
    bool isFullScreen() const override;
    void focus() override;
    void setFrameless(bool on) override;
    bool startSystemMove() override;
    void moveBy(QPoint delta) override;
    bool startSystemResize(Qt::Edges edges) override;
    void setGeometry(const QRect &geometry) override;
    QSize minimumSize() const override;
    void minimize() override;
    void toggleMaximized() override;
    bool isMaximized() const override;
    void close() override;
    QRect geometry() const override;

private:
    QPointer<QWidget> _window;
    QRect _normalGeometry;
    QRect _beforeMaximized;
    bool _fullScreen = false;
    bool _maximized = false;
};

// Restores a minimised window, shows it and asks for it to be raised and focused.
VX_ENGINE_API void bringWindowToFront(QWidget &window);

} // namespace vx
