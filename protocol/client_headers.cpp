/*
 * Supplies the headers that describe this client and chooses the service's base address. An
 * override from the environment is used only if it passes the address check; otherwise the
 * built-in address stands.
 */
#include "protocol/client_headers.h"

#include "base/proxy_factory.h"

#include <QDebug>

#ifndef VX_SERVICE_BASE_DEFAULT
#define VX_SERVICE_BASE_DEFAULT "https://api.veltrano.app"
#endif

namespace vx {

HttpHeaders clientHeaders(const QString &appVersion)
{
    return HttpHeaders{
        {wire::kHeaderClientKind, wire::kClientKind},
        {wire::kHeaderClientVersion, appVersion.toUtf8()},
        {wire::kHeaderClientDistribution, wire::kDistribution},
    };
}

namespace {

bool acceptableBase(const QUrl &url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    // Plain http is unencrypted, so it is accepted only where the traffic stays on this machine.
    return scheme == QLatin1String("http") && isLoopbackHost(url.host());
}

} // namespace

QUrl serviceBaseUrlFrom(const QString &override)
{
    const QUrl builtIn(QStringLiteral(VX_SERVICE_BASE_DEFAULT));
    const QString text = override.trimmed();
    // An unset, empty or blank override selects the built-in address without a warning.
    if (text.isEmpty())
        return builtIn;
    // Strict parsing makes a malformed address invalid instead of repairing it, so the check below
    // rejects it.
    const QUrl url(text, QUrl::StrictMode);
    if (!acceptableBase(url)) {
        qWarning("%s ignored: not an https address (http only to a loopback host)", wire::kServiceBaseVariable);
        return builtIn;
    }
    return url;
}

QUrl serviceBaseUrl()
{
    return serviceBaseUrlFrom(qEnvironmentVariable(wire::kServiceBaseVariable));
}

} // namespace vx
