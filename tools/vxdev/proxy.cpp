// vxdev proxy: the proxy decision for an address and why, as the application makes it.
//   vxdev proxy URL
#include "tools/vxdev/vxdev.h"

#include "base/json.h"
#include "base/proxy_factory.h"
#include "platform/system_proxy/system_proxy.h"

#include <QNetworkProxy>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace vx::dev {

namespace {

int proxyCommand(const QStringList &args)
{
    if (args.size() != 1) {
        printJson(R"({"error":"usage: vxdev proxy URL"})");
        return 2;
    }
    // Text without a scheme, such as "example.org", parses as a bare path with an empty host, so
    // the host test below refuses it even though the URL is valid.
    const QUrl url(args.first(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        printJson(R"({"error":"not an address with a host"})");
        return 2;
    }
    OrderedJson result = OrderedJson::object();
    result["url"] = toStd(url.toString());
    result["host"] = toStd(url.host());

    SystemProxyOverrides overrides;
    const auto record = overrides.current();
    // The setting is reported as found, before any decision is made. A setting may exist and still
    // name no usable proxy, in which case "httpProxy" is null beside a filled "setting".
    if (record) {
        result["setting"]
            = {{"source", "environment"}, {"proxy", toStd(record->proxy)}, {"bypass", toStd(record->bypass)}};
        const auto proxy = record->httpProxy();
        result["httpProxy"] = proxy ? OrderedJson(toStd(*proxy)) : OrderedJson();
    } else {
        result["setting"] = nullptr;
        result["httpProxy"] = nullptr;
    }

    QString directive;
    QString reason;
    // The first matching test decides, so the order is part of the answer. Loopback comes first
    // and wins whatever is set, and the missing-record test must precede the later ones, which
    // dereference the record.
    if (isLoopbackHost(url.host())) {
        directive = QStringLiteral("DIRECT");
        reason = QStringLiteral("loopback addresses never use a proxy");
    } else if (!record) {
        directive = QStringLiteral("DIRECT");
        reason = QStringLiteral("no proxy is set (https_proxy, http_proxy)");
    } else if (!record->httpProxy()) {
        directive = QStringLiteral("DIRECT");
        reason = QStringLiteral("the setting names no http or https proxy");
    } else if (const auto scheme = record->unsupportedScheme()) {
        directive = QStringLiteral("DIRECT");
        reason = QStringLiteral("%1:// is SOCKS 4, which is not spoken: requests go directly").arg(*scheme);
    } else if (const auto bypass = record->bypassReason(
                   url.host(), url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80))) {
        directive = QStringLiteral("DIRECT");
        reason = QStringLiteral("bypassed by \"%1\"").arg(*bypass);
    } else {
        // Only here does the record choose the directive itself; the earlier branches fix it to
        // DIRECT.
        directive = record->findProxy(url);
        reason = QStringLiteral("through the proxy; directly when it cannot be reached");
    }
    result["directive"] = toStd(directive);
    result["reason"] = toStd(reason);

    OrderedJson steps = OrderedJson::array();
    // This asks the proxy factory itself rather than reusing the directive above, so the output
    // shows both the explained decision and the list Qt would work through, in order of
    // preference.
    for (const QNetworkProxy &proxy : overrides.queryProxy(QNetworkProxyQuery(url))) {
        if (proxy.type() == QNetworkProxy::NoProxy)
            steps.push_back("direct");
        else
            // The proxy's login is never printed.
            steps.push_back(toStd(QStringLiteral("%1://%2:%3")
                                      .arg(proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5")
                                                                                      : QStringLiteral("http"))
                                      .arg(proxy.hostName())
                                      .arg(proxy.port())));
    }
    result["connections"] = std::move(steps);
    printJson(toJsonBytes(result));
    return 0;
}

const Register proxy("proxy", proxyCommand);

} // namespace

} // namespace vx::dev
