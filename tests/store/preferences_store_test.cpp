// The typed preferences store: types survive a restart, other processes' writes show after an
// explicit reload and never behind the user's back, a damaged file (at start or during the run) is
// kept aside without losing a value, and the file lives where every program looks.
#include "src/store/preferences_store.h"

#include "base/app_identity.h"
#include "base/state_file_writer.h"
#include "src/store/json_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include <sys/stat.h>

namespace vx {
namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class PreferencesStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file() const { return dir.filePath(QStringLiteral("conf/settings.json")); }
};

TEST_F(PreferencesStoreTest, EveryKindOfValueSurvivesAReopenWithItsType)
{
    {
        auto store = PreferencesStore::open(file());
        EXPECT_TRUE(store->setString(u"text"_qs, u"héllo \"quoted\""_qs));
        EXPECT_TRUE(store->setString(u"digits"_qs, u"24"_qs));
        EXPECT_TRUE(store->setInt(u"int"_qs, 24));
        EXPECT_TRUE(store->setInt(u"big"_qs, INT64_MIN));
        EXPECT_TRUE(store->setDouble(u"real"_qs, 24.0));
        EXPECT_TRUE(store->setDouble(u"fraction"_qs, 0.08));
        EXPECT_TRUE(store->setBool(u"flag"_qs, false));
        EXPECT_TRUE(store->setStringList(u"list"_qs, {u"a"_qs, u""_qs, u"ç"_qs}));
        EXPECT_TRUE(store->setStringList(u"empty"_qs, {}));
        EXPECT_TRUE(store->setString(u"vx.release.config"_qs, u"{\"a\":1}"_qs));
        // Written at once in memory; the disk follows at flush (or on the event loop).
        EXPECT_EQ(store->getInt(u"int"_qs), 24);
        EXPECT_TRUE(store->flush());
    }
    const auto json = nlohmann::json::parse(readAll(file()).toStdString());
    EXPECT_TRUE(json["int"].is_number_integer());
    EXPECT_TRUE(json["real"].is_number_float());

    auto store = PreferencesStore::open(file());
    EXPECT_EQ(store->getString(u"text"_qs), u"héllo \"quoted\""_qs);
    EXPECT_EQ(store->getString(u"digits"_qs), u"24"_qs);
    EXPECT_EQ(store->getInt(u"int"_qs), 24);
    EXPECT_EQ(store->getInt(u"big"_qs), INT64_MIN);
    EXPECT_EQ(store->getDouble(u"real"_qs), 24.0);
    EXPECT_EQ(store->getDouble(u"fraction"_qs), 0.08);
    EXPECT_EQ(store->getBool(u"flag"_qs), false);
    EXPECT_EQ(store->getStringList(u"list"_qs), (QStringList{u"a"_qs, u""_qs, u"ç"_qs}));
    EXPECT_EQ(store->getStringList(u"empty"_qs), QStringList{});
    EXPECT_EQ(store->getString(u"vx.release.config"_qs), u"{\"a\":1}"_qs);

    // A read of another type gives nothing: 24 is not a real, 24.0 not an integer, "24" neither.
    EXPECT_FALSE(store->getDouble(u"int"_qs));
    EXPECT_FALSE(store->getInt(u"real"_qs));
    EXPECT_FALSE(store->getInt(u"digits"_qs));
    EXPECT_FALSE(store->getBool(u"text"_qs));
    EXPECT_FALSE(store->getString(u"list"_qs));
    EXPECT_FALSE(store->getString(u"missing"_qs));
    EXPECT_FALSE(store->containsKey(u"missing"_qs));
}

TEST_F(PreferencesStoreTest, ValuesOfOtherShapesAreKeptThroughAWrite)
{
    QDir().mkpath(dir.filePath(u"conf"_qs));
    writeAll(file(), R"({"nested":{"x":[1,2.5,"s"]},"nothing":null,"huge":18446744073709551615})");
    {
        auto store = PreferencesStore::open(file());
        EXPECT_TRUE(store->containsKey(u"nothing"_qs));
        EXPECT_FALSE(store->getInt(u"huge"_qs));
        store->setBool(u"other"_qs, true);
        ASSERT_TRUE(store->flush());
    }
    const auto json = nlohmann::json::parse(readAll(file()).toStdString());
    EXPECT_EQ(json["nested"], nlohmann::json::parse(R"({"x":[1,2.5,"s"]})"));
    EXPECT_TRUE(json["nothing"].is_null());
    EXPECT_EQ(json["huge"].get<uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(json["other"], true);
}

// The bytes of the file are its format: members in key order (of UTF-16 units, nested objects
// too), two-blank indent, UTF-8 as is. Names that are one name in UTF-8 are written once.
TEST_F(PreferencesStoreTest, TheFileIsWrittenInKeyOrder)
{
    QDir().mkpath(dir.filePath(u"conf"_qs));
    writeAll(file(), R"({"zeta":1,"alpha":{"b":[1,2.5],"a":"s"},"nothing":null,"\u00dcn\u00ef":"x"})");
    {
        auto store = PreferencesStore::open(file());
        store->setString(u"beta"_qs, u"\u00e9"_qs);
        store->setDouble(u"real"_qs, 24.0);
        store->setStringList(u"list"_qs, {u"a"_qs, u""_qs});
        store->setStringList(u"empty"_qs, {});
        store->setBool(u"Zed"_qs, true);
        store->setInt(QString(QChar(0xD800)), 1);
        store->setInt(QString(QChar(0xDC00)), 2);
        ASSERT_TRUE(store->flush());
    }
    EXPECT_EQ(readAll(file()), QByteArray(R"({
  "Zed": true,
  "alpha": {
    "a": "s",
    "b": [
      1,
      2.5
    ]
  },
  "beta": "é",
  "empty": [],
  "list": [
    "a",
    ""
  ],
  "nothing": null,
  "real": 24.0,
  "zeta": 1,
  "Ünï": "x",
  "?": 2
}
)")) << readAll(file()).toStdString();
}

TEST_F(PreferencesStoreTest, ReloadShowsWhatAnotherProcessStored)
{
    auto mine = PreferencesStore::open(file());
    mine->setInt(u"a"_qs, 1);
    ASSERT_TRUE(mine->flush());

    // Another program (vxdev, a second start) replaces the file the way the store writes it.
    const QString next = file() + u".next"_qs;
    writeAll(next, R"({"vx.device": "00ff", "b": 2.5})");
    ASSERT_TRUE(QFile::remove(file()));
    ASSERT_TRUE(QFile::rename(next, file()));

    EXPECT_EQ(mine->getInt(u"a"_qs), 1);
    ASSERT_TRUE(mine->reload());
    EXPECT_EQ(mine->getString(u"vx.device"_qs), u"00ff"_qs);
    EXPECT_EQ(mine->getDouble(u"b"_qs), 2.5);
    EXPECT_FALSE(mine->containsKey(u"a"_qs));
}

TEST_F(PreferencesStoreTest, ADamagedFileIsSetAsideAndTheStoreStartsEmpty)
{
    QDir().mkpath(dir.filePath(u"conf"_qs));
    for (const QByteArray &damaged : {QByteArray("{\"a\": 1"), QByteArray("[1,2]"), QByteArray("\xff\xfe{}")}) {
        SCOPED_TRACE(damaged.toStdString());
        writeAll(file(), damaged);
        auto store = PreferencesStore::open(file());
        EXPECT_TRUE(store->keys().isEmpty());
        store->setInt(u"b"_qs, 2);
        ASSERT_TRUE(store->flush());
        EXPECT_EQ(PreferencesStore::open(file())->getInt(u"b"_qs), 2);
        const QStringList aside
            = QDir(dir.filePath(u"conf"_qs)).entryList({u"settings.json.unreadable-*"_qs}, QDir::Files);
        ASSERT_FALSE(aside.isEmpty());
        bool kept = false;
        for (const QString &name : aside)
            kept = kept || readAll(dir.filePath(u"conf/"_qs + name)) == damaged;
        EXPECT_TRUE(kept);
    }
}

class PreferencesStoreDamageTest : public PreferencesStoreTest {
protected:
    void SetUp() override
    {
        QDir().mkpath(dir.filePath(u"conf"_qs));
        writeAll(file(), R"({"vx.device": "00ff", "targetLanguage": "de", "captionFontSize": 28, "autoTranslate": true})");
        store = PreferencesStore::open(file());
        ASSERT_EQ(store->keys().size(), 4);
    }
    QStringList asideFiles() const
    {
        return QDir(dir.filePath(u"conf"_qs)).entryList({u"settings.json.unreadable-*"_qs}, QDir::Files | QDir::System);
    }
    // Every value the store had, plus the one just set, is what a restart finds.
    void expectEverythingAfterARestart()
    {
        auto restarted = PreferencesStore::open(file());
        EXPECT_EQ(restarted->getString(u"vx.device"_qs), u"00ff"_qs);
        EXPECT_EQ(restarted->getString(u"targetLanguage"_qs), u"de"_qs);
        EXPECT_EQ(restarted->getInt(u"captionFontSize"_qs), 28);
        EXPECT_EQ(restarted->getBool(u"autoTranslate"_qs), false);
    }
    std::shared_ptr<PreferencesStore> store;
};

// A hand edit cut short or a half copy while the application runs: the store does not take the
// damage in, keeps every value, and the damaged file is kept aside rather than overwritten.
TEST_F(PreferencesStoreDamageTest, AFileDamagedDuringTheRunIsSetAsideAndNoValueIsLost)
{
    const QByteArray damaged = R"({"vx.device": "00ff", "targetLanguage": "de")";
    writeAll(file(), damaged);
    EXPECT_TRUE(store->setBool(u"autoTranslate"_qs, false));
    EXPECT_TRUE(store->flush());
    EXPECT_EQ(store->getString(u"targetLanguage"_qs), u"de"_qs);
    expectEverythingAfterARestart();
    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(dir.filePath(u"conf/"_qs + aside[0])), damaged);
}

TEST_F(PreferencesStoreDamageTest, AFileRemovedOrReplacedDuringTheRunIsWrittenWhole)
{
    ASSERT_TRUE(QFile::rename(file(), file() + u".moved"_qs));
    EXPECT_TRUE(store->setBool(u"autoTranslate"_qs, false));
    EXPECT_TRUE(store->flush());
    expectEverythingAfterARestart();

    // Another program's valid file is not read behind the user's back: the values in memory win.
    writeAll(file(), R"({"targetLanguage": "fr"})");
    EXPECT_EQ(store->getString(u"targetLanguage"_qs), u"de"_qs);
    store->setInt(u"captionFontSize"_qs, 28);
    EXPECT_TRUE(store->flush());
    expectEverythingAfterARestart();
    EXPECT_TRUE(asideFiles().isEmpty());
}

// Saving runs on the state-file writer's thread; a failed save says so, keeps the values, and the
// next save writes them.
TEST_F(PreferencesStoreDamageTest, SavesRunOffTheCallersThreadAndAFailureIsReportedAndRepaired)
{
    std::atomic<int> onWriter{0};
    std::atomic<int> elsewhere{0};
    std::atomic<bool> fail{true};
    setSaveFaultHook([&](SaveStep step, const QString &) {
        if (step == SaveStep::open)
            ++(StateFileWriter::onWriterThread() ? onWriter : elsewhere);
        return fail && step == SaveStep::write ? ENOSPC : 0;
    });
    store->setBool(u"autoTranslate"_qs, false);
    EXPECT_FALSE(store->flush());
    EXPECT_EQ(store->getBool(u"autoTranslate"_qs), false);
    EXPECT_FALSE(store->setString(u"other"_qs, u"x"_qs)) << "the last write failed";
    fail = false;
    EXPECT_TRUE(store->flush());
    setSaveFaultHook({});
    EXPECT_EQ(elsewhere, 0);
    EXPECT_GE(onWriter, 2);
    expectEverythingAfterARestart();
}

// A FIFO in the file's place must not hold the start; an oversized file is not read. Both are
// set aside and the store starts empty.
TEST_F(PreferencesStoreTest, AFifoOrAnOversizedFileIsSetAsideWithoutBlocking)
{
    QDir().mkpath(dir.filePath(u"conf"_qs));
    std::vector<QString> notices;
    setStateFileNoticeSink([&](const QString &name, const QString &problem, const QString &action) {
        notices.push_back(name + u' ' + problem + u' ' + action);
    });
    ASSERT_EQ(::mkfifo(QFile::encodeName(file()).constData(), 0600), 0);
    EXPECT_TRUE(PreferencesStore::open(file())->keys().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(file()));

    QByteArray big = "{\"a\":\"" + QByteArray(kMaxSettingsFileBytes, 'x') + "\"}";
    writeAll(file(), big);
    auto store = PreferencesStore::open(file());
    EXPECT_TRUE(store->keys().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(file()));
    setStateFileNoticeSink({});
    EXPECT_EQ(notices, (std::vector<QString>{u"settings.json not_regular set_aside"_qs,
                                             u"settings.json too_large set_aside"_qs}));
    EXPECT_EQ(QDir(dir.filePath(u"conf"_qs)).entryList({u"settings.json.unreadable-*"_qs}, QDir::Files | QDir::System).size(), 2);
}

// The report tool reads and changes nothing: a damaged file stays where and what it is, and the
// tool says it cannot read it.
TEST_F(PreferencesStoreTest, TheSettingsReportChangesNothingOnDisk)
{
    const QString vxdev = QDir(QCoreApplication::applicationDirPath()).filePath(u"../../bin/vxdev"_qs);
    if (!QFile::exists(vxdev))
        GTEST_SKIP() << "vxdev is not built";
    QDir().mkpath(dir.filePath(u"conf"_qs));
    auto run = [&](QByteArray *output) {
        QProcess tool;
        tool.start(vxdev, {u"settings"_qs, file()});
        EXPECT_TRUE(tool.waitForFinished(30000));
        *output = tool.readAllStandardOutput();
        return tool.exitCode();
    };
    QByteArray output;
    const QByteArray damaged = R"({"targetLanguage": "de")";
    writeAll(file(), damaged);
    EXPECT_NE(run(&output), 0);
    EXPECT_TRUE(output.contains("\"error\"")) << output.toStdString();
    EXPECT_EQ(readAll(file()), damaged);
    EXPECT_EQ(QDir(dir.filePath(u"conf"_qs)).entryList(QDir::Files).size(), 1);

    const QByteArray good = R"({"targetLanguage": "de"})";
    writeAll(file(), good);
    EXPECT_EQ(run(&output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("\"targetLanguage\":\"de\"")) << output.toStdString();
    EXPECT_EQ(readAll(file()), good);
    EXPECT_EQ(QDir(dir.filePath(u"conf"_qs)).entryList(QDir::Files).size(), 1);
}

TEST(PreferencesStoreLocation, SettingsAndDataLiveUnderTheApplicationName)
{
    applyApplicationIdentity();
    EXPECT_EQ(QCoreApplication::applicationName(), u"Veltrano"_qs);
    // The test main gives every test a private home, so this is never the user's file.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_FALSE(config.isEmpty());
    EXPECT_EQ(PreferencesStore::defaultFile(), config + u"/Veltrano/settings.json"_qs);
    EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
              qEnvironmentVariable("XDG_DATA_HOME") + u"/Veltrano"_qs);
    EXPECT_EQ(config, QDir::homePath() + u"/.config"_qs);
    EXPECT_TRUE(QDir::homePath().startsWith(QDir::tempPath()));
}

} // namespace
} // namespace vx
