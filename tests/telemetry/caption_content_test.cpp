/*
 * Checks with tables which texts count as bare interjections and when a window of captions has
 * real content. The window check runs on plain strings and on cues built from them, and both must
 * agree.
 */
#include "src/telemetry/caption_content.h"

#include <gtest/gtest.h>

#include <memory>

namespace vx {
namespace {

// Cues last one second each and follow on without gaps. Blank texts still get a cue, so skipping
// them is left to the code under test.
CueList cuesOf(const QStringList &texts)
{
    CueList cues;
    double start = 0;
    for (const QString &text : texts) {
        auto cue = std::make_shared<Cue>();
        cue->start = start;
        cue->end = start + 1;
        cue->text = text;
        cues.push_back(cue);
        start += 1;
    }
    return cues;
}

TEST(CaptionContent, InterjectionOnlyIgnoresMarksCaseAndSpacing)
{
    struct Case {
        const char *text;
        bool filler;
    };
    const Case cases[] = {
        {"yeah", true},       {"Yeah!", true},        {"  OK... ", true},    {"Got it!", true},
        {"gotit", true}, // the comparison form has no spaces on either side
        {"I see.", true},     {"はい。", true},       {"「うん」", true},    {"응!!", true},
        {"嗯…", true},        {"Oh ♪", true}, // a music symbol is a symbol, not a word
        {"yeah yeah", false}, {"I see you", false},   {"okayy", false},      {"", false},
        {"...", false},       {"Hello there", false}, {"はいどうぞ", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isInterjectionOnly(QString::fromUtf8(c.text)), c.filler) << c.text;
    // Pins the list's size, so an entry added or lost by accident is noticed.
    EXPECT_EQ(interjections().size(), 56);
}

TEST(CaptionContent, WindowNeedsThreeNonBlankCuesAndOneRealOne)
{
    struct Case {
        QStringList texts;
        bool content;
    };
    // Blank texts do not count: four texts with two blanks leave two, below the minimum of three.
    // Three interjections reach it but lack a real line.
    const Case cases[] = {
        {{"Yeah.", "Hmm?", "OK!"}, false},
        {{"Yeah.", "Where were you last night?", "OK!"}, true},
        {{"Where were you?", "At home."}, false},
        {{"Where were you?", "  ", "At home.", ""}, false},
        {{"Where were you?", " ", "At home.", "Really"}, true},
        {{"うん", "はい", "そう", "嗯"}, false},
        {{}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(windowHasContent(c.texts), c.content) << c.texts.join(QStringLiteral(" | ")).toStdString();
        EXPECT_EQ(windowHasContent(cuesOf(c.texts)), c.content) << c.texts.join(QStringLiteral(" | ")).toStdString();
    }
}

} // namespace
} // namespace vx
