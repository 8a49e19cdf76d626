/*
 * Stores cue lists per key and window in memory, backed by one JSON file per key. The first use of
 * a key reads its file; later saves change the memory copy, mark the key as changed and arm one
 * delayed flush. A flush encodes each changed key in full and queues the write, then from time to
 * time queues a pruning of the folder behind it. Results come back on the application's thread,
 * where a failed write marks its key again and pruned files drop their keys from memory. Callbacks
 * and timers reach the store through a shared Alive record, so they may outlast it.
 */
#include "src/store/offline_captions.h"

#include "base/exception_as.h"
#include "base/json.h"
#include "base/spawn.h"
#include "protocol/request_errors.h"
#include "base/state_file_writer.h"
#include "src/store/json_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace vx {

namespace {

// Window names are plain decimal integers; anything else makes the file foreign.
std::optional<int64_t> parseWindowIndex(const std::string &name)
{
    if (name.empty() || name.size() > 19)
        return std::nullopt;
    // A leading minus is skipped here and applied at the end, so "-12" gives -12. A lone "-" is
    // refused, as are "+5" and " 5".
    size_t i = name[0] == '-' ? 1 : 0;
    if (i == name.size())
        return std::nullopt;
    int64_t value = 0;
    for (; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        value = value * 10 + (name[i] - '0');
    }
    return name[0] == '-' ? -value : value;
}

} // namespace

QString offlineCaptionKey(const QString &mediaId, const std::optional<QString> &srcLang, const QString &tgtLang,
                          const std::optional<QString> &trackId)
{
    const QString source = trackId ? QStringLiteral("track:") + *trackId : QStringLiteral("asr");
    // Without a track or source language, media "m1" and target "de" give "asr|m1|auto|de". The
    // key determines the file name and is checked against the file's content, so changing its form
    // makes files already stored unreachable.
    return source + u'|' + mediaId + u'|' + srcLang.value_or(QStringLiteral("auto")) + u'|' + tgtLang;
}

bool isOfflineError(const std::exception &error)
{
    // A status other than 0 means the service did answer, so such a failure is not offline
    // whatever its code.
    const auto *api = dynamic_cast<const VxApiException *>(&error);
    return api && api->status == 0
        && (api->code == QLatin1String(client_code::kNetworkError)
            || api->code == QLatin1String(client_code::kRequestTimeout));
}

bool isOfflineError(const std::exception_ptr &error)
{
    const auto *e = exceptionAs<std::exception>(error);
    return e && isOfflineError(*e);
}

QCoro::Task<std::shared_ptr<OfflineCaptions>> OfflineCaptions::load()
{
    const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    co_return std::make_shared<OfflineCaptions>(support + QStringLiteral("/offline-captions"));
}

// The clock is held by reference and also handed to sleeping timers, so it must outlive both the
// store and any timer still waiting.
OfflineCaptions::OfflineCaptions(QString folder, Clock &clock)
    : _folder(std::move(folder)), _clock(clock), _alive(std::make_shared<Alive>(Alive{this}))
{}

OfflineCaptions::~OfflineCaptions()
{
    // Timers and write callbacks still under way see the null owner and do nothing. Nothing is
    // flushed here; a caller that wants pending cues on disk calls flush() first.
    _alive->owner = nullptr;
}

QString OfflineCaptions::fileFor(const QString &key) const
{
    // Hashing turns a key of any length and characters, "|" included, into 64 hex digits that are
    // valid in a file name.
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return _folder + u'/' + QString::fromLatin1(digest) + QStringLiteral(".json");
}

// All or nothing: one bad window or cue makes the whole file count as empty, so a partly read file
// is never mixed with new cues.
OfflineCaptions::Windows OfflineCaptions::readFile(const QString &key) const
{
    const StateFileText text = readStateFile(fileFor(key), kOfflineMaxFileBytes);
    if (!text.exists || text.unreadable)
        return {};
    // Anything foreign or damaged counts as empty; the file is overwritten by this key's next flush.
    try {
        const OrderedJson doc = parseOrderedJson(text.bytes);
        if (!doc.is_object())
            return {};
        const auto v = doc.find("v");
        const auto storedKey = doc.find("key");
        // The version is compared as a double, so both 1 and 1.0 are accepted.
        if (v == doc.end() || !v->is_number() || v->get<double>() != 1.0)
            return {};
        if (storedKey == doc.end() || !storedKey->is_string() || fromStd(storedKey->get<std::string>()) != key)
            return {};
        const auto windows = doc.find("windows");
        if (windows == doc.end() || !windows->is_object())
            return {};
        Windows result;
        for (const auto &[name, cues] : windows->items()) {
            const auto index = parseWindowIndex(name);
            if (!index || !cues.is_array())
                return {};
            CueList list;
            list.reserve(cues.size());
            for (const auto &cue : cues) {
                if (!cue.is_object())
                    return {};
                list.push_back(std::make_shared<const Cue>(Cue::fromJson(cue)));
            }
            // Different names can give the same index, such as "7" and "07". The later one wins,
            // which keeps each index unique in the list as save() and window() expect.
            auto existing = std::find_if(result.list.begin(), result.list.end(),
                                         [&](const auto &w) { return w.first == *index; });
            if (existing != result.list.end())
                existing->second = std::move(list);
            else
                result.list.emplace_back(*index, std::move(list));
        }
        return result;
    } catch (const JsonParseError &) {
        return {};
    } catch (const MalformedCue &) {
        return {};
    } catch (const nlohmann::json::exception &) {
        return {};
    }
}

OfflineCaptions::Windows &OfflineCaptions::entryFor(const QString &key)
{
    auto it = _keys.find(key);
    // An empty result is cached as well, so a key without a file is not looked up on disk again
    // while its entry stays. The returned reference survives later insertions into the map, but
    // not the erasure of its own entry in forgetRemoved().
    if (it == _keys.end())
        it = _keys.emplace(key, readFile(key)).first;
    return it->second;
}

void OfflineCaptions::save(const QString &key, int64_t windowIndex, const CueList &cues)
{
    // Loading the stored windows first matters because a flush rewrites the whole file; without
    // it, saving one window would lose the others.
    Windows &entry = entryFor(key);
    auto existing
        = std::find_if(entry.list.begin(), entry.list.end(), [&](const auto &w) { return w.first == windowIndex; });
    if (existing != entry.list.end())
        existing->second = cues;
    else
        entry.list.emplace_back(windowIndex, cues);
    // Each key is listed once however many windows change, so a flush encodes it once.
    if (std::find(_changed.begin(), _changed.end(), key) == _changed.end())
        _changed.push_back(key);
    if (_pendingTimer == 0) {
        // Not restarted by later saves: a change reaches the disk at most 2 s after the first.
        _pendingTimer = ++_nextTimer;
        spawn(flushLater(_alive, _clock, _pendingTimer));
    }
}

// Static, with the Alive record held by value, because the store may be destroyed during the
// sleep. If timer 1 starts at 0 s, a flush comes at 1 s and a save at 1.5 s starts timer 2, then
// timer 1 wakes at 2 s, finds another number and leaves the flush to timer 2 at 3.5 s.
QCoro::Task<void> OfflineCaptions::flushLater(std::shared_ptr<Alive> alive, Clock &clock, uint64_t timer)
{
    co_await clock.sleep(kOfflineFlushDelayMs);
    // A flush in between cancelled this timer (and maybe started another).
    if (alive->owner && alive->owner->_pendingTimer == timer)
        alive->owner->flush();
}

std::optional<CueList> OfflineCaptions::window(const QString &key, int64_t windowIndex)
{
    // The first call for a key may read its file on the calling thread. An empty list is a stored
    // answer and differs from no value.
    const Windows &entry = entryFor(key);
    auto it = std::find_if(entry.list.begin(), entry.list.end(), [&](const auto &w) { return w.first == windowIndex; });
    if (it == entry.list.end())
        return std::nullopt;
    return it->second;
}

QByteArray OfflineCaptions::encode(const QString &key, const Windows &windows) const
{
    OrderedJson doc = OrderedJson::object();
    doc["v"] = 1;
    doc["key"] = toStd(key);
    OrderedJson list = OrderedJson::object();
    for (const auto &[index, cues] : windows.list) {
        OrderedJson array = OrderedJson::array();
        for (const auto &cue : cues) {
            // Null cue pointers are left out, so a window holding only those is written as an
            // empty array.
            if (cue)
                array.push_back(cue->toJson());
        }
        list[std::to_string(index)] = std::move(array);
    }
    doc["windows"] = std::move(list);
    return toJsonBytes(doc);
}

void OfflineCaptions::flush()
{
    // Cleared even when nothing has changed, so the next save can arm a new timer and a sleeping
    // one no longer matches.
    _pendingTimer = 0;
    if (_changed.empty())
        return;
    // Encoded here, written (and fsynced) on the state-file writer's thread, in this order.
    std::vector<QString> written;
    // The list is emptied before any write is queued, so a key that a callback puts back belongs
    // to the next flush.
    const std::vector<QString> changed = std::exchange(_changed, {});
    for (const QString &key : changed) {
        auto entry = _keys.find(key);
        if (entry == _keys.end())
            continue;
        const QString path = fileFor(key);
        const QByteArray bytes = encode(key, entry->second);
        // These paths are passed to the pruning below, so that it does not delete what this flush
        // has just written.
        written.push_back(path);
        _bytesSincePrune += bytes.size();
        std::shared_ptr<Alive> alive = _alive;
        // The callback runs on the application's thread, where _changed may be touched. Putting
        // the key back starts no timer.
        saveJsonFileAsync(path, bytes).then(QCoreApplication::instance(), [alive, key](bool saved) {
            // A key whose write failed stays changed: the next flush tries again.
            if (saved || !alive->owner)
                return;
            auto &pending = alive->owner->_changed;
            if (std::find(pending.begin(), pending.end(), key) == pending.end())
                pending.push_back(key);
        });
    }
    // After a prune the count restarts: flushes of 600 KiB and then 500 KiB make 1100 KiB, so the
    // second one prunes again.
    if (!_pruned || _bytesSincePrune >= kOfflinePruneAfterBytes) {
        _pruned = true;
        _bytesSincePrune = 0;
        // Filled on the writer's thread and read only in the continuation after that job has
        // ended, so the two never use it at once. The job captures copies and not the store, whose
        // members belong to the UI thread.
        auto removed = std::make_shared<std::vector<QString>>();
        const QString folder = _folder;
        StateFileWriter::instance()
            .run(folder,
                 [folder, written, removed] {
                     *removed = pruneFolder(folder, written);
                     return true;
                 })
            .then(QCoreApplication::instance(), [alive = _alive, removed](bool) {
                if (alive->owner)
                    alive->owner->forgetRemoved(*removed);
            });
    }
}

std::vector<QString> OfflineCaptions::pruneFolder(const QString &folder, const std::vector<QString> &protectedPaths)
{
    struct Entry {
        QString path;
        int64_t size;
        QDateTime modified;
    };
    std::vector<QString> removed;
    QDir dir(folder);
    if (!dir.exists())
        return removed;
    std::vector<Entry> entries;
    int64_t total = 0;
    const QFileInfoList infos = dir.entryInfoList(
        {QStringLiteral("*.json")}, QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo &info : infos) {
        // Name filters in QDir ignore case by default, so this exact check leaves out a file
        // ending in ".JSON".
        if (!info.isFile() || info.isSymLink() || !info.fileName().endsWith(QStringLiteral(".json")))
            continue;
        entries.push_back({info.absoluteFilePath(), info.size(), info.lastModified()});
        total += info.size();
    }
    if (total <= kOfflineFolderLimitBytes)
        return removed;
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        // Oldest first, with the path as tie-break so that files of equal time are removed in a
        // fixed order.
        return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
    });
    auto isProtected = [&](const QString &path) {
        const QString absolute = QFileInfo(path).absoluteFilePath();
        return std::any_of(protectedPaths.begin(), protectedPaths.end(),
                           [&](const QString &p) { return QFileInfo(p).absoluteFilePath() == absolute; });
    };
    // Stops as soon as the total fits: files of 40, 40 and 30 MiB make 110, and removing the
    // oldest leaves 70. Protected files count towards the total but stay, so the folder can remain
    // over the limit. A file that cannot be removed is not subtracted, and the next oldest is
    // tried.
    for (const Entry &entry : entries) {
        if (total <= kOfflineFolderLimitBytes)
            break;
        if (isProtected(entry.path))
            continue;
        if (!QFile::remove(entry.path))
            continue;
        total -= entry.size;
        removed.push_back(entry.path);
    }
    return removed;
}

void OfflineCaptions::forgetRemoved(const std::vector<QString> &removedPaths)
{
    // Keys whose files went and that hold nothing unwritten are read again (empty) on next use.
    for (auto it = _keys.begin(); it != _keys.end();) {
        const bool changed = std::find(_changed.begin(), _changed.end(), it->first) != _changed.end();
        // Made absolute because pruneFolder() reports absolute paths, while the store's folder may
        // be relative.
        const QString path = QFileInfo(fileFor(it->first)).absoluteFilePath();
        const bool gone = std::find(removedPaths.begin(), removedPaths.end(), path) != removedPaths.end();
        if (!changed && gone)
            it = _keys.erase(it);
        else
            ++it;
    }
}

void OfflineCaptions::didChangeAppLifecycleState(Qt::ApplicationState state)
{
    // Several inactive states in a row cost nothing extra, since flush() returns early when no key
    // has changed.
    if (state != Qt::ApplicationActive)
        flush();
}

} // namespace vx
