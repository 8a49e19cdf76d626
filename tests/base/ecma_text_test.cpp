#include "base/ecma_text.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// Both ends, each end alone, and the white space class they trim: the byte order mark and the
// narrow no-break space count, U+0085 and U+200B do not.
TEST(EcmaText, TrimsScriptEngineWhiteSpace)
{
    struct Case {
        const char *name;
        QString text;
        QString both;
        QString left;
        QString right;
    };
    const Case cases[] = {
        {"empty", u""_qs, u""_qs, u""_qs, u""_qs},
        {"only space", u" \t\n\u3000"_qs, u""_qs, u""_qs, u""_qs},
        {"ascii blanks", u"  a b \r\n"_qs, u"a b"_qs, u"a b \r\n"_qs, u"  a b"_qs},
        {"bom and nbsp", u"\uFEFF\u00A0x\u202F"_qs, u"x"_qs, u"x\u202F"_qs, u"\uFEFF\u00A0x"_qs},
        {"line separators", u"\u2028x\u2029"_qs, u"x"_qs, u"x\u2029"_qs, u"\u2028x"_qs},
        {"next line stays", u"\u0085x\u0085"_qs, u"\u0085x\u0085"_qs, u"\u0085x\u0085"_qs, u"\u0085x\u0085"_qs},
        {"zero width stays", u"\u200Bx"_qs, u"\u200Bx"_qs, u"\u200Bx"_qs, u"\u200Bx"_qs},
        {"astral kept whole", u" \U0001F600 "_qs, u"\U0001F600"_qs, u"\U0001F600 "_qs, u" \U0001F600"_qs},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ecma::trimmed(c.text).toString(), c.both) << c.name;
        EXPECT_EQ(ecma::trimmedLeft(c.text).toString(), c.left) << c.name;
        EXPECT_EQ(ecma::trimmedRight(c.text).toString(), c.right) << c.name;
        EXPECT_EQ(ecma::isBlank(c.text), c.both.isEmpty()) << c.name;
    }
}

TEST(EcmaText, CodePointsOutsideTheBasicPlaneAreNeverSpace)
{
    EXPECT_TRUE(ecma::isSpace(char32_t(0x3000)));
    EXPECT_TRUE(ecma::isSpace(char32_t(0xFEFF)));
    EXPECT_FALSE(ecma::isSpace(char32_t(0x85)));
    // Truncating to 16 bits would read U+12000 as a blank (U+2000).
    EXPECT_FALSE(ecma::isSpace(char32_t(0x12000)));
    EXPECT_FALSE(ecma::isSpace(char32_t(0x1FEFF)));
}

} // namespace
} // namespace vx
