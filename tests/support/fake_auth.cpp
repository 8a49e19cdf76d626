/*
 * Plays the service's side of a sign-in by installing route handlers that share one object's
 * state. A start request leaves a pending code, the exchange spends that code and turns it into a
 * live token, and the account, acquisition and sign-out routes look tokens up in the same live
 * set. The public script is read on every request, so a test can change faults and account data
 * between calls, and the acquisition route writes its result back into it. The handlers capture
 * this, so the object must stay in place for as long as the service can call them.
 */
#include "tests/support/fake_auth.h"

#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace vx::test {

namespace {

// Long enough that the client's own deadline always comes first.
constexpr int kStallMs = 3600 * 1000;

QByteArray jsonBody(const nlohmann::json &value)
{
    return QByteArray::fromStdString(value.dump());
}

// A SHA-256 digest is 32 bytes, which Base64 writes as 44 characters including one "="; without
// the padding 43 remain, the length the start route insists on.
QString challengeOf(const QString &verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The port is not checked, so a client may listen on whichever one it got. A redirect with its own
// query is refused; the start route's setQuery() would replace that query anyway.
bool isLoopbackRedirect(const QString &redirect)
{
    const QUrl url(redirect, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("http")
        && (url.host() == QLatin1String("localhost") || url.host() == QLatin1String("127.0.0.1"))
        && url.path() == QLatin1String("/auth") && !url.hasQuery();
}

// 7 is the length of "Bearer ", matched with its exact case. Anything else gives an empty string,
// which is never a live token because issued ones start with "tok-".
QString tokenOf(const RecordedRequest &request)
{
    const QByteArray value = request.header("Authorization");
    return value.startsWith("Bearer ") ? QString::fromUtf8(value.mid(7)) : QString();
}

} // namespace

FakeAuthRoutes::FakeAuthRoutes(FakeService &service) : _service(service)
{
    _service.setHandler("GET", QStringLiteral("/v1/auth/app-login/start"), [this](const RecordedRequest &request) {
        // A scripted fault returns before anything is recorded, so a failed start adds nothing to
        // starts() and leaves no pending code.
        if (script.start != AuthFault::none)
            return faultReply(script.start);
        FakeLoginStart start;
        // FullyDecoded matters because the default decoding can leave some percent escapes in
        // place, and the state is later compared with the plain text in the exchange body.
        start.state = request.query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
        start.challenge = request.query.queryItemValue(QStringLiteral("challenge"), QUrl::FullyDecoded);
        start.redirect = request.query.queryItemValue(QStringLiteral("redirect"), QUrl::FullyDecoded);
        if (start.state.isEmpty() || start.challenge.size() != 43 || !isLoopbackRedirect(start.redirect))
            return FakeReply::json(400, jsonBody({{"error", "app_login_invalid"}}));
        // The counter is shared with issueToken(): a first start gives "code-1", and the token
        // from its exchange then begins with "tok-2-".
        start.code = QStringLiteral("code-%1").arg(++_serial);
        _starts.push_back(start);
        _pending[start.code] = start;
        QUrl target(start.redirect);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("code"), start.code);
        query.addQueryItem(QStringLiteral("state"), start.state);
        target.setQuery(query);
        FakeReply reply = FakeReply::text(302, QByteArray());
        reply.headers.emplace_back("Location", target.toString(QUrl::FullyEncoded).toUtf8());
        return reply;
    });
    _service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"), [this](const RecordedRequest &request) {
        // Recorded before the fault check, so refused and failed exchanges are listed too.
        _exchangeBodies.push_back(request.body);
        if (script.exchange != AuthFault::none)
            return faultReply(script.exchange);
        // With exceptions turned off, bad JSON yields a discarded value. That is not an object, so
        // it falls into the 400 below.
        const auto body = nlohmann::json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("state")
            || !body["state"].is_string() || !body.contains("verifier") || !body["verifier"].is_string())
            return FakeReply::json(400, jsonBody({{"error", "app_login_invalid"}}));
        const QString code = QString::fromStdString(body["code"].get<std::string>());
        const auto found = _pending.find(code);
        if (found == _pending.end())
            return FakeReply::json(400, jsonBody({{"error", "app_login_invalid"}}));
        // Copied, because the erase below invalidates the iterator and the state and challenge are
        // still needed.
        const FakeLoginStart start = found->second;
        // A code is good for one exchange, right or wrong.
        _pending.erase(found);
        if (start.state != QString::fromStdString(body["state"].get<std::string>())
            || start.challenge != challengeOf(QString::fromStdString(body["verifier"].get<std::string>())))
            return FakeReply::json(400, jsonBody({{"error", "app_login_invalid"}}));
        // By now the code is spent, but no token is issued and tokensIssued() does not change.
        if (script.exchangeWithoutToken)
            return FakeReply::json(200, jsonBody({{"user", "reader"}}));
        return FakeReply::json(200, jsonBody({{"token", issueToken().toStdString()}}));
    });
    _service.setHandler("GET", QStringLiteral("/v1/account"), [this](const RecordedRequest &request) {
        _accountAuthorizations.push_back(request.header("Authorization"));
        FakeReply reply;
        // A fault wins over the token check: a scripted 401 is sent even for a live token, and
        // that token stays live.
        if (script.account != AuthFault::none) {
            reply = faultReply(script.account);
        } else if (!isLive(tokenOf(request))) {
            reply = FakeReply::json(401, jsonBody({{"error", "unauthorized"}}));
        } else {
            nlohmann::json document = nlohmann::json::object();
            if (script.email)
                document["account"] = {{"email", script.email->toStdString()}};
            if (!script.acquisition.isEmpty())
                document["acquisition"] = nlohmann::json::parse(script.acquisition.toStdString(), nullptr, false);
            reply = FakeReply::json(200, jsonBody(document));
        }
        // A stall keeps its own, longer delay. The other replies, 401s included, take the scripted
        // one.
        if (reply.delayMs == 0)
            reply.delayMs = script.accountDelayMs;
        return reply;
    });
    _service.setHandler("POST", QStringLiteral("/v1/account/acquisition"), [this](const RecordedRequest &request) {
        if (!isLive(tokenOf(request)))
            return FakeReply::json(401, jsonBody({{"error", "unauthorized"}}));
        const auto body = nlohmann::json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object() || !body.contains("action") || !body["action"].is_string())
            return FakeReply::json(400, jsonBody({{"ok", false}, {"error", "invalid"}}));
        nlohmann::json state = script.acquisition.isEmpty()
            ? nlohmann::json::object()
            : nlohmann::json::parse(script.acquisition.toStdString(), nullptr, false);
        // Stored text that does not parse, or is not an object, counts as an empty state.
        if (!state.is_object())
            state = nlohmann::json::object();
        const std::string action = body["action"].get<std::string>();
        nlohmann::json reply = {{"ok", true}};
        if (action == "present") {
            // A missing flag reads as false. Presenting does not clear it, so asking again gives
            // the same answer until a save or a skip.
            reply["showPrompt"] = state.value("promptPending", false) == true;
        } else if (action == "save") {
            // Keys absent from the request keep their stored values: saving only a detail over the
            // default state leaves source as "friend".
            for (const char *key : {"source", "detail", "wanted"})
                if (body.contains(key))
                    state[key] = body[key];
            state["promptPending"] = false;
        } else if (action == "skip") {
            state["promptPending"] = false;
        } else {
            // Returns before the write-back, so an unknown action leaves the script untouched.
            return FakeReply::json(400, jsonBody({{"ok", false}, {"error", "invalid"}}));
        }
        // The next account reply shows this state. Even "present" rewrites the text: keys come out
        // sorted, and an empty script becomes "{}", after which the account document does have an
        // "acquisition" member.
        script.acquisition = QByteArray::fromStdString(state.dump());
        reply["acquisition"] = state;
        return FakeReply::json(200, jsonBody(reply));
    });
    _service.setHandler("POST", QStringLiteral("/v1/auth/logout"), [this](const RecordedRequest &request) {
        _logoutAuthorizations.push_back(request.header("Authorization"));
        // A failed sign-out returns before the erase, so the token remains live.
        if (script.logout != AuthFault::none)
            return faultReply(script.logout);
        // Erasing an unknown or empty token does nothing, and the reply is still 200.
        _live.erase(tokenOf(request));
        return FakeReply::json(200, QByteArrayLiteral("{}"));
    });
}

// Tokens depend only on the counter, so the same order of calls gives the same tokens, and the
// serial keeps them distinct. Direct calls from a test also count in tokensIssued().
QString FakeAuthRoutes::issueToken()
{
    const int serial = ++_serial;
    const QString token
        = QStringLiteral("tok-%1-%2")
              .arg(serial)
              .arg(QString::fromLatin1(
                  QCryptographicHash::hash(QByteArray::number(serial), QCryptographicHash::Sha1).toHex().left(12)));
    _live.insert(token);
    ++_issued;
    return token;
}

FakeReply FakeAuthRoutes::faultReply(AuthFault fault) const
{
    switch (fault) {
    case AuthFault::rejected:
        return FakeReply::json(400, jsonBody({{"error", script.errorCode.toStdString()}}));
    case AuthFault::serverError:
        return FakeReply::json(500, jsonBody({{"error", "server_error"}}));
    case AuthFault::stall: {
        FakeReply reply = FakeReply::json(200, QByteArrayLiteral("{}"));
        // The reply does exist, but is held back for 3,600,000 ms, one hour.
        reply.delayMs = kStallMs;
        return reply;
    }
    case AuthFault::notJson:
        return FakeReply::text(200, QByteArrayLiteral("<html><body>maintenance</body></html>"));
    case AuthFault::unauthorized:
        return FakeReply::json(401, jsonBody({{"error", "unauthorized"}}));
    case AuthFault::none:
        break;
    }
    return FakeReply::json(200, QByteArrayLiteral("{}"));
}

// Starts from the defaults and overrides only members of the expected type, so bad JSON or a
// non-object gives the default script. exchangeWithoutToken is not read here and has to be set in
// code.
FakeAuthScript authScriptFromJson(const QByteArray &json)
{
    FakeAuthScript script;
    const auto spec = nlohmann::json::parse(json.toStdString(), nullptr, false);
    if (!spec.is_object())
        return script;
    // Words are case-sensitive; a missing, non-string or unknown one returns the fallback, which
    // is the script's current value.
    auto fault = [&spec](const char *name, AuthFault fallback) {
        if (!spec.contains(name) || !spec[name].is_string())
            return fallback;
        const std::string word = spec[name].get<std::string>();
        if (word == "rejected")
            return AuthFault::rejected;
        if (word == "serverError")
            return AuthFault::serverError;
        if (word == "stall")
            return AuthFault::stall;
        if (word == "notJson")
            return AuthFault::notJson;
        if (word == "unauthorized")
            return AuthFault::unauthorized;
        if (word == "none")
            return AuthFault::none;
        return fallback;
    };
    script.start = fault("start", script.start);
    script.exchange = fault("exchange", script.exchange);
    script.account = fault("account", script.account);
    script.logout = fault("logout", script.logout);
    if (spec.contains("errorCode") && spec["errorCode"].is_string())
        script.errorCode = QString::fromStdString(spec["errorCode"].get<std::string>());
    // Absent and null differ: absent keeps the default address, while null removes the "account"
    // member from the reply.
    if (spec.contains("email")) {
        if (spec["email"].is_string())
            script.email = QString::fromStdString(spec["email"].get<std::string>());
        else if (spec["email"].is_null())
            script.email.reset();
    }
    // Null clears the text, so the account reply has no such member; an object is stored as its
    // JSON text and other types are ignored.
    if (spec.contains("acquisition")) {
        if (spec["acquisition"].is_object())
            script.acquisition = QByteArray::fromStdString(spec["acquisition"].dump());
        else if (spec["acquisition"].is_null())
            script.acquisition.clear();
    }
    // A fraction such as 1.5 or a quoted number is not an integer here and leaves the delay at 0.
    if (spec.contains("accountDelayMs") && spec["accountDelayMs"].is_number_integer())
        script.accountDelayMs = spec["accountDelayMs"].get<int>();
    return script;
}

} // namespace vx::test
