/*
 * Checks how state files are saved, read and set aside, and the clock that gives strictly rising
 * times. A save writes to a ".tmp" neighbour, syncs it and renames it over the target, so the old
 * content stays whole until the last step. A fault hook sees each step by turn and can make it
 * fail or throw, and the debug output is captured to check what is reported. Hook and message
 * handler are both global, so the tests install them through guards that undo them at the end of a
 * scope. Reading refuses oversized files and folders, and setting aside renames a bad file without
 * replacing an earlier one.
 */
#include "src/store/json_file.h"

#include "tests/support/fake_clock.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vx {
namespace {

// Collects debug output so the diagnostic line can be checked word for word.
struct DebugCapture {
    // Static because Qt takes a plain function pointer as message handler, so the lambda cannot
    // capture an instance. All captures share this list, and each new one empties it.
    static inline std::vector<QString> lines;
    QtMessageHandler previous;
    DebugCapture()
    {
        lines.clear();
        previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &msg) { lines.push_back(msg); });
    }
    ~DebugCapture() { qInstallMessageHandler(previous); }
};

// Installs a fault hook for one scope and removes it even when an exception leaves the scope. The
// hook returns 0 to let a step go ahead, or an errno value to make it fail. The destructor clears
// the hook instead of restoring an earlier one, so guards must not be nested.
struct HookGuard {
    explicit HookGuard(SaveFaultHook hook) { setSaveFaultHook(std::move(hook)); }
    ~HookGuard() { setSaveFaultHook({}); }
};

class SaveJsonFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The "state" folder does not exist at first; the first save to this path has to create it.
    QString target() const { return dir.filePath(QStringLiteral("state/library.json")); }
};

TEST_F(SaveJsonFileTest, WritesThroughATemporaryFileAndCreatesMissingFolders)
{
    const QString file = dir.filePath(QStringLiteral("a/b/c/library.json"));
    std::vector<SaveStep> steps;
    HookGuard hook([&](SaveStep step, const QString &) {
        steps.push_back(step);
        return 0;
    });
    ASSERT_TRUE(saveJsonFile(file, "[1]"));
    EXPECT_EQ(test::readFileBytes(file), "[1]");
    EXPECT_FALSE(QFile::exists(file + ".tmp"));
    // The order matters: the data is synced before the rename, since otherwise a power cut could
    // leave the final name pointing at content that had not reached the disk.
    EXPECT_EQ(steps,
              (std::vector<SaveStep>{SaveStep::createFolder, SaveStep::open, SaveStep::write, SaveStep::sync,
                                     SaveStep::rename}));

    ASSERT_TRUE(saveJsonFile(file, "[2,3]"));
    EXPECT_EQ(test::readFileBytes(file), "[2,3]");
}

TEST_F(SaveJsonFileTest, ACrashBetweenWriteAndRenameLeavesTheOldFileWhole)
{
    ASSERT_TRUE(saveJsonFile(target(), "[\"old\"]"));
    {
        // The process "dies" just before the rename: the exception escapes like a crash would.
        HookGuard hook([](SaveStep step, const QString &) -> int {
            // Throwing skips the cleanup that a returned error would trigger, which is why the
            // temporary file is still there afterwards.
            if (step == SaveStep::rename)
                throw std::runtime_error("power cut");
            return 0;
        });
        EXPECT_THROW(saveJsonFile(target(), "[\"new\"]"), std::runtime_error);
    }
    EXPECT_EQ(test::readFileBytes(target()), "[\"old\"]");
    EXPECT_EQ(test::readFileBytes(target() + ".tmp"), "[\"new\"]"); // the half-done save, never read back

    // After the restart the next save simply replaces the leftover.
    ASSERT_TRUE(saveJsonFile(target(), "[\"next\"]"));
    EXPECT_EQ(test::readFileBytes(target()), "[\"next\"]");
    EXPECT_FALSE(QFile::exists(target() + ".tmp"));
}

TEST_F(SaveJsonFileTest, AFailedStepKeepsTheOldFileRemovesTheTemporaryAndSaysWhy)
{
    struct Case {
        SaveStep step;
        int error;
    };
    const Case cases[] = {
        {SaveStep::createFolder, EACCES}, {SaveStep::open, EMFILE}, {SaveStep::write, ENOSPC}, {SaveStep::sync, EIO},
        {SaveStep::rename, EXDEV},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.step));
        // Each round starts from a good save. The folder therefore exists already, yet the
        // createFolder step still runs and can fail.
        ASSERT_TRUE(saveJsonFile(target(), "[\"old\"]"));
        // Installed after the good save, so the single line expected below can come only from the
        // failing one.
        DebugCapture capture;
        {
            HookGuard hook([&](SaveStep step, const QString &) { return step == c.step ? c.error : 0; });
            EXPECT_FALSE(saveJsonFile(target(), "[\"new\"]"));
        }
        EXPECT_EQ(test::readFileBytes(target()), "[\"old\"]");
        EXPECT_FALSE(QFile::exists(target() + ".tmp"));
        ASSERT_EQ(DebugCapture::lines.size(), 1u);
        // The line holds the bare file name, the errno value and its text. Both sides use
        // strerror, so the check does not depend on the system's wording.
        EXPECT_EQ(DebugCapture::lines[0],
                  QStringLiteral("save library.json failed: %1 %2")
                      .arg(c.error)
                      .arg(QString::fromLocal8Bit(std::strerror(c.error))));
    }
}

TEST_F(SaveJsonFileTest, ARealFileSystemFailureIsReportedToo)
{
    // A plain file where the folder should be: creating the folder fails for real, even as root.
    test::writeFileBytes(dir.filePath(QStringLiteral("state")), "not a folder");
    DebugCapture capture;
    EXPECT_FALSE(saveJsonFile(target(), "[]"));
    ASSERT_EQ(DebugCapture::lines.size(), 1u);
    // Only the start is compared, because here the error comes from the system and not from the
    // hook.
    EXPECT_TRUE(DebugCapture::lines[0].startsWith(QStringLiteral("save library.json failed: ")))
        << DebugCapture::lines[0].toStdString();
}

TEST(OrderedClockTest, NeverRepeatsAndNeverGoesBack)
{
    test::FakeClock clock(5'000'000);
    // Reads the underlying clock on each call. If that time is not later than the last one given
    // out, the answer is the last one plus one, so 4'000'000 after 5'000'002 gives 5'000'003. Once
    // the clock is ahead again, its own time is used.
    OrderedClock ordered(clock);
    EXPECT_EQ(ordered.nowMicros(), 5'000'000);
    EXPECT_EQ(ordered.nowMicros(), 5'000'001); // same microsecond: one later
    EXPECT_EQ(ordered.nowMicros(), 5'000'002);
    clock.setWallMicros(4'000'000); // clock set back
    EXPECT_EQ(ordered.nowMicros(), 5'000'003);
    clock.setWallMicros(9'000'000);
    EXPECT_EQ(ordered.nowMicros(), 9'000'000);
}

TEST(OrderedClockTest, TheProcessClockIsStrictlyIncreasing)
{
    int64_t last = orderedNow();
    // Calls this close together can fall into the same microsecond, where a plain clock would
    // repeat itself.
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = orderedNow();
        ASSERT_GT(now, last);
        last = now;
    }
}

TEST(StateFileTest, ReadsAndRefusesWhatItShould)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("x.json"));
    EXPECT_FALSE(readStateFile(file).exists);

    test::writeFileBytes(file, "[1,2]");
    auto text = readStateFile(file);
    EXPECT_TRUE(text.exists);
    EXPECT_FALSE(text.unreadable);
    EXPECT_EQ(text.bytes, "[1,2]");

    // The file has 5 bytes, one more than the limit of 4.
    text = readStateFile(file, 4); // over the limit: not read into memory
    EXPECT_TRUE(text.unreadable);
    EXPECT_TRUE(text.bytes.isEmpty());

    QDir(dir.path()).mkdir(QStringLiteral("folder.json"));
    EXPECT_TRUE(readStateFile(dir.filePath(QStringLiteral("folder.json"))).unreadable);
}

TEST(StateFileTest, SetsAnUnreadableFileAsideWithoutLosingIt)
{
    QTemporaryDir dir;
    test::FakeClock clock(1'234'000);
    const QString file = dir.filePath(QStringLiteral("library.json"));
    test::writeFileBytes(file, "{broken");
    const auto first = setAsideUnreadableFile(file, clock);
    ASSERT_TRUE(first);
    // The suffix is the clock's time in microseconds, so the name can be foretold here.
    EXPECT_EQ(*first, file + ".unreadable-1234000");
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(test::readFileBytes(*first), "{broken");

    // A second bad file in the same microsecond does not replace the first one set aside.
    test::writeFileBytes(file, "{broken again");
    // The fake clock has not moved, so the same name would come up again; it is taken, and another
    // must be found.
    const auto second = setAsideUnreadableFile(file, clock);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(test::readFileBytes(*first), "{broken");
    EXPECT_EQ(test::readFileBytes(*second), "{broken again");

    // With nothing to rename, the result is empty.
    EXPECT_FALSE(setAsideUnreadableFile(dir.filePath(QStringLiteral("missing.json")), clock));
}

} // namespace
} // namespace vx
