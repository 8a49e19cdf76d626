// The service endpoints that sign-in, account, messages, telemetry and the release
// configuration call: one table, each with its token rule and its whole-request time-out.
// Everything here is a constant or a pure function.
#pragma once

#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>

namespace vx {

enum class SessionTokenRule {
    never, // sent without a token
    required, // sent with "Authorization: Bearer <token>"
    whenSignedIn, // with the token when there is one
};

struct ServiceEndpoint {
    const char *method;
    const char *path;
    SessionTokenRule token;
    // The whole-request deadline; 0 means the call sets none.
    int64_t timeoutMs;

    bool hasTimeout() const { return timeoutMs > 0; }
    std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeoutMs); }
};

namespace endpoint {

// Opened in the system browser, never called by our HTTP client.
inline constexpr ServiceEndpoint kAppLoginStart{"GET", "/v1/auth/app-login/start", SessionTokenRule::never, 0};
inline constexpr ServiceEndpoint kAppLoginExchange{"POST", "/v1/auth/app-login/exchange", SessionTokenRule::never,
                                                   30000};
inline constexpr ServiceEndpoint kLogout{"POST", "/v1/auth/logout", SessionTokenRule::required, 0};
inline constexpr ServiceEndpoint kAccount{"GET", "/v1/account", SessionTokenRule::required, 0};
inline constexpr ServiceEndpoint kMessages{"GET", "/v1/messages", SessionTokenRule::never, 15000};
inline constexpr ServiceEndpoint kAccountMessages{"GET", "/v1/account/messages", SessionTokenRule::required, 15000};
inline constexpr ServiceEndpoint kAcquisition{"POST", "/v1/account/acquisition", SessionTokenRule::required, 15000};
inline constexpr ServiceEndpoint kEvents{"POST", "/v1/events", SessionTokenRule::whenSignedIn, 5000};
// Selected by the query parameter kClientConfigSchemaParameter.
inline constexpr ServiceEndpoint kClientConfig{"GET", "/downloads/client-config.json", SessionTokenRule::never, 8000};
inline constexpr char kClientConfigSchemaParameter[] = "schema";

} // namespace endpoint

// The service origin with the endpoint's path (any path or query of the origin is replaced).
QUrl endpointUrl(const QUrl &serviceOrigin, const ServiceEndpoint &endpoint);

} // namespace vx
