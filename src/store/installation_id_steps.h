// The installation-id steps of the device identity load, over the preferences store: the id
// lives under "vx.device", read after taking in what another process may have written.
// Thread contract: UI thread.
#pragma once

#include "protocol/device_identity.h"

#include <memory>

namespace vx {

class PreferencesStore;

inline constexpr char kInstallationIdKey[] = "vx.device";

// Reloads the store from disk, then gives the stored text (nothing when absent or not text).
DeviceIdentityLoader::ReadInstallation readInstallationFrom(std::shared_ptr<PreferencesStore> store);
// Stores the id and writes it to disk at once; true only when the file took it.
DeviceIdentityLoader::WriteInstallation writeInstallationTo(std::shared_ptr<PreferencesStore> store);

} // namespace vx
