// The languages captions are translated into and out of, and how the system's preferred locales
// become a target language and a short list of likely ones. Pure functions and constant tables;
// any thread.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <span>

namespace vx {

struct Language {
    const char *code;
    const char *label; // the language's own name, UTF-8
};

// The 75 target languages in picker order; the codes are what "tgtLang" stores and the
// service receives.
std::span<const Language> targetLanguages();
// The same list without "zh-hant", with "zh" labelled "中文": 74 entries.
std::span<const Language> sourceLanguages();

bool isTargetLanguage(QStringView code);

// The tag trimmed and lower-cased, cut at its first "-" or "_"; nothing for "" and "auto".
std::optional<QString> baseLanguageOf(QStringView tag);
// "Hans" or "Hant" for a Chinese tag (a "hant", "tw", "hk" or "mo" subtag means Traditional,
// "hans" wins over them); nothing for any other language.
std::optional<QString> chineseScriptOf(QStringView tag);

// The target language when none is stored: the first tag whose language is in the list
// (Traditional Chinese tags give "zh-hant"); "en" when none is.
QString initialTargetLanguage(const QStringList &locales);
// At most three codes to offer first: the initial one, the tags' own languages, the languages
// their regions imply, then "en".
QStringList targetLanguageChoices(const QStringList &locales);

// The target-list label of the code; the code itself when it has none.
QString languageLabel(QStringView code);
// The source-list label, else languageLabel.
QString sourceLanguageLabel(QStringView code);
// Same base language and the same Chinese script; false when the first tag has no language.
bool sameLanguagePair(QStringView a, QStringView b);

// The system's preferred locales in its order, as tags of language, script and region joined
// by "-" (zh-Hant-TW, en-US). On Linux: LANGUAGE, else LC_ALL, LC_MESSAGES, LANG.
QStringList systemLocaleTags();
// The same reading applied to given variable values (tests).
QStringList localeTagsFrom(const QString &language, const QString &lcAll, const QString &lcMessages,
                           const QString &lang);

} // namespace vx
