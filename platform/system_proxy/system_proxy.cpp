#include "platform/system_proxy/system_proxy.h"

#include "base/clock.h"
#include "base/proxy_factory.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QRegularExpression>

#include <mutex>
#include <vector>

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

// "http://" and "https://" name the usual kind of proxy and go; a SOCKS scheme says how to
// talk to the proxy and stays.
QString stripScheme(const QString &item)
{
    static const QRegularExpression scheme(QStringLiteral("\\Ahttps?://"), QRegularExpression::CaseInsensitiveOption);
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

struct SocksScheme {
    const char *prefix;
    std::optional<ProxyEndpoint::Kind> kind; // none: SOCKS 4, which Qt does not speak
};

// What curl reads each scheme as ("socks://" is SOCKS 4 there). A SOCKS 4 server may not speak
// version 5 at all, and one that does may want another login: requests go directly instead.
constexpr SocksScheme kSocksSchemes[] = {
    {"socks5h://", ProxyEndpoint::Kind::socks},
    {"socks5://", ProxyEndpoint::Kind::socksLocalNames},
    {"socks4a://", std::nullopt},
    {"socks4://", std::nullopt},
    {"socks://", std::nullopt},
};

std::mutex g_noticeMutex;
ProxyNoticeSink g_noticeSink;

QString bracketed(const QString &host)
{
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

QString withoutBrackets(const QString &host)
{
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        return host.mid(1, host.size() - 2);
    return host;
}

// A bypass item, read once per setting.
struct BypassRule {
    enum class Kind { local, pattern, range };
    QString text; // as written: the reason shown
    Kind kind = Kind::pattern;
    QStringList pieces; // the pattern split at its '*'
    int port = -1; // a pattern's port; -1: any
    std::pair<QHostAddress, int> subnet;
};

// The pattern matched as a glob in one pass: the first piece must start the name, the last end
// it, and each piece between is taken at its first place after the one before, which is never
// worse for what follows. A regular expression made per item and host took seconds on long lists.
bool globMatches(const QStringList &pieces, QStringView host)
{
    if (pieces.size() == 1)
        return host == pieces.first();
    const QString &first = pieces.first();
    const QString &last = pieces.last();
    if (host.size() < first.size() + last.size() || !host.startsWith(first) || !host.endsWith(last))
        return false;
    const QStringView middle = host.left(host.size() - last.size());
    qsizetype at = first.size();
    for (qsizetype i = 1; i + 1 < pieces.size(); ++i) {
        const QString &piece = pieces[i];
        if (piece.isEmpty())
            continue;
        const qsizetype found = middle.indexOf(piece, at);
        if (found < 0)
            return false;
        at = found + piece.size();
    }
    return true;
}

BypassRule ruleOf(const QString &item)
{
    BypassRule rule;
    rule.text = item;
    if (item == QLatin1String(kLocal)) {
        rule.kind = BypassRule::Kind::local;
        return rule;
    }
    const qsizetype slash = item.indexOf(QLatin1Char('/'));
    if (slash > 0) {
        const auto subnet = QHostAddress::parseSubnet(withoutBrackets(item.left(slash)) + item.mid(slash));
        if (!subnet.first.isNull()) {
            rule.kind = BypassRule::Kind::range;
            rule.subnet = subnet;
            return rule;
        }
    }
    QString pattern = item;
    // "host:port" or "[v6]:port"; a bare IPv6 address has colons but no port.
    const qsizetype colon = pattern.lastIndexOf(QLatin1Char(':'));
    if (colon > 0 && (pattern.count(QLatin1Char(':')) == 1 || pattern.at(colon - 1) == QLatin1Char(']'))) {
        bool ok = false;
        const int port = pattern.mid(colon + 1).toInt(&ok);
        if (ok && port > 0 && port <= 65535) {
            rule.port = port;
            pattern = pattern.left(colon);
        }
    }
    rule.pieces = withoutBrackets(pattern).split(QLatin1Char('*'));
    return rule;
}

using BypassRules = std::vector<BypassRule>;

// The rules of the last few settings: a setting changes rarely, decisions are made per request.
std::shared_ptr<const BypassRules> rulesOf(const QString &bypass)
{
    static std::mutex mutex;
    static std::vector<std::pair<QString, std::shared_ptr<const BypassRules>>> cache;
    std::lock_guard lock(mutex);
    for (const auto &[text, rules] : cache) {
        if (text == bypass)
            return rules;
    }
    auto rules = std::make_shared<BypassRules>();
    for (const QString &raw : itemsOf(bypass)) {
        const QString item = raw.trimmed().toLower();
        if (!item.isEmpty())
            rules->push_back(ruleOf(item));
    }
    if (cache.size() >= 4)
        cache.erase(cache.begin());
    cache.emplace_back(bypass, rules);
    return rules;
}

struct ProxyValue {
    QString entry; // what the record keeps: "[socks-scheme://]host:port"
    QString hostPort;
    std::optional<ProxyLogin> login;
};

// "http://user:secret@proxy:3128/" -> "proxy:3128" and its login; nothing for a value without a host.
std::optional<ProxyValue> proxyValue(const QString &value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QUrl url(trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("http://") + trimmed);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    ProxyValue out;
    out.hostPort = QStringLiteral("%1:%2").arg(bracketed(url.host())).arg(url.port(kDefaultProxyPort));
    out.entry = out.hostPort;
    const QString scheme = url.scheme().toLower() + QStringLiteral("://");
    for (const SocksScheme &socks : kSocksSchemes) {
        if (scheme == QLatin1String(socks.prefix))
            out.entry = scheme + out.hostPort;
    }
    if (!url.userName().isEmpty())
        out.login = ProxyLogin{url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded)};
    return out;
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

std::optional<ProxyEndpoint> SystemProxy::endpoint() const
{
    const auto text = httpProxy();
    if (!text)
        return std::nullopt;
    ProxyEndpoint endpoint;
    QString address = *text;
    for (const SocksScheme &socks : kSocksSchemes) {
        if (address.startsWith(QLatin1String(socks.prefix), Qt::CaseInsensitive)) {
            if (!socks.kind)
                return std::nullopt;
            endpoint.kind = *socks.kind;
            address = address.mid(qsizetype(qstrlen(socks.prefix)));
            break;
        }
    }
    if (address.contains(QLatin1String("://")))
        return std::nullopt; // a kind of proxy we cannot speak to
    const QUrl parsed(QStringLiteral("http://") + address);
    if (parsed.host().isEmpty())
        return std::nullopt;
    endpoint.host = parsed.host();
    endpoint.port = quint16(parsed.port(kDefaultProxyPort));
    const auto login = logins.find(QStringLiteral("%1:%2").arg(bracketed(endpoint.host)).arg(endpoint.port));
    if (login != logins.end())
        endpoint.login = login->second;
    return endpoint;
}

std::optional<QString> SystemProxy::unsupportedScheme() const
{
    const auto text = httpProxy();
    if (!text)
        return std::nullopt;
    for (const SocksScheme &socks : kSocksSchemes) {
        if (!socks.kind && text->startsWith(QLatin1String(socks.prefix), Qt::CaseInsensitive))
            return QString::fromLatin1(socks.prefix).chopped(3);
    }
    return std::nullopt;
}

std::optional<QString> SystemProxy::bypassReason(const QString &rawHost, int port) const
{
    const QString host = withoutBrackets(rawHost.trimmed().toLower());
    // Only real loopback addresses: "127.evil.example" is a name like any other.
    if (isLoopbackHost(host) || rawHost.startsWith(QLatin1Char('[')))
        return QStringLiteral("loopback");
    const QHostAddress address(host);
    for (const BypassRule &rule : *rulesOf(bypass)) {
        switch (rule.kind) {
        case BypassRule::Kind::local:
            if (!host.contains(QLatin1Char('.')) && address.isNull())
                return rule.text;
            break;
        case BypassRule::Kind::range:
            if (!address.isNull() && address.isInSubnet(rule.subnet))
                return rule.text;
            break;
        case BypassRule::Kind::pattern:
            if ((rule.port < 0 || rule.port == port) && globMatches(rule.pieces, host))
                return rule.text;
            break;
        }
    }
    return std::nullopt;
}

bool SystemProxy::bypasses(const QString &host, int port) const
{
    return bypassReason(host, port).has_value();
}

QString SystemProxy::findProxy(const QUrl &url) const
{
    const auto proxy = endpoint();
    const int port = url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    if (!proxy || bypasses(url.host(), port))
        return QString::fromLatin1(kDirect);
    const QString word = proxy->kind == ProxyEndpoint::Kind::http ? QStringLiteral("PROXY ") : QStringLiteral("SOCKS5 ");
    return word + bracketed(proxy->host) + QLatin1Char(':') + QString::number(proxy->port) + QStringLiteral("; ")
        + QLatin1String(kDirect);
}

std::optional<SystemProxy> systemProxyFromEnvironment(const QString &httpsProxy, const QString &httpProxy,
                                                      const QString &noProxy)
{
    QStringList entries;
    std::map<QString, ProxyLogin> logins;
    const std::pair<const char *, const QString *> values[] = {{"https=", &httpsProxy}, {"http=", &httpProxy}};
    for (const auto &[scheme, value] : values) {
        const auto proxy = proxyValue(*value);
        if (!proxy)
            continue;
        entries.append(QLatin1String(scheme) + proxy->entry);
        if (proxy->login)
            logins.emplace(proxy->hostPort, *proxy->login);
    }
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
        if (entry.isEmpty() || entry.contains(QLatin1Char(';')) || itemsOf(entry).size() != 1)
            continue;
        bypass.append(entry);
        // An address range has no names under it.
        if (!entry.contains(QLatin1Char('/')))
            bypass.append(QStringLiteral("*.") + entry);
    }
    return SystemProxy{entries.join(QLatin1Char(';')), bypass.join(QLatin1Char(';')), std::move(logins)};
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

void setProxyNoticeSink(ProxyNoticeSink sink)
{
    std::lock_guard lock(g_noticeMutex);
    g_noticeSink = std::move(sink);
}

SystemProxyOverrides::SystemProxyOverrides(Reader reader, const Clock *clock)
    : _reader(std::move(reader)), _clock(clock ? clock : &systemClock())
{}

std::optional<SystemProxy> SystemProxyOverrides::current()
{
    std::optional<QString> unspoken;
    std::optional<SystemProxy> result;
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
            // Told once per setting, not on every re-read or request.
            if (fresh && fresh != _cached)
                unspoken = fresh->unsupportedScheme();
            _cached = std::move(fresh);
            _readAt = now;
        }
        result = _cached;
    }
    if (unspoken) {
        qDebug().noquote() << QStringLiteral("proxy %1 is not spoken: requests go directly").arg(*unspoken);
        ProxyNoticeSink sink;
        {
            std::lock_guard lock(g_noticeMutex);
            sink = g_noticeSink;
        }
        if (sink)
            sink(*unspoken);
    }
    return result;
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
    const auto endpoint = proxy->endpoint();
    if (!endpoint || proxy->findProxy(url) == QLatin1String(kDirect))
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return {networkProxyOf(*endpoint), QNetworkProxy(QNetworkProxy::NoProxy)};
}

QNetworkProxy networkProxyOf(const ProxyEndpoint &endpoint)
{
    QNetworkProxy proxy(endpoint.kind == ProxyEndpoint::Kind::http ? QNetworkProxy::HttpProxy
                                                                  : QNetworkProxy::Socks5Proxy,
                        endpoint.host, endpoint.port);
    if (endpoint.kind == ProxyEndpoint::Kind::socksLocalNames)
        proxy.setCapabilities(proxy.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    if (endpoint.login) {
        proxy.setUser(endpoint.login->user);
        proxy.setPassword(endpoint.login->password);
    }
    return proxy;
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
        const qsizetype space = step.indexOf(QLatin1Char(' '));
        const QString word = step.left(space);
        QNetworkProxy::ProxyType type;
        if (word == QLatin1String("PROXY"))
            type = QNetworkProxy::HttpProxy;
        else if (word == QLatin1String("SOCKS5") || word == QLatin1String("SOCKS"))
            type = QNetworkProxy::Socks5Proxy;
        else
            continue;
        const QUrl parsed(QStringLiteral("http://") + step.mid(space + 1).trimmed());
        if (space < 0 || parsed.host().isEmpty())
            continue;
        proxies.append(QNetworkProxy(type, parsed.host(), quint16(parsed.port(kDefaultProxyPort))));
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
