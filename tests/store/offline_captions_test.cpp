/*
 * Exercises a store that keeps translated caption windows per key, first in memory and then in one
 * JSON file per key. Saving marks a key as changed; a flush, called directly, by a two-second
 * timer or on leaving the foreground, hands the file to the state-file writer. The fixture counts
 * and can fail those writes through the save hook, and settle() has to run before a test judges
 * their outcome. The pruning tests fill the folder with dated files and check which ones a flush
 * removes to get back under the size limit.
 */
#include "src/store/offline_captions.h"

#include "base/state_file_writer.h"

#include "protocol/request_errors.h"
#include "src/store/json_file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace vx {
namespace {

// A cue without a source text is written without the sourceText member.
CuePtr cue(double start, double end, const char *text, std::optional<QString> source = std::nullopt)
{
    return std::make_shared<const Cue>(Cue{start, end, QString::fromUtf8(text), std::move(source)});
}

// Sets the modification time, which pruning goes by. A negative age gives a time in the future:
// -86400 is a day ahead.
void setAge(const QString &path, int64_t secondsAgo)
{
    namespace fs = std::filesystem;
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo);
    fs::last_write_time(fs::path(QFile::encodeName(path).toStdString()), when);
}

// The lists hold pointers, so comparing them directly would compare addresses; this compares the
// cues behind them, in order.
bool sameCues(const CueList &a, const CueList &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(*a[i] == *b[i]))
            return false;
    }
    return true;
}

// Counts the writes that reach the disk, per file name.
class OfflineCaptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setSaveFaultHook([this](SaveStep step, const QString &file) {
            // Counted when the file is opened, before a write can fail, so failed attempts are in
            // the totals too.
            if (step == SaveStep::open)
                ++writes[QFileInfo(file).fileName()];
            return failWrites && step == SaveStep::write ? EIO : 0;
        });
    }
    void TearDown() override
    {
        // Must come before the hook is cleared and the fixture goes: the hook holds this, and a
        // save still running on the writer's thread would use it.
        settle();
        setSaveFaultHook({});
    }
    // Lets the state-file writer finish what it was handed and the store hear how it went.
    static void settle()
    {
        // The order matters: the writer has to finish first, so that its results are already
        // queued when the events are processed and reach the store.
        StateFileWriter::instance().waitForIdle();
        QCoreApplication::processEvents();
    }

    int totalWrites() const
    {
        int n = 0;
        for (const auto &[name, count] : writes)
            n += count;
        return n;
    }
    QString folder() const { return dir.filePath(QStringLiteral("offline-captions")); }

    QTemporaryDir dir;
    test::FakeClock clock;
    std::map<QString, int> writes;
    bool failWrites = false;
    const QString key = offlineCaptionKey(QStringLiteral("m1"), std::nullopt, QStringLiteral("de"), std::nullopt);
};

TEST(OfflineCaptionKeyTest, NamesSourceMediaAndLanguages)
{
    // Without a track the key starts with asr, and without a source language it says auto. A given
    // track is named as track:t.3.
    EXPECT_EQ(offlineCaptionKey("m1", std::nullopt, "de", std::nullopt), "asr|m1|auto|de");
    EXPECT_EQ(offlineCaptionKey("m1", QString("en"), "de", QString("t.3")), "track:t.3|m1|en|de");
}

TEST(IsOfflineErrorTest, OnlyUnreachableServiceWithoutStatus)
{
    // Two things must hold together: status 0, meaning that no answer came, and one of the two
    // connection codes. A 502 or 408 is an answer from a service that was reached.
    EXPECT_TRUE(isOfflineError(VxApiException(0, "network_error")));
    EXPECT_TRUE(isOfflineError(VxApiException(0, "request_timeout")));
    EXPECT_FALSE(isOfflineError(VxApiException(0, "job_wait_timeout")));
    EXPECT_FALSE(isOfflineError(VxApiException(502, "network_error")));
    EXPECT_FALSE(isOfflineError(VxApiException(408, "request_timeout")));
    EXPECT_FALSE(isOfflineError(std::runtime_error("network_error")));
    EXPECT_TRUE(isOfflineError(std::make_exception_ptr(VxApiException(0, "network_error"))));
    // Something thrown that is not an exception object must be handled as well. An empty
    // exception_ptr may not be rethrown at all, so it has to be recognised before that is tried.
    EXPECT_FALSE(isOfflineError(std::make_exception_ptr(42)));
    EXPECT_FALSE(isOfflineError(std::exception_ptr()));
}

TEST_F(OfflineCaptionsTest, StoresWindowsInOrderAndReadsThemBack)
{
    {
        OfflineCaptions store(folder(), clock);
        // Window 10 is saved before window 2 on purpose, so the file shows whether the order of
        // saving is kept or the numbers are sorted.
        store.save(key, 10, {cue(300, 302.5, "Hallo", QString("Hello")), cue(303, 304, "Welt")});
        store.save(key, 2, {});
        EXPECT_FALSE(QDir(folder()).exists()); // nothing written before the flush
        store.flush();
        settle();
    }
    const QString file = OfflineCaptions(folder(), clock).fileFor(key);
    // The name is the SHA-256 of the key in hex, so characters such as | do not get into file
    // names.
    EXPECT_EQ(QFileInfo(file).fileName(),
              QString::fromLatin1(QCryptographicHash::hash("asr|m1|auto|de", QCryptographicHash::Sha256).toHex())
                  + ".json");
    EXPECT_EQ(test::readFileBytes(file),
              "{\"v\":1,\"key\":\"asr|m1|auto|de\",\"windows\":{\"10\":["
              "{\"start\":300.0,\"end\":302.5,\"text\":\"Hallo\",\"sourceText\":\"Hello\"},"
              "{\"start\":303.0,\"end\":304.0,\"text\":\"Welt\"}],\"2\":[]}}");

    // A new store has nothing in memory, so these windows come from the file.
    OfflineCaptions reopened(folder(), clock);
    const auto ten = reopened.window(key, 10);
    ASSERT_TRUE(ten);
    EXPECT_TRUE(sameCues(*ten, {cue(300, 302.5, "Hallo", QString("Hello")), cue(303, 304, "Welt")}));
    const auto two = reopened.window(key, 2);
    // An empty window is a result of its own and must stay distinct from one that was not stored;
    // otherwise silent stretches would look untranslated.
    ASSERT_TRUE(two); // translated, no speech
    EXPECT_TRUE(two->empty());
    EXPECT_FALSE(reopened.window(key, 3)); // never stored
    reopened.save(key, 11, {cue(330, 331, "x")});
    reopened.flush();
    settle();
    // Sorting by number would have put 2 first.
    EXPECT_TRUE(test::readFileBytes(file).contains("{\"10\":[{")); // windows keep the order they were read in
}

TEST_F(OfflineCaptionsTest, SavesWithinTwoSecondsMakeOneWrite)
{
    OfflineCaptions store(folder(), clock);
    // The first save starts the timer. With the steps below the clock reads 1500, then 1999
    // without a write, and at 2000 ms the flush is due.
    store.save(key, 0, {cue(0, 1, "a")});
    clock.advance(1500);
    store.save(key, 1, {cue(30, 31, "b")});
    // Replaces window 0 in memory, so only a2 reaches the file.
    store.save(key, 0, {cue(0, 1, "a2")});
    EXPECT_EQ(totalWrites(), 0);
    clock.advance(499); // the timer is not restarted by later saves
    EXPECT_EQ(totalWrites(), 0);
    clock.advance(1);
    // The timer has fired, but the flush counts as pending until its result is back, so this waits
    // for it.
    ASSERT_TRUE(test::waitUntil([&] { return !store.hasPendingFlush(); }));
    settle();
    EXPECT_EQ(totalWrites(), 1);
    EXPECT_FALSE(store.hasPendingFlush());
    EXPECT_TRUE(test::readFileBytes(store.fileFor(key)).contains("\"a2\""));
    EXPECT_TRUE(test::readFileBytes(store.fileFor(key)).contains("\"b\""));

    // Once everything is written no timer is left running, so more time brings no further write.
    clock.advance(5000);
    EXPECT_EQ(totalWrites(), 1);
}

TEST_F(OfflineCaptionsTest, AnExplicitFlushCancelsThePendingTimer)
{
    OfflineCaptions store(folder(), clock);
    store.save(key, 0, {cue(0, 1, "a")}); // timer due at 2 s
    store.flush();
    settle();
    EXPECT_EQ(totalWrites(), 1);
    clock.advance(1000);
    store.save(key, 1, {cue(30, 31, "b")}); // a new timer, due at 3 s
    clock.advance(1000); // the cancelled one comes due and does nothing
    // Had the first timer survived the flush, it would have written window 1 now, at 2 s, and the
    // count would be 2.
    EXPECT_EQ(totalWrites(), 1);
    EXPECT_TRUE(store.hasPendingFlush());
    clock.advance(1000);
    settle();
    EXPECT_EQ(totalWrites(), 2);
}

TEST_F(OfflineCaptionsTest, LeavingTheForegroundWritesAtOnce)
{
    OfflineCaptions store(folder(), clock);
    store.didChangeAppLifecycleState(Qt::ApplicationHidden); // nothing changed: no write
    EXPECT_EQ(totalWrites(), 0);
    store.save(key, 0, {cue(0, 1, "a")});
    store.didChangeAppLifecycleState(Qt::ApplicationActive);
    EXPECT_EQ(totalWrites(), 0);
    // Becoming inactive is enough; the store does not wait until the application is hidden.
    store.didChangeAppLifecycleState(Qt::ApplicationInactive);
    settle();
    EXPECT_EQ(totalWrites(), 1);
}

TEST_F(OfflineCaptionsTest, ForeignOrDamagedFilesCountAsEmptyAndAreOverwritten)
{
    const QString file = OfflineCaptions(folder(), clock).fileFor(key);
    // A single flaw rejects the whole file: a window named x, a cue without an end, a cue that is
    // no object, or one bad window beside a good one. Version and key must match too.
    const QByteArray cases[] = {
        "{\"v\":1,\"key\":\"asr|m2|auto|de\",\"windows\":{\"0\":[]}}", // another key (a copied file)
        "{\"v\":2,\"key\":\"asr|m1|auto|de\",\"windows\":{\"0\":[]}}",
        "{\"v\":1,\"key\":\"asr|m1|auto|de\",\"windows\":{\"x\":[]}}",
        "{\"v\":1,\"key\":\"asr|m1|auto|de\",\"windows\":{\"0\":[{\"start\":0,\"text\":\"a\"}]}}",
        "{\"v\":1,\"key\":\"asr|m1|auto|de\",\"windows\":{\"0\":[1]}}",
        "{\"v\":1,\"key\":\"asr|m1|auto|de\",\"windows\":{\"0\":[],\"1\":{}}}",
        "{\"v\":1,\"key\":\"asr|m1|auto|de\",\"windows\":[]}",
        "[1,2]",
        "{\"v\":1,",
        "\xff\xfe",
    };
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes.toStdString());
        test::writeFileBytes(file, bytes);
        // A fresh store for each case, because an earlier one would answer from memory.
        OfflineCaptions store(folder(), clock);
        EXPECT_FALSE(store.window(key, 0));
        EXPECT_EQ(test::readFileBytes(file), bytes); // left alone until this key is written
        store.save(key, 5, {});
        store.flush();
        settle();
        // Only window 5 is there, so nothing from the rejected file was merged in.
        EXPECT_EQ(test::readFileBytes(file), "{\"v\":1,\"key\":\"asr|m1|auto|de\",\"windows\":{\"5\":[]}}");
    }
}

TEST_F(OfflineCaptionsTest, AFailedWriteIsTriedAgainByTheNextFlush)
{
    OfflineCaptions store(folder(), clock);
    store.save(key, 0, {cue(0, 1, "a")});
    failWrites = true;
    store.flush();
    settle();
    EXPECT_FALSE(QFile::exists(store.fileFor(key)));
    failWrites = false;
    // No new save is needed: the failed flush left the key marked as changed, and this one writes
    // it. The two writes counted below are the failed attempt and this one.
    store.flush();
    settle();
    EXPECT_TRUE(QFile::exists(store.fileFor(key)));
    EXPECT_EQ(totalWrites(), 2);
}

class OfflinePruneTest : public OfflineCaptionsTest {
protected:
    // Files of 1 MiB, file i written i minutes after the first, the first `firstAgeSeconds` ago;
    // sparse, so the test is cheap.
    void fillFolder(int count, int64_t firstAgeSeconds = 86400)
    {
        QDir().mkpath(folder());
        for (int i = 0; i < count; ++i) {
            // Three digits with leading zeros make the order by name equal the order by age.
            const QString path = QStringLiteral("%1/old-%2.json").arg(folder()).arg(i, 3, 10, QChar('0'));
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // Growing the file sets its size without writing a mebibyte of data.
            ASSERT_TRUE(f.resize(1024 * 1024));
            f.close();
            setAge(path, firstAgeSeconds - 60 * i);
        }
    }
    static int64_t folderBytes(const QString &folder)
    {
        int64_t total = 0;
        for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files))
            total += info.size();
        return total;
    }
};

TEST_F(OfflinePruneTest, TheFirstFlushPrunesOldestFirstAndSparesTheFreshFile)
{
    fillFolder(120);
    // Files that are not ours stay whatever their age.
    test::writeFileBytes(folder() + "/notes.txt", QByteArray(2048, 'x'));
    setAge(folder() + "/notes.txt", 999999);

    OfflineCaptions store(folder(), clock);
    // A fresh file of about 1 MiB.
    CueList big;
    // Each cue takes about 100 bytes as JSON, 60 of them text, so 9000 cues make roughly 900,000
    // bytes, well above the 512 KiB checked below.
    for (int i = 0; i < 9000; ++i)
        big.push_back(cue(i, i + 1, "ninety-nine bottles of beer on the wall, ninety-nine bottles"));
    store.save(key, 0, big);
    store.flush();
    settle();
    const QString fresh = store.fileFor(key);
    ASSERT_TRUE(QFile::exists(fresh));
    EXPECT_GT(QFileInfo(fresh).size(), 512 * 1024);

    int64_t jsonBytes = 0;
    for (const QFileInfo &info : QDir(folder()).entryInfoList({"*.json"}, QDir::Files))
        jsonBytes += info.size();
    EXPECT_LE(jsonBytes, kOfflineFolderLimitBytes);
    // The old files are 1 MiB each. Ending further than that below the limit would mean that one
    // file too many was removed.
    EXPECT_GT(jsonBytes, kOfflineFolderLimitBytes - 1024 * 1024); // no more than needed went
    // The oldest went, the newest stayed.
    EXPECT_FALSE(QFile::exists(folder() + "/old-000.json"));
    EXPECT_FALSE(QFile::exists(folder() + "/old-019.json"));
    EXPECT_TRUE(QFile::exists(folder() + "/old-119.json"));
    EXPECT_TRUE(QFile::exists(folder() + "/notes.txt"));
    const QStringList left = QDir(folder()).entryList({"old-*.json"}, QDir::Files, QDir::Name);
    ASSERT_FALSE(left.isEmpty());
    // Checks for gaps: if the first file left is old-020, then exactly 120 - 20 = 100 must remain,
    // that is, every file from there on.
    EXPECT_EQ(left.size(), 120 - (left.first().mid(4, 3).toInt()));
}

TEST_F(OfflinePruneTest, TheFileJustWrittenSurvivesEvenWhenItLooksOldest)
{
    // Every other file is dated a day ahead (the clock was set back since): by age alone the
    // file this flush wrote would be the first to go.
    fillFolder(105, -86400);
    OfflineCaptions store(folder(), clock);
    store.save(key, 0, {cue(0, 1, "a")});
    store.flush();
    settle();
    EXPECT_TRUE(QFile::exists(store.fileFor(key)));
    // The oldest of the others goes instead, so sparing the new file does not stop the pruning.
    EXPECT_FALSE(QFile::exists(folder() + "/old-000.json"));
    EXPECT_LE(folderBytes(folder()), kOfflineFolderLimitBytes);
    EXPECT_TRUE(store.window(key, 0));
}

TEST_F(OfflinePruneTest, LaterFlushesPruneOnlyAfterAnotherMebibyte)
{
    OfflineCaptions store(folder(), clock);
    store.flush(); // nothing changed: no write and no prune, even as the first flush
    settle();
    store.save(key, 0, {cue(0, 1, "a")});
    store.flush(); // the first real flush prunes (nothing to do yet)
    settle();
    // Added behind the store's back and after its first prune. The folder is now over the limit,
    // but only the store's own writes count toward the next prune.
    fillFolder(110);
    store.save(key, 1, {cue(30, 31, "b")});
    store.flush(); // small: no prune
    settle();
    EXPECT_GT(folderBytes(folder()), kOfflineFolderLimitBytes);

    CueList big;
    // About 100 bytes a cue makes some 1.8 million bytes, more than the 1,048,576 needed.
    for (int i = 0; i < 18000; ++i)
        big.push_back(cue(i, i + 1, "ninety-nine bottles of beer on the wall, ninety-nine bottles"));
    store.save(key, 2, big); // crosses 1 MiB written since the last prune
    store.flush();
    settle();
    EXPECT_LE(folderBytes(folder()), kOfflineFolderLimitBytes);
    EXPECT_TRUE(QFile::exists(store.fileFor(key)));
}

TEST_F(OfflinePruneTest, APrunedKeyIsForgottenAndReadAgainAsEmpty)
{
    const QString other = offlineCaptionKey("m9", std::nullopt, "fr", std::nullopt);
    OfflineCaptions store(folder(), clock);
    store.save(other, 0, {cue(0, 1, "vieux")});
    store.flush(); // first prune: under the limit, nothing goes
    settle();
    // Two days old, while the oldest filler file is one day old, so this one is the first to go.
    setAge(store.fileFor(other), 2 * 86400);
    fillFolder(101);

    CueList big;
    for (int i = 0; i < 18000; ++i)
        big.push_back(cue(i, i + 1, "ninety-nine bottles of beer on the wall, ninety-nine bottles"));
    // The first prune has already happened, so this write has to pass 1 MiB to start another.
    store.save(key, 0, big);
    store.flush();
    settle();
    EXPECT_FALSE(QFile::exists(store.fileFor(other))); // the oldest file of all
    // Removing the file must also drop the copy in memory, or the store would go on serving a
    // window that a restart could not find.
    EXPECT_FALSE(store.window(other, 0)); // and no longer served from memory
    ASSERT_TRUE(store.window(key, 0));
}

} // namespace
} // namespace vx
