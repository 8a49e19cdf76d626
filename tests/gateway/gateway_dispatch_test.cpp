/*
 * Drives the gateway over real HTTP and checks which requests it answers, with what status and
 * body, and what it records about them. The dispatch tests each build their own harness, register
 * a source, take a valid address from urlOf, then alter its method, query or one path segment to
 * see that one part decide the answer. Results are read back from the reply, the gateway's stats,
 * the source's diagnostics and the log, so the order of requests matters to the running counts.
 * The last test calls gatewayKindOf directly and needs no gateway.
 */
#include "gateway_test_support.h"
#include "protocol/gateway_url.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

TEST(GatewayDispatch, RangesOfATenByteResource)
{
    FakeUpstream upstream;
    upstream.setFile(QStringLiteral("ten.ts"), "0123456789");
    GatewayHarness harness;
    const auto source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("ten.ts")));
    const QUrl url = harness.urlOf(source, upstream.url(QStringLiteral("ten.ts")), QStringLiteral("seg.ts"));

    struct Case {
        QByteArray range;
        int status;
        QByteArray body;
        QByteArray contentRange;
    };
    // Offsets run from 0 to 9. A suffix counts from the end, so -3 starts at 10 - 3 = 7, and -20
    // is clamped to the start; an end of 100 is clamped to 9. Several ranges at once are answered
    // with the whole body and 200, while a start of 10, one past the last byte, gets 416.
    const Case cases[] = {
        {"bytes=0-0", 206, "0", "bytes 0-0/10"},
        {"bytes=5-", 206, "56789", "bytes 5-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=3-100", 206, "3456789", "bytes 3-9/10"},
        {"bytes=0-1,4-5", 200, "0123456789", ""},
        {"", 200, "0123456789", ""},
        {"bytes=5-3", 416, "", "bytes */10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=-", 416, "", "bytes */10"},
    };
    for (const Case &c : cases) {
        const Fetched fetched = fetchUrl(url, c.range);
        EXPECT_EQ(fetched.status, c.status) << c.range.constData();
        EXPECT_EQ(fetched.body, c.body) << c.range.constData();
        EXPECT_EQ(fetched.headers.value("content-range"), c.contentRange) << c.range.constData();
    }
    EXPECT_EQ(upstream.requests(QStringLiteral("ten.ts")), 1) << "cut locally from the one cached copy";

    // HEAD answers with the headers of the matching GET: bytes 2 to 4 inclusive make a length of
    // 3, though no body follows.
    const Fetched head = fetchUrl(url, "bytes=2-4", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.headers.value("content-length"), "3");
    EXPECT_TRUE(head.body.isEmpty());
}

TEST(GatewayDispatch, OnlyGetAndHeadOfKnownSourcesAreServed)
{
    FakeUpstream upstream;
    upstream.setFile(QStringLiteral("a.ts"), "abc");
    GatewayHarness harness;
    const auto source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("a.ts")));
    const QUrl url = harness.urlOf(source, upstream.url(QStringLiteral("a.ts")), QStringLiteral("seg.ts"));

    // A refused method still counts as a served request of the gateway, but is not charged to the
    // source.
    EXPECT_EQ(fetchUrl(url, {}, "POST").status, 404);
    EXPECT_EQ(harness.gateway->stats().servedRequests, 1);
    EXPECT_EQ(source->diagnostics.requests, 0);

    // The health check is the secret followed by "alive", with no source or target, and it answers
    // whatever the method.
    QUrl alive = url;
    const QString secret = urlPathSegments(url).first();
    alive.setPath(QLatin1Char('/') + secret + QStringLiteral("/alive"));
    alive.setQuery(QString());
    EXPECT_EQ(fetchUrl(alive).status, 204);
    EXPECT_EQ(fetchUrl(alive, {}, "DELETE").status, 204);
    EXPECT_EQ(harness.gateway->stats().servedRequests, 1) << "the health check is not counted";
    // One segment too many is no longer the health check, so it is refused and counted like other
    // requests.
    alive.setPath(alive.path() + QStringLiteral("/more"));
    EXPECT_EQ(fetchUrl(alive).status, 404);
    EXPECT_EQ(harness.gateway->stats().servedRequests, 2);

    QUrl wrongSecret = url;
    wrongSecret.setPath(url.path().replace(secret, QStringLiteral("AAAAAAAAAAAAAAAA")));
    EXPECT_EQ(fetchUrl(wrongSecret).status, 404);
    QUrl unknownSource = url;
    unknownSource.setPath(url.path().replace(QStringLiteral("/s/"), QStringLiteral("/nobody/")));
    EXPECT_EQ(fetchUrl(unknownSource).status, 404);
    EXPECT_EQ(source->diagnostics.requests, 0);

    // Appending the query as text works because urlOf was given none here.
    EXPECT_EQ(fetchUrl(QUrl(url.toString() + QStringLiteral("?client=extract"))).status, 200);
    EXPECT_EQ(source->diagnostics.requests, 1);
    EXPECT_FALSE(source->diagnostics.lastPlayerRequestAt) << "the extractor is not the player";
    // With no client named, the request counts as the player's.
    EXPECT_EQ(fetchUrl(url).body, "abc");
    EXPECT_TRUE(source->diagnostics.lastPlayerRequestAt);
}

TEST(GatewayDispatch, UnknownTargetsAnswer502)
{
    GatewayHarness harness;
    const QUrl origin(QStringLiteral("http://127.0.0.1:9/x.ts"));
    const auto source = harness.addSource(QStringLiteral("s"), origin);
    const QUrl valid = harness.urlOf(source, origin, QStringLiteral("seg.ts"));
    const QStringList parts = urlPathSegments(valid);

    // The bytes FF and FE occur in no valid UTF-8, so this token passes the base64 step and fails
    // only as text.
    const QString notUtf8 = QString::fromLatin1(
        QByteArray("http://a/\xff\xfe").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // In turn: a character outside the base64url alphabet, bytes that are not text, and a "~"
    // token, the short form of long targets, that was never handed out.
    for (const QString &token : {QStringLiteral("not*base64"), notUtf8, QStringLiteral("~987654321")}) {
        QUrl url = valid;
        // The path is secret, source, target, kind; only the target is swapped, so the first two
        // still match.
        url.setPath(QStringLiteral("/%1/%2/%3/%4").arg(parts[0], parts[1], token, parts[3]));
        EXPECT_EQ(fetchUrl(url).status, 502) << token.toStdString();
        EXPECT_EQ(harness.log->last(QStringLiteral("gateway_error")).value("error").toString(),
                  QStringLiteral("FormatException: unknown target"));
    }
    EXPECT_EQ(source->diagnostics.gatewayErrors, 3);
}

TEST(GatewayDispatch, LongTargetsAreReportedOncePerSource)
{
    GatewayHarness harness;
    const QString longPath = QStringLiteral("http://127.0.0.1:9/") + QString(3000, QLatin1Char('p'));
    const auto source = harness.addSource(QStringLiteral("s"), QUrl(longPath));
    const QUrl first = harness.urlOf(source, QUrl(longPath + QStringLiteral("1")), QStringLiteral("media"));
    // A second, different long target: reporting per target rather than per source would make the
    // count below 2.
    harness.urlOf(source, QUrl(longPath + QStringLiteral("2")), QStringLiteral("media"));
    EXPECT_TRUE(urlPathSegments(first).at(2).startsWith(QLatin1Char('~')));
    EXPECT_EQ(harness.log->count(QStringLiteral("gateway_long_target")), 1);
    EXPECT_TRUE(source->longTargetReported);
    EXPECT_GT(harness.log->last(QStringLiteral("gateway_long_target")).value("length").toLongLong(), 2048);
}

TEST(GatewayDispatch, KindsOfAddresses)
{
    const auto kind = [](const char *url, bool inPlaylist) { return gatewayKindOf(QUrl(url), inPlaylist); };
    // The extension is matched without regard to case and the query is ignored.
    EXPECT_EQ(kind("https://h/a/INDEX.M3U8?x=1", false), "index.m3u8");
    EXPECT_EQ(kind("https://h/a/seg1.M4S", true), "seg.m4s");
    // Inside a playlist, an unfamiliar or absent extension falls back to seg.ts.
    EXPECT_EQ(kind("https://h/a/seg1.jpeg", true), "seg.ts");
    EXPECT_EQ(kind("https://h/a/seg1", true), "seg.ts");
    EXPECT_EQ(kind("https://h/a/sub.webvtt", true), "seg.webvtt");
    EXPECT_EQ(kind("https://h/movie.mp4", false), "media");
    // An explicit kind wins over the address, which has no extension and would otherwise give
    // seg.ts.
    EXPECT_EQ(gatewayKindOf(QUrl("https://h/k"), true, QStringLiteral("key.bin")), "key.bin");
}
