// The UI text catalogue: every named text has a row, the English column says what the catalogue
// promises, and the members that choose a text choose the right one.
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vx {
namespace {

// The base of these tests. Each text member looks up its wording at the moment it is called, under
// the current UI locale, which lives outside the fixture. So every test starts in English and the
// locale found beforehand is put back afterwards; otherwise a test that ends in Chinese would
// decide what the next one reads.
class UiTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must run before the locale is set: read afterwards, it would save "en", and TearDown
        // would then restore the test's locale instead of the earlier one.
        _saved = currentUiLocale();
        setUiLocale(u"en"_qs, QString());
    }
    // GoogleTest calls this even when a fatal assertion has left the test body early, so a test
    // that stops while zh-CN is in force still gives the locale back.
    void TearDown() override { setUiLocale(_saved, QString()); }

private:
    QString _saved;
};

using Getter = QString (*)();

// Pairs each text that takes no arguments with its name, which is there only to label a failure.
// Texts that need a value, such as leadBy or resumedFrom, do not fit the Getter type and are
// checked with sample values further down. The list is written by hand: a new text is covered by
// the row test only after it gets a line here.
const std::vector<std::pair<const char *, Getter>> &getters()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for the caller's whole loop. It holds functions, not strings: a stored string would be
    // frozen in the language of the first call.
    static const std::vector<std::pair<const char *, Getter>> all{
        {"library", &UiText::library},
        {"openLocal", &UiText::openLocal},
        {"continueWatching", &UiText::continueWatching},
        {"remove", &UiText::remove},
        {"chooseFile", &UiText::chooseFile},
        {"dropFormats", &UiText::dropFormats},
        {"dropAnywhere", &UiText::dropAnywhere},
        {"pickFileFailed", &UiText::pickFileFailed},
        {"pickNotMediaFile", &UiText::pickNotMediaFile},
        {"translationTasks", &UiText::translationTasks},
        {"noTranslationTasks", &UiText::noTranslationTasks},
        {"settings", &UiText::settings},
        {"about", &UiText::about},
        {"contactSupport", &UiText::contactSupport},
        {"shortcuts", &UiText::shortcuts},
        {"checkForUpdates", &UiText::checkForUpdates},
        {"accountPage", &UiText::accountPage},
        {"desktopShortcut", &UiText::desktopShortcut},
        {"desktopShortcutHint", &UiText::desktopShortcutHint},
        {"desktopShortcutExists", &UiText::desktopShortcutExists},
        {"desktopShortcutOffer", &UiText::desktopShortcutOffer},
        {"createAction", &UiText::createAction},
        {"desktopShortcutCreated", &UiText::desktopShortcutCreated},
        {"desktopShortcutFailed", &UiText::desktopShortcutFailed},
        {"playPause", &UiText::playPause},
        {"seekTen", &UiText::seekTen},
        {"volume", &UiText::volume},
        {"mute", &UiText::mute},
        {"toggleCaptions", &UiText::toggleCaptions},
        {"fullscreen", &UiText::fullscreen},
        {"exitFullscreen", &UiText::exitFullscreen},
        {"translationPanel", &UiText::translationPanel},
        {"more", &UiText::more},
        {"speed", &UiText::speed},
        {"audioTrack", &UiText::audioTrack},
        {"aspect", &UiText::aspect},
        {"aspectFill", &UiText::aspectFill},
        {"aspectFit", &UiText::aspectFit},
        {"aspectStretch", &UiText::aspectStretch},
        {"fileInfo", &UiText::fileInfo},
        {"fileName", &UiText::fileName},
        {"fileSize", &UiText::fileSize},
        {"resolution", &UiText::resolution},
        {"durationLabel", &UiText::durationLabel},
        {"hideCaptions", &UiText::hideCaptions},
        {"showCaptions", &UiText::showCaptions},
        {"captionsShown", &UiText::captionsShown},
        {"captionsHidden", &UiText::captionsHidden},
        {"captionsHiddenStatus", &UiText::captionsHiddenStatus},
        {"locked", &UiText::locked},
        {"startOver", &UiText::startOver},
        {"playbackError", &UiText::playbackError},
        {"openSlow", &UiText::openSlow},
        {"videoUndecodable", &UiText::videoUndecodable},
        {"videoUndecodableHint", &UiText::videoUndecodableHint},
        {"off", &UiText::off},
        {"startTranslation", &UiText::startTranslation},
        {"translating", &UiText::translating},
        {"loginToTranslate", &UiText::loginToTranslate},
        {"fingerprinting", &UiText::fingerprinting},
        {"statusIdentity", &UiText::statusIdentity},
        {"sampleCaptions", &UiText::sampleCaptions},
        {"captionsReady", &UiText::captionsReady},
        {"detectingVideo", &UiText::detectingVideo},
        {"statusTranslating", &UiText::statusTranslating},
        {"statusExtracting", &UiText::statusExtracting},
        {"statusUploading", &UiText::statusUploading},
        {"statusRecognizing", &UiText::statusRecognizing},
        {"statusNoSpeech", &UiText::statusNoSpeech},
        {"statusGap", &UiText::statusGap},
        {"statusFailed", &UiText::statusFailed},
        {"localFileMissing", &UiText::localFileMissing},
        {"localSourceUnavailable", &UiText::localSourceUnavailable},
        {"audioRecognition", &UiText::audioRecognition},
        {"sidecarSubtitles", &UiText::sidecarSubtitles},
        {"importSubtitleFile", &UiText::importSubtitleFile},
        {"trackUnavailable", &UiText::trackUnavailable},
        {"noAudioTrack", &UiText::noAudioTrack},
        {"remoteNotTranslatable", &UiText::remoteNotTranslatable},
        {"rememberedTrackMissing", &UiText::rememberedTrackMissing},
        {"rememberedAudioMissing", &UiText::rememberedAudioMissing},
        {"checkingSources", &UiText::checkingSources},
        {"translationSource", &UiText::translationSource},
        {"sourceLanguage", &UiText::sourceLanguage},
        {"subtitleLanguage", &UiText::subtitleLanguage},
        {"sameLanguageHint", &UiText::sameLanguageHint},
        {"autoDetectHint", &UiText::autoDetectHint},
        {"targetLanguageQuestion", &UiText::targetLanguageQuestion},
        {"targetLanguageChangeLater", &UiText::targetLanguageChangeLater},
        {"moreLanguages", &UiText::moreLanguages},
        {"subtitlesSwitch", &UiText::subtitlesSwitch},
        {"modeSource", &UiText::modeSource},
        {"modeTranslated", &UiText::modeTranslated},
        {"modeBilingual", &UiText::modeBilingual},
        {"subtitleSize", &UiText::subtitleSize},
        {"sourceSize", &UiText::sourceSize},
        {"subtitlePosition", &UiText::subtitlePosition},
        {"previewCue", &UiText::previewCue},
        {"missingSource", &UiText::missingSource},
        {"subtitlesReady", &UiText::subtitlesReady},
        {"subtitleSettings", &UiText::subtitleSettings},
        {"wholeVideo", &UiText::wholeVideo},
        {"wholeVideoShort", &UiText::wholeVideoShort},
        {"wholeVideoHint", &UiText::wholeVideoHint},
        {"wholeVideoDesktop", &UiText::wholeVideoDesktop},
        {"startWholeVideo", &UiText::startWholeVideo},
        {"pauseWholeVideo", &UiText::pauseWholeVideo},
        {"resumeWholeVideo", &UiText::resumeWholeVideo},
        {"pauseShort", &UiText::pauseShort},
        {"retryWholeVideoGaps", &UiText::retryWholeVideoGaps},
        {"wholeVideoContinuesInBackground", &UiText::wholeVideoContinuesInBackground},
        {"wholeVideoDone", &UiText::wholeVideoDone},
        {"autoTranslate", &UiText::autoTranslate},
        {"appearance", &UiText::appearance},
        {"appearanceLight", &UiText::appearanceLight},
        {"appearanceDark", &UiText::appearanceDark},
        {"followSystem", &UiText::followSystem},
        {"uiLanguage", &UiText::uiLanguage},
        {"account", &UiText::account},
        {"newVersionBadge", &UiText::newVersionBadge},
        {"signIn", &UiText::signIn},
        {"signInOffline", &UiText::signInOffline},
        {"retry", &UiText::retry},
        {"signInFailed", &UiText::signInFailed},
        {"cancelSignIn", &UiText::cancelSignIn},
        {"signedInAs", &UiText::signedInAs},
        {"signOut", &UiText::signOut},
        {"deleteAccount", &UiText::deleteAccount},
        {"continueToDelete", &UiText::continueToDelete},
        {"update", &UiText::update},
        {"updateNow", &UiText::updateNow},
        {"later", &UiText::later},
        {"view", &UiText::view},
        {"gotIt", &UiText::gotIt},
        {"upToDate", &UiText::upToDate},
        {"updateCheckFailed", &UiText::updateCheckFailed},
        {"updateRequired", &UiText::updateRequired},
        {"rateInStore", &UiText::rateInStore},
        {"rateInStoreHint", &UiText::rateInStoreHint},
        {"termsOfService", &UiText::termsOfService},
        {"privacyPolicy", &UiText::privacyPolicy},
        {"faq", &UiText::faq},
        {"signInHint", &UiText::signInHint},
        {"deleteAccountDetail", &UiText::deleteAccountDetail}};
    return all;
}

// Tells Chinese wording from English by code range, not by script. U+3000 to U+9FFF takes in the
// ideographs but also CJK punctuation and kana: "。" (U+3002) counts. The dash, curly quotes and
// ellipsis used in the English texts (U+2014, U+201C, U+2026) lie below the range, so they pass.
bool hasHan(const QString &text)
{
    // Walks UTF-16 units, so a character outside the basic plane is seen as two surrogates, from
    // U+D800 up, and does not count.
    for (QChar c : text)
        if (c.unicode() >= 0x3000 && c.unicode() <= 0x9fff)
            return true;
    return false;
}

// Texts are looked up by their Chinese wording. Chinese characters in the English result are
// therefore taken as the sign that no row was found, and a second check fetches the row itself and
// looks at all its cells.
TEST_F(UiTextTest, EveryNamedTextHasARowInEveryLanguage)
{
    for (const auto &[name, getter] : getters()) {
        // Adds the member's name to any failure in this round; the texts alone would not tell
        // which getter is meant.
        SCOPED_TRACE(name);
        // Set again in every round, because the round before ended in zh-CN.
        setUiLocale(u"en"_qs, QString());
        const QString english = getter();
        EXPECT_FALSE(hasHan(english)) << "no row: " << qPrintable(english);
        setUiLocale(u"zh-CN"_qs, QString());
        // Under zh-CN a getter returns its own key, which is what uiTextRow expects. Calling it in
        // another language would hand over a translation that matches no row.
        const QString key = getter();
        const auto row = uiTextRow(key);
        // Fatal, because the loop below dereferences the row. The first missing row ends the whole
        // test, so the names after it stay unchecked in that run, whereas the English check above
        // only records its failure and goes on.
        ASSERT_TRUE(row) << qPrintable(key);
        // A row may exist and still have a blank column, which would show the user an empty label;
        // each language's cell must hold something.
        for (const QString &cell : *row)
            EXPECT_FALSE(cell.isEmpty());
    }
}

TEST_F(UiTextTest, EnglishTextsAsCatalogued)
{
    const std::pair<QString, QString> cases[] = {
        {UiText::library(), u"Library"_qs},
        {UiText::statusGap(), u"No subtitles for this part yet"_qs},
        {UiText::subtitlesReady(), u"Subtitles"_qs},
        {UiText::subtitleSettings(), u"Subtitles"_qs},
        {UiText::wholeVideo(), u"Prepare full video subtitles"_qs},
        {UiText::off(), u"Off"_qs},
        {UiText::missingSource(), u"(No original text for this line)"_qs},
        // Nothing retries a failed window by itself: the text says when it is tried again.
        {UiText::statusFailed(),
         u"Subtitles for this part failed — they are tried again when playback comes back here or translation restarts"_qs},
        {UiText::resumedFrom(u"05:07"_qs), u"Resumed from 05:07"_qs},
        {UiText::audioEndedAt(125.9),
         u"No readable audio in this file from 02:05 on — it may be incomplete or damaged"_qs},
        {UiText::leadOfPlayback(u"2 min"_qs), u"2 min ahead of playback"_qs},
        {UiText::wholeVideoPercent(42), u"Full video 42%"_qs},
        {UiText::newVersion(u"1.2.0"_qs), u"Version 1.2.0 is available"_qs},
        {UiText::fixesLastFailure(u"1.2.0"_qs), u"Version\u00a01.2.0 fixes the translation error you just hit"_qs},
        {UiText::fixesMissingSubtitles(u"1.2.0"_qs), u"Version\u00a01.2.0 fixes some missing subtitles"_qs},
        {UiText::staleAccount(u"3 May"_qs), u"Can't connect right now — showing data from 3 May"_qs},
        {UiText::captionsHiddenHint(),
         u"Translation keeps running.\nTo stop it, press T to open the translation panel and turn off “AI subtitles”"_qs},
        {UiText::updateRequiredDetail(u"1.0"_qs, u"1.4"_qs),
         u"Version 1.0 is no longer supported. Please update to 1.4 or later."_qs},
        {UiText::updateRequiredDetail(u"1.0"_qs, QString()),
         u"Version 1.0 is no longer supported. Please update to the latest version."_qs},
        {UiText::leadBy(59), u"59 s ahead"_qs},
        {UiText::leadBy(119), u"1 min ahead"_qs},
        {UiText::segmentStatus(SegmentStatus::ready), u"Subtitles ready"_qs},
        {UiText::segmentStatus(SegmentStatus::pending), u"Generating subtitles…"_qs},
        {UiText::segmentStatus(SegmentStatus::none), u"No subtitles yet"_qs},
    };
    for (const auto &[actual, expected] : cases)
        EXPECT_EQ(actual, expected);
    // Only the opening words and the command are pinned, so the advice between them can be
    // reworded freely. The port number stands in both places, and a change of port has to reach
    // both.
    EXPECT_TRUE(UiText::loginPortInUse().startsWith(u"Sign-in needs local port 47823, but it is in use"_qs));
    // Says how to find the program holding the port on this system, not a tool of another one.
    EXPECT_TRUE(UiText::loginPortInUse().contains(u"ss -ltnp | grep 47823"_qs));
    EXPECT_FALSE(UiText::loginPortInUse().contains(u"Task Manager"_qs));
}

// A run left in the background stays listed under Translations on this platform: the notice
// sends the user there, by that section's name in every language.
TEST_F(UiTextTest, TheBackgroundRunNoticeNamesTheTranslationsSection)
{
    // Goes over the languages the program itself lists, so a newly added language is checked
    // without touching this test.
    for (const UiLanguage &language : uiLanguages()) {
        setUiLocale(QString::fromUtf16(language.code), QString());
        // Looks the section name up by its Chinese key in the same language as the notice. If a
        // translator renames the section in one language, the notice in that language must be
        // changed too. The text is streamed because a failed EXPECT_TRUE would otherwise not show
        // it.
        EXPECT_TRUE(UiText::wholeVideoContinuesInBackground().contains(vx::tr(u"翻译任务")))
            << UiText::wholeVideoContinuesInBackground().toStdString();
    }
}

// This text has just two wordings here, unlike the catalogue's one cell per language.
TEST_F(UiTextTest, TheMaintenanceTextIsChineseOnlyForChineseLanguages)
{
    // Traditional Chinese gets the very same Simplified sentence as zh-CN, not one of its own.
    for (const char16_t *code : {u"zh-CN", u"zh-TW"}) {
        setUiLocale(QString::fromUtf16(code), QString());
        EXPECT_EQ(UiText::maintenanceText(), u"服务正在维护，请稍后重试。"_qs);
    }
    // Japanese and German stand for the languages that are neither Chinese nor English: they get
    // the English sentence.
    for (const char16_t *code : {u"en", u"ja", u"de"}) {
        setUiLocale(QString::fromUtf16(code), QString());
        EXPECT_EQ(UiText::maintenanceText(), u"Maintenance in progress. Please try again later."_qs);
    }
}

// Pins the Chinese wording itself. Since that wording is also the lookup key, editing it in the
// code means editing the key of its catalogue row as well, or the other languages no longer find
// their translation.
TEST_F(UiTextTest, ChineseTextsAreTheKeys)
{
    // Replaces the English set by SetUp; TearDown undoes it.
    setUiLocale(u"zh-CN"_qs, QString());
    // The same value as in the English test: 119 / 60 gives 1 whole minute, so the rounding does
    // not depend on the language.
    EXPECT_EQ(UiText::leadBy(119), u"领先 1 分钟"_qs);
    EXPECT_EQ(UiText::wholeVideoPercent(7), u"整片 7%"_qs);
    EXPECT_EQ(UiText::statusFailed(), u"这段字幕生成失败；播放位置回到这里或重新开始翻译时会再试"_qs);
}

} // namespace
} // namespace vx
