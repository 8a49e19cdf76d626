/*
 * Translates interface texts and keeps the current interface language. The Simplified Chinese text
 * is the lookup key: tr() finds its row in a table read from a resource, takes the current
 * language's column and falls back to the key when there is nothing to take. setUiLocale() reduces
 * a setting or system tag to a known code, stores its index in an atomic and then announces a
 * change. The same index selects a language code, a table column and the current language, so the
 * order of kUiLanguages ties these together.
 */
#include "src/i18n/tr.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QHash>
#include <QThread>
#include <QtGlobal>

#include <array>
#include <atomic>

#ifndef VX_SITE_ROOT
#define VX_SITE_ROOT "https://veltrano.app"
#endif

namespace vx {
namespace {

// Reordering or inserting entries means changing the table's header and rows, and the constants
// kEnglish and kSimplifiedChinese, along with it.
constexpr std::array<UiLanguage, kUiLanguageCount> kUiLanguages{{
    {u"en", u"English"},
    {u"zh-CN", u"简体中文"},
    {u"zh-TW", u"繁體中文"},
    {u"ja", u"日本語"},
    {u"ko", u"한국어"},
    {u"es", u"Español"},
    {u"de", u"Deutsch"},
    {u"fr", u"Français"},
    {u"pt-BR", u"Português"},
    {u"it", u"Italiano"},
    {u"ar", u"العربية"},
    {u"pl", u"Polski"},
    {u"nl", u"Nederlands"},
}};

constexpr int kEnglish = 0;
constexpr int kSimplifiedChinese = 1;
constexpr const char *kTablePath = ":/vx/i18n/ui_texts.tsv";

// Index into kUiLanguages; English until the root view sets the user's language.
std::atomic<int> g_currentUiLanguage{kEnglish};

// Precondition: 0 <= index < kUiLanguageCount.
QString codeAt(int index)
{
    return QString::fromUtf16(kUiLanguages[size_t(index)].code);
}

// rows maps the Simplified Chinese cell to its full row, keys keeps the file order that the hash
// loses, and problems collects complaints without stopping the load.
struct UiTextTable {
    QHash<QString, QStringList> rows;
    QStringList keys;
    QStringList problems;
};

// Cells may carry "\n", "\t" and "\\" so that a text can hold a line break without breaking the
// one-row-per-line shape of the file.
QString unescapeCell(QStringView cell)
{
    QString out;
    out.reserve(cell.size());
    for (qsizetype i = 0; i < cell.size(); ++i) {
        const QChar c = cell[i];
        // An escape is consumed as a pair, so two backslashes followed by n give one backslash and
        // the letter n, not a line break. An unknown escape, or a backslash ending the cell, is
        // kept as written.
        if (c == u'\\' && i + 1 < cell.size()) {
            const QChar next = cell[i + 1];
            if (next == u'n') {
                out += u'\n';
                ++i;
                continue;
            }
            if (next == u't') {
                out += u'\t';
                ++i;
                continue;
            }
            if (next == u'\\') {
                out += u'\\';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

UiTextTable loadTable()
{
    UiTextTable table;
    QFile file(QString::fromLatin1(kTablePath));
    // Without the resource the table stays empty and tr() shows the keys themselves.
    if (!file.open(QIODevice::ReadOnly)) {
        table.problems << QStringLiteral("text table resource missing: %1").arg(QLatin1String(kTablePath));
        return table;
    }
    const QString content = QString::fromUtf8(file.readAll());
    const QStringList lines = content.split(u'\n');
    bool headerSeen = false;
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QString line = lines[n];
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const QStringList raw = line.split(u'\t');
        // n counts skipped blank lines too, so the reported number matches the file.
        const QString where = QStringLiteral("line %1").arg(n + 1);
        if (!headerSeen) {
            headerSeen = true;
            QStringList expected;
            for (int i = 0; i < kUiLanguageCount; ++i)
                expected << codeAt(i);
            // A wrong header is only recorded; the rows below are still read by position.
            if (raw != expected)
                table.problems << where + QStringLiteral(": header must list the 13 UI language codes in order");
            continue;
        }
        // A row with a missing or extra cell is dropped whole, since its texts could land under
        // the wrong language.
        if (raw.size() != kUiLanguageCount) {
            table.problems << where + QStringLiteral(": %1 cells instead of %2").arg(raw.size()).arg(kUiLanguageCount);
            continue;
        }
        QStringList row;
        row.reserve(kUiLanguageCount);
        for (int i = 0; i < kUiLanguageCount; ++i) {
            // Unescaping follows the split, so an escaped tab inside a text cannot become a column
            // border.
            row << unescapeCell(raw[i]);
            // The row is kept all the same: tr() passes over an empty cell and shows the key.
            if (row.back().isEmpty())
                table.problems << where + QStringLiteral(": empty %1 cell").arg(codeAt(i));
        }
        const QString key = row[kSimplifiedChinese];
        // The first row with a key wins, and keys stays free of duplicates.
        if (table.rows.contains(key)) {
            table.problems << where + QStringLiteral(": key given twice: ") + key;
            continue;
        }
        table.rows.insert(key, row);
        table.keys << key;
    }
    if (!headerSeen)
        table.problems << QStringLiteral("text table is empty");
    return table;
}

const UiTextTable &uiTextTable()
{
    // Built once, on first use; immutable afterwards, so readers on any thread are safe.
    static const UiTextTable table = [] {
        UiTextTable t = loadTable();
        for (const QString &problem : t.problems)
            qWarning("ui text table: %s", qUtf8Printable(problem));
        return t;
    }();
    return table;
}

int uiLanguageIndex(QStringView code)
{
    for (int i = 0; i < kUiLanguageCount; ++i) {
        if (code == QStringView(kUiLanguages[size_t(i)].code))
            return i;
    }
    return -1;
}

QString primarySubtag(const QString &tag)
{
    const qsizetype dash = tag.indexOf(u'-');
    return dash < 0 ? tag : tag.left(dash);
}

} // namespace

std::span<const UiLanguage, kUiLanguageCount> uiLanguages()
{
    return kUiLanguages;
}

// Fills {0}, {1} and so on by argument position, at every occurrence. A placeholder without an
// argument stays in the text.
QString fillPlaceholders(QString text, std::span<const TrArg> args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const QString placeholder = u'{' + QString::number(i) + u'}';
        text.replace(placeholder, args[i].text());
    }
    return text;
}

QString tr(QAnyStringView key, const QList<TrArg> &args)
{
    QString text = key.toString();
    const int language = g_currentUiLanguage.load(std::memory_order_relaxed);
    // The key already is the Simplified Chinese text, so that language needs no lookup.
    if (language != kSimplifiedChinese) {
        const auto &rows = uiTextTable().rows;
        const auto it = rows.constFind(text);
        if (it != rows.constEnd() && language >= 0 && language < it->size() && !(*it)[language].isEmpty())
            text = (*it)[language];
    }
    return fillPlaceholders(std::move(text), std::span<const TrArg>(args.constData(), size_t(args.size())));
}

QString tr(QAnyStringView key, std::initializer_list<TrArg> args)
{
    return tr(key, QList<TrArg>(args));
}

QString currentUiLocale()
{
    return codeAt(g_currentUiLanguage.load(std::memory_order_relaxed));
}

// An empty setting or "auto" defers to the system tag. "es_MX" becomes "es-mx", matches no full
// code and ends at "es" by its primary subtag; "pt" finds "pt-BR" the same way, and an unlisted
// language gives "en".
QString normalizeUiLocale(const QString &setting, const QString &systemTag)
{
    const bool useSetting = !setting.isEmpty() && setting != QLatin1String("auto");
    QString tag = useSetting ? setting : systemTag;
    tag.replace(u'_', u'-');
    tag = tag.toLower();

    // Chinese is settled before the loops because two entries share the subtag "zh", and the
    // subtag loop would pick the first for both. "zh_Hant" gives "zh-TW", plain "zh" gives
    // "zh-CN".
    if (tag.startsWith(QLatin1String("zh"))) {
        for (const char *traditional : {"tw", "hk", "mo", "hant"}) {
            if (tag.contains(QLatin1String(traditional)))
                return QStringLiteral("zh-TW");
        }
        return QStringLiteral("zh-CN");
    }
    for (int i = 0; i < kUiLanguageCount; ++i) {
        if (tag == codeAt(i).toLower())
            return codeAt(i);
    }
    const QString primary = primarySubtag(tag);
    for (int i = 0; i < kUiLanguageCount; ++i) {
        if (primarySubtag(codeAt(i)).toLower() == primary)
            return codeAt(i);
    }
    return codeAt(kEnglish);
}

QString setUiLocale(const QString &setting, const QString &systemTag)
{
    const QString code = normalizeUiLocale(setting, systemTag);
    // The index is stored before the event goes out, so handlers calling tr() already get the new
    // language. normalizeUiLocale() returns only codes from kUiLanguages, so the index is never
    // -1.
    const int previous = g_currentUiLanguage.exchange(uiLanguageIndex(code), std::memory_order_relaxed);
    // Open screens name themselves again: the application hands Qt's language-change event to
    // every window, and each widget to its children.
    QCoreApplication *app = QCoreApplication::instance();
    // sendEvent() must run on the thread of the receiving object. A call from another thread, or
    // before the application exists, changes the language without an event.
    if (previous != uiLanguageIndex(code) && app && app->thread() == QThread::currentThread()) {
        QEvent changed(QEvent::LanguageChange);
        QCoreApplication::sendEvent(app, &changed);
    }
    return code;
}

QString siteRoot()
{
    QString root = QString::fromUtf8(VX_SITE_ROOT);
    while (root.endsWith(u'/'))
        root.chop(1);
    return root;
}

// English lives at the site root, the others under their lower-cased code: "zh-CN" leads to
// "/zh-cn/#faqTitle".
QString faqUrl()
{
    const QString code = currentUiLocale();
    if (code == QLatin1String("en"))
        return siteRoot() + QStringLiteral("/#faqTitle");
    return siteRoot() + u'/' + code.toLower() + QStringLiteral("/#faqTitle");
}

// The cells come in the order of kUiLanguages, already unescaped; a key without a row gives
// nullopt.
std::optional<QStringList> uiTextRow(QAnyStringView key)
{
    const auto &rows = uiTextTable().rows;
    const auto it = rows.constFind(key.toString());
    if (it == rows.constEnd())
        return std::nullopt;
    return *it;
}

QStringList uiTextKeys()
{
    return uiTextTable().keys;
}

QStringList uiTextTableProblems()
{
    return uiTextTable().problems;
}

} // namespace vx
