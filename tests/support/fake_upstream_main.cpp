// A media upstream for trying the gateway by hand: serves a folder on loopback with byte ranges
// and prints {"baseUrl": …}.
#include "tests/support/fake_upstream.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: vx_fake_upstream FOLDER\n");
        return 2;
    }
    vx::test::FakeUpstream upstream(args.at(1));
    std::printf("{\"baseUrl\": \"%s\"}\n", upstream.url(QString()).toString().toUtf8().constData());
    std::fflush(stdout);
    return app.exec();
}
