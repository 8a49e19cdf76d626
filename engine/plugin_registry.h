// The host's platform plug-ins as the application finds them: a registrar per plug-in name,
// holding the host-side messenger and, optionally, one in-process service object.
// Thread contract: UI thread only.
#pragma once

#include "engine/engine_export.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace vx {

class BinaryMessenger;

class VX_ENGINE_API PluginRegistrar {
public:
    PluginRegistrar(QString name, BinaryMessenger &messenger) : _name(std::move(name)), _messenger(messenger) {}

    const QString &name() const { return _name; }
    // The host's side: channels a plug-in answers are created on this messenger.
    BinaryMessenger &messenger() const { return _messenger; }
    // A service the application calls directly (not owned; it lives with the host window).
    void setService(QObject *service) { _service = service; }
    QObject *service() const { return _service; }

private:
    QString _name;
    BinaryMessenger &_messenger;
    QPointer<QObject> _service;
};

class VX_ENGINE_API PluginRegistry {
public:
    explicit PluginRegistry(BinaryMessenger &hostMessenger) : _hostMessenger(hostMessenger) {}

    // Created on first use; the same registrar for the same name afterwards.
    PluginRegistrar &registrarFor(const QString &name);
    bool has(const QString &name) const { return _registrars.count(name) != 0; }
    QStringList names() const;

    // The plug-in's service as T, or nullptr when the plug-in or its service is absent.
    template<typename T>
    T *service(const QString &name) const
    {
        auto it = _registrars.find(name);
        return it == _registrars.end() ? nullptr : qobject_cast<T *>(it->second->service());
    }

private:
    BinaryMessenger &_hostMessenger;
    std::map<QString, std::unique_ptr<PluginRegistrar>> _registrars;
};

} // namespace vx
