// The lists of web pages the user visited ("history.json") and marked ("favorites.json").
// Both are read once at start and never written by this application.
// Thread contract: UI thread only.
#pragma once

#include "base/change_notifier.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vx {

class Clock;

inline constexpr char kHistoryFileName[] = "history.json";
inline constexpr char kFavoritesFileName[] = "favorites.json";
// Larger history or favourites files are not read (they read as empty): parsing them would hold
// the start for seconds.
inline constexpr qint64 kMaxPageListFileBytes = 4 * 1024 * 1024;

// A history or favourites file that is valid JSON of another shape.
class PageListFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HistoryEntry {
    QString url;
    QString title;
    int64_t atMs = 0; // milliseconds since the Unix epoch

    nlohmann::ordered_json toJson() const;
    // Throws PageListFormatError for an object of another shape.
    static HistoryEntry fromJson(const nlohmann::json &object);

    friend bool operator==(const HistoryEntry &, const HistoryEntry &) = default;
};

struct Favorite {
    QString url;
    QString title;

    nlohmann::ordered_json toJson() const;
    static Favorite fromJson(const nlohmann::json &object);

    friend bool operator==(const Favorite &, const Favorite &) = default;
};

// The identity under which two history addresses count as the same page: the page address
// without the parameters of a site's visitor check ("__cf_chl…"), normalised. None for an
// address that cannot be read or is not http(s).
std::optional<QString> historyKey(const QString &url);

// Whether a title is that of a page shown while a site checks the visitor ("Just a moment…").
bool isInterstitialTitle(const QString &title);

// Parsing of the two files. Throw JsonParseError or PageListFormatError.
std::vector<HistoryEntry> parseHistory(const QByteArray &text);
std::vector<Favorite> parseFavorites(const QByteArray &text);
// Drops interstitial pages and later duplicates of a page, keeping file order.
std::vector<HistoryEntry> cleanHistory(std::vector<HistoryEntry> entries);

class History : public ChangeNotifier {
    Q_OBJECT
public:
    // Reads "history.json" from the application-support folder.
    static QCoro::Task<std::unique_ptr<History>> load();
    // A missing file gives an empty list; a file we cannot use gives an empty list and is set
    // aside under a new name (`clock` names it), so it never blocks a start again.
    static std::unique_ptr<History> loadFrom(const QString &file);
    static std::unique_ptr<History> loadFrom(const QString &file, const Clock &clock);

    const QString &file() const { return _file; }
    const std::vector<HistoryEntry> &entries() const { return _entries; }

private:
    History(QString file, std::vector<HistoryEntry> entries) : _file(std::move(file)), _entries(std::move(entries)) {}
    QString _file;
    std::vector<HistoryEntry> _entries;
};

class Favorites : public ChangeNotifier {
    Q_OBJECT
public:
    static QCoro::Task<std::unique_ptr<Favorites>> load();
    static std::unique_ptr<Favorites> loadFrom(const QString &file);
    static std::unique_ptr<Favorites> loadFrom(const QString &file, const Clock &clock);

    const QString &file() const { return _file; }
    const std::vector<Favorite> &items() const { return _items; }

private:
    Favorites(QString file, std::vector<Favorite> items) : _file(std::move(file)), _items(std::move(items)) {}
    QString _file;
    std::vector<Favorite> _items;
};

} // namespace vx
