#include "src/store/preferences_store.h"

#include "base/clock.h"
#include "base/json.h"
#include "src/store/json_file.h"

#include <QFileInfo>
#include <QIODevice>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vx {
namespace {

constexpr char kSettingsFileName[] = "settings.json";

QVariant toVariant(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::boolean:
        return QVariant(value.get<bool>());
    case Json::value_t::number_integer:
        return QVariant(qint64(value.get<int64_t>()));
    case Json::value_t::number_unsigned: {
        const uint64_t v = value.get<uint64_t>();
        if (v <= uint64_t(std::numeric_limits<qint64>::max()))
            return QVariant(qint64(v));
        return QVariant(quint64(v));
    }
    case Json::value_t::number_float:
        return QVariant(value.get<double>());
    case Json::value_t::string:
        return QVariant(fromStd(value.get_ref<const std::string &>()));
    case Json::value_t::array: {
        bool allText = true;
        for (const Json &item : value)
            allText = allText && item.is_string();
        if (allText) {
            QStringList list;
            for (const Json &item : value)
                list.append(fromStd(item.get_ref<const std::string &>()));
            return QVariant(list);
        }
        QVariantList list;
        for (const Json &item : value)
            list.append(toVariant(item));
        return QVariant(list);
    }
    case Json::value_t::object: {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(fromStd(it.key()), toVariant(it.value()));
        return QVariant(map);
    }
    default:
        // null (and anything else) comes back as a valid variant without a value, so the key
        // still exists and is written back as null.
        return QVariant::fromValue(nullptr);
    }
}

OrderedJson toJson(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return int64_t(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return uint64_t(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double v = value.toDouble();
        if (!std::isfinite(v))
            return nullptr;
        return v;
    }
    case QMetaType::QString:
        return toStd(value.toString());
    case QMetaType::QByteArray:
        return toStd(QString::fromUtf8(value.toByteArray()));
    case QMetaType::QStringList: {
        OrderedJson list = OrderedJson::array();
        for (const QString &item : value.toStringList())
            list.push_back(toStd(item));
        return list;
    }
    case QMetaType::QVariantList: {
        OrderedJson list = OrderedJson::array();
        for (const QVariant &item : value.toList())
            list.push_back(toJson(item));
        return list;
    }
    case QMetaType::QVariantMap: {
        OrderedJson object = OrderedJson::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[toStd(it.key())] = toJson(it.value());
        return object;
    }
    default:
        return nullptr;
    }
}

bool readJsonSettings(QIODevice &device, QSettings::SettingsMap &map)
{
    const QByteArray bytes = device.readAll();
    if (bytes.trimmed().isEmpty())
        return true;
    const std::optional<Json> document = tryParseJson(bytes);
    if (!document || !document->is_object())
        return false;
    for (auto it = document->begin(); it != document->end(); ++it)
        map.insert(fromStd(it.key()), toVariant(it.value()));
    return true;
}

bool writeJsonSettings(QIODevice &device, const QSettings::SettingsMap &map)
{
    OrderedJson object = OrderedJson::object();
    for (auto it = map.begin(); it != map.end(); ++it)
        object[toStd(it.key())] = toJson(it.value());
    // Indented: people do open this file to see what the application remembers.
    const std::string text = object.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + '\n';
    return device.write(text.data(), qint64(text.size())) == qint64(text.size());
}

} // namespace

QSettings::Format jsonSettingsFormat()
{
    static const QSettings::Format format
        = QSettings::registerFormat(QStringLiteral("json"), readJsonSettings, writeJsonSettings, Qt::CaseSensitive);
    return format;
}

bool isIntegerValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

bool isRealValue(const QVariant &value)
{
    return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

QString PreferencesStore::defaultFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1Char('/')
        + QLatin1String(kSettingsFileName);
}

std::shared_ptr<PreferencesStore> PreferencesStore::open(const QString &file)
{
    auto settings = std::make_unique<QSettings>(file, jsonSettingsFormat());
    if (settings->status() == QSettings::FormatError) {
        settings.reset();
        setAsideUnreadableFile(file, systemClock());
        settings = std::make_unique<QSettings>(file, jsonSettingsFormat());
    }
    return std::shared_ptr<PreferencesStore>(new PreferencesStore(std::move(settings)));
}

PreferencesStore::PreferencesStore(std::unique_ptr<QSettings> settings) : _settings(std::move(settings))
{}

PreferencesStore::~PreferencesStore()
{
    _settings->sync();
}

QString PreferencesStore::file() const
{
    return _settings->fileName();
}

bool PreferencesStore::containsKey(const QString &key) const
{
    return _settings->contains(key);
}

QStringList PreferencesStore::keys() const
{
    return _settings->allKeys();
}

QVariant PreferencesStore::value(const QString &key) const
{
    return _settings->value(key);
}

std::optional<QString> PreferencesStore::getString(const QString &key) const
{
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<int64_t> PreferencesStore::getInt(const QString &key) const
{
    const QVariant v = value(key);
    if (!isIntegerValue(v))
        return std::nullopt;
    if (v.typeId() == QMetaType::ULongLong && v.toULongLong() > uint64_t(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return int64_t(v.toLongLong());
}

std::optional<double> PreferencesStore::getDouble(const QString &key) const
{
    const QVariant v = value(key);
    if (!isRealValue(v))
        return std::nullopt;
    return v.toDouble();
}

std::optional<bool> PreferencesStore::getBool(const QString &key) const
{
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::Bool)
        return std::nullopt;
    return v.toBool();
}

std::optional<QStringList> PreferencesStore::getStringList(const QString &key) const
{
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QStringList)
        return std::nullopt;
    return v.toStringList();
}

bool PreferencesStore::write(const QString &key, const QVariant &value)
{
    _settings->setValue(key, value);
    return _settings->isWritable();
}

bool PreferencesStore::setString(const QString &key, const QString &value)
{
    return write(key, QVariant(value));
}

bool PreferencesStore::setInt(const QString &key, int64_t value)
{
    return write(key, QVariant(qint64(value)));
}

bool PreferencesStore::setDouble(const QString &key, double value)
{
    // A real that JSON cannot hold would come back as null: refuse it instead.
    if (!std::isfinite(value))
        return false;
    return write(key, QVariant(value));
}

bool PreferencesStore::setBool(const QString &key, bool value)
{
    return write(key, QVariant(value));
}

bool PreferencesStore::setStringList(const QString &key, const QStringList &value)
{
    return write(key, QVariant(value));
}

bool PreferencesStore::remove(const QString &key)
{
    _settings->remove(key);
    return _settings->isWritable();
}

bool PreferencesStore::flush()
{
    _settings->sync();
    return _settings->status() == QSettings::NoError;
}

} // namespace vx
