// The texts that describe a live session's current window: the chip, the status line over the
// video and the seek bar's window status, by phase and stop code.
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/translate/translation_session.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// Checks how a window's phase and stop code turn into text, and which of the two wins. The fixture
// saves the process-wide interface locale, switches to English so that literal texts can be
// compared, and puts the saved locale back after each test. Both tests end by switching to a
// Chinese locale, which shows that the texts are chosen at the time of the call.
class TranslateTextsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _saved = currentUiLocale();
        setUiLocale(u"en"_qs, QString());
    }
    void TearDown() override { setUiLocale(_saved, QString()); }

private:
    QString _saved;
};

TEST_F(TranslateTextsTest, CaptionStatusByPhaseAndCode)
{
    using P = WindowPhase;
    // Spelled out so that the English wording itself is checked; the other rows compare with
    // whatever UiText returns.
    const QString maintenance = u"Maintenance in progress. Please try again later."_qs;
    // A ready window with no code has no status at all. The codes for maintenance, a missing file
    // and an unavailable source replace the phase's text and set the first flag, even when the
    // phase is ready or absent; http_500 does not, so a gap keeps its own text. The last flag is
    // set for noSpeech and gap.
    struct Case {
        std::optional<P> phase;
        std::optional<QString> code;
        std::optional<CaptionStatus> expected;
    } cases[] = {
        {std::nullopt, std::nullopt, CaptionStatus{false, UiText::statusTranslating(), false}},
        {P::lookup, std::nullopt, CaptionStatus{false, UiText::statusTranslating(), false}},
        {P::extracting, std::nullopt, CaptionStatus{false, UiText::statusExtracting(), false}},
        {P::submitting, std::nullopt, CaptionStatus{false, UiText::statusUploading(), false}},
        {P::waiting, std::nullopt, CaptionStatus{false, UiText::statusRecognizing(), false}},
        {P::ready, std::nullopt, std::nullopt},
        {P::noSpeech, std::nullopt, CaptionStatus{false, UiText::statusNoSpeech(), true}},
        {P::gap, std::nullopt, CaptionStatus{false, UiText::statusGap(), true}},
        {P::failed, std::nullopt, CaptionStatus{true, UiText::statusFailed(), false}},
        {P::ready, u"maintenance"_qs, CaptionStatus{true, maintenance, false}},
        {P::waiting, u"local_file_missing"_qs, CaptionStatus{true, UiText::localFileMissing(), false}},
        {std::nullopt, u"local_source_unavailable"_qs, CaptionStatus{true, UiText::localSourceUnavailable(), false}},
        {P::gap, u"http_500"_qs, CaptionStatus{false, UiText::statusGap(), true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code.value_or(u"-"_qs).toStdString());
        EXPECT_EQ(UiText::captionStatus(c.phase, c.code), c.expected);
    }
    // A zh-TW locale is given the text in simplified characters.
    setUiLocale(u"zh-TW"_qs, QString());
    EXPECT_EQ(UiText::captionStatus(P::lookup, u"maintenance"_qs)->text, u"服务正在维护，请稍后重试。"_qs);
}

TEST_F(TranslateTextsTest, WindowStatusAndChip)
{
    using P = WindowPhase;
    // Windows count from zero but parts from one, so index 2 reads as Part 3.
    EXPECT_EQ(UiText::windowStatus(0, P::lookup, std::nullopt), u"Part 1 · Checking"_qs);
    EXPECT_EQ(UiText::windowStatus(2, P::extracting, std::nullopt), u"Part 3 · Reading audio"_qs);
    EXPECT_EQ(UiText::windowStatus(2, P::waiting, std::nullopt), u"Part 3 · Recognising"_qs);
    EXPECT_EQ(UiText::windowStatus(2, P::ready, std::nullopt), u"Part 3 · Subtitles ready"_qs);
    EXPECT_EQ(UiText::windowStatus(2, P::failed, std::nullopt), u"Part 3 · Error"_qs);
    // A stop code takes the place of the phase text here too, though maintenance is worded
    // differently from the caption status.
    EXPECT_EQ(UiText::windowStatus(4, P::ready, u"local_file_missing"_qs),
              u"Part 5 · "_qs + UiText::localFileMissing());
    EXPECT_EQ(UiText::windowStatus(4, P::gap, u"maintenance"_qs), u"Part 5 · Auto-translation paused (maintenance)"_qs);

    // No phase yet and a phase still in progress share one chip text.
    EXPECT_EQ(UiText::chip(std::nullopt), UiText::translating());
    EXPECT_EQ(UiText::chip(P::submitting), UiText::translating());
    EXPECT_EQ(UiText::chip(P::ready), u"Subtitles"_qs);
    EXPECT_EQ(UiText::chip(P::noSpeech), u"No speech"_qs);
    EXPECT_EQ(UiText::chip(P::gap), u"No subtitles for this part yet"_qs);
    EXPECT_EQ(UiText::chip(P::failed), u"Translation error"_qs);

    setUiLocale(u"zh-CN"_qs, QString());
    EXPECT_EQ(UiText::windowStatus(0, P::noSpeech, std::nullopt), u"第 1 段 · 无人声"_qs);
}

} // namespace
} // namespace vx
