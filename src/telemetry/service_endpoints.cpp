/*
 * Turns the service origin into one route's full address, keeping scheme, host and port.
 */
#include "src/telemetry/service_endpoints.h"

namespace vx {

QUrl endpointUrl(const QUrl &serviceOrigin, const EndpointRoute &endpoint)
{
    QUrl url = serviceOrigin;
    url.setPath(QString::fromLatin1(endpoint.path));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

} // namespace vx
