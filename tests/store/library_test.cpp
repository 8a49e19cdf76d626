/*
 * Drives a library of videos against a real file in a temporary directory, with a fake clock
 * supplying the time. A typical test loads the library, changes it through calls such as touch,
 * updateProgress or undoAdd, then checks the entries in memory, the bytes on disk or what a second
 * load returns. Saves go through the state-file writer, so a test that reads the bytes itself
 * waits for that writer first. The fixture's loads share one ordered clock, which keeps stamps
 * rising while the fake time stands still. The last test needs no file and checks the resume and
 * progress arithmetic of a single entry.
 */
#include "src/store/library.h"

#include "base/state_file_writer.h"
#include "src/store/json_file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

namespace vx {
namespace {

using namespace std::chrono_literals;

class LibraryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The start value is in microseconds, while advance() counts milliseconds: advance(5) moves
    // the stamp from 1700000000000000 to 1700000000005000.
    test::FakeClock clock{1'700'000'000'000'000};
    // Built from clock, so it has to stay declared after it.
    OrderedClock ordered{clock};

    QString file() const { return dir.filePath(QStringLiteral("library.json")); }
    // What the file holds once the state-file writer has written what it was handed.
    QByteArray onDisk() const
    {
        // The save may still be waiting on the writer; reading without this wait could return the
        // previous contents.
        StateFileWriter::instance().waitForFile(file());
        return test::readFileBytes(file());
    }
    std::unique_ptr<Library> load()
    {
        return Library::loadFrom(
            file(), [this] { return ordered.nowMicros(); }, clock);
    }
    QStringList asideFiles() const
    {
        return QDir(dir.path()).entryList({QStringLiteral("library.json.unreadable-*")}, QDir::Files);
    }
    static QStringList keys(const std::vector<LibraryItem> &items)
    {
        QStringList out;
        for (const auto &i : items)
            out << i.key;
        return out;
    }
};

TEST_F(LibraryTest, WritesTheFileInItsExactFormat)
{
    auto library = load();
    library->touch(QStringLiteral("/v/a.mkv"), LibraryKind::local, std::nullopt, QStringLiteral("a.mkv"));
    clock.advance(5);
    // The duration comes before the position. Both are cut down to whole milliseconds:
    // 3'600'000'999 us is stored as 3600000 and 61'234'567 us as 61234.
    library->updateProgress(QStringLiteral("/v/a.mkv"), 3'600'000'999us, 61'234'567us);
    library->touch(QStringLiteral("p1"), LibraryKind::web, QStringLiteral("https://x.test/p"), QStringLiteral("P"));
    library->setAudioTrack(QStringLiteral("p1"), QStringLiteral("2"));

    // An unset page is written as null, but an unset audio track is left out altogether. The stamp
    // of p1 ends in 5001 because its touch fell in the same microsecond as the progress update at
    // 5000; choosing the track afterwards did not move it.
    EXPECT_EQ(onDisk(),
              "[{\"key\":\"/v/a.mkv\",\"kind\":\"local\",\"title\":\"a.mkv\",\"pageUrl\":null,"
              "\"positionMs\":61234,\"durationMs\":3600000,\"updatedAt\":1700000000005000},"
              "{\"key\":\"p1\",\"kind\":\"web\",\"title\":\"P\",\"pageUrl\":\"https://x.test/p\","
              "\"positionMs\":0,\"durationMs\":0,\"audioTrackId\":\"2\",\"updatedAt\":1700000000005001}]");

    auto reloaded = load();
    EXPECT_EQ(reloaded->items(), library->items());
}

TEST_F(LibraryTest, ReadsLenientlyWhatTheFormatAllows)
{
    // Covers an unknown kind, null in optional fields, missing fields and numbers that are not
    // whole or do not fit. None of these makes the file unusable.
    test::writeFileBytes(file(), R"([{"key":"a","kind":"tape","title":null,"positionMs":12345.9,"durationMs":null},
                         {"key":"b","pageUrl":null,"audioTrackId":null,"updatedAt":-7.5},
                         {"key":"c","kind":"web","title":"C","positionMs":1e30}])");
    auto library = load();
    ASSERT_EQ(library->items().size(), 3u);
    const auto &a = library->items()[0];
    EXPECT_EQ(a.kind, LibraryKind::local);
    EXPECT_EQ(a.title, QString());
    EXPECT_EQ(a.positionMs, 12345);
    EXPECT_EQ(a.durationMs, 0);
    EXPECT_EQ(a.updatedAt, 0);
    const auto &b = library->items()[1];
    EXPECT_FALSE(b.pageUrl);
    EXPECT_FALSE(b.audioTrackId);
    // Fractions are cut toward zero, so -7.5 becomes -7; rounding down would give -8.
    EXPECT_EQ(b.updatedAt, -7);
    EXPECT_EQ(library->items()[2].kind, LibraryKind::web);
    // 1e30 is far beyond 64 bits and is held at the largest value. A plain cast of such a double
    // is undefined in C++, so the range has to be checked before converting.
    EXPECT_EQ(library->items()[2].positionMs, std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(asideFiles().isEmpty());
    EXPECT_EQ(onDisk().left(5), "[{\"ke"); // loading writes nothing
}

TEST_F(LibraryTest, DuplicateKeysKeepTheLatestUpdateAtTheFirstPlace)
{
    // For a, the stamps come as 10, 30, 20: the second entry replaces the first and the third is
    // older than what is held, so a2 stays. For b, both stamps are 10 and the first one stays.
    test::writeFileBytes(file(), R"([{"key":"a","title":"a1","updatedAt":10},
                         {"key":"b","title":"b1","updatedAt":10},
                         {"key":"a","title":"a2","updatedAt":30},
                         {"key":"a","title":"a3","updatedAt":20},
                         {"key":"b","title":"b2","updatedAt":10}])");
    auto library = load();
    ASSERT_EQ(keys(library->items()), (QStringList{"a", "b"}));
    EXPECT_EQ(library->items()[0].title, QStringLiteral("a2"));
    EXPECT_EQ(library->items()[1].title, QStringLiteral("b1")); // an equal stamp does not replace
}

TEST_F(LibraryTest, AnUnusableFileGivesAnEmptyLibraryAndIsKeptAside)
{
    // One bad entry condemns the whole file: the list with a valid a and a stray 3 yields no
    // entries at all. A file of zero bytes is in this group too, unlike a missing file.
    const QByteArray cases[] = {
        "{not json",
        "",
        "{\"key\":\"a\"}", // not an array
        "[{\"key\":\"a\"},3]", // an entry that is not an object
        "[{\"title\":\"no key\"}]", // no key
        "[{\"key\":7}]", // key of another type
        "[{\"key\":\"a\",\"positionMs\":\"12\"}]", // a number written as text
        "[{\"key\":\"a\",\"title\":5}]",
        "[{\"key\":\"a\",\"pageUrl\":[]}]",
    };
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes.toStdString());
        // A directory of its own for each case, so exactly one file set aside can be expected
        // below.
        QTemporaryDir caseDir;
        const QString path = caseDir.filePath(QStringLiteral("library.json"));
        test::writeFileBytes(path, bytes);
        auto library = Library::loadFrom(
            path, [this] { return ordered.nowMicros(); }, clock);
        EXPECT_TRUE(library->items().empty());
        const QStringList aside = QDir(caseDir.path()).entryList({QStringLiteral("library.json.unreadable-*")});
        ASSERT_EQ(aside.size(), 1);
        // The bad file was moved, not copied, which leaves the path free for the next save.
        EXPECT_FALSE(QFile::exists(path));

        // Using the library afterwards never touches what the user had.
        library->touch(QStringLiteral("k"), LibraryKind::local, std::nullopt, QStringLiteral("k"));
        EXPECT_EQ(test::readFileBytes(caseDir.filePath(aside[0])), bytes);
        // This load follows the touch without a wait, so it must see a save that was only just
        // handed over. It gets an empty stamp function because nothing is changed through it.
        EXPECT_EQ(Library::loadFrom(path, {}, clock)->items().size(), 1u);
    }
}

TEST_F(LibraryTest, AMissingFileIsAnEmptyLibraryWithNothingSetAside)
{
    auto library = load();
    EXPECT_TRUE(library->items().empty());
    EXPECT_TRUE(asideFiles().isEmpty());
    // Loading alone must not create the file.
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(LibraryTest, TheFiftyFirstVideoEvictsTheLeastRecentlyUpdated)
{
    auto library = load();
    // One millisecond between the touches gives k0 to k49 clearly rising stamps, so the order of
    // eviction is known.
    for (int i = 0; i < 50; ++i) {
        library->touch(QStringLiteral("k%1").arg(i), LibraryKind::local, std::nullopt, QString());
        clock.advance(1);
    }
    // k0 is the oldest by insertion, but refreshing it makes k1 the least recently updated.
    library->updateProgress(QStringLiteral("k0"), 0us, 0us);
    library->touch(QStringLiteral("k7"), LibraryKind::local, std::nullopt, QStringLiteral("again"));
    EXPECT_EQ(library->items().size(), 50u); // touching an existing key removes nothing

    // The 51st key. k0 and k7 were refreshed above, which leaves k1 with the lowest stamp, and it
    // goes.
    const LibraryItem added = library->touch(QStringLiteral("new"), LibraryKind::local, std::nullopt, QString());
    ASSERT_EQ(library->items().size(), 50u);
    EXPECT_FALSE(library->find(QStringLiteral("k1")));
    EXPECT_TRUE(library->find(QStringLiteral("k0")));
    // The two views differ: items() keeps the order of adding, with the new entry last, while
    // recent() puts the latest update first.
    EXPECT_EQ(library->items().back(), added);
    EXPECT_EQ(library->recent().front().key, QStringLiteral("new"));
    EXPECT_EQ(load()->items().size(), 50u);
}

TEST_F(LibraryTest, AnAddTakenBackBringsBackWhatItEvicted)
{
    auto library = load();
    for (int i = 0; i < 50; ++i) {
        library->touch(QStringLiteral("k%1").arg(i), LibraryKind::local, std::nullopt, QString());
        clock.advance(1);
    }
    library->updateProgress(QStringLiteral("k0"), 600s, 120s);
    // A copy taken before the add, to compare with after the undo. k0 carries a position and a
    // duration here, so a loss of such values would show.
    const std::vector<LibraryItem> before = library->recent();

    std::vector<LibraryItem> evicted;
    // The last argument collects the entries pushed out by this add; the caller hands them back to
    // undoAdd if the add has to be withdrawn.
    library->touch(QStringLiteral("failed"), LibraryKind::local, std::nullopt, QString(), &evicted);
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].key, QStringLiteral("k1"));
    library->undoAdd(QStringLiteral("failed"), evicted);
    EXPECT_EQ(library->recent(), before) << "every entry back, with its place and position";
    // The undo must reach the file as well, or a restart would bring back the failed entry and
    // lose k1.
    EXPECT_EQ(load()->recent(), before);

    // An add that evicted nothing only goes; an evicted key added again meanwhile is not doubled.
    library->touch(QStringLiteral("other"), LibraryKind::local, std::nullopt, QString());
    library->undoAdd(QStringLiteral("other"), {});
    // The add of "other" pushed out k1 again, but undoAdd was given an empty list and so restores
    // nothing: 50 entries become 49.
    EXPECT_EQ(library->items().size(), 49u);
    library->touch(QStringLiteral("k1"), LibraryKind::local, std::nullopt, QStringLiteral("again"));
    // The key to withdraw does not exist, and k1 is already back with a newer title. The old copy
    // of k1 must neither be added a second time nor overwrite that title.
    library->undoAdd(QStringLiteral("nothing"), evicted);
    EXPECT_EQ(keys(library->items()).count(QStringLiteral("k1")), 1);
    EXPECT_EQ(library->find(QStringLiteral("k1"))->title, QStringLiteral("again"));
}

TEST_F(LibraryTest, AnOverfullFileComesBackToTheLimitAndNeverDropsTheNewEntry)
{
    // Written by a clock that ran ahead: every stored stamp is newer than our own.
    QByteArray json = "[";
    for (int i = 0; i < 55; ++i)
        json += QStringLiteral("%1{\"key\":\"k%2\",\"updatedAt\":%3}")
                    .arg(i ? "," : "")
                    .arg(i)
                    .arg(int64_t(9'000'000'000'000'000) + i)
                    .toUtf8();
    // The stamps start at 9000000000000000, while the fake clock stands at 1700000000000000. The
    // entry added below therefore has the lowest stamp of all.
    test::writeFileBytes(file(), json + "]");
    auto library = load();
    EXPECT_EQ(library->items().size(), 55u); // the limit applies to adding, not to loading
    library->touch(QStringLiteral("new"), LibraryKind::local, std::nullopt, QString());
    // Adding makes 56 entries, so six must go. By stamp alone "new" would be the first of them; it
    // is spared, and k0 to k5 go instead, which is why k6 is still found.
    EXPECT_EQ(library->items().size(), 50u);
    EXPECT_TRUE(library->find(QStringLiteral("new")));
    EXPECT_FALSE(library->find(QStringLiteral("k0")));
    EXPECT_TRUE(library->find(QStringLiteral("k6")));
}

TEST_F(LibraryTest, TouchRulesForTitleAndStamp)
{
    auto library = load();
    const auto first = library->touch(QStringLiteral("a"), LibraryKind::local, std::nullopt, QString());
    EXPECT_EQ(first.title, QString());
    const auto named = library->touch(QStringLiteral("a"), LibraryKind::web, QStringLiteral("u"), QStringLiteral("T"));
    EXPECT_EQ(named.title, QStringLiteral("T"));
    EXPECT_EQ(named.kind, LibraryKind::local); // kind and page stay as first stored
    EXPECT_FALSE(named.pageUrl);
    // An empty title does not erase a known one, so T stays.
    const auto kept = library->touch(QStringLiteral("a"), LibraryKind::local, std::nullopt, QString());
    EXPECT_EQ(kept.title, QStringLiteral("T"));
    // All three in the same microsecond of the clock: each one later by exactly 1.
    EXPECT_EQ(named.updatedAt, first.updatedAt + 1);
    EXPECT_EQ(kept.updatedAt, first.updatedAt + 2);
}

TEST_F(LibraryTest, ProgressTrackAndRemove)
{
    auto library = load();
    struct {
        int n = 0;
        int count() const { return n; }
    } changed;
    // Counts the signal; the totals below show which calls report a change and which are ignored.
    QObject::connect(library.get(), &Library::changed, [&changed] { ++changed.n; });
    library->touch(QStringLiteral("a"), LibraryKind::local, std::nullopt, QStringLiteral("a"));
    library->touch(QStringLiteral("b"), LibraryKind::local, std::nullopt, QStringLiteral("b"));
    EXPECT_EQ(changed.count(), 2);

    library->updateProgress(QStringLiteral("nope"), 1s, 1s);
    library->setAudioTrack(QStringLiteral("nope"), QStringLiteral("1"));
    // Progress or a track for an unknown key neither adds an entry nor emits the signal.
    EXPECT_EQ(changed.count(), 2);

    library->setAudioTrack(QStringLiteral("a"), QStringLiteral("3"));
    library->setAudioTrack(QStringLiteral("a"), QStringLiteral("3")); // same track: no save
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(library->find(QStringLiteral("a"))->audioTrackId, QStringLiteral("3"));

    library->updateProgress(QStringLiteral("a"), 90'000'999us, 45'500'700us);
    EXPECT_EQ(library->find(QStringLiteral("a"))->positionMs, 45'500);
    EXPECT_EQ(library->find(QStringLiteral("a"))->durationMs, 90'000);
    // The progress update moved a ahead of b in recent(), although b was added later.
    EXPECT_EQ(library->recent().front().key, QStringLiteral("a"));
    EXPECT_EQ(keys(library->items()), (QStringList{"a", "b"})); // own order unchanged

    QFile::remove(file());
    library->remove(QStringLiteral("missing")); // still saves
    // Three signals so far, one more for the progress update and one for removing a key that does
    // not exist.
    EXPECT_EQ(changed.count(), 5);
    StateFileWriter::instance().waitForFile(file());
    EXPECT_TRUE(QFile::exists(file()));
    library->remove(QStringLiteral("a"));
    EXPECT_EQ(keys(load()->items()), (QStringList{"b"}));
}

TEST_F(LibraryTest, AFailedSaveKeepsTheChangeForTheNextOne)
{
    auto library = load();
    library->touch(QStringLiteral("a"), LibraryKind::local, std::nullopt, QStringLiteral("a"));
    const QByteArray before = onDisk();
    // Fails just the write step, as a full disk would; returning 0 lets a step go ahead.
    setSaveFaultHook([](SaveStep step, const QString &) { return step == SaveStep::write ? ENOSPC : 0; });
    library->touch(QStringLiteral("b"), LibraryKind::local, std::nullopt, QStringLiteral("b"));
    // The save runs on the writer's thread. Clearing the hook before it has finished could let the
    // save succeed.
    StateFileWriter::instance().waitForFile(file());
    setSaveFaultHook({});
    // A failed save leaves the earlier file intact, byte for byte.
    EXPECT_EQ(onDisk(), before);
    EXPECT_TRUE(library->find(QStringLiteral("b")));

    // Each save writes the complete list, so this change to a also brings b to disk.
    library->setAudioTrack(QStringLiteral("a"), QStringLiteral("1"));
    EXPECT_EQ(keys(load()->items()), (QStringList{"a", "b"}));
}

TEST(LibraryItemTest, ResumeAtAndProgress)
{
    struct Case {
        int64_t position;
        int64_t duration;
        std::optional<int64_t> resume;
        double progress;
    };
    // A position is offered for resuming if it is above 10'000 ms and, when the duration is known,
    // below the duration less 10'000. With 60'000 the upper bound is 50'000: 49'999 resumes,
    // 50'000 does not. With 20'000 the bounds meet at 10'000 and no position qualifies.
    const Case cases[] = {
        {10'000, 0, std::nullopt, 0.0}, // the first 10 s are never resumed
        {10'001, 0, 10'001, 0.0}, // no duration: anything past 10 s
        {50'000, 60'000, std::nullopt, 5.0 / 6}, // exactly 10 s before the end
        {49'999, 60'000, 49'999, 49'999.0 / 60'000},
        {70'000, 60'000, std::nullopt, 1.0}, // past the end
        {-5, 60'000, std::nullopt, 0.0},
        {15'000, 20'000, std::nullopt, 0.75}, // shorter than both margins together
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        LibraryItem item;
        item.positionMs = c.position;
        item.durationMs = c.duration;
        const auto resume = item.resumeAt();
        EXPECT_EQ(resume.has_value(), c.resume.has_value());
        // Guards the dereference when only one side has a value; the line above has already
        // reported that mismatch.
        if (resume && c.resume) {
            EXPECT_EQ(resume->count(), *c.resume);
        }
        // Progress is held between 0 and 1: 70'000 of 60'000 gives 1, -5 gives 0, and a duration
        // of 0 gives 0 instead of a division by zero.
        EXPECT_DOUBLE_EQ(item.progress(), c.progress);
    }
}

} // namespace
} // namespace vx
