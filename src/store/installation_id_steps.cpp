#include "src/store/installation_id_steps.h"

#include "src/store/preferences_store.h"

#include <QCoro/QCoroFuture>

namespace vx {

DeviceIdentityLoader::ReadInstallation readInstallationFrom(std::shared_ptr<PreferencesStore> store)
{
    return [store]() -> QCoro::Task<std::optional<QString>> {
        if (!store->reload())
            throw std::runtime_error("preferences store unreadable");
        co_return store->getString(QString::fromLatin1(kInstallationIdKey));
    };
}

DeviceIdentityLoader::WriteInstallation writeInstallationTo(std::shared_ptr<PreferencesStore> store)
{
    return [store](QString id) -> QCoro::Task<bool> {
        store->setString(QString::fromLatin1(kInstallationIdKey), id);
        // Done when it is on disk, without the UI thread waiting for the disk.
        QFuture<bool> saving = store->saved();
        co_return co_await saving;
    };
}

} // namespace vx
