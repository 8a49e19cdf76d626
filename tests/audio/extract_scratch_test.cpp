// The scratch folder: candidates, the private per-start folder and its lock, fixed folders with
// their cleaning and probe, and the removal of folders that earlier starts left behind.
#include "src/audio/extract_scratch.h"

#include "tests/support/fake_clock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {
namespace {

// Runs the scratch folder code on real temporary folders, with file times, modes and locks set
// through POSIX calls. A temp path of plain printable ASCII gets a private folder for each start,
// while any other temp path leads to a fixed folder if one can be made, and back to temp if not.
// Cleanup goes by name, by lock and by age, with one hour as the limit for files in the fixed
// folder. The last test follows a single PCM file through moves, replacement and removal.
constexpr int64_t kHourMicros = 3'600'000'000;

// Leaves an empty file, truncating one already there, and stamps its time only after the close.
// The microseconds are split for timespec: 1'500'000 becomes 1 s and 500'000'000 ns.
void touch(const QString &path, int64_t mtimeMicros)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.close();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(mtimeMicros / 1'000'000);
    times[0].tv_nsec = times[1].tv_nsec = long(mtimeMicros % 1'000'000) * 1000;
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Keeps whole seconds only. Call it after the folder is filled, since adding an entry sets the
// folder's time to the present again.
void setDirTime(const QString &path, int64_t mtimeMicros)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(mtimeMicros / 1'000'000);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Permission bits only. The struct starts zeroed, so a failed stat reads as mode 0 and does not
// match the 0700 expected by the tests.
int modeOf(const QString &path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return int(st.st_mode & 0777);
}

int64_t realNowMicros()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

TEST(ScratchCandidates, TempThenTheFixedFoldersThatAreSet)
{
    const QString sep = QStringLiteral("/");
    EXPECT_EQ(windowsScratchCandidates(QStringLiteral("/tmp"), {}), QStringList{"/tmp"});
    // Variable names match whatever their case, so "programdata" is found, and its folder comes
    // before the PUBLIC one.
    EXPECT_EQ(windowsScratchCandidates(QStringLiteral("/tmp"), {{"programdata", "/pd"}, {"PUBLIC", "/pub"}}),
              (QStringList{"/tmp", "/pd" + sep + "Veltrano" + sep + "vx-audio", "/pub" + sep + "Veltrano" + sep + "vx-audio"}));
    // An empty value counts as unset, and the first usable entry wins.
    EXPECT_EQ(windowsScratchCandidates(QStringLiteral("/tmp"), {{"ProgramData", ""}, {"PROGRAMDATA", "/b"}}),
              (QStringList{"/tmp", "/b" + sep + "Veltrano" + sep + "vx-audio"}));
    EXPECT_EQ(environmentRoot({{"Public", "x"}}, QStringLiteral("PUBLIC")), QStringLiteral("x"));
    // Case is ignored, but the whole name must match; a shared prefix is not enough.
    EXPECT_EQ(environmentRoot({{"PUBLICX", "x"}}, QStringLiteral("PUBLIC")), std::nullopt);
}

TEST(ScratchCandidates, NarrowPaths)
{
    EXPECT_TRUE(narrowPathSafe(QStringLiteral("C:\\Users\\Public\\AppData\\Local\\Temp")));
    // Space and tilde are the two ends of printable ASCII, so both edges are accepted; the tab and
    // 0x7F below fall just outside.
    EXPECT_TRUE(narrowPathSafe(QStringLiteral(" ~!")));
    EXPECT_FALSE(narrowPathSafe(QStringLiteral("C:\\Users\\Zoë\\AppData\\Local\\Temp")));
    EXPECT_FALSE(narrowPathSafe(QStringLiteral("a\tb")));
    EXPECT_FALSE(narrowPathSafe(QStringLiteral("a\x7f")));
}

TEST(ScratchFolder, ANarrowTempGetsANewPrivateLockedFolderEachStart)
{
    QTemporaryDir temp;
    // Two hours old, so it would be past the age limit if temp itself were cleaned.
    touch(temp.filePath(QStringLiteral("vx-pcm-old.raw")), realNowMicros() - 2 * kHourMicros);
    // ProgramData is set here, yet the narrow temp still wins.
    auto first = windowsExtractScratch(temp.path(), {{"ProgramData", temp.filePath("pd")}});
    auto second = windowsExtractScratch(temp.path(), {});
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    for (const auto *scratch : {first.get(), second.get()}) {
        EXPECT_TRUE(scratch->perStart());
        EXPECT_EQ(QFileInfo(scratch->path()).dir().path(), QDir(temp.path()).path());
        EXPECT_TRUE(QFileInfo(scratch->path()).fileName().startsWith(QStringLiteral("vx-audio")));
        EXPECT_EQ(modeOf(scratch->path()), 0700);
    }
    // Nothing in temp itself is cleaned, and no fixed folder was made.
    EXPECT_TRUE(QFile::exists(temp.filePath(QStringLiteral("vx-pcm-old.raw"))));
    EXPECT_FALSE(QFile::exists(temp.filePath(QStringLiteral("pd"))));

    // A live folder survives another start's cleanup; a closed one is gone with its files.
    const QString firstPath = first->path();
    touch(firstPath + QStringLiteral("/vx-pcm-1-0.raw"), realNowMicros());
    // Both folders are still held by this process, so there is nothing to remove, even though the
    // cleanup runs in that same process.
    EXPECT_EQ(removeAbandonedScratchFolders(temp.path(), QString(), realNowMicros()), 0);
    EXPECT_TRUE(QFileInfo::exists(firstPath));
    first.reset();
    EXPECT_FALSE(QFileInfo::exists(firstPath));
}

TEST(ScratchFolder, AWideTempFallsBackToACleanedProbedFixedFolder)
{
    QTemporaryDir root;
    // The ë puts this path outside printable ASCII, which is what turns the choice away from temp.
    const QString wideTemp = root.filePath(QStringLiteral("Zoë/Temp"));
    ASSERT_TRUE(QDir().mkpath(wideTemp));
    const QString fixed = root.filePath(QStringLiteral("pd/Veltrano/vx-audio"));
    ASSERT_TRUE(QDir().mkpath(fixed + QStringLiteral("/sub")));
    ::chmod(QFile::encodeName(fixed).constData(), 0755);
    // File ages and the call below share this one clock, so an age can be tested to the
    // microsecond.
    test::FakeClock clock(realNowMicros());
    const int64_t now = clock.nowMicros();
    // The limit is strict: one hour and 1 µs is removed, while exactly one hour, as in
    // vx-pcm-hour.raw, stays.
    touch(fixed + QStringLiteral("/vx-pcm-stale.raw"), now - kHourMicros - 1);
    touch(fixed + QStringLiteral("/vx-probe-77.tmp"), now - 2 * kHourMicros);
    touch(fixed + QStringLiteral("/vx-pcm-hour.raw"), now - kHourMicros);
    touch(fixed + QStringLiteral("/vx-pcm-young.raw"), now);
    touch(fixed + QStringLiteral("/notes.txt"), now - 5 * kHourMicros);
    // Old enough and rightly named, but in a subfolder, which the cleaning does not enter.
    touch(fixed + QStringLiteral("/sub/vx-pcm-deep.raw"), now - 5 * kHourMicros);

    auto scratch = windowsExtractScratch(wideTemp, {{"ProgramData", root.filePath(QStringLiteral("pd"))}}, clock);
    ASSERT_TRUE(scratch);
    EXPECT_EQ(scratch->path(), fixed);
    EXPECT_FALSE(scratch->perStart());
    // The folder already existed with 0755, so its mode is tightened on reuse and not just set on
    // creation.
    EXPECT_EQ(modeOf(fixed), 0700);
    // Hidden entries are listed too, so a leftover dot file would break the comparison, as would a
    // probe file that was not deleted.
    QStringList left = QDir(fixed).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.sort();
    EXPECT_EQ(left, (QStringList{"notes.txt", "sub", "vx-pcm-hour.raw", "vx-pcm-young.raw"}));
    EXPECT_TRUE(QFile::exists(fixed + QStringLiteral("/sub/vx-pcm-deep.raw")));
    // The fixed folder stays when the process lets go of it.
    scratch.reset();
    EXPECT_TRUE(QFileInfo::exists(fixed));
}

TEST(ScratchFolder, WithNoUsableFixedFolderTheWideTempIsUsedAllTheSame)
{
    QTemporaryDir root;
    const QString wideTemp = root.filePath(QStringLiteral("Zoë"));
    ASSERT_TRUE(QDir().mkpath(wideTemp));
    // A plain file where the fixed folder's parent should be: it cannot be made.
    touch(root.filePath(QStringLiteral("blocked")), realNowMicros());
    // Neither root can hold a new folder: one is a plain file, and /proc refuses new directories
    // even to root.
    auto scratch = windowsExtractScratch(wideTemp, {{"ProgramData", root.filePath(QStringLiteral("blocked"))},
                                                    {"PUBLIC", QStringLiteral("/proc/no-such-place")}});
    ASSERT_TRUE(scratch);
    EXPECT_TRUE(scratch->perStart());
    EXPECT_EQ(QFileInfo(scratch->path()).dir().path(), QDir(wideTemp).path());
}

TEST(ScratchFolder, OnlyFoldersNoRunningProcessHoldsAreRemoved)
{
    QTemporaryDir temp;
    const int64_t now = realNowMicros();
    // The .lock file is only created here, not locked, so a folder made with one looks like that
    // of a process that has ended.
    const auto makeFolder = [&](const char *name, bool lock) {
        const QString dir = temp.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(QDir().mkpath(dir));
        touch(dir + QStringLiteral("/vx-pcm-1-0.raw"), now);
        if (lock)
            touch(dir + QStringLiteral("/.lock"), now);
        return dir;
    };
    const QString dead = makeFolder("vx-audio-dead01", true);
    const QString live = makeFolder("vx-audio-live01", true);
    const QString young = makeFolder("vx-audio-young1", false);
    const QString old = makeFolder("vx-audio-old001", false);
    const QString foreign = makeFolder("vx-audio-other1", true);
    const QString unrelated = makeFolder("someone-else", true);
    // Its name and free lock make this folder removable; only the extra file keeps it from going
    // entirely.
    touch(foreign + QStringLiteral("/notes.txt"), now);
    // With no .lock file to try, the folder's own time decides: this one is less than a second old
    // and stays, while the next is two hours old and goes.
    setDirTime(young, now / 1'000'000 * 1'000'000);
    setDirTime(old, now - 2 * kHourMicros);

    // Another instance holds the live folder's lock (a lock on its own open of the file).
    const int holder = ::open(QFile::encodeName(live + QStringLiteral("/.lock")).constData(), O_RDWR);
    ASSERT_GE(holder, 0);
    // LOCK_NB makes a conflict fail at once instead of blocking the test. The lock lasts until the
    // descriptor is closed, so it must stay open through the checks below.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    // The three are dead, old and foreign; the last counts although its folder remains.
    EXPECT_EQ(removeAbandonedScratchFolders(temp.path(), QString(), now), 3);
    EXPECT_FALSE(QFileInfo::exists(dead));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFile::exists(live + QStringLiteral("/vx-pcm-1-0.raw")));
    EXPECT_TRUE(QFile::exists(young + QStringLiteral("/vx-pcm-1-0.raw")));
    EXPECT_TRUE(QFile::exists(unrelated + QStringLiteral("/vx-pcm-1-0.raw")));
    // A folder holding something we did not make keeps it (and so the folder); our files go.
    EXPECT_TRUE(QFile::exists(foreign + QStringLiteral("/notes.txt")));
    EXPECT_FALSE(QFile::exists(foreign + QStringLiteral("/vx-pcm-1-0.raw")));
    ::close(holder);

    // Once the other instance is gone, its folder goes at the next start.
    auto scratch = windowsExtractScratch(temp.path(), {});
    // The start itself ran the cleanup. The folder is recent, but its .lock file is now free, and
    // that is enough.
    EXPECT_FALSE(QFileInfo::exists(live));
}

TEST(ScratchPcmFile, GoesWithItsLastOwnerAndOnlyOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString first = dir.filePath(QStringLiteral("vx-pcm-1.raw"));
    const QString second = dir.filePath(QStringLiteral("vx-pcm-2.raw"));
    touch(first, 0);
    touch(second, 0);
    {
        ScratchPcmFile kept(first);
        // The moved-from object is left with an empty path, so its destructor at the end of the
        // block has no file to remove.
        ScratchPcmFile handedOn(std::move(kept));
        EXPECT_TRUE(kept.path().isEmpty());
        EXPECT_TRUE(QFileInfo::exists(first)) << "a move hands the file on without removing it";
        handedOn = ScratchPcmFile(second);
        EXPECT_FALSE(QFileInfo::exists(first)) << "replaced: the file it held is removed";
        EXPECT_TRUE(QFileInfo::exists(second));
        // Removing also ends ownership; otherwise the destructor would delete the file created
        // again under this name just below.
        handedOn.remove();
        EXPECT_FALSE(QFileInfo::exists(second));
        touch(second, 0); // a later file of the same name is not the removed one's to take
    }
    EXPECT_TRUE(QFileInfo::exists(second));
    {
        ScratchPcmFile owner(second);
    }
    EXPECT_FALSE(QFileInfo::exists(second)) << "removed when its owner goes";
}

} // namespace
} // namespace vx
