// Per-site switches of the configuration: sites switched off, a site's own captions hidden,
// the coverage rule for a site's own subtitle tracks, the DRM guard and the media-source order.
// An invalid member gives that member's default. Immutable values; safe on any thread.
#pragma once

#include "base/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace vx {

enum class TrackCoverageMode { off, shadow, on };

struct TrackCoveragePolicy {
    TrackCoverageMode mode = TrackCoverageMode::off;
    double minCoverage = 0.6;
    double tailGapSec = 300.0;
    double startMarginSec = 30.0;

    static std::optional<TrackCoveragePolicy> parse(const OrderedJson &value);
    friend bool operator==(const TrackCoveragePolicy &, const TrackCoveragePolicy &) = default;
};

struct SourceChain {
    // Site kind → 1..5 distinct source names, in document order.
    std::vector<std::pair<QString, QStringList>> orders;

    static std::optional<SourceChain> parse(const OrderedJson &value);
    friend bool operator==(const SourceChain &, const SourceChain &) = default;
};

struct SiteSwitches {
    std::set<QString> disabledSites;
    std::optional<std::vector<std::pair<QString, bool>>> captionHide;
    TrackCoveragePolicy trackCoverage;
    bool drmGuard = false;
    SourceChain sourceChain;

    // The switch document: "sites", "siteCaptionHide", "trackCoverage", "drmGuard", "sourceChain".
    static SiteSwitches parse(const OrderedJson &document);
    static std::optional<std::vector<std::pair<QString, bool>>> _parseCaptionHide(const OrderedJson &value);

    friend bool operator==(const SiteSwitches &, const SiteSwitches &) = default;
};

// The site kind a host belongs to: "youtube", "x", "bilibili", or "web".
QString siteSwitchKey(const QString &host);

// The built-in domain of a site kind ("youtube", "x", "xFormer", "bilibili", "photo"), or the
// host the "x" site serves its video files from ("xVideoCdn").
QString builtInSiteDomain(const char *kind);

} // namespace vx
