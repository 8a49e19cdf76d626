/*
 * Keeps typed values in a map and mirrors them to one JSON file. Opening decodes the file into the
 * map; a setter changes the map and queues a save, which runs saveValues on the writer's thread
 * with its own copy of the values. The two threads share just the FileState: the identity of the
 * file as last read or written, and whether the last write failed. That identity lets a save
 * notice a foreign change and rescue a damaged file before replacing it. saved, flush and reload
 * build on the future of the latest queued save.
 */
#include "src/store/preferences_store.h"

#include "base/clock.h"
#include "base/json.h"
#include "base/json_object.h"
#include "src/store/json_file.h"

#include "base/atomic_file.h"
#include "base/state_file_writer.h"

#include <QFile>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include <sys/stat.h>

namespace vx {
namespace {

constexpr char kSettingsFileName[] = "settings.json";

// Picks the variant type from the JSON type, recursing into arrays and objects. The typed getters
// test exactly these types, so a change here changes what they accept.
QVariant toVariant(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::boolean:
        return QVariant(value.get<bool>());
    case Json::value_t::number_integer:
        return QVariant(qint64(value.get<int64_t>()));
    case Json::value_t::number_unsigned: {
        // The JSON parser marks non-negative integers as unsigned, so a plain 5 arrives here. It
        // becomes qint64, the type setInt stores; only values from 9223372036854775808 up stay
        // quint64, which keeps them exact when written back.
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
        // An empty array counts as all text and becomes an empty string list, so a stored empty
        // list is still found by getStringList. One item of another type, as in ["a", 1], makes
        // the whole array a QVariantList, which getStringList refuses.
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

// The way back from toVariant. Signed and unsigned integers take separate branches so that numbers
// above the signed range survive, and a type without a branch is written as null.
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
        // Reals stay reals across a save: 2.0 is written as 2.0, not 2, and so is read back as a
        // double. JSON has no infinity or NaN, hence the null.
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
        const QVariantMap map = value.toMap();
        OrderedMembers members;
        members.reserve(size_t(map.size()));
        for (auto it = map.begin(); it != map.end(); ++it)
            members.emplace_back(toStd(it.key()), toJson(it.value()));
        return orderedObject(std::move(members));
    }
    default:
        return nullptr;
    }
}

// What the file was when this store last read or wrote it; any other state means someone else
// changed it since.
struct FileIdentity {
    // The default state means "no file". identityOf also returns it when stat fails, so a missing
    // file equals a store that has never seen one.
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileIdentity &) const = default;
};

FileIdentity identityOf(const QString &file)
{
    struct stat info {};
    if (::stat(QFile::encodeName(file).constData(), &info) != 0)
        return {};
    // The cast comes before the multiplication so that the nanoseconds are computed in 64 bits.
    // Nanoseconds rather than seconds let two changes within one second be told apart.
    return FileIdentity{true, info.st_dev, info.st_ino, info.st_size,
                        int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

using Values = QMap<QString, QVariant>;

// One JSON object; nothing (and the reason) when the text is not one. Blank text is an empty
// store, as a file cut to nothing before anything was written.
std::optional<Values> decodeValues(const QByteArray &bytes, QString *error)
{
    // Blank text counts as usable, so a file emptied by someone else is overwritten by the next
    // save without being set aside.
    if (bytes.trimmed().isEmpty())
        return Values();
    try {
        const Json document = parseJson(bytes);
        if (!document.is_object()) {
            if (error)
                *error = QStringLiteral("the file is not one JSON object");
            return std::nullopt;
        }
        Values values;
        for (auto it = document.begin(); it != document.end(); ++it)
            values.insert(fromStd(it.key()), toVariant(it.value()));
        return values;
    } catch (const JsonParseError &e) {
        if (error)
            *error = QStringLiteral("the file is not valid JSON (byte %1)").arg(e.offset);
        return std::nullopt;
    }
}

// QMap hands out its keys in sorted order, so the members do not depend on the order of the
// writes. The dump replaces malformed UTF-8 instead of throwing, so one bad string cannot stop the
// whole save.
QByteArray encodeValues(const Values &values)
{
    OrderedMembers members;
    members.reserve(size_t(values.size()));
    for (auto it = values.begin(); it != values.end(); ++it)
        members.emplace_back(toStd(it.key()), toJson(it.value()));
    const OrderedJson object = orderedObject(std::move(members));
    // Indented: people do open this file to see what the application remembers.
    const std::string text = object.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + '\n';
    return QByteArray::fromStdString(text);
}

} // namespace

// Owned jointly by the store and each queued save, so a save that runs after the store is
// destroyed still has a live state to report to. The mutex guards `known`, which both threads set;
// the failure flag is atomic because setters read it without the lock.
struct PreferencesStore::FileState {
    std::mutex mutex;
    FileIdentity known;
    std::atomic<bool> lastWriteFailed{false};
};

namespace {

// On the writer's thread: sets a file that changed behind our back and no longer parses aside,
// then writes every value.
bool saveValues(const QString &file, const Values &values, PreferencesStore::FileState &state)
{
    // Taken before the write, since afterwards the foreign file would already be replaced.
    const FileIdentity now = identityOf(file);
    FileIdentity known;
    {
        // The lock covers only the copy: reading and writing the file below must not make the UI
        // thread wait in reload.
        std::lock_guard lock(state.mutex);
        known = state.known;
    }
    if (now.exists && now != known) {
        // Its content is not taken in (our values are the truth), but a damaged file may be all
        // that is left of a hand edit: it is kept, not overwritten.
        const StateFileText text = readStateFile(file, kMaxSettingsFileBytes);
        const bool usable = !text.unreadable && decodeValues(text.bytes, nullptr).has_value();
        if (!usable && text.exists) {
            noteRefusedStateFile(file, text.unreadable ? text.problem : StateFileProblem::invalid,
                                 QStringLiteral("set_aside"));
            setAsideUnreadableFile(file, systemClock());
        }
    }
    const bool saved = writeFileAtomically(file, encodeValues(values));
    // Each finished save sets the flag anew, so one success clears an earlier failure.
    state.lastWriteFailed = !saved;
    if (saved) {
        std::lock_guard lock(state.mutex);
        // Our own write changes the file's identity. Without taking it again, the next save would
        // mistake our file for a foreign one and read it back. After a failure the old identity
        // stays, so the check still holds for the retry.
        state.known = identityOf(file);
    }
    return saved;
}

} // namespace

// Booleans are left out on purpose of the type test, so getInt finds nothing in a stored true
// although the variant could be converted to 1.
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

// A missing file and a refused one both lead to an empty store; the difference is that the refused
// one is reported and moved away first. Nothing is written here.
std::shared_ptr<PreferencesStore> PreferencesStore::open(const QString &file)
{
    const StateFileText text = readStateFile(file, kMaxSettingsFileBytes);
    std::optional<Values> values;
    if (text.exists && !text.unreadable)
        values = decodeValues(text.bytes, nullptr);
    if (text.exists && !values) {
        noteRefusedStateFile(file, text.unreadable ? text.problem : StateFileProblem::invalid,
                             QStringLiteral("set_aside"));
        setAsideUnreadableFile(file, systemClock());
    }
    std::shared_ptr<PreferencesStore> store(new PreferencesStore(file, values.value_or(Values()), false));
    // Read after a refused file was set aside, so `known` describes what is at the path now. No
    // lock is needed: no save has been queued yet, so the writer's thread does not have this
    // state.
    store->_fileState->known = identityOf(file);
    return store;
}

// Unlike open, a file that cannot be used ends in an error text and stays where it is. A missing
// or blank file is no error and gives an empty store.
PreferencesStore::Reading PreferencesStore::openForReading(const QString &file)
{
    const StateFileText text = readStateFile(file, kMaxSettingsFileBytes);
    Values values;
    if (text.exists) {
        if (text.unreadable) {
            switch (text.problem) {
            case StateFileProblem::notRegular:
                return {nullptr, QStringLiteral("the file is not a regular file")};
            case StateFileProblem::tooLarge:
                return {nullptr, QStringLiteral("the file is larger than %1 bytes").arg(kMaxSettingsFileBytes)};
            default:
                return {nullptr, QStringLiteral("the file cannot be read")};
            }
        }
        QString error;
        std::optional<Values> decoded = decodeValues(text.bytes, &error);
        if (!decoded)
            return {nullptr, error};
        values = std::move(*decoded);
    }
    return {std::shared_ptr<PreferencesStore>(new PreferencesStore(file, std::move(values), true)), QString()};
}

// The save future starts out finished and true, so saved and flush have an answer before the first
// write.
PreferencesStore::PreferencesStore(QString file, QMap<QString, QVariant> values, bool readOnly)
    : _file(std::move(file))
    , _values(std::move(values))
    , _readOnly(readOnly)
    , _lastSave(QtFuture::makeReadyFuture(true))
    , _fileState(std::make_shared<FileState>())
{}

// What was handed to the writer is written after the store is gone too.
PreferencesStore::~PreferencesStore() = default;

void PreferencesStore::queueSave()
{
    if (_readOnly)
        return;
    // The snapshot shares the values' data with the map (copy on write), so handing it over
    // costs nothing here; the writer turns it into text.
    const Values snapshot = _values;
    const QString file = _file;
    // The task captures copies and never the store itself, which may be gone or changed by the
    // time it runs.
    std::shared_ptr<FileState> state = _fileState;
    // Each snapshot holds every value, so a newer one makes an older one still waiting for the
    // same file needless.
    _lastSave = StateFileWriter::instance().run(
        file, [file, snapshot, state] { return saveValues(file, snapshot, *state); },
        StateFileWriter::Queueing::latestWins);
    // Cleared on handing over, not on success; a failed write is remembered by lastWriteFailed
    // instead.
    _changedSinceSave = false;
}

QString PreferencesStore::file() const
{
    return _file;
}

bool PreferencesStore::containsKey(const QString &key) const
{
    return _values.contains(key);
}

QStringList PreferencesStore::keys() const
{
    return _values.keys();
}

QVariant PreferencesStore::value(const QString &key) const
{
    return _values.value(key);
}

std::optional<QString> PreferencesStore::getString(const QString &key) const
{
    // An absent key gives an invalid variant, whose type matches none of the typed reads, so no
    // separate check for the key is needed.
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
    // Without this check 9223372036854775808 would not fit the signed result; toVariant keeps just
    // such numbers as ULongLong.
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

// Setting the value a key already has queues a save as well. The save runs later, so the answer
// reflects the writes finished so far, not necessarily this one.
bool PreferencesStore::write(const QString &key, const QVariant &value)
{
    _values.insert(key, value);
    _changedSinceSave = true;
    queueSave();
    return !_readOnly && !_fileState->lastWriteFailed;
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
    // Removing an absent key queues nothing, yet the answer still tells whether the last write
    // failed.
    if (_values.remove(key) > 0) {
        _changedSinceSave = true;
        queueSave();
    }
    return !_readOnly && !_fileState->lastWriteFailed;
}

QFuture<bool> PreferencesStore::saved()
{
    // After a failed write the values are written again: a failure is not the last word.
    if (_changedSinceSave || (!_readOnly && _fileState->lastWriteFailed))
        queueSave();
    return _lastSave;
}

bool PreferencesStore::flush()
{
    if (_readOnly)
        return true;
    // saved() has to come first: it queues a retry after a failure, so the wait is for that retry
    // and not for the old failed result.
    QFuture<bool> pending = saved();
    pending.waitForFinished();
    return pending.result();
}

bool PreferencesStore::reload()
{
    // Pending values go to disk before the file is read; otherwise replacing the map below would
    // lose them.
    const bool flushed = flush();
    if (_readOnly)
        return true;
    const StateFileText text = readStateFile(_file, kMaxSettingsFileBytes);
    std::optional<Values> values;
    if (text.exists && !text.unreadable)
        values = decodeValues(text.bytes, nullptr);
    if (!values) {
        if (!text.exists)
            return flushed;
        // Damaged since: the values stay; the next save sets the file aside and replaces it.
        queueSave();
        return flush();
    }
    // The map is replaced as a whole, so keys missing from the file disappear from memory too. The
    // new identity then keeps the next save from treating this content as a foreign change.
    _values = std::move(*values);
    std::lock_guard lock(_fileState->mutex);
    _fileState->known = identityOf(_file);
    return true;
}

} // namespace vx
