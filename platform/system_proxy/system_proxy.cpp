#include "platform/system_proxy/system_proxy.h"

#include "base/clock.h"
#include "base/proxy_factory.h"

#include <QNetworkProxy>
#include <QRegularExpression>

#include <algorithm>

namespace vx {
namespace {

constexpr char kDirect[] = "DIRECT";
constexpr char kLocal[] = "<local>";
// What curl assumes for a proxy address without a port.
constexpr int kDefaultProxyPort = 1080;

QStringList itemsOf(const QString &list)
{
    static const QRegularExpression separators(QStringLiteral("[;\\s]+"));
    return list.split(separators, Qt::SkipEmptyParts);
}

QString stripScheme(const QString &item)
{
    static const QRegularExpression scheme(QStringLiteral("^[a-z]+://"), QRegularExpression::CaseInsensitiveOption);
    QString stripped = item;
    return stripped.remove(scheme);
}

std::optional<QString> entryFor(const QStringList &items, QStringView scheme)
{
    for (const QString &item : items) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        if (equals >= 1 && item.left(equals).toLower() == scheme)
            return stripScheme(item.mid(equals + 1));
    }
    return std::nullopt;
}

bool wildcardMatches(const QString &pattern, const QString &host)
{
    const QStringList parts = pattern.split(QLatin1Char('*'));
    QStringList escaped;
    for (const QString &part : parts)
        escaped.append(QRegularExpression::escape(part));
    const QRegularExpression regex(QRegularExpression::anchoredPattern(escaped.join(QStringLiteral(".*"))));
    return regex.match(host).hasMatch();
}

// "http://user:secret@proxy:3128/" -> "proxy:3128"; nothing for a value without a host.
std::optional<QString> proxyHostPort(const QString &value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QUrl url(trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("http://") + trimmed);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    QString host = url.host();
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("%1:%2").arg(host).arg(url.port(kDefaultProxyPort));
}

} // namespace

std::optional<QString> SystemProxy::httpProxy() const
{
    const QStringList items = itemsOf(proxy);
    if (items.isEmpty())
        return std::nullopt;
    const bool anyScheme
        = std::any_of(items.begin(), items.end(), [](const QString &item) { return item.contains(QLatin1Char('=')); });
    if (!anyScheme)
        return stripScheme(items.first());
    if (auto https = entryFor(items, u"https"))
        return https;
    return entryFor(items, u"http");
}

std::optional<QString> SystemProxy::bypassReason(const QString &rawHost) const
{
    const QString host = rawHost.toLower();
    if (host == QLatin1String("localhost") || host == QLatin1String("::1") || host.startsWith(QLatin1String("127."))
        || host.startsWith(QLatin1Char('[')))
        return QStringLiteral("loopback");
    for (const QString &raw : itemsOf(bypass)) {
        const QString item = raw.trimmed().toLower();
        if (item.isEmpty())
            continue;
        if (item == QLatin1String(kLocal)) {
            if (!host.contains(QLatin1Char('.')))
                return item;
            continue;
        }
        if (wildcardMatches(item, host))
            return item;
    }
    return std::nullopt;
}

bool SystemProxy::bypasses(const QString &host) const
{
    return bypassReason(host).has_value();
}

QString SystemProxy::findProxy(const QUrl &url) const
{
    const auto proxyAddress = httpProxy();
    if (proxyAddress && !bypasses(url.host()))
        return QStringLiteral("PROXY ") + *proxyAddress + QStringLiteral("; ") + QLatin1String(kDirect);
    return QString::fromLatin1(kDirect);
}

std::optional<SystemProxy> systemProxyFromEnvironment(const QString &httpsProxy, const QString &httpProxy,
                                                      const QString &noProxy)
{
    QStringList entries;
    if (const auto https = proxyHostPort(httpsProxy))
        entries.append(QStringLiteral("https=") + *https);
    if (const auto http = proxyHostPort(httpProxy))
        entries.append(QStringLiteral("http=") + *http);
    if (entries.isEmpty())
        return std::nullopt;

    QStringList bypass;
    for (const QString &raw : noProxy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString entry = raw.trimmed().toLower();
        if (entry == QLatin1String("*")) {
            bypass.append(entry);
            continue;
        }
        // ".corp" and "*.corp" read as "corp": the domain itself and every name under it.
        if (entry.startsWith(QLatin1String("*.")))
            entry.remove(0, 2);
        while (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        if (entry.isEmpty() || entry.contains(QLatin1Char(';')))
            continue;
        bypass.append(entry);
        bypass.append(QStringLiteral("*.") + entry);
    }
    return SystemProxy{entries.join(QLatin1Char(';')), bypass.join(QLatin1Char(';'))};
}

namespace {

QString firstSet(const char *lower, const char *upper)
{
    QString value = qEnvironmentVariable(lower);
    if (value.isEmpty())
        value = qEnvironmentVariable(upper);
    return value;
}

} // namespace

std::optional<SystemProxy> EnvironmentProxySource::read()
{
    return systemProxyFromEnvironment(firstSet("https_proxy", "HTTPS_PROXY"), firstSet("http_proxy", "HTTP_PROXY"),
                                      firstSet("no_proxy", "NO_PROXY"));
}

std::optional<SystemProxy> readDesktopSystemProxy()
{
    return EnvironmentProxySource().read();
}

SystemProxyOverrides::SystemProxyOverrides(Reader reader, const Clock *clock)
    : _reader(std::move(reader)), _clock(clock ? clock : &systemClock())
{}

std::optional<SystemProxy> SystemProxyOverrides::current()
{
    std::lock_guard lock(_mutex);
    const int64_t now = _clock->monotonicMs() * 1000;
    if (!_readAt || now - *_readAt > kRefreshMicros) {
        std::optional<SystemProxy> fresh;
        try {
            fresh = _reader();
        } catch (...) {
            // A setting that cannot be read counts as no proxy.
        }
        _cached = std::move(fresh);
        _readAt = now;
    }
    return _cached;
}

QList<QNetworkProxy> SystemProxyOverrides::queryProxy(const QNetworkProxyQuery &query)
{
    QUrl url = query.url();
    if (url.host().isEmpty()) {
        url = QUrl();
        url.setScheme(QStringLiteral("http"));
        url.setHost(query.peerHostName());
    }
    if (isLoopbackHost(url.host()))
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    const auto proxy = current();
    if (!proxy)
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return proxiesOfDirective(proxy->findProxy(url));
}

QList<QNetworkProxy> proxiesOfDirective(const QString &directive)
{
    QList<QNetworkProxy> proxies;
    for (const QString &part : directive.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString step = part.trimmed();
        if (step == QLatin1String(kDirect)) {
            proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));
            continue;
        }
        if (!step.startsWith(QLatin1String("PROXY ")))
            continue;
        const QString address = step.mid(6).trimmed();
        const QUrl parsed(QStringLiteral("http://") + address);
        if (parsed.host().isEmpty())
            continue;
        proxies.append(QNetworkProxy(QNetworkProxy::HttpProxy, parsed.host(), quint16(parsed.port(kDefaultProxyPort))));
    }
    if (proxies.isEmpty())
        proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));
    return proxies;
}

void installSystemProxy(SystemProxyOverrides::Reader reader)
{
    installApplicationProxyFactory(std::make_unique<SystemProxyOverrides>(std::move(reader)));
}

} // namespace vx
