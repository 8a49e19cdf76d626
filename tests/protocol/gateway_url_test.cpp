/*
 * Checks how an upstream address is packed into one path segment of a gateway address and found
 * again. Addresses whose base64url text has at most 2048 characters travel whole inside the token.
 * Longer ones are remembered under a short key that starts with '~', so decoding such a key
 * depends on state that outlives the call and has a fixed capacity. The later tests take tokens
 * and whole addresses apart, including malformed ones.
 */
#include "protocol/gateway_url.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vx;

namespace {

// An address whose base64url encoding is exactly `chars` long (a multiple of 4 keeps it exact).
QString addressEncodingTo(qsizetype chars, const QString &tag)
{
    // The filler makes up the rest of the byte count, so the tag must be short enough to fit. For
    // 2048 characters and the tag "exact" that is 1536 bytes, less 28 for the head, so 1508
    // letters.
    const QString head = QStringLiteral("https://media.example/") + tag + QLatin1Char('/');
    const qsizetype bytes = chars / 4 * 3;
    return head + QString(bytes - head.toUtf8().size(), QLatin1Char('a'));
}

} // namespace

TEST(GatewayUrl, ShortAddressesTravelAsBase64UrlWithoutPadding)
{
    // The non-ASCII letter and the query characters must survive the trip through UTF-8 and
    // base64url.
    const QString target = QStringLiteral("https://cdn.example/v/ä?x=1&y=~");
    int calls = 0;
    // The callback reports only addresses that are too long to travel whole, so it must stay
    // silent here.
    const QString token = encodeTargetToken(target, [&](qsizetype) { ++calls; });
    EXPECT_FALSE(token.contains(QLatin1Char('=')));
    EXPECT_FALSE(token.contains(QLatin1Char('+')));
    EXPECT_FALSE(token.contains(QLatin1Char('/')));
    EXPECT_EQ(calls, 0);
    const auto decoded = decodeTargetToken(token);
    ASSERT_TRUE(decoded);
    // Compared through QUrl on both sides, so that both texts are written in the same form.
    EXPECT_EQ(decoded->toString(), QUrl(target).toString());
}

TEST(GatewayUrl, LongAddressesGetOneKeyEach)
{
    // The longest address that still travels whole: 1536 bytes give exactly 2048 characters.
    const QString exact = addressEncodingTo(2048, QStringLiteral("exact"));
    const QString exactToken = encodeTargetToken(exact);
    EXPECT_EQ(exactToken.size(), 2048);
    EXPECT_FALSE(exactToken.startsWith(QLatin1Char('~')));

    // One byte more makes 1537 bytes: 512 full groups give 2048 characters and the last byte two
    // more, hence the 2050 reported below.
    const QString longer = exact + QStringLiteral("b");
    std::vector<qsizetype> lengths;
    const auto onLong = [&](qsizetype length) { lengths.push_back(length); };
    const QString key = encodeTargetToken(longer, onLong);
    // '~' is not in the base64url alphabet, so a key cannot be confused with an encoded address.
    ASSERT_TRUE(key.startsWith(QLatin1Char('~')));
    EXPECT_EQ(lengths, std::vector<qsizetype>{2050});
    EXPECT_EQ(encodeTargetToken(longer, onLong), key);
    EXPECT_EQ(lengths.size(), 1u) << "a reused key is not reported again";
    const auto decoded = decodeTargetToken(key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->toString(), longer);
}

TEST(GatewayUrl, TheOldestKeysAreForgottenPastTheCapacity)
{
    // 2100 characters are past the limit, so every address built on this base gets a key.
    const QString base = addressEncodingTo(2100, QStringLiteral("cap"));
    const QString first = encodeTargetToken(base + QStringLiteral("-first"));
    QString second;
    // Exactly as many newer keys as the store holds, so the first must go while the loop's own
    // first key is just kept.
    for (qsizetype i = 0; i < kTargetKeyCapacity; ++i) {
        const QString key = encodeTargetToken(base + QLatin1Char('-') + QString::number(i));
        if (i == 0)
            second = key;
    }
    EXPECT_FALSE(decodeTargetToken(first)) << "the 4001st key pushes out the first";
    // Checked before the next new key is made, as that one needs room as well.
    EXPECT_TRUE(decodeTargetToken(second));
    // A forgotten address gets a fresh key, which decodes again.
    const QString again = encodeTargetToken(base + QStringLiteral("-first"));
    EXPECT_NE(again, first);
    EXPECT_TRUE(decodeTargetToken(again));
}

TEST(GatewayUrl, MalformedTokensGiveNoAddress)
{
    // The bytes ff fe can never occur in UTF-8. The token itself is well-formed base64url, so only
    // the check of the decoded text can refuse it.
    const QByteArray latin1 = QByteArrayLiteral("http://a.example/\xff\xfe");
    const QString notUtf8
        = QString::fromLatin1(latin1.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // In order: three characters outside the unpadded alphabet ('*', '+', '='), a lone character
    // that holds less than a byte, no text, bad UTF-8, then keys without a number, with letters,
    // and with a number not handed out here. The last one decodes to text, but its IPv6 host is
    // not closed and so is no valid address.
    const QString cases[] = {
        QStringLiteral("aHR0cDovL2EuZXhhbXBsZS8*"),
        QStringLiteral("aHR0c+Dov"),
        QStringLiteral("aHR0cDovL2EuZXhhbXBsZS8="),
        QStringLiteral("a"),
        QString(),
        notUtf8,
        QStringLiteral("~"),
        QStringLiteral("~abc"),
        QStringLiteral("~999999999999"),
        QString::fromLatin1(
            QByteArrayLiteral("http://[::1/").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
    };
    for (const QString &token : cases)
        EXPECT_FALSE(decodeTargetToken(token)) << token.toStdString();
}

TEST(GatewayUrl, OriginOfAGatewayAddress)
{
    const QString upstream = QStringLiteral("https://cdn.example/hls/master.m3u8?sig=abc");
    const QString token = encodeTargetToken(upstream);
    // Four path segments with the token in third place. The gateway's own query must not leak into
    // the upstream address, which keeps its own "sig".
    const QString gateway = QStringLiteral("http://127.0.0.1:4000/secretsecret1234/src1/") + token
        + QStringLiteral("/index.m3u8?client=player");
    const auto origin = gatewayOriginOf(gateway);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->toString(), upstream);
    EXPECT_EQ(origin->host(), QStringLiteral("cdn.example"));

    // Here the path has three segments, then five, then a token with foreign characters. The plain
    // address does have four segments, but its third, "c", is too short to hold a byte.
    const QString notGateway[] = {
        QStringLiteral("http://127.0.0.1:4000/s/src1/") + token,
        QStringLiteral("http://127.0.0.1:4000/s/src1/") + token + QStringLiteral("/media/x"),
        QStringLiteral("http://127.0.0.1:4000/s/src1/not*a*token/media"),
        QStringLiteral("https://cdn.example/a/b/c/d"),
        QString(),
    };
    for (const QString &address : notGateway)
        EXPECT_FALSE(gatewayOriginOf(address)) << address.toStdString();
}

TEST(GatewayUrl, PathSegmentsKeepEmptyParts)
{
    // The slash that starts the path opens no segment, while a double slash and a final one each
    // give an empty part.
    EXPECT_EQ(urlPathSegments(QUrl(QStringLiteral("http://h/a//b/"))),
              (QStringList{QStringLiteral("a"), QString(), QStringLiteral("b"), QString()}));
    EXPECT_TRUE(urlPathSegments(QUrl(QStringLiteral("http://h"))).isEmpty());
    // Segments are returned with percent-encoding resolved.
    EXPECT_EQ(urlPathSegments(QUrl(QStringLiteral("http://h/x%20y"))), QStringList{QStringLiteral("x y")});
}
