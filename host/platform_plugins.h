// The platform plug-ins the host offers the application, registered before it starts.
#pragma once

class QWidget;

namespace vx {

class Engine;

// Registers every plug-in this platform has: today window management (which also brings
// the window to the front and reports the primary display's size) over `window`.
void RegisterPlatformPlugins(Engine &engine, QWidget &window);

// Restores a minimised window, shows it and asks for it to be raised and focused.
void BringWindowToFront(QWidget &window);

} // namespace vx
