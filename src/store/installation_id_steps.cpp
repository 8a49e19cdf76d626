#include "src/store/installation_id_steps.h"

#include "src/store/preferences_store.h"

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
        const bool set = store->setString(QString::fromLatin1(kInstallationIdKey), id);
        co_return set && store->flush();
    };
}

} // namespace vx
