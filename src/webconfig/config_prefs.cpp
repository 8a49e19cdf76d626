/*
 * Holds typed preferences in a map from key to text, integer or list of texts. Reads look only at
 * the map and check the type held before taking it. The setters store the value and then call
 * changed(), a hook that the file-backed store overrides to write the whole map out as one JSON
 * object. That store reads its file once, in the constructor, so later edits to the file from
 * outside are not seen and are overwritten by the next change.
 */
#include "src/webconfig/config_prefs.h"

#include "base/json.h"
#include "src/store/json_file.h"

#include <QFile>

#include <nlohmann/json.hpp>

namespace vx {

std::optional<QString> MemoryConfigPrefs::text(const QString &key) const
{
    const auto it = _values.find(key);
    if (it == _values.end() || !std::holds_alternative<QString>(it->second))
        return std::nullopt;
    return std::get<QString>(it->second);
}

std::optional<int64_t> MemoryConfigPrefs::integer(const QString &key) const
{
    const auto it = _values.find(key);
    if (it == _values.end() || !std::holds_alternative<int64_t>(it->second))
        return std::nullopt;
    return std::get<int64_t>(it->second);
}

std::optional<QStringList> MemoryConfigPrefs::textList(const QString &key) const
{
    const auto it = _values.find(key);
    if (it == _values.end() || !std::holds_alternative<QStringList>(it->second))
        return std::nullopt;
    return std::get<QStringList>(it->second);
}

void MemoryConfigPrefs::setText(const QString &key, const QString &value)
{
    _values[key] = value;
    changed();
}

void MemoryConfigPrefs::setInteger(const QString &key, int64_t value)
{
    _values[key] = value;
    changed();
}

void MemoryConfigPrefs::setTextList(const QString &key, const QStringList &value)
{
    _values[key] = value;
    changed();
}

void MemoryConfigPrefs::remove(const QString &key)
{
    // Removing a missing key erases nothing and so causes no rewrite, whereas the setters call
    // changed() even when the value is the same.
    if (_values.erase(key))
        changed();
}

JsonFileConfigPrefs::JsonFileConfigPrefs(QString path) : _path(std::move(path))
{
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const std::optional<Json> stored = tryParseJson(file.readAll());
    // Text that does not parse, or a top level other than an object, leaves the map empty, as a
    // missing file does.
    if (!stored || !stored->is_object())
        return;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        const QString key = fromStd(it.key());
        const Json &value = it.value();
        if (value.is_string()) {
            // The constructor fills the map directly rather than through the setters, which would
            // rewrite the file once per loaded key.
            _values[key] = fromStd(value.get_ref<const std::string &>());
        } else if (value.is_number_integer() && !value.is_number_unsigned()) {
            // The JSON parser marks non-negative literals as unsigned, so this branch takes the
            // negative ones.
            _values[key] = value.get<int64_t>();
        } else if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX)) {
            // 9223372036854775808 is one above INT64_MAX and is skipped instead of wrapping to a
            // negative number.
            _values[key] = int64_t(value.get<uint64_t>());
        } else if (value.is_array()) {
            QStringList list;
            bool texts = true;
            for (const Json &entry : value) {
                // Once one entry is not a text, the flag stays false and the whole list is
                // dropped; it also guards get_ref, which throws on another type. An empty array
                // loads as an empty list.
                texts = texts && entry.is_string();
                if (texts)
                    list << fromStd(entry.get_ref<const std::string &>());
            }
            if (texts)
                _values[key] = list;
        }
    }
}

void JsonFileConfigPrefs::changed()
{
    OrderedJson out = OrderedJson::object();
    for (const auto &[key, value] : _values) {
        if (const auto *text = std::get_if<QString>(&value)) {
            out[toStd(key)] = toStd(*text);
        } else if (const auto *number = std::get_if<int64_t>(&value)) {
            out[toStd(key)] = *number;
        } else {
            OrderedJson list = OrderedJson::array();
            for (const QString &entry : std::get<QStringList>(value))
                list.push_back(toStd(entry));
            out[toStd(key)] = std::move(list);
        }
    }
    saveJsonFile(_path, toJsonBytes(out));
}

} // namespace vx
