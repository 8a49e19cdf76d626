#include "base/child_environment.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace vx {

namespace {

// The record of one name: "VX_BEFORE_<name>" holds "unset", or "set:" and the value.
constexpr char kRecordPrefix[] = "VX_BEFORE_";
constexpr char kUnset[] = "unset";
constexpr char kSet[] = "set:";

} // namespace

void setForThisProcessOnly(const char *name, const QByteArray &value)
{
    const QByteArray record = QByteArray(kRecordPrefix) + name;
    if (!qEnvironmentVariableIsSet(record.constData())) {
        qputenv(record.constData(),
                qEnvironmentVariableIsSet(name) ? QByteArray(kSet) + qgetenv(name) : QByteArray(kUnset));
    }
    qputenv(name, value);
}

QProcessEnvironment childEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString prefix = QString::fromLatin1(kRecordPrefix);
    for (const QString &key : environment.keys()) {
        if (!key.startsWith(prefix))
            continue;
        const QString before = environment.value(key);
        const QString name = key.mid(prefix.size());
        environment.remove(key);
        if (before == QLatin1String(kUnset))
            environment.remove(name);
        else if (before.startsWith(QLatin1String(kSet)))
            environment.insert(name, before.mid(int(sizeof kSet) - 1));
    }
    return environment;
}

} // namespace vx
