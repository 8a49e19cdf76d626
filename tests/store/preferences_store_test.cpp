// The typed preferences store: types survive a restart, other processes' writes show after a
// reload, a damaged file is kept aside, and the file lives where every program looks.
#include "src/store/preferences_store.h"

#include "base/app_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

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
