// The release configuration service against the fake configuration endpoint: slices applied
// in order and cached, restore after a restart, single flight, interval and back-off on the
// fake clock, slices that fail one by one, and the runtime-policy override.
#include "src/release/release_service.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "protocol/client_headers.h"
#include "src/store/preferences_store.h"
#include "src/webconfig/web_config.h"
#include "tests/release/fake_config_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;
using namespace std::chrono_literals;

namespace {

// Googletest builds a new fixture for each test, so every test starts with an empty settings file,
// a fake service that answers 404 to every slice, and its own clock. Services made within one test
// share all of these.
class ReleaseServiceTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    test::FakeConfigService config;
    test::FakeClock clock;
    // Reads dir in its initializer, so dir has to stay declared above it. The reverse order of
    // destruction also lets go of the store before the directory is removed.
    std::shared_ptr<PreferencesStore> prefs = PreferencesStore::open(dir.filePath("settings.json"));
    std::shared_ptr<HttpClient> http = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());

    // A second call in the same test acts as a restart: the new service reads what an earlier one
    // left in prefs. Pass a url to point it at another origin, or at the fake service after it has
    // been stopped.
    std::unique_ptr<ReleaseService> makeService(const QString &version = "1.5.0",
                                                std::optional<QUrl> url = std::nullopt)
    {
        ReleaseServiceInputs inputs;
        inputs.configUrl = url.value_or(config.configUrl());
        inputs.headers = clientHeaders(version);
        inputs.appVersion = version;
        return std::make_unique<ReleaseService>(inputs, prefs, http, clock);
    }

    // Runs the coroutine to its end before returning. Without an interval the service applies its
    // own, which the tests below find to be 30 minutes; 0ms stands for a manual check that does
    // not want to wait.
    static bool refresh(ReleaseService &service, std::optional<std::chrono::milliseconds> minInterval = std::nullopt)
    {
        return test::runTask(service.refresh(minInterval));
    }

    // A missing key gives a JSON null, so callers can test is_object() or contains() without a
    // separate check. The ordered type keeps members as they were written, which the key order
    // checks rely on.
    OrderedJson cached(const char *key) const
    {
        const std::optional<QString> text = prefs->getString(QString::fromLatin1(key));
        return text ? OrderedJson::parse(text->toStdString()) : OrderedJson();
    }

    // The lambda holds the bare pointer, so the counter has to outlive the last change the service
    // announces.
    static void notifications(ReleaseService &service, int *counter)
    {
        QObject::connect(&service, &ChangeNotifier::changed, [counter] { ++*counter; });
    }
};

QStringList schemas(std::initializer_list<const char *> names)
{
    QStringList list;
    for (const char *name : names)
        list << QString::fromLatin1(name);
    return list;
}

} // namespace

TEST_F(ReleaseServiceTest, FullRefreshAppliesEverySliceInOrderAndCachesIt)
{
    config.serveFixtures();
    auto service = makeService();
    int changes = 0;
    notifications(*service, &changes);

    ASSERT_TRUE(refresh(*service));
    // The fake service records schemas as the requests arrive, so this fails on a wrong order, a
    // missing slice and a slice asked for twice.
    EXPECT_EQ(config.asked(), schemas({"16", "89", "25", "83", "51", "78", "28", "52", "59", "80", "93"}));
    EXPECT_EQ(changes, 2); // after the root slice and after the rest
    const std::vector<test::RecordedRequest> requests = config.service().requests();
    EXPECT_EQ(requests.front().header("X-VX-Client-Version"), "1.5.0");
    // The configuration is fetched without credentials; the client version header is sent.
    EXPECT_TRUE(requests.front().header("Authorization").isEmpty());

    EXPECT_TRUE(service->succeeded());
    // 1.5.0 is below the delivered latest version 2.1.0 but not below the minimum, hence optional.
    EXPECT_EQ(service->need(), UpdateNeed::optional);
    EXPECT_EQ(service->wholeVideoLaneCount(), 3);
    ASSERT_TRUE(service->watchPrefetch());
    EXPECT_EQ(service->watchPrefetch()->maxLeadSec(), 25);

    // The late slice's values replace the main document's; a text where a number belongs is dropped.
    EXPECT_EQ(
        toJsonBytes(service->policyEnvelope()),
        QByteArray(
            R"({"configVersion":3,"webSites":[{"host":"clips.example","mseRoute":"page"}],)"
            R"("runtime":{"app":{"tickMs":250,"prepStallMs":40000,"gatewayBlockKiB":1024},"source":{"fragmentJumpMs":0}},)"
            R"("webGeneric":{"defaults":{"mseRoute":"parallel"},"builtins":{"late":1}}})"));
    // The typed policy has to agree with the envelope checked above: both values come from its
    // runtime.app part.
    EXPECT_EQ(service->runtimePolicy().number(policy::app::tickMs), 250);
    EXPECT_EQ(service->runtimePolicy().number(policy::app::prepStallMs), 40000);

    EXPECT_EQ(service->captionPresets()[0].second, (CaptionPreset{80, 30}));
    EXPECT_EQ(toJsonBytes(*service->mseCapture()),
              QByteArray(R"({"mode":"on","workerSites":["worker.example"],"blobWorkerSites":["blob.example"]})"));
    EXPECT_EQ(service->mseBuffer(), (MseBufferPolicy{90, 53, false}));
    EXPECT_EQ(toJsonBytes(*service->captionCapture()), QByteArray(R"({"selectors":[".captions"]})"));
    EXPECT_EQ(service->metadataTrackSites().size(), 2u);
    EXPECT_EQ(service->siteSwitches().disabledSites, std::set<QString>{"x"});
    EXPECT_TRUE(service->siteSwitches().drmGuard);
    EXPECT_EQ(service->siteSwitches().trackCoverage.mode, TrackCoverageMode::shadow);
    EXPECT_EQ(service->siteSwitches().sourceChain.orders.size(), 1u);
    EXPECT_EQ(service->siteAdapt().sites.size(), 1u);
    EXPECT_FALSE(service->blockedHosts().contains("adserve.example"));
    EXPECT_EQ(service->blockedHosts().last(), "extra-ads.example");
    EXPECT_EQ(service->adRules().slotWords, QStringList{"promo"});
    EXPECT_TRUE(service->homeSites().value().delivered);
    EXPECT_EQ(service->clipShare().value(), (ClipShareConfig{true, 12, 2000}));
    EXPECT_EQ(service->webSpeed().boundaryAheadWaitMs, 800);
    EXPECT_FALSE(service->webSpeed().extractEarly);
    EXPECT_EQ(*service->demoSlowMs(), 4000);

    // Every cache record names the full address it was fetched from. That is how a later start can
    // tell whether the record belongs to its own service.
    const QString src = config.configUrl().toString(QUrl::FullyEncoded);
    for (const char *key :
         {releasekeys::kRelease, releasekeys::kWeb, releasekeys::kSites, releasekeys::kAdRules, releasekeys::kSwitches,
          releasekeys::kCaptionCapture, releasekeys::kMetadataTracks, releasekeys::kMse, kHomeSitesKey}) {
        const OrderedJson record = cached(key);
        ASSERT_TRUE(record.is_object()) << key;
        EXPECT_EQ(record.begin().key(), "src") << key;
        EXPECT_EQ(record["src"], src.toStdString()) << key;
    }
    // This one record gathers switches from several slices: sites come with the root document,
    // drmGuard with slice 28 and sourceChain with slice 52. A slice that fails must therefore not
    // wipe the members of the others.
    std::vector<std::string> switchKeys;
    const OrderedJson switches = cached(releasekeys::kSwitches);
    for (auto it = switches.begin(); it != switches.end(); ++it)
        switchKeys.push_back(it.key());
    EXPECT_EQ(
        switchKeys,
        (std::vector<std::string>{"src", "sites", "siteCaptionHide", "trackCoverage", "drmGuard", "sourceChain"}));
    // The late gateway value is stored by itself, although the envelope shows it merged into
    // runtime.app, so a restart can repeat the merge.
    EXPECT_EQ(cached(releasekeys::kWeb)["lateGateway"], OrderedJson::parse(R"({"gatewayBlockKiB":1024})"));
    // The cache holds the object as delivered, with its single member. The other values of the
    // buffer policy checked above are filled in when it is parsed, so a restore has to parse
    // again.
    EXPECT_EQ(cached(releasekeys::kMse)["mseBuffer"], OrderedJson::parse(R"({"unmeteredSec":90})"));
}

TEST_F(ReleaseServiceTest, RestartWithoutTheServiceRestoresTheSameAnswers)
{
    config.serveFixtures();
    auto first = makeService();
    ASSERT_TRUE(refresh(*first));
    // The store opened further down reads the same file, so the cache must be written out first.
    ASSERT_TRUE(prefs->flush());
    prefs->setString(releasekeys::kProtected, "{}");

    // The second service needs the very same address, because records from another origin are
    // ignored. It is taken before the stop, while the fake service is still up.
    const QUrl url = config.configUrl();
    config.service().stop();
    prefs = PreferencesStore::open(dir.filePath("settings.json"));
    auto second = makeService("1.5.0", url);
    EXPECT_EQ(toJsonBytes(second->policyEnvelope()), toJsonBytes(first->policyEnvelope()));
    EXPECT_EQ(second->need(), first->need());
    // The first service stays alive as the yardstick: the second has fetched nothing, so each
    // match below comes from the cache.
    EXPECT_EQ(second->due(clock.nowMs()).size(), first->due(clock.nowMs()).size());
    EXPECT_EQ(second->release().platformRelease, first->release().platformRelease);
    EXPECT_EQ(second->webSpeed(), first->webSpeed());
    EXPECT_EQ(second->siteSwitches(), first->siteSwitches());
    EXPECT_EQ(second->blockedHosts(), first->blockedHosts());
    EXPECT_EQ(second->adRules(), first->adRules());
    EXPECT_EQ(second->homeSites().value(), first->homeSites().value());
    EXPECT_EQ(toJsonBytes(*second->mseCapture()), toJsonBytes(*first->mseCapture()));
    EXPECT_EQ(second->mseBuffer(), first->mseBuffer());
    EXPECT_EQ(toJsonBytes(*second->captionCapture()), toJsonBytes(*first->captionCapture()));
    EXPECT_EQ(second->metadataTrackSites(), first->metadataTrackSites());
    EXPECT_EQ(second->demoSlowMs(), first->demoSlowMs());
    EXPECT_FALSE(prefs->containsKey(releasekeys::kProtected));
    // Not cached: they wait for a fetch that succeeds.
    EXPECT_FALSE(second->succeeded());
    // The first service had 3 lanes and a prefetch setting from the same documents; after a
    // restart both are back at their defaults.
    EXPECT_EQ(second->wholeVideoLaneCount(), 1);
    EXPECT_FALSE(second->watchPrefetch());
    EXPECT_EQ(second->captionPresets(), builtInCaptionPresets());

    // Without the service the refresh fails and keeps everything.
    EXPECT_FALSE(refresh(*second, 0ms));
    EXPECT_EQ(second->need(), UpdateNeed::optional);
}

TEST_F(ReleaseServiceTest, CacheOfAnotherServiceOriginIsIgnored)
{
    config.serveFixtures();
    // The temporary service lives until the end of this statement, which is long enough for the
    // refresh to finish. What remains of it is the cache in prefs.
    ASSERT_TRUE(refresh(*makeService()));
    auto other = makeService("1.5.0", QUrl("https://other.example/downloads/client-config.json"));
    // This service never refreshes, so its answers can come from the cache or from the built-in
    // defaults. All of them have to be the defaults.
    EXPECT_EQ(other->policyEnvelope(), OrderedJson::object());
    EXPECT_EQ(other->need(), UpdateNeed::none);
    // Compared with the defaults and not with an empty list, since the fallback is the built-in
    // policy.
    EXPECT_EQ(other->siteAdapt().sites.size(), SiteAdaptPolicy::defaults().sites.size());
    EXPECT_EQ(other->adRules(), AdRules::defaults());
    EXPECT_FALSE(other->homeSites().value().delivered);
    EXPECT_FALSE(other->mseCapture());
    EXPECT_TRUE(other->siteSwitches().disabledSites.empty());
}

TEST_F(ReleaseServiceTest, UnreadableCacheEntriesLeaveOnlyTheirOwnPieceAtDefault)
{
    config.serveFixtures();
    ASSERT_TRUE(refresh(*makeService()));
    // Two kinds of damage: text that is not JSON, and a number stored where text is expected.
    // Neither may throw out of the constructor or stop the restore of the remaining keys.
    prefs->setString(releasekeys::kWeb, "{broken");
    prefs->setInt(releasekeys::kSwitches, 5);
    auto restarted = makeService();
    EXPECT_EQ(restarted->policyEnvelope(), OrderedJson::object());
    EXPECT_TRUE(restarted->siteSwitches().disabledSites.empty());
    EXPECT_EQ(restarted->need(), UpdateNeed::optional); // read after the broken ones
    EXPECT_EQ(restarted->adRules().slotWords, QStringList{"promo"});
}

TEST_F(ReleaseServiceTest, SingleFlightAndRefreshInterval)
{
    config.serveFixtures();
    auto service = makeService();
    // The first call is under way when the second arrives. The second joins it even with an
    // interval of 0ms, so both finish with true and the root slice is fetched once.
    QCoro::Task<bool> a = service->refresh();
    QCoro::Task<bool> b = service->refresh(0ms);
    EXPECT_TRUE(test::runTask(std::move(a)));
    EXPECT_TRUE(test::runTask(std::move(b)));
    EXPECT_EQ(config.asked().count("16"), 1);

    config.clearAsked();
    clock.advance(29 * 60 * 1000);
    // At 29 minutes the refresh still answers true, repeating the last result, but sends no
    // request.
    EXPECT_TRUE(refresh(*service));
    EXPECT_TRUE(config.asked().isEmpty());
    // This makes exactly 30 minutes, and the limit itself is enough to fetch again.
    clock.advance(60 * 1000);
    EXPECT_TRUE(refresh(*service));
    EXPECT_EQ(config.asked().count("16"), 1);
}

TEST_F(ReleaseServiceTest, FailureBacksOffEvenAManualCheck)
{
    config.fail("16", 503);
    auto service = makeService();
    int changes = 0;
    notifications(*service, &changes);
    EXPECT_FALSE(refresh(*service, 0ms));
    EXPECT_FALSE(service->succeeded());
    // Nothing else is asked for once the root slice fails, as the rest are applied on top of it.
    EXPECT_EQ(config.asked(), schemas({"16"}));

    config.serveFixtures();
    clock.advance(10'000);
    // The service would answer properly by now, but 10 s after a failure even a manual check is
    // turned away: it returns false and the request count stays at 1.
    EXPECT_FALSE(refresh(*service, 0ms));
    EXPECT_EQ(config.asked().size(), 1);
    // Now 31 s after the failure, and the wait is over. The skipped check in between did not start
    // it anew.
    clock.advance(21'000);
    EXPECT_TRUE(refresh(*service, 0ms));
    EXPECT_TRUE(service->succeeded());
    EXPECT_EQ(changes, 2); // the failed and the skipped refresh did not notify
}

TEST_F(ReleaseServiceTest, RootDocumentFailuresKeepThePreviousConfiguration)
{
    config.serveFixtures();
    auto service = makeService();
    ASSERT_TRUE(refresh(*service));
    const QByteArray envelope = toJsonBytes(service->policyEnvelope());

    // In each row the root slice fails at a different stage: transport status, size, JSON syntax,
    // or the release rules. The large body is one byte over the limit and all spaces, so its size
    // is reported before anyone tries to parse it.
    struct Case {
        const char *name;
        QByteArray body;
        int status;
        const char *failure; // what the tools are told
    } failures[] = {
        {"array", "[1]", 200, "reply is not a release document"},
        {"not JSON", "{", 200, "reply is not JSON"},
        {"min as a number",
         R"({"configVersion":9,"app":{"windows":{"latest":"3.0.0","url":"https://d.example/x","min":1}}})", 200,
         "reply is not a release document"},
        {"too large", QByteArray(kConfigMaxBodyBytes + 1, ' '), 200, "reply body larger than 2097152 bytes"},
        {"unavailable", R"({"error":"x"})", 503, "status 503"},
    };
    for (const Case &c : failures) {
        config.serve("16", c.body);
        // Replaces the reply just set with an error reply that has its own body, so for such a row
        // the body in the table is not what gets sent.
        if (c.status != 200)
            config.fail("16", c.status);
        // Long enough to pass both the 30 minute interval and the back-off left by the previous
        // row; otherwise the refresh would be skipped and the row would test nothing.
        clock.advance(31 * 60 * 1000);
        EXPECT_FALSE(refresh(*service)) << c.name;
        // Tells about the latest attempt, so it turns false although an earlier refresh went
        // through and its values are still in use.
        EXPECT_FALSE(service->succeeded()) << c.name;
        EXPECT_TRUE(service->lastFailure().startsWith(QString::fromLatin1(c.failure)))
            << c.name << ": " << service->lastFailure().toStdString();
        // The row with the bad minimum carries version 9 and release 3.0.0. Neither may show up,
        // so the document has to be checked in full before any of it is applied.
        EXPECT_EQ(toJsonBytes(service->policyEnvelope()), envelope) << c.name;
        EXPECT_EQ(service->release().platformRelease->latest, "2.1.0") << c.name;
        EXPECT_TRUE(prefs->containsKey(releasekeys::kRelease)) << c.name;
    }

    // A document without "app": no platform release, and its cache goes.
    config.serve("16", R"({"configVersion":4})");
    clock.advance(31 * 60 * 1000);
    // Unlike the failures above this is a valid answer, and what it leaves out is taken back:
    // values return to their defaults and their cache records are removed.
    EXPECT_TRUE(refresh(*service));
    EXPECT_TRUE(service->lastFailure().isEmpty());
    EXPECT_EQ(service->need(), UpdateNeed::none);
    EXPECT_FALSE(prefs->containsKey(releasekeys::kRelease));
    EXPECT_EQ(service->adRules(), AdRules::defaults());
    EXPECT_FALSE(prefs->containsKey(releasekeys::kAdRules));
    EXPECT_FALSE(service->homeSites().value().delivered);
    EXPECT_EQ(service->clipShare().value(), ClipShareConfig{});
    EXPECT_TRUE(service->siteSwitches().disabledSites.empty());
}

TEST_F(ReleaseServiceTest, SlicesFailOneByOne)
{
    config.serveFixtures();
    // A short request time-out through the delivered override, so a stalled slice ends fast.
    OrderedJson root = OrderedJson::parse(test::FakeConfigService::fixture("16").toStdString());
    // The override arrives with the first refresh and governs the requests of the second. 400 ms
    // against a stall of 3000 ms makes slice 25 time out quickly.
    root["runtime"]["refresh"] = {{"appTimeoutMs", 400}};
    config.serve("16", toJsonBytes(root));
    auto service = makeService();
    ASSERT_TRUE(refresh(*service));
    // Were the override refused, the default time-out would apply and the stalled slice would no
    // longer be sure to fail.
    ASSERT_TRUE(service->runtimePolicy().runtimeOverrideAccepted());
    // Kept as text, so the comparison after the second pass also notices a record that was merely
    // rewritten in another form.
    const QString cachedSites = *prefs->getString(releasekeys::kSites);

    // Second pass: every slice misbehaves in its own way.
    config.fail("89");
    // The stalled reply is the proper document, so the time-out is the only thing that can go
    // wrong with it.
    config.stall("25", 3000);
    config.wrongType("51");
    config.drop("78");
    config.serve("28", "[]");
    // Listing "mse" twice makes the order invalid, although the document itself is well formed.
    config.serve("52", R"({"sourceChain":{"web":{"order":["mse","mse"]}}})");
    config.serve("59", "7");
    config.serve("80", R"({"runtime":{"app":{"demoSlowMs":4000.5}}})");
    config.serve("93", "{");
    clock.advance(31 * 60 * 1000);
    // The root slice alone decides the result; nine troubled slices after it still leave a
    // successful refresh.
    ASSERT_TRUE(refresh(*service));

    // From here on two cases differ. A slice that did not arrive, or has the wrong type at the
    // top, keeps its previous values, as with 89, 25, 51, 78 and 28. A slice that did arrive but
    // holds an invalid value loses the old one, as with the source chain of 52.
    EXPECT_EQ(service->siteAdapt().sites.size(), 1u);
    EXPECT_EQ(*prefs->getString(releasekeys::kSites), cachedSites);
    EXPECT_EQ(service->captionPresets()[0].second, (CaptionPreset{80, 30}));
    EXPECT_EQ(toJsonBytes(*service->captionCapture()), QByteArray(R"({"selectors":[".captions"]})"));
    EXPECT_EQ(service->metadataTrackSites().size(), 2u);
    EXPECT_TRUE(service->siteSwitches().drmGuard); // slice 28 answered a list: skipped
    EXPECT_TRUE(service->siteSwitches().sourceChain.orders.empty()); // delivered, invalid: default
    // A late slice that is not an object clears its values.
    EXPECT_EQ(service->runtimePolicy().number(policy::app::prepStallMs), 45000);
    EXPECT_FALSE(service->policyEnvelope()["webGeneric"].contains("builtins"));
    // 4000.5 is not an integer, so the earlier 4000 is gone and not rounded or kept.
    EXPECT_FALSE(service->demoSlowMs());
    EXPECT_EQ(service->webSpeed().boundaryAheadWaitMs, 800); // slice 93 did not decode
}

TEST_F(ReleaseServiceTest, SliceRulesForSitesCaptureAndWorkers)
{
    config.serveFixtures();
    auto service = makeService();
    ASSERT_TRUE(refresh(*service));

    OrderedJson big = OrderedJson::parse(R"({"appSites":{"sites":[],"youtubePlayer":{}}})");
    big["appSites"]["adHosts"] = {{"add", OrderedJson::array()}};
    // Each host name has 66 to 68 characters, so the list comes to about 18 KB of JSON. Copying it
    // to strictSites below doubles that to about 36 KB.
    for (int i = 0; i < 256; ++i)
        big["appSites"]["adHosts"]["add"].push_back("host-number-" + std::to_string(i)
                                                    + "-with-padding-padding-padding-padding-padding.example");
    big["appSites"]["strictSites"] = big["appSites"]["adHosts"];
    ASSERT_GT(toJsonBytes(big["appSites"]).size(), kSiteAdaptMaxBytes);
    // Together with the size check before it, this proves that the policy is well formed and that
    // size is the sole reason to refuse it. If the limit is ever raised, the check above fails
    // first and shows that the document must grow.
    ASSERT_TRUE(SiteAdaptPolicy::parse(big["appSites"])); // refused for its size alone
    config.serve("89", toJsonBytes(big));
    config.serve("51", R"({"captionCapture":[1]})");
    config.fail("83");
    // Delivers a capture mode but no caption presets and no buffer policy, so those two go back to
    // their defaults below.
    config.serve("25", R"({"mseCapture":{"mode":"off"}})");
    clock.advance(31 * 60 * 1000);
    ASSERT_TRUE(refresh(*service));
    EXPECT_EQ(service->siteAdapt().sites.size(), 1u); // too large: ignored
    // Slice 51 arrived with a list where an object belongs, and the previous capture stays in
    // force.
    EXPECT_EQ(toJsonBytes(*service->captionCapture()), QByteArray(R"({"selectors":[".captions"]})"));
    // The worker lists of the previous capture survive a failed worker slice.
    EXPECT_EQ(toJsonBytes(*service->mseCapture()),
              QByteArray(R"({"mode":"off","workerSites":["worker.example"],"blobWorkerSites":["blob.example"]})"));
    EXPECT_EQ(service->captionPresets(), builtInCaptionPresets());
    EXPECT_EQ(service->mseBuffer(), MseBufferPolicy{});
    // The record is rewritten without the member, or the next start would bring back a buffer
    // policy that has been withdrawn.
    EXPECT_FALSE(cached(releasekeys::kMse).contains("mseBuffer"));

    // An empty object is an answer and not a failure: it withdraws the values that the refused
    // documents above left untouched.
    config.serve("89", "{}");
    config.serve("51", "{}");
    clock.advance(31 * 60 * 1000);
    ASSERT_TRUE(refresh(*service));
    EXPECT_EQ(service->siteAdapt().sites.size(), SiteAdaptPolicy::defaults().sites.size());
    EXPECT_FALSE(prefs->containsKey(releasekeys::kSites));
    EXPECT_EQ(service->blockedHosts(), builtInBlockedHosts());
    EXPECT_FALSE(service->captionCapture());
    EXPECT_EQ(toJsonBytes(cached(releasekeys::kCaptionCapture)["captionCapture"]), QByteArray("null"));
}

TEST_F(ReleaseServiceTest, RuntimeOverrideTakesEffectOnlyWhenItValidatesWhole)
{
    OrderedJson root = OrderedJson::parse(R"({"configVersion":1,"runtime":{"session":{"seekSettleMs":900}}})");
    // Only the root slice is served here. The others answer 404, which does not keep the refresh
    // from succeeding.
    config.serve("16", toJsonBytes(root));
    auto service = makeService();
    // Read before any refresh, so this is the built-in default that the refused overrides must
    // lead back to.
    const double before = service->runtimePolicy().number(policy::session::seekSettleMs);
    ASSERT_TRUE(refresh(*service));
    EXPECT_EQ(service->runtimePolicy().number(policy::session::seekSettleMs), 900);

    // One bad value in the override: the whole override is refused and the defaults hold.
    root["runtime"]["session"]["windowAttempts"] = 2.5;
    config.serve("16", toJsonBytes(root));
    clock.advance(31 * 60 * 1000);
    // A refused override is not a failed refresh. The 900 from the earlier document does not
    // survive either, though this document repeats it next to the bad value.
    ASSERT_TRUE(refresh(*service));
    EXPECT_FALSE(service->runtimePolicy().runtimeOverrideAccepted());
    EXPECT_EQ(service->runtimePolicy().number(policy::session::seekSettleMs), before);

    // A version that is not an integer refuses the whole envelope.
    config.serve("16", R"({"configVersion":1.0,"runtime":{"session":{"seekSettleMs":900}}})");
    clock.advance(31 * 60 * 1000);
    ASSERT_TRUE(refresh(*service));
    EXPECT_EQ(service->runtimePolicy().number(policy::session::seekSettleMs), before);
}

TEST_F(ReleaseServiceTest, ListenerAskingForARefreshJoinsTheOneInFlight)
{
    config.serveFixtures();
    auto service = makeService();
    std::vector<QCoro::Task<bool>> joined;
    // Runs inside the refresh that sends the signal. If the call started a refresh of its own,
    // that one would notify too, and the chain would not end.
    QObject::connect(service.get(), &ChangeNotifier::changed, [&] { joined.push_back(service->refresh(0ms)); });
    ASSERT_TRUE(refresh(*service));
    // One task for each of the two notifications, after the root slice and after the rest.
    ASSERT_EQ(joined.size(), 2u);
    // The tasks are moved out because a coroutine task cannot be copied. Each gets the result of
    // the refresh it joined.
    for (QCoro::Task<bool> &task : joined)
        EXPECT_TRUE(test::runTask(std::move(task)));
    EXPECT_EQ(config.asked().count("16"), 1);
}

TEST_F(ReleaseServiceTest, UpgradeDemandAndFixes)
{
    config.serveFixtures();
    auto service = makeService("1.9.0");
    ASSERT_TRUE(refresh(*service));
    EXPECT_TRUE(service->fixFor("audio_timeout", QStringLiteral("local")));
    // A fix is tied to the kind of source as well as to the error, so the same error on a web page
    // gets none.
    EXPECT_FALSE(service->fixFor("audio_timeout", QStringLiteral("web_page")));

    int changes = 0;
    notifications(*service, &changes);
    // A demand for an upgrade from elsewhere outranks the fetched release: 1.9.0 had an optional
    // update to 2.1.0 and now has a required one. The offers that go with an optional update, the
    // fix and the prompt, are withdrawn, and listeners are told once.
    service->upgradeRequired(std::nullopt);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(service->need(), UpdateNeed::required);
    EXPECT_FALSE(service->hasOptionalUpdate());
    EXPECT_FALSE(service->fixFor("audio_timeout", QStringLiteral("local")));
    EXPECT_FALSE(service->optionalPromptDueAt(clock.nowMs()));
}

TEST_F(ReleaseServiceTest, OptionalPromptStateIsStoredAndMigrated)
{
    config.serveFixtures();
    auto service = makeService();
    ASSERT_TRUE(refresh(*service));
    const int64_t now = clock.nowMs();
    ASSERT_TRUE(service->optionalPromptDueAt(now));
    // While a manual check is running the automatic prompt holds back. Ending the check makes it
    // due again, as nothing has been stored.
    service->setManualCheck(true);
    EXPECT_FALSE(service->optionalPromptDueAt(now));
    service->setManualCheck(false);

    service->markOptionalPrompted(now);
    // Version, count and snooze time are kept under separate keys, so a store can hold one without
    // the others; that is the case the second half of this test sets up.
    EXPECT_EQ(prefs->getString(releasekeys::kPromptedLatest), "2.1.0");
    EXPECT_EQ(prefs->getInt(releasekeys::kPromptCount), 1);
    EXPECT_EQ(prefs->getInt(releasekeys::kSnoozeUntil), now + 3 * kDayMs);
    EXPECT_FALSE(service->optionalPromptDueAt(now + 2 * kDayMs));

    // A version stored without its count reads as one prompt shown now, and is written so.
    prefs->remove(releasekeys::kPromptCount);
    prefs->remove(releasekeys::kSnoozeUntil);
    // Moves the clock away from the first prompt, so the expected snooze time shows that the
    // missing parts are filled in from the time of reading, not from the earlier mark.
    clock.advance(5000);
    EXPECT_EQ(service->promptState(), (OptionalPromptState{QStringLiteral("2.1.0"), 1, clock.nowMs() + 3 * kDayMs}));
    // Reading the state has stored the count. Without that, each later read would count three days
    // from its own time and the snooze would never end.
    EXPECT_EQ(prefs->getInt(releasekeys::kPromptCount), 1);

    // Both ids are marked as seen, yet "banner" is still due, so being seen silences just the
    // announcements meant to be shown once.
    prefs->setStringList(releasekeys::kSeenAnnouncements, {"welcome", "banner"});
    std::vector<QString> due;
    for (const Announcement &a : service->due(now))
        due.push_back(a.id);
    EXPECT_EQ(due, std::vector<QString>{"banner"});
}
