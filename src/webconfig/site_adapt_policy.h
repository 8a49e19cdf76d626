// How pages of known video sites are adapted: browser identities, page redirects, narrow-view
// fits, ad-host and strict-site edits, the large site's player selectors, full-screen buttons.
// A document is accepted whole or not at all. Immutable values; safe on any thread.
#pragma once

#include "base/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace vx {

enum class SiteUserAgent { system, safari, desktop };

using TextPairs = std::vector<std::pair<QString, QString>>;

struct SitePageRedirect {
    QString from;
    QString to;
    QStringList paths;
    bool dropFirst = false;
    TextPairs query; // in document order; empty when absent
};

struct SitePageFit {
    QString host;
    QStringList paths;
    int viewportWidth = 0;
    TextPairs rules; // (selector, apply name)
};

struct SiteAdaptRule {
    QString host;
    std::optional<SiteUserAgent> android;
    std::optional<SiteUserAgent> ios;
    std::vector<SitePageRedirect> redirects;
    std::optional<SitePageFit> fit;
};

struct SiteListEdits {
    static constexpr int kMaxEntries = 256;
    QStringList add;
    QStringList remove;

    // Null gives the empty edits; otherwise an object of only "add" and "remove", each absent,
    // null or a list of at most 256 valid hosts.
    static std::optional<SiteListEdits> parse(const OrderedJson &value);
};

class SiteAdaptPolicy {
public:
    static constexpr int kMaxSites = 32;
    static constexpr int kMaxRedirects = 16;
    static constexpr int kMaxFitRules = 32;
    static constexpr int kMaxFullscreenButtons = 16;

    std::vector<SiteAdaptRule> sites;
    SiteListEdits adHosts;
    SiteListEdits strictSites;
    TextPairs youtubePlayer; // the seven names in table order
    std::optional<TextPairs> fullscreenButtons; // (host, corner)

    static std::optional<SiteAdaptPolicy> parse(const OrderedJson &value);
    // The built-in document, parsed once.
    static const SiteAdaptPolicy &defaults();
    // The player selector table with its built-in values.
    static const TextPairs &defaultYoutubePlayer();
    // The style declarations a fit rule stands for; empty for an unknown name.
    static QString fitDeclarations(const QString &apply);
};

// A host as the site adaptation and the ad lists accept it: lower case, at least two labels,
// at most 253 characters.
bool isAdaptHost(const QString &host);

} // namespace vx
