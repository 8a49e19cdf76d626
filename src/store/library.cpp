/*
 * Keeps a list of played videos in memory and mirrors it to a JSON file. Loading reads the file
 * once, turns each entry into an item and folds repeated keys together; a file that cannot be used
 * is set aside and the list starts empty. After that, the vector in memory is the authority:
 * mutators look an entry up by key, change it, and end in save(), which notifies listeners and
 * queues the whole list for writing. The stamp function supplies the times that order the list and
 * decide which entries are dropped at the cap.
 */
#include "src/store/library.h"

#include "base/clock.h"
#include "base/json.h"
#include "src/store/json_file.h"

#include <QDebug>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vx {

namespace {

// Missing and null both give no value, so toJson may write a null or leave the member out and the
// entry reads back the same. A value of another type throws, which makes parseLibrary reject the
// whole file.
std::optional<QString> optionalString(const Json &object, const char *name)
{
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw LibraryFormatError(std::string("library entry: \"") + name + "\" is not a string");
    return fromStd(it->get_ref<const std::string &>());
}

// Any JSON number, truncated toward zero and held inside 64 bits; missing or null is 0.
int64_t truncatedInteger(const Json &object, const char *name)
{
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return 0;
    // Unsigned values are tested first because is_number_integer() is also true for them, and a
    // value above the signed maximum would not fit the int64_t read below.
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(v);
    }
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_number_float()) {
        const double v = std::trunc(it->get<double>());
        // The bound is 2^63 as a double, one more than the largest int64_t. Converting a double
        // outside the 64-bit range is undefined in C++, so such values are clamped before the
        // cast; 1e30 becomes the maximum.
        if (v >= 9.2233720368547758e18)
            return std::numeric_limits<int64_t>::max();
        if (v <= -9.2233720368547758e18)
            return std::numeric_limits<int64_t>::min();
        return int64_t(v);
    }
    throw LibraryFormatError(std::string("library entry: \"") + name + "\" is not a number");
}

} // namespace

QString libraryKindName(LibraryKind kind)
{
    return kind == LibraryKind::web ? QStringLiteral("web") : QStringLiteral("local");
}

std::optional<std::chrono::milliseconds> LibraryItem::resumeAt() const
{
    // Both margins are exclusive. With a duration of 60000 ms, positions 10001 to 49999 resume,
    // while 10000 and 50000 do not. A video of 20 s or less never resumes, since no position lies
    // between the margins; a duration of 0 skips the end check.
    if (positionMs > kResumeMarginMs && (durationMs == 0 || positionMs < durationMs - kResumeMarginMs))
        return std::chrono::milliseconds(positionMs);
    return std::nullopt;
}

double LibraryItem::progress() const
{
    if (durationMs < 1)
        return 0.0;
    // The clamp covers a position outside the duration: 70000 of 60000 ms gives 1.0, and a
    // negative position gives 0.0.
    return std::clamp(double(positionMs) / double(durationMs), 0.0, 1.0);
}

OrderedJson LibraryItem::toJson() const
{
    OrderedJson out = OrderedJson::object();
    out["key"] = toStd(key);
    out["kind"] = toStd(libraryKindName(kind));
    out["title"] = toStd(title);
    out["pageUrl"] = pageUrl ? OrderedJson(toStd(*pageUrl)) : OrderedJson(nullptr);
    out["positionMs"] = positionMs;
    out["durationMs"] = durationMs;
    if (audioTrackId)
        out["audioTrackId"] = toStd(*audioTrackId);
    out["updatedAt"] = updatedAt;
    return out;
}

LibraryItem LibraryItem::fromJson(const Json &object)
{
    if (!object.is_object())
        throw LibraryFormatError("library entry is not an object");
    LibraryItem item;
    const auto key = jsonString(object, "key");
    if (!key)
        throw LibraryFormatError("library entry without a string \"key\"");
    item.key = *key;
    const auto kind = jsonString(object, "kind");
    // Any kind other than "web", a missing one included, is read as local instead of being
    // refused, unlike a missing key.
    item.kind = kind == QStringLiteral("web") ? LibraryKind::web : LibraryKind::local;
    item.title = optionalString(object, "title").value_or(QString());
    item.pageUrl = optionalString(object, "pageUrl");
    item.positionMs = truncatedInteger(object, "positionMs");
    item.durationMs = truncatedInteger(object, "durationMs");
    item.audioTrackId = optionalString(object, "audioTrackId");
    item.updatedAt = truncatedInteger(object, "updatedAt");
    return item;
}

// One malformed entry throws out of the loop, so the result is the full list or nothing.
std::vector<LibraryItem> parseLibrary(const QByteArray &text)
{
    const Json doc = parseJson(text);
    if (!doc.is_array())
        throw LibraryFormatError("library file is not an array");
    std::vector<LibraryItem> items;
    items.reserve(doc.size());
    for (const auto &entry : doc) {
        LibraryItem item = LibraryItem::fromJson(entry);
        auto kept = std::find_if(items.begin(), items.end(), [&](const LibraryItem &i) { return i.key == item.key; });
        // Only a strictly later update replaces the kept entry, in place, so the order of the list
        // stays. For one key with updatedAt 5, 9 and 7, the entry with 9 ends up at the position
        // of the first; on a tie the earlier one stays.
        if (kept == items.end())
            items.push_back(std::move(item));
        else if (item.updatedAt > kept->updatedAt)
            *kept = std::move(item);
    }
    return items;
}

QCoro::Task<std::unique_ptr<Library>> Library::load()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    co_return loadFrom(folder + QStringLiteral("/library.json"));
}

std::unique_ptr<Library> Library::loadFrom(const QString &file, Stamp stamp)
{
    return loadFrom(file, std::move(stamp), systemClock());
}

std::unique_ptr<Library> Library::loadFrom(const QString &file, Stamp stamp, const Clock &clock)
{
    std::vector<LibraryItem> items;
    const StateFileText text = readStateFile(file, kMaxLibraryFileBytes);
    bool usable = !text.unreadable;
    // A file that does not exist skips both this block and the setting aside, and gives an empty
    // library.
    if (text.exists && usable) {
        try {
            items = parseLibrary(text.bytes);
        } catch (const JsonParseError &e) {
            qDebug().noquote() << "library.json is not valid JSON:" << e.what();
            usable = false;
        } catch (const LibraryFormatError &e) {
            qDebug().noquote() << "library.json has an unexpected shape:" << e.what();
            usable = false;
        }
    }
    // This has to happen before the library is returned, because its first save writes to the same
    // path.
    if (text.exists && !usable) {
        items.clear();
        noteRefusedStateFile(file, text.unreadable ? text.problem : StateFileProblem::invalid,
                             QStringLiteral("set_aside"));
        setAsideUnreadableFile(file, clock);
    }
    if (!stamp)
        stamp = [] { return orderedNow(); };
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Library>(new Library(file, std::move(items), std::move(stamp)));
}

Library::Library(QString file, std::vector<LibraryItem> items, Stamp stamp)
    : _file(std::move(file)), _items(std::move(items)), _stamp(std::move(stamp))
{}

std::vector<LibraryItem> Library::recent() const
{
    std::vector<LibraryItem> sorted = _items;
    // Sorts a copy, so _items keeps its insertion order, which touch() relies on when it breaks
    // ties between equal stamps.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const LibraryItem &a, const LibraryItem &b) { return a.updatedAt > b.updatedAt; });
    return sorted;
}

// The pointer refers into _items and is valid only until an entry is added or erased, so callers
// use it at once and do not keep it.
LibraryItem *Library::findItem(const QString &key)
{
    auto it = std::find_if(_items.begin(), _items.end(), [&](const LibraryItem &i) { return i.key == key; });
    return it == _items.end() ? nullptr : &*it;
}

std::optional<LibraryItem> Library::find(const QString &key) const
{
    auto it = std::find_if(_items.begin(), _items.end(), [&](const LibraryItem &i) { return i.key == key; });
    if (it == _items.end())
        return std::nullopt;
    return *it;
}

LibraryItem Library::touch(const QString &key, LibraryKind kind, const std::optional<QString> &pageUrl,
                           const QString &title, std::vector<LibraryItem> *evicted)
{
    LibraryItem result;
    // For a known key only the title and the time change; the kind and pageUrl passed in are
    // ignored.
    if (LibraryItem *item = findItem(key)) {
        if (!title.isEmpty())
            item->title = title;
        item->updatedAt = _stamp();
        result = *item;
    } else {
        LibraryItem added;
        added.key = key;
        added.kind = kind;
        added.pageUrl = pageUrl;
        added.title = title;
        added.updatedAt = _stamp();
        result = added;
        _items.push_back(std::move(added));
        // A loaded file may already hold more than the limit; each add brings it back down.
        // The new entry is never the one to go, even when stamps read from the file lie in the
        // future (a clock that was set back).
        while (int(_items.size()) > kLibraryMaxItems) {
            // Stopping before the last element spares the entry just pushed. The loop runs only
            // above the cap, so there is always another candidate. A loaded list of 52 grows to 53
            // and loses three entries, which reach `evicted` oldest first.
            auto oldest = _items.begin();
            for (auto it = _items.begin(); it != _items.end() - 1; ++it) {
                // The last of `recent` among equals is the one inserted last.
                if (it->updatedAt <= oldest->updatedAt)
                    oldest = it;
            }
            if (evicted)
                evicted->push_back(std::move(*oldest));
            _items.erase(oldest);
        }
    }
    save();
    return result;
}

void Library::updateProgress(const QString &key, std::chrono::microseconds duration, std::chrono::microseconds position)
{
    // Progress for a key that is not stored is dropped, not turned into a new entry, so a late
    // report cannot bring back a removed video.
    LibraryItem *item = findItem(key);
    if (!item)
        return;
    item->positionMs = std::chrono::duration_cast<std::chrono::milliseconds>(position).count();
    item->durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // The new stamp moves the video to the front of recent() and makes it the last candidate for
    // eviction.
    item->updatedAt = _stamp();
    save();
}

void Library::setAudioTrack(const QString &key, const std::optional<QString> &trackId)
{
    LibraryItem *item = findItem(key);
    // An unchanged track returns early, which avoids a notification and a write. A real change
    // leaves updatedAt alone, so choosing a track does not reorder recent().
    if (!item || item->audioTrackId == trackId)
        return;
    item->audioTrackId = trackId;
    save();
}

void Library::remove(const QString &key)
{
    std::erase_if(_items, [&](const LibraryItem &i) { return i.key == key; });
    save();
}

// Meant for a touch() that added the key. After one that only refreshed an entry, this would erase
// the entry that was there before.
void Library::undoAdd(const QString &key, const std::vector<LibraryItem> &evicted)
{
    // Erasing first makes the room: after an add at the full cap of 50 this leaves 49, so the one
    // evicted entry passes the count check below.
    std::erase_if(_items, [&](const LibraryItem &i) { return i.key == key; });
    // The entries went as the oldest, so they come back first; one added again since stays as
    // it is now, and the cap still holds.
    std::vector<LibraryItem> back;
    for (const LibraryItem &item : evicted) {
        if (!findItem(item.key) && int(_items.size() + back.size()) < kLibraryMaxItems)
            back.push_back(item);
    }
    _items.insert(_items.begin(), back.begin(), back.end());
    save();
}

void Library::save()
{
    // Listeners are told before the list is encoded and without waiting for the write, so a
    // notification does not mean that the file is on disk.
    notifyChanged();
    OrderedJson list = OrderedJson::array();
    for (const auto &item : _items)
        list.push_back(item.toJson());
    // Written on the state-file writer's thread: the fsyncs of a save every few seconds of
    // playback never hold a frame. A failed write keeps the change in memory; the next save
    // writes it again.
    saveJsonFileAsync(_file, toJsonBytes(list));
}

} // namespace vx
