// Looking up mark properties by name.
#pragma once

#include "base/metrics.h"

namespace vx {

// The value of the first property of that name; null when there is none.
inline const QVariant *findProp(const MetricProps &props, QLatin1String key)
{
    for (const auto &[name, value] : props)
        if (name == key)
            return &value;
    return nullptr;
}

} // namespace vx
