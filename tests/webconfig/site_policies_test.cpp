/*
 * Checks the parsers that turn delivered JSON into site, playback, ad and home page settings, and
 * the objects that hold some of the results. The parsers differ in how they treat a bad value:
 * some refuse the whole document, some return a complete default, and others replace just the
 * field concerned, so each test pins the rule of its own parser. Most tests run a table of small
 * documents through one parse function. The home site and clip sharing tests also follow a value
 * into its holder, counting change notifications, and the former goes on through the preferences
 * cache and back.
 */
#include "src/store/preferences_store.h"
#include "src/webconfig/ad_rules.h"
#include "src/webconfig/home_sites.h"
#include "src/webconfig/site_adapt_policy.h"
#include "src/webconfig/site_switches.h"
#include "src/webconfig/web_speed_policy.h"

#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;

namespace {

// Text that is not JSON throws here, before the parser under test is reached, so the tables hold
// well-formed JSON that is wrong only in content.
OrderedJson doc(const std::string &text)
{
    return OrderedJson::parse(text);
}

// One valid site entry; each case below breaks one thing in it.
// Counts the notifications of a change-notifying object.
struct ChangeCount {
    // The lambda keeps this object's address and the connection lasts as long as the notifier. A
    // counter must therefore not be moved, and the notifier must not emit once the counter is
    // gone; declaring it after the notifier, next to its use, keeps to that.
    explicit ChangeCount(ChangeNotifier &notifier)
    {
        QObject::connect(&notifier, &ChangeNotifier::changed, [this] { ++n; });
    }
    int count() const { return n; }
    int n = 0;
};

// The extra text is spliced in after the host member, so it must be empty or start with a comma.
// An empty one gives {"sites":[{"host":"v.example"}]}.
std::string siteWith(const std::string &extra)
{
    return R"({"sites":[{"host":"v.example")" + extra + "}]}";
}

} // namespace

TEST(SiteAdaptPolicy, BuiltInDefaultsParseWithTheirFourSites)
{
    const SiteAdaptPolicy &policy = SiteAdaptPolicy::defaults();
    // Fatal on purpose, because the lines below index up to sites[3] and would read past the end
    // of a shorter list.
    ASSERT_EQ(policy.sites.size(), 4u);
    const SiteAdaptRule &dedicated = policy.sites[0];
    EXPECT_EQ(dedicated.host, builtInSiteDomain("bilibili"));
    EXPECT_EQ(dedicated.redirects.size(), 3u);
    // The fit part is optional, so its presence must be established before it is dereferenced.
    ASSERT_TRUE(dedicated.fit);
    EXPECT_EQ(dedicated.fit->viewportWidth, 700);
    EXPECT_EQ(dedicated.fit->rules.size(), 10u);
    EXPECT_EQ(policy.sites[1].host, builtInSiteDomain("x"));
    EXPECT_EQ(policy.sites[1].ios, SiteUserAgent::safari);
    EXPECT_EQ(policy.sites[2].host, builtInSiteDomain("xFormer"));
    EXPECT_EQ(policy.sites[3].redirects[0].query, (TextPairs{{"l", "1"}}));
    EXPECT_EQ(policy.youtubePlayer, SiteAdaptPolicy::defaultYoutubePlayer());
    EXPECT_FALSE(policy.fullscreenButtons);
    EXPECT_TRUE(policy.adHosts.add.isEmpty());
}

TEST(SiteAdaptPolicy, OneBadValueRejectsTheWholeDocument)
{
    // Made of plain letters, so nothing but its length of 201 gives a reason to refuse it.
    const std::string longSelector(201, 'a');
    // A redirect may point at its own host only if it adds a query, and then dropFirst may not
    // appear at all, not even as false. Redirect targets must stay on the entry's site. The
    // viewport width must be a JSON integer: 320 passes, while 319, 1601 and 320.0 fail. An empty
    // query object is refused, yet empty lists of fit rules and ad hosts are allowed.
    struct Case {
        std::string name;
        std::string document;
        bool accepted;
    } cases[] = {
        {"minimal", siteWith(""), true},
        {"redirect to itself without query",
         siteWith(R"(,"redirects":[{"from":"v.example","to":"v.example","paths":["a"]}])"), false},
        {"redirect to itself with query",
         siteWith(R"(,"redirects":[{"from":"v.example","to":"v.example","paths":["a"],"query":{"l":"1"}}])"), true},
        {"self redirect with dropFirst",
         siteWith(
             R"(,"redirects":[{"from":"v.example","to":"v.example","paths":["a"],"query":{"l":"1"},"dropFirst":false}])"),
         false},
        {"empty query", siteWith(R"(,"redirects":[{"from":"m.v.example","to":"v.example","paths":["a"],"query":{}}])"),
         false},
        {"redirect off the site", siteWith(R"(,"redirects":[{"from":"m.v.example","to":"w.example","paths":["a"]}])"),
         false},
        {"query name reserved",
         siteWith(R"(,"redirects":[{"from":"m.v.example","to":"v.example","paths":["a"],"query":{"__proto__":"x"}}])"),
         false},
        {"only the empty segment", siteWith(R"(,"redirects":[{"from":"m.v.example","to":"v.example","paths":[""]}])"),
         true},
        {"capital user agent", siteWith(R"(,"ua":{"ios":"Safari"})"), false},
        {"unknown platform", siteWith(R"(,"ua":{"web":"safari"})"), false},
        {"viewport 319", siteWith(R"(,"fit":{"host":"v.example","paths":["a"],"viewportWidth":319,"rules":[]})"),
         false},
        {"viewport 1601", siteWith(R"(,"fit":{"host":"v.example","paths":["a"],"viewportWidth":1601,"rules":[]})"),
         false},
        {"viewport 320.0", siteWith(R"(,"fit":{"host":"v.example","paths":["a"],"viewportWidth":320.0,"rules":[]})"),
         false},
        {"fit with no rules",
         siteWith(R"(,"fit":{"host":"www.v.example","paths":["a"],"viewportWidth":320,"rules":[]})"), true},
        {"unknown apply",
         siteWith(
             R"(,"fit":{"host":"v.example","paths":["a"],"viewportWidth":700,"rules":[{"selector":"a","apply":"zoom"}]})"),
         false},
        {"selector with a brace",
         siteWith(
             R"(,"fit":{"host":"v.example","paths":["a"],"viewportWidth":700,"rules":[{"selector":"a{","apply":"hide"}]})"),
         false},
        {"caption layer too long", R"({"sites":[],"youtubePlayer":{"captionLayer":")" + longSelector + R"("}})", false},
        {"caption layer with semicolon", R"({"sites":[],"youtubePlayer":{"captionLayer":"a;b"}})", false},
        {"class with a blank", R"({"sites":[],"youtubePlayer":{"adShowingClass":"ad showing"}})", false},
        {"player override", R"({"sites":[],"youtubePlayer":{"adShowingClass":"ad-on","captionLayer":".layer"}})", true},
        {"unknown player name", R"({"sites":[],"youtubePlayer":{"other":"a"}})", false},
        {"empty ad additions", R"({"sites":[],"adHosts":{"add":[]}})", true},
        {"upper-case ad host", R"({"sites":[],"adHosts":{"add":["Ads.example"]}})", false},
        {"third member in ad hosts", R"({"sites":[],"adHosts":{"add":[],"remove":[],"keep":[]}})", false},
        {"same host twice", R"({"sites":[{"host":"v.example"},{"host":"v.example"}]})", false},
        {"unknown member", R"({"sites":[],"other":1})", false},
        {"fullscreen buttons", R"({"sites":[],"fullscreenButtons":[{"host":"a.example","corner":"topLeft"}]})", true},
        {"fullscreen host twice",
         R"({"sites":[],"fullscreenButtons":[{"host":"a.example","corner":"topLeft"},{"host":"a.example","corner":"topRight"}]})",
         false},
        {"bad corner", R"({"sites":[],"fullscreenButtons":[{"host":"a.example","corner":"bottomRight"}]})", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SiteAdaptPolicy::parse(doc(c.document)).has_value(), c.accepted) << c.name;

    // Builds 33 entries, s0.example to s32.example. The hosts all differ, so the rule against
    // repeated hosts cannot be what refuses the list; its length is.
    std::string sites = R"({"sites":[)";
    for (int i = 0; i < 33; ++i)
        sites += (i ? "," : "") + std::string(R"({"host":"s)") + std::to_string(i) + R"(.example"})";
    EXPECT_FALSE(SiteAdaptPolicy::parse(doc(sites + "]}")));
}

TEST(SiteAdaptPolicy, PlayerOverridesKeepTheOtherDefaults)
{
    const auto policy = SiteAdaptPolicy::parse(doc(R"({"sites":[],"youtubePlayer":{"adShowingClass":"ad-on"}})"));
    ASSERT_TRUE(policy);
    TextPairs expected = SiteAdaptPolicy::defaultYoutubePlayer();
    // The pairs are compared in order and the ad class is the sixth. The override must replace the
    // value in place, and a change in the order of the defaults has to be followed by this index.
    expected[5].second = "ad-on";
    EXPECT_EQ(policy->youtubePlayer, expected);
}

TEST(WebSpeedPolicy, FieldsFallBackOneByOne)
{
    const WebSpeedPolicy p = WebSpeedPolicy::parse(doc(R"({
        "runtime":{"app":{"boundaryAheadWaitMs":5001},"session":{"extractEarly":false},
                   "source":{"prewarmTtlMs":600000,"prewarmWindows":4.0,"prewarmMinArea":9999}},
        "webSites":[{"host":"a.example","mseRoute":"page"},{"host":"a.example","mseRoute":"parallel"},
                    {"host":"B.example","mseRoute":"page"},{"host":"c.example","mseRoute":"other"}],
        "webGeneric":{"defaults":{"mseRoute":"parallel"}}})"));
    // 5001 is refused, and this field alone returns to its default of 500, while the valid
    // prewarmTtlMs in the same document is kept.
    EXPECT_EQ(p.boundaryAheadWaitMs, 500);
    // A JSON false is not accepted for this switch, so the default of true stays; the number 0 is
    // what turns it off, as checked further down.
    EXPECT_TRUE(p.extractEarly);
    EXPECT_EQ(p.prewarmTtlMs, 600000);
    EXPECT_EQ(p.prewarmWindows, 2);
    EXPECT_EQ(p.prewarmMinArea, 57600);
    // One of four entries survives. The first entry for a.example wins over the later one, a host
    // with a capital is dropped, and so is an entry with an unknown route.
    EXPECT_EQ(p.routes, (std::vector<std::pair<QString, MseRoute>>{{"a.example", MseRoute::page}}));
    EXPECT_EQ(p.defaultRoute, MseRoute::parallel);
    EXPECT_EQ(WebSpeedPolicy::parse(doc(R"({"runtime":{"app":{"boundaryAheadWaitMs":500.5}}})")).boundaryAheadWaitMs,
              500);
    EXPECT_FALSE(WebSpeedPolicy::parse(doc(R"({"runtime":{"session":{"extractEarly":0}}})")).extractEarly);
    // A document that is not an object counts as one with no fields, so every default applies.
    EXPECT_EQ(WebSpeedPolicy::parse(doc("[]")), WebSpeedPolicy{});
}

TEST(WebSpeedPolicy, CacheFormParsesBackToTheSamePolicy)
{
    for (const char *text : {"{}", R"({"runtime":{"app":{"boundaryAheadWaitMs":0},"session":{"extractEarly":0},
                                        "source":{"prewarmTtlMs":1,"prewarmWindows":0,"prewarmMinArea":10000}},
                                        "webSites":[{"host":"*.a.example","mseRoute":"parallel"}],
                                        "webGeneric":{"defaults":{"mseRoute":"page"}}})"}) {
        const WebSpeedPolicy policy = WebSpeedPolicy::parse(doc(text));
        // The cached form has to use the same notation that parse accepts. If extractEarly were
        // written as false instead of 0, parsing would ignore it and return true, and the second
        // document would not survive the round trip.
        EXPECT_EQ(WebSpeedPolicy::parse(policy.toCache()), policy) << text;
    }
}

TEST(MseBufferPolicy, InvalidDocumentsGiveTheDefault)
{
    struct Case {
        const char *document;
        // The values are the unmetered seconds, the metered seconds and the hold flag, in that
        // order, so {60, 53, false} shows 53 as the metered default.
        MseBufferPolicy expected;
    } cases[] = {
        {R"({"unmeteredSec":60})", {60, 53, false}},
        {R"({"unmeteredSec":40})", {}},
        {R"({"unmeteredSec":60,"other":1})", {}},
        {R"({"meteredSec":30,"unmeteredSec":30,"mmsHold":true})", {30, 30, true}},
        {R"({"meteredSec":null,"mmsHold":null})", {}},
        {R"({"mmsHold":1})", {}},
        {R"({"unmeteredSec":181})", {}},
        {R"([])", {}},
    };
    // One bad member discards the good ones too: 60 is fine alone but is lost beside an unknown
    // member. The unmetered time may equal the metered one, as with 30 and 30, but not fall below
    // it, so 40 alone fails against the default of 53.
    for (const Case &c : cases)
        EXPECT_EQ(MseBufferPolicy::parse(doc(c.document)), c.expected) << c.document;
}

TEST(SiteSwitches, InvalidMembersTakeTheirDefaults)
{
    // An unexpected member voids the entry for that site, which leaves the site enabled.
    EXPECT_TRUE(SiteSwitches::parse(doc(R"({"sites":{"x":{"enabled":false,"note":1}}})")).disabledSites.empty());
    // An unknown site is skipped without spoiling its neighbour.
    EXPECT_EQ(SiteSwitches::parse(doc(R"({"sites":{"x":{"enabled":false},"tv":{"enabled":false}}})")).disabledSites,
              std::set<QString>{"x"});

    const TrackCoveragePolicy valid{TrackCoverageMode::shadow, 0.5, 10, 0};
    EXPECT_EQ(
        SiteSwitches::parse(
            doc(R"({"trackCoverage":{"youtube":{"mode":"shadow","minCoverage":0.5,"tailGapSec":10,"startMarginSec":0}}})"))
            .trackCoverage,
        valid);
    // Each text has a single fault: a coverage of 0, an extra member, or a mode in capitals. Any
    // one of them replaces all four values with the default, not just the bad one.
    for (const char *coverage :
         {R"({"youtube":{"mode":"on","minCoverage":0,"tailGapSec":10,"startMarginSec":0}})",
          R"({"youtube":{"mode":"on","minCoverage":1,"tailGapSec":10,"startMarginSec":0,"x":1}})",
          R"({"youtube":{"mode":"ON","minCoverage":1,"tailGapSec":10,"startMarginSec":0}})"}) {
        EXPECT_EQ(SiteSwitches::parse(doc(std::string(R"({"trackCoverage":)") + coverage + "}")).trackCoverage,
                  TrackCoveragePolicy{})
            << coverage;
    }

    // A step may appear once in an order; repeating it drops the chain, while all five distinct
    // steps together are accepted below.
    EXPECT_EQ(SiteSwitches::parse(doc(R"({"sourceChain":{"web":{"order":["mse","mse"]}}})")).sourceChain,
              SourceChain{});
    const SourceChain all
        = SiteSwitches::parse(doc(R"({"sourceChain":{"web":{"order":["track","source","server","mse","realtime"]}}})"))
              .sourceChain;
    ASSERT_EQ(all.orders.size(), 1u);
    EXPECT_EQ(all.orders[0].second.size(), 5);

    // The guard is switched by the text "on" under youtube. A second site beside it makes the
    // whole member invalid and leaves the guard off.
    EXPECT_TRUE(SiteSwitches::parse(doc(R"({"drmGuard":{"youtube":"on"}})")).drmGuard);
    EXPECT_FALSE(SiteSwitches::parse(doc(R"({"drmGuard":{"youtube":"on","x":"on"}})")).drmGuard);
    EXPECT_FALSE(SiteSwitches::parse(doc(R"({"siteCaptionHide":{"web":true}})")).captionHide);
    EXPECT_FALSE(SiteSwitches::parse(doc(R"({"siteCaptionHide":{}})")).captionHide);
}

TEST(SiteSwitchKey, DomainsAndTheirSubdomains)
{
    const QString former = builtInSiteDomain("xFormer");
    const QString dedicated = builtInSiteDomain("bilibili");
    // The subdomain and the trailing dot are ignored, and the former domain shares the key of the
    // current one.
    EXPECT_EQ(siteSwitchKey("m." + former + "."), "x");
    EXPECT_EQ(siteSwitchKey("WWW." + builtInSiteDomain("youtube").toUpper()), "youtube");
    // The suffix has to begin at a dot. A longer name that merely ends in the same letters is a
    // different site and falls to the general key.
    EXPECT_EQ(siteSwitchKey("not" + dedicated), "web");
    EXPECT_EQ(siteSwitchKey(dedicated), "bilibili");
}

TEST(AdRules, WholeDocumentRules)
{
    struct Case {
        std::string name;
        std::string document;
        bool accepted;
    } cases[] = {
        {"class twice", R"({"playerClasses":["a","a"]})", false},
        {"two-letter word", R"({"slotWords":["ad"]})", false},
        {"capital in word", R"({"slotWords":["Advert"]})", false},
        {"one soft limit", R"({"softLimits":{"maxDurationSec":60}})", false},
        {"soft limits at 9", R"({"softLimits":{"maxDurationSec":9,"maxPlayedSec":9}})", false},
        {"soft limits at the bounds", R"({"softLimits":{"maxDurationSec":10,"maxPlayedSec":3600}})", true},
        {"present null", R"({"markers":null})", false},
        {"unknown member", R"({"other":[]})", false},
        {"nine loading classes", R"({"loadingClasses":["a","b","c","d","e","f","g","h","i"]})", false},
    };
    // The two soft limits come as a pair and each runs from 10 to 3600, both ends included. A
    // member that is present but null is refused here, unlike the optional members of the home
    // site policy.
    for (const Case &c : cases)
        EXPECT_EQ(AdRules::parse(doc(c.document)).has_value(), c.accepted) << c.name;

    const auto rules = AdRules::parse(doc(R"({"loadingClasses":["spinner"]})"));
    ASSERT_TRUE(rules);
    // Members that the document leaves out keep their defaults, and a list that is given replaces
    // the default list instead of extending it.
    AdRules expected = AdRules::defaults();
    expected.loadingClasses = QStringList{"spinner"};
    EXPECT_EQ(*rules, expected);
    EXPECT_EQ(AdRules::defaults().markers.first(), R"([data-ad-playing="true"])");
}

TEST(AdRules, SizeLimitCountsTheCompactText)
{
    // Valid entries only: 16 selectors of 200 characters, then class names padded so that the
    // compact text takes exactly 4097 bytes.
    OrderedJson document = OrderedJson::object();
    // Each selector repeats a different letter, a to p, so that no two are equal. The first
    // push_back turns the missing member into an array.
    for (int i = 0; i < 16; ++i)
        document["markers"].push_back(std::string(200, char('a' + i)));
    document["playerClasses"] = OrderedJson::array();
    // The margin of 70 leaves room for what follows. The loop adds its final entry at a size of
    // 4026 at most; that entry takes up to 61 bytes with quotes and comma, and "last" takes 7
    // more, giving at most 4094.
    while (toJsonBytes(document).size() < 4097 - 70)
        document["playerClasses"].push_back("c" + std::to_string(document["playerClasses"].size())
                                            + std::string(55, 'x'));
    document["playerClasses"].push_back("last");
    // At least 3 by the arithmetic above, so missing - 1 further down stays positive when it is
    // converted to size_t.
    const qsizetype missing = 4097 - toJsonBytes(document).size();
    ASSERT_GE(missing, 0);
    // Each added y is one byte of compact text, which lets the last class name set the total
    // exactly.
    document["playerClasses"].back() = "last" + std::string(size_t(missing), 'y');
    ASSERT_EQ(toJsonBytes(document).size(), 4097);
    EXPECT_FALSE(AdRules::parse(document));
    // One y fewer gives 4096 bytes, the largest size accepted. As nothing else changes between the
    // two calls, the refusal above is due to size alone.
    document["playerClasses"].back() = "last" + std::string(size_t(missing - 1), 'y');
    EXPECT_TRUE(AdRules::parse(document));
}

TEST(BlockedHosts, BuiltInListAndEdits)
{
    const QStringList &builtIn = builtInBlockedHosts();
    ASSERT_EQ(builtIn.size(), 54);
    // A set of the same size as the list proves that no host is listed twice.
    EXPECT_EQ(QSet<QString>(builtIn.begin(), builtIn.end()).size(), 54);
    for (const QString &host : builtIn)
        EXPECT_TRUE(isAdaptHost(host)) << host.toStdString();

    // The first list holds additions and the second removals, and a removal also cancels an
    // addition of the same host. Of 54 built-in hosts 53 remain, and of four additions only the
    // two equal new.example entries do, which makes 55.
    const QStringList edited = applyDeliveredAdLists({builtIn[0], "new.example", "new.example", "gone.example"},
                                                     {builtIn[0], "gone.example"});
    EXPECT_EQ(edited.size(), 55);
    EXPECT_FALSE(edited.contains(builtIn[0]));
    // Additions come after the 53 remaining built-in hosts, and repeats among them are not merged.
    EXPECT_EQ(edited.mid(53), (QStringList{"new.example", "new.example"}));
}

TEST(RegistrableDomain, Suffixes)
{
    // co.uk counts as one suffix, so three labels are kept here where example.org keeps two. The
    // result is in lower case, and a name with nothing in front of its suffix is returned whole.
    EXPECT_EQ(registrableDomain("a.b.example.co.uk"), "example.co.uk");
    EXPECT_EQ(registrableDomain("A.B.Example.com.HK"), "example.com.hk");
    EXPECT_EQ(registrableDomain("a.b.example.org"), "example.org");
    EXPECT_EQ(registrableDomain("LocalHost"), "localhost");
    EXPECT_EQ(registrableDomain("co.uk"), "co.uk");
}

TEST(HomeSites, CatalogueAndPolicyRules)
{
    ASSERT_EQ(homeSiteCatalogue().size(), 8u);
    EXPECT_EQ(homeSiteCatalogue()[5].name, "Kanal D");
    EXPECT_EQ(homeSiteById("vimeo")->name, "Vimeo");
    EXPECT_FALSE(homeSiteById("other"));

    struct Case {
        const char *document;
        bool accepted;
    } cases[] = {
        {R"({"default":["youtube"]})", true},
        {R"({"default":["ted"]})", false},
        {R"({"default":["youtube","ted","vimeo","kanald","startv","arydigital","bilibili"]})", false},
        {R"({"default":["youtube","nowhere"]})", false},
        {R"({"default":["youtube","youtube"]})", false},
        {R"({"default":["youtube"],"regions":{"tr":["youtube"]}})", false},
        {R"({"default":["youtube"],"regions":{"TR":["kanald"]}})", false},
        {R"({"default":["youtube"],"regions":{"TR":["youtube","kanald"]},"languages":{"tur":["youtube"]}})", true},
        {R"({"default":["youtube"],"languages":{"engl":["youtube"]}})", false},
        {R"({"default":["youtube"],"languages":{"e1":["youtube"]}})", false},
        {R"({"default":["youtube"],"regions":null,"languages":null})", true},
        {R"({"default":["youtube"],"other":1})", false},
    };
    // Every list must include youtube, the regional ones as well: TR with kanald alone fails and
    // with both passes. Unknown and repeated ids are refused. Region codes are in capitals, so tr
    // fails; language codes are lower-case letters, where tur passes but engl and e1 do not. A
    // null for regions or languages is allowed.
    for (const Case &c : cases)
        EXPECT_EQ(HomeSitesPolicy::parse(doc(c.document)).has_value(), c.accepted) << c.document;
}

TEST(HomeSites, ReadAndRestoreThroughTheCache)
{
    QTemporaryDir dir;
    const std::shared_ptr<PreferencesStore> store = PreferencesStore::open(dir.filePath("settings.json"));
    // A plain reference for the calls below; the shared pointer above must stay in scope as long
    // as it is used.
    PreferencesStore &prefs = *store;
    HomeSites sites;
    ChangeCount spy(sites);
    readHomeSites(sites, prefs, "https://a.example/c", doc(R"({"default":["youtube","ted"]})"));
    EXPECT_TRUE(sites.value().delivered);
    EXPECT_EQ(sites.value().policy.defaultSites, (QStringList{"youtube", "ted"}));
    EXPECT_EQ(spy.count(), 1);

    // An invalid delivery keeps what was there.
    readHomeSites(sites, prefs, "https://a.example/c", doc(R"({"default":["ted"]})"));
    EXPECT_TRUE(sites.value().delivered);

    // A fresh holder starts undelivered, so whatever it shows after a restore can only have come
    // from the cache.
    HomeSites restored;
    // The cached value is tied to the address it was delivered from, and a restore for another
    // address leaves the holder as it was.
    restoreHomeSites(restored, prefs, "https://other.example/c");
    EXPECT_FALSE(restored.value().delivered);
    restoreHomeSites(restored, prefs, "https://a.example/c");
    EXPECT_EQ(restored.value(), sites.value());

    // A null document means that nothing is delivered any more. It resets the value and deletes
    // the cache entry, whereas the invalid document above left the earlier value standing.
    readHomeSites(sites, prefs, "https://a.example/c", OrderedJson());
    EXPECT_EQ(sites.value(), HomeSitesValue{});
    EXPECT_FALSE(prefs.containsKey(kHomeSitesKey));

    // Plants broken text under the cache key, so the restore has to cope with contents that do not
    // even parse.
    prefs.setString(kHomeSitesKey, "{not json");
    restoreHomeSites(restored, prefs, "https://a.example/c"); // no throw, no change
}

TEST(ClipShare, ParseAndPublish)
{
    struct Case {
        const char *document;
        std::optional<ClipShareConfig> expected;
    } cases[] = {
        {R"({"enabled":true})", ClipShareConfig{true, 30, 2000}},
        {R"({"enabled":true,"maxSeconds":0})", std::nullopt},
        {R"({"enabled":true,"maxSeconds":31})", std::nullopt},
        {R"({"enabled":1})", std::nullopt},
        {R"({"enabled":false,"endcardMs":0,"maxSeconds":null})", ClipShareConfig{false, 30, 0}},
    };
    // The expected values are the switch, the longest clip in seconds and the end card in
    // milliseconds. A missing or null maxSeconds gives 30, and 0 and 31 are refused, but 0 is a
    // valid endcardMs. The switch must be a real boolean, so 1 fails.
    for (const Case &c : cases)
        EXPECT_EQ(ClipShareConfig::parse(doc(c.document)), c.expected) << c.document;

    ClipShare share;
    ChangeCount spy(share);
    EXPECT_EQ(readClipShare(share, doc(R"({"enabled":true,"maxSeconds":10})")), (ClipShareConfig{true, 10, 2000}));
    readClipShare(share, doc(R"({"enabled":true,"maxSeconds":10})"));
    EXPECT_EQ(spy.count(), 1); // an equal value does not notify
    // With no document the configuration returns to its defaults. That differs from the value just
    // read, so it accounts for the second notification.
    EXPECT_EQ(readClipShare(share, OrderedJson()), ClipShareConfig{});
    EXPECT_EQ(spy.count(), 2);
}
