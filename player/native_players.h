// The process-wide registry of live libmpv players, so the application can detach libmpv's
// wakeups from itself at exit. Thread contract: UI thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct mpv_handle;

namespace vx {

class Player;

// The wakeup hook of one registered player: through the player, its libmpv handle.
class NativeWakeup {
public:
    explicit NativeWakeup(Player *player);
    virtual ~NativeWakeup() = default;
    // The player's live handle; null once the player is disposed or gone.
    virtual mpv_handle *handle() const;
    // Clears libmpv's wakeup callback on the handle (nothing for a null handle).
    virtual void detach();

private:
    QPointer<Player> _player;
};

class NativePlayers {
public:
    // Registers a player whose implementation is the native libmpv player (a vx::Player); any
    // other object is ignored. Registering again replaces the hook.
    static void track(QObject *player);
    // Stores `hook` under the player and returns it.
    static std::shared_ptr<NativeWakeup> trackWakeup(QObject *player, std::shared_ptr<NativeWakeup> hook);
    // Removes the player and returns its hook; none for an unknown player.
    static std::shared_ptr<NativeWakeup> untrack(QObject *player);
    // Clears every registered player's wakeup callback, in registration order. Counts every hook
    // handled, with or without a handle; a hook that throws is skipped and not counted. Nothing
    // is removed from the registry.
    static int detachAll();

    static int size();
};

} // namespace vx
