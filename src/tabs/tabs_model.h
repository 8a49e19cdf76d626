// The tabs of the main window and which one is active; every change is saved at once under
// "vx.tabs.v1" in the preferences store. Thread contract: UI thread only.
#pragma once

#include "base/change_notifier.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

inline constexpr char kTabsPreferenceKey[] = "vx.tabs.v1";
// Loading keeps at most this many restored tabs (the newest), then adds a start tab.
inline constexpr int kMaxRestoredTabs = 11;

enum class TabKind { start, web, local };

QString tabKindName(TabKind kind);

// The slot through which the player screen shown in a tab offers a picture of its current
// frame (encoded image bytes; none when there is no frame to take).
class SnapshotterHolder {
public:
    using Snapshotter = std::function<QCoro::Task<std::optional<QByteArray>>()>;
    // Answers a stamp that names this installation, for clearIf.
    uint64_t set(Snapshotter snapshotter)
    {
        _snapshotter = std::move(snapshotter);
        return ++_stamp;
    }
    void clear() { _snapshotter = nullptr; }
    // Clears the slot only while it still holds what was installed under `stamp`: a screen that
    // goes after another took the slot leaves the newer one in place.
    void clearIf(uint64_t stamp)
    {
        if (stamp == _stamp)
            _snapshotter = nullptr;
    }
    const Snapshotter &get() const { return _snapshotter; }

private:
    Snapshotter _snapshotter;
    uint64_t _stamp = 0;
};

struct AppTab {
    // Every tab made in this process takes the next id, also those made while loading.
    AppTab();
    static AppTab local(const QString &path);
    static AppTab web(const QString &url, const QString &title);

    int64_t id;
    TabKind kind = TabKind::start;
    std::optional<QString> url;
    std::optional<QString> localPath;
    QString title;
    std::optional<QString> via; // how the current file was opened; set only with a local path
    std::shared_ptr<SnapshotterHolder> snapshotter = std::make_shared<SnapshotterHolder>();
    // Whether a whole-video preparation attached to the tab's player runs (not stored).
    bool wholeVideoRunning = false;
};

// Where the model keeps its stored form: in the application the preferences store, in tests
// a plain value. A write is started and not awaited; its failure is not observed.
struct TabsStorage {
    std::function<std::optional<QString>()> read;
    std::function<void(const QString &text)> write;
};

class TabsModel : public ChangeNotifier {
    Q_OBJECT
public:
    // Restores the stored tabs (the last 11 that are usable) and adds a start tab, which is
    // active. A stored text that is not JSON, or JSON of another shape, restores no tab.
    // Saves nothing.
    static QCoro::Task<std::unique_ptr<TabsModel>> load(TabsStorage storage);
    static std::unique_ptr<TabsModel> loadNow(TabsStorage storage);

    const std::vector<std::shared_ptr<AppTab>> &tabs() const { return _tabs; }
    int active() const { return _active; }
    AppTab &activeTab() const { return *_tabs.at(size_t(_active)); }

    // Opens a local file in `tab`, then saves and notifies.
    void navigate(AppTab &tab, const QString &localPath, const std::optional<QString> &via);
    // Returns `tab` to the start page, then saves and notifies.
    void reset(AppTab &tab);

    // The stored form of the current list (compact JSON).
    QString storedText() const;

private:
    TabsModel(TabsStorage storage, std::vector<std::shared_ptr<AppTab>> tabs, int active);
    void saveAndNotify();

    TabsStorage _storage;
    std::vector<std::shared_ptr<AppTab>> _tabs;
    int _active;
};

// The tabs of a stored text, in order; invalid entries are skipped one by one. A text that
// is not a JSON object whose "tabs" (when present) is an array of objects gives no tab.
std::vector<std::shared_ptr<AppTab>> parseStoredTabs(const QString &text);

} // namespace vx
