/*
 * Supplies default marker lists and limits, reads a JSON document that may replace them, merges
 * host lists and shortens a host to its registrable domain. Parsing works on a copy of the
 * defaults and overwrites just the parts that are present, so a document may be partial, yet one
 * bad entry rejects it whole. The merged host list is the built-in one, read from an embedded
 * text, with delivered additions and removals applied.
 */
#include "src/webconfig/ad_rules.h"

#include "src/webconfig/json_rules.h"
#include "src/webconfig/web_data.h"

#include <QRegularExpression>
#include <QSet>

#include <nlohmann/json.hpp>

#include <functional>

namespace vx {

namespace {

bool validSelector(const QString &text)
{
    // Refuses characters that could end a selector and begin other CSS, the backslash that starts
    // an escape, and the opening of a comment. Commas are allowed, so ".ad, .promo" passes as one
    // entry while ".ad{" fails.
    static const QRegularExpression bad(QStringLiteral(R"([{}<;@\\\n\r]|/\*)"));
    return !text.isEmpty() && text.size() <= 200 && !bad.match(text).hasMatch();
}

bool validClass(const QString &text)
{
    static const QRegularExpression re = anchoredRegex(R"(^[A-Za-z][A-Za-z0-9_-]{0,63}$)");
    return fullMatch(re, text);
}

bool validWord(const QString &text)
{
    static const QRegularExpression re = anchoredRegex(R"(^[a-z]{3,24}$)");
    return fullMatch(re, text);
}

// Absent: the default; present: a list of distinct valid entries, at most `limit`.
bool readList(const OrderedJson &document, const char *name, int limit,
              const std::function<bool(const QString &)> &rule, QStringList &target)
{
    const OrderedJson *list = member(document, name);
    if (!list)
        return true;
    if (!list->is_array() || list->size() > size_t(limit))
        return false;
    QStringList entries;
    for (const OrderedJson &entry : *list) {
        const std::optional<QString> text = textOf(entry);
        // A repeated entry is refused just like an invalid one, and it rejects the list instead of
        // being dropped.
        if (!text || !rule(*text) || entries.contains(*text))
            return false;
        entries << *text;
    }
    // Assigned only after each entry has passed, so a refused list leaves the target as it was.
    // The new list replaces the default rather than extending it; an empty array therefore clears
    // it.
    target = entries;
    return true;
}

} // namespace

const AdRules &AdRules::defaults()
{
    // The values are given by position and must follow the order in which AdRules declares them;
    // two swapped lists would still compile.
    static const AdRules rules{
        {QStringLiteral("[data-ad-playing=\"true\"]"), QStringLiteral(".plyr--ads"), QStringLiteral("[data-preview]")},
        {QStringLiteral("vjs-ad-playing"), QStringLiteral("vjs-ad-loading"), QStringLiteral("vjs-vast-ad-loading"),
         QStringLiteral("ad-showing"), QStringLiteral("jw-flag-ads")},
        {QStringLiteral("vjs-ad-loading"), QStringLiteral("vjs-vast-ad-loading")},
        {QStringLiteral("outstream"), QStringLiteral("preview"), QStringLiteral("thumb"), QStringLiteral("advert"),
         QStringLiteral("sponsor")},
        {QStringLiteral("outstream"), QStringLiteral("preview"), QStringLiteral("thumb"), QStringLiteral("sponsor")},
        {QStringLiteral("vjs-vtt-thumbnails"), QStringLiteral("vjs-sprite-thumbnails"),
         QStringLiteral("preview-track-horizontally-alinged")},
        180,
        90,
    };
    return rules;
}

std::optional<AdRules> AdRules::parse(const OrderedJson &value)
{
    if (!onlyKeys(value,
                  {"markers", "playerClasses", "loadingClasses", "softLimits", "slotWords", "profileSlotWords",
                   "slotIgnoreClasses"})
        || jsonByteSize(value) > kMaxBytes)
        return std::nullopt;
    AdRules rules = defaults();
    // Reading stops at the first bad list. Lists read before it have changed only the local copy,
    // which is then discarded.
    const bool listsValid = readList(value, "markers", 16, validSelector, rules.markers)
        && readList(value, "playerClasses", 16, validClass, rules.playerClasses)
        && readList(value, "loadingClasses", 8, validClass, rules.loadingClasses)
        && readList(value, "slotWords", 16, validWord, rules.slotWords)
        && readList(value, "profileSlotWords", 16, validWord, rules.profileSlotWords)
        && readList(value, "slotIgnoreClasses", 16, validClass, rules.slotIgnoreClasses);
    if (!listsValid)
        return std::nullopt;
    if (const OrderedJson *limits = member(value, "softLimits")) {
        // Exactly two members are allowed and both names below must be found, so an extra or
        // misspelt key is refused. The two limits can therefore only be replaced together.
        if (!limits->is_object() || limits->size() != 2)
            return std::nullopt;
        const OrderedJson *duration = member(*limits, "maxDurationSec");
        const OrderedJson *played = member(*limits, "maxPlayedSec");
        const std::optional<int64_t> durationSec = duration ? integerIn(*duration, 10, 3600) : std::nullopt;
        const std::optional<int64_t> playedSec = played ? integerIn(*played, 10, 3600) : std::nullopt;
        if (!durationSec || !playedSec)
            return std::nullopt;
        rules.maxDurationSec = int(*durationSec);
        rules.maxPlayedSec = int(*playedSec);
    }
    return rules;
}

const QStringList &builtInBlockedHosts()
{
    // The text is split once, on the first call; C++ runs this initialisation a single time even
    // when several threads arrive together.
    static const QStringList hosts = [] {
        QStringList list;
        for (const QString &line :
             QString::fromUtf8(webdata::blocked_hosts_txt.data(), qsizetype(webdata::blocked_hosts_txt.size()))
                 .split(QLatin1Char('\n'))) {
            // Trimming drops the carriage return of a "\r\n" ending, and the empty entry after a
            // final line feed is skipped. There is no comment syntax: a line starting with # would
            // be taken as a host.
            const QString host = line.trimmed();
            if (!host.isEmpty())
                list << host;
        }
        return list;
    }();
    return hosts;
}

QStringList applyDeliveredAdLists(const QStringList &add, const QStringList &remove)
{
    const QStringList &builtIn = builtInBlockedHosts();
    // Removal wins over addition, and built-in hosts keep their order ahead of the added ones.
    // With built-in a and b, additions b, c and d, and removals a and d, the result is b, c. Names
    // are compared exactly as given, without trimming or lower-casing.
    const QSet<QString> removed(remove.begin(), remove.end());
    const QSet<QString> builtInSet(builtIn.begin(), builtIn.end());
    QStringList hosts;
    for (const QString &host : builtIn) {
        if (!removed.contains(host))
            hosts << host;
    }
    for (const QString &host : add) {
        if (!builtInSet.contains(host) && !removed.contains(host))
            hosts << host;
    }
    return hosts;
}

// Expects a host name: an IPv4 address would be cut to its last two numbers, which is why
// _domainOrNull filters addresses out first.
QString registrableDomain(const QString &host)
{
    const QString lower = host.toLower();
    const QStringList labels = lower.split(QLatin1Char('.'));
    // Hosts of one or two labels come back whole, even "co.uk" itself. This also guarantees the
    // three labels that the longer cut below may need.
    if (labels.size() <= 2)
        return lower;
    static const QStringList twoLabelSuffixes{
        QStringLiteral("co.uk"),  QStringLiteral("com.au"), QStringLiteral("co.jp"),  QStringLiteral("com.cn"),
        QStringLiteral("com.br"), QStringLiteral("co.kr"),  QStringLiteral("com.tw"), QStringLiteral("com.hk")};
    const QString lastTwo = labels.mid(labels.size() - 2).join(QLatin1Char('.'));
    // "a.b.example.com" keeps two labels and gives "example.com"; "a.example.co.uk" ends in a
    // listed suffix, keeps three and gives "example.co.uk".
    const int keep = twoLabelSuffixes.contains(lastTwo) ? 3 : 2;
    return labels.mid(labels.size() - keep).join(QLatin1Char('.'));
}

} // namespace vx
