/*
 * Keeps one hook per registered player in a process-wide list, keyed by the object's address. A
 * hook reaches the libmpv handle through its player at the time of the call, so it holds no handle
 * that could go stale. Entries stay until untrack removes them, and no lock guards the list.
 */
#include "player/native_players.h"

#include "player/player.h"

#include <mpv/client.h>

#include <algorithm>

namespace vx {

namespace {

struct Entry {
    const QObject *player; // identity only; never dereferenced
    std::shared_ptr<NativeWakeup> hook;
};

std::vector<Entry> &registry()
{
    static std::vector<Entry> entries;
    return entries;
}

} // namespace

NativeWakeup::NativeWakeup(Player *player) : _player(player)
{}

mpv_handle *NativeWakeup::handle() const
{
    // QPointer turns null when the player object is destroyed, so a hook may outlive its player.
    return _player ? _player->nativeHandle() : nullptr;
}

void NativeWakeup::detach()
{
    if (mpv_handle *h = handle())
        mpv_set_wakeup_callback(h, nullptr, nullptr);
}

void NativePlayers::track(QObject *player)
{
    // The cast also gives null for a null pointer, which is then ignored too.
    auto *native = qobject_cast<Player *>(player);
    if (!native)
        return;
    trackWakeup(player, std::make_shared<NativeWakeup>(native));
}

std::shared_ptr<NativeWakeup> NativePlayers::trackWakeup(QObject *player, std::shared_ptr<NativeWakeup> hook)
{
    auto &entries = registry();
    // A known player keeps its place in the list, and so its turn in detachAll.
    auto it = std::find_if(entries.begin(), entries.end(), [player](const Entry &e) { return e.player == player; });
    if (it != entries.end())
        it->hook = hook;
    else
        entries.push_back({player, hook});
    return hook;
}

std::shared_ptr<NativeWakeup> NativePlayers::untrack(QObject *player)
{
    auto &entries = registry();
    auto it = std::find_if(entries.begin(), entries.end(), [player](const Entry &e) { return e.player == player; });
    if (it == entries.end())
        return nullptr;
    // Moved out first, because erase destroys the entry.
    auto hook = std::move(it->hook);
    entries.erase(it);
    return hook;
}

int NativePlayers::detachAll()
{
    int count = 0;
    // This walks the live list, so a hook's detach must not track or untrack players: either could
    // invalidate the iteration.
    for (const Entry &entry : registry()) {
        try {
            entry.hook->detach();
            ++count;
        } catch (...) {
            // One player that cannot be detached must not keep the others attached.
        }
    }
    return count;
}

int NativePlayers::size()
{
    return int(registry().size());
}

} // namespace vx
