/*
 * Creates registrars on first request, one per name and all sharing the host's messenger, and
 * lists their names in sorted order.
 */
#include "engine/plugin_registry.h"

namespace vx {

PluginRegistrar &PluginRegistry::registrarFor(const QString &name)
{
    auto &slot = _registrars[name];
    if (!slot)
        slot = std::make_unique<PluginRegistrar>(name, _hostMessenger);
    return *slot;
}

QStringList PluginRegistry::names() const
{
    QStringList out;
    for (const auto &[name, registrar] : _registrars)
        out.append(name);
    return out;
}

} // namespace vx
