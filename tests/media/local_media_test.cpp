// Local media access: path handles, the probe and its failures, byte sources, sizes, and the
// content branch that no host serves here.
#include "src/media/local_media.h"

#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

class LocalMediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        file = dir.filePath(QStringLiteral("clip é.mp4"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("0123456789");
    }
    void TearDown() override { detail::setLocalFileOpenForTesting(nullptr); }

    LocalMediaUnavailable unavailable(QCoro::Task<void> task)
    {
        try {
            test::runTask(std::move(task));
        } catch (const LocalMediaUnavailable &e) {
            return e;
        }
        ADD_FAILURE() << "no LocalMediaUnavailable";
        return LocalMediaUnavailable(QStringLiteral("none"));
    }

    QTemporaryDir dir;
    QString file;
};

TEST_F(LocalMediaTest, TextForms)
{
    EXPECT_EQ(LocalMediaUnavailable(QStringLiteral("missing")).toString(),
              QStringLiteral("LocalMediaUnavailable(missing)"));
    EXPECT_STREQ(LocalMediaUnavailable(QStringLiteral("denied"), QStringLiteral("os_13")).what(),
                 "LocalMediaUnavailable(denied, os_13)");
}

TEST_F(LocalMediaTest, APathComesBackUnchangedAndProbedOnlyWhenAsked)
{
    const QString missing = dir.filePath(QStringLiteral("gone.mp4"));
    EXPECT_EQ(test::runTask(openLocalMedia(missing)).path(), missing);
    EXPECT_EQ(test::runTask(openLocalMedia(file, {true, 5s})).path(), file);
    // An address is never probed.
    EXPECT_EQ(test::runTask(openLocalMedia(QStringLiteral("http://127.0.0.1:9/x"), {true, 5s})).path(),
              QStringLiteral("http://127.0.0.1:9/x"));

    const auto e = unavailable([](QString p) -> QCoro::Task<void> { co_await openLocalMedia(p, {true, 5s}); }(missing));
    EXPECT_EQ(e.reason(), QStringLiteral("missing"));
    EXPECT_EQ(e.detail(), QStringLiteral("os_%1").arg(ENOENT));
}

TEST_F(LocalMediaTest, AQuickProbeIsAnsweredWithoutTheEventLoop)
{
    // The player's open goes on at once, ahead of whatever the event loop holds (a screen's
    // first paints): a probe that answers within the wait is done when the call returns. The wait
    // is made generous here: a loaded machine may start the probe's thread late.
    struct GenerousWait {
        std::chrono::milliseconds before = detail::setProbeAnswerWaitForTesting(std::chrono::milliseconds(5000));
        ~GenerousWait() { detail::setProbeAnswerWaitForTesting(before); }
    } generous;
    QCoro::Task<LocalMediaHandle> opening = openLocalMedia(file, {true, 10s});
    ASSERT_TRUE(opening.isReady());
    EXPECT_EQ(test::runTask(std::move(opening)).path(), file);
    QCoro::Task<void> missing = probeLocalPath(dir.filePath(QStringLiteral("gone.mp4")), 10s);
    ASSERT_TRUE(missing.isReady());
    EXPECT_EQ(unavailable(std::move(missing)).reason(), QStringLiteral("missing"));
}

TEST_F(LocalMediaTest, AccessDeniedIsItsOwnReason)
{
    for (int error : {EACCES, EPERM}) {
        detail::setLocalFileOpenForTesting([error](const QByteArray &) { return -error; });
        const auto e = unavailable(probeLocalPath(file, 5s));
        EXPECT_EQ(e.reason(), QStringLiteral("denied"));
        EXPECT_EQ(e.detail(), QStringLiteral("os_%1").arg(error));
    }
    detail::setLocalFileOpenForTesting([](const QByteArray &) { return -EISDIR; });
    EXPECT_EQ(unavailable(probeLocalPath(file)).reason(), QStringLiteral("missing"));
}

TEST_F(LocalMediaTest, AProbeThatHangsTimesOutAndClosesWhenTheOpenFinallyReturns)
{
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a FIFO for reading waits for a writer.
    const auto e = unavailable(probeLocalPath(fifo, 50ms));
    EXPECT_EQ(e.reason(), QStringLiteral("timeout"));
    EXPECT_EQ(e.detail(), std::nullopt);

    // A writer lets the hanging open finish; the probe then closes its end, which the writer sees
    // as a broken pipe.
    std::signal(SIGPIPE, SIG_IGN);
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(test::waitUntil([writer] { return ::write(writer, "x", 1) < 0 && errno == EPIPE; }, 10s));
    ::close(writer);
}

TEST_F(LocalMediaTest, ByteSourcesReadRangesOfTheFile)
{
    auto source = test::runTask(openLocalBytes(file));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->size(), 10);
    EXPECT_EQ(test::runTask(source->read(2, 5)), QByteArray("234"));
    EXPECT_EQ(test::runTask(source->read(8, 20)), QByteArray("89"));
    source->close();
    EXPECT_THROW(test::runTask(openLocalBytes(dir.filePath(QStringLiteral("gone")))), FileSystemError);
}

TEST_F(LocalMediaTest, SizesNeverFail)
{
    EXPECT_EQ(test::runTask(localSourceSize(file)), 10);
    EXPECT_EQ(test::runTask(localSourceSize(dir.filePath(QStringLiteral("gone")))), std::nullopt);
    EXPECT_EQ(test::runTask(localSourceSize(dir.path())), std::nullopt);
    EXPECT_EQ(test::runTask(localSourceSize(QStringLiteral("content://media/1#vx-name=a.mp4"))), std::nullopt);
}

TEST_F(LocalMediaTest, ContentSourcesFailAsAnUnservedChannel)
{
    const QString content = QStringLiteral("content://media/external/video/1#vx-name=a.mp4");
    EXPECT_THROW(test::runTask(openLocalMedia(content, {true, 5s})), LocalMediaChannelMissing);
    EXPECT_THROW(test::runTask(openLocalBytes(content)), LocalMediaChannelMissing);
}

TEST_F(LocalMediaTest, ClosingAPathHandleReturnsAtOnce)
{
    const LocalMediaHandle handle(file);
    EXPECT_EQ(handle.fd(), std::nullopt);
    test::runTask(handle.close(true), 1s);
    test::runTask(handle.close(), 1s);
}

} // namespace
} // namespace vx
