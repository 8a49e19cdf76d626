/*
 * Checks the values one sign-in attempt carries, the start address built from them, and the filter
 * that turns a callback address into a code. Tests that compare exact text pass a fixed state and
 * verifier to the constructor; values from create() are random, so only their length, alphabet and
 * difference are checked. Two free functions are covered as well: the storage key for a token per
 * origin, and the reduction of error codes to a known set.
 */
#include "src/auth/auth_service.h"
#include "src/auth/login_attempt.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace vx {
namespace {

// The example pair of the PKCE standard.
constexpr char kExampleVerifier[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr char kExampleChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(LoginAttempt, ChallengeIsS256OfTheVerifier)
{
    // S256 is the SHA-256 digest in base64url without padding. Comparing with a published pair
    // catches an encoding slip that an expectation computed by the same code would repeat.
    EXPECT_EQ(pkceChallenge(QString::fromLatin1(kExampleVerifier)), QLatin1String(kExampleChallenge));
    const LoginAttempt attempt(QStringLiteral("s"), loginRedirect(), QString::fromLatin1(kExampleVerifier));
    EXPECT_EQ(attempt.challenge(), QLatin1String(kExampleChallenge));
}

TEST(LoginAttempt, FreshAttemptsHaveUnpaddedRandomValuesOfTheRightLength)
{
    const LoginAttempt a = LoginAttempt::create(loginRedirect());
    const LoginAttempt b = LoginAttempt::create(loginRedirect());
    // Each base64url character holds 6 bits, so 16 random bytes need 22 characters (132 bits) and
    // 32 bytes need 43 (258 bits). Padding would make these 24 and 44.
    EXPECT_EQ(a.state().size(), 22);
    EXPECT_EQ(a.verifier().size(), 43);
    EXPECT_EQ(a.challenge().size(), 43);
    for (const QString &text : {a.state(), a.verifier(), a.challenge()}) {
        for (const QChar c : text)
            EXPECT_TRUE(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) << text.toStdString();
    }
    EXPECT_NE(a.state(), b.state());
    EXPECT_NE(a.verifier(), b.verifier());
    EXPECT_EQ(a.redirect(), QLatin1String("http://localhost:47823/auth"));
}

TEST(LoginAttempt, StartAddressHasTheParametersInOrderWithTheRedirectEscaped)
{
    const LoginAttempt attempt(QStringLiteral("st-ATE_1"), loginRedirect(), QString::fromLatin1(kExampleVerifier));
    // Only the scheme and host of this address survive; its path, query and fragment must not leak
    // into the result.
    const QUrl url = attempt.startUrl(QUrl(QStringLiteral("https://api.example.com/ignored/path?x=1#frag")));
    EXPECT_EQ(url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://api.example.com/v1/auth/app-login/start?state=st-ATE_1&challenge=")
                  + QLatin1String(kExampleChallenge) + QStringLiteral("&redirect=http%3A%2F%2Flocalhost%3A47823%2Fauth"));
}

TEST(LoginAttempt, AcceptsOnlyItsOwnRedirectStateAndACode)
{
    const LoginAttempt attempt(QStringLiteral("good-state"), loginRedirect(), QStringLiteral("v"));
    struct Case {
        const char *address;
        std::optional<QString> code;
    } cases[] = {
        {"http://localhost:47823/auth?code=abc&state=good-state", QStringLiteral("abc")},
        {"http://localhost:47823/auth?state=good-state&code=a%2Bb", QStringLiteral("a+b")},
        {"http://localhost:47823/auth?code=abc&state=bad-state", std::nullopt},
        {"http://localhost:47823/auth?code=abc", std::nullopt},
        {"http://localhost:47823/auth?code=&state=good-state", std::nullopt},
        {"http://localhost:47823/auth?state=good-state", std::nullopt},
        {"http://localhost:47823/auth", std::nullopt},
        {"http://127.0.0.1:47823/auth?code=abc&state=good-state", std::nullopt},
        {"http://localhost:47823/authx?code=abc&state=good-state", std::nullopt},
        {"http://localhost:47824/auth?code=abc&state=good-state", std::nullopt},
        {"not a url at all %%", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(attempt.acceptCallback(QString::fromLatin1(c.address)), c.code) << c.address;
}

TEST(TokenStorageKey, PlainForTheBuiltInOriginAndPerOriginOtherwise)
{
    const QUrl builtIn(QStringLiteral("https://api.veltrano.app"));
    EXPECT_EQ(tokenStorageKey(QUrl(QStringLiteral("https://api.veltrano.app")), builtIn), QLatin1String("vx.app.token"));
    // A path or the default port does not make another origin.
    EXPECT_EQ(tokenStorageKey(QUrl(QStringLiteral("https://api.veltrano.app:443/v1")), builtIn),
              QLatin1String("vx.app.token"));
    // The padding "=" stays.
    EXPECT_EQ(tokenStorageKey(QUrl(QStringLiteral("https://a.example")), builtIn),
              QLatin1String("vx.app.token.aHR0cHM6Ly9hLmV4YW1wbGU="));
    // The suffix is the base64 of the origin without the trailing slash: 21 bytes give 28
    // characters and no padding.
    EXPECT_EQ(tokenStorageKey(QUrl(QStringLiteral("http://127.0.0.1:8080/")), builtIn),
              QLatin1String("vx.app.token.aHR0cDovLzEyNy4wLjAuMTo4MDgw"));
}

TEST(LoginErrorCodes, KnownCodesPassAndOthersBecomeOther)
{
    EXPECT_EQ(knownLoginErrorCode(QStringLiteral("rate_limited")), QLatin1String("rate_limited"));
    EXPECT_EQ(knownLoginErrorCode(QStringLiteral("app_login_invalid")), QLatin1String("app_login_invalid"));
    // Matching is case-sensitive.
    EXPECT_EQ(knownLoginErrorCode(QStringLiteral("Rate_Limited")), QLatin1String("other"));
    EXPECT_EQ(knownLoginErrorCode(QStringLiteral("secret stack trace")), QLatin1String("other"));
}

} // namespace
} // namespace vx
