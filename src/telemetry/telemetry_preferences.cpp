#include "src/telemetry/telemetry_preferences.h"

#include "base/clock.h"
#include "base/json.h"
#include "src/store/json_file.h"
#include "src/store/preferences_store.h"

#include <QCoro/QCoroFuture>

#include <nlohmann/json.hpp>

namespace vx {

PreferenceValue MemoryPreferences::read(const QString &key) const
{
    const auto it = _values.find(key);
    return it == _values.end() ? PreferenceValue{} : it->second;
}

QCoro::Task<bool> MemoryPreferences::write(QString key, PreferenceValue value)
{
    ++writes;
    if (failWrites)
        co_return false;
    _values[key] = std::move(value);
    // A value that could not be saved stays in memory, as every state file's does, and goes out
    // with the next write; the caller hears that this one failed.
    QCoro::Task<bool> saving = persist();
    co_return co_await std::move(saving);
}

QCoro::Task<bool> MemoryPreferences::persist()
{
    co_return true;
}

JsonFilePreferences::JsonFilePreferences(QString path) : _path(std::move(path))
{
    const StateFileText file = readStateFile(_path, kMaxPreferencesFileBytes);
    if (!file.exists)
        return;
    const std::optional<Json> parsed = file.unreadable ? std::nullopt : tryParseJson(file.bytes);
    if (!parsed || !parsed->is_object()) {
        noteRefusedStateFile(_path, file.unreadable ? file.problem : StateFileProblem::invalid,
                             QStringLiteral("set_aside"));
        setAsideUnreadableFile(_path, systemClock());
        return;
    }
    for (const auto &[key, value] : parsed->items()) {
        const QString name = fromStd(key);
        if (isJsonInteger(value)) {
            _values[name].integer = value.get<int64_t>();
        } else if (value.is_string()) {
            _values[name].text = fromStd(value.get<std::string>());
        } else if (value.is_array()) {
            QStringList list;
            bool texts = true;
            for (const Json &item : value) {
                if (!item.is_string()) {
                    texts = false;
                    break;
                }
                list.append(fromStd(item.get<std::string>()));
            }
            if (texts)
                _values[name].list = std::move(list);
        }
    }
}

QCoro::Task<bool> JsonFilePreferences::persist()
{
    Json object = Json::object();
    for (const auto &[key, value] : _values) {
        if (value.integer) {
            object[toStd(key)] = *value.integer;
        } else if (value.text) {
            object[toStd(key)] = toStd(*value.text);
        } else if (value.list) {
            Json list = Json::array();
            for (const QString &item : *value.list)
                list.push_back(toStd(item));
            object[toStd(key)] = std::move(list);
        }
    }
    // Encoded here, written on the state-file writer's thread after every earlier write.
    QFuture<bool> saving = saveJsonFileAsync(_path, toJsonBytes(object));
    co_return co_await saving;
}

PreferenceValue StorePreferences::read(const QString &key) const
{
    return {_store->getInt(key), _store->getString(key), _store->getStringList(key)};
}

// The store's writes reach the disk on the state-file writer's thread; the task ends when they
// did (or failed), without the UI thread waiting for the disk.
QCoro::Task<bool> StorePreferences::write(QString key, PreferenceValue value)
{
    if (value.integer)
        _store->setInt(key, *value.integer);
    else if (value.text)
        _store->setString(key, *value.text);
    else if (value.list)
        _store->setStringList(key, *value.list);
    QFuture<bool> saving = _store->saved();
    co_return co_await saving;
}

} // namespace vx
