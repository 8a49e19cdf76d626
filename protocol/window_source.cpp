/*
 * Builds and checks the description of where a window's material comes from, and renders it as
 * query entries. The long page() builds on the short one, so a bad host throws in both, whereas an
 * unusable key is dropped without an error. The constructor is private and page() refuses the
 * local host, which leaves local() as the way to get that source. The web page itself is carried
 * along but does not enter toParams.
 */
#include "protocol/window_source.h"

#include "protocol/window_grid.h"

namespace vx {

namespace {

constexpr qsizetype kMaxHostLength = 16;

bool isPageHost(const QString &host)
{
    if (host.isEmpty() || host.size() > kMaxHostLength)
        return false;
    // Digits, dots and capitals are refused: "web" passes, "web2" and "Web" do not.
    for (const QChar c : host) {
        if (c.unicode() < u'a' || c.unicode() > u'z')
            return false;
    }
    return true;
}

// A site's own name for a video: "dQw4w9WgXcQ", "bilibili:BV1xx411c7mD:2", a numeric id.
bool isSourceKey(const QString &key)
{
    if (key.isEmpty() || key.size() > 128)
        return false;
    for (qsizetype i = 0; i < key.size(); ++i) {
        const char16_t c = key[i].unicode();
        const bool alnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        // Punctuation is accepted from the second character on, so "a:2" passes and ":a" does not.
        if (!alnum && (i == 0 || (c != u'_' && c != u'.' && c != u':' && c != u'-')))
            return false;
    }
    return true;
}

} // namespace

std::optional<WebSourcePage> webSourcePageOf(const std::optional<QString> &pageUrl, const std::optional<QString> &title)
{
    if (!pageUrl || pageUrl->isEmpty())
        return std::nullopt;
    return WebSourcePage{*pageUrl, title};
}

const WindowSource &WindowSource::local()
{
    // Built once on first use and kept until the program ends, so callers may hold the reference.
    static const WindowSource source{QString::fromUtf16(kLocalSourceHost)};
    return source;
}

WindowSource WindowSource::page(const QString &host)
{
    // The local host consists of lower-case letters and would pass isPageHost, hence its own test.
    if (host == QStringView(kLocalSourceHost) || !isPageHost(host))
        throw WindowArgumentError("host", "must be a page host other than the local player", host.toStdString());
    return WindowSource{host};
}

WindowSource WindowSource::page(const QString &host, const std::optional<QString> &key,
                               const std::optional<QString> &pageUrl, const std::optional<QString> &site,
                               const std::optional<QString> &title)
{
    WindowSource source = page(host);
    const bool web = host == QLatin1String("web");
    if (web)
        source._site = site;
    // The key is trimmed before the check, so " ab:2 " is kept as "ab:2".
    if (key && !web) {
        const QString trimmed = key->trimmed();
        if (isSourceKey(trimmed))
            source._key = trimmed;
    }
    source._page = webSourcePageOf(pageUrl, title);
    return source;
}

QList<QPair<QString, QString>> WindowSource::toParams() const
{
    QList<QPair<QString, QString>> params{{QStringLiteral("sourceHost"), _host}};
    if (_site)
        params.append({QStringLiteral("sourceSite"), *_site});
    if (_key)
        params.append({QStringLiteral("sourceKey"), *_key});
    return params;
}

} // namespace vx
