// Small facts about web pages that event properties are cleaned with. Pure functions.
#pragma once

#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>

namespace vx {

// An integer as it is; a finite real without a fraction as the equal integer; else nothing.
std::optional<int64_t> pageCount(const QVariant &value);

// The lower-cased host of the address `text`; nothing when it does not parse or has no host.
std::optional<QString> pageSiteHost(const QString &text);

} // namespace vx
