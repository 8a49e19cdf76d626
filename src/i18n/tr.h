// UI text lookup by Simplified-Chinese key, the 13 UI languages and the process-wide UI language.
// Thread contract: setUiLocale is called on the UI thread (the root view); tr and currentUiLocale
// may be read from any thread (the language is one atomic value, the table is immutable).
#pragma once

#include <QAnyStringView>
#include <QString>
#include <QStringList>

#include <concepts>
#include <initializer_list>
#include <optional>
#include <span>

namespace vx {

struct UiLanguage {
    const char16_t *code; // "en", "zh-CN", …, also the column header of the text table
    const char16_t *nativeName; // "English", "简体中文", …
};

inline constexpr int kUiLanguageCount = 13;

// The 13 UI languages in their fixed order, which is also the column order of the text table.
std::span<const UiLanguage, kUiLanguageCount> uiLanguages();

// One argument of tr: a text is inserted unchanged, an integer in decimal digits. There is
// deliberately no floating-point form; callers format real numbers themselves.
class TrArg {
public:
    TrArg(const QString &text) : _text(text) {}
    TrArg(QStringView text) : _text(text.toString()) {}
    TrArg(const char *utf8) : _text(QString::fromUtf8(utf8)) {}
    TrArg(const char16_t *text) : _text(QString::fromUtf16(text)) {}
    template<std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) TrArg(T value) : _text(QString::number(value)) {}

    const QString &text() const { return _text; }

private:
    QString _text;
};

// The text of `key` (the Simplified-Chinese text, placeholders included) in the current UI
// language, with "{0}", "{1}", … replaced by the arguments one after another. A key without a
// row, or with an empty cell, reads as the key itself.
//
// Inside a QObject subclass an unqualified `tr` names QObject::tr, which compiles and silently
// skips our table: always write `vx::tr` there.
QString tr(QAnyStringView key, std::initializer_list<TrArg> args = {});
QString tr(QAnyStringView key, const QList<TrArg> &args);

// Fills the placeholders of an already chosen text exactly as tr does (argument i replaces every
// "{i}", in order i = 0, 1, …, so an argument holding "{j}" with j > i is itself replaced later).
QString fillPlaceholders(QString text, std::span<const TrArg> args);

// The code of the current UI language. Before the root view first sets it, "en".
QString currentUiLocale();

// One of the 13 codes for a "uiLanguage" setting and the system's locale tag: a setting that is
// given, not empty and not "auto" wins over the system tag.
QString normalizeUiLocale(const QString &setting, const QString &systemTag);

// Normalises, makes the result the current UI language and returns it. A change of language is
// announced to the application as QEvent::LanguageChange, which Qt passes on to every widget.
QString setUiLocale(const QString &setting, const QString &systemTag);

// The address of the service site's FAQ section for the current UI language.
QString faqUrl();
// The service's public web site (a value of the build), without a trailing "/".
QString siteRoot();

// The row of the text table for `key`: 13 cells in the order of uiLanguages, or none.
std::optional<QStringList> uiTextRow(QAnyStringView key);
// Every key of the text table, in file order.
QStringList uiTextKeys();
// Problems found while reading the built-in table (a wrong header, a wrong number of cells, an
// empty cell, a key given twice); empty for a sound table. The key of a row is its zh-CN cell.
QStringList uiTextTableProblems();

} // namespace vx
