// The host's answer on veltrano/review: asking the store for a rating on behalf of the
// main window.
#pragma once

#include "engine/method_channel.h"

#include <memory>

class QWidget;

namespace vx {

// Created by the main window when the engine starts, with that window; the window owns it.
std::unique_ptr<MethodChannel> ReviewChannel(BinaryMessenger &messenger, QWidget *window);

} // namespace vx
