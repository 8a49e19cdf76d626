/*
 * Reads the history and favourites files into typed lists. A load goes through readList, which
 * fetches the text, hands it to the matching parser and turns any refused file into an empty list;
 * the parsers build entries through fromJson and signal a bad shape by throwing. History is then
 * also cleaned of interstitial pages and repeated addresses, while favourites stay as stored.
 */
#include "src/store/history.h"

#include "base/clock.h"
#include "base/json.h"
#include "src/store/json_file.h"
#include "src/store/page_url.h"

#include <QDebug>
#include <QStandardPaths>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

namespace vx {

namespace {

// The largest distance from the epoch a date can have (100 000 000 days), in milliseconds.
constexpr double kMaxDateMs = 8.64e15;

// Missing, null and non-string members all throw; an empty string is accepted. The last argument
// only names the item in the message.
QString requiredString(const Json &object, const char *name, const char *what)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        throw PageListFormatError(std::string(what) + " without a string \"" + name + "\"");
    return fromStd(it->get_ref<const std::string &>());
}

// A missing or null title is an empty one, but a title of another type throws and so costs the
// whole list.
QString optionalTitle(const Json &object, const char *what)
{
    const auto it = object.find("title");
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw PageListFormatError(std::string(what) + ": \"title\" is not a string");
    return fromStd(it->get_ref<const std::string &>());
}

QString supportFile(const char *name)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1Char('/') + QLatin1String(name);
}

// Reads a list file. These files are only ever read here, so one we cannot use is left exactly
// as it is and reads as empty.
template<typename T, typename Parse>
std::vector<T> readList(const QString &file, const Clock &, Parse parse)
{
    const StateFileText text = readStateFile(file, kMaxPageListFileBytes);
    // A missing file is normal, as on a first start, and is not noted as refused.
    if (!text.exists)
        return {};
    if (text.unreadable) {
        noteRefusedStateFile(file, text.problem, QStringLiteral("read_empty"));
        return {};
    }
    try {
        return parse(text.bytes);
    } catch (const JsonParseError &e) {
        qDebug().noquote() << file << "is not valid JSON:" << e.what();
    } catch (const PageListFormatError &e) {
        qDebug().noquote() << file << "has an unexpected shape:" << e.what();
    }
    // Both handlers fall through to here, so bad JSON and a bad shape end alike: the refusal is
    // noted and the list is empty.
    noteRefusedStateFile(file, StateFileProblem::invalid, QStringLiteral("read_empty"));
    return {};
}

} // namespace

OrderedJson HistoryEntry::toJson() const
{
    OrderedJson out = OrderedJson::object();
    out["url"] = toStd(url);
    out["title"] = toStd(title);
    out["at"] = atMs;
    return out;
}

HistoryEntry HistoryEntry::fromJson(const Json &object)
{
    if (!object.is_object())
        throw PageListFormatError("history entry is not an object");
    HistoryEntry entry;
    entry.url = requiredString(object, "url", "history entry");
    entry.title = optionalTitle(object, "history entry");
    const auto at = object.find("at");
    if (at != object.end() && !at->is_null()) {
        if (!at->is_number())
            throw PageListFormatError("history entry: \"at\" is not a number");
        // Fractions of a millisecond are dropped toward zero: 1500.9 becomes 1500.
        const double value = std::trunc(at->get<double>());
        // Written as a negated "<=" so that NaN fails too. It must precede the cast, because
        // converting a double that does not fit int64_t is undefined.
        if (!(std::abs(value) <= kMaxDateMs))
            throw PageListFormatError("history entry: \"at\" is not a date");
        entry.atMs = int64_t(value); // exact: every date fits in a double's 53 bits
    }
    return entry;
}

OrderedJson Favorite::toJson() const
{
    OrderedJson out = OrderedJson::object();
    out["url"] = toStd(url);
    out["title"] = toStd(title);
    return out;
}

Favorite Favorite::fromJson(const Json &object)
{
    if (!object.is_object())
        throw PageListFormatError("favourite is not an object");
    return Favorite{requiredString(object, "url", "favourite"), optionalTitle(object, "favourite")};
}

// Gives the identity under which two visits count as the same page, or nothing when the address
// does not parse strictly. It serves comparison only; the entry keeps its stored address.
std::optional<QString> historyKey(const QString &url)
{
    QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid())
        return std::nullopt;
    if (parsed.hasQuery()) {
        QStringList kept;
        // The split works on the encoded query, so an encoded "&" inside a value does not cut it.
        // "id=7&__cf_chl_tk=abc&&t=5" becomes "id=7&t=5".
        for (const QString &part : parsed.query(QUrl::FullyEncoded).split(QLatin1Char('&'))) {
            if (part.isEmpty())
                continue;
            // Decoded only for the name test; the part is kept in its encoded form. A part without
            // "=" is taken whole as the name.
            const QString name = QUrl::fromPercentEncoding(part.section(QLatin1Char('='), 0, 0).toUtf8());
            if (!name.toLower().startsWith(QLatin1String("__cf_chl")))
                kept << part;
        }
        parsed.setQuery(kept.join(QLatin1Char('&')), QUrl::StrictMode);
    }
    return normalizePageUrl(parsed.toString(QUrl::FullyEncoded));
}

bool isInterstitialTitle(const QString &title)
{
    // The prefixes must be lower case, since the title is lowered before the comparison. "Just a
    // moment..." matches, as does any longer title that begins with one of them.
    static const QStringList prefixes = {QStringLiteral("just a moment"),
                                         QStringLiteral("one moment, please"),
                                         QStringLiteral("please wait"),
                                         QStringLiteral("checking your browser"),
                                         QStringLiteral("attention required"),
                                         QStringLiteral("ddos-guard"),
                                         QStringLiteral(u"请稍候"),
                                         QStringLiteral(u"請稍候")};
    const QString lower = title.trimmed().toLower();
    for (const QString &prefix : prefixes) {
        if (lower.startsWith(prefix))
            return true;
    }
    return false;
}

std::vector<HistoryEntry> parseHistory(const QByteArray &text)
{
    const Json doc = parseJson(text);
    if (!doc.is_array())
        throw PageListFormatError("history file is not an array");
    std::vector<HistoryEntry> entries;
    entries.reserve(doc.size());
    // A single bad entry throws out of the loop, so no partial list is ever returned.
    for (const auto &item : doc)
        entries.push_back(HistoryEntry::fromJson(item));
    return entries;
}

std::vector<Favorite> parseFavorites(const QByteArray &text)
{
    const Json doc = parseJson(text);
    if (!doc.is_array())
        throw PageListFormatError("favourites file is not an array");
    std::vector<Favorite> items;
    items.reserve(doc.size());
    for (const auto &item : doc)
        items.push_back(Favorite::fromJson(item));
    return items;
}

std::vector<HistoryEntry> cleanHistory(std::vector<HistoryEntry> entries)
{
    std::vector<HistoryEntry> kept;
    std::set<QString> seen;
    for (HistoryEntry &entry : entries) {
        // Skipped before its key is recorded: if a waiting page and the real page share an
        // address, the real one is still kept.
        if (isInterstitialTitle(entry.title))
            continue;
        // An address without a key stands for itself, so exact repeats of it are still removed.
        const QString key = historyKey(entry.url).value_or(entry.url);
        // Only the first entry of each key survives, in file order; later ones are dropped even if
        // their title or time differs.
        if (seen.insert(key).second)
            kept.push_back(std::move(entry));
    }
    return kept;
}

QCoro::Task<std::unique_ptr<History>> History::load()
{
    // Nothing is awaited here, so the file is read and parsed on the calling thread.
    co_return loadFrom(supportFile(kHistoryFileName));
}

std::unique_ptr<History> History::loadFrom(const QString &file)
{
    return loadFrom(file, systemClock());
}

std::unique_ptr<History> History::loadFrom(const QString &file, const Clock &clock)
{
    auto entries = readList<HistoryEntry>(file, clock, parseHistory);
    // Cleaning affects only the list in memory; the dropped entries remain in the file and are
    // filtered again on the next load.
    return std::unique_ptr<History>(new History(file, cleanHistory(std::move(entries))));
}

QCoro::Task<std::unique_ptr<Favorites>> Favorites::load()
{
    co_return loadFrom(supportFile(kFavoritesFileName));
}

std::unique_ptr<Favorites> Favorites::loadFrom(const QString &file)
{
    return loadFrom(file, systemClock());
}

std::unique_ptr<Favorites> Favorites::loadFrom(const QString &file, const Clock &clock)
{
    // No cleaning here: repeated favourites and titles that look like waiting pages are kept in
    // file order.
    return std::unique_ptr<Favorites>(new Favorites(file, readList<Favorite>(file, clock, parseFavorites)));
}

} // namespace vx
