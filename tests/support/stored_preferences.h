// Every value a preferences store holds, by key: two readings are equal exactly when nothing was
// stored in between (a write changes the values in memory at once, before they reach the disk).
#pragma once

#include "src/store/preferences_store.h"

#include <QVariantMap>

namespace vx::test {

inline QVariantMap storedPreferences(const PreferencesStore &store)
{
    QVariantMap values;
    for (const QString &key : store.keys())
        values.insert(key, store.value(key));
    return values;
}

} // namespace vx::test
