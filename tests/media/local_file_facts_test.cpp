// Facts about a file that failed to play: header kinds over byte strings, magic, extensions,
// sizes at the MiB boundaries, files that cannot be read, and a read that outlasts the limit.
#include "src/media/local_file_facts.h"

#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

namespace vx {
namespace {

// The values come in as int because bytes above 0x7F, such as 0xDF, would be a narrowing error in
// a braced list of char. Zero bytes are appended like the others, where a plain C string would end
// at the first one.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// A head that is already `size` bytes or longer comes back whole, since the count of fill bytes
// never drops below zero; nothing is cut. The default fill is a printable letter, so cases that
// need zeros after the signature pass '\0'.
QByteArray padded(QByteArray head, qsizetype size, char fill = 'x')
{
    head.append(QByteArray(std::max<qsizetype>(0, size - head.size()), fill));
    return head;
}

// Sync bytes at `first` and `first + step`, nothing else that any earlier test would take.
QByteArray syncedStream(qsizetype size, qsizetype first, qsizetype step)
{
    QByteArray out(size, '\x11');
    out[first] = 0x47;
    // The second sync byte is left out when it would fall past the end, which is how the cut cases
    // are made: with size 188, first 0 and step 188, index 188 does not exist and one sync byte
    // remains.
    if (first + step < size)
        out[first + step] = 0x47;
    return out;
}

// One row of the header table. The label is only printed when a row fails, as the raw bytes would
// tell a reader little.
struct KindCase {
    const char *label;
    QByteArray bytes;
    const char *kind;
};

TEST(LocalHeaderKind, EveryKindAndItsBoundaries)
{
    // The literal macro takes its length from the array, so the three zero bytes stay in. These
    // are eight bytes, which puts the text added in the rows below, such as "AVI ", at offset 8.
    const QByteArray riff = QByteArrayLiteral("RIFF\x24\x00\x00\x00");
    // Boundary rows come in pairs that differ by one byte. For m2ts the sync bytes sit at 4 and 4
    // + 192 = 196, so 197 bytes are needed and 196 are too few. The row with twelve line breaks is
    // 16 bytes long but leaves only the four letters once trimmed. Some literals are split after a
    // hex escape because a following letter such as F would be read as another hex digit.
    const std::vector<KindCase> cases = {
        {"ebml", padded(bytes({0x1A, 0x45, 0xDF, 0xA3}), 32), "ebml"},
        {"ftyp",
         padded(QByteArrayLiteral("\x00\x00\x00\x20"
                                  "ftypisom"),
                32),
         "isobmff"},
        {"ftyp after blank lines, upper case",
         QByteArrayLiteral("\r\n\n \x00\x00\x00\x18"
                           "FTYPmp42"),
         "isobmff"},
        {"ftyp with too little after trimming", QByteArrayLiteral("\n\n\n\n\n\n\n\n\n\n\n\nftyp"), "unknown"},
        {"avi before riff", riff + "AVI LIST", "avi"},
        {"wave", riff + "WAVEfmt ", "riff_wave"},
        {"other riff", riff + "CDXAfmt ", "riff_other"},
        {"riff cut short", QByteArrayLiteral("RIFF\x24\x00\x00\x00"), "riff_other"},
        {"doctype after blank lines", QByteArrayLiteral("\n\n  \t<!DOCTYPE html><html>"), "html"},
        {"upper-case html tag", QByteArrayLiteral("<HTML><HEAD>"), "html"},
        {"no-break space before body", QByteArrayLiteral("\xA0<body>hello</body>"), "html"},
        {"head tag", QByteArrayLiteral("<head><title>x"), "html"},
        {"other markup", QByteArrayLiteral("<?xml version=\"1.0\"?>"), "unknown"},
        {"16 zero bytes", QByteArray(16, '\0'), "zero_prefix"},
        {"15 zero bytes", QByteArray(15, '\0'), "unknown"},
        {"asf", padded(bytes({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}), 16), "asf"},
        {"flv", padded(bytes({0x46, 0x4C, 0x56, 0x01}), 16), "flv"},
        {"program stream", padded(bytes({0x00, 0x00, 0x01, 0xBA}), 16), "mpeg_ps"},
        {"realmedia", padded(bytes({0x2E, 0x52, 0x4D, 0x46}), 16), "realmedia"},
        {"ts, 189 bytes", syncedStream(189, 0, 188), "mpegts"},
        {"ts cut at 188 bytes", syncedStream(188, 0, 188), "unknown"},
        {"m2ts, 197 bytes", syncedStream(197, 4, 192), "m2ts"},
        {"m2ts cut at 196 bytes", syncedStream(196, 4, 192), "unknown"},
        {"elementary stream", padded(bytes({0x00, 0x00, 0x01, 0xB3}), 16), "mpeg_es"},
        {"ogg", padded(QByteArrayLiteral("OggS"), 16, '\0'), "ogg"},
        {"mxf", padded(bytes({0x06, 0x0E, 0x2B, 0x34}), 16), "mxf"},
        {"dv", padded(bytes({0x1F, 0x07, 0x00}), 16), "dv"},
        {"only the 3 bytes ID3", QByteArrayLiteral("ID3"), "id3"},
        {"flac", padded(QByteArrayLiteral("fLaC"), 16, '\0'), "flac"},
        {"jpeg", bytes({0xFF, 0xD8, 0xFF}), "image"},
        {"png", padded(bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), 32, '\0'), "image"},
        {"gif", QByteArrayLiteral("GIF89a\x01\x00"), "image"},
        {"mpeg audio frame", bytes({0xFF, 0xFB, 0x90, 0x64}), "mpeg_audio"},
        {"lone FF", bytes({0xFF}), "unknown"},
        {"FF then a low byte", padded(bytes({0xFF, 0xDF}), 16, '\0'), "unknown"},
        {"zip", padded(bytes({'P', 'K', 0x03, 0x04}), 30, '\0'), "archive"},
        {"PK without its local header", padded(QByteArrayLiteral("PK\x05\x06"), 30, '\0'), "unknown"},
        {"rar", padded(QByteArrayLiteral("Rar!\x1A\x07"), 16, '\0'), "archive"},
        {"7z", padded(bytes({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}), 16, '\0'), "archive"},
        {"wide atom", padded(QByteArrayLiteral("\x00\x00\x00\x08wide"), 16, '\0'), "qt_atom"},
        {"mdat atom", QByteArrayLiteral("\x00\x00\x10\x00mdat"), "qt_atom"},
        {"moov atom, seven bytes", QByteArrayLiteral("\x00\x00\x10\x00moo"), "unknown"},
        {"seven letters", QByteArrayLiteral("abcdefg"), "unknown"},
        {"empty", QByteArray(), "unknown"},
    };
    for (const KindCase &c : cases)
        EXPECT_EQ(localHeaderKind(c.bytes), QString::fromLatin1(c.kind)) << c.label;
}

// The result is lower-case hex, two digits a byte, over at most the first eight bytes. When those
// are all printable only four are kept, so little of a text file's content gets into the facts.
TEST(LocalFileMagic, PrintableHeadersKeepOnlyTheirFirstWord)
{
    EXPECT_EQ(localFileMagic("abcdefg"), QStringLiteral("61626364"));
    EXPECT_EQ(localFileMagic("Hello, world"), QStringLiteral("48656c6c"));
    // Nine bytes go in and eight come out: the 09 is dropped.
    EXPECT_EQ(localFileMagic(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9})), QStringLiteral("0102030405060708"));
    EXPECT_EQ(localFileMagic(QByteArray(15, '\0')), QStringLiteral("0000000000000000"));
    // A printable first word followed by a control byte: the whole eight bytes.
    EXPECT_EQ(localFileMagic("abc\x7f"
                             "defg"),
              QStringLiteral("616263") + QStringLiteral("7f64656667"));
    // Input shorter than a word gives the bytes there are. Empty input gives an empty string, and
    // this comparison does not tell a null QString from an empty one.
    EXPECT_EQ(localFileMagic("ab"), QStringLiteral("6162"));
    EXPECT_EQ(localFileMagic(QByteArray()), QString());
}

// Two results must stay apart: "none" says the name has no extension, while no value says it has
// one that is not fit to report. In the table four letters pass and the six of ".hidden" do not. A
// leading dot still starts an extension, so ".mkv" gives "mkv".
TEST(LocalRawExtension, AcceptsOnlyShortPlainExtensions)
{
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {QStringLiteral("film"), QStringLiteral("none")},
        {QStringLiteral("film."), QStringLiteral("none")},
        {QStringLiteral("film.RMVB"), QStringLiteral("rmvb")},
        {QStringLiteral("film.tar.GZ"), QStringLiteral("gz")},
        {QStringLiteral("film.backup1"), std::nullopt},
        {QStringLiteral("film.mp_4"), std::nullopt},
        {QStringLiteral("film.mp4 "), std::nullopt},
        {QStringLiteral("film.vidéo"), std::nullopt},
        {QStringLiteral(".hidden"), std::nullopt},
        {QStringLiteral(".mkv"), QStringLiteral("mkv")},
    };
    for (const auto &[name, extension] : cases)
        EXPECT_EQ(localRawExtension(name), extension) << name.toStdString();
}

// Each test gets a fresh fixture and so its own temporary folder, which is deleted with its files
// when the fixture goes.
class LocalFailureFileFactsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // The replacement read is set through a free function and outlives the test that set it.
    // Without this reset, later tests that read real files would run the earlier test's lambda.
    void TearDown() override { detail::setLocalFactsReadForTesting(nullptr); }

    // Returns the full path for use in the same expression as the check. The file is closed, and
    // its buffer flushed, when `f` goes out of scope, so the content is on disk before the caller
    // reads it. The open is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // Runs the task to its end with the default clock. The test of the time limit calls the
    // function itself, since it has to pass a fake clock.
    static MetricProps facts(const QString &path, const QString &container)
    {
        return test::runTask(localFailureFileFacts(path, container));
    }

    // Entries are appended in the order given. The expected lists therefore follow one order:
    // origin, size, header kind, then the magic or the extension.
    static MetricProps props(std::initializer_list<std::pair<const char *, QVariant>> list)
    {
        MetricProps out;
        for (const auto &[key, value] : list)
            out.append({QString::fromLatin1(key), value});
        return out;
    }

    QTemporaryDir dir;
};

// Sizes are rounded up to whole MiB: 0 bytes give 0, 1 byte gives 1, 1048576 bytes still give 1
// and 1048577 give 2.
TEST_F(LocalFailureFileFactsTest, SizesAtTheMiBBoundaries)
{
    // An empty file was read successfully, so size and header kind are both present, but there are
    // no bytes to make a magic from.
    EXPECT_EQ(facts(write(QStringLiteral("empty.mp4"), {}), QStringLiteral("mp4")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 0}, {"fileHeaderKind", "unknown"}}));
    EXPECT_EQ(facts(write(QStringLiteral("one.mp4"), "\x01"), QStringLiteral("mp4")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "unknown"}, {"fileMagic", "01"}}));

    QByteArray ts = syncedStream(1048576, 0, 188);
    EXPECT_EQ(facts(write(QStringLiteral("exact.ts"), ts), QStringLiteral("ts")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "mpegts"}}));
    ts.append('\0');
    EXPECT_EQ(facts(write(QStringLiteral("over.ts"), ts), QStringLiteral("ts")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 2}, {"fileHeaderKind", "mpegts"}}));
}

TEST_F(LocalFailureFileFactsTest, ATextPageOrPictureNamedLikeAVideo)
{
    // The magic is added because the kind is unknown. The first eight bytes, "just som", are
    // printable, so only "just" is kept: 6a 75 73 74. The line break at the end lies beyond them.
    EXPECT_EQ(
        facts(write(QStringLiteral("film.mp4"), "just some notes\n"), QStringLiteral("mp4")),
        props({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "unknown"}, {"fileMagic", "6a757374"}}));
    EXPECT_EQ(facts(write(QStringLiteral("page.mkv"), "\n\n<!doctype html><html><body>404</body></html>"),
                    QStringLiteral("mkv")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "html"}}));
    const QByteArray png = padded(bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), 600, '\0');
    // A recognised kind leaves out the magic, and the container "other" adds the extension taken
    // from the path.
    EXPECT_EQ(facts(write(QStringLiteral("poster.rmvb"), png), QStringLiteral("other")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "image"}, {"fileExt", "rmvb"}}));
}

TEST_F(LocalFailureFileFactsTest, TheExtensionOnlyForFilesOfNoKnownContainer)
{
    const QString plain = write(QStringLiteral("clip"), "ID3");
    EXPECT_EQ(facts(plain, QStringLiteral("other")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "id3"}, {"fileExt", "none"}}));
    // An extension that is not fit to report leaves the entry out altogether; it does not turn
    // into "none".
    const QString odd = write(QStringLiteral("clip.backup1"), "ID3");
    EXPECT_EQ(facts(odd, QStringLiteral("other")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "id3"}}));
    // The container class decides, not the name.
    EXPECT_EQ(facts(plain, QStringLiteral("mkv")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "id3"}}));
}

TEST_F(LocalFailureFileFactsTest, UnreadableSourcesKeepOnlyWhatNeedsNoRead)
{
    // Origin and extension come from the path text alone, so they survive when the file is
    // missing. Size and header kind are left out, not reported as 0 and "unknown", which would
    // look like an empty file.
    EXPECT_EQ(facts(dir.filePath(QStringLiteral("gone.rmvb")), QStringLiteral("other")),
              props({{"fileOrigin", "path"}, {"fileExt", "rmvb"}}));
    EXPECT_EQ(facts(dir.path(), QStringLiteral("other")), props({{"fileOrigin", "path"}, {"fileExt", "none"}}));
    EXPECT_EQ(facts(QStringLiteral("content://media/external/video/41#vx-name=clip.mp4"), QStringLiteral("mp4")),
              props({{"fileOrigin", "content"}}));

    // A named pipe that nobody writes to: no size, no header, and no wait.
    const QString fifo = dir.filePath(QStringLiteral("pipe.mkv"));
    // This has to stop the test on failure: a pipe that was never made would be a missing file,
    // which gives the same facts, and the check below would pass without testing a pipe.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(facts(fifo, QStringLiteral("mkv")), props({{"fileOrigin", "path"}}));
}

// A read that notes the size and then hangs until the test lets it go.
struct HangingRead {
    // Guards the three flags, which the worker and the test thread both use.
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    bool sizeNoted = false;
    bool lateNoteDone = false;

    bool noted()
    {
        std::lock_guard lock(mutex);
        return sizeNoted;
    }

    // The flag changes under the lock, so the worker cannot check it, find it false and then miss
    // the wake-up before it sleeps.
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        wake.notify_all();
    }
};

TEST_F(LocalFailureFileFactsTest, ASlowReadEndsAtTheTimeLimitWithTheSizeItNoted)
{
    // Shared with the lambda, so the mutex and flags stay alive for a worker that is still hanging
    // when a failed assertion ends the test early.
    auto hang = std::make_shared<HangingRead>();
    detail::setLocalFactsReadForTesting([hang](const QString &, detail::LocalFileNotes &notes) {
        // One byte over 5 MiB, so the expected size is 6. It is noted before the flag is set,
        // which means noted() returning true proves the size is in.
        notes.noteSize(5 * 1048576 + 1);
        std::unique_lock lock(hang->mutex);
        hang->sizeNoted = true;
        // Waiting gives up the mutex, so noted() and release() can take it meanwhile. The
        // predicate covers a wake-up without cause and a release that came first.
        hang->wake.wait(lock, [&] { return hang->released; });
        // These bytes are the EBML signature from the header table, so a late note that was
        // wrongly used would show up as a header kind in the result.
        notes.noteHead(QByteArrayLiteral("\x1A\x45\xDF\xA3"));
        hang->lateNoteDone = true;
    });

    test::FakeClock clock;
    std::optional<MetricProps> result;
    // The lambda captures nothing and takes references instead: it is a temporary that is gone
    // after this statement, while the coroutine goes on using the clock and the result, which live
    // in the test body.
    auto task = [](std::optional<MetricProps> &out, test::FakeClock &c) -> QCoro::Task<void> {
        out = co_await localFailureFileFacts(QStringLiteral("/nowhere/slow.avi"), QStringLiteral("avi"), c);
    }(result, clock);
    // Both conditions are needed before time moves. Without a sleeper the advance could come
    // before the time limit is being waited on, and without the noted size the result could lack
    // it.
    ASSERT_TRUE(test::waitUntil([&] { return clock.sleeperCount() > 0 && hang->noted(); }));
    clock.advance(kLocalFactsTimeoutMs - 1);
    // Lets pending events run, so a task that ended one millisecond early would be seen by the
    // next check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(result);
    clock.advance(1);
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, props({{"fileOrigin", "path"}, {"sizeMiB", 6}}));

    // The late header is not used, and the worker still ends normally.
    hang->release();
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(hang->mutex);
        return hang->lateNoteDone;
    }));
    // Checked again after the worker has noted its header, to show that the finished result did
    // not change.
    EXPECT_EQ(*result, props({{"fileOrigin", "path"}, {"sizeMiB", 6}}));
}

TEST_F(LocalFailureFileFactsTest, AReadThatFailsAfterTheSizeKeepsTheSize)
{
    detail::setLocalFactsReadForTesting([](const QString &, detail::LocalFileNotes &notes) {
        // The path does not exist, so the size can only come from this note: 3 bytes round up to 1
        // MiB. The exception must not reach the caller or drop what was noted before it.
        notes.noteSize(3);
        throw std::runtime_error("read error");
    });
    EXPECT_EQ(facts(QStringLiteral("/nowhere/x.mp4"), QStringLiteral("mp4")),
              props({{"fileOrigin", "path"}, {"sizeMiB", 1}}));
}

} // namespace
} // namespace vx
