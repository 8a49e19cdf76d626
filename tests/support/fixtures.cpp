#include "tests/support/fixtures.h"

#include <QDir>
#include <QStandardPaths>

namespace vx::test {

QString fixturePath(const QString &name)
{
    return QDir(qEnvironmentVariable("VX_FIXTURES")).filePath(name);
}

QString sourceDir()
{
    return qEnvironmentVariable("VX_SOURCE_DIR");
}

bool inCi()
{
    const QString ci = qEnvironmentVariable("CI").toLower();
    return ci == QLatin1String("true") || ci == QLatin1String("1");
}

bool hasTool(const QString &name)
{
    return !QStandardPaths::findExecutable(name).isEmpty();
}

} // namespace vx::test
