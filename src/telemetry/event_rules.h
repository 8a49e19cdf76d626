// Which product events may be sent, with which properties, in which normalised form: the
// built-in allow-list and the property rules applied to every tracked event.
// Pure functions; safe on any thread.
#pragma once

#include "base/metrics.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vx {

// The properties an allow-listed event may carry; nothing for an event that is not listed.
std::optional<QStringList> allowedEventProperties(const QString &name);

// A property value the wire can carry: a text, a boolean, an integer or a finite real.
bool isSendableEventValue(const QVariant &value);

// The accepted properties of an event: the allowed names whose values are sendable, in the
// caller's order, then reshaped by the event's rules. Nothing when the event is not listed or a
// rule drops it. `properties` is the caller's unreduced map: some facts are re-derived from it.
std::optional<MetricProps> acceptEventProperties(const QString &name, const MetricProps &properties);

} // namespace vx
