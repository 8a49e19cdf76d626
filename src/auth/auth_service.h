// The user's sign-in: the session token that authorises service calls, the signed-in account,
// the browser sign-in that produces a token, sign-out, and the session counter screens watch.
// The token is kept in the secure store under a key per service origin, so it survives restarts.
// Thread contract: UI thread only. Overlapping operations are told apart by the session epoch
// (taken before every wait and compared after it) and, for account requests, by sequence numbers.
#pragma once

#include "base/change_notifier.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/serial_chain.h"
#include "protocol/maintenance.h"
#include "src/auth/account_info.h"
#include "src/auth/login_attempt.h"
#include "src/auth/login_types.h"
#include "src/auth/loopback_login.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

class SecureStore;

inline constexpr char kTokenStorageKey[] = "vx.app.token";
// The account request may not hold start-up or a sign-in for long; the revoke request is a
// courtesy to the service and never worth a wait.
inline constexpr std::chrono::milliseconds kAccountRequestTimeout{15000};
inline constexpr std::chrono::milliseconds kRevokeRequestTimeout{5000};

// "vx.app.token" for the built-in origin; for any other origin "vx.app.token." followed by the
// base64url (with "=") of the origin's text: scheme "://" host, and ":" port when not the default.
QString tokenStorageKey(const QUrl &origin, const QUrl &builtInOrigin);
QString originText(const QUrl &origin);

// The service's error codes a refused sign-in may report; any other is reported as "other".
QString knownLoginErrorCode(const QString &code);

struct AuthServiceOptions {
    // The maintenance-watching chain over the platform client when none.
    std::shared_ptr<HttpClient> http;
    // Where that chain publishes a maintenance notice (the composition root's holder); the
    // service keeps its own when none.
    MaintenanceNotice *maintenance = nullptr;
    // The keyring store under the application's name when none.
    std::shared_ptr<SecureStore> store;
    // The process's desktop listener when none.
    LoopbackLogin *loopback = nullptr;
    // Brings the main window to the front once the browser came back.
    std::function<void()> focusWindow;
    // The build's service origin (which keeps the plain storage key); serviceBaseUrlFrom("") when empty.
    std::optional<QUrl> builtInOrigin;
    std::chrono::milliseconds accountTimeout = kAccountRequestTimeout;
    std::chrono::milliseconds revokeTimeout = kRevokeRequestTimeout;
    std::chrono::milliseconds exchangeTimeout{30000};
};

class AuthService : public ChangeNotifier {
    Q_OBJECT
public:
    using StepHook = LoginStepHook;

    AuthService(QUrl origin, HttpHeaders clientHeaders, AuthServiceOptions options = {}, QObject *parent = nullptr);
    ~AuthService() override;

    // Reads the stored token and, when there is one, refreshes the account (at most the
    // account time-out). Never fails: an unreadable store leaves the service signed out.
    QCoro::Task<void> load();
    // The browser sign-in; a second caller while one runs shares its outcome.
    QCoro::Task<LoginOutcome> login();
    // Abandons the running sign-in attempt; returns at once.
    void cancelLogin();
    // Signs out here at once, then asks the service to revoke the token (failures ignored).
    QCoro::Task<void> logout();
    // Fetches the account; never fails (a failure marks the account stale).
    QCoro::Task<void> refreshAccount();

    const QUrl &origin() const { return _origin; }
    const HttpHeaders &clientHeaders() const { return _clientHeaders; }
    // The chain this service sends through; other account calls share it.
    const std::shared_ptr<HttpClient> &http() const { return _http; }
    const QString &redirect() const { return _redirect; }
    QString storageKey() const { return _storageKey; }

    const std::optional<QString> &token() const { return _token; }
    // A token that may be sent: present and not empty.
    bool isSignedIn() const { return _token && !_token->isEmpty(); }
    const std::optional<AccountInfo> &account() const { return _account; }
    const std::optional<QDateTime> &accountRefreshedAt() const { return _accountRefreshedAt; }
    bool accountStale() const { return _accountStale; }
    bool loggingIn() const { return _currentAttempt.has_value(); }
    ValueNotifier<int64_t> &sessionChanges() { return _sessionChanges; }
    // The last sign-out was the service refusing the session (a 401 to the account request), not
    // the user's choice; a new sign-in or a sign-out by the user clears it.
    bool sessionWasRefused() const { return _sessionRefused; }
    int64_t sessionEpoch() const { return _sessionEpoch; }

    // Diagnostics of the most recent sign-in.
    const std::optional<int64_t> &lastLoginMs() const { return _lastLoginMs; }
    std::optional<QString> loopbackCancelReason() const
    {
        return _loopbackCancelled ? std::optional<QString>(_loopbackCancelled->reason) : std::nullopt;
    }
    const std::optional<LoopbackLoginCancelled> &loopbackCancelled() const { return _loopbackCancelled; }
    const std::optional<LoginFailure> &loginFailure() const { return _loginFailure; }
    const std::optional<QString> &loginFlow() const { return _loginFlow; }
    const std::optional<QString> &failStep() const { return _failStep; }
    const std::optional<QString> &serverError() const { return _serverError; }

    // Hooks, installed once by the composition root. The step hook also hears the listener's
    // steps, with "loopback_" before their names.
    void onLoginStep(StepHook hook);
    void setOnSessionChanged(std::function<void()> hook) { _onSessionChanged = std::move(hook); }
    void setOnLoginOutcome(std::function<void(LoginOutcome)> hook) { _onLoginOutcome = std::move(hook); }

    LoopbackLogin &loopback() const { return *_loopback; }

Q_SIGNALS:
    // The service no longer accepts the session and the user was signed out without asking;
    // emitted once the session is gone here, after the change notification.
    void sessionRefused();

private:
    QCoro::Task<LoginOutcome> runLogin(Completer<LoginOutcome> outcome, int64_t id);
    QCoro::Task<LoginOutcome> _login();
    QCoro::Task<QString> _systemAuthenticate(QString startAddress);
    QCoro::Task<void> _persist(std::optional<QString> token, int64_t epoch);
    QCoro::Task<bool> _saveToken(QString token, int64_t epoch);
    // Signed out in memory, with the session-change signal and a notification, at once.
    void _signOutHere();
    QCoro::Task<void> _forgetStoredToken();
    QCoro::Task<void> _clear();
    QCoro::Task<void> _revoke(QString token);
    void _sessionChanged();
    void _rejected(int64_t epoch, const QString &step, const std::optional<QByteArray> &replyBody);
    LoginOutcome _failed(std::exception_ptr error, int64_t epoch);
    void clearAttempt(const LoginAttempt &attempt);
    void step(const QString &name, const MetricProps &props = {});
    HttpHeaders headersWithToken(const QString &token) const;

    QUrl _origin;
    HttpHeaders _clientHeaders;
    std::unique_ptr<MaintenanceNotice> _ownMaintenance;
    std::shared_ptr<SecureStore> _store;
    std::shared_ptr<HttpClient> _http;
    QString _redirect;
    QString _storageKey;
    AuthServiceOptions _options;
    LoopbackLogin *_loopback;
    int64_t _sessionEpoch = 0;
    SerialChain _persistChain;
    std::optional<QString> _token;
    std::optional<AccountInfo> _account;
    std::optional<QDateTime> _accountRefreshedAt;
    bool _accountStale = false;
    bool _sessionRefused = false;
    std::optional<LoginAttempt> _currentAttempt;
    std::optional<Completer<LoginOutcome>> _runningLogin;
    int64_t _runningLoginId = 0;
    std::optional<int64_t> _lastLoginMs;
    std::optional<LoopbackLoginCancelled> _loopbackCancelled;
    std::optional<LoginFailure> _loginFailure;
    std::optional<QString> _loginFlow;
    std::optional<QString> _failStep;
    std::optional<QString> _serverError;
    StepHook _stepHook;
    std::function<void()> _onSessionChanged;
    std::function<void(LoginOutcome)> _onLoginOutcome;
    ValueNotifier<int64_t> _sessionChanges{0};
    int64_t _accountRequestSeq = 0;
    int64_t _accountAppliedSeq = 0;
};

} // namespace vx
