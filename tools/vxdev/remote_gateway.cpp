/*
 * Decides whether an address is read directly or through a media gateway started in this process,
 * and parses the options that go with such reads. routeThroughGateway returns a loopback address
 * unchanged unless forced; otherwise it starts a gateway, registers the address as a source and
 * returns the gateway's URL. That route also owns the gateway, so callers keep it until reading
 * ends.
 */
#include "tools/vxdev/remote_gateway.h"

#include "base/run_blocking.h"
#include "gateway/gateway_registration.h"
#include "gateway/media_gateway.h"
#include "protocol/runtime_policy.h"

#include <QHostAddress>

namespace vx::dev {

bool isLoopbackAddress(const QUrl &url)
{
    const QString host = url.host();
    return host == u"localhost" || QHostAddress(host).isLoopback();
}

bool takeViaGateway(QStringList &args)
{
    // Removes repeats as well, so no copy is left for the caller's own argument loop to stumble
    // on.
    return args.removeAll(QStringLiteral("--via-gateway")) > 0;
}

GatewayRoute routeThroughGateway(const QUrl &address, const QString &kind, bool force)
{
    GatewayRoute route;
    if (!force && isLoopbackAddress(address)) {
        route.url = address;
        return route;
    }
    route.gateway = MediaGateway::create([](const QString &, const MetricProps &) {});
    // The gateway must be running before the source is registered, so its start is driven to the
    // end first; a failure there leaves by exception.
    auto starting = route.gateway->start();
    runBlocking(std::move(starting));
    const RuntimePolicy policy;
    route.url = registerGatewaySource(*route.gateway, gatewaySourceOptions(QStringLiteral("vxdev"), address, policy),
                                      address, kind);
    route.viaGateway = true;
    return route;
}

bool takeWindowPlanArg(const QStringList &args, qsizetype &i, WindowPlanArgs &into, bool &usable)
{
    // An option in last place has no value, so it is reported as not taken. With "--start", "12.5"
    // at i = 0, start becomes 12.5 and i ends at 1, ready for the caller's own increment. Each
    // number overwrites usable, so check it after each call, before a later good number hides a
    // bad one.
    if (i + 1 >= args.size())
        return false;
    const QString &name = args[i];
    if (name == u"--url")
        into.address = args[++i];
    else if (name == u"--start")
        into.start = args[++i].toDouble(&usable);
    else if (name == u"--end")
        into.end = args[++i].toDouble(&usable);
    else if (name == u"--out")
        into.out = args[++i];
    else
        return false;
    return true;
}

} // namespace vx::dev
