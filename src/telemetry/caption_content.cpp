/*
 * Decides whether a group of caption texts holds more than filler words. The filler list and the
 * captions go through the same reduction, which drops spaces, punctuation and symbols and
 * lower-cases the rest, and are then compared as whole strings. The window check takes cues or
 * plain strings, and the cue form only gathers texts for the string form. The word list and its
 * reduced set are built on first use and shared by later calls.
 */
#include "src/telemetry/caption_content.h"

#include <QSet>

namespace vx {

namespace {

constexpr int kMinContentCues = 3;

bool isDropped(char32_t codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return true;
    default:
        // Tabs and line ends are control characters, not separators, but are white space all the same.
        return codePoint < 0x80 ? QChar::isSpace(codePoint) : false;
    }
}

// White space, punctuation and symbols out, the rest lower-cased: the form both sides of the
// comparison take, so "got it" matches "Got it!".
QString squeezed(const QString &text)
{
    QString kept;
    kept.reserve(text.size());
    // Works on whole code points: a character outside the basic plane takes two QChars, and
    // neither half has the category of the full character.
    const QList<uint> codePoints = text.toUcs4();
    for (uint codePoint : codePoints) {
        if (!isDropped(char32_t(codePoint)))
            kept.append(QString::fromUcs4(reinterpret_cast<const char32_t *>(&codePoint), 1));
    }
    return kept.toLower();
}

const QSet<QString> &squeezedInterjections()
{
    static const QSet<QString> set = [] {
        QSet<QString> result;
        // The words are reduced like the captions, so the list may be written naturally: "got it"
        // is stored as "gotit".
        for (const QString &word : interjections())
            result.insert(squeezed(word));
        return result;
    }();
    return set;
}

} // namespace

const QStringList &interjections()
{
    static const QStringList words = {
        QStringLiteral("うん"), QStringLiteral("うんうん"), QStringLiteral("ううん"), QStringLiteral("え"),
        QStringLiteral("ええ"), QStringLiteral("はい"),     QStringLiteral("はあ"),   QStringLiteral("あ"),
        QStringLiteral("ああ"), QStringLiteral("そう"),     QStringLiteral("ほう"),   QStringLiteral("へえ"),
        QStringLiteral("おお"), QStringLiteral("うわ"),     QStringLiteral("ん"),     QStringLiteral("mm"),
        QStringLiteral("hmm"),  QStringLiteral("mhmm"),     QStringLiteral("right"),  QStringLiteral("yeah"),
        QStringLiteral("yes"),  QStringLiteral("no"),       QStringLiteral("wait"),   QStringLiteral("what"),
        QStringLiteral("huh"),  QStringLiteral("wow"),      QStringLiteral("ok"),     QStringLiteral("okay"),
        QStringLiteral("oh"),   QStringLiteral("ah"),       QStringLiteral("whoa"),   QStringLiteral("hey"),
        QStringLiteral("sure"), QStringLiteral("got it"),   QStringLiteral("i see"),  QStringLiteral("응"),
        QStringLiteral("엉"),   QStringLiteral("어"),       QStringLiteral("아"),     QStringLiteral("그래"),
        QStringLiteral("네"),   QStringLiteral("야"),       QStringLiteral("와"),     QStringLiteral("헐"),
        QStringLiteral("음"),   QStringLiteral("嗯"),       QStringLiteral("啊"),     QStringLiteral("诶"),
        QStringLiteral("哦"),   QStringLiteral("噢"),       QStringLiteral("哈"),     QStringLiteral("对"),
        QStringLiteral("好"),   QStringLiteral("是"),       QStringLiteral("呀"),     QStringLiteral("嘿"),
    };
    return words;
}

bool isInterjectionOnly(const QString &text)
{
    // The whole reduced text must equal one entry. "うん、うん" becomes "うんうん", which has its own
    // entry, but "yeah yeah" becomes "yeahyeah" and is not filler.
    return squeezedInterjections().contains(squeezed(text));
}

bool windowHasContent(const QStringList &texts)
{
    QStringList kept;
    for (const QString &text : texts) {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty())
            kept.append(trimmed);
    }
    // Blank texts are already gone here, so five texts of which three are blank count as two and
    // give false, whatever those two say.
    if (kept.size() < kMinContentCues)
        return false;
    for (const QString &text : kept) {
        if (!isInterjectionOnly(text))
            return true;
    }
    return false;
}

bool windowHasContent(const CueList &cues)
{
    QStringList texts;
    for (const CuePtr &cue : cues) {
        // A null cue is skipped and does not count towards the minimum.
        if (cue)
            texts.append(cue->text);
    }
    return windowHasContent(texts);
}

} // namespace vx
