// The release part of the client configuration: the release published for this platform,
// announcements, notes, update fixes, the whole-video lane count and the watch prefetch; and
// the decisions built on it: version order, update need, the optional-prompt schedule and the
// due announcements. Pure; safe on any thread.
#pragma once

#include "base/json.h"
#include "protocol/adaptive_prefetch.h"
#include "protocol/client_headers.h"
#include "src/release/update_fix.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

enum class UpdateNeed { none, optional, required };

const char *updateNeedName(UpdateNeed need);

using LanguageTexts = std::vector<std::pair<QString, QString>>; // language tag → text, document order

struct PlatformRelease {
    QString latest;
    std::optional<QString> minimum;
    QString url;
    friend bool operator==(const PlatformRelease &, const PlatformRelease &) = default;
};

struct WindowsZipRelease {
    QString latest;
    QString url;
};

struct Announcement {
    QString id;
    LanguageTexts texts;
    QStringList platforms;
    std::optional<QString> minVersion;
    std::optional<QString> maxVersion;
    std::optional<QString> actionUrl;
    bool onceOnly = true;
    std::optional<int64_t> endMs; // ms since the epoch

    // The exact tag, then its first subtag, then "en", then the first text, then "".
    QString textFor(const QString &languageTag) const;
};

// What the parser needs besides the document.
struct ReleaseContext {
    QString platform = QString::fromLatin1(wire::kOperatingSystem);
    // A Windows installation outside the store, which may take the "zip" release.
    bool zipInstall = false;
    // The service origin ("https://host[:port]"): zip downloads must live under its
    // "/app/download/" path.
    QString serviceOrigin;
};

struct AppRelease {
    static constexpr int kMaxLanes = 4;

    std::optional<PlatformRelease> platformRelease;
    std::vector<UpdateFix> updateFixes;
    LanguageTexts notes;
    std::vector<Announcement> announcements;
    int laneCount = 1;
    std::optional<AdaptivePrefetch> watchPrefetch;

    // Fails (none) only when the platform object's "min", or a taken announcement's "minVer" or
    // "maxVer", is present with a type other than text or null. The cached form {"src", "app"}
    // reads the same way.
    static std::optional<AppRelease> parse(const OrderedJson &document, const ReleaseContext &context);
};

// -1, 0 or 1 over the first three numeric parts before any "+"; a part that is not a number is 0.
int compareVersions(const QString &a, const QString &b);

UpdateNeed updateNeed(const QString &version, const std::optional<PlatformRelease> &release);

struct OptionalPromptState {
    std::optional<QString> version;
    int64_t count = 0;
    std::optional<int64_t> snoozeUntilMs;
    friend bool operator==(const OptionalPromptState &, const OptionalPromptState &) = default;
};

inline constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// One more prompt for `latest`: snoozed 3 days after the first, 7 after the second, then never.
OptionalPromptState afterOptionalPrompt(const OptionalPromptState &state, const QString &latest, int64_t nowMs);
bool optionalPromptDue(const OptionalPromptState &state, const QString &latest, int64_t nowMs);

std::vector<Announcement> dueAnnouncements(const AppRelease &release, int64_t nowMs, const QString &platform,
                                           const QSet<QString> &seen, const QString &version);

} // namespace vx
