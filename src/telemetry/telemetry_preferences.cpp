#include "src/telemetry/telemetry_preferences.h"

#include "base/clock.h"
#include "base/json.h"
#include "src/store/json_file.h"
#include "src/store/preferences_store.h"

#include <nlohmann/json.hpp>

namespace vx {

std::optional<int64_t> MemoryPreferences::getInt(const QString &key) const
{
    const auto it = _values.find(key);
    return it == _values.end() ? std::nullopt : it->second.integer;
}

std::optional<QString> MemoryPreferences::getString(const QString &key) const
{
    const auto it = _values.find(key);
    return it == _values.end() ? std::nullopt : it->second.text;
}

std::optional<QStringList> MemoryPreferences::getStringList(const QString &key) const
{
    const auto it = _values.find(key);
    return it == _values.end() ? std::nullopt : it->second.list;
}

bool MemoryPreferences::put(const QString &key, Value value)
{
    ++writes;
    if (failWrites)
        return false;
    const auto previous = _values.find(key) == _values.end() ? std::optional<Value>() : _values[key];
    _values[key] = std::move(value);
    if (!persist()) {
        previous ? void(_values[key] = *previous) : void(_values.erase(key));
        return false;
    }
    return true;
}

QCoro::Task<bool> MemoryPreferences::setInt(const QString &key, int64_t value)
{
    co_return put(key, Value{value, std::nullopt, std::nullopt});
}

QCoro::Task<bool> MemoryPreferences::setString(const QString &key, QString value)
{
    co_return put(key, Value{std::nullopt, std::move(value), std::nullopt});
}

QCoro::Task<bool> MemoryPreferences::setStringList(const QString &key, QStringList value)
{
    co_return put(key, Value{std::nullopt, std::nullopt, std::move(value)});
}

JsonFilePreferences::JsonFilePreferences(QString path) : _path(std::move(path))
{
    const StateFileText file = readStateFile(_path);
    if (!file.exists)
        return;
    const std::optional<Json> parsed = file.unreadable ? std::nullopt : tryParseJson(file.bytes);
    if (!parsed || !parsed->is_object()) {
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

bool JsonFilePreferences::persist()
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
    return saveJsonFile(_path, toJsonBytes(object));
}

std::optional<int64_t> StorePreferences::getInt(const QString &key) const
{
    return _store->getInt(key);
}

std::optional<QString> StorePreferences::getString(const QString &key) const
{
    return _store->getString(key);
}

std::optional<QStringList> StorePreferences::getStringList(const QString &key) const
{
    return _store->getStringList(key);
}

QCoro::Task<bool> StorePreferences::setInt(const QString &key, int64_t value)
{
    co_return _store->setInt(key, value) && _store->flush();
}

QCoro::Task<bool> StorePreferences::setString(const QString &key, QString value)
{
    co_return _store->setString(key, value) && _store->flush();
}

QCoro::Task<bool> StorePreferences::setStringList(const QString &key, QStringList value)
{
    co_return _store->setStringList(key, value) && _store->flush();
}

} // namespace vx
