// Every value a preferences store holds, one "key=value" line each in key order: two readings are
// equal exactly when nothing was stored in between (a write changes the values in memory at once,
// before they reach the disk), and a failure shows what changed.
#pragma once

#include "src/store/preferences_store.h"

#include <QStringList>

#include <string>

namespace vx::test {

inline std::string storedPreferences(const PreferencesStore &store)
{
    QStringList keys = store.keys();
    keys.sort();
    QString lines;
    for (const QString &key : std::as_const(keys)) {
        const QVariant value = store.value(key);
        lines += key + QLatin1Char('=')
            + (value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                        : value.toString())
            + QLatin1Char('\n');
    }
    return lines.toStdString();
}

} // namespace vx::test
