// The one change-notifying holder of the client configuration published by the service: it
// fetches the configuration in numbered slices, keeps what they deliver, caches each piece in
// the preferences store for the next start, and answers the update, announcement, fix and
// runtime-policy questions of the rest of the application.
// Thread contract: UI thread. Listeners run synchronously inside the notification; a refresh
// asked from a listener joins the refresh in flight instead of starting another.
#pragma once

#include "base/change_notifier.h"
#include "base/clock.h"
#include "base/completer.h"
#include "base/http_client.h"
#include "base/json.h"
#include "protocol/adaptive_prefetch.h"
#include "protocol/client_headers.h"
#include "protocol/runtime_policy.h"
#include "src/release/app_release.h"
#include "src/release/update_fix.h"
#include "src/store/caption_style.h"
#include "src/webconfig/ad_rules.h"
#include "src/webconfig/home_sites.h"
#include "src/webconfig/site_adapt_policy.h"
#include "src/webconfig/site_switches.h"
#include "src/webconfig/web_speed_policy.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

class PreferencesStore;
// Cached configuration documents already parsed (ReleaseService::parseCache).
struct ParsedReleaseCache;

namespace releasekeys {
inline constexpr char kRelease[] = "vx.release.config";
inline constexpr char kWeb[] = "vx.web.config";
inline constexpr char kSites[] = "vx.sites.config";
inline constexpr char kAdRules[] = "vx.adRules.config";
inline constexpr char kSwitches[] = "vx.switches.config";
inline constexpr char kCaptionCapture[] = "vx.caption.capture";
inline constexpr char kMetadataTracks[] = "vx.web.metadata-tracks";
inline constexpr char kMse[] = "vx.mse.config";
inline constexpr char kProtected[] = "vx.protected.config";
inline constexpr char kPromptedLatest[] = "vx.release.promptedLatest";
inline constexpr char kPromptCount[] = "vx.release.promptCount";
inline constexpr char kSnoozeUntil[] = "vx.release.snoozeUntil";
inline constexpr char kSeenAnnouncements[] = "vx.release.seenAnnouncements";
} // namespace releasekeys

inline constexpr char kClientConfigPath[] = "/downloads/client-config.json";
// Configuration documents are small; a larger body is a failed fetch.
inline constexpr int64_t kConfigMaxBodyBytes = 2 * 1024 * 1024;
inline constexpr int64_t kSiteAdaptMaxBytes = 32768;
inline constexpr size_t kMseBufferMaxMembers = 3;

struct ReleaseServiceInputs {
    // The service origin followed by "/downloads/client-config.json" (configAddress()).
    QUrl configUrl;
    // The fixed client headers (clientHeaders(appVersion)); no authorisation.
    HttpHeaders headers;
    // The platform word the release document is keyed by.
    QString platform = QString::fromLatin1(wire::kOperatingSystem);
    QString appVersion;
    // A Windows installation outside the store: its release may come from the "zip" record.
    bool zipInstall = true;
    // The cached documents parsed ahead, off the UI thread (parseCache); a cached value not
    // found here, or changed since, is parsed where it is read.
    std::shared_ptr<const ParsedReleaseCache> parsedCache;
};

class ReleaseService : public ChangeNotifier {
    Q_OBJECT
public:
    // The configuration address of a service origin.
    static QUrl configAddress(const QUrl &serviceBase);

    // Parses the cached documents of `preferences` on a worker: a cached configuration can be
    // megabytes of JSON, and the start must not hold the UI thread for it.
    static QCoro::Task<std::shared_ptr<const ParsedReleaseCache>>
    parseCache(std::shared_ptr<PreferencesStore> preferences);

    // Restores the cached pieces at once; fetches nothing until the first refresh.
    ReleaseService(ReleaseServiceInputs inputs, std::shared_ptr<PreferencesStore> preferences,
                   std::shared_ptr<HttpClient> http, Clock &clock = systemClock(), QObject *parent = nullptr);
    ~ReleaseService() override;

    // Brings the configuration up to date unless the last success is younger than
    // `minInterval` (default: the policy's refresh interval). True when fresh or the root
    // document was fetched; false on a failure or within the back-off after one. Callers while
    // a refresh runs share its answer.
    QCoro::Task<bool> refresh(std::optional<std::chrono::milliseconds> minInterval = std::nullopt);

    // The update questions.
    UpdateNeed need() const;
    bool hasOptionalUpdate() const { return need() == UpdateNeed::optional; }
    std::vector<Announcement> due(int64_t nowMs) const;
    QSet<QString> seenAnnouncements() const;
    OptionalPromptState promptState();
    bool optionalPromptDueAt(int64_t nowMs);
    void markOptionalPrompted(int64_t nowMs);
    std::optional<UpdateFix> fixFor(const QString &code, const std::optional<QString> &source = std::nullopt,
                                    const std::optional<QString> &reason = std::nullopt) const;

    // The API client's upgrade hook: the service refused this version. Lasts for the run.
    void upgradeRequired(const std::optional<QString> &minimumVersion);

    // A fresh copy of the delivered look-ahead limits for a new translation session, while the
    // last fetch succeeded.
    std::optional<AdaptivePrefetch> watchPrefetch() const;
    // Lanes for whole-video preparation: the release's count while the last fetch succeeded.
    int wholeVideoLaneCount() const { return _succeeded ? _release.laneCount : 1; }
    // Every runtime policy of the application is built from this envelope.
    RuntimePolicy runtimePolicy() const;
    const OrderedJson &policyEnvelope() const;

    // Raised by the manual update check while its refresh runs: no optional prompt then.
    void setManualCheck(bool on) { _manualCheck = on; }
    bool manualCheck() const { return _manualCheck; }

    const ReleaseServiceInputs &inputs() const { return _inputs; }
    const AppRelease &release() const { return _release; }
    const std::optional<QString> &minimumVersion() const { return _minimumVersion; }
    bool upgradeFlag() const { return _upgrade; }
    bool succeeded() const { return _succeeded; }
    // Why the last fetch of the root document failed, in a few words of English for logs and
    // tools (empty after a success).
    const QString &lastFailure() const { return _lastFailure; }
    const CaptionPresets &captionPresets() const { return _captionPresets; }

    // The web configuration pieces, kept for a web page runtime.
    const WebSpeedPolicy &webSpeed() const { return _webSpeed; }
    const SiteSwitches &siteSwitches() const { return _switches; }
    const OrderedJson &rawSwitches() const;
    const SiteAdaptPolicy &siteAdapt() const { return _siteAdapt; }
    const AdRules &adRules() const { return _adRules; }
    const QStringList &blockedHosts() const { return _blockedHosts; }
    HomeSites &homeSites() { return _homeSites; }
    ClipShare &clipShare() { return _clipShare; }
    const std::optional<OrderedJson> &mseCapture() const;
    const MseBufferPolicy &mseBuffer() const { return _mseBuffer; }
    const std::optional<OrderedJson> &captionCapture() const;
    const OrderedJson &metadataTrackSites() const;
    const std::optional<OrderedJson> &demoSlowMs() const;

private:
    // The JSON pieces live in the source file, out of this header's includes.
    struct Documents;

    QCoro::Task<void> _run(std::optional<std::chrono::milliseconds> minInterval, Completer<bool> done);
    QCoro::Task<bool> _refreshOnce(std::optional<std::chrono::milliseconds> minInterval);
    QCoro::Task<void> _fetchSlices(int64_t timeoutMs);

    void _restore();
    void _applyRoot(const OrderedJson &document, AppRelease release);
    void _applySites(const OrderedJson &body);
    void _applyMse(const OrderedJson &body, const std::optional<OrderedJson> &workerBody);
    void _applyCaptionCapture(const OrderedJson &body);
    void _applyMetadataTracks(const OrderedJson &body);
    void _applySwitchMembers(const OrderedJson &body, std::initializer_list<const char *> names);
    void _applyLate(const OrderedJson &body);
    void _applyDemo(const OrderedJson &body);

    OrderedJson _withLateFields(const OrderedJson &envelope) const;
    void _useSiteAdapt(SiteAdaptPolicy policy);
    void _storePromptState(const OptionalPromptState &state);
    void _writeCache(const char *key, OrderedJson object);
    void _writeWebConfig();
    void _writeSwitches();
    // The stored object of a cache key when it came from this configuration address.
    std::optional<OrderedJson> _cached(const char *key) const;

    ReleaseServiceInputs _inputs;
    QString _src;
    std::shared_ptr<PreferencesStore> _prefs;
    std::shared_ptr<HttpClient> _http;
    Clock &_clock;

    AppRelease _release;
    std::unique_ptr<Documents> _docs;
    WebSpeedPolicy _webSpeed;
    SiteSwitches _switches;
    SiteAdaptPolicy _siteAdapt;
    AdRules _adRules;
    QStringList _blockedHosts;
    HomeSites _homeSites;
    ClipShare _clipShare;
    CaptionPresets _captionPresets;
    MseBufferPolicy _mseBuffer;

    std::optional<int64_t> _lastSuccessMs; // monotonic
    std::optional<int64_t> _lastFailureMs; // monotonic
    std::optional<Completer<bool>> _inFlight;
    bool _upgrade = false;
    std::optional<QString> _minimumVersion;
    bool _succeeded = false;
    QString _lastFailure;
    bool _manualCheck = false;
};

} // namespace vx
