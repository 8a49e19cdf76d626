// The user's proxy setting and the rule every HTTP client of the process follows with it.
// SystemProxy reads the setting in its record shape (a proxy server text, either one host:port
// or "scheme=host:port" entries, and a bypass list); SystemProxySource is where the record
// comes from (on Linux: the proxy variables of the environment); SystemProxyOverrides caches
// the record for 30 s and answers Qt's proxy queries with it.
// Thread contract: SystemProxy is a value (any thread). SystemProxyOverrides is queried by Qt
// from whichever thread runs a request; its cache is guarded.
#pragma once

#include <QNetworkProxyFactory>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vx {

class Clock;

// A user name and password for a proxy. Kept apart from the proxy text, which is shown and
// logged; these never are.
struct ProxyLogin {
    QString user;
    QString password;
    friend bool operator==(const ProxyLogin &, const ProxyLogin &) = default;
};

// Where requests go when they use the proxy.
struct ProxyEndpoint {
    enum class Kind {
        http, // an HTTP proxy (CONNECT for https)
        socks, // a SOCKS 5 proxy that resolves host names itself (socks5h)
        socksLocalNames, // a SOCKS 5 proxy given addresses resolved here (socks5)
    };
    Kind kind = Kind::http;
    QString host;
    quint16 port = 0;
    std::optional<ProxyLogin> login;
};

struct SystemProxy {
    QString proxy; // never empty
    QString bypass; // may be empty
    // Logins for the proxies of `proxy`, by their "host:port".
    std::map<QString, ProxyLogin> logins = {};

    // The proxy to use as host:port: the https entry, else the http entry, else (when no entry
    // names a scheme) the first item; "http://" or "https://" in front removed, a SOCKS scheme
    // ("socks5h://", "socks5://", "socks4a://", "socks4://") kept. Nothing without one.
    std::optional<QString> httpProxy() const;
    // httpProxy() as an address to connect to, with its login; nothing without a usable one
    // (a SOCKS 4 proxy included: see unsupportedScheme).
    std::optional<ProxyEndpoint> endpoint() const;
    // The scheme of httpProxy() when it names a proxy we do not speak: "socks4", "socks4a" or
    // "socks" (SOCKS 4, as curl reads it). Requests then go directly; a SOCKS 4 server is never
    // spoken to in version 5.
    std::optional<QString> unsupportedScheme() const;
    // Loopback hosts (localhost, 127.0.0.0/8, ::1), IPv6 literals ("[..."), "<local>" for
    // dot-less names and the bypass list's items connect directly. An item is a wildcard
    // pattern, optionally with ":port" (then only that port of the host is bypassed), or an
    // address range "10.0.0.0/8" (matched against hosts written as addresses; nothing is
    // looked up). `port` -1: the item's port is not checked against anything and never matches.
    bool bypasses(const QString &host, int port = -1) const;
    // "PROXY host:port; DIRECT", "SOCKS5 host:port; DIRECT" or "DIRECT".
    QString findProxy(const QUrl &url) const;
    // The bypass item that matched (for "vxdev proxy"); "loopback" for the built-in rule.
    std::optional<QString> bypassReason(const QString &host, int port = -1) const;

    friend bool operator==(const SystemProxy &, const SystemProxy &) = default;
};

// Where the proxy record comes from. The Linux source reads https_proxy, http_proxy and
// no_proxy (lower case first, then upper case).
class SystemProxySource {
public:
    virtual ~SystemProxySource() = default;
    virtual std::optional<SystemProxy> read() = 0;
};

// The record made from proxy variable values. A proxy value may carry a scheme, user
// information and a path ("http://u:p@h:3128/", "socks5h://h"); host:port is kept (port 1080
// when none is given, as curl reads it) behind its scheme when that is a SOCKS one, and the
// user information goes to `logins`. Each no_proxy entry "corp" or ".corp" becomes
// "corp;*.corp" (the host and every subdomain, as curl reads it), "corp:8443" the same for port
// 8443 only; an address range "10.0.0.0/8" stays as it is; "*" bypasses everything. Nothing
// when neither proxy variable gives a host.
std::optional<SystemProxy> systemProxyFromEnvironment(const QString &httpsProxy, const QString &httpProxy,
                                                      const QString &noProxy);

class EnvironmentProxySource final : public SystemProxySource {
public:
    std::optional<SystemProxy> read() override;
};

// The platform's reader: the environment on Linux.
std::optional<SystemProxy> readDesktopSystemProxy();

// Where a proxy setting that requests cannot use is told about: the composition root points it
// at the diagnostics log. Called with the setting's unsupported scheme once each time such a
// setting is read anew (not per request), on whichever thread asked.
using ProxyNoticeSink = std::function<void(const QString &scheme)>;
void setProxyNoticeSink(ProxyNoticeSink sink);

// Re-reads the record at most every 30 s (a missing record is cached too) and answers each
// query: loopback and bypassed hosts directly, others through the proxy (Qt then sees the
// proxy first and a direct connection second; QtHttpClient does the fallback itself). Without
// a record every request goes directly.
class SystemProxyOverrides final : public QNetworkProxyFactory {
public:
    using Reader = std::function<std::optional<SystemProxy>()>;

    static constexpr int64_t kRefreshMicros = 30'000'000;

    explicit SystemProxyOverrides(Reader reader = readDesktopSystemProxy, const Clock *clock = nullptr);

    std::optional<SystemProxy> current();
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    Reader _reader;
    const Clock *_clock;
    std::mutex _mutex;
    std::optional<SystemProxy> _cached;
    std::optional<int64_t> _readAt;
};

// The directive as Qt proxies: "DIRECT" is no proxy; "PROXY h:p; DIRECT" an HTTP proxy, then
// no proxy; "SOCKS5 h:p" (or "SOCKS h:p") a SOCKS proxy.
QList<QNetworkProxy> proxiesOfDirective(const QString &directive);
// The Qt proxy for an endpoint, with its login.
QNetworkProxy networkProxyOf(const ProxyEndpoint &endpoint);

// Installs SystemProxyOverrides (behind the loopback rule) as the application proxy factory:
// every HTTP client made afterwards follows the user's proxy setting.
void installSystemProxy(SystemProxyOverrides::Reader reader = readDesktopSystemProxy);

} // namespace vx
