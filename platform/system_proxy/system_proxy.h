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
#include <memory>
#include <mutex>
#include <optional>

namespace vx {

class Clock;

struct SystemProxy {
    QString proxy; // never empty
    QString bypass; // may be empty

    // The proxy to use as host:port: the https entry, else the http entry, else (when no entry
    // names a scheme) the first item; any "scheme://" in front removed. Nothing without one.
    std::optional<QString> httpProxy() const;
    // Loopback hosts, IPv6 literals ("[..."), "<local>" for dot-less names and the bypass
    // list's wildcard patterns connect directly.
    bool bypasses(const QString &host) const;
    // "PROXY host:port; DIRECT" or "DIRECT".
    QString findProxy(const QUrl &url) const;
    // The bypass item that matched (for "vxdev proxy"); "loopback" for the built-in rule.
    std::optional<QString> bypassReason(const QString &host) const;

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
// information and a path ("http://u:p@h:3128/"); only host:port is kept (port 1080 when none is
// given, as curl reads it). Each no_proxy entry "corp" or ".corp" becomes "corp;*.corp" (the
// host and every subdomain, as curl reads it); "*" bypasses everything. Nothing when neither
// proxy variable gives a host.
std::optional<SystemProxy> systemProxyFromEnvironment(const QString &httpsProxy, const QString &httpProxy,
                                                      const QString &noProxy);

class EnvironmentProxySource final : public SystemProxySource {
public:
    std::optional<SystemProxy> read() override;
};

// The platform's reader: the environment on Linux.
std::optional<SystemProxy> readDesktopSystemProxy();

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
// no proxy.
QList<QNetworkProxy> proxiesOfDirective(const QString &directive);

// Installs SystemProxyOverrides (behind the loopback rule) as the application proxy factory:
// every HTTP client made afterwards follows the user's proxy setting.
void installSystemProxy(SystemProxyOverrides::Reader reader = readDesktopSystemProxy);

} // namespace vx
