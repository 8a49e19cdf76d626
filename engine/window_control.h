// Window management the host offers the application as the "window_manager" plug-in: the
// main window's title, size, position, full-screen state and focus, and the size of the
// primary display. Sizes are logical pixels. Thread contract: UI thread only.
#pragma once

#include "engine/engine_export.h"

#include <QObject>
#include <QSize>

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
};

} // namespace vx
