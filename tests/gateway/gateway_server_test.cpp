/*
 * Drives real gateways over loopback sockets to check how a gateway keeps its listener alive,
 * matches a URL to its source and explains a source's failure. Each test creates and starts its
 * own gateway, so no port, source or counter carries over. Where the log matters, sinkInto
 * collects the gateway's events, and healthChecksAnswered tells a check that probed from one that
 * went straight to a rebind. runTask waits for each task's result, so steps happen in the order
 * written except where a test holds two tasks at once.
 */
#include "gateway_test_support.h"
#include "protocol/gateway_url.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

TEST(GatewayServer, ListeningChecksProbeOnceAndRebind)
{
    auto log = std::make_shared<GatewayEventLog>();
    auto gateway = MediaGateway::create(sinkInto(log));
    // The result says whether a rebind happened, not whether the gateway is healthy: false here
    // means there was nothing to rebind, and after start() it means the probe was answered.
    EXPECT_FALSE(runTask(gateway->ensureListening())) << "never started";
    EXPECT_TRUE(log->events.empty());

    runTask(gateway->start());
    const quint16 port = *gateway->port();
    EXPECT_FALSE(runTask(gateway->ensureListening()));
    EXPECT_EQ(gateway->healthChecksAnswered(), 1);
    EXPECT_EQ(log->count(QStringLiteral("gateway_rebind")), 0);

    // Two checks at once share one probe.
    auto first = gateway->ensureListening();
    // Both tasks must exist before either is waited for, or the checks would run one after the
    // other. The count then goes from 1 to 2; separate probes would make it 3.
    auto second = gateway->ensureListening();
    EXPECT_FALSE(runTask(std::move(first)));
    EXPECT_FALSE(runTask(std::move(second)));
    EXPECT_EQ(gateway->healthChecksAnswered(), 2);

    // The listener went away: no probe, a rebind on the same port.
    gateway->listener()->close();
    EXPECT_TRUE(runTask(gateway->ensureListening()));
    EXPECT_EQ(gateway->healthChecksAnswered(), 2);
    EXPECT_EQ(*gateway->port(), port);
    EXPECT_EQ(log->count(QStringLiteral("gateway_rebind")), 1);
    EXPECT_TRUE(log->last(QStringLiteral("gateway_rebind")).value("samePort").toBool());
    EXPECT_TRUE(gateway->rebindAt());
    EXPECT_FALSE(runTask(gateway->ensureListening())) << "healthy again";
}

TEST(GatewayServer, ATakenPortMovesTheGatewayAndRelocatesItsUrls)
{
    auto log = std::make_shared<GatewayEventLog>();
    auto gateway = MediaGateway::create(sinkInto(log));
    runTask(gateway->start());
    // The test never requests this media URL, so nothing has to listen at the origin; it serves to
    // build a local URL.
    const QUrl origin(QStringLiteral("http://127.0.0.1:9/a.mp4"));
    GatewaySourceOptions options = gatewaySourceOptions(QStringLiteral("s"), origin, RuntimePolicy());
    const auto source = gateway->addSource(std::move(options));
    const QUrl old = gateway->localUrl(source, origin, QStringLiteral("media"), QStringLiteral("client=player"));
    const quint16 oldPort = *gateway->port();

    gateway->listener()->close();
    // Takes the freed port before the check runs, so the gateway cannot have it back and must
    // choose another. The assertion stops the test if the port was not won, since the checks below
    // depend on it.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, oldPort));
    EXPECT_TRUE(runTask(gateway->ensureListening()));
    EXPECT_NE(*gateway->port(), oldPort);
    EXPECT_FALSE(log->last(QStringLiteral("gateway_rebind")).value("samePort").toBool());

    // Only the port may change: host, path and the client=player query have to survive, so a
    // player's old URL keeps its meaning after the move.
    const QUrl moved = gateway->relocate(old);
    EXPECT_EQ(moved.port(), *gateway->port());
    QUrl expected = old;
    expected.setPort(*gateway->port());
    EXPECT_EQ(moved, expected);

    // relocate hands back unchanged what it does not recognise as its own: another host name, even
    // one for the same machine, or another first path segment. A URL already on the current port
    // also stays as it is, so relocating twice is harmless.
    QUrl foreignHost = old;
    foreignHost.setHost(QStringLiteral("localhost"));
    EXPECT_EQ(gateway->relocate(foreignHost), foreignHost);
    QUrl foreignSecret = old;
    foreignSecret.setPath(old.path().replace(urlPathSegments(old).first(), QStringLiteral("other")));
    EXPECT_EQ(gateway->relocate(foreignSecret), foreignSecret);
    EXPECT_EQ(gateway->relocate(moved), moved);

    // The moved gateway serves on its new port.
    QUrl alive = moved;
    // The first path segment is kept because the gateway's URLs are recognised by it. A 204 from
    // the alive path shows the new listener answering without involving the origin.
    alive.setPath(QLatin1Char('/') + urlPathSegments(old).first() + QStringLiteral("/alive"));
    alive.setQuery(QString());
    EXPECT_EQ(fetchUrl(alive).status, 204);
}

TEST(GatewayServer, PerUrlQueries)
{
    auto gateway = MediaGateway::create({});
    runTask(gateway->start());
    const QUrl origin(QStringLiteral("http://127.0.0.1:9/a.mp4"));
    const auto source = gateway->addSource(gatewaySourceOptions(QStringLiteral("s"), origin, RuntimePolicy()));
    const QUrl url = gateway->localUrl(source, origin, QStringLiteral("media"));

    gateway->sources().updatePlayhead(url, 12, 100);
    // Zero, negative and NaN durations are dropped while the playhead in the same call is still
    // taken: duration stays 100 and the playhead moves from 12 to 13.
    for (const double bad : {0.0, -5.0, std::nan("")}) {
        gateway->sources().updatePlayhead(url, 13, bad);
        EXPECT_EQ(source->duration, 100);
    }
    EXPECT_EQ(source->playhead, 13);

    EXPECT_FALSE(gateway->sources().refusedBeforePlayback(url));
    // Expiring before playback is confirmed makes the 403 count as a refusal before playback.
    // confirmPlayback below clears that answer.
    source->expire(403);
    EXPECT_EQ(gateway->sources().refusedBeforePlayback(url), 403);
    EXPECT_EQ(gateway->sources().stoppedStatus(url), 403);
    gateway->sources().confirmPlayback(url);
    EXPECT_FALSE(gateway->sources().refusedBeforePlayback(url));
    const auto props = gateway->sources().openDiagnostics(url);
    ASSERT_TRUE(props);
    // The property is read by position, so reordering the diagnostics breaks this check even if
    // their values stay right.
    EXPECT_EQ(props->at(1).second.toString(), QStringLiteral("native"));

    // This path has three segments and does not resolve to the source, although "s" is among them.
    // Lookups come back empty and the playhead update is ignored, leaving 13.
    const QUrl shortUrl(QStringLiteral("http://127.0.0.1:1/a/s/b"));
    EXPECT_FALSE(gateway->sources().openCounts(shortUrl));
    EXPECT_FALSE(gateway->sources().stoppedStatus(shortUrl));
    gateway->sources().updatePlayhead(shortUrl, 99);
    EXPECT_EQ(source->playhead, 13);

    QUrl extract = url;
    extract.setQuery(QStringLiteral("client=extract"));
    // The client named in the query selects whose generation moves, here "extract" from the URL's
    // client=extract.
    gateway->release(extract);
    EXPECT_EQ(source->generation(QStringLiteral("extract")), 1);
}

TEST(GatewayServer, ReviveHookNamesTheCause)
{
    auto gateway = MediaGateway::create({});
    const auto revive = gatewayRevive(gateway);
    runTask(gateway->start());
    const QUrl origin(QStringLiteral("http://127.0.0.1:9/a.mp4"));
    const auto source = gateway->addSource(gatewaySourceOptions(QStringLiteral("s"), origin, RuntimePolicy()));
    const QString url = gateway->localUrl(source, origin, QStringLiteral("media")).toString();

    // With no source behind the URL the hook still checks the listener, but has no cause to name.
    const auto unknown = runTask(revive(QStringLiteral("http://127.0.0.1:1/x/y/z/w")));
    EXPECT_EQ(unknown.check, GatewayCheck::listening);
    EXPECT_FALSE(unknown.cause);

    source->diagnostics.upstreamStarted();
    source->diagnostics.upstreamErrored();
    EXPECT_EQ(runTask(revive(url)).cause, QStringLiteral("gateway_upstream_failed"));
    // A newer attempt replaces the older outcome: after the 429 the cause is a refusal, no longer
    // the earlier failure.
    source->diagnostics.upstreamStarted();
    source->diagnostics.upstreamAnswered(429);
    EXPECT_EQ(runTask(revive(url)).cause, QStringLiteral("gateway_upstream_refused"));
    // The 429 is still the last upstream answer, yet a stopped source takes precedence over it.
    source->expire(410);
    EXPECT_EQ(runTask(revive(url)).cause, QStringLiteral("gateway_source_stopped"));

    // A lost listener outranks everything recorded on the source, which is still expired at this
    // point.
    gateway->listener()->close();
    const auto rebound = runTask(revive(url));
    EXPECT_EQ(rebound.check, GatewayCheck::rebound);
    EXPECT_EQ(rebound.cause, QStringLiteral("gateway_not_listening"));
}

TEST(GatewayServer, TheListenerTakesNoBodyAndSilentConnectionsGiveWay)
{
    auto gateway = MediaGateway::create({});
    runTask(gateway->start());
    const quint16 port = *gateway->port();

    // A body is refused before it is read, and the connection closed.
    QTcpSocket upload;
    QByteArray answer;
    bool closed = false;
    QObject::connect(&upload, &QTcpSocket::readyRead, [&] { answer += upload.readAll(); });
    QObject::connect(&upload, &QTcpSocket::disconnected, [&] { closed = true; });
    upload.connectToHost(QHostAddress::LocalHost, port);
    // The head announces 64 MiB and no body byte follows, so a 413 can only come from reading the
    // head. The socket buffers this write until it is connected.
    upload.write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.left(40).toStdString();

    // Connections that never finish their head do not keep the player out.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    int connected = 0;
    for (int i = 0; i < 140; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::connected, [&connected] { ++connected; });
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->write("GET / HTTP/1.1\r\n");
        silent.push_back(std::move(socket));
    }
    ASSERT_TRUE(waitUntil([&] { return connected == 140; }));
    // The condition is never true, so this simply lets the event loop run for 300 ms, giving the
    // gateway time to deal with the unfinished heads.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(runTask(gateway->ensureListening())) << "the health check got through: no rebind";
    EXPECT_EQ(gateway->healthChecksAnswered(), 1);

    // Nor do connections that send nothing at all, however many: the health check is answered
    // within its own short deadline.
    std::vector<std::unique_ptr<QTcpSocket>> mute;
    // The counter is shared with the first batch, which has fully connected by now, so after the
    // reset it counts the new sockets alone.
    connected = 0;
    for (int i = 0; i < 300; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::connected, [&connected] { ++connected; });
        socket->connectToHost(QHostAddress::LocalHost, port);
        mute.push_back(std::move(socket));
    }
    ASSERT_TRUE(waitUntil([&] { return connected == 300; }));
    EXPECT_FALSE(runTask(gateway->ensureListening())) << "the health check got through: no rebind";
    EXPECT_EQ(gateway->healthChecksAnswered(), 2);
}
