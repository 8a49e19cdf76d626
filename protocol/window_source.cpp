#include "protocol/window_source.h"

#include "protocol/window_grid.h"

namespace vx {

namespace {

constexpr qsizetype kMaxHostLength = 16;

bool isPageHost(const QString &host)
{
    if (host.isEmpty() || host.size() > kMaxHostLength)
        return false;
    for (const QChar c : host) {
        if (c.unicode() < u'a' || c.unicode() > u'z')
            return false;
    }
    return true;
}

} // namespace

const WindowSource &WindowSource::local()
{
    static const WindowSource source{QString::fromUtf16(kLocalSourceHost)};
    return source;
}

WindowSource WindowSource::page(const QString &host)
{
    if (host == QStringView(kLocalSourceHost) || !isPageHost(host))
        throw WindowArgumentError("host", "must be a page host other than the local player", host.toStdString());
    return WindowSource{host};
}

QList<QPair<QString, QString>> WindowSource::toParams() const
{
    return {{QStringLiteral("sourceHost"), _host}};
}

} // namespace vx
