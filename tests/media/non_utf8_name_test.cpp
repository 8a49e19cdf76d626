// A video whose file name is not UTF-8 (a Latin-1 name from an old disk): its text tracks are
// read in-process and through `vxdev tracks`, which gets the name as bytes on its command line.
#include "base/local_path.h"
#include "src/media/mp4_text_tracks.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace vx {
namespace {

TEST(NonUtf8FileName, TracksAreReadInProcessAndByTheTool)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    QTemporaryDir dir;
    const QByteArray name = QFile::encodeName(dir.path()) + "/caf\xe9-\xff.mkv";
    QFile source(test::fixturePath(QStringLiteral("tracks_srt.mkv")));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);

    const auto tracks = test::runTask(readLocalTextTracks(localPathText(name)));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_FALSE(tracks[0].cues.empty());

    const QString vxdev = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../../bin/vxdev"));
    ASSERT_TRUE(QFile::exists(vxdev)) << vxdev.toStdString();
    // Through the shell, so the name reaches the tool as the bytes printf makes.
    QProcess tool;
    tool.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("\"$0\" tracks \"$1/$(printf 'caf\\351-\\377.mkv')\""),
                                      vxdev, dir.path()});
    ASSERT_TRUE(tool.waitForFinished(60000));
    const QByteArray output = tool.readAllStandardOutput();
    EXPECT_EQ(tool.exitCode(), 0) << output.constData() << tool.readAllStandardError().constData();
    const QJsonObject result = QJsonDocument::fromJson(output).object();
    EXPECT_FALSE(result.contains(QStringLiteral("error"))) << output.constData();
    EXPECT_TRUE(output.contains("\"tracks\"")) << output.constData();
}

} // namespace
} // namespace vx
