/*
 * Turns a configuration document into an AppRelease and answers what follows from it: whether an
 * update is needed, whether to prompt for it again, and which announcements to show.
 * AppRelease::parse is lenient with most members, dropping or defaulting a bad one, but refuses
 * the whole document when a version limit has the wrong type. The later decisions are functions of
 * their arguments: the caller passes in the time, the version, the prompt state and the seen ids,
 * and keeps any state returned. The version checks all go through compareVersions, so they share
 * one ordering.
 */
#include "src/release/app_release.h"

#include "src/webconfig/json_rules.h"

#include <QDateTime>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>

namespace vx {

namespace {

// Appended directly to the service origin when a download link is checked. The leading slash ends
// the host part, so the origin cannot match as the mere beginning of a longer host name.
constexpr char kDownloadPath[] = "/app/download/";

// Members turned into texts; a value that is not an object gives an empty map.
LanguageTexts textsOf(const OrderedJson *value)
{
    LanguageTexts texts;
    if (!value || !value->is_object())
        return texts;
    // Entries keep the order of iteration, which matters because Announcement::textFor falls back
    // to the first one. A value that textOf does not accept is kept as its JSON text instead of
    // being dropped.
    for (auto it = value->begin(); it != value->end(); ++it) {
        const std::optional<QString> text = textOf(it.value());
        texts.emplace_back(fromStd(it.key()), text ? *text : QString::fromUtf8(toJsonBytes(it.value())));
    }
    return texts;
}

// Absent or null: none. Text: the text. Any other type: the document is refused.
struct StrictText {
    bool valid = true;
    std::optional<QString> text;
};

// Keeps "absent" apart from "wrong type", so that parse can refuse a mistyped version limit
// instead of reading it as no limit.
StrictText strictText(const OrderedJson &object, const char *name)
{
    const OrderedJson *value = member(object, name);
    if (!value || value->is_null())
        return {};
    if (!value->is_string())
        return {false, std::nullopt};
    return {true, textOf(*value)};
}

// Tries the form with milliseconds first, then the one without. A time with no zone or offset is
// read as local time. Absent or unreadable input gives none, which dueAnnouncements treats as
// having no end.
std::optional<int64_t> parseEnd(const OrderedJson *value)
{
    const std::optional<QString> text = value ? textOf(*value) : std::nullopt;
    if (!text)
        return std::nullopt;
    QDateTime at = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(*text, Qt::ISODate);
    if (!at.isValid())
        return std::nullopt;
    return at.toMSecsSinceEpoch();
}

// One piece of a version as a decimal integer of any length: its sign (0 for zero) and its
// digits without leading zeros. A piece that is not an integer counts as 0.
struct VersionPiece {
    int sign = 0;
    // A view into the text of the split list, so the list must outlive the piece; compareVersions
    // holds both lists for the whole comparison.
    QStringView digits;
};

VersionPiece versionPart(const QStringList &parts, int index)
{
    // A missing piece counts as zero, which makes "1.2" equal to "1.2.0".
    if (index >= parts.size())
        return {};
    QStringView text = QStringView(parts[index]).trimmed();
    int sign = 1;
    if (text.startsWith(u'+') || text.startsWith(u'-')) {
        sign = text.front() == u'-' ? -1 : 1;
        text = text.mid(1);
    }
    if (text.isEmpty())
        return {};
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return {};
    }
    while (!text.isEmpty() && text.front() == u'0')
        text = text.mid(1);
    // Nothing but zeros was left, so zero takes its single form, sign 0 with no digits; "0", "000"
    // and "-0" all compare equal.
    if (text.isEmpty())
        return {};
    return {sign, text};
}

// Compares without converting to a machine integer, so no length can overflow. With leading zeros
// gone, more digits means a larger magnitude: "10" beats "9" by length, and only equal lengths
// need a digit comparison. For two negatives the result is flipped, so -12 sorts below -5.
int comparePieces(const VersionPiece &a, const VersionPiece &b)
{
    if (a.sign != b.sign)
        return a.sign < b.sign ? -1 : 1;
    int magnitude = 0;
    if (a.digits.size() != b.digits.size())
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    else if (const int c = a.digits.compare(b.digits); c != 0)
        magnitude = c < 0 ? -1 : 1;
    return a.sign < 0 ? -magnitude : magnitude;
}

// Gives the zip's own version and link only when both are usable, otherwise none, and the caller
// then keeps the general pair. The version must be exactly three groups of one to five digits, a
// stricter form than the general "latest" has to meet.
std::optional<WindowsZipRelease> zipRelease(const OrderedJson &platformObject, const ReleaseContext &context)
{
    static const QRegularExpression latestRe = anchoredRegex(R"(^[0-9]{1,5}\.[0-9]{1,5}\.[0-9]{1,5}$)");
    const OrderedJson *zip = objectMember(platformObject, "zip");
    if (!zip)
        return std::nullopt;
    const std::optional<QString> latest = textMember(*zip, "latest");
    const std::optional<QString> url = textMember(*zip, "url");
    if (!latest || !fullMatch(latestRe, *latest) || !url)
        return std::nullopt;
    // Only an https download under the service's own download path. A configuration document
    // must not be able to send the user's browser to a page on this machine.
    if (!context.serviceOrigin.startsWith(QLatin1String("https://"))
        || !url->startsWith(context.serviceOrigin + QLatin1String(kDownloadPath)))
        return std::nullopt;
    return WindowsZipRelease{*latest, *url};
}

} // namespace

const char *updateNeedName(UpdateNeed need)
{
    switch (need) {
    case UpdateNeed::none:
        return "none";
    case UpdateNeed::optional:
        return "optional";
    case UpdateNeed::required:
        return "required";
    }
    return "none";
}

// Goes from the exact tag to its first part, then English, then the first text present. For
// "pt-BR" the order is "pt-BR", "pt", "en", first entry. Keys match case-sensitively, and the
// result is empty only if the chosen text is empty or there are no texts.
QString Announcement::textFor(const QString &languageTag) const
{
    const auto find = [this](const QString &tag) -> std::optional<QString> {
        for (const auto &[key, text] : texts) {
            if (key == tag)
                return text;
        }
        return std::nullopt;
    };
    if (auto text = find(languageTag))
        return *text;
    if (auto text = find(languageTag.section(QLatin1Char('-'), 0, 0)))
        return *text;
    if (auto text = find(QStringLiteral("en")))
        return *text;
    return texts.empty() ? QString() : texts.front().second;
}

std::optional<AppRelease> AppRelease::parse(const OrderedJson &document, const ReleaseContext &context)
{
    AppRelease release;
    if (const OrderedJson *whole = objectMember(document, "wholeVideo")) {
        // The object must hold "concurrency" and nothing else. An extra member, a wrong type or a
        // number outside 1 to kMaxLanes gives one lane.
        const OrderedJson *lanes = whole->size() == 1 ? member(*whole, "concurrency") : nullptr;
        release.laneCount = int(lanes ? integerIn(*lanes, 1, kMaxLanes).value_or(1) : 1);
    }
    if (const OrderedJson *prefetch = member(document, "watchPrefetch"))
        release.watchPrefetch = AdaptivePrefetch::parse(Json(*prefetch));

    // A document without "app" is still valid; the lane count and prefetch settings read above are
    // returned.
    const OrderedJson *app = objectMember(document, "app");
    if (!app)
        return release;

    if (const OrderedJson *platform = objectMember(*app, toStd(context.platform))) {
        // Checked before "latest" and "url", so a mistyped minimum refuses the document even when
        // those two are unusable.
        const StrictText minimum = strictText(*platform, "min");
        if (!minimum.valid)
            return std::nullopt;
        const std::optional<QString> latest = textMember(*platform, "latest");
        const std::optional<QString> url = textMember(*platform, "url");
        if (latest && url && url->startsWith(QLatin1String("https://"))) {
            PlatformRelease platformRelease{*latest, minimum.text, *url};
            if (context.platform == QLatin1String(wire::kOperatingSystem) && context.zipInstall) {
                if (std::optional<WindowsZipRelease> zip = zipRelease(*platform, context)) {
                    // Only the version and link are replaced, always as a pair; the minimum read
                    // from the platform object still applies to zip installs.
                    platformRelease.latest = zip->latest;
                    platformRelease.url = zip->url;
                }
            }
            release.platformRelease = std::move(platformRelease);
        }
    }

    const OrderedJson *announcements = member(*app, "announcements");
    if (announcements && announcements->is_array()) {
        for (const OrderedJson &entry : *announcements) {
            const std::optional<QString> id = textMember(entry, "id");
            LanguageTexts texts = textsOf(member(entry, "text"));
            // An entry without an id or texts is skipped before its version limits are read, so a
            // bad limit in such an entry does not refuse the document.
            if (!id || texts.empty())
                continue;
            const StrictText minVer = strictText(entry, "minVer");
            const StrictText maxVer = strictText(entry, "maxVer");
            if (!minVer.valid || !maxVer.valid)
                return std::nullopt;
            Announcement announcement;
            announcement.id = *id;
            announcement.texts = std::move(texts);
            const OrderedJson *platforms = member(entry, "platforms");
            if (platforms && platforms->is_array()) {
                for (const OrderedJson &name : *platforms) {
                    const std::optional<QString> text = textOf(name);
                    announcement.platforms << (text ? *text : QString::fromUtf8(toJsonBytes(name)));
                }
            } else {
                // Without a "platforms" array the announcement is for these two only; any other
                // platform has to be named. An empty array matches no platform.
                announcement.platforms = QStringList{QStringLiteral("ios"), QStringLiteral("android")};
            }
            announcement.minVersion = minVer.text;
            announcement.maxVersion = maxVer.text;
            const std::optional<QString> actionUrl = textMember(entry, "actionUrl");
            // A link that is not https is dropped, but the announcement itself is kept.
            if (actionUrl && actionUrl->startsWith(QLatin1String("https://")))
                announcement.actionUrl = actionUrl;
            const OrderedJson *display = member(entry, "display");
            // Shown once unless "display" is exactly "always"; an absent or unknown value also
            // means once.
            announcement.onceOnly = !(display && textOf(*display) == QLatin1String("always"));
            announcement.endMs = parseEnd(member(entry, "endAt"));
            release.announcements.push_back(std::move(announcement));
        }
    }
    release.notes = textsOf(member(*app, "notes"));
    if (const OrderedJson *fixes = member(*app, "updateFixes"))
        release.updateFixes = UpdateFix::parseList(*fixes);
    return release;
}

// Negative, zero or positive for a below, equal to or above b. Everything from the first "+" is
// cut off, so "1.2.3+45" equals "1.2.3", and only the first three pieces count. Pieces compare as
// numbers: "1.10.0" is above "1.9.9".
int compareVersions(const QString &a, const QString &b)
{
    const QStringList left = a.section(QLatin1Char('+'), 0, 0).split(QLatin1Char('.'));
    const QStringList right = b.section(QLatin1Char('+'), 0, 0).split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i) {
        if (const int c = comparePieces(versionPart(left, i), versionPart(right, i)); c != 0)
            return c;
    }
    return 0;
}

// The minimum is tested first because it outranks the optional offer. With minimum 1.5.0 and
// latest 1.6.0, version 1.4.0 is required to update, 1.5.0 is offered the update, and 1.6.0 needs
// none.
UpdateNeed updateNeed(const QString &version, const std::optional<PlatformRelease> &release)
{
    if (!release)
        return UpdateNeed::none;
    if (release->minimum && compareVersions(version, *release->minimum) < 0)
        return UpdateNeed::required;
    if (compareVersions(version, release->latest) < 0)
        return UpdateNeed::optional;
    return UpdateNeed::none;
}

// Returns the state to store once the prompt has been shown. The first showing for a version
// snoozes it for 3 days and the second for 7. The third sets no time, since optionalPromptDue
// stops at a count above 2. A different `latest` starts again at 1.
OptionalPromptState afterOptionalPrompt(const OptionalPromptState &state, const QString &latest, int64_t nowMs)
{
    OptionalPromptState next;
    next.version = latest;
    next.count = state.version == latest ? state.count + 1 : 1;
    if (next.count == 1)
        next.snoozeUntilMs = nowMs + 3 * kDayMs;
    else if (next.count == 2)
        next.snoozeUntilMs = nowMs + 7 * kDayMs;
    return next;
}

bool optionalPromptDue(const OptionalPromptState &state, const QString &latest, int64_t nowMs)
{
    // A newer offer is due at once, even while the snooze for the previous version is still
    // running.
    if (state.version != latest)
        return true;
    if (state.count > 2)
        return false;
    return !state.snoozeUntilMs || nowMs >= *state.snoozeUntilMs;
}

// Keeps the document's order. Both version limits are inclusive, while the end time is exclusive:
// at exactly endMs the announcement is already over. `seen` only hides announcements marked
// onceOnly, so the others stay due until a limit or the end time removes them.
std::vector<Announcement> dueAnnouncements(const AppRelease &release, int64_t nowMs, const QString &platform,
                                           const QSet<QString> &seen, const QString &version)
{
    std::vector<Announcement> due;
    for (const Announcement &announcement : release.announcements) {
        if (!announcement.platforms.contains(platform))
            continue;
        if (announcement.minVersion && compareVersions(version, *announcement.minVersion) < 0)
            continue;
        if (announcement.maxVersion && compareVersions(version, *announcement.maxVersion) > 0)
            continue;
        if (announcement.endMs && nowMs >= *announcement.endMs)
            continue;
        if (announcement.onceOnly && seen.contains(announcement.id))
            continue;
        due.push_back(announcement);
    }
    return due;
}

} // namespace vx
