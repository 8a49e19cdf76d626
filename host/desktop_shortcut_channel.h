// The host's answer on veltrano/desktop_shortcut: whether the desktop launcher exists, and
// writing it.
#pragma once

#include "engine/method_channel.h"

#include <memory>

namespace vx {

// Created by the main window when the engine starts; the window owns it.
std::unique_ptr<MethodChannel> DesktopShortcutChannel(BinaryMessenger &messenger);

} // namespace vx
