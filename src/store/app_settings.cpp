/*
 * Reads and writes the user's settings over a shared key-value store, checking values on the way
 * out because the store may hold text from other builds. Setters go through _set, which writes
 * first and then notifies, so listeners read the new state. Simple values fall back to a default
 * or are clamped; per-video choices live in bounded JSON maps rewritten as a whole on each change.
 * Only the caption offsets keep a parsed copy, checked against the stored text before use.
 */
#include "src/store/app_settings.h"

#include "base/json.h"
#include "src/store/languages.h"
#include "src/store/preferences_store.h"

#include <QRegularExpression>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vx {
namespace {

namespace key = settings_key;

// Limits shared by a setting's reader and setter; whether a stored value outside them is clamped
// or ignored depends on the read helper used.
struct IntRange {
    int defaultValue;
    int minimum;
    int maximum;
};
constexpr IntRange kFontSize{24, 16, 48};
constexpr IntRange kWidth{90, 40, 90};
constexpr IntRange kBackground{65, 0, 100};
constexpr IntRange kSourceScale{70, 55, 100};
constexpr IntRange kLineSpacing{100, 85, 130};
// Default spacing when the stored density is "compact"; it lies inside kLineSpacing, as a default
// bypasses the range check.
constexpr int kCompactLineSpacing = 89;

struct RealRange {
    double defaultValue;
    double minimum;
    double maximum;
};
constexpr RealRange kBottom{0.08, 0.02, 0.85};
constexpr RealRange kOffsetX{0.0, -0.4, 0.4};

// Offsets are stored as whole tenths of a second, so 100 means at most 10 seconds either way.
constexpr int kOffsetTenthsMax = 100;
constexpr char kYellow[] = "yellow";
constexpr char kWhite[] = "white";
constexpr char kCompact[] = "compact";

QString k(const char *name)
{
    return QString::fromLatin1(name);
}

int clampInt(int64_t value, const IntRange &range)
{
    return int(std::clamp<int64_t>(value, range.minimum, range.maximum));
}

// Lower case only, with at most one subtag: "en" and "en-us" pass, "en-US" does not.
bool matchesLanguageTag(const QString &tag)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z]{2,3}(?:-[a-z0-9]{2,8})?$"));
    return pattern.match(tag).hasMatch();
}

// A JSON integer as int64, also when nlohmann holds it as unsigned.
std::optional<int64_t> integerOf(const OrderedJson &value)
{
    // Tested first because nlohmann also reports unsigned values as integers, and reading one
    // above INT64_MAX as signed would turn it negative. Such values saturate, so a huge offset
    // clamps to +100 rather than -100.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    return std::nullopt;
}

// One per-video map: the stored object's entries that pass `accept`, in stored order. `accept`
// may rewrite the value it is given (the offsets are clamped as they are taken).
using Accept = std::function<bool(OrderedJson &value)>;

// A missing key, broken JSON or a value that is not an object gives an empty map. Rejected entries
// are only left out of the result here, but writeVideoMap saves that result, so the next write
// drops them from the store too.
OrderedJson readVideoMap(const PreferencesStore &store, const char *mapKey, const Accept &accept)
{
    OrderedJson result = OrderedJson::object();
    const QString text = store.getString(k(mapKey)).value_or(QStringLiteral("{}"));
    OrderedJson stored;
    try {
        stored = parseOrderedJson(text.toUtf8());
    } catch (const JsonParseError &) {
        return result;
    }
    if (!stored.is_object())
        return result;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        // A copy, so that accept can rewrite the value while the parsed document stays as it was.
        OrderedJson value = it.value();
        if (accept(value))
            result[it.key()] = std::move(value);
    }
    return result;
}

// An out-of-range offset is kept at the nearest limit, 250 becoming 100, while a fraction or text
// drops the entry.
bool acceptOffset(OrderedJson &value)
{
    const auto tenths = integerOf(value);
    if (!tenths)
        return false;
    value = std::clamp<int64_t>(*tenths, -kOffsetTenthsMax, kOffsetTenthsMax);
    return true;
}

bool acceptLanguageTag(OrderedJson &value)
{
    return value.is_string() && matchesLanguageTag(fromStd(value.get_ref<const std::string &>()));
}

// Accepts just the names rememberedSourceFromName knows, so sourcePreference can convert whatever
// the map returns.
bool acceptSource(OrderedJson &value)
{
    return value.is_string() && rememberedSourceFromName(fromStd(value.get_ref<const std::string &>())).has_value();
}

} // namespace

// These names are what the store holds. They must agree with rememberedSourceFromName, or saved
// choices are filtered out on reading.
QString rememberedSourceName(RememberedSource source)
{
    return source == RememberedSource::asr ? QStringLiteral("asr") : QStringLiteral("track");
}

std::optional<RememberedSource> rememberedSourceFromName(QStringView name)
{
    if (name == u"asr")
        return RememberedSource::asr;
    if (name == u"track")
        return RememberedSource::track;
    return std::nullopt;
}

// An empty locale source is replaced by the system one, so locales() has a function to call.
AppSettings::AppSettings(std::shared_ptr<PreferencesStore> store, LocaleSource locales)
    : _store(std::move(store)), _locales(locales ? std::move(locales) : LocaleSource(systemLocaleTags))
{}

AppSettings::~AppSettings() = default;

QCoro::Task<std::unique_ptr<AppSettings>> AppSettings::load(std::shared_ptr<PreferencesStore> store,
                                                            LocaleSource locales)
{
    // Drops a retired key before the settings object exists, and flushes only if there was
    // something to remove.
    if (store->containsKey(k(key::legacySourceLanguage))) {
        store->remove(k(key::legacySourceLanguage));
        store->flush();
    }
    co_return std::make_unique<AppSettings>(std::move(store), std::move(locales));
}

// Notifies after the write, even when the value did not change. Changes that belong together
// should share one call, so that listeners do not see half of them.
void AppSettings::_set(const std::function<void()> &write)
{
    write();
    notifyChanged();
}

// Asks the source on each call, so language defaults follow whatever it returns now.
QStringList AppSettings::locales() const
{
    return _locales();
}

// Empty when nothing is stored; the code is returned without a check.
QString AppSettings::uiLanguage() const
{
    return _store->getString(k(key::uiLanguage)).value_or(QString());
}

void AppSettings::setUiLanguage(const QString &code)
{
    _set([&] { _store->setString(k(key::uiLanguage), code); });
}

QString AppSettings::appearance() const
{
    return _store->getString(k(key::appearance)).value_or(QString());
}

void AppSettings::setAppearance(const QString &appearance)
{
    _set([&] { _store->setString(k(key::appearance), appearance); });
}

bool AppSettings::autoTranslate() const
{
    // Translation is on until the user turns it off.
    return _store->getBool(k(key::autoTranslate)).value_or(true);
}

void AppSettings::setAutoTranslate(bool on)
{
    _set([&] { _store->setBool(k(key::autoTranslate), on); });
}

// A missing or unknown mode name reads as bilingual.
SubtitleMode AppSettings::subtitleMode() const
{
    const auto name = _store->getString(k(key::captionMode));
    if (name) {
        if (const auto mode = subtitleModeFromName(*name))
            return *mode;
    }
    return SubtitleMode::bilingual;
}

void AppSettings::setSubtitleMode(SubtitleMode mode)
{
    _set([&] { _store->setString(k(key::captionMode), subtitleModeName(mode)); });
}

namespace {

// Keys whose out-of-range values are ignored (read as the default), not clamped.
int readStrictInt(const PreferencesStore &store, const char *name, const IntRange &range, int fallback)
{
    const auto stored = store.getInt(k(name));
    if (stored && *stored >= range.minimum && *stored <= range.maximum)
        return int(*stored);
    return fallback;
}

// Keys whose stored integers are clamped into range.
int readClampedInt(const PreferencesStore &store, const char *name, const IntRange &range)
{
    const auto stored = store.getInt(k(name));
    return stored ? clampInt(*stored, range) : range.defaultValue;
}

double readClampedReal(const PreferencesStore &store, const char *name, const RealRange &range)
{
    const auto stored = store.getDouble(k(name));
    return stored ? std::clamp(*stored, range.minimum, range.maximum) : range.defaultValue;
}

} // namespace

int AppSettings::captionFontSize() const
{
    return readStrictInt(*_store, key::captionFontSize, kFontSize, kFontSize.defaultValue);
}

// Clamps although the reader ignores out-of-range values: a request for 60 is stored as 48, where
// storing 60 would read back as the default 24.
void AppSettings::setCaptionFontSize(int size)
{
    _set([&] { _store->setInt(k(key::captionFontSize), clampInt(size, kFontSize)); });
}

int AppSettings::captionWidth() const
{
    return readStrictInt(*_store, key::captionWidth, kWidth, kWidth.defaultValue);
}

void AppSettings::setCaptionWidth(int percent)
{
    _set([&] { _store->setInt(k(key::captionWidth), clampInt(percent, kWidth)); });
}

int AppSettings::captionBackground() const
{
    return readClampedInt(*_store, key::captionBackground, kBackground);
}

void AppSettings::setCaptionBackground(int percent)
{
    _set([&] { _store->setInt(k(key::captionBackground), clampInt(percent, kBackground)); });
}

int AppSettings::captionSourceScale() const
{
    return readClampedInt(*_store, key::captionSourceScale, kSourceScale);
}

void AppSettings::setCaptionSourceScale(int percent)
{
    _set([&] { _store->setInt(k(key::captionSourceScale), clampInt(percent, kSourceScale)); });
}

int AppSettings::captionLineSpacing() const
{
    // Older versions kept a "compact" density instead of a spacing; it still decides the default.
    const bool compact = _store->getString(k(key::captionDensity)) == QString::fromLatin1(kCompact);
    // The density matters only without a usable spacing: with "compact" stored, a spacing of 110
    // still reads as 110, but 200 or no value gives 89.
    return readStrictInt(*_store, key::captionLineSpacing, kLineSpacing,
                         compact ? kCompactLineSpacing : kLineSpacing.defaultValue);
}

void AppSettings::setCaptionLineSpacing(int percent)
{
    _set([&] { _store->setInt(k(key::captionLineSpacing), clampInt(percent, kLineSpacing)); });
}

// Two colours exist; anything other than "yellow", including no value, reads as white, and the
// setter reduces its input the same way.
QString AppSettings::captionTextColor() const
{
    const bool yellow = _store->getString(k(key::captionTextColor)) == QString::fromLatin1(kYellow);
    return QString::fromLatin1(yellow ? kYellow : kWhite);
}

void AppSettings::setCaptionTextColor(const QString &color)
{
    const bool yellow = color == QLatin1String(kYellow);
    _set([&] { _store->setString(k(key::captionTextColor), QString::fromLatin1(yellow ? kYellow : kWhite)); });
}

// Stored fractions are clamped, so 0.95 reads as 0.85.
double AppSettings::subtitleBottom() const
{
    return readClampedReal(*_store, key::subtitleBottom, kBottom);
}

void AppSettings::setSubtitleBottom(double fraction)
{
    // A non-finite value has no place in the range; the stored value stays as it was.
    _set([&] { _store->setDouble(k(key::subtitleBottom), std::clamp(fraction, kBottom.minimum, kBottom.maximum)); });
}

double AppSettings::captionOffsetX() const
{
    return readClampedReal(*_store, key::captionOffsetX, kOffsetX);
}

void AppSettings::setCaptionOffsetX(double fraction)
{
    _set([&] { _store->setDouble(k(key::captionOffsetX), std::clamp(fraction, kOffsetX.minimum, kOffsetX.maximum)); });
}

namespace {

// Builds the store key from the effect name: "boxWidth" becomes "captionBoxWidth". Renaming an
// effect therefore loses its saved value.
QString effectKey(QStringView effect)
{
    QString name = effect.toString();
    if (!name.isEmpty())
        name[0] = name[0].toUpper();
    return QStringLiteral("caption") + name;
}

} // namespace

// Hands over the raw stored value, so captionEffectValue decides what a missing or unsuitable one
// means.
int AppSettings::captionEffect(QStringView effect) const
{
    return captionEffectValue(effect, _store->value(effectKey(effect)));
}

void AppSettings::setCaptionEffect(QStringView effect, int value)
{
    // The qualifier is needed because the member function of the same name hides the free one. An
    // unknown effect writes nothing and notifies nobody.
    const auto spec = vx::captionEffect(effect);
    if (!spec)
        return;
    const int clamped = std::clamp(value, spec->minimum, spec->maximum);
    _set([&] { _store->setInt(effectKey(effect), clamped); });
}

// Goes through the getters, so the snapshot carries the same defaults and limits as single reads.
// It is a copy and does not follow later changes.
CaptionStyle AppSettings::captionStyle() const
{
    CaptionStyle style;
    style.mode = subtitleMode();
    style.fontSize = captionFontSize();
    style.background = captionBackground();
    style.sourceScale = captionSourceScale();
    style.width = captionWidth();
    style.textColor = captionTextColor();
    style.lineSpacing = captionLineSpacing();
    style.bottom = subtitleBottom();
    style.offsetX = captionOffsetX();
    style.outline = captionEffect(u"outline");
    style.outlineOpacity = captionEffect(u"outlineOpacity");
    style.shadow = captionEffect(u"shadow");
    style.shadowOpacity = captionEffect(u"shadowOpacity");
    style.boxWidth = captionEffect(u"boxWidth");
    style.boxHeight = captionEffect(u"boxHeight");
    return style;
}

void AppSettings::applyCaptionPreset(const CaptionPreset &preset)
{
    // One _set for both values gives a single notification, with width and size already matching.
    // They are stored unclamped, and the strict readers replace an out-of-range one with its
    // default.
    _set([&] {
        _store->setInt(k(key::captionWidth), preset.width);
        _store->setInt(k(key::captionFontSize), preset.fontSize);
    });
}

// A stored code that is not a target language is passed over, and the choice is derived from the
// current locales without being saved.
QString AppSettings::targetLanguage() const
{
    const auto stored = _store->getString(k(key::targetLanguage));
    if (stored && isTargetLanguage(*stored))
        return *stored;
    return initialTargetLanguage(locales());
}

void AppSettings::setTargetLanguage(const QString &code)
{
    _set([&] { _store->setString(k(key::targetLanguage), code); });
}

// Tells an explicit choice from the locale default by the key's presence alone, even if
// targetLanguage ignores the stored code.
bool AppSettings::targetLanguageChosen() const
{
    return _store->containsKey(k(key::targetLanguage));
}

QStringList AppSettings::targetLanguageOptions() const
{
    return targetLanguageChoices(locales());
}

bool AppSettings::hasStartedTranslation() const
{
    // Only a stored true settles it; a stored false still falls through to the other key, which
    // may say true.
    if (_store->getBool(k(key::hasStartedTranslation)) == true)
        return true;
    if (_store->containsKey(k(key::activationFirstTranslate)))
        return _store->getBool(k(key::activationFirstTranslate)).value_or(false);
    return false;
}

void AppSettings::markTranslationStarted()
{
    // Looks at this key alone, so a start known only from the other key is still recorded here.
    // Later calls return without a write or notification.
    if (_store->getBool(k(key::hasStartedTranslation)) == true)
        return;
    _set([&] { _store->setBool(k(key::hasStartedTranslation), true); });
}

bool AppSettings::desktopShortcutOffered() const
{
    return _store->getBool(k(key::desktopShortcutOffered)).value_or(false);
}

void AppSettings::markDesktopShortcutOffered()
{
    // Repeated calls stay silent, as _set would notify even without a change.
    if (desktopShortcutOffered())
        return;
    _set([&] { _store->setBool(k(key::desktopShortcutOffered), true); });
}

namespace {

// Remove the key, re-insert it last when there is a value, drop the oldest beyond the bound.
void writeVideoMap(PreferencesStore &store, const char *mapKey, const Accept &accept, const QString &videoKey,
                   const std::optional<OrderedJson> &value, int bound)
{
    OrderedJson map = readVideoMap(store, mapKey, accept);
    const std::string entry = toStd(videoKey);
    // Erasing first matters: assigning to an existing key would keep its old place, and a video
    // used just now could be the next one dropped. With a bound of 2 and entries a, b, writing a
    // gives b, a; adding c then drops b.
    map.erase(entry);
    // No value means the entry is just removed.
    if (value)
        map[entry] = *value;
    while (int(map.size()) > bound)
        map.erase(map.begin());
    store.setString(k(mapKey), QString::fromUtf8(toJsonBytes(map)));
}

} // namespace

double AppSettings::captionTimeOffset(const std::optional<QString> &videoKey) const
{
    if (!videoKey)
        return 0;
    // The map holds tenths, so 13 becomes 1.3 seconds; an unknown video gives 0.
    return double(captionOffsetTenths().value(*videoKey, 0)) / 10;
}

// Returns a reference to the cached map, whose contents a later call may replace; copy what must
// outlast a change of the store.
const QHash<QString, int> &AppSettings::captionOffsetTenths() const
{
    // The store may be written past these settings (an older build, a repair), so the stored
    // text decides whether the typed map is still current; comparing it costs far less than
    // parsing it.
    const QString text = _store->getString(k(key::captionOffsets)).value_or(QString());
    if (_offsetsText && *_offsetsText == text)
        return _offsetTenths;
    QHash<QString, int> tenths;
    const OrderedJson map = readVideoMap(*_store, key::captionOffsets, acceptOffset);
    // The narrowing to int cannot overflow, since acceptOffset has clamped each value to 100
    // either way.
    for (auto it = map.begin(); it != map.end(); ++it)
        tenths.insert(fromStd(it.key()), int(it->get<int64_t>()));
    _offsetTenths = std::move(tenths);
    // Recorded with the map it describes. A write through setCaptionTimeOffset changes the stored
    // text, which makes the next read parse again without an explicit reset.
    _offsetsText = text;
    return _offsetTenths;
}

void AppSettings::setCaptionTimeOffset(const QString &videoKey, double seconds)
{
    // NaN and infinities count as 0, which removes the video's entry.
    const double finite = std::isfinite(seconds) ? seconds : 0;
    // Clamp before rounding so a huge input cannot overflow the integer.
    const double tenths = std::round(std::clamp(finite * 10, -double(kOffsetTenthsMax), double(kOffsetTenthsMax)));
    const int64_t stored = int64_t(tenths);
    std::optional<OrderedJson> value;
    // Zero is the default and takes no room in the bounded map. An input of 1.26 is stored as 13,
    // while 0.04 rounds to 0 and removes the entry.
    if (stored != 0)
        value = OrderedJson(stored);
    _set([&] { writeVideoMap(*_store, key::captionOffsets, acceptOffset, videoKey, value, kCaptionOffsetsMax); });
}

// Empty when the video has no remembered tag or the stored one fails the pattern.
QString AppSettings::sourceLanguageFor(const QString &videoKey) const
{
    const OrderedJson map = readVideoMap(*_store, key::videoSourceLanguages, acceptLanguageTag);
    const auto it = map.find(toStd(videoKey));
    return it == map.end() ? QString() : fromStd(it->get_ref<const std::string &>());
}

void AppSettings::setSourceLanguageFor(const QString &videoKey, const QString &tag)
{
    std::optional<OrderedJson> value;
    // A tag that fails the pattern, such as an empty one, leaves no value, so the video's entry is
    // removed rather than kept.
    if (matchesLanguageTag(tag))
        value = OrderedJson(toStd(tag));
    _set([&] {
        writeVideoMap(*_store, key::videoSourceLanguages, acceptLanguageTag, videoKey, value, kVideoSourceLanguagesMax);
    });
}

// Without a key, an entry or a known source name there is no preference.
std::optional<RememberedSource> AppSettings::sourcePreference(const std::optional<QString> &prefKey) const
{
    if (!prefKey)
        return std::nullopt;
    const OrderedJson map = readVideoMap(*_store, key::sourcePreferences, acceptSource);
    const auto it = map.find(toStd(*prefKey));
    if (it == map.end())
        return std::nullopt;
    return rememberedSourceFromName(fromStd(it->get_ref<const std::string &>()));
}

void AppSettings::rememberSource(const std::optional<QString> &prefKey, RememberedSource source)
{
    if (!prefKey)
        return;
    // A value is always given, so repeating the same choice still moves the entry to the newest
    // place and delays its removal.
    const std::optional<OrderedJson> value = OrderedJson(toStd(rememberedSourceName(source)));
    _set([&] { writeVideoMap(*_store, key::sourcePreferences, acceptSource, *prefKey, value, kSourcePreferencesMax); });
}

// Makes one key for a web video however its address ends: the same page with and without "#t=30"
// shares a remembered language, while a different query gives a different key. An id that is not a
// valid http or https address is used unchanged.
QString videoLanguageKey(const QString &videoId)
{
    const QUrl url(videoId, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
        return url.toString(QUrl::RemoveFragment | QUrl::FullyEncoded);
    return videoId;
}

} // namespace vx
