// The sign-in side of the fake service: the browser start page redirects to the loopback
// callback with a code and the state, the exchange checks the PKCE verifier against the
// challenge it was given and answers a token, the account and sign-out record what reaches
// them. Each route can be told to fail (400 with a code, 500, a stall, a body that is not JSON).
// Thread contract: the FakeService's thread.
#pragma once

#include "tests/support/fake_service.h"

#include <QString>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace vx::test {

enum class AuthFault {
    none,
    rejected, // 400 {"error": <code>}
    serverError, // 500 {"error": "server_error"}
    stall, // accepts the request and never answers
    notJson, // 200 with an HTML body
    unauthorized, // 401 (account only: the token is no longer accepted)
};

struct FakeAuthScript {
    AuthFault start = AuthFault::none;
    AuthFault exchange = AuthFault::none;
    AuthFault account = AuthFault::none;
    AuthFault logout = AuthFault::none;
    QString errorCode = QStringLiteral("app_login_invalid");
    // The account document's e-mail address (none: no "account" member).
    std::optional<QString> email = QStringLiteral("reader@example.com");
    // Delay of every account reply (real time), to hold a refresh in flight.
    int accountDelayMs = 0;
    // The exchange answers 200 with an object without "token".
    bool exchangeWithoutToken = false;
    // The account's "acquisition" member as JSON text (empty: no member). The acquisition route
    // updates it: a save stores the answer, a save or a skip clears "promptPending".
    QByteArray acquisition = QByteArrayLiteral("{\"source\":\"friend\",\"promptPending\":false}");
};

struct FakeLoginStart {
    QString state;
    QString challenge;
    QString redirect;
    QString code;
};

class FakeAuthRoutes {
public:
    // Installs the five routes on `service` (start, exchange, account, sign-out, and POST
    // /v1/account/acquisition: "present" answers "showPrompt" = the pending flag; a request
    // without a live token is refused 401; queued replies on the route come first).
    explicit FakeAuthRoutes(FakeService &service);

    FakeAuthScript script;

    const std::vector<FakeLoginStart> &starts() const { return _starts; }
    // Exchanges that got a token, and every exchange body received.
    int tokensIssued() const { return _issued; }
    const std::vector<QByteArray> &exchangeBodies() const { return _exchangeBodies; }
    // The Authorization values that reached the account and sign-out routes.
    const std::vector<QByteArray> &accountAuthorizations() const { return _accountAuthorizations; }
    const std::vector<QByteArray> &logoutAuthorizations() const { return _logoutAuthorizations; }
    bool isLive(const QString &token) const { return _live.count(token) > 0; }
    // A token the service accepts, as if a sign-in had produced it.
    QString issueToken();

private:
    FakeReply faultReply(AuthFault fault) const;

    FakeService &_service;
    std::vector<FakeLoginStart> _starts;
    std::map<QString, FakeLoginStart> _pending; // by code
    std::set<QString> _live;
    std::vector<QByteArray> _exchangeBodies;
    std::vector<QByteArray> _accountAuthorizations;
    std::vector<QByteArray> _logoutAuthorizations;
    int _issued = 0;
    int _serial = 0;
};

// Reads {"start": "rejected", "exchange": "serverError", "account": "stall", "logout": "none",
// "errorCode": "...", "email": "..." | null, "accountDelayMs": 0} into a script; unknown
// words leave the default.
FakeAuthScript authScriptFromJson(const QByteArray &json);

} // namespace vx::test
