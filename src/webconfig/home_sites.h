// Which video sites are offered as starting points (out of a built-in catalogue), and whether
// short clips may be shared. Both are published through change-notifying holders.
// Thread contract: the holders live on the UI thread; the parsers are pure.
#pragma once

#include "base/change_notifier.h"
#include "base/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace vx {

class PreferencesStore;

inline constexpr char kHomeSitesKey[] = "vx.homeSites.config";

struct HomeSite {
    QString id;
    QString name;
    QString domain;
    QString startUrl;
};

// The catalogue in its fixed order (eight sites).
const std::vector<HomeSite> &homeSiteCatalogue();
std::optional<HomeSite> homeSiteById(const QString &id);

struct HomeSitesPolicy {
    static constexpr int kMaxSites = 6;
    static constexpr int kMaxEntries = 32;

    QStringList defaultSites;
    std::vector<std::pair<QString, QStringList>> regions;
    std::vector<std::pair<QString, QStringList>> languages;

    static std::optional<HomeSitesPolicy> parse(const OrderedJson &value);
    static const HomeSitesPolicy &builtIn();

    friend bool operator==(const HomeSitesPolicy &, const HomeSitesPolicy &) = default;
};

struct HomeSitesValue {
    bool delivered = false;
    HomeSitesPolicy policy = HomeSitesPolicy::builtIn();
    friend bool operator==(const HomeSitesValue &, const HomeSitesValue &) = default;
};

using HomeSites = ValueNotifier<HomeSitesValue>;

// Applies the main document's "homeSites" member (null when absent): absent resets to the
// built-in policy and drops the cache; a valid one is published and cached with `src`; an
// invalid one changes nothing.
void readHomeSites(HomeSites &target, PreferencesStore &preferences, const QString &src, const OrderedJson &value);
// Publishes the cached document when it came from `src` and still parses.
void restoreHomeSites(HomeSites &target, const PreferencesStore &preferences, const QString &src);

struct ClipShareConfig {
    bool enabled = false;
    int maxSeconds = 30;
    int endcardMs = 2000;

    static std::optional<ClipShareConfig> parse(const OrderedJson &value);
    friend bool operator==(const ClipShareConfig &, const ClipShareConfig &) = default;
};

using ClipShare = ValueNotifier<ClipShareConfig>;

// Publishes the parsed value, or the built-in one when it does not parse; returns it.
ClipShareConfig readClipShare(ClipShare &target, const OrderedJson &value);

} // namespace vx
