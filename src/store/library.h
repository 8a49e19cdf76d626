// The library: videos the user opened, with resume position, duration and chosen audio track,
// kept in "library.json". Thread contract: UI thread only; every change is written at once.
#pragma once

#include "base/change_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vx {

class Clock;

enum class LibraryKind { local, web };

QString libraryKindName(LibraryKind kind);

// An entry of "library.json" that is not of the shape we write.
class LibraryFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LibraryItem {
    QString key;
    LibraryKind kind = LibraryKind::local;
    QString title;
    std::optional<QString> pageUrl;
    int64_t positionMs = 0;
    int64_t durationMs = 0; // 0: no known duration
    std::optional<QString> audioTrackId;
    int64_t updatedAt = 0; // microseconds since the Unix epoch

    // Nothing is resumed within the first or the last 10 s of a video.
    std::optional<std::chrono::milliseconds> resumeAt() const;
    // 0..1; 0 without a duration.
    double progress() const;

    nlohmann::ordered_json toJson() const;
    // Throws LibraryFormatError for an object of another shape.
    static LibraryItem fromJson(const nlohmann::json &object);

    friend bool operator==(const LibraryItem &, const LibraryItem &) = default;
};

inline constexpr int kLibraryMaxItems = 50;
inline constexpr int64_t kResumeMarginMs = 10'000;
// A library file past this size is not ours (50 entries take a few kilobytes): set aside unread.
inline constexpr qint64 kMaxLibraryFileBytes = 1024 * 1024;

class Library : public ChangeNotifier {
    Q_OBJECT
public:
    using Stamp = std::function<int64_t()>;

    // Reads "library.json" from the application-support folder.
    static QCoro::Task<std::unique_ptr<Library>> load();
    // Reads `file`. A file that is not valid JSON of our shape gives an empty library and is
    // set aside under a new name, so the first save does not destroy what the user had.
    // `stamp` gives each change its time (orderedNow when empty); `clock` names set-aside files.
    static std::unique_ptr<Library> loadFrom(const QString &file, Stamp stamp = {});
    static std::unique_ptr<Library> loadFrom(const QString &file, Stamp stamp, const Clock &clock);

    const QString &file() const { return _file; }
    // In insertion order.
    const std::vector<LibraryItem> &items() const { return _items; }
    // Newest first; ties keep insertion order.
    std::vector<LibraryItem> recent() const;

    std::optional<LibraryItem> find(const QString &key) const;
    // Adds the video or refreshes its entry; an empty title keeps the stored one. An add past
    // the cap lets the oldest entries go, into `evicted` when given, so that an add taken back
    // can bring them back.
    LibraryItem touch(const QString &key, LibraryKind kind, const std::optional<QString> &pageUrl, const QString &title,
                      std::vector<LibraryItem> *evicted = nullptr);
    // Takes an add back: the entry of `key` goes and what that add let go returns, as it was.
    void undoAdd(const QString &key, const std::vector<LibraryItem> &evicted);
    // Whole milliseconds of each duration (fractions dropped).
    void updateProgress(const QString &key, std::chrono::microseconds duration, std::chrono::microseconds position);
    void setAudioTrack(const QString &key, const std::optional<QString> &trackId);
    void remove(const QString &key);

private:
    Library(QString file, std::vector<LibraryItem> items, Stamp stamp);
    LibraryItem *findItem(const QString &key);
    void save();

    QString _file;
    std::vector<LibraryItem> _items;
    Stamp _stamp;
};

// Parses the text of "library.json" and removes duplicate keys (the latest update wins, at the
// place of the first). Throws JsonParseError or LibraryFormatError.
std::vector<LibraryItem> parseLibrary(const QByteArray &text);

} // namespace vx
