// scripts/run, the command a user starts the program with from a terminal: it installs and builds
// in the project's folder, and the program it starts opens the file the caller names. And
// scripts/build, which configures a tree again when the presets changed.
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

void writeScript(const QString &path, const QByteArray &text)
{
    test::writeFileBytes(path, "#!/usr/bin/env bash\nset -eu\n" + text);
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// A project of stand-ins around the real script: setup and build only say where they ran, and the
// program says which file each of its arguments names from where it was started.
TEST(RunScript, TheProgramOpensTheFileTheCallerNamesFromTheCallersFolder)
{
    QTemporaryDir project;
    QTemporaryDir caller;
    ASSERT_TRUE(project.isValid() && caller.isValid());
    ASSERT_TRUE(QDir(project.path()).mkpath(QStringLiteral("scripts")));
    ASSERT_TRUE(QDir(project.path()).mkpath(QStringLiteral("build/default/bin")));
    ASSERT_TRUE(QFile::copy(test::sourceDir() + QStringLiteral("/scripts/run"),
                            project.filePath(QStringLiteral("scripts/run"))));
    const QString report = caller.filePath(QStringLiteral("report"));
    writeScript(project.filePath(QStringLiteral("scripts/setup")), "pwd -P > \"$VX_REPORT.setup\"\n");
    writeScript(project.filePath(QStringLiteral("scripts/build")), "pwd -P > \"$VX_REPORT.build\"\n");
    writeScript(project.filePath(QStringLiteral("build/default/bin/veltrano_app")),
                "for a in \"$@\"; do realpath -e -- \"$a\"; done > \"$VX_REPORT\"\n");
    ASSERT_TRUE(QDir(caller.path()).mkpath(QStringLiteral("media")));
    test::writeFileBytes(caller.filePath(QStringLiteral("clip.mp4")), "a clip");
    test::writeFileBytes(caller.filePath(QStringLiteral("media/other.mkv")), "another");

    QProcess run;
    run.setWorkingDirectory(caller.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VX_REPORT"), report);
    run.setProcessEnvironment(env);
    run.start(QStringLiteral("bash"),
              {project.filePath(QStringLiteral("scripts/run")), QStringLiteral("clip.mp4"),
               QStringLiteral("media/other.mkv")});
    ASSERT_TRUE(run.waitForFinished(60000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();

    const QString projectFolder = QFileInfo(project.path()).canonicalFilePath();
    EXPECT_EQ(test::readFileBytes(report + QStringLiteral(".setup")).trimmed(), projectFolder.toUtf8());
    EXPECT_EQ(test::readFileBytes(report + QStringLiteral(".build")).trimmed(), projectFolder.toUtf8());
    EXPECT_EQ(test::readFileBytes(report),
              (QFileInfo(caller.filePath(QStringLiteral("clip.mp4"))).canonicalFilePath() + QLatin1Char('\n')
               + QFileInfo(caller.filePath(QStringLiteral("media/other.mkv"))).canonicalFilePath() + QLatin1Char('\n'))
                  .toUtf8());
}

// A stand-in cmake logs what it is asked; configuring writes the tree's build file, as the real
// one does. A tree configured before its preset changed (a flag added) is configured again.
TEST(BuildScript, ATreeIsConfiguredAgainOnceThePresetsChanged)
{
    QTemporaryDir project;
    QTemporaryDir bin;
    ASSERT_TRUE(project.isValid() && bin.isValid());
    ASSERT_TRUE(QDir(project.path()).mkpath(QStringLiteral("scripts")));
    ASSERT_TRUE(QFile::copy(test::sourceDir() + QStringLiteral("/scripts/build"),
                            project.filePath(QStringLiteral("scripts/build"))));
    const QString presets = project.filePath(QStringLiteral("CMakePresets.json"));
    test::writeFileBytes(presets, R"({"configurePresets": [{"name": "asan"}]})");
    const QString log = bin.filePath(QStringLiteral("log"));
    writeScript(bin.filePath(QStringLiteral("cmake")),
                "if [ \"$1\" = --preset ]; then mkdir -p \"build/$2\" && : > \"build/$2/build.ninja\"; fi\n"
                "echo \"$*\" >> \"$VX_LOG\"\n");
    const auto build = [&] {
        QProcess run;
        run.setWorkingDirectory(bin.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VX_LOG"), log);
        env.insert(QStringLiteral("PATH"), bin.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        run.setProcessEnvironment(env);
        run.start(QStringLiteral("bash"), {project.filePath(QStringLiteral("scripts/build")), QStringLiteral("asan")});
        return run.waitForFinished(60000) && run.exitCode() == 0;
    };

    ASSERT_TRUE(build());
    ASSERT_TRUE(build());
    test::writeFileBytes(presets, R"({"configurePresets": [{"name": "asan", "cacheVariables": {"X": "1"}}]})");
    ASSERT_TRUE(build());
    EXPECT_EQ(test::readFileBytes(log),
              QByteArray("--preset asan\n"
                         "--build --preset asan\n"
                         "--build --preset asan\n"
                         "--preset asan\n"
                         "--build --preset asan\n"));
}

} // namespace
} // namespace vx
