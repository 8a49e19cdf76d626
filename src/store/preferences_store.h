// The typed preferences store: string, integer, real, boolean and string-list values by key,
// kept in one JSON object on disk ("settings.json" in the application's config folder).
// Reads are synchronous from memory; a write changes the in-memory value at once and reaches
// the disk shortly after (or at flush()), written atomically under a lock file, so the
// application and vxdev can share the file.
// Thread contract: one thread (the UI thread); the file may be shared between processes.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

// The QSettings format that reads and writes one JSON object and keeps each value's type:
// a JSON integer comes back as qint64, a real as double (24.0 stays a real), true/false as
// bool, a text as QString, an array of texts as QStringList. Other JSON (null, objects,
// mixed arrays) round-trips as QVariant maps and lists. Registered once per process.
QSettings::Format jsonSettingsFormat();

class PreferencesStore {
public:
    // The settings file of the application: <XDG config>/Veltrano/settings.json.
    static QString defaultFile();
    // Opens `file` (created on the first write). A file that exists but is not a JSON object
    // is moved aside ("<file>.unreadable-<µs>") and the store starts empty, so the next write
    // does not destroy what was there.
    static std::shared_ptr<PreferencesStore> open(const QString &file = defaultFile());

    ~PreferencesStore();
    PreferencesStore(const PreferencesStore &) = delete;
    PreferencesStore &operator=(const PreferencesStore &) = delete;

    QString file() const;

    bool containsKey(const QString &key) const;
    QStringList keys() const;
    // The stored value with its stored type; invalid when absent.
    QVariant value(const QString &key) const;

    // Typed reads: nothing when the key is absent or holds another type (a real is not an
    // integer, an integer is not a real, "true" is not a boolean).
    std::optional<QString> getString(const QString &key) const;
    std::optional<int64_t> getInt(const QString &key) const;
    std::optional<double> getDouble(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    std::optional<QStringList> getStringList(const QString &key) const;

    // Writes; false when the store cannot be written at all (its folder or file is read-only).
    bool setString(const QString &key, const QString &value);
    bool setInt(const QString &key, int64_t value);
    bool setDouble(const QString &key, double value);
    bool setBool(const QString &key, bool value);
    bool setStringList(const QString &key, const QStringList &value);
    bool remove(const QString &key);

    // Writes pending changes to disk now and takes in what another process wrote meanwhile;
    // true when the file is in a good state afterwards.
    bool flush();
    // Re-reads the file (after writing what is pending): another process's changes show.
    bool reload() { return flush(); }

private:
    explicit PreferencesStore(std::unique_ptr<QSettings> settings);
    bool write(const QString &key, const QVariant &value);

    std::unique_ptr<QSettings> _settings;
};

// The typed reading of one JSON value as the store keeps it (public for vxdev and tests).
bool isIntegerValue(const QVariant &value);
bool isRealValue(const QVariant &value);

} // namespace vx
