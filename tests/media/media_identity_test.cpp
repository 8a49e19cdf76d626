/*
 * These tests pin down how an id is made from a media file: which byte ranges are sampled, the
 * manifest text that lists them, and the finished prefixed id. Real files go through writeFile,
 * then idOf, which opens a FileByteRangeSource and runs computeMediaIdentity on it. An in-memory
 * source stands in where the declared size and the bytes delivered must disagree. Failures are
 * checked by the detail text, which names the start of the range that went wrong.
 */
#include "src/media/media_identity.h"

#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace vx;
using vx::test::runTask;

namespace {

// 251 is prime, so the bytes run through 251 different values before repeating. Windows a few
// bytes apart, such as [0, 65536) and [1, 65537), therefore differ in content, and mixing them up
// changes the id.
QByteArray pattern(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char((i * 7 + 3) % 251);
    return bytes;
}

// The QFile is closed, and so flushed, when it goes out of scope. The bytes are on disk by the
// time the caller opens the returned path.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

QString idOf(const QString &path)
{
    auto source = FileByteRangeSource::open(path);
    const MediaIdentity identity = runTask(computeMediaIdentity(*source));
    source->close();
    return identity.id;
}

QString prefixed(const char *hex)
{
    return QString::fromLatin1(kFingerprintIdPrefix) + QString::fromLatin1(hex);
}

// A source over bytes in memory that can hand back the wrong number of bytes.
class MemorySource final : public ByteRangeSource {
public:
    // The declared size is kept apart from the bytes, so a test can claim 200000 while holding
    // 1000.
    MemorySource(QByteArray bytes, int64_t size) : _bytes(std::move(bytes)), _size(size) {}
    int64_t size() const override { return _size; }
    QCoro::Task<QByteArray> read(int64_t start, int64_t end) override
    {
        // The range is noted before any bytes are handed back, so a read that ends in an error is
        // listed too.
        reads.push_back({start, end});
        // mid() clips at the end of the data: with 150000 bytes held, [100564, 166100) yields
        // 49436 instead of 65536.
        co_return _bytes.mid(qsizetype(start), qsizetype(end - start)) + QByteArray(extra, 'x');
    }
    void close() override {}
    std::vector<ByteRange> reads;
    int extra = 0; // bytes a misbehaving source adds to every read

private:
    QByteArray _bytes;
    int64_t _size;
};

} // namespace

TEST(MediaIdentity, RangesOfTypicalSizes)
{
    struct Case {
        int64_t size;
        std::vector<ByteRange> ranges;
    };
    // The windows are 65536 long and, between the first and last, centred on one and two times
    // size / 3, rounded down. For 200000 that is 66666 - 32768 = 33898 and 133332 - 32768 =
    // 100564. At 65537 the middle ones would leave the file; held inside it they coincide with the
    // outer two, and each range is listed once.
    const Case cases[] = {
        {1, {{0, 1}}},
        {1000, {{0, 1000}}},
        {65536, {{0, 65536}}},
        {65537, {{0, 65536}, {1, 65537}}},
        {100000, {{0, 65536}, {565, 66101}, {33898, 99434}, {34464, 100000}}},
        {200000, {{0, 65536}, {33898, 99434}, {100564, 166100}, {134464, 200000}}},
        {int64_t(4) << 30, {{0, 65536}, {1431622997, 1431688533}, {2863278762, 2863344298}, {4294901760, 4294967296}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fingerprintRanges(c.size), c.ranges) << c.size;
}

TEST(MediaIdentity, ManifestText)
{
    // The text is compared whole, so key order and the absence of spaces are part of the format.
    EXPECT_EQ(fingerprintManifest(100000, fingerprintRanges(100000)),
              QStringLiteral("{\"version\":\"private-media-content-fingerprint-v1\",\"size\":100000,\"ranges\":["
                             "{\"start\":0,\"end\":65536},{\"start\":565,\"end\":66101},"
                             "{\"start\":33898,\"end\":99434},{\"start\":34464,\"end\":100000}]}"));
}

TEST(MediaIdentity, KnownIdsOfSmallFiles)
{
    QTemporaryDir dir;
    EXPECT_EQ(idOf(writeFile(dir.filePath("a"), "A")),
              prefixed("bce057c880566c20b68ba251023b202e384369fe113918d3dc00d4dfb1363646"));
    struct Case {
        qsizetype size;
        const char *hex;
    };
    // These sizes cover one, two and four ranges, with the single-range case at its upper limit.
    const Case cases[] = {
        {65536, "b7c4c892953fc410ea1fcbdbbee918d707e8acfe04fc0ff979dddb5b26d5be89"},
        {65537, "7586967bff637efc2bead7baf7b4e43bb39c481b400ae204807cb10d03416969"},
        {100000, "14cd77525fed1f92596eaed3c80b098cbcb49a51e6dbd0b79346551bc1cc98c9"},
        {200000, "965e486323ffa78850ef64bb35c0f685bbb76b28e97b61a3564cb8508bf58b17"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(idOf(writeFile(dir.filePath(QString::number(c.size)), pattern(c.size))), prefixed(c.hex)) << c.size;
}

TEST(MediaIdentity, DependsOnSampledContentAndSizeOnly)
{
    QTemporaryDir dir;
    const QByteArray original = pattern(200000);
    const QString base = idOf(writeFile(dir.filePath("video.mkv"), original));

    QDir(dir.path()).mkdir("elsewhere");
    // Same bytes, other folder, name and extension: the path must not enter the id.
    EXPECT_EQ(idOf(writeFile(dir.filePath("elsewhere/renamed.bin"), original)), base);

    QByteArray inside = original;
    // XOR with a nonzero mask always alters the byte, whatever the pattern put there.
    inside[120000] = char(inside[120000] ^ 0x5A); // within [100564, 166100)
    EXPECT_NE(idOf(writeFile(dir.filePath("inside"), inside)), base);

    QByteArray outside = original;
    outside[99500] = char(outside[99500] ^ 0x5A); // between [33898, 99434) and [100564, 166100)
    EXPECT_EQ(idOf(writeFile(dir.filePath("outside"), outside)), base);

    // One more byte changes the size and also moves the later windows, the last from 134464 to
    // 134465.
    EXPECT_NE(idOf(writeFile(dir.filePath("longer"), original + QByteArray(1, 'x'))), base);
}

TEST(MediaIdentity, EmptyFileFailsBeforeReading)
{
    MemorySource source({}, 0);
    try {
        runTask(computeMediaIdentity(source));
        FAIL() << "an empty file got an id";
    } catch (const MediaIdentityException &error) {
        EXPECT_EQ(error.code, QStringLiteral("media_identity_file_unreadable"));
        EXPECT_EQ(error.detail, QStringLiteral("empty file"));
        EXPECT_EQ(error.toString(),
                  QStringLiteral("MediaIdentityException(media_identity_file_unreadable: empty file)"));
    }
    // No recorded read means the size was checked first.
    EXPECT_TRUE(source.reads.empty());
}

TEST(MediaIdentity, ShortOrLongReadsNameTheRange)
{
    struct Case {
        const char *name;
        qsizetype available; // bytes the source really has
        int64_t declared; // its size
        int extra;
        const char *detail;
    };
    // With 150000 bytes the first two windows, ending at 99434, are still whole, so the third is
    // the one named. A surplus byte gives 65537 for 65536 and is refused with the same words, so
    // the length must match exactly.
    const Case cases[] = {
        {"shrunk below the third range", 150000, 200000, 0, "short read at 100564"},
        {"shrunk inside the first range", 1000, 200000, 0, "short read at 0"},
        {"a read longer than asked", 200000, 200000, 1, "short read at 0"},
    };
    for (const Case &c : cases) {
        MemorySource source(pattern(c.available), c.declared);
        source.extra = c.extra;
        try {
            runTask(computeMediaIdentity(source));
            // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
            ADD_FAILURE() << c.name;
        } catch (const MediaIdentityException &error) {
            EXPECT_EQ(error.detail, QString::fromLatin1(c.detail)) << c.name;
        }
    }
}

TEST(MediaIdentity, FileThatShrinksAfterOpening)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir.filePath("shrinking"), pattern(200000));
    auto source = FileByteRangeSource::open(path);
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), 120000), 0);
    try {
        runTask(computeMediaIdentity(*source));
        FAIL() << "a shrunk file got an id";
    } catch (const MediaIdentityException &error) {
        // 100564 belongs to the windows of a 200000 byte file, so the size in use is the one from
        // opening. Windows worked out from 120000 would all have fitted.
        EXPECT_EQ(error.detail, QStringLiteral("short read at 100564"));
    }
}

TEST(MediaIdentity, SparseMultiGigabyteFileReadsOnlyItsSamples)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sparse.bin");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(int64_t(4) << 30));
        // The four bytes land in the last window, so the file is not zeros throughout.
        ASSERT_TRUE(file.seek((int64_t(4) << 30) - 4));
        file.write("tail");
    }
    const QString first = idOf(path);
    EXPECT_TRUE(first.startsWith(QString::fromLatin1(kFingerprintIdPrefix)));
    EXPECT_EQ(first.size(), qsizetype(sizeof(kFingerprintIdPrefix) - 1 + 64));
    {
        QFile file(path);
        // WriteOnly alone would truncate the file; ReadWrite keeps its size and its tail.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(int64_t(2) << 30)); // far from every sample
        file.write("changed");
    }
    EXPECT_EQ(idOf(path), first);
}
