// Query parameters of a web page address, read the way the page's own scripts read them.
// Pure functions; safe on any thread.
#pragma once

#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace vx {

// A query component decoded: "+" is a blank, %XX escapes are UTF-8 bytes (malformed sequences
// become U+FFFD).
QString _decode(QStringView text);

// The value of the first query part whose decoded name is `name`: the empty text for a part
// without "=", else the decoded text after the first "=". None when no part has that name.
std::optional<QString> _firstQuery(const QUrl &address, const QString &name);

} // namespace vx
