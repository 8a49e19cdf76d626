/*
 * Resolves test paths from environment variables or build-time definitions, looks up tools on the
 * search path, and reads and writes whole files for tests.
 */
#include "tests/support/fixtures.h"
#include "tests/support/data_dir.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace vx::test {

QString fixturePath(const QString &name)
{
    return QDir(qEnvironmentVariable("VX_FIXTURES")).filePath(name);
}

QString dataDir()
{
    return QStringLiteral(VX_TEST_DATA_DIR);
}

QString sourceDir()
{
    return qEnvironmentVariable("VX_SOURCE_DIR", QStringLiteral(VX_SOURCE_DIR_DEFAULT));
}

bool inCi()
{
    // Lower-cased first, so "TRUE" counts too; an unset variable or any other value means no.
    const QString ci = qEnvironmentVariable("CI").toLower();
    return ci == QLatin1String("true") || ci == QLatin1String("1");
}

bool hasTool(const QString &name)
{
    return !QStandardPaths::findExecutable(name).isEmpty();
}

QByteArray readFileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

void writeFileBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed assertion returns from this function only, so the calling test carries on with its
    // next statement.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    ASSERT_EQ(file.write(bytes), bytes.size()) << qPrintable(path);
}

} // namespace vx::test
