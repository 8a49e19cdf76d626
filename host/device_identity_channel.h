// The host's answer on veltrano/device_identity: the computer's identity for the application.
#pragma once

#include "engine/method_channel.h"

#include <memory>

namespace vx {

class DeviceIdSource;

// Created by the main window when the engine starts; the window owns it. "resolve" (exactly
// that name; any argument is ignored) is answered with the source's map, every other method
// with "not implemented". Without a source the machine id source is used.
std::unique_ptr<MethodChannel> DeviceIdentityChannel(BinaryMessenger &messenger,
                                                     std::shared_ptr<DeviceIdSource> source = nullptr);

} // namespace vx
