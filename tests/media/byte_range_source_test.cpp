/*
 * Checks reading a file by byte range in two ways, through read calls and through a memory
 * mapping. Most tests write a patterned file into a temporary folder, open a source on it and
 * compare what comes back with the same slice of the pattern. Reads are tasks that runTask drives
 * to their result; a mapping is taken directly and outlives the source it came from. The loop that
 * gathers short reads is tested apart, with a scripted read function, because a real disk will not
 * produce such cases on demand. Page release is measured through the Linux /proc files.
 */
#include "src/media/byte_range_source.h"

#include "tests/support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include <sys/stat.h>
#include <unistd.h>

using vx::FileByteRangeSource;
using vx::FileSystemError;
using vx::test::runTask;

namespace {

// Bytes that reveal a wrong offset. The values run 3, 10, 17 and so on and repeat only every 251
// bytes. As 251 is prime and divides neither 4096 nor 65536, data shifted by one page or one block
// does not match.
QByteArray pattern(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char((i * 7 + 3) % 251);
    return bytes;
}

// The file is closed, and so flushed, when this function returns, so the caller can open the path
// at once. The check is EXPECT because the fatal ASSERT cannot be used in a function that returns
// a value.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// A scripted positional read: each call answers with the next step, like a disk that hands back
// short reads, interrupted calls and failures.
struct Script {
    struct Step {
        long maxBytes; // >0: at most this many bytes; 0: end of file; -1: fail with `error`
        int error = 0;
    };
    // Taken from the front, one per call. Once it is empty, each call delivers as much as it is
    // asked for.
    std::deque<Step> steps;
    QByteArray data;
    int calls = 0;

    // Static, so that it can be passed as a plain function pointer; the script itself travels in
    // `context`.
    static long read(void *context, char *buffer, long length, int64_t offset)
    {
        auto *self = static_cast<Script *>(context);
        ++self->calls;
        const Step step = self->steps.empty() ? Step{length} : self->steps.front();
        if (!self->steps.empty())
            self->steps.pop_front();
        // Follows the system's convention, -1 with the reason in errno, since that is what the
        // loop under test has to interpret.
        if (step.maxBytes < 0) {
            errno = step.error;
            return -1;
        }
        const long available = long(std::max<int64_t>(0, self->data.size() - offset));
        // The smallest of the request, the step's limit and what is left of the data. With 10000
        // bytes and offset 9000, a request for 4000 gets 1000; a step of 0 gives 0, which means
        // end of file.
        const long n = std::min({length, step.maxBytes == 0 ? 0L : step.maxBytes, available});
        std::memcpy(buffer, self->data.constData() + offset, size_t(n));
        return n;
    }
};

} // namespace

TEST(ByteRangeSource, ReadsRangesAndStopsAtTheEnd)
{
    QTemporaryDir dir;
    const QByteArray content = pattern(100000);
    auto source = FileByteRangeSource::open(writeFile(dir, "a.bin", content));
    EXPECT_EQ(source->size(), 100000);

    struct Case {
        int64_t start, end;
        qsizetype expected;
    };
    // Ranges include the start and leave out the end, so 5..5 is empty. An end beyond the file is
    // cut (99990..200000 gives 10 bytes), and a start at or beyond it gives no bytes rather than
    // an error.
    const Case cases[] = {
        {0, 65536, 65536},   {565, 66101, 65536}, {99990, 100000, 10}, {99990, 200000, 10},
        {100000, 100010, 0}, {250000, 250001, 0}, {5, 5, 0},
    };
    for (const Case &c : cases) {
        const QByteArray got = runTask(source->read(c.start, c.end));
        EXPECT_EQ(got.size(), c.expected) << c.start << ".." << c.end;
        EXPECT_EQ(got, content.mid(qsizetype(c.start), c.expected)) << c.start << ".." << c.end;
    }
    source->close();
}

TEST(ByteRangeSource, RefusesBadRangesAndReadsAfterClose)
{
    QTemporaryDir dir;
    auto source = FileByteRangeSource::open(writeFile(dir, "a.bin", pattern(10)));
    EXPECT_THROW(runTask(source->read(-1, 3)), std::invalid_argument);
    EXPECT_THROW(runTask(source->read(5, 4)), std::invalid_argument);
    source->close();
    source->close(); // twice is harmless
    // Caught by hand because the error's fields are checked, not just its type.
    try {
        runTask(source->read(0, 1));
        FAIL() << "read after close succeeded";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.osError(), EBADF);
        EXPECT_EQ(error.operation(), "read");
    }
}

TEST(ByteRangeSource, ClosingDuringAReadLetsTheReadFinish)
{
    QTemporaryDir dir;
    const QByteArray content = pattern(1 << 20);
    auto source = FileByteRangeSource::open(writeFile(dir, "big.bin", content));
    // The task is made first, then the source is closed and destroyed before the result is
    // collected. The task must therefore keep the open file alive by itself.
    auto pending = source->read(0, 1 << 20);
    source->close();
    source.reset();
    EXPECT_EQ(runTask(std::move(pending)), content);
}

TEST(ByteRangeSource, OpenFailuresCarryTheSystemError)
{
    QTemporaryDir dir;
    struct Case {
        QString path;
        int error;
    };
    // A named pipe is refused at once instead of waiting for a writer.
    const QString fifo = dir.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A directory is refused with its own code, while a pipe and a device share ESPIPE, the code
    // for something without file positions.
    const Case cases[]
        = {{dir.filePath("missing.bin"), ENOENT}, {dir.path(), EISDIR}, {fifo, ESPIPE}, {"/dev/null", ESPIPE}};
    for (const Case &c : cases) {
        try {
            FileByteRangeSource::open(c.path);
            ADD_FAILURE() << "opened " << c.path.toStdString();
        } catch (const FileSystemError &error) {
            EXPECT_EQ(error.osError(), c.error) << c.path.toStdString();
            EXPECT_EQ(error.path(), c.path);
        }
    }
}

TEST(ByteRangeSource, ReadLoopCollectsShortReadsUntilTheEnd)
{
    using Step = Script::Step;
    struct Case {
        const char *name;
        std::deque<Step> steps;
        int64_t length;
        int64_t offset;
        int64_t expected; // bytes, or -errno
    };
    // Short reads add up: 1 + 7 + 100 + 1000 = 1108, then the script is empty and one full read
    // brings the remaining 2892. EINTR is retried and costs nothing. EIO after 10 bytes makes the
    // whole result -EIO; the 10 bytes are not reported.
    const Case cases[] = {
        {"one full read", {}, 4000, 0, 4000},
        {"short reads", {{1}, {7}, {100}, {1000}}, 4000, 10, 4000},
        {"interrupted then read", {{-1, EINTR}, {-1, EINTR}, {50}}, 4000, 0, 4000},
        {"end of file mid way", {{300}, {0}}, 4000, 0, 300},
        {"past the data", {}, 4000, 9000, 1000},
        {"failure", {{10}, {-1, EIO}}, 4000, 0, -EIO},
    };
    for (const Case &c : cases) {
        Script script;
        script.steps = c.steps;
        script.data = pattern(10000);
        QByteArray buffer(qsizetype(c.length), '\0');
        const int64_t got = vx::detail::readFully(&Script::read, &script, buffer.data(), c.length, c.offset);
        EXPECT_EQ(got, c.expected) << c.name;
        if (got > 0) {
            EXPECT_EQ(buffer.left(qsizetype(got)), script.data.mid(qsizetype(c.offset), qsizetype(got))) << c.name;
        }
    }
}

TEST(ByteRangeSource, AMappedFileServesWindowsWithoutCopies)
{
    QTemporaryDir dir;
    const QByteArray content = pattern(100000);
    auto source = FileByteRangeSource::open(writeFile(dir, "m.bin", content));
    const auto mapped = source->mapBlocking();
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->size(), 100000);
    const QByteArray whole = mapped->view(0, 100000);
    EXPECT_EQ(whole, content);
    // Two windows over the same bytes are the same memory, not two copies of it.
    const QByteArray window = mapped->view(565, 565 + 65536);
    EXPECT_EQ(window.constData(), whole.constData() + 565);
    EXPECT_EQ(window, content.mid(565, 65536));
    EXPECT_EQ(mapped->view(99990, 200000), content.mid(99990));
    EXPECT_TRUE(mapped->view(250000, 250001).isEmpty());
    EXPECT_THROW(mapped->view(5, 4), std::invalid_argument);

    // Nothing to map: the caller reads as before.
    auto empty = FileByteRangeSource::open(writeFile(dir, "empty.bin", QByteArray()));
    // An empty file gives no mapping instead of an error, and so does a closed source below.
    EXPECT_FALSE(empty->mapBlocking());
    source->close();
    EXPECT_FALSE(source->mapBlocking());
    EXPECT_EQ(mapped->view(0, 3), content.left(3)) << "a mapping outlives the source's close";
}

// Resident kilobytes of the mapping that holds `address`, from /proc/self/smaps.
qint64 residentKiBAt(const void *address)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return -1;
    const auto at = reinterpret_cast<quintptr>(address);
    bool inside = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const qsizetype dash = line.indexOf('-');
        const qsizetype space = line.indexOf(' ');
        bool ok1 = false, ok2 = false;
        // Only a mapping's first line parses as two hexadecimal numbers around a dash. Lines such
        // as "Rss: 8192 kB" have no dash and fall through to the field check, which takes 8192
        // from that one.
        const quintptr begin = dash > 0 && space > dash ? line.left(dash).toULongLong(&ok1, 16) : 0;
        const quintptr end = ok1 ? line.mid(dash + 1, space - dash - 1).toULongLong(&ok2, 16) : 0;
        if (ok1 && ok2) {
            // A mapping's first line: "begin-end perms offset device inode path".
            inside = at >= begin && at < end;
        } else if (inside && line.startsWith("Rss:")) {
            return line.mid(4).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

// A walk over a large file lets go of the pages behind it: they leave the process, and reading
// them again gives the same bytes.
TEST(ByteRangeSource, ReleasedPagesLeaveTheProcessAndReadTheSameAgain)
{
    QTemporaryDir dir;
    const QByteArray content = pattern(8 << 20);
    auto source = FileByteRangeSource::open(writeFile(dir, "big.bin", content));
    const auto mapped = source->mapBlocking();
    ASSERT_TRUE(mapped);
    const QByteArray whole = mapped->view(0, content.size());
    ASSERT_EQ(whole, content); // touches every page
    const qint64 before = residentKiBAt(whole.constData());
    // The file is 8192 KiB; asking for 6144 leaves room for pages the system has already taken
    // back.
    ASSERT_GE(before, 6 << 10) << "the test needs the touched pages resident";

    mapped->release(0, content.size());
    EXPECT_LT(residentKiBAt(whole.constData()), 64);
    EXPECT_EQ(mapped->view(0, content.size()), content);
    // A range that covers no whole page, or lies outside the file, is left alone.
    mapped->release(10, 20);
    mapped->release(content.size(), content.size() + 4096);
    EXPECT_EQ(mapped->view(0, 64), content.left(64));
    // Releasing pages is not damage: the flag is for a file that lost bytes.
    EXPECT_TRUE(mapped->intact());
}

TEST(ByteRangeSource, AFileThatShrinksUnderItsMappingReadsZerosAndSaysSo)
{
    QTemporaryDir dir;
    const QByteArray content = pattern(3 * 65536);
    const QString path = writeFile(dir, "shrinks.bin", content);
    auto source = FileByteRangeSource::open(path);
    const auto mapped = source->mapBlocking();
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->view(0, 4), content.left(4));
    EXPECT_TRUE(mapped->intact());

    // Another program cuts the file: the pages past its new end are gone, and touching one would
    // be a bus error that ends the process.
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), 4096), 0);
    // Starts at byte 131072, far beyond the new end at 4096.
    const QByteArray tail = mapped->view(2 * 65536, 2 * 65536 + 16);
    EXPECT_EQ(tail, QByteArray(16, '\0'));
    EXPECT_FALSE(mapped->intact());
    EXPECT_EQ(mapped->view(0, 4), content.left(4)) << "pages still in the file read as before";

    // A later mapping starts clean.
    auto again = FileByteRangeSource::open(path);
    const auto remapped = again->mapBlocking();
    ASSERT_TRUE(remapped);
    // The flag belongs to one mapping, not to the path.
    EXPECT_TRUE(remapped->intact());
}
