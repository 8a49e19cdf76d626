// The native transport's address rule: what an upstream address may reach, directly and through
// a redirect.
#include "gateway_test_support.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

bool refused(NativeTransport &transport, const QString &address)
{
    try {
        runTask(transport.checkAddress(QUrl(address)));
    } catch (const UpstreamException &error) {
        return error.message == QLatin1String("upstream address refused");
    }
    return false;
}

// Answers every request with a redirect to the address in its query ("/?to=…").
struct Redirector {
    net::HttpServer server{[](std::shared_ptr<net::HttpExchange> exchange) {
        const QUrlQuery query(QString::fromUtf8(exchange->request().query));
        exchange->respond(302, {{"Location", query.queryItemValue(QStringLiteral("to")).toUtf8()}}, {});
    }};
    Redirector() { server.listen(QHostAddress::LocalHost, 0); }
    QUrl to(const QString &target) const
    {
        QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("to"), target);
        url.setQuery(query);
        return url;
    }
};

} // namespace

TEST(NativeTransport, AddressesNoMediaServerHasAreRefusedDirectlyAndThroughARedirect)
{
    Redirector redirector;
    NativeTransport transport(std::make_shared<QtHttpClient>(), QStringLiteral("127.0.0.1"));
    const QString gaps[] = {
        QStringLiteral("http://[64:ff9b::a00:1]/a.ts"),   QStringLiteral("http://[64:ff9b::7f00:1]/a.ts"),
        QStringLiteral("http://[64:ff9b:1::a00:1]/a.ts"), QStringLiteral("http://192.0.0.8/a.ts"),
        QStringLiteral("http://198.18.0.1/a.ts"),         QStringLiteral("http://198.19.255.254/a.ts"),
        QStringLiteral("http://240.0.0.1/a.ts"),          QStringLiteral("http://255.255.255.255/a.ts"),
        QStringLiteral("http://224.0.0.251/a.ts"),        QStringLiteral("http://239.255.255.250/a.ts"),
        QStringLiteral("http://[2001:db8::1]/a.ts"),      QStringLiteral("http://[ff02::1]/a.ts"),
        QStringLiteral("http://[::ffff:10.0.0.1]/a.ts"),  QStringLiteral("http://192.0.2.1/a.ts"),
    };
    for (const QString &gap : gaps) {
        EXPECT_TRUE(refused(transport, gap)) << gap.toStdString();
        bool redirectRefused = false;
        try {
            const int64_t deadline = systemClock().monotonicMs() + 3000;
            runTask(transport.fetchBefore(redirector.to(gap), deadline, std::nullopt, std::nullopt));
        } catch (const UpstreamException &error) {
            redirectRefused = error.message == QLatin1String("upstream address refused");
        } catch (const std::exception &) {}
        EXPECT_TRUE(redirectRefused) << "through a redirect: " << gap.toStdString();
    }
    for (const char *reachable : {"http://198.20.0.1/a.ts", "http://223.255.255.1/a.ts", "http://[2001:db9::1]/a.ts",
                                  "http://[64:ff9b:2::1]/a.ts", "http://192.0.1.1/a.ts"})
        EXPECT_FALSE(refused(transport, QString::fromLatin1(reachable))) << reachable;
}
