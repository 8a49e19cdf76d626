// The service endpoints that sign-in, account, messages, telemetry and the release
// configuration call: one table, each with its token rule and its whole-request time-out; and
// who calls them, the same for every service of the process.
// Everything here but the token getter is a constant or a pure function.
#pragma once

#include "base/http_client.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vx {

enum class SessionTokenRule {
    never, // sent without a token
    required, // sent with "Authorization: Bearer <token>"
    whenSignedIn, // with the token when there is one
};

// The client as every service call names it: where the service is, the fixed client headers,
// the device's installation, the application's version, the platform and form words of the
// event documents, and the session token now (none or empty when signed out).
struct ServiceEndpoint {
    QUrl origin{};
    HttpHeaders clientHeaders{};
    std::optional<QString> installationId{};
    QString version{};
    QString platform{}; // "windows"
    QString form{}; // "desktop"
    std::function<std::optional<QString>()> token{};
};

// One call of the service: its method and path, whether it carries the session token, and its
// whole-request deadline.
struct EndpointRoute {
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
inline constexpr EndpointRoute kAppLoginStart{"GET", "/v1/auth/app-login/start", SessionTokenRule::never, 0};
inline constexpr EndpointRoute kAppLoginExchange{"POST", "/v1/auth/app-login/exchange", SessionTokenRule::never, 30000};
inline constexpr EndpointRoute kLogout{"POST", "/v1/auth/logout", SessionTokenRule::required, 0};
inline constexpr EndpointRoute kAccount{"GET", "/v1/account", SessionTokenRule::required, 0};
inline constexpr EndpointRoute kMessages{"GET", "/v1/messages", SessionTokenRule::never, 15000};
inline constexpr EndpointRoute kAccountMessages{"GET", "/v1/account/messages", SessionTokenRule::required, 15000};
inline constexpr EndpointRoute kAcquisition{"POST", "/v1/account/acquisition", SessionTokenRule::required, 15000};
inline constexpr EndpointRoute kEvents{"POST", "/v1/events", SessionTokenRule::whenSignedIn, 5000};
// Selected by the query parameter kClientConfigSchemaParameter.
inline constexpr EndpointRoute kClientConfig{"GET", "/downloads/client-config.json", SessionTokenRule::never, 8000};
inline constexpr char kClientConfigSchemaParameter[] = "schema";

} // namespace endpoint

// The service origin with the endpoint's path (any path or query of the origin is replaced).
QUrl endpointUrl(const QUrl &serviceOrigin, const EndpointRoute &endpoint);

} // namespace vx
