/*
 * Caches one HTTP chain and the API client on top of it, and hands out copies of that client
 * carrying the current policy. Each api() call reads the token and generation and compares them
 * with the values the cache was built from; a difference closes the old client and builds a new
 * chain. Policy changes need no rebuild, as the policy is applied to the copy and to the platform
 * client on every call.
 */
#include "protocol/app_translation_api.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "protocol/admission_identity_client.h"
#include "protocol/upgrade_watch_client.h"

#include <chrono>

namespace vx {

AppTranslationApi::AppTranslationApi(QUrl base, Token token, SessionGeneration sessionGeneration,
                                     PolicyFactory policyFactory, HttpHeaders headers, UpgradeHook onUpgradeRequired,
                                     IdentityHeader identityHeader, MaintenanceNotice &notice,
                                     HttpClientFactory httpClientFactory)
    : _base(std::move(base)), _token(std::move(token)), _sessionGeneration(std::move(sessionGeneration)),
      _policyFactory(std::move(policyFactory)), _headers(std::move(headers)),
      _onUpgradeRequired(std::move(onUpgradeRequired)), _identityHeader(std::move(identityHeader)),
      _httpClientFactory(httpClientFactory ? std::move(httpClientFactory)
                                           : HttpClientFactory([] { return std::make_shared<QtHttpClient>(); })),
      _notice(&notice)
{
}

AppTranslationApi::~AppTranslationApi() = default;

VxApiClient AppTranslationApi::api()
{
    // A missing callback counts as an empty token or generation 0, so the comparison below still
    // works.
    const QString token = _token ? _token() : QString();
    const int64_t generation = _sessionGeneration ? _sessionGeneration() : 0;
    // The generation matters even when the token text is unchanged: the same token under
    // generation 4 instead of 3 still forces a rebuild.
    if (!_client || _builtToken != token || _builtGeneration != generation) {
        invalidate();
        _http = _httpClientFactory();
        // From the inside out: the platform client, network errors, upgrade watch, maintenance
        // watch, and outermost the identity header of window-job submissions.
        std::shared_ptr<HttpClient> chain = _http;
        chain = std::make_shared<NetworkErrorClient>(chain);
        chain = std::make_shared<UpgradeWatchClient>(chain, _onUpgradeRequired);
        // The layer is given the caller's notice object itself, which this class holds only by
        // pointer, so the notice must outlive it.
        chain = std::make_shared<MaintenanceWatchClient>(chain, *_notice);
        chain = std::make_shared<AdmissionIdentityClient>(chain, _base, _identityHeader);
        _client.emplace(_base, _headers, chain, _policyFactory(), token);
        _builtToken = token;
        _builtGeneration = generation;
    }
    const RuntimePolicy policy = _policyFactory();
    // The platform client is shared, so this time-out also reaches client copies handed out
    // earlier.
    _http->setIdleTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(policy.duration(policy::app::apiIdleMs)));
    return _client->withPolicy(policy);
}

void AppTranslationApi::invalidate()
{
    // Closing comes before the reset because copies from api() may still hold the chain; dropping
    // the references alone would not close it for them.
    if (_client)
        _client->close();
    _client.reset();
    _http.reset();
    _builtToken.reset();
    _builtGeneration.reset();
}

} // namespace vx
