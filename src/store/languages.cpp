/*
 * Looks up language tags in one constant table and ranks likely target languages from the user's
 * locales. localeTagsFrom turns locale variables into dash-joined tags, and codeOfTag maps a tag
 * to a table code through its base language, Chinese script and aliases. The choice functions then
 * keep only codes the table has, taking suggestions from regions after the tags' own languages and
 * falling back to English. The source list is derived from the target table, so both share one
 * order.
 */
#include "src/store/languages.h"

#include <array>
#include <vector>

namespace vx {
namespace {

// Codes are matched exactly against lower-cased tags, so a new one must be lower case. The
// position of an entry sets its place in both lists. Keep the array size equal to the number of
// entries: a larger size would add entries with null pointers.
constexpr std::array<Language, 75> kTargetLanguages{{
    {"zh", "简体中文"},
    {"zh-hant", "繁體中文"},
    {"en", "English"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"es", "Español"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"pt", "Português"},
    {"ru", "Русский"},
    {"ar", "العربية"},
    {"hi", "हिन्दी"},
    {"id", "Bahasa Indonesia"},
    {"it", "Italiano"},
    {"nl", "Nederlands"},
    {"pl", "Polski"},
    {"cs", "Čeština"},
    {"da", "Dansk"},
    {"fi", "Suomi"},
    {"el", "Ελληνικά"},
    {"no", "Norsk"},
    {"ro", "Română"},
    {"sv", "Svenska"},
    {"hr", "Hrvatski"},
    {"sr", "Српски"},
    {"uk", "Українська"},
    {"ca", "Català"},
    {"fa", "فارسی"},
    {"he", "עברית"},
    {"tr", "Türkçe"},
    {"ur", "اردو"},
    {"bn", "বাংলা"},
    {"gu", "ગુજરાતી"},
    {"kn", "ಕನ್ನಡ"},
    {"mr", "मराठी"},
    {"ne", "नेपाली"},
    {"pa", "ਪੰਜਾਬੀ"},
    {"ta", "தமிழ்"},
    {"te", "తెలుగు"},
    {"lo", "ລາວ"},
    {"ms", "Bahasa Melayu"},
    {"tl", "Filipino"},
    {"th", "ไทย"},
    {"vi", "Tiếng Việt"},
    {"bg", "Български"},
    {"af", "Afrikaans"},
    {"az", "Azərbaycan"},
    {"bs", "Bosanski"},
    {"cy", "Cymraeg"},
    {"et", "Eesti"},
    {"eu", "Euskara"},
    {"fo", "Føroyskt"},
    {"gl", "Galego"},
    {"hu", "Magyar"},
    {"hy", "Հայերեն"},
    {"is", "Íslenska"},
    {"jw", "Basa Jawa"},
    {"ka", "ქართული"},
    {"kk", "Қазақша"},
    {"km", "ខ្មែរ"},
    {"la", "Latina"},
    {"lb", "Lëtzebuergesch"},
    {"lt", "Lietuvių"},
    {"lv", "Latviešu"},
    {"mk", "Македонски"},
    {"ml", "മലയാളം"},
    {"nn", "Nynorsk"},
    {"oc", "Occitan"},
    {"sk", "Slovenčina"},
    {"sl", "Slovenščina"},
    {"sq", "Shqip"},
    {"su", "Basa Sunda"},
    {"tg", "Тоҷикӣ"},
    {"uz", "Oʻzbekcha"},
    {"yue", "粵語"},
}};

constexpr char kTraditionalChinese[] = "zh-hant";
constexpr char kChinese[] = "zh";
constexpr char kSourceChineseLabel[] = "中文";
constexpr char kFallbackLanguage[] = "en";
constexpr int kMaxChoices = 3;

// Base languages without an entry of their own, and the code the list uses for them.
struct Alias {
    const char *base;
    const char *code;
};
constexpr std::array<Alias, 3> kAliases{{{"fil", "tl"}, {"jv", "jw"}, {"nb", "no"}}};

// Languages a region suggests, in the order they are offered.
struct RegionLanguages {
    // Upper case, because targetLanguageChoices upper-cases a tag's region before comparing.
    const char *region;
    // Places without a language are null pointers, which a reader of this array must skip.
    std::array<const char *, 3> codes;
};
constexpr std::array<RegionLanguages, 38> kRegions{{
    {"IN", {"hi", "bn", "ta"}},
    {"PK", {"ur"}},
    {"BD", {"bn"}},
    {"NP", {"ne"}},
    {"LK", {"ta"}},
    {"MA", {"ar", "fr"}},
    {"DZ", {"ar", "fr"}},
    {"TN", {"ar", "fr"}},
    {"EG", {"ar"}},
    {"SA", {"ar"}},
    {"AE", {"ar"}},
    {"IQ", {"ar"}},
    {"JO", {"ar"}},
    {"IR", {"fa"}},
    {"TR", {"tr"}},
    {"ID", {"id"}},
    {"MY", {"ms"}},
    {"PH", {"tl"}},
    {"VN", {"vi"}},
    {"TH", {"th"}},
    {"BR", {"pt"}},
    {"PT", {"pt"}},
    {"MX", {"es"}},
    {"ES", {"es"}},
    {"AR", {"es"}},
    {"CO", {"es"}},
    {"US", {"es"}},
    {"FR", {"fr"}},
    {"DE", {"de"}},
    {"IT", {"it"}},
    {"RU", {"ru"}},
    {"UA", {"uk"}},
    {"JP", {"ja"}},
    {"KR", {"ko"}},
    {"CN", {"zh"}},
    {"TW", {"zh-hant"}},
    {"HK", {"zh-hant"}},
    {"MO", {"zh-hant"}},
}};

// Treats the end of the tag as one more separator, so the last part is added too: "zh-Hant_TW"
// gives "zh", "Hant" and "TW". An empty tag gives one empty part, so the result is never an empty
// list and callers may take first() or last() unchecked.
QStringList subtagsOf(QStringView tag)
{
    // Read on every settings look-up: a plain scan, no pattern.
    QStringList parts;
    qsizetype from = 0;
    for (qsizetype i = 0; i <= tag.size(); ++i) {
        if (i == tag.size() || tag[i] == u'-' || tag[i] == u'_') {
            parts.append(tag.mid(from, i - from).toString());
            from = i + 1;
        }
    }
    return parts;
}

// Expects a lower-cased base, as baseLanguageOf gives it. A base without an alias comes back
// unchanged, whether or not the table has it.
QString aliased(const QString &base)
{
    for (const Alias &alias : kAliases) {
        if (base == QLatin1String(alias.base))
            return QString::fromLatin1(alias.code);
    }
    return base;
}

// The code a tag stands for in the lists (before checking that the list has it).
std::optional<QString> codeOfTag(QStringView tag)
{
    const auto base = baseLanguageOf(tag);
    if (!base)
        return std::nullopt;
    // Only Chinese has its code picked by script: "zh-TW" gives "zh-hant" and "zh-CN" gives "zh".
    // "yue-HK" has another base and stays "yue".
    if (*base == QLatin1String(kChinese) && chineseScriptOf(tag) == QStringLiteral("Hant"))
        return QString::fromLatin1(kTraditionalChinese);
    return aliased(*base);
}

// The result points into the given list, so it lasts only as long as that list does; null when the
// code has no entry.
const Language *findIn(std::span<const Language> list, QStringView code)
{
    for (const Language &entry : list) {
        if (code == QLatin1String(entry.code))
            return &entry;
    }
    return nullptr;
}

// Copies pointers, not text, which works because the codes and labels have static lifetime.
std::vector<Language> buildSourceLanguages()
{
    std::vector<Language> list;
    list.reserve(kTargetLanguages.size() - 1);
    for (const Language &entry : kTargetLanguages) {
        // Wrapped in QLatin1String to compare the characters; == on the bare pointers would
        // compare addresses.
        if (QLatin1String(entry.code) == QLatin1String(kTraditionalChinese))
            continue;
        if (QLatin1String(entry.code) == QLatin1String(kChinese))
            list.push_back({entry.code, kSourceChineseLabel});
        else
            list.push_back(entry);
    }
    return list;
}

// "zh_TW.UTF-8@euro" -> "zh-TW"; nothing for C, POSIX and empty entries.
std::optional<QString> localeEntryTag(QString entry)
{
    entry = entry.trimmed();
    for (qsizetype i = 0; i < entry.size(); ++i) {
        if (entry[i] == u'.' || entry[i] == u'@') {
            entry.truncate(i);
            break;
        }
    }
    // Tested after the cut, so "C.UTF-8" is dropped just like "C".
    if (entry.isEmpty() || entry == QLatin1String("C") || entry == QLatin1String("POSIX"))
        return std::nullopt;
    return entry.replace(QLatin1Char('_'), QLatin1Char('-'));
}

} // namespace

std::span<const Language> targetLanguages()
{
    return kTargetLanguages;
}

std::span<const Language> sourceLanguages()
{
    // Built on the first call and kept until the process ends, so returned spans stay valid. C++
    // runs this initialisation once even when several threads arrive together.
    static const std::vector<Language> list = buildSourceLanguages();
    return list;
}

bool isTargetLanguage(QStringView code)
{
    return findIn(kTargetLanguages, code) != nullptr;
}

std::optional<QString> baseLanguageOf(QStringView tag)
{
    const QString lowered = tag.trimmed().toString().toLower();
    if (lowered.isEmpty() || lowered == QLatin1String("auto"))
        return std::nullopt;
    return subtagsOf(lowered).first();
}

std::optional<QString> chineseScriptOf(QStringView tag)
{
    // An empty optional never equals a string, so empty and "auto" tags leave here too.
    if (baseLanguageOf(tag) != QString::fromLatin1(kChinese))
        return std::nullopt;
    const QStringList parts = subtagsOf(tag.trimmed().toString().toLower());
    // Checked before the regions, so "zh-Hans-HK" is Hans in spite of its "hk".
    if (parts.contains(QLatin1String("hans")))
        return QStringLiteral("Hans");
    for (const char *traditional : {"hant", "tw", "hk", "mo"}) {
        if (parts.contains(QLatin1String(traditional)))
            return QStringLiteral("Hant");
    }
    // Simplified is the default for a tag that names no script or Traditional region, such as "zh"
    // or "zh-CN".
    return QStringLiteral("Hans");
}

QString initialTargetLanguage(const QStringList &locales)
{
    // The order of the tags decides: "xx", "nb-NO", "fr" gives "no", because "xx" is not in the
    // table and "nb" is an alias of "no".
    for (const QString &tag : locales) {
        const auto code = codeOfTag(tag);
        if (code && isTargetLanguage(*code))
            return *code;
    }
    return QString::fromLatin1(kFallbackLanguage);
}

QStringList targetLanguageChoices(const QStringList &locales)
{
    // This first code is always present. When no tag matches it is "en", and region suggestions
    // follow it: "xx-MA" gives "en", "ar", "fr".
    QStringList choices{initialTargetLanguage(locales)};
    const auto add = [&choices](const QString &code) {
        if (isTargetLanguage(code) && !choices.contains(code))
            choices.append(code);
    };
    for (const QString &tag : locales) {
        if (const auto code = codeOfTag(tag))
            add(*code);
    }
    // A separate pass, so that the language of every tag ranks before any region's suggestion.
    // "fr-MA" gives "fr", "ar", "en"; "hi-IN" gives "hi", "bn", "ta", and the "en" added last is
    // cut off.
    for (const QString &tag : locales) {
        const QStringList parts = subtagsOf(tag);
        if (parts.size() < 2)
            continue;
        // The region is taken from the last part, so "zh-Hant-TW" gives "TW". A script in that
        // place, as in "zh-Hant", becomes "HANT" and matches no region.
        const QString region = parts.last().toUpper();
        for (const RegionLanguages &entry : kRegions) {
            if (region != QLatin1String(entry.region))
                continue;
            for (const char *code : entry.codes) {
                if (code)
                    add(QString::fromLatin1(code));
            }
        }
    }
    add(QString::fromLatin1(kFallbackLanguage));
    // A shorter list is returned whole: "en-GB" gives just "en", as its region has no entry.
    return choices.mid(0, kMaxChoices);
}

QString languageLabel(QStringView code)
{
    if (const Language *entry = findIn(kTargetLanguages, code))
        return QString::fromUtf8(entry->label);
    return code.toString();
}

QString sourceLanguageLabel(QStringView code)
{
    // "zh" gets its source label here, while "zh-hant", absent from the source list, gets its
    // target label from the fallback.
    if (const Language *entry = findIn(sourceLanguages(), code))
        return QString::fromUtf8(entry->label);
    return languageLabel(code);
}

bool sameLanguagePair(QStringView a, QStringView b)
{
    const auto baseA = baseLanguageOf(a);
    // Without this test two empty or "auto" tags would count as the same language, since two empty
    // optionals compare equal.
    if (!baseA)
        return false;
    // Outside Chinese both scripts are empty and so equal: "en-US" matches "en-GB". "zh" matches
    // "zh-CN", both being Hans, but not "zh-TW".
    return baseA == baseLanguageOf(b) && chineseScriptOf(a) == chineseScriptOf(b);
}

QStringList localeTagsFrom(const QString &language, const QString &lcAll, const QString &lcMessages,
                           const QString &lang)
{
    // The effective locale decides first; LANGUAGE lists the user's preferences in order and
    // is ignored under the C locale, as gettext reads it.
    QString effective = lcAll;
    // An empty variable counts as unset, so the first non-empty one of the three decides.
    if (effective.isEmpty())
        effective = lcMessages;
    if (effective.isEmpty())
        effective = lang;
    const auto primary = localeEntryTag(effective);
    QStringList tags;
    // LANGUAGE "de:fr:de" with LANG "en_US.UTF-8" gives "de" and "fr"; the locale's own tag is
    // used only when LANGUAGE yields none, here "en-US". With no usable locale the list stays
    // empty, and initialTargetLanguage then gives "en".
    if (primary) {
        for (const QString &entry : language.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            if (const auto tag = localeEntryTag(entry); tag && !tags.contains(*tag))
                tags.append(*tag);
        }
        if (tags.isEmpty())
            tags.append(*primary);
    }
    return tags;
}

QStringList systemLocaleTags()
{
    return localeTagsFrom(qEnvironmentVariable("LANGUAGE"), qEnvironmentVariable("LC_ALL"),
                          qEnvironmentVariable("LC_MESSAGES"), qEnvironmentVariable("LANG"));
}

} // namespace vx
