// Caption text as indivisible units, the character and word tests the line breaker ranks breaks
// with, and the fixed word lists per language. Lengths and offsets are UTF-16 code units.
// Pure; any thread (the tables are built once, on first use, and never change).
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

namespace vx {

// Units of a caption text: words with their trailing spaces, single CJK characters with the
// punctuation that clings to them, an opening bracket glued to what follows. Never splits an
// extended grapheme cluster. Leading whitespace is dropped; joined, the units give the rest.
QStringList captionUnits(QStringView text);

// The end offsets of the extended grapheme clusters of `text`, in order (the last is its length).
std::vector<qsizetype> captionGraphemeEnds(QStringView text);
// The grapheme clusters of `text`, in order.
QStringList captionGraphemes(QStringView text);

// UTF-16 units left after deleting whitespace, punctuation and symbols; at least 1.
int _weight(QStringView text);

// Character tests. "Script" means the Script_Extensions property, so a character shared by
// several scripts (the prolonged sound mark ー, for instance) counts for each of them.
bool captionIsIdeographic(char32_t c); // Han, Hiragana or Katakana
bool captionIsKana(char32_t c); // Hiragana or Katakana
bool captionIsPunctuation(char32_t c); // General_Category P*
bool captionIsSymbol(char32_t c); // General_Category S*

bool captionHasIdeographic(QStringView text);
bool captionHasKana(QStringView text);
bool captionHiraganaStart(QStringView text);
// Non-empty and made only of punctuation and symbols.
bool captionPunctuationOnly(QStringView text);
// Ends with an opening bracket or quotation mark: 「 『 （ ( “ ‘ 《
bool captionOpening(QStringView text);
// Ends with one clause mark (, ， 、 ; ； : ： — – . 。 ! ? ！ ？ …) and any closing marks after it.
bool captionClause(QStringView text);
// The number of straight and curly double quotation marks, guillemets and „ in `text`.
int captionQuoteCount(QStringView text);
// The first character is an uppercase letter (Lu).
bool captionCapital(QStringView text);

// `text` trimmed, then without its leading and trailing runs of punctuation (P only).
QString captionWord(QStringView text);
// captionWord lower-cased.
QString captionBare(QStringView text);
// The last piece of captionBare split at whitespace runs.
QString captionLastWord(QStringView text);

// "pt-BR" -> "pt", "zh_Hant" -> "zh", "" -> "".
QString captionLanguageKey(QStringView tag);

// The fixed word lists of a language key; null when the key has no list.
// Conjunctions as written (a break just before one is good), in list order.
const QStringList *captionConjunctionList(const QString &key);
const QSet<QString> *captionConjunctionSet(const QString &key);
// Lower-cased words a row must not end with, and words a row must not begin with.
const QSet<QString> *captionTailWords(const QString &key);
const QSet<QString> *captionHeadWords(const QString &key);

} // namespace vx
