// The player of a screen: how it is made, its private cache folder, and its disposal, which
// outlives the screen (the core goes first, then the file is closed, then the cache folder).
// Thread contract: UI thread only.
#pragma once

#include "player/player.h"
#include "src/media/local_media.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace vx {

// Time positions reach the screen at most this often per second.
inline constexpr int kPositionUpdatesPerSecond = 12;

// A configured, initialised player. `audioOutput`: libmpv's audio output; when none, the system's, or
// the null output on a machine with nowhere to send sound.
std::unique_ptr<Player> makeScreenPlayer(const std::optional<QString> &audioOutput);
// A new cache folder readable by this user only; empty when none could be made.
QString makePlayerCacheFolder();
// Disposes of the player, then closes the file and removes the cache folder.
QCoro::Task<void> disposeScreenPlayer(std::unique_ptr<Player> player, std::optional<LocalMediaHandle> handle,
                                      QString cacheFolder);
// Disposals still finishing across all screens.
int pendingPlayerDisposals();

} // namespace vx
