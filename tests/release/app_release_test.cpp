/*
 * Checks the pure rules for reading and judging a release document, with no network, store or live
 * clock involved. JSON text goes through AppRelease::parse together with a context that says which
 * platform and kind of install is asking. The resulting AppRelease is then handed to free
 * functions that compare versions, grade an update and pick announcements. The time is passed in
 * as a number, so the expiry and snooze limits can be hit to the millisecond. Two outcomes are
 * kept apart throughout: a refused document, and an accepted one from which a bad piece was
 * dropped.
 */
#include "src/release/app_release.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;

namespace {

// Malformed JSON throws here, so a typo in a test document fails the test instead of passing for a
// refusal by the parser.
OrderedJson doc(const std::string &text)
{
    return OrderedJson::parse(text);
}

// The two contexts differ just in the flag that marks a zip install. The origin is the one that
// zip download addresses are held against.
const ReleaseContext kStore{QStringLiteral("windows"), false, QStringLiteral("https://svc.example")};
const ReleaseContext kZip{QStringLiteral("windows"), true, QStringLiteral("https://svc.example")};

// For documents that must be accepted. A refusal throws, because a helper that returns a value
// cannot use ASSERT, and the exception ends the test. Tests that expect a refusal call
// AppRelease::parse themselves.
AppRelease parsed(const std::string &text, const ReleaseContext &context = kStore)
{
    std::optional<AppRelease> release = AppRelease::parse(doc(text), context);
    if (!release)
        throw std::runtime_error("document refused");
    return *release;
}

} // namespace

TEST(CompareVersions, Table)
{
    struct Case {
        const char *a;
        const char *b;
        int expected;
    } cases[] = {
        {"1.2", "1.2.0", 0},       {"1.2.3+77", "1.2.3", 0}, {"1.10.0", "1.9.9", 1},
        {"1.2.3.4", "1.2.3.0", 0}, {"1.x.0", "1.0.0", 0},    {"1.4.2", "1.5.0", -1},
        {"", "0.0.0", 0},          {"2", "10", -1},          {"1.2.3.9", "1.2.4", -1},
        // Pieces of any length, past 32 and 64 bits.
        {"1.2147483648.0", "1.2147483647.0", 1},
        {"1.99999999999999999999.0", "1.99999999999999999998.0", 1},
        {"1.0099999999999999999999.0", "1.99999999999999999999.0", 0},
        {"1.100000000000000000000.0", "1.99999999999999999999.0", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the sides must flip the sign, and equal rows must stay 0 both ways; an ordering
        // that broke this could offer an update in both directions.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(UpdateNeed, FromThePlatformRelease)
{
    const PlatformRelease release{"1.6.0", QStringLiteral("1.5.0"), "https://svc.example/app/download/x.zip"};
    // 1.4.0 is below the minimum 1.5.0, so the update is required. Without a minimum the same
    // version gets an optional one, and at the latest version there is nothing to do.
    EXPECT_EQ(updateNeed("1.4.0", release), UpdateNeed::required);
    EXPECT_EQ(updateNeed("1.4.0", PlatformRelease{"1.6.0", std::nullopt, release.url}), UpdateNeed::optional);
    EXPECT_EQ(updateNeed("1.6.0", release), UpdateNeed::none);
    EXPECT_EQ(updateNeed("1.4.0", std::nullopt), UpdateNeed::none);
}

TEST(AppRelease, PlatformReleaseNeedsAnHttpsAddress)
{
    // In these two cases parsed() does not throw: an http address or a numeric "latest" costs the
    // platform release, not the document.
    EXPECT_FALSE(parsed(R"({"app":{"windows":{"latest":"2.0.0","url":"http://svc.example/x"}}})").platformRelease);
    EXPECT_FALSE(parsed(R"({"app":{"windows":{"latest":2,"url":"https://svc.example/x"}}})").platformRelease);
    // A null "min" reads as no minimum, unlike the number in the next test, which refuses
    // everything.
    const AppRelease release
        = parsed(R"({"app":{"windows":{"latest":"2.0.0","url":"https://svc.example/x","min":null}}})");
    EXPECT_EQ(release.platformRelease, (PlatformRelease{"2.0.0", std::nullopt, "https://svc.example/x"}));
    // Only the named platform counts.
    EXPECT_FALSE(parsed(R"({"app":{"ios":{"latest":"2.0.0","url":"https://svc.example/x"}}})").platformRelease);
}

TEST(AppRelease, StrictTypesRefuseTheWholeDocument)
{
    // Wrongly typed version limits are the strict part. Ignoring a bad "min" would turn a required
    // update into an optional one, and ignoring a bad "minVer" or "maxVer" would show an
    // announcement to versions it excludes.
    for (const char *text : {
             R"({"app":{"windows":{"latest":"2.0.0","url":"https://a.example/x","min":150}}})",
             R"({"app":{"announcements":[{"id":"a","text":{"en":"x"},"minVer":1}]}})",
             R"({"app":{"announcements":[{"id":"a","text":{"en":"x"},"maxVer":[]}]}})",
         }) {
        EXPECT_FALSE(AppRelease::parse(doc(text), kStore)) << text;
    }
    // An announcement that is not taken is not checked.
    EXPECT_TRUE(AppRelease::parse(doc(R"({"app":{"announcements":[{"id":1,"text":{"en":"x"},"minVer":1}]}})"), kStore));
}

TEST(AppRelease, ZipReleaseOnlyFromTheServicesHttpsDownloadPath)
{
    // Puts the zip object inside a store release of 1.9.0, so the resulting version tells which of
    // the two was used: 2.0.0 for the zip, 1.9.0 for the fallback.
    const auto withZip = [](const std::string &zip) {
        return R"({"app":{"windows":{"latest":"1.9.0","url":"https://svc.example/store","min":"1.0.0","zip":)" + zip
            + "}}}";
    };
    const std::string good = R"({"latest":"2.0.0","url":"https://svc.example/app/download/v2.zip"})";
    const AppRelease zip = parsed(withZip(good), kZip);
    // The zip object has no minimum of its own; the 1.0.0 comes from the store release around it.
    EXPECT_EQ(zip.platformRelease,
              (PlatformRelease{"2.0.0", QStringLiteral("1.0.0"), "https://svc.example/app/download/v2.zip"}));
    // A store install ignores it.
    EXPECT_EQ(parsed(withZip(good), kStore).platformRelease->latest, "1.9.0");
    struct Case {
        const char *name;
        std::string zip;
    } refused[] = {
        {"elsewhere", R"({"latest":"2.0.0","url":"https://other.example/app/download/v2.zip"})"},
        {"loopback page", R"({"latest":"2.0.0","url":"http://127.0.0.1:8080/app/download/v2.zip"})"},
        {"origin prefix of a longer host",
         R"({"latest":"2.0.0","url":"https://svc.example.evil.example/app/download/v2.zip"})"},
        {"latest not three parts", R"({"latest":"2.0","url":"https://svc.example/app/download/v2.zip"})"},
        {"latest part too long", R"({"latest":"2.0.123456","url":"https://svc.example/app/download/v2.zip"})"},
    };
    // A refused zip does not leave the user without a release: the store entry takes its place.
    for (const Case &c : refused)
        EXPECT_EQ(parsed(withZip(c.zip), kZip).platformRelease->latest, "1.9.0") << c.name;
    // A plain-http service origin (a local test service) never yields a zip release.
    const ReleaseContext local{QStringLiteral("windows"), true, QStringLiteral("http://127.0.0.1:8080")};
    // Scheme, host, port and path all agree with the service origin here, so plain http is the one
    // reason left to refuse.
    EXPECT_EQ(parsed(withZip(R"({"latest":"2.0.0","url":"http://127.0.0.1:8080/app/download/v2.zip"})"), local)
                  .platformRelease->latest,
              "1.9.0");
}

TEST(AppRelease, LaneCountAndWatchPrefetch)
{
    // Each setting falls back by itself: a bad lane count gives 1, and a bad prefetch gives none,
    // while the document stays accepted. 2.0 fails because the count has to be a JSON integer, and
    // the extra "x" fails because unknown members are refused.
    struct Case {
        const char *document;
        int lanes;
        bool prefetch;
    } cases[] = {
        {R"({})", 1, false},
        {R"({"wholeVideo":{"concurrency":3},"watchPrefetch":{"maxLeadSec":25,"marginSec":5}})", 3, true},
        {R"({"wholeVideo":{"concurrency":5}})", 1, false},
        {R"({"wholeVideo":{"concurrency":2.0}})", 1, false},
        {R"({"wholeVideo":{"concurrency":2,"x":1}})", 1, false},
        {R"({"watchPrefetch":{"maxLeadSec":25}})", 1, false},
        {R"({"watchPrefetch":{"maxLeadSec":31,"marginSec":5}})", 1, false},
    };
    for (const Case &c : cases) {
        const AppRelease release = parsed(c.document);
        EXPECT_EQ(release.laneCount, c.lanes) << c.document;
        EXPECT_EQ(release.watchPrefetch.has_value(), c.prefetch) << c.document;
    }
}

TEST(AppRelease, AnnouncementsAndTheirTexts)
{
    const AppRelease release = parsed(R"({"app":{"announcements":[
        {"id":"a","text":{"zh":"zh text","en":"en text"},"platforms":["windows"],"actionUrl":"http://x.example"},
        {"id":"b","text":{"ja":"ja text"},"platforms":["windows",3],"actionUrl":"https://x.example","display":"always"},
        {"id":"c","text":{}},
        {"id":"d","text":{"en":5},"endAt":"2030-01-01T00:00:00Z"},
        "not an object"],
        "notes":{"en":"notes","de":true}}})");
    // Five entries go in and three come out: "c" has no text and the last is not an object. Index
    // 2 below is therefore "d".
    ASSERT_EQ(release.announcements.size(), 3u);
    const Announcement &a = release.announcements[0];
    // A language with a script tag falls back to its base language, so zh-Hant finds zh.
    EXPECT_EQ(a.textFor("zh-Hant"), "zh text");
    EXPECT_EQ(a.textFor("fr"), "en text");
    // An action address that is not https is dropped, and the announcement stays without it.
    EXPECT_FALSE(a.actionUrl);
    EXPECT_TRUE(a.onceOnly);
    const Announcement &b = release.announcements[1];
    // With neither the asked language nor English present, a text in another language is better
    // than none.
    EXPECT_EQ(b.textFor("zh-Hant"), "ja text");
    EXPECT_EQ(b.platforms, (QStringList{"windows", "3"}));
    EXPECT_FALSE(b.onceOnly);
    const Announcement &d = release.announcements[2];
    // No "platforms" member means the mobile platforms, so an announcement for Windows has to name
    // it.
    EXPECT_EQ(d.platforms, (QStringList{"ios", "android"}));
    // Scalars are turned into text, here 5 into "5" and in the notes below true into "true".
    EXPECT_EQ(d.textFor("en"), "5");
    EXPECT_EQ(d.endMs, QDateTime::fromString("2030-01-01T00:00:00Z", Qt::ISODate).toMSecsSinceEpoch());
    EXPECT_EQ(release.notes, (LanguageTexts{{"en", "notes"}, {"de", "true"}}));
    EXPECT_EQ(Announcement{}.textFor("en"), "");
}

TEST(DueAnnouncements, SkipRules)
{
    // Exactly the end time of "ended" and one second before that of "running", which shows that an
    // announcement is over at its end time, not after it.
    const int64_t now = QDateTime::fromString("2026-06-01T00:00:00Z", Qt::ISODate).toMSecsSinceEpoch();
    const AppRelease release = parsed(R"({"app":{"announcements":[
        {"id":"mobile","text":{"en":"x"}},
        {"id":"old","text":{"en":"x"},"platforms":["windows"],"maxVer":"1.4.9"},
        {"id":"new","text":{"en":"x"},"platforms":["windows"],"minVer":"1.5.1"},
        {"id":"ended","text":{"en":"x"},"platforms":["windows"],"endAt":"2026-06-01T00:00:00Z"},
        {"id":"running","text":{"en":"x"},"platforms":["windows"],"endAt":"2026-06-01T00:00:01Z","minVer":"1.5.0","maxVer":"1.5.0"},
        {"id":"seen","text":{"en":"x"},"platforms":["windows"]},
        {"id":"always","text":{"en":"x"},"platforms":["windows"],"display":"always"}]}})");
    std::vector<QString> ids;
    // "always" is in the seen list as well and still comes back, because its display mode
    // overrides that list. "running" has 1.5.0 as both limits, so both are inclusive.
    for (const Announcement &a : dueAnnouncements(release, now, "windows", {"seen", "always"}, "1.5.0"))
        ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<QString>{"running", "always"}));
}

TEST(OptionalPrompt, ThreePromptsPerVersion)
{
    const int64_t day0 = 1'800'000'000'000;
    OptionalPromptState state;
    ASSERT_TRUE(optionalPromptDue(state, "2.0.0", day0));
    state = afterOptionalPrompt(state, "2.0.0", day0);
    // The first prompt snoozes the version for three days.
    EXPECT_EQ(state, (OptionalPromptState{QStringLiteral("2.0.0"), 1, day0 + 3 * kDayMs}));
    EXPECT_FALSE(optionalPromptDue(state, "2.0.0", day0 + 2 * kDayMs));
    ASSERT_TRUE(optionalPromptDue(state, "2.0.0", day0 + 3 * kDayMs));
    state = afterOptionalPrompt(state, "2.0.0", day0 + 3 * kDayMs);
    // The second snooze is seven days, counted from the second prompt: 3 + 7 = 10.
    EXPECT_EQ(state.snoozeUntilMs, day0 + 10 * kDayMs);
    // One millisecond early is still too early, while the moment itself counts as due.
    EXPECT_FALSE(optionalPromptDue(state, "2.0.0", day0 + 10 * kDayMs - 1));
    ASSERT_TRUE(optionalPromptDue(state, "2.0.0", day0 + 10 * kDayMs));
    state = afterOptionalPrompt(state, "2.0.0", day0 + 10 * kDayMs);
    // After the third prompt there is no snooze time left to wait for. The count of 3 is what
    // keeps the version silent from then on.
    EXPECT_EQ(state, (OptionalPromptState{QStringLiteral("2.0.0"), 3, std::nullopt}));
    EXPECT_FALSE(optionalPromptDue(state, "2.0.0", day0 + 1000 * kDayMs));
    // A newer release starts a new series at once.
    EXPECT_TRUE(optionalPromptDue(state, "2.0.1", day0 + 10 * kDayMs));
    // The count belongs to a version, so a different one starts again at 1 and does not inherit
    // the 3.
    EXPECT_EQ(afterOptionalPrompt(state, "2.0.1", day0).count, 1);
}
