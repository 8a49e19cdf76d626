// The slice of the preferences store that the telemetry services read and write: typed values
// under text keys, and writes that say whether they were saved. The application's preferences
// store plugs in as `StorePreferences`; `JsonFilePreferences` keeps the values in a JSON file
// of their own (the failure-scene queue, up to 1 MiB, is large enough to deserve one).
// Thread contract: UI thread only; the disk work runs on the state-file writer.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vx {

class PreferencesStore;

// The failure-scene queue is held to 1 MiB; a file far past that is not ours.
inline constexpr qint64 kMaxPreferencesFileBytes = 4 * 1024 * 1024;

// One stored value; at most one of the three is set.
struct PreferenceValue {
    std::optional<int64_t> integer;
    std::optional<QString> text;
    std::optional<QStringList> list;
};

class TelemetryPreferences {
public:
    virtual ~TelemetryPreferences() = default;

    // Each read gives none when the key is missing or holds a value of another type.
    std::optional<int64_t> getInt(const QString &key) const { return read(key).integer; }
    std::optional<QString> getString(const QString &key) const { return read(key).text; }
    std::optional<QStringList> getStringList(const QString &key) const { return read(key).list; }

    // True when the value was saved.
    QCoro::Task<bool> setInt(const QString &key, int64_t value) { return write(key, {value, {}, {}}); }
    QCoro::Task<bool> setString(const QString &key, QString value) { return write(key, {{}, std::move(value), {}}); }
    QCoro::Task<bool> setStringList(const QString &key, QStringList value)
    {
        return write(key, {{}, {}, std::move(value)});
    }

protected:
    virtual PreferenceValue read(const QString &key) const = 0;
    virtual QCoro::Task<bool> write(QString key, PreferenceValue value) = 0;
};

// Values held in memory, with a switch that makes writes fail: for tests and for a run whose
// store could not be opened.
class MemoryPreferences : public TelemetryPreferences {
public:
    // While set, every write answers false and changes nothing.
    bool failWrites = false;
    int writes = 0;

protected:
    // Called after a change is made in memory; false makes the write answer false (the change
    // stays in memory and goes out with the next one).
    virtual QCoro::Task<bool> persist();

    std::map<QString, PreferenceValue> _values;

private:
    PreferenceValue read(const QString &key) const override;
    // One write: counted, refused while failWrites is set.
    QCoro::Task<bool> write(QString key, PreferenceValue value) override;
};

// Values kept in one JSON object file, written atomically after every change by the state-file
// writer. A file that cannot be read or parsed, or is larger than kMaxPreferencesFileBytes,
// starts empty (and is set aside, so nothing the user had is lost).
class JsonFilePreferences final : public MemoryPreferences {
public:
    explicit JsonFilePreferences(QString path);
    const QString &path() const { return _path; }

protected:
    QCoro::Task<bool> persist() override;

private:
    QString _path;
};

// The application's preferences store. A write is done when it is on disk: it is flushed
// before the task completes.
class StorePreferences final : public TelemetryPreferences {
public:
    explicit StorePreferences(std::shared_ptr<PreferencesStore> store) : _store(std::move(store)) {}

private:
    PreferenceValue read(const QString &key) const override;
    QCoro::Task<bool> write(QString key, PreferenceValue value) override;

    std::shared_ptr<PreferencesStore> _store;
};

} // namespace vx
