/*
 * Checks how a page address and a duration become one private media id, how a random viewing key
 * becomes another, and when declared durations confirm a measured one. The address is normalised
 * and the seconds are rounded before hashing, so the tests vary one input at a time and compare
 * whole ids. The tests share no state and can run in any order.
 */
#include "src/web/page_identity.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace vx;

TEST(PageIdentity, OnePageOneIdWhateverTheAddressSays)
{
    const QString expected = QStringLiteral("private-page:page-identity-v1:sha256:"
                                            "0a8a3e0488c34afd27d8ee0f7d7844fec2c8f0bdd5b0934c1a77adf0fcd551fd");
    // Worked out apart from this code: SHA-256 of
    // "page-identity-v1\nbigvideo.example/watch?v=abcdefghijk\n600".
    const char *sameVideo[] = {
        "https://www.bigvideo.example/watch?v=abcdefghijk",
        "https://m.bigvideo.example/watch?v=abcdefghijk",
        "http://bigvideo.example/watch/?v=abcdefghijk",
        "https://bigvideo.example/watch//?utm_source=x&v=abcdefghijk&fbclid=9&t=30",
        "https://WWW.BigVideo.Example:8443/watch?v=abcdefghijk#comments",
        "https://user@bigvideo.example/watch?v=abcdefghijk&si=share",
    };
    // 599.5 and 600.49 both round to the 600 in the hashed text. Scheme, user, port, www or m
    // label, trailing slashes, fragment and the sharing parameters must all drop out, leaving v as
    // the one pair that counts.
    for (const char *address : sameVideo) {
        EXPECT_EQ(pageMediaId(QString::fromUtf8(address), 600), expected) << address;
        EXPECT_EQ(pageMediaId(QString::fromUtf8(address), 599.5), expected) << address;
        EXPECT_EQ(pageMediaId(QString::fromUtf8(address), 600.49), expected) << address;
    }
    // Order of pairs does not matter; a different value, path or host does.
    EXPECT_EQ(pageMediaId(u"https://e.example/v?b=2&a=1"_qs, 60), pageMediaId(u"https://e.example/v?a=1&b=2"_qs, 60));
    // Seven addresses must give seven ids: a repeated a=1 is not folded into one, and a bare plus
    // stays distinct from an encoded one.
    std::set<QString> distinct;
    for (const char *address : {"https://e.example/v?a=1", "https://e.example/v?a=2", "https://e.example/w?a=1",
                                "https://f.example/v?a=1", "https://e.example/v?a=1&a=1", "https://e.example/v?a=a+b",
                                "https://e.example/v?a=a%2Bb"})
        distinct.insert(pageMediaId(QString::fromUtf8(address), 60).value_or(QString()));
    EXPECT_EQ(distinct.size(), 7u);
}

TEST(PageIdentity, DurationRoundsHalfAwayFromZero)
{
    const QString page = QStringLiteral("https://e.example/v");
    EXPECT_EQ(pageMediaId(page, 1799.5), pageMediaId(page, 1800.4));
    // 1800.5 tells this rule from rounding half to even, which would give 1800 and so the same id
    // as 1800.4.
    EXPECT_NE(pageMediaId(page, 1800.5), pageMediaId(page, 1800.4));
    EXPECT_EQ(pageMediaId(page, 1800.5), pageMediaId(page, 1801));
    EXPECT_EQ(pageMediaId(page, 0.5), pageMediaId(page, 1)); // the shortest clip still has an id
}

TEST(PageIdentity, NoIdWithoutANormalFormOrADuration)
{
    const double none[] = {0, -1, std::nan(""), INFINITY};
    for (const double seconds : none)
        EXPECT_FALSE(pageMediaId(u"https://e.example/v"_qs, seconds)) << seconds;
    for (const char *address : {"ftp://e.example/v", "file:///home/a.mp4", "blob:https://e.example/1", "", "::"})
        EXPECT_FALSE(pageMediaId(QString::fromUtf8(address), 60)) << address;
}

TEST(PageIdentity, ViewingIdentityAndKey)
{
    // The page-view-v1 label in place of page-identity-v1 keeps these ids apart from those built
    // on an address.
    EXPECT_EQ(viewingPageMediaId(u"00112233445566778899aabbccddeeff"_qs),
              u"private-page:page-view-v1:sha256:90b40d7995c181e51e242a895440fc3ab86e19190b67db4835ccadfac41a45b0"_qs);
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));
    std::set<QString> keys;
    for (int i = 0; i < 64; ++i) {
        const QString key = newViewingKey();
        EXPECT_TRUE(form.match(key).hasMatch()) << key.toStdString();
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 64u);
}

TEST(PageIdentity, DeclaredDurationsConfirm)
{
    struct Case {
        std::vector<double> declared;
        double seconds;
        bool confirmed;
    };
    // One close value is enough: 600.8 is 0.8 from 600 and passes beside the unrelated 120, while
    // 601.2 is 1.2 away and fails. A NaN in the list is passed over, but a zero, NaN or infinite
    // measured length is not confirmed.
    const Case cases[] = {
        {{120.0, 600.8}, 600.0, true},
        {{120.0, 601.2}, 600.0, false},
        {{599.0}, 600.0, true}, // the tolerance itself is inside
        {{}, 600.0, false},
        {{600.0}, 0, false},
        {{std::nan("")}, std::nan(""), false},
        {{600.0}, INFINITY, false},
        {{std::nan(""), 600.0}, 600.0, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pageDurationConfirmed(c.declared, c.seconds, 1.0), c.confirmed) << c.seconds;
}
