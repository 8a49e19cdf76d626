// The typed preferences store: string, integer, real, boolean and string-list values by key,
// kept in one JSON object on disk ("settings.json" in the application's config folder).
// The values in memory are the truth: the file is read once, at open, and never again behind
// the user's back. Reads are synchronous from memory; a write changes the in-memory value at
// once and hands a snapshot of every value to the state-file writer, which writes the whole
// object atomically on its own thread. A file that was changed on disk since and no longer
// parses (a hand edit cut short, a half copy) is set aside before it is replaced.
// Thread contract: one thread (the UI thread); the disk work runs on the state-file writer.
#pragma once

#include <QFuture>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

class PreferencesStore {
public:
    // The settings file of the application: <XDG config>/Veltrano/settings.json.
    static QString defaultFile();
    // Opens `file` (created on the first write). A file that exists but cannot be used (not a
    // JSON object, not a regular file, larger than kMaxSettingsFileBytes) is moved aside
    // ("<file>.unreadable-<µs>") and the store starts empty, so the next write does not destroy
    // what was there.
    static std::shared_ptr<PreferencesStore> open(const QString &file = defaultFile());

    // For reports that must change nothing on disk (vxdev settings): the store, or the reason
    // the file cannot be read. The store never writes and never moves the file; its setters
    // change memory only and answer false.
    struct Reading {
        std::shared_ptr<PreferencesStore> store;
        QString error; // set when `store` is null
    };
    static Reading openForReading(const QString &file = defaultFile());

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

    // Writes; false for a store opened for reading, or when the last write of the file failed
    // (a read-only folder): the value is kept in memory either way and written with the next save.
    bool setString(const QString &key, const QString &value);
    bool setInt(const QString &key, int64_t value);
    bool setDouble(const QString &key, double value);
    bool setBool(const QString &key, bool value);
    bool setStringList(const QString &key, const QStringList &value);
    bool remove(const QString &key);

    // Whether the values as they are now reach the disk: resolves on the UI thread's side once
    // the writer has written them (or failed). Never blocks.
    QFuture<bool> saved();
    // Waits for saved(): for tools, tests and the end of the run, never on the UI thread's
    // hot paths. True when the file holds the values afterwards.
    bool flush();
    // Takes in what another program wrote to the file, after writing what is pending. A file
    // that is gone or no longer parses leaves the values as they are (and is written again).
    bool reload();

    // What the writer's thread knows of the file (internal).
    struct FileState;

private:
    PreferencesStore(QString file, QMap<QString, QVariant> values, bool readOnly);
    bool write(const QString &key, const QVariant &value);
    void queueSave();

    QString _file;
    QMap<QString, QVariant> _values;
    bool _readOnly = false;
    bool _changedSinceSave = false;
    QFuture<bool> _lastSave;
    std::shared_ptr<FileState> _fileState;
};

// The largest settings file read: the cached release configuration (2 MiB at most, escaped in a
// string) fits with room to spare; a bigger file is not ours.
inline constexpr qint64 kMaxSettingsFileBytes = 8 * 1024 * 1024;

// The typed reading of one JSON value as the store keeps it (public for vxdev and tests).
bool isIntegerValue(const QVariant &value);
bool isRealValue(const QVariant &value);

} // namespace vx
