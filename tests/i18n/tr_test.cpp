// UI text lookup, placeholder filling, UI language normalisation and the built-in text table.
#include "src/i18n/tr.h"

#include "src/i18n/ui_direction.h"
#include "src/i18n/ui_format.h"
#include "src/i18n/ui_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace vx {
namespace {

// The UI language is shared by the whole process, so tests that change it use this fixture.
// TearDown also runs after a failed ASSERT, which keeps one test's language out of the next.
class UiLocaleTest : public ::testing::Test {
protected:
    void SetUp() override { _saved = currentUiLocale(); }
    void TearDown() override { setUiLocale(_saved, QString()); }

private:
    QString _saved;
};

TEST(UiLanguages, FixedOrderAndNames)
{
    // The position counts as well as the code: index 2 is Traditional Chinese and index 10 Arabic
    // in the checks below.
    const auto languages = uiLanguages();
    QStringList codes;
    for (const UiLanguage &l : languages)
        codes << QString::fromUtf16(l.code);
    EXPECT_EQ(codes,
              (QStringList{u"en"_qs, u"zh-CN"_qs, u"zh-TW"_qs, u"ja"_qs, u"ko"_qs, u"es"_qs, u"de"_qs, u"fr"_qs,
                           u"pt-BR"_qs, u"it"_qs, u"ar"_qs, u"pl"_qs, u"nl"_qs}));
    EXPECT_EQ(QString::fromUtf16(languages[2].nativeName), u"繁體中文"_qs);
    EXPECT_EQ(QString::fromUtf16(languages[10].nativeName), u"العربية"_qs);
}

TEST(UiLocale, Normalisation)
{
    // An empty setting or "auto" leaves the choice to the system language. Case and the separator
    // do not matter, so "pt_br" gives "pt-BR", and a language without a table entry, such as
    // "sv-SE", falls back to "en".
    struct Case {
        QString setting;
        QString system;
        QString expected;
    } cases[] = {
        {QString(), u"zh-Hant-TW"_qs, u"zh-TW"_qs}, {QString(), u"zh_HK"_qs, u"zh-TW"_qs},
        {QString(), u"zh-MO"_qs, u"zh-TW"_qs},      {QString(), u"zh-Hant"_qs, u"zh-TW"_qs},
        {QString(), u"zh"_qs, u"zh-CN"_qs},         {QString(), u"zh-Hans-HK"_qs, u"zh-TW"_qs}, // "hk" anywhere wins
        {QString(), u"zh-Hans"_qs, u"zh-CN"_qs},    {QString(), u"pt-PT"_qs, u"pt-BR"_qs},
        {QString(), u"pt_br"_qs, u"pt-BR"_qs},      {QString(), u"en-GB"_qs, u"en"_qs},
        {QString(), u"de_AT"_qs, u"de"_qs},         {QString(), u"sv-SE"_qs, u"en"_qs},
        {QString(), QString(), u"en"_qs},           {u"auto"_qs, u"ja-JP"_qs, u"ja"_qs},
        {u"ko"_qs, u"ja-JP"_qs, u"ko"_qs},          {u"ZH-tw"_qs, u"en-US"_qs, u"zh-TW"_qs},
        {u"xx"_qs, u"fr-FR"_qs, u"en"_qs}, // a given setting wins even when it is unknown
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalizeUiLocale(c.setting, c.system), c.expected)
            << qPrintable(c.setting) << " / " << qPrintable(c.system);
}

// The direction comes from each language's script, not from a list of codes: among the UI
// languages only Arabic runs right to left, and any other right-to-left language that joins the
// table is found the same way.
TEST(UiLocale, DirectionOfEachLanguage)
{
    for (const UiLanguage &language : uiLanguages()) {
        const QString code = QString::fromUtf16(language.code);
        EXPECT_EQ(uiLanguageDirection(code), code == u"ar"_qs ? Qt::RightToLeft : Qt::LeftToRight) << qPrintable(code);
    }
    // Codes outside the table, with "ar_EG" adding a region to one inside it. An unknown code
    // reads left to right.
    struct Case {
        QString code;
        Qt::LayoutDirection expected;
    } cases[] = {
        {u"he"_qs, Qt::RightToLeft},    {u"fa"_qs, Qt::RightToLeft},    {u"ur"_qs, Qt::RightToLeft},
        {u"ar_EG"_qs, Qt::RightToLeft}, {u"sv-SE"_qs, Qt::LeftToRight}, {u"xx"_qs, Qt::LeftToRight},
    };
    for (const Case &c : cases)
        EXPECT_EQ(uiLanguageDirection(c.code), c.expected) << qPrintable(c.code);
}

TEST_F(UiLocaleTest, SetUiLocaleStoresTheNormalisedCode)
{
    EXPECT_EQ(setUiLocale(QString(), u"pt_PT"_qs), u"pt-BR"_qs);
    EXPECT_EQ(currentUiLocale(), u"pt-BR"_qs);
    // The site's folder is the code in lower case, "pt-BR" giving "/pt-br/"; English has no
    // folder, as the check after the next language change shows.
    EXPECT_EQ(faqUrl(), siteRoot() + u"/pt-br/#faqTitle"_qs);
    setUiLocale(u"en"_qs, QString());
    EXPECT_EQ(faqUrl(), siteRoot() + u"/#faqTitle"_qs);
    EXPECT_TRUE(siteRoot().startsWith(u"https://"_qs));
}

TEST_F(UiLocaleTest, TrLooksKeysUpInTheCurrentLanguage)
{
    setUiLocale(u"en"_qs, QString());
    EXPECT_EQ(tr("关"), u"Off"_qs);
    EXPECT_EQ(tr("画面宽 {0}%", {35}), u"35% of video width"_qs);
    EXPECT_EQ(UiText::missingSource(), u"(No original text for this line)"_qs);
    setUiLocale(u"zh-TW"_qs, QString());
    // The same key gives another text after each change of language, so a lookup must not keep an
    // earlier result.
    EXPECT_EQ(tr("关"), u"關"_qs);
    setUiLocale(u"zh-CN"_qs, QString());
    EXPECT_EQ(tr("关"), u"关"_qs);
}

TEST_F(UiLocaleTest, KeysWithoutARowReadAsTheKey)
{
    // Runs in every language, English included: the fallback is the key itself and not another
    // language's text, and its placeholders are still filled.
    for (const UiLanguage &language : uiLanguages()) {
        setUiLocale(QString::fromUtf16(language.code), QString());
        EXPECT_EQ(tr("没有这一行 {0}", {u"x"_qs}), u"没有这一行 x"_qs) << qPrintable(currentUiLocale());
    }
}

TEST_F(UiLocaleTest, PlaceholdersAreFilledInArgumentOrder)
{
    setUiLocale(u"zh-CN"_qs, QString());
    // Argument 0 brings placeholder 1 into the text, which the next pass fills.
    EXPECT_EQ(tr("{0}-{1}", {u"{1}"_qs, u"a"_qs}), u"a-a"_qs);
    // A placeholder without an argument stays; every occurrence is replaced; integers in decimal.
    EXPECT_EQ(tr("{1}{0}{0}{2}", {-7, int64_t(12345678901)}), u"12345678901-7-7{2}"_qs);
    // The other way round nothing is re-expanded: argument 1 is inserted after pass 0.
    EXPECT_EQ(tr("{0}|{1}", {u"x"_qs, u"{0}"_qs}), u"x|{0}"_qs);
    // A narrow string argument is read as UTF-8.
    EXPECT_EQ(tr("{0}", {"中文"}), u"中文"_qs);
}

TEST(UiTextTable, EveryRowIsComplete)
{
    EXPECT_TRUE(uiTextTableProblems().isEmpty()) << qPrintable(uiTextTableProblems().join(u'\n'));
    const QStringList keys = uiTextKeys();
    // An empty table would pass the loop below without a single check.
    ASSERT_FALSE(keys.isEmpty());
    for (const QString &key : keys) {
        const auto row = uiTextRow(key);
        ASSERT_TRUE(row) << qPrintable(key);
        // An ASSERT, because the columns are indexed right after it.
        ASSERT_EQ(row->size(), kUiLanguageCount) << qPrintable(key);
        // Column 1 is Simplified Chinese, the language the keys are written in, so its text has to
        // equal the key.
        EXPECT_EQ((*row)[1], key);
        for (int i = 0; i < kUiLanguageCount; ++i)
            EXPECT_FALSE((*row)[i].trimmed().isEmpty()) << qPrintable(key) << " column " << i;
        // A translation keeps every placeholder of its key.
        for (int p = 0; p < 10; ++p) {
            // Builds "{0}" to "{9}"; a placeholder with two digits would not be checked here.
            const QString placeholder = u'{' + QString::number(p) + u'}';
            if (!key.contains(placeholder))
                continue;
            for (int i = 0; i < kUiLanguageCount; ++i)
                EXPECT_TRUE((*row)[i].contains(placeholder)) << qPrintable(key) << " column " << i;
        }
    }
}

TEST(UiTextTable, KeysTheCaptionCodeUsesHaveRows)
{
    // A key without a row does not fail at run time but shows up as Chinese text in every
    // language, so the keys are pinned here.
    for (const char *key : {"（此字幕未包含原文）", "关", "贴合文字", "画面宽 {0}%", "画面高 {0}%"})
        EXPECT_TRUE(uiTextRow(key)) << key;
}

TEST(UiFormat, Durations)
{
    using namespace std::chrono;
    EXPECT_EQ(formatDuration(seconds(0)), u"00:00"_qs);
    // 307 seconds are 5 × 60 + 7. Minutes always have two digits, while the hours appear only from
    // 3600 seconds on and are not padded.
    EXPECT_EQ(formatDuration(seconds(307)), u"05:07"_qs);
    EXPECT_EQ(formatDuration(milliseconds(3599999)), u"59:59"_qs); // fractions are dropped
    EXPECT_EQ(formatDuration(seconds(3600)), u"1:00:00"_qs);
    EXPECT_EQ(formatDuration(seconds(3723)), u"1:02:03"_qs);
    // Hours do not roll over into days.
    EXPECT_EQ(formatDuration(hours(120) + seconds(5)), u"120:00:05"_qs);
    EXPECT_EQ(formatDuration(seconds(-5)), u"00:00"_qs);

    // Takes seconds as a double and cuts the fraction off: 65.99 becomes 65, so 01:05 and not
    // 01:06. NaN and negative values read as zero.
    EXPECT_EQ(UiText::_clock(65.99), u"01:05"_qs);
    EXPECT_EQ(UiText::_clock(std::numeric_limits<double>::quiet_NaN()), u"00:00"_qs);
    EXPECT_EQ(UiText::_clock(-3), u"00:00"_qs);
}

TEST(UiFormat, Bytes)
{
    // Units step by 1024. Plain bytes have no decimal and larger units have one: 1536 / 1024 =
    // 1.5. TB is the last unit, so 2^50 bytes stay at 1024.0 TB.
    struct Case {
        int64_t count;
        QString text;
    } cases[] = {
        {0, u"0 B"_qs},
        {512, u"512 B"_qs},
        {1023, u"1023 B"_qs},
        {1024, u"1.0 KB"_qs},
        {1536, u"1.5 KB"_qs},
        {1048576, u"1.0 MB"_qs},
        {int64_t(1) << 40, u"1.0 TB"_qs},
        {int64_t(1) << 50, u"1024.0 TB"_qs},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatBytes(c.count), c.text) << c.count;
}

} // namespace
} // namespace vx
