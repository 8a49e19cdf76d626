// vxdev settings: the effective settings the application would use, read from its settings
// file, plus what the file stores.
//   vxdev settings [FILE]
#include "tools/vxdev/vxdev.h"

#include "base/json.h"
#include "base/json_object.h"
#include "src/store/app_settings.h"
#include "src/store/caption_style.h"
#include "src/store/languages.h"
#include "src/store/preferences_store.h"

#include <nlohmann/json.hpp>

namespace vx::dev {

namespace {

// Builds one JSON report with two views of the same settings store: the effective values, asked
// from AppSettings, and the raw values, read key by key. Raw values keep their JSON kind where
// they are booleans, integers, reals, strings or string lists, and anything else is turned into
// text. The report is assembled in memory and printed once at the end. A file that cannot be read
// gives a short error object instead.
OrderedJson storedValue(const QVariant &value)
{
    // Booleans are settled before the numeric checks, so they print as true or false whatever
    // those checks would make of them.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (isIntegerValue(value))
        return int64_t(value.toLongLong());
    if (isRealValue(value))
        return value.toDouble();
    if (value.typeId() == QMetaType::QString)
        return toStd(value.toString());
    // An empty list stays an empty array here, and the items keep their stored order.
    if (value.typeId() == QMetaType::QStringList) {
        OrderedJson list = OrderedJson::array();
        for (const QString &item : value.toStringList())
            list.push_back(toStd(item));
        return list;
    }
    // For a type that has no text form, QVariant gives an empty string.
    return toStd(value.toString());
}

// Exit status 2 means wrong usage, 1 an unreadable file and 0 a printed report.
int settingsCommand(const QStringList &args)
{
    if (args.size() > 1) {
        printJson(R"({"error":"usage: vxdev settings [FILE]"})");
        return 2;
    }
    // Without an argument the report covers the default file of the store class.
    const QString file = args.isEmpty() ? PreferencesStore::defaultFile() : args.first();
    // A report: it reads and changes nothing on disk, a damaged file included.
    const PreferencesStore::Reading reading = PreferencesStore::openForReading(file);
    // A missing store is the sign of a failed reading; the reason is then in the reading's error
    // text.
    if (!reading.store) {
        OrderedJson error = OrderedJson::object();
        error["error"] = "settings file unreadable: " + toStd(reading.error);
        error["file"] = toStd(file);
        printJson(toJsonBytes(error));
        return 1;
    }
    const std::shared_ptr<PreferencesStore> store = reading.store;
    const AppSettings settings(store);

    // Ordered JSON keeps insertion order, so the order of these assignments is the order of the
    // printed keys.
    OrderedJson effective = OrderedJson::object();
    effective["uiLanguage"] = toStd(settings.uiLanguage());
    effective["appearance"] = toStd(settings.appearance());
    effective["autoTranslate"] = settings.autoTranslate();
    effective["targetLanguage"] = toStd(settings.targetLanguage());
    effective["targetLanguageChosen"] = settings.targetLanguageChosen();
    OrderedJson options = OrderedJson::array();
    for (const QString &code : settings.targetLanguageOptions())
        options.push_back(toStd(code));
    effective["targetLanguageOptions"] = std::move(options);
    effective["subtitleMode"] = toStd(subtitleModeName(settings.subtitleMode()));
    effective["captionFontSize"] = settings.captionFontSize();
    effective["captionWidth"] = settings.captionWidth();
    effective["captionBackground"] = settings.captionBackground();
    effective["captionSourceScale"] = settings.captionSourceScale();
    effective["captionLineSpacing"] = settings.captionLineSpacing();
    effective["captionTextColor"] = toStd(settings.captionTextColor());
    effective["subtitleBottom"] = settings.subtitleBottom();
    effective["captionOffsetX"] = settings.captionOffsetX();
    OrderedJson effects = OrderedJson::object();
    // The names come from the effect table, so an effect added there appears in the report without
    // a change here.
    for (const CaptionEffect &effect : captionEffects())
        effects[effect.name] = settings.captionEffect(QString::fromLatin1(effect.name));
    effective["captionEffects"] = std::move(effects);
    const auto preset = matchingCaptionPreset(settings.captionStyle(), builtInCaptionPresets());
    // A style that matches none of the built-in presets is reported as "custom".
    effective["captionPreset"] = preset ? toStd(*preset) : "custom";
    effective["hasStartedTranslation"] = settings.hasStartedTranslation();
    effective["desktopShortcutOffered"] = settings.desktopShortcutOffered();
    const auto source = settings.sourcePreference(QStringLiteral("file"));
    // Null means that no source is remembered for the "file" kind, the one kind asked for here.
    effective["sourcePreference"] = source ? OrderedJson(toStd(rememberedSourceName(*source))) : OrderedJson();

    // Holds just the keys the store lists, each with its raw value, in the order the store gives
    // them.
    OrderedMembers stored;
    for (const QString &key : store->keys())
        stored.emplace_back(toStd(key), storedValue(store->value(key)));

    OrderedJson locales = OrderedJson::array();
    for (const QString &tag : systemLocaleTags())
        locales.push_back(toStd(tag));

    // The parts are moved into the result, so they must not be used after this point.
    OrderedJson result = OrderedJson::object();
    result["file"] = toStd(store->file());
    result["systemLocales"] = std::move(locales);
    result["effective"] = std::move(effective);
    result["stored"] = orderedObject(std::move(stored));
    printJson(toJsonBytes(result));
    return 0;
}

const Register settings("settings", settingsCommand);

} // namespace

} // namespace vx::dev
