/*
 * Keeps the session of one service origin: it signs in through the browser, stores the token,
 * reads the account and signs out. login() starts runLogin, which drives _login through the
 * loopback listener, the code exchange, _saveToken and refreshAccount. Coroutines here can resume
 * after the user has signed out or the service is destroyed, so they hold a QPointer to the
 * service and compare `_sessionEpoch` with the value they started with. Signing in and signing out
 * both raise that epoch, which makes older work drop its result. `_currentAttempt` does the same
 * for one browser round trip, and `_persistChain` carries the token's writes and removals.
 */
#include "src/auth/auth_service.h"

#include "base/error_type_name.h"

#include "base/http_send.h"
#include "base/json.h"
#include "base/network_error_client.h"
#include "base/platform_error.h"
#include "base/qt_http_client.h"
#include "base/spawn.h"
#include "base/with_timeout.h"
#include "platform/secure_store/secure_store.h"
#include "protocol/client_headers.h"
#include "protocol/maintenance.h"
#include "src/telemetry/service_endpoints.h"

#include <QDebug>

#include <nlohmann/json.hpp>

#include <array>

namespace vx {

namespace {

// knownLoginErrorCode passes only these codes on and turns other text into "other", so text from a
// reply never reaches `_serverError` unfiltered.
constexpr std::array<const char *, 10> kKnownLoginErrors = {"native_login_invalid",     "native_login_not_configured",
                                                            "session_changed",          "account_banned",
                                                            "apple_email_conflict",     "apple_refresh_missing",
                                                            "apple_revocation_pending", "app_login_invalid",
                                                            "origin_invalid",           "rate_limited"};

std::shared_ptr<HttpClient> defaultClient(MaintenanceNotice &holder)
{
    return std::make_shared<MaintenanceWatchClient>(
        std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), holder);
}

} // namespace

QString originText(const QUrl &origin)
{
    QString text = origin.scheme().toLower() + QStringLiteral("://") + origin.host(QUrl::FullyEncoded).toLower();
    const int port = origin.port();
    // A scheme other than http or https has no standard port here, so an explicit port stays in
    // the text.
    const int standard = origin.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443
        : origin.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0                 ? 80
                                                                                                   : -1;
    if (port >= 0 && port != standard)
        text += QLatin1Char(':') + QString::number(port);
    return text;
}

// The built-in origin uses the plain key; another origin gets its text appended in URL-safe
// Base64. A token saved for one origin is therefore never read for another.
QString tokenStorageKey(const QUrl &origin, const QUrl &builtInOrigin)
{
    const QString text = originText(origin);
    if (text == originText(builtInOrigin))
        return QString::fromLatin1(kTokenStorageKey);
    return QString::fromLatin1(kTokenStorageKey) + QLatin1Char('.')
        + QString::fromLatin1(text.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

QString knownLoginErrorCode(const QString &code)
{
    for (const char *known : kKnownLoginErrors) {
        if (code == QLatin1String(known))
            return code;
    }
    return QStringLiteral("other");
}

// Members are initialised in the order the class declares them, whatever the order here. `_http`
// needs `_ownMaintenance` ready and must read `options` before `_options` moves from it. An own
// maintenance notice is made only when the caller gives neither a client nor a notice, which is
// the one case where it is dereferenced.
AuthService::AuthService(QUrl origin, HttpHeaders clientHeaders, AuthServiceOptions options, QObject *parent)
    : ChangeNotifier(parent)
    , _origin(std::move(origin))
    , _clientHeaders(std::move(clientHeaders))
    , _ownMaintenance(options.http || options.maintenance ? nullptr : std::make_unique<MaintenanceNotice>())
    , _store(options.store ? options.store : std::make_shared<KeychainSecureStore>())
    , _http(options.http ? options.http : defaultClient(options.maintenance ? *options.maintenance : *_ownMaintenance))
    , _options(std::move(options))
    , _loopback(_options.loopback ? _options.loopback : &desktopLogin())
{
    // The listener decides where the browser comes back: "http://localhost:47823/auth".
    _redirect = loginRedirect(_loopback->config().port, _loopback->config().path);
    // Reads `_options`, since the parameter has been moved from by now.
    _storageKey = tokenStorageKey(_origin, _options.builtInOrigin.value_or(serviceBaseUrlFrom(QString())));
}

AuthService::~AuthService() = default;

void AuthService::step(const QString &name, const MetricProps &props)
{
    if (!_stepHook)
        return;
    // An exception from the hook is reported and goes no further, so an observer cannot break a
    // sign-in.
    try {
        _stepHook(name, props);
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
}

void AuthService::onLoginStep(StepHook hook)
{
    _stepHook = std::move(hook);
    // The listener may be the shared desktopLogin() and outlive this service, so its callback must
    // not rely on a raw `this`.
    QPointer<AuthService> self(this);
    _loopback->setOnStep([self](const QString &name, const MetricProps &props) {
        if (self)
            self->step(QStringLiteral("loopback_") + name, props);
    });
}

HttpHeaders AuthService::headersWithToken(const QString &token) const
{
    HttpHeaders headers = _clientHeaders;
    headers.set("Authorization", "Bearer " + token.toUtf8());
    return headers;
}

// --- session ---------------------------------------------------------------------------------

QCoro::Task<void> AuthService::load()
{
    QPointer<AuthService> self(this);
    // Taken before the keyring is asked. If a sign-in or sign-out starts during the read, the
    // epoch differs afterwards and the stored token is ignored, so it cannot replace a newer
    // session.
    const int64_t epoch = _sessionEpoch;
    std::optional<QString> stored;
    try {
        stored = co_await _store->read(_storageKey);
    } catch (const std::exception &error) {
        // The user signs in again; nothing else depends on the old session.
        qWarning("sign-in: the stored session could not be read (%s)", error.what());
    }
    if (!self || _sessionEpoch != epoch)
        co_return;
    _token = stored;
    // The token is in place before the account is asked for, because refreshAccount returns at
    // once without one. A 401 there signs out again.
    if (_token)
        co_await refreshAccount();
    if (self)
        notifyChanged();
}

// Writes or removes the stored token through `_persistChain`. The epoch is compared when the job
// runs, not when it is queued: a write queued at epoch 5 is skipped once logout() has moved the
// epoch to 7. The call still ends normally then, so _saveToken checks the epoch again itself.
QCoro::Task<void> AuthService::_persist(std::optional<QString> token, int64_t epoch)
{
    QPointer<AuthService> self(this);
    std::shared_ptr<SecureStore> store = _store;
    const QString key = _storageKey;
    // The store and key are captured by value, so a removal can still run after the service is
    // gone.
    auto job = [self, store, key, token, epoch]() -> QCoro::Task<void> {
        if (!token) {
            co_await store->remove(key);
            co_return;
        }
        // A write queued for an older session never lands.
        if (!self || self->_sessionEpoch != epoch)
            co_return;
        co_await store->write(key, *token);
    };
    co_await _persistChain.run(std::move(job));
}

void AuthService::_sessionChanged()
{
    // The count goes up before the callback runs, so the callback already sees the new value.
    _sessionChanges.setValue(_sessionChanges.value() + 1);
    if (_onSessionChanged) {
        try {
            _onSessionChanged();
        } catch (...) {
            reportSpawnError(std::current_exception());
        }
    }
}

// Ends the session in memory without waiting for anything. Raising the epoch first makes replies
// still under way for the old token count as outdated.
void AuthService::_signOutHere()
{
    _sessionEpoch += 1;
    _token.reset();
    _account.reset();
    _accountRefreshedAt.reset();
    _accountStale = false;
    _sessionChanged();
    // Every screen learns of it now: the keyring may take seconds to answer, and a user who
    // signed out must not see a signed-in window meanwhile.
    notifyChanged();
}

// Does not pass storage errors on, so callers can await it as the last step of a sign-out.
QCoro::Task<void> AuthService::_forgetStoredToken()
{
    try {
        co_await _persist(std::nullopt, _sessionEpoch);
    } catch (...) {
        // Signed out here all the same; the stale entry is the error reporter's to tell.
        reportSpawnError(std::current_exception());
    }
}

QCoro::Task<void> AuthService::_clear()
{
    _signOutHere();
    co_await _forgetStoredToken();
}

// Takes the token as a value because `_token` is often already cleared, or was never set, when
// this runs. Failures are swallowed, so the caller's own result stands.
QCoro::Task<void> AuthService::_revoke(QString token)
{
    HttpRequest request;
    request.method = endpoint::kLogout.method;
    request.url = endpointUrl(_origin, endpoint::kLogout);
    request.headers = headersWithToken(token);
    request.redirects = RedirectRule::Manual;
    SendOptions options;
    options.deadline = _options.revokeTimeout;
    options.maxBodyBytes = 64 * 1024;
    try {
        co_await sendRequest(_http, std::move(request), options);
    } catch (...) {
        // The session is gone here already; the service lets an unrevoked token expire.
    }
}

QCoro::Task<void> AuthService::logout()
{
    _sessionEpoch += 1;
    // Ends the sign-in under way: _login finds its attempt gone, and a new login() no longer joins
    // the old one. runLogin holds its own completer, so earlier callers still get an outcome.
    _currentAttempt.reset();
    _runningLogin.reset();
    spawn(_loopback->cancel());
    // Copied before _signOutHere clears it; the service needs it for the revocation below.
    const std::optional<QString> token = _token;
    _sessionRefused = false;
    _signOutHere();
    // The keyring and the service are asked side by side: neither waits for the other.
    QCoro::Task<void> forgetting = _forgetStoredToken();
    if (token)
        co_await _revoke(*token);
    // A QCoro task starts running when it is called, so the removal has been under way since
    // before the revocation. It is awaited last so that logout ends after both.
    co_await std::move(forgetting);
}

void AuthService::cancelLogin()
{
    if (!_currentAttempt)
        return;
    // Cleared before the listener is cancelled, so an address that still arrives is no longer
    // taken as current by _login.
    _currentAttempt.reset();
    _runningLogin.reset();
    notifyChanged();
    spawn(_loopback->cancel());
}

// --- account -----------------------------------------------------------------------------------

QCoro::Task<void> AuthService::refreshAccount()
{
    QPointer<AuthService> self(this);
    const int64_t epoch = _sessionEpoch;
    const std::optional<QString> token = _token;
    if (!token)
        co_return;
    // Numbers the requests so that late replies cannot overwrite newer ones: if request 2 is
    // answered first, `_accountAppliedSeq` becomes 2 and the reply to request 1 is dropped.
    const int64_t sequence = ++_accountRequestSeq;
    HttpRequest request;
    request.method = endpoint::kAccount.method;
    request.url = endpointUrl(_origin, endpoint::kAccount);
    request.headers = headersWithToken(*token);
    SendOptions options;
    options.deadline = _options.accountTimeout;
    bool failed = false;
    HttpResponse response;
    try {
        response = co_await sendRequest(_http, std::move(request), options);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    // A reply counts only for the token and epoch it was asked with. Otherwise a 401 meant for an
    // old token would end a new session.
    const bool current = _token == token && _sessionEpoch == epoch;
    if (!failed) {
        if (!current)
            co_return;
        if (sequence < _accountAppliedSeq)
            co_return;
        _accountAppliedSeq = sequence;
        // The token is no longer accepted, so the session ends here and the stored copy is
        // removed. _revoke is not called for it.
        if (response.status == 401) {
            _signOutHere();
            _sessionRefused = true;
            Q_EMIT sessionRefused();
            co_await _forgetStoredToken();
            co_return;
        }
        if (response.status == 200) {
            try {
                // The assignment happens only after parsing succeeds. A reply that does not read
                // leaves the earlier account in place and goes on to the stale mark below.
                _account = AccountInfo::fromJson(parseJson(response.body));
                _accountRefreshedAt = QDateTime::currentDateTime();
                _accountStale = false;
                notifyChanged();
                co_return;
            } catch (...) {
                failed = true;
            }
        } else {
            // Other statuses, such as 503, say nothing about the session: token and account stay,
            // and the account is only marked as possibly old.
            _accountStale = true;
            notifyChanged();
            co_return;
        }
    }
    // No answer in time, no connection, or a reply that does not read: the account shown may
    // be old.
    if (_token == token && _sessionEpoch == epoch)
        _accountStale = true;
    notifyChanged();
}

// --- sign-in -----------------------------------------------------------------------------------

QCoro::Task<LoginOutcome> AuthService::login()
{
    // A second call during a sign-in joins it and gets the same outcome, so only one browser round
    // trip is started.
    if (_runningLogin) {
        // Named before the await: the future is not built inside the awaited expression.
        CompleterFuture<LoginOutcome> shared = _runningLogin->future();
        co_return co_await shared;
    }
    Completer<LoginOutcome> outcome;
    _runningLogin = outcome;
    // Tells sign-ins apart after a cancel: when sign-in 1 ends while 2 is running, the ids differ
    // and `_runningLogin` stays with 2.
    const int64_t id = ++_runningLoginId;
    // Details of the previous sign-in are dropped, so what is read after this one cannot stem from
    // an earlier failure.
    _loopbackCancelled.reset();
    _loginFailure.reset();
    _failStep.reset();
    _serverError.reset();
    _loginFlow.reset();
    spawn(runLogin(outcome, id));
    // Taken from the local completer, because runLogin may already have finished and cleared
    // `_runningLogin`.
    CompleterFuture<LoginOutcome> pending = outcome.future();
    co_return co_await pending;
}

QCoro::Task<LoginOutcome> AuthService::runLogin(Completer<LoginOutcome> outcome, int64_t id)
{
    QPointer<AuthService> self(this);
    QElapsedTimer stopwatch;
    stopwatch.start();
    // Also the outcome if an exception escapes _login, which is then reported.
    LoginOutcome result = LoginOutcome::cancelled;
    try {
        result = co_await _login();
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
    if (self) {
        _lastLoginMs = stopwatch.elapsed();
        if (_onLoginOutcome) {
            try {
                _onLoginOutcome(result);
            } catch (...) {
                reportSpawnError(std::current_exception());
            }
        }
        // Cleared only when it still holds this sign-in's outcome.
        if (_runningLogin && _runningLoginId == id)
            _runningLogin.reset();
    }
    // Completed even when the service is gone, so that waiting callers are not left hanging. It
    // comes after `_runningLogin` is cleared, so a caller that resumes and signs in again starts
    // afresh.
    outcome.complete(result);
    co_return result;
}

// Compares before clearing, so a sign-in that ends late cannot wipe the attempt of the one that
// replaced it.
void AuthService::clearAttempt(const LoginAttempt &attempt)
{
    if (_currentAttempt && *_currentAttempt == attempt)
        _currentAttempt.reset();
}

QCoro::Task<QString> AuthService::_systemAuthenticate(QString startAddress)
{
    QPointer<AuthService> self(this);
    QString address = co_await _loopback->authenticate(startAddress);
    if (self && _options.focusWindow) {
        // Brings the application forward once the browser has come back. A failure to do so is
        // ignored, as the address is already in hand.
        try {
            _options.focusWindow();
        } catch (...) {}
    }
    co_return address;
}

void AuthService::_rejected(int64_t epoch, const QString &stepName, const std::optional<QByteArray> &replyBody)
{
    // A sign-in that has been replaced must not write its details over those of the newer one.
    if (_sessionEpoch != epoch)
        return;
    _failStep = stepName;
    _serverError.reset();
    if (!replyBody)
        return;
    // A body that is not JSON, or has no text under "error", leaves the server error empty.
    if (const auto body = tryParseJson(*replyBody)) {
        if (const auto code = jsonString(*body, "error"))
            _serverError = knownLoginErrorCode(*code);
    }
}

LoginOutcome AuthService::_failed(std::exception_ptr error, int64_t epoch)
{
    // The user has signed out or started anew, so the error no longer matters and no failure kind
    // is recorded.
    if (_sessionEpoch != epoch)
        return LoginOutcome::cancelled;
    LoginFailure kind = LoginFailure::unknown;
    // Rethrowing lets the handlers sort the error by type; they are tried from top to bottom, and
    // an unlisted type ends as unknown. Status 503 gives http5xx, and a status below 500 gives
    // http4xx.
    try {
        std::rethrow_exception(error);
    } catch (const LoginHttpFailure &failure) {
        kind = failure.status >= 500 ? LoginFailure::http5xx : LoginFailure::http4xx;
    } catch (const HttpDeadlineExceeded &) {
        kind = LoginFailure::timeout;
    } catch (const TimeoutError &) {
        kind = LoginFailure::timeout;
    } catch (const HttpTransportError &) {
        kind = LoginFailure::network;
    } catch (const HttpIoError &) {
        kind = LoginFailure::network;
    } catch (const HttpAborted &) {
        kind = LoginFailure::network;
    } catch (const HttpBodyTooLarge &) {
        kind = LoginFailure::badResponse;
    } catch (const JsonParseError &) {
        kind = LoginFailure::badResponse;
    } catch (const LoginReplyFormatError &) {
        kind = LoginFailure::badResponse;
    } catch (const PlatformChannelError &failure) {
        kind = failure.code() == QLatin1String("busy") ? LoginFailure::platformBusy : LoginFailure::platform;
    } catch (const LoginStorageFailure &) {
        kind = LoginFailure::storage;
    } catch (...) {
        kind = LoginFailure::unknown;
    }
    _loginFailure = kind;
    return LoginOutcome::failed;
}

QCoro::Task<bool> AuthService::_saveToken(QString token, int64_t epoch)
{
    QPointer<AuthService> self(this);
    // Carries the failure out of the handler, because C++ does not allow co_await inside a catch
    // block and the revocation has to be awaited.
    bool stored = true;
    try {
        co_await _persist(token, epoch);
    } catch (...) {
        stored = false;
    }
    if (!stored) {
        // A token that could not be stored is given back to the service, and the sign-in fails
        // with a storage error.
        if (self)
            co_await _revoke(token);
        throw LoginStorageFailure();
    }
    // False tells _login that the session moved on during the write; _login then revokes the
    // token.
    if (!self || _sessionEpoch != epoch)
        co_return false;
    // Set only after the store has accepted the write, so a session that appears signed in can be
    // restored by load() at the next start.
    _token = token;
    _sessionRefused = false;
    _sessionChanged();
    co_return true;
}

QCoro::Task<LoginOutcome> AuthService::_login()
{
    QPointer<AuthService> self(this);
    const LoginAttempt attempt = LoginAttempt::create(_redirect);
    // From here on, account replies and stored-token reads begun earlier are outdated.
    _sessionEpoch += 1;
    const int64_t epoch = _sessionEpoch;
    _currentAttempt = attempt;
    notifyChanged();

    // Common ending: forgets this attempt if it is still the current one, tells the listeners and
    // passes the outcome through. It does nothing else once the service is gone.
    auto finish = [&](LoginOutcome outcome) {
        if (self) {
            clearAttempt(attempt);
            notifyChanged();
        }
        return outcome;
    };

    try {
        _loginFlow = QStringLiteral("web");
        step(QStringLiteral("authenticate"));
        QString address;
        try {
            auto authenticating = _systemAuthenticate(attempt.startUrl(_origin).toString(QUrl::FullyEncoded));
            address = co_await std::move(authenticating);
        } catch (const LoginPortInUse &) {
            if (!self)
                co_return LoginOutcome::cancelled;
            step(QStringLiteral("port_in_use"));
            // A port conflict is reported only for the attempt still wanted; after a cancel the
            // user just sees cancelled.
            const bool current = _currentAttempt && *_currentAttempt == attempt;
            co_return finish(current ? LoginOutcome::portInUse : LoginOutcome::cancelled);
        } catch (const LoopbackLoginCancelled &cancelled) {
            if (!self)
                co_return LoginOutcome::cancelled;
            step(QStringLiteral("authenticate_ended"),
                 {{QStringLiteral("error"), QStringLiteral("LoopbackLoginCancelled")}});
            _loopbackCancelled = cancelled;
            co_return finish(LoginOutcome::cancelled);
        } catch (const std::exception &) {
            if (!self)
                co_return LoginOutcome::cancelled;
            step(QStringLiteral("authenticate_ended"),
                 {{QStringLiteral("error"), errorTypeName(std::current_exception())}});
            // Other errors while waiting for the browser also count as cancelled, not failed, so
            // no failure kind is recorded.
            co_return finish(LoginOutcome::cancelled);
        }
        if (!self)
            co_return LoginOutcome::cancelled;

        // The browser may come back after a cancel or during a newer sign-in; its code is then not
        // exchanged.
        const bool current = _currentAttempt && *_currentAttempt == attempt;
        step(QStringLiteral("callback"), {{QStringLiteral("current"), current}});
        if (!current)
            co_return finish(LoginOutcome::cancelled);

        // No code means the address did not satisfy this attempt. The sign-in ends as invalid
        // before anything is sent to the service.
        const std::optional<QString> code = attempt.acceptCallback(address);
        if (!code) {
            step(QStringLiteral("callback_rejected"));
            _failStep = QStringLiteral("callback");
            _serverError.reset();
            co_return finish(LoginOutcome::invalid);
        }

        step(QStringLiteral("exchange_start"));
        HttpRequest request;
        request.method = endpoint::kAppLoginExchange.method;
        request.url = endpointUrl(_origin, endpoint::kAppLoginExchange);
        request.headers = _clientHeaders;
        request.headers.set("Content-Type", "application/json");
        request.redirects = RedirectRule::Manual;
        OrderedJson body = OrderedJson::object();
        body["code"] = toStd(*code);
        body["state"] = toStd(attempt.state());
        body["verifier"] = toStd(attempt.verifier());
        request.body = toJsonBytes(body);
        SendOptions options;
        options.deadline = _options.exchangeTimeout;
        options.maxBodyBytes = 1024 * 1024;
        const HttpResponse reply = co_await sendRequest(_http, std::move(request), options);
        if (!self)
            co_return LoginOutcome::cancelled;
        step(QStringLiteral("exchange"), {{QStringLiteral("status"), reply.status}});
        // A server error is thrown, so the handler below records it as a failure: 503 ends as
        // failed with http5xx. Other statuses than 200, such as 400 or 302, end as invalid without
        // a failure kind. Both note the step and the error code first.
        if (reply.status >= 500) {
            _rejected(epoch, QStringLiteral("exchange"), reply.body);
            throw LoginHttpFailure(reply.status);
        }
        if (reply.status != 200) {
            _rejected(epoch, QStringLiteral("exchange"), reply.body);
            co_return finish(LoginOutcome::invalid);
        }
        const Json document = parseJson(reply.body);
        if (!document.is_object())
            throw LoginReplyFormatError("exchange reply is not an object");
        const std::optional<QString> token = jsonString(document, "token");
        if (!token) {
            // There is no error body to read from a 200 reply, so only the step is recorded.
            _rejected(epoch, QStringLiteral("token"), std::nullopt);
            co_return finish(LoginOutcome::invalid);
        }

        step(QStringLiteral("saving"));
        const bool saved = co_await _saveToken(*token, epoch);
        if (!self)
            co_return LoginOutcome::cancelled;
        step(QStringLiteral("token_saved"), {{QStringLiteral("saved"), saved}});
        if (!saved) {
            // Signed out or replaced meanwhile: a token nobody keeps is given back.
            co_await _revoke(*token);
            co_return finish(LoginOutcome::cancelled);
        }

        // The session counts even if the account cannot be read now; it is then only marked stale.
        // A 401 signs out and raises the epoch, so the outcome below becomes cancelled.
        co_await refreshAccount();
        if (!self)
            co_return LoginOutcome::cancelled;
        step(QStringLiteral("account"), {{QStringLiteral("loaded"), _account.has_value()}});
        co_return finish(_sessionEpoch == epoch ? LoginOutcome::success : LoginOutcome::cancelled);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self)
            co_return LoginOutcome::cancelled;
        step(QStringLiteral("failed"), {{QStringLiteral("error"), errorTypeName(error)}});
        const LoginOutcome outcome = _failed(error, epoch);
        co_return finish(outcome);
    }
}

} // namespace vx
