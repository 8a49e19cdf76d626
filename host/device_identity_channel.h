// The host's answer on veltrano/device_identity: the computer's identity for the application.
#pragma once

#include "engine/method_channel.h"

#include <memory>

namespace vx {

// Created by the main window when the engine starts; the window owns it.
std::unique_ptr<MethodChannel> DeviceIdentityChannel(BinaryMessenger &messenger);

} // namespace vx
