// The installation id kept in the preferences store across loads and restarts.
#include "src/store/installation_id_steps.h"

#include "src/store/preferences_store.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::runTask;

// Builds a loader whose read and write steps share one store, so what a test puts in the store is
// what the loader finds. The third step is a fixed answer, "unsupported". Its lambda captures
// nothing, so the coroutine does not depend on how long the lambda object lives.
DeviceIdentityLoader loaderOver(std::shared_ptr<PreferencesStore> store)
{
    return DeviceIdentityLoader(readInstallationFrom(store), writeInstallationTo(store),
                                []() -> QCoro::Task<std::optional<QVariantMap>> {
                                    co_return QVariantMap{{u"availability"_qs, u"unsupported"_qs}};
                                });
}

TEST(InstallationIdSteps, AMadeIdIsWrittenAndFoundAgainAfterARestart)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(u"settings.json"_qs);
    // Declared outside the block so that the id outlives the first store and loader.
    QString first;
    {
        auto store = PreferencesStore::open(file);
        // A stored value that is not a valid id must be replaced, not returned, so load has to
        // make a new one.
        store->setString(u"vx.device"_qs, u"NOT-HEX"_qs);
        DeviceIdentityLoader loader = loaderOver(store);
        const ClientDeviceIdentity identity = runTask(loader.load());
        ASSERT_TRUE(identity.installationId);
        first = *identity.installationId;
        EXPECT_EQ(first.size(), 32);
        EXPECT_FALSE(identity.failureCode);
        EXPECT_EQ(identity.availability, u"available"_qs);
    }
    // A second store on the same path stands for the restart: it can know the id only from the
    // file.
    auto reopened = PreferencesStore::open(file);
    EXPECT_EQ(reopened->getString(u"vx.device"_qs), first);
    DeviceIdentityLoader loader = loaderOver(reopened);
    EXPECT_EQ(runTask(loader.load()).installationId, first);
}

TEST(InstallationIdSteps, ReadSeesWhatAnotherProcessWrote)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(u"settings.json"_qs);
    auto store = PreferencesStore::open(file);
    store->setInt(u"other"_qs, 1);
    ASSERT_TRUE(store->flush());
    {
        // The inner scope closes the file, and so writes out its buffer, before it is renamed.
        QFile replaced(file + u".new"_qs);
        ASSERT_TRUE(replaced.open(QIODevice::WriteOnly));
        replaced.write(R"({"vx.device": "00112233445566778899aabbccddeeff00"})");
    }
    // QFile::rename does not overwrite an existing file, so the old one has to go first.
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QFile::rename(file + u".new"_qs, file));
    // The open store last saw a file without vx.device, so the read step must go back to the disk.
    // The first call builds the step, the second starts it.
    EXPECT_EQ(runTask(readInstallationFrom(store)()), u"00112233445566778899aabbccddeeff00"_qs);
}

} // namespace
} // namespace vx
