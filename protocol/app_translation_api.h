// The application's holder of the translation-service client: builds the HTTP chain (identity
// header, maintenance watch, upgrade watch, network errors, the platform client) and the client
// over it on first use, rebuilds both when the session token or the session generation
// changes, and applies the current runtime policy (and its HTTP idle time-out) on every use.
// Thread contract: UI thread.
#pragma once

#include "base/http_client.h"
#include "protocol/maintenance.h"
#include "protocol/runtime_policy.h"
#include "protocol/vx_api_client.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

class QtHttpClient;

class AppTranslationApi {
public:
    using Token = std::function<QString()>;
    using SessionGeneration = std::function<int64_t()>;
    using PolicyFactory = std::function<RuntimePolicy()>;
    using UpgradeHook = std::function<void(const std::optional<QString> &minVersion)>;
    using IdentityHeader = std::function<std::optional<QString>()>;
    // Makes the platform client at the bottom of the chain (a QtHttpClient, which follows the
    // application's proxy rule).
    using HttpClientFactory = std::function<std::shared_ptr<QtHttpClient>()>;

    AppTranslationApi(QUrl base, Token token, SessionGeneration sessionGeneration, PolicyFactory policyFactory,
                      HttpHeaders headers, UpgradeHook onUpgradeRequired, IdentityHeader identityHeader,
                      MaintenanceNotice &notice, HttpClientFactory httpClientFactory = {});
    ~AppTranslationApi();

    // A client ready for use under the current policy. Copies share the cached chain and never
    // close it.
    VxApiClient api();
    // Closes the cached client with its chain and forgets it; the next api() builds afresh.
    void invalidate();

    // The platform client under the cached chain (none before the first api() or after
    // invalidate()).
    std::shared_ptr<QtHttpClient> httpClient() const { return _http; }

private:
    QUrl _base;
    Token _token;
    SessionGeneration _sessionGeneration;
    PolicyFactory _policyFactory;
    HttpHeaders _headers;
    UpgradeHook _onUpgradeRequired;
    IdentityHeader _identityHeader;
    HttpClientFactory _httpClientFactory;
    MaintenanceNotice *_notice;

    std::optional<VxApiClient> _client;
    std::shared_ptr<QtHttpClient> _http;
    std::optional<QString> _builtToken;
    std::optional<int64_t> _builtGeneration;
};

} // namespace vx
