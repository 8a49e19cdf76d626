// vxdev's way through the media gateway: remote addresses are read through a gateway started
// in this process, the way the application reads them; loopback addresses (a gateway URL made
// by `vxdev gateway`, or a local test server) are read as given.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cmath>
#include <memory>

namespace vx {
class MediaGateway;
}

namespace vx::dev {

struct GatewayRoute {
    QUrl url; // what to read
    bool viaGateway = false;
    std::shared_ptr<MediaGateway> gateway; // kept alive while reading
};

bool isLoopbackAddress(const QUrl &url);
// `kind` is "media" or "index.m3u8"; `force` takes even a loopback address through a gateway of
// this process (a local test server read the way a remote one is). Throws what the gateway's
// start throws.
GatewayRoute routeThroughGateway(const QUrl &address, const QString &kind, bool force = false);
// Takes "--via-gateway" out of the arguments; true when it was there.
bool takeViaGateway(QStringList &args);

// The options of the window-plan commands: --url, --start, --end and --out.
struct WindowPlanArgs {
    QString address;
    QString out;
    double start = std::nan("");
    double end = std::nan("");
};
// Reads args[i] (and its value, moving i past it) when it is one of those options; false when
// it is not. `usable` turns false on a number that does not read.
bool takeWindowPlanArg(const QStringList &args, qsizetype &i, WindowPlanArgs &into, bool &usable);

} // namespace vx::dev
