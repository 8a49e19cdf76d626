// The desktop-shortcut channel through the real program: on a first start the library home asks
// the host whether a launcher stands on the desktop, and marks the offer as made only once the
// host has answered. Nothing is written to the desktop until the user presses "Create".
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// The program's start, its services' first failures against an address that refuses, and the
// library home's first frame; with room to spare on a loaded machine.
constexpr auto kPatience = 90s;

class DesktopShortcutProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        for (const char *folder : {"home/.config", "data", "run"})
            ASSERT_TRUE(QDir().mkpath(root.filePath(QString::fromLatin1(folder))));
        QFile(root.filePath(u"run"_qs))
            .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile dirs(root.filePath(u"home/.config/user-dirs.dirs"_qs));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
    }
    void TearDown() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    QString desktop() const { return root.filePath(u"home/Desk"_qs); }
    QString launcher() const { return desktop() + u"/Veltrano.desktop"_qs; }

    void start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_qs, root.filePath(u"home"_qs));
        env.insert(u"XDG_CONFIG_HOME"_qs, root.filePath(u"home/.config"_qs));
        env.insert(u"XDG_DATA_HOME"_qs, root.filePath(u"data"_qs));
        env.insert(u"XDG_RUNTIME_DIR"_qs, root.filePath(u"run"_qs));
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        // A loopback port nothing listens on: the program never reaches out of the machine.
        env.insert(u"VX_SERVICE_BASE"_qs, u"http://127.0.0.1:9"_qs);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QStringLiteral(VX_HOST_BINARY), {});
        ASSERT_TRUE(process.waitForStarted(30000));
    }

    // The offer's mark in the settings file the program writes.
    bool offerMarked() const
    {
        QFile file(root.filePath(u"home/.config/Veltrano/settings.json"_qs));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        return QJsonDocument::fromJson(file.readAll()).object().value(u"desktopShortcutOffered"_qs).toBool();
    }

    QTemporaryDir root;
    QProcess process;
};

TEST_F(DesktopShortcutProcessTest, TheFirstStartAsksTheHostAndWritesNothingUnasked)
{
    ASSERT_TRUE(QDir().mkpath(desktop()));
    start();
    ASSERT_TRUE(waitUntil([&] { return offerMarked() || process.state() == QProcess::NotRunning; }, kPatience));
    ASSERT_TRUE(offerMarked()) << "the program ended with " << process.exitCode();
    EXPECT_EQ(process.state(), QProcess::Running);
    EXPECT_FALSE(QFile::exists(launcher()));
}

TEST_F(DesktopShortcutProcessTest, ALauncherAlreadyThereIsLeftAsItIs)
{
    ASSERT_TRUE(QDir().mkpath(desktop()));
    QFile mine(launcher());
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n");
    mine.close();
    start();
    ASSERT_TRUE(waitUntil([&] { return offerMarked() || process.state() == QProcess::NotRunning; }, kPatience));
    ASSERT_TRUE(offerMarked());
    QFile again(launcher());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), QByteArray("[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n"));
}

} // namespace
} // namespace vx
