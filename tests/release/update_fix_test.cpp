/*
 * Follows an update fix from parsing to display. A JSON list becomes UpdateFix values,
 * failureUpdateFix picks the one that suits a failure and the published release, and FailureFixes
 * holds the pick until a window takes it. The last stage needs an order of calls: a lookup must be
 * set before a failure can match, and a fix is taken before it is marked as shown. Time comes from
 * a fake clock, so expiry is tested without waiting.
 */
#include "src/release/update_fix.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;

namespace {

OrderedJson doc(const std::string &text)
{
    return OrderedJson::parse(text);
}

// An omitted source or reason stays an absent value, not an empty string; key() spells it as null.
UpdateFix fix(const char *code, const char *fixedIn, std::optional<QString> source = std::nullopt,
              std::optional<QString> reason = std::nullopt)
{
    return UpdateFix{code, fixedIn, std::move(source), std::move(reason)};
}

} // namespace

TEST(UpdateFix, ParseListDropsInvalidFixes)
{
    // A bad entry is dropped alone and the rest keep their order. The rejected ones have a
    // two-part version, an extra member, a capital in the code or reason, the source "web", or are
    // no object at all. An explicit null equals an omitted member.
    const std::vector<UpdateFix> fixes = UpdateFix::parseList(doc(R"([
        {"code":"audio_timeout","fixedIn":"1.5.0"},
        {"code":"audio_timeout","fixedIn":"1.5"},
        {"code":"audio_timeout","fixedIn":"1.5.0","extra":1},
        {"code":"Audio","fixedIn":"1.5.0"},
        {"code":"a","fixedIn":"1.5.0","source":"web"},
        {"code":"a","fixedIn":"1.5.0","reason":"Bad"},
        {"code":"b","fixedIn":"10.0.1","source":"local","reason":"disk_full"},
        {"code":"c","fixedIn":"1.0.0","source":null,"reason":null},
        7])"));
    EXPECT_EQ(fixes,
              (std::vector<UpdateFix>{fix("audio_timeout", "1.5.0"), fix("b", "10.0.1", "local", "disk_full"),
                                      fix("c", "1.0.0")}));
    EXPECT_TRUE(UpdateFix::parseList(doc("{}")).empty());
    EXPECT_EQ(fix("b", "1.0.0", "local").key(), "b|local|null|1.0.0");
}

TEST(FailureUpdateFix, OfferedOnlyWhenAffectedAndPublished)
{
    const std::vector<UpdateFix> fixes{fix("audio_timeout", "1.5.0")};
    EXPECT_TRUE(failureUpdateFix(fixes, "audio_timeout", "1.4.2", QStringLiteral("1.5.0"), {}, {}));
    // The published 1.4.9 is older than the fixing 1.5.0, so updating would not help.
    EXPECT_FALSE(failureUpdateFix(fixes, "audio_timeout", "1.4.2", QStringLiteral("1.4.9"), {}, {}));
    // The running 1.5.0 already contains the fix, even though 1.6.0 is out.
    EXPECT_FALSE(failureUpdateFix(fixes, "audio_timeout", "1.5.0", QStringLiteral("1.6.0"), {}, {}));
    EXPECT_FALSE(failureUpdateFix(fixes, "audio_timeout", "1.4.2", std::nullopt, {}, {}));

    // The last two arguments are the failure's reason and then its source. A field set in a fix
    // must match; an absent one matches anything, so the second entry accepts "web_page".
    const std::vector<UpdateFix> sourced{fix("x", "2.0.0", "local"), fix("x", "2.0.0", std::nullopt, "slow")};
    EXPECT_FALSE(failureUpdateFix({sourced[0]}, "x", "1.0.0", QStringLiteral("2.0.0"), {}, QStringLiteral("web_page")));
    EXPECT_EQ(failureUpdateFix(sourced, "x", "1.0.0", QStringLiteral("2.0.0"), QStringLiteral("slow"),
                               QStringLiteral("web_page")),
              sourced[1]);
    // Both entries match now. The expected one comes first in the list and is also the one naming
    // a source.
    EXPECT_EQ(failureUpdateFix(sourced, "x", "1.0.0", QStringLiteral("2.0.0"), QStringLiteral("slow"),
                               QStringLiteral("local")),
              sourced[0]);
}

TEST(FailureFixes, PendingFixIsTakenOnceWithinThreeSeconds)
{
    test::FakeClock clock;
    FailureFixes fixes(clock);
    int notified = 0;
    QObject::connect(&fixes, &ChangeNotifier::changed, [&] { ++notified; });
    fixes.failed(false, "audio_timeout", QStringLiteral("local"));
    EXPECT_EQ(notified, 0); // no lookup yet

    fixes.setLookup([](const QString &code, const std::optional<QString> &, const std::optional<QString> &) {
        return code == "audio_timeout" ? std::optional(fix("audio_timeout", "1.5.0")) : std::nullopt;
    });
    fixes.failed(false, "other", QStringLiteral("local"));
    EXPECT_EQ(notified, 0);

    fixes.failed(false, "audio_timeout", QStringLiteral("local"));
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(fixes.take({"local", "app_player"}, true)); // a preparation failure is not a window's
    EXPECT_FALSE(fixes.take({"app_player"}, false));
    // Past the three-second limit, so even the matching source list gets nothing.
    clock.advance(3500);
    EXPECT_FALSE(fixes.take({"local", "app_player"}, false));

    fixes.failed(false, "audio_timeout", QStringLiteral("local"));
    clock.advance(2000);
    const std::optional<PendingFix> taken = fixes.take({"local", "app_player"}, false);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->fix, fix("audio_timeout", "1.5.0"));
    EXPECT_FALSE(fixes.take({"local", "app_player"}, false));

    // Once shown, the fix is not offered again in this run.
    fixes.shown(taken->fix);
    // The fix was shown for the other kind of failure, yet it stays suppressed: what counts is the
    // fix, not the flag.
    fixes.failed(true, "audio_timeout", QStringLiteral("local"));
    EXPECT_FALSE(fixes.pending());
    EXPECT_EQ(notified, 2);
}
