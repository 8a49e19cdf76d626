// Where a window's material comes from, as the service needs it: the local player, web track
// material, or a web page with its site, the video's key on a known site and the page itself.
#pragma once

#include <QHashFunctions>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace vx {

inline constexpr char16_t kLocalSourceHost[] = u"lp";

// The page a window source may describe.
struct WebSourcePage {
    QString url;
    std::optional<QString> title;
    friend bool operator==(const WebSourcePage &, const WebSourcePage &) = default;
};

// Nothing without a page address (no local source has one).
std::optional<WebSourcePage> webSourcePageOf(const std::optional<QString> &pageUrl,
                                             const std::optional<QString> &title);

class WindowSource {
public:
    // The shared constant source of everything read from a local file: "lp".
    static const WindowSource &local();
    // The source of a named host: lower-case ASCII letters, 1 to 16 of them, never "lp" (that one
    // is `local()`). Throws WindowArgumentError("host") otherwise.
    static WindowSource page(const QString &host);
    // The same with what a web page tells: the site (the registrable domain) is kept for host
    // "web" only; the key (trimmed) for any other host, and only when it matches
    // ^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$; the page from its address and title.
    static WindowSource page(const QString &host, const std::optional<QString> &key,
                             const std::optional<QString> &pageUrl, const std::optional<QString> &site,
                             const std::optional<QString> &title);

    const QString &sourceHost() const { return _host; }
    const std::optional<QString> &sourceKey() const { return _key; }
    const std::optional<QString> &sourceSite() const { return _site; }
    const std::optional<WebSourcePage> &webPage() const { return _page; }
    // The query entries the service expects: "sourceHost" = host, then "sourceSite" and
    // "sourceKey" when present.
    QList<QPair<QString, QString>> toParams() const;
    QString toString() const { return _host; }

    friend bool operator==(const WindowSource &, const WindowSource &) = default;

private:
    explicit WindowSource(QString host) : _host(std::move(host)) {}
    QString _host;
    std::optional<QString> _key;
    std::optional<QString> _site;
    std::optional<WebSourcePage> _page;
};

} // namespace vx

template<>
struct std::hash<vx::WindowSource> {
    size_t operator()(const vx::WindowSource &s) const noexcept { return qHash(s.sourceHost()); }
};
