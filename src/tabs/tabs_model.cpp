/*
 * Restores the tabs of an earlier run from JSON text and writes them back after changes. loadNow
 * reads the text through the given storage, parseStoredTabs turns it into tabs, and a fresh tab is
 * added as the active one. navigate and reset change a tab in place and finish with saveAndNotify,
 * which stores the whole list before telling listeners. Start tabs are not stored.
 */
#include "src/tabs/tabs_model.h"

#include "base/json.h"
#include "src/store/local_paths.h"

#include <QDebug>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

namespace vx {

namespace {

// Ids are unique within one run and are not stored, so a restored tab gets a new one.
std::atomic<int64_t> nextTabId{1};

OrderedJson optionalText(const std::optional<QString> &text)
{
    return text ? OrderedJson(toStd(*text)) : OrderedJson(nullptr);
}

} // namespace

QString tabKindName(TabKind kind)
{
    switch (kind) {
    case TabKind::start:
        return QStringLiteral("start");
    case TabKind::web:
        return QStringLiteral("web");
    case TabKind::local:
        return QStringLiteral("local");
    }
    return QStringLiteral("start");
}

AppTab::AppTab() : id(nextTabId.fetch_add(1))
{}

AppTab AppTab::local(const QString &path)
{
    AppTab tab;
    tab.kind = TabKind::local;
    tab.localPath = path;
    tab.title = localFileName(path);
    return tab;
}

AppTab AppTab::web(const QString &url, const QString &title)
{
    AppTab tab;
    tab.kind = TabKind::web;
    tab.url = url;
    tab.title = title;
    return tab;
}

// Strict about the list, lenient about its entries: one element that is not an object discards all
// tabs, while an object of unknown kind, or without its url or path, is merely skipped.
std::vector<std::shared_ptr<AppTab>> parseStoredTabs(const QString &text)
{
    std::vector<std::shared_ptr<AppTab>> tabs;
    const std::optional<Json> doc = tryParseJson(text.toUtf8());
    if (!doc || !doc->is_object()) {
        qDebug().noquote() << "stored tabs are not a JSON object; no tab restored";
        return tabs;
    }
    const auto list = doc->find("tabs");
    if (list == doc->end())
        return tabs;
    if (!list->is_array() || !std::all_of(list->begin(), list->end(), [](const Json &e) { return e.is_object(); })) {
        qDebug().noquote() << "stored tabs are not a list of objects; no tab restored";
        return tabs;
    }
    for (const Json &entry : *list) {
        const std::optional<QString> kind = jsonString(entry, "kind");
        if (kind == QLatin1String("web")) {
            if (const auto url = jsonString(entry, "url"))
                tabs.push_back(
                    std::make_shared<AppTab>(AppTab::web(*url, jsonString(entry, "title").value_or(QString()))));
        } else if (kind == QLatin1String("local")) {
            // The stored title is not used for a local tab; AppTab::local derives it from the path
            // again.
            if (const auto path = jsonString(entry, "localPath"))
                tabs.push_back(std::make_shared<AppTab>(AppTab::local(*path)));
        }
    }
    return tabs;
}

QCoro::Task<std::unique_ptr<TabsModel>> TabsModel::load(TabsStorage storage)
{
    co_return loadNow(std::move(storage));
}

std::unique_ptr<TabsModel> TabsModel::loadNow(TabsStorage storage)
{
    // With no reader or no stored text, "{}" stands in: an object without "tabs", which restores
    // nothing and logs nothing.
    const QString text = (storage.read ? storage.read() : std::nullopt).value_or(QStringLiteral("{}"));
    std::vector<std::shared_ptr<AppTab>> tabs = parseStoredTabs(text);
    // Drops the oldest positions and keeps the end of the list. The size check also keeps the
    // subtraction from reaching before the beginning.
    if (tabs.size() > size_t(kMaxRestoredTabs))
        tabs.erase(tabs.begin(), tabs.end() - kMaxRestoredTabs);
    // Added after the cut, so it does not count against the limit. The list is therefore never
    // empty and the active index below is valid.
    tabs.push_back(std::make_shared<AppTab>());
    const int active = int(tabs.size()) - 1;
    return std::unique_ptr<TabsModel>(new TabsModel(std::move(storage), std::move(tabs), active));
}

TabsModel::TabsModel(TabsStorage storage, std::vector<std::shared_ptr<AppTab>> tabs, int active)
    : _storage(std::move(storage)), _tabs(std::move(tabs)), _active(active)
{}

void TabsModel::navigate(AppTab &tab, const QString &localPath, const std::optional<QString> &via)
{
    tab.via = via;
    tab.kind = TabKind::local;
    tab.localPath = localPath;
    tab.title = localFileName(localPath);
    saveAndNotify();
}

// The tab keeps its id and place but, being a start tab now, drops out of the stored text.
void TabsModel::reset(AppTab &tab)
{
    tab.kind = TabKind::start;
    tab.url.reset();
    tab.localPath.reset();
    tab.title.clear();
    tab.via.reset();
    saveAndNotify();
}

QString TabsModel::storedText() const
{
    OrderedJson list = OrderedJson::array();
    for (const auto &tab : _tabs) {
        if (tab->kind == TabKind::start)
            continue;
        OrderedJson entry = OrderedJson::object();
        entry["kind"] = toStd(tabKindName(tab->kind));
        entry["url"] = optionalText(tab->url);
        entry["localPath"] = optionalText(tab->localPath);
        entry["title"] = toStd(tab->title);
        list.push_back(std::move(entry));
    }
    // Counted before the list is moved into the result below.
    const int saved = int(list.size());
    OrderedJson out = OrderedJson::object();
    out["tabs"] = std::move(list);
    // _active counts start tabs, which the list leaves out, so it can lie past the end: two stored
    // tabs and an active start tab at index 2 give 1. Zero stored tabs are handled apart because
    // clamp needs its upper bound not to be below the lower.
    out["active"] = saved == 0 ? 0 : std::clamp(_active, 0, saved - 1);
    return QString::fromUtf8(toJsonBytes(out));
}

void TabsModel::saveAndNotify()
{
    if (_storage.write)
        _storage.write(storedText());
    notifyChanged();
}

} // namespace vx
