#include "base/child_environment.h"

#include <QCryptographicHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <sys/auxv.h>

namespace vx {

namespace {

// The record of one name: "VX_BEFORE_<name>" holds this process's mark, then "unset", or "set:"
// and the value.
constexpr char kRecordPrefix[] = "VX_BEFORE_";
constexpr char kUnset[] = "unset";
constexpr char kSet[] = "set:";

// Marks the records this process wrote. Whoever starts us chooses our whole environment, records
// included, and a record obeyed blindly would hand our children whatever value that starter
// wished (a module list, a stale bus address). The mark comes from the bytes the kernel gives
// each program it starts (the same for the host and the library it loads, new at every exec,
// unknown to the starter), hashed so that nothing of them is shown.
const QByteArray &processMark()
{
    static const QByteArray mark = [] {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(QByteArrayView("veltrano child environment"));
        if (const auto *random = reinterpret_cast<const char *>(getauxval(AT_RANDOM)))
            hash.addData(QByteArrayView(random, 16));
        return hash.result().toHex().left(32) + ';';
    }();
    return mark;
}

} // namespace

void setForThisProcessOnly(const char *name, const QByteArray &value)
{
    const QByteArray record = QByteArray(kRecordPrefix) + name;
    // A record found in the environment we were started with is not ours: what was there before
    // us is the value the name holds now.
    if (!qgetenv(record.constData()).startsWith(processMark())) {
        qputenv(record.constData(), processMark()
                                        + (qEnvironmentVariableIsSet(name) ? QByteArray(kSet) + qgetenv(name)
                                                                           : QByteArray(kUnset)));
    }
    qputenv(name, value);
}

QProcessEnvironment childEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString prefix = QString::fromLatin1(kRecordPrefix);
    const QString mark = QString::fromLatin1(processMark());
    for (const QString &key : environment.keys()) {
        if (!key.startsWith(prefix))
            continue;
        const QString record = environment.value(key);
        environment.remove(key);
        if (!record.startsWith(mark))
            continue;
        const QString before = record.mid(mark.size());
        const QString name = key.mid(prefix.size());
        if (before == QLatin1String(kUnset))
            environment.remove(name);
        else if (before.startsWith(QLatin1String(kSet)))
            environment.insert(name, before.mid(int(sizeof kSet) - 1));
    }
    return environment;
}

} // namespace vx
