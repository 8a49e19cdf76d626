// Where a window's material comes from, as the service needs it: the local player or web track material.
#pragma once

#include <QHashFunctions>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

namespace vx {

inline constexpr char16_t kLocalSourceHost[] = u"lp";

class WindowSource {
public:
    // The shared constant source of everything read from a local file: "lp".
    static const WindowSource &local();
    // The source of a named host: lower-case ASCII letters, 1 to 16 of them, never "lp" (that one
    // is `local()`). Throws WindowArgumentError("host") otherwise.
    static WindowSource page(const QString &host);

    const QString &sourceHost() const { return _host; }
    // The query entries the service expects: "sourceHost" = host.
    QList<QPair<QString, QString>> toParams() const;
    QString toString() const { return _host; }

    friend bool operator==(const WindowSource &, const WindowSource &) = default;

private:
    explicit WindowSource(QString host) : _host(std::move(host)) {}
    QString _host;
};

} // namespace vx

template<>
struct std::hash<vx::WindowSource> {
    size_t operator()(const vx::WindowSource &s) const noexcept { return qHash(s.sourceHost()); }
};
