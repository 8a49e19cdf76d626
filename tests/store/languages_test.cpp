// Target and source languages, and what the preferred locales make of them.
#include "src/store/languages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vx {
namespace {

TEST(Languages, TablesHaveTheirSizeOrderAndNoDuplicates)
{
    const auto targets = targetLanguages();
    ASSERT_EQ(targets.size(), 75u);
    EXPECT_STREQ(targets[0].code, "zh");
    EXPECT_STREQ(targets[1].code, "zh-hant");
    EXPECT_STREQ(targets[2].code, "en");
    EXPECT_STREQ(targets[40].code, "ms");
    EXPECT_STREQ(targets[56].code, "jw");
    EXPECT_STREQ(targets[74].code, "yue");
    // Sets of std::string compare the text; sets of const char * would compare addresses and miss
    // duplicates.
    std::set<std::string> codes, labels;
    for (const Language &entry : targets) {
        EXPECT_TRUE(codes.insert(entry.code).second) << entry.code;
        EXPECT_TRUE(labels.insert(entry.label).second) << entry.label;
    }

    const auto sources = sourceLanguages();
    // One fewer than the targets: "en" directly follows "zh" here, where the target table has
    // "zh-hant" between them, and "zh" is labelled simply as Chinese.
    ASSERT_EQ(sources.size(), 74u);
    EXPECT_STREQ(sources[0].code, "zh");
    EXPECT_STREQ(sources[0].label, "中文");
    EXPECT_STREQ(sources[1].code, "en");
    EXPECT_STREQ(sources[73].code, "yue");
}

struct LocaleCase {
    QStringList locales;
    QString initial;
    QStringList choices;
};

TEST(Languages, LocalesGiveTheInitialLanguageAndTheChoices)
{
    // Entries that name no known language, such as "auto", blanks or "xx-YY", are skipped, and
    // with nothing left English is used. The region can add languages: fr-MA brings Arabic, and
    // zh-Hans-HK keeps zh first but adds zh-hant. No list here is longer than three, and hi-IN
    // fills its three without English. Some codes are mapped to the table's own: fil to tl, nb to
    // no, jv to jw.
    const LocaleCase cases[] = {
        {{}, u"en"_qs, {u"en"_qs}},
        {{u"en-US"_qs}, u"en"_qs, {u"en"_qs, u"es"_qs}},
        {{u"hi-IN"_qs}, u"hi"_qs, {u"hi"_qs, u"bn"_qs, u"ta"_qs}},
        {{u"zh-Hant-TW"_qs}, u"zh-hant"_qs, {u"zh-hant"_qs, u"en"_qs}},
        {{u"zh-HK"_qs}, u"zh-hant"_qs, {u"zh-hant"_qs, u"en"_qs}},
        {{u"zh-CN"_qs}, u"zh"_qs, {u"zh"_qs, u"en"_qs}},
        {{u"zh-Hans-HK"_qs}, u"zh"_qs, {u"zh"_qs, u"zh-hant"_qs, u"en"_qs}},
        {{u"fil-PH"_qs}, u"tl"_qs, {u"tl"_qs, u"en"_qs}},
        {{u"nb-NO"_qs}, u"no"_qs, {u"no"_qs, u"en"_qs}},
        {{u"jv-ID"_qs}, u"jw"_qs, {u"jw"_qs, u"id"_qs, u"en"_qs}},
        {{u"sr-Latn"_qs}, u"sr"_qs, {u"sr"_qs, u"en"_qs}},
        {{u"xx-YY"_qs, u"de-DE"_qs}, u"de"_qs, {u"de"_qs, u"en"_qs}},
        {{u"auto"_qs, u"  "_qs, u"ja_JP"_qs}, u"ja"_qs, {u"ja"_qs, u"en"_qs}},
        {{u"pt-BR"_qs, u"fr-MA"_qs}, u"pt"_qs, {u"pt"_qs, u"fr"_qs, u"ar"_qs}},
    };
    for (const LocaleCase &c : cases) {
        SCOPED_TRACE(c.locales.join(u',').toStdString());
        EXPECT_EQ(initialTargetLanguage(c.locales), c.initial);
        EXPECT_EQ(targetLanguageChoices(c.locales), c.choices);
    }
}

TEST(Languages, BaseLanguageAndChineseScript)
{
    EXPECT_EQ(baseLanguageOf(u" PT_br "), u"pt"_qs);
    EXPECT_FALSE(baseLanguageOf(u"AUTO"));
    EXPECT_FALSE(baseLanguageOf(u""));
    // An explicit script beats the region, so zh-Hans-TW is Hans; without either, Hans is assumed.
    // Other languages have no Chinese script, whatever their region.
    EXPECT_EQ(chineseScriptOf(u"zh_MO"), u"Hant"_qs);
    EXPECT_EQ(chineseScriptOf(u"zh-Hans-TW"), u"Hans"_qs);
    EXPECT_EQ(chineseScriptOf(u"zh"), u"Hans"_qs);
    EXPECT_FALSE(chineseScriptOf(u"ja-TW"));
}

TEST(Languages, LabelsAndPairs)
{
    EXPECT_EQ(languageLabel(u"zh"), u"简体中文"_qs);
    EXPECT_EQ(sourceLanguageLabel(u"zh"), u"中文"_qs);
    // zh-hant still gets its label as a source, and an unknown code is shown as it is.
    EXPECT_EQ(sourceLanguageLabel(u"zh-hant"), u"繁體中文"_qs);
    EXPECT_EQ(languageLabel(u"qq"), u"qq"_qs);
    EXPECT_EQ(sourceLanguageLabel(u"qq"), u"qq"_qs);

    // Regions do not matter for most languages, but Chinese is compared by script: zh-TW equals
    // zh-hant, while zh does not. An empty code matches nothing.
    EXPECT_FALSE(sameLanguagePair(u"zh", u"zh-hant"));
    EXPECT_TRUE(sameLanguagePair(u"en-US", u"en"));
    EXPECT_FALSE(sameLanguagePair(u"", u"en"));
    EXPECT_TRUE(sameLanguagePair(u"zh-TW", u"zh-hant"));
}

TEST(Languages, LocaleVariablesBecomeTags)
{
    // The arguments are LANGUAGE, then LC_ALL, LC_MESSAGES and LANG in falling precedence.
    // LANGUAGE may list several locales, and repeats are dropped. Encoding and modifier are cut
    // off, so sr_RS@latin becomes sr-RS.
    EXPECT_EQ(localeTagsFrom(u""_qs, u""_qs, u""_qs, u"zh_TW.UTF-8"_qs), QStringList{u"zh-TW"_qs});
    EXPECT_EQ(localeTagsFrom(u"de_DE:fr:de_DE"_qs, u""_qs, u""_qs, u"en_US.UTF-8"_qs),
              (QStringList{u"de-DE"_qs, u"fr"_qs}));
    EXPECT_EQ(localeTagsFrom(u""_qs, u"sr_RS@latin"_qs, u"en_GB"_qs, u"en_US"_qs), QStringList{u"sr-RS"_qs});
    // Under the C locale gettext ignores LANGUAGE, and so do we.
    EXPECT_TRUE(localeTagsFrom(u"de"_qs, u""_qs, u""_qs, u"C.UTF-8"_qs).isEmpty());
}

} // namespace
} // namespace vx
