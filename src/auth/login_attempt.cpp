/*
 * Builds the address that starts a browser sign-in and checks the address the browser returns to.
 * The start address carries the state, the redirect and only a hash of the verifier, so the
 * verifier itself stays out of the browser. A callback yields its code only when redirect and
 * state both match, so the same attempt must serve both ends.
 */
#include "src/auth/login_attempt.h"

#include "src/telemetry/service_endpoints.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace vx {

namespace {

QString base64UrlBare(const QByteArray &bytes)
{
    // Without padding, 16 bytes give 22 characters and 32 bytes give 43.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// application/x-www-form-urlencoded: everything but ALPHA / DIGIT / "-" / "." / "_" / "*"
// percent-encoded, a space as "+".
QByteArray formEncode(const QString &text)
{
    QByteArray out;
    const QByteArray bytes = text.toUtf8();
    for (const char c : bytes) {
        // Plain char may be signed; a UTF-8 byte such as 0xC3 would then be negative and shift to
        // a wrong digit below.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.'
            || u == '_' || u == '*') {
            out.append(c);
        } else if (u == ' ') {
            out.append('+');
        } else {
            out.append('%');
            // Writing the two hex digits separately keeps a leading zero: 0x0A becomes "%0A", and
            // ":" (0x3A) becomes "%3A".
            out.append(QByteArray::number(u >> 4, 16).toUpper());
            out.append(QByteArray::number(u & 0xF, 16).toUpper());
        }
    }
    return out;
}

} // namespace

QString loginRedirect(quint16 port, const QByteArray &path)
{
    return QStringLiteral("http://localhost:%1%2").arg(port).arg(QString::fromLatin1(path));
}

QString randomBase64Url(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    auto *generator = QRandomGenerator::system();
    // The bound is exclusive, so each byte falls between 0 and 255.
    for (int i = 0; i < n; ++i)
        bytes[i] = char(generator->bounded(256));
    return base64UrlBare(bytes);
}

QString pkceChallenge(const QString &verifier)
{
    return base64UrlBare(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

LoginAttempt LoginAttempt::create(QString redirect)
{
    QString state = randomBase64Url(16);
    QString verifier = randomBase64Url(32);
    return LoginAttempt(std::move(state), std::move(redirect), std::move(verifier));
}

LoginAttempt::LoginAttempt(QString state, QString redirect, QString verifier)
    : _state(std::move(state)), _redirect(std::move(redirect)), _verifier(std::move(verifier))
{}

QString LoginAttempt::challenge() const
{
    return pkceChallenge(_verifier);
}

QUrl LoginAttempt::startUrl(const QUrl &origin) const
{
    QUrl url = endpointUrl(origin, endpoint::kAppLoginStart);
    const QByteArray query = "state=" + formEncode(_state) + "&challenge=" + formEncode(challenge())
        + "&redirect=" + formEncode(_redirect);
    // Strict mode keeps the percent-encoding exactly as written.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

std::optional<QString> LoginAttempt::acceptCallback(const QString &address) const
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const qsizetype mark = address.indexOf(QLatin1Char('?'));
    // Compared as raw text up to the "?", so even an added trailing slash is refused.
    if ((mark < 0 ? address : address.left(mark)) != _redirect)
        return std::nullopt;
    const QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("state"))
        || query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != _state)
        return std::nullopt;
    // A missing code and an empty one both read as an empty string, so one test refuses both.
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty())
        return std::nullopt;
    return code;
}

} // namespace vx
