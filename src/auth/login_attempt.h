// One browser sign-in's secrets: the random state, the PKCE verifier and its S256 challenge,
// the loopback redirect; the start address built from them and the check of the callback.
// Immutable; safe on any thread. The state and verifier are never stored or logged.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace vx {

inline constexpr quint16 kLoginPort = 47823;
inline constexpr char kLoginCallbackPath[] = "/auth";
// Where the browser comes back: "http://localhost:47823/auth" for the defaults.
QString loginRedirect(quint16 port = kLoginPort, const QByteArray &path = QByteArray(kLoginCallbackPath));

// `n` bytes of the system's secure random generator, base64url without "=".
QString randomBase64Url(int n);
// base64url(SHA-256(ASCII bytes of `verifier`)) without "=": PKCE's S256 method.
QString pkceChallenge(const QString &verifier);

class LoginAttempt {
public:
    // Fresh state (16 random bytes) and verifier (32 random bytes).
    static LoginAttempt create(QString redirect);
    // Fixed values, for tests that check the derived texts.
    LoginAttempt(QString state, QString redirect, QString verifier);

    const QString &state() const { return _state; }
    const QString &redirect() const { return _redirect; }
    const QString &verifier() const { return _verifier; }
    QString challenge() const;

    // origin + "/v1/auth/app-login/start?state=…&challenge=…&redirect=…", form-encoded, in
    // that order.
    QUrl startUrl(const QUrl &origin) const;
    // The authorization code of a callback address, or none when the address is not this
    // attempt's redirect, carries another state, or no code.
    std::optional<QString> acceptCallback(const QString &address) const;

    friend bool operator==(const LoginAttempt &, const LoginAttempt &) = default;

private:
    QString _state;
    QString _redirect;
    QString _verifier;
};

} // namespace vx
