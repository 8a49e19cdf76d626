// The message center against the fake service on the fake clock: the refresh throttle and
// single flight, the feed's revision rule, account messages signed in and out, the language
// switch, announcements marked seen, and the state file (broken, set aside, written on change).
#include "src/messages/message_center.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "protocol/client_headers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_session_service.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;
using vx::test::FakeReply;

namespace {

// Builds a valid feed reply. The frame "n" holds a number on purpose, as only text frames may be
// kept. Without a frequency the member is left out entirely, which is how a test gets the default
// intervals.
QByteArray feedBody(int64_t revision, const OrderedJson &issues = OrderedJson::array(),
                    const OrderedJson &frequency = OrderedJson())
{
    OrderedJson body{{"ok", true}, {"revision", revision}, {"frames", {{"hello", "Hi"}, {"n", 3}}}, {"issues", issues}};
    if (!frequency.is_null())
        body["frequency"] = frequency;
    return toJsonBytes(body);
}

// A known issue that passes all the rules, so a test can break one member and know what caused the
// result. The numeric "n" in the title must be dropped without harm to the rest.
OrderedJson issue(const QString &id)
{
    return OrderedJson{{"id", toStd(id)},       {"code", "prep_failed"},      {"host", "youtube"},
                       {"status", "fixed"},     {"statusAt", 10},             {"registeredAt", 5},
                       {"title", {{"en", "Playback fails"}, {"ja", "再生できない"}, {"n", 1}}},
                       {"releasedOn", 20}};
}

class MessageCenterTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Mutable so that the const counting helpers below can call service() on it.
    mutable test::FakeSessionService service;
    test::FakeClock clock;
    std::shared_ptr<HttpClient> http = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
    // No value means signed out. The center asks for the token through a lambda, so a test can
    // sign in or out after the center was made.
    std::optional<QString> token;
    QString uiLocale = QStringLiteral("en");
    std::vector<DueAnnouncement> due;
    bool foreground = true;
    // Counts the changed signals, including the one that load() sends. Tests that look for later
    // signals therefore take the value after makeCenter() and compare against it.
    int changes = 0;

    // The service has to run before makeCenter(), which reads its base URL.
    void SetUp() override { ASSERT_TRUE(service.start()); }

    QString stateFile() const { return dir.filePath(QString::fromLatin1(kMessagesFileName)); }

    // Makes a center that has already loaded its state. The inputs are lambdas over the fixture's
    // fields, so changes to the language, the token or the announcements take effect without a new
    // center. Calling it twice in one test acts like a restart, since both centers use the same
    // state file.
    std::unique_ptr<MessageCenter> makeCenter()
    {
        MessageCenterInputs inputs;
        inputs.endpoint.origin = service.baseUrl();
        inputs.endpoint.clientHeaders = clientHeaders(QStringLiteral("1.4.0"));
        inputs.endpoint.platform = QString::fromLatin1(wire::kOperatingSystem);
        inputs.endpoint.version = QStringLiteral("1.4.0");
        inputs.endpoint.token = [this] { return token; };
        inputs.dueAnnouncements = [this] { return due; };
        inputs.foreground = [this] { return foreground; };
        inputs.stateFile = stateFile();
        inputs.locale = [this] { return uiLocale; };
        auto center = std::make_unique<MessageCenter>(inputs, http, clock);
        // Connected before load() runs, otherwise the signal sent by the loading would be missed.
        QObject::connect(center.get(), &ChangeNotifier::changed, [this] { ++changes; });
        test::runTask(center->load());
        return center;
    }

    // Counts the requests that reached the service, whatever reply they got. A refresh held back
    // by the throttle therefore leaves the number as it was.
    int feedRequests() const { return int(service.service().requestsTo(QString::fromLatin1(kMessagesPath)).size()); }
    int accountRequests() const
    {
        return int(service.service().requestsTo(QString::fromLatin1(kAccountMessagesPath)).size());
    }
    // A missing file gives an empty text, the same as an empty file. Tests that need to tell these
    // apart use QFile::exists().
    QByteArray fileText() const
    {
        QFile file(stateFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

} // namespace

TEST_F(MessageCenterTest, FeedRequestCarriesQueryInOrderAndClientHeaders)
{
    auto center = makeCenter();
    service.setMessageFeed(FakeReply::json(200, feedBody(1)));
    // Changed after the center was made, to show that the language is read at the time of the
    // refresh.
    uiLocale = QStringLiteral("zh-CN");
    test::runTask(center->refresh(true));
    const auto requests = service.service().requestsTo(QString::fromLatin1(kMessagesPath));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rawQuery, "surface=app&locale=zh-CN&channel=app");
    EXPECT_EQ(requests[0].header("X-VX-Client-Version"), "1.4.0");
    // Signed out, so the feed request must go out without an Authorization header.
    EXPECT_EQ(requests[0].header("Authorization"), "");
    ASSERT_TRUE(center->feed());
    // The feed body also had the frame "n" with the number 3, which is dropped because it is not
    // text.
    EXPECT_EQ(center->feed()->frames, (OrderedMap<QString>{{"hello", "Hi"}}));
    EXPECT_EQ(center->feedLocale(), "zh-CN");
}

TEST_F(MessageCenterTest, UnforcedRefreshesAreThrottledAndForcedOnesRun)
{
    auto center = makeCenter();
    // The first refresh runs without force, as there is no earlier one to be measured against. The
    // next comes 10 seconds later, inside the default interval of 60 seconds, and sends nothing.
    test::runTask(center->refresh());
    clock.advance(10'000);
    test::runTask(center->refresh());
    EXPECT_EQ(feedRequests(), 1);
    clock.advance(10'000);
    test::runTask(center->refresh(true));
    EXPECT_EQ(feedRequests(), 2);

    // The feed's own interval replaces the default one.
    service.setMessageFeed(FakeReply::json(200, feedBody(2, OrderedJson::array(), {{"refreshSeconds", 600}})));
    test::runTask(center->refresh(true));
    // 120 seconds are past the default of 60 but below the 600 that the last feed asked for, so
    // this refresh is still held back.
    clock.advance(120'000);
    test::runTask(center->refresh());
    EXPECT_EQ(feedRequests(), 3);
    // 120 + 480 seconds make exactly 600. A refresh is allowed as soon as the interval is reached,
    // not only after it.
    clock.advance(480'000);
    test::runTask(center->refresh());
    EXPECT_EQ(feedRequests(), 4);
}

TEST_F(MessageCenterTest, ConcurrentCallersShareOneRefresh)
{
    auto center = makeCenter();
    FakeReply slow = FakeReply::json(200, feedBody(1));
    // The slow reply keeps the first refresh open while the second caller arrives.
    slow.delayMs = 200;
    service.setMessageFeed(slow);
    // A QCoro task starts running when it is called, so both refreshes are under way before either
    // is waited for. The second has to join the first one and not send a request of its own.
    QCoro::Task<void> first = center->refresh(true);
    QCoro::Task<void> second = center->refresh(true);
    test::runTask(std::move(first));
    test::runTask(std::move(second));
    EXPECT_EQ(feedRequests(), 1);
    EXPECT_FALSE(center->refreshing());
}

TEST_F(MessageCenterTest, LowerRevisionIsIgnoredAndEqualReplaces)
{
    auto center = makeCenter();
    service.setMessageFeed(FakeReply::json(200, feedBody(5, OrderedJson::array({issue("a")}))));
    test::runTask(center->refresh(true));
    ASSERT_TRUE(center->feed());

    // The language changes along with the lower revision. As that feed is ignored, feedLocale()
    // has to stay "en": it names the language of the held feed, not of the last request.
    uiLocale = QStringLiteral("ja");
    service.setMessageFeed(FakeReply::json(200, feedBody(4)));
    test::runTask(center->refresh(true));
    EXPECT_EQ(center->feed()->issues.size(), 1u);
    EXPECT_EQ(center->feedLocale(), "en");

    // The same revision with no issues. An equal revision must replace the held feed, or a feed in
    // another language could never take the place of the current one.
    service.setMessageFeed(FakeReply::json(200, feedBody(5)));
    test::runTask(center->refresh(true));
    EXPECT_TRUE(center->feed()->issues.empty());
    EXPECT_EQ(center->feedLocale(), "ja");

    // Broken replies keep the held feed and still tell listeners a refresh ended.
    for (FakeReply reply : {FakeReply::json(200, R"({"ok":true,"revision":9,"issues":{}})"),
                            FakeReply::json(200, R"({"ok":false,"revision":9,"issues":[]})"),
                            FakeReply::json(503, feedBody(9)), FakeReply::text(200, "not json")}) {
        // The three JSON bodies carry revision 9, so taking any of them by mistake would show as a
        // change from 5. The signal count must rise by exactly one for each refresh, even though
        // the feed stays the same.
        const int before = changes;
        service.setMessageFeed(reply);
        test::runTask(center->refresh(true));
        EXPECT_EQ(center->feed()->revision, 5);
        EXPECT_EQ(changes, before + 1);
    }
}

TEST_F(MessageCenterTest, AFeedHoldsTheFirstFortyGoodIssues)
{
    auto center = makeCenter();
    OrderedJson issues = OrderedJson::array();
    // The bad issue comes first to show that it does not use up a place. It is dropped before the
    // counting, so the 40 places go to "0" up to "39" and the last five good ones are left out.
    OrderedJson badStatus = issue("bad-status");
    badStatus["status"] = "closed";
    issues.push_back(badStatus);
    for (int i = 0; i < 45; ++i)
        issues.push_back(issue(QString::number(i)));
    service.setMessageFeed(FakeReply::json(200, feedBody(1, issues)));
    test::runTask(center->refresh(true));
    ASSERT_TRUE(center->feed());
    ASSERT_EQ(center->feed()->issues.size(), 40u);
    EXPECT_EQ(center->feed()->issues.front().id, "0");
    EXPECT_EQ(center->feed()->issues.back().id, "39");
}

TEST(KnownIssueRules, EachRuleOnItsOwn)
{
    const QString os = QString::fromLatin1(wire::kOperatingSystem);
    // Each case edits a valid issue and checks what the parser makes of it. An empty optional
    // means that the whole issue was refused.
    struct Case {
        const char *name;
        std::function<void(OrderedJson &)> edit;
        std::function<void(const std::optional<KnownIssue> &)> check;
    };
    // Two outcomes have to be kept apart. A wrong status, detail, title or statusAt refuses the
    // whole issue, while an unusable fixedIn only leaves that field empty: "1.2.3.4.5" still gives
    // an issue, just without a version. Null is treated like a missing member for detail and
    // banner, and the banner then defaults to true. releasedOn is dropped while an issue is being
    // investigated, and of the three title entries only the two texts remain.
    const std::vector<Case> cases{
        {"unknown status", [](OrderedJson &j) { j["status"] = "closed"; },
         [](const auto &i) { EXPECT_FALSE(i); }},
        {"detail key outside the six", [](OrderedJson &j) { j["detail"] = {{"key", "extractStage"}, {"value", "x"}}; },
         [](const auto &i) { EXPECT_FALSE(i); }},
        {"detail not an object", [](OrderedJson &j) { j["detail"] = "prepReason"; },
         [](const auto &i) { EXPECT_FALSE(i); }},
        {"detail null", [](OrderedJson &j) { j["detail"] = nullptr; },
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_FALSE(i->detail); }},
        {"detail taken", [](OrderedJson &j) { j["detail"] = {{"key", "prepReason"}, {"value", "Any Text"}}; },
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_EQ(i->detail, std::make_pair(QString("prepReason"), QString("Any Text"))); }},
        {"title without en", [](OrderedJson &j) { j["title"] = {{"ja", "x"}}; },
         [](const auto &i) { EXPECT_FALSE(i); }},
        {"statusAt real", [](OrderedJson &j) { j["statusAt"] = 1.5; },
         [](const auto &i) { EXPECT_FALSE(i); }},
        {"five-part version", [](OrderedJson &j) { j["fixedIn"] = {{"windows", "1.2.3.4.5"}}; },
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_FALSE(i->fixedIn); }},
        {"two-part version", [](OrderedJson &j) { j["fixedIn"] = {{"windows", "1.12"}, {"macos", "2.0"}}; },
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_EQ(i->fixedIn, "1.12"); }},
        {"version with a trailing line break", [](OrderedJson &j) { j["fixedIn"] = {{"windows", "1.2.3\n"}}; },
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_FALSE(i->fixedIn); }},
        {"other OS only", [](OrderedJson &j) { j["fixedIn"] = {{"macos", "2.0"}}; },
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_FALSE(i->fixedIn); }},
        {"banner missing", [](OrderedJson &) {}, [](const auto &i) { ASSERT_TRUE(i); EXPECT_TRUE(i->banner); }},
        {"banner null", [](OrderedJson &j) { j["banner"] = nullptr; },
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_TRUE(i->banner); }},
        {"banner false", [](OrderedJson &j) { j["banner"] = false; },
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_FALSE(i->banner); }},
        {"released while investigating", [](OrderedJson &j) { j["status"] = "investigating"; },
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_FALSE(i->releasedOn); }},
        {"released when fixed", [](OrderedJson &) {},
         [](const auto &i) { ASSERT_TRUE(i); EXPECT_EQ(i->releasedOn, 20); EXPECT_EQ(i->title.size(), 2u); }},
    };
    // Every case starts from a fresh issue, so no edit carries over. A failing ASSERT inside a
    // check only leaves that lambda, and the loop goes on with the next case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OrderedJson json = issue("i");
        c.edit(json);
        c.check(KnownIssue::fromJson(json, os));
    }
}

TEST(MessageFrequencyRules, OutOfRangeOrNonIntegerGivesTheDefault)
{
    // A bad value is replaced by the default of its own field and is not moved to the nearest
    // limit: listDays 91 becomes 30, while 90 is accepted for recordDays. The number 29.0 and the
    // text "2" are refused as well, and the good values next to them are still taken.
    const MessageFrequency f = MessageFrequency::fromJson(OrderedJson::parse(
        R"({"progressPerDay":3,"bannerDays":0,"listDays":91,"recordDays":90,"refreshSeconds":29.0,"pushAskMax":"2","fixRounds":3})"));
    EXPECT_EQ(f.progressPerDay, 3);
    EXPECT_EQ(f.bannerDays, 7);
    EXPECT_EQ(f.listDays, 30);
    EXPECT_EQ(f.recordDays, 90);
    EXPECT_EQ(f.refreshSeconds, 60);
    EXPECT_EQ(f.pushAskMax, 3);
    EXPECT_EQ(f.fixRounds, 3);
    // Something that is not an object gives all the defaults and no error.
    EXPECT_EQ(MessageFrequency::fromJson(OrderedJson::array()), MessageFrequency());
}

TEST_F(MessageCenterTest, AccountMessagesSignedInSignedOutAndFailing)
{
    token = QStringLiteral("tok-1");
    auto center = makeCenter();
    // Only the first item is fully well formed. The second is kept with its array payload replaced
    // by an empty object; the item that has just an id and the bare number are dropped. That
    // leaves two messages.
    service.setAccountMessages(FakeReply::json(
        200, R"({"ok":true,"items":[{"id":"m1","kind":"note","createdAt":3,"payload":{"a":1},"read":true},)"
             R"({"id":"m2","kind":"note","createdAt":4,"payload":[1],"read":"yes"},{"id":"m3"},7]})"));
    test::runTask(center->refresh(true));
    ASSERT_EQ(center->accountMessages().size(), 2u);
    EXPECT_TRUE(center->accountMessages()[0].read);
    EXPECT_EQ(center->accountMessages()[1].payload, "{}");
    EXPECT_FALSE(center->accountMessagesError());
    const auto requests = service.service().requestsTo(QString::fromLatin1(kAccountMessagesPath));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");

    // A queued reply answers one request ahead of the reply set above. The failure raises the
    // error flag but must not take away the messages already held.
    service.service().enqueue("GET", QString::fromLatin1(kAccountMessagesPath), FakeReply::json(500, "{}"));
    test::runTask(center->refresh(true));
    EXPECT_EQ(center->accountMessages().size(), 2u);
    EXPECT_TRUE(center->accountMessagesError());

    // ok is true but the items are missing. This counts as a failure too, since reading it as an
    // empty list would wipe the held messages.
    service.service().enqueue("GET", QString::fromLatin1(kAccountMessagesPath), FakeReply::json(200, R"({"ok":true})"));
    test::runTask(center->refresh(true));
    EXPECT_EQ(center->accountMessages().size(), 2u);
    EXPECT_TRUE(center->accountMessagesError());

    // A body that does not decode is a failed fetch like a broken connection.
    service.service().enqueue("GET", QString::fromLatin1(kAccountMessagesPath), FakeReply::json(200, "{\"ok\":tru"));
    test::runTask(center->refresh(true));
    EXPECT_EQ(center->accountMessages().size(), 2u);
    EXPECT_TRUE(center->accountMessagesError());

    // From here on the service refuses the token. Unlike the failures above, this empties the list
    // and clears the error flag, as the messages belong to an account that is no longer accepted.
    service.setTokenCheck([](const QString &) { return false; });
    test::runTask(center->refresh(true));
    EXPECT_TRUE(center->accountMessages().empty());
    EXPECT_FALSE(center->accountMessagesError());

    // Signed out: no request at all, nothing held, the error flag as it was.
    service.setTokenCheck({});
    test::runTask(center->refresh(true));
    ASSERT_EQ(center->accountMessages().size(), 2u);
    // Raises the error flag on purpose before signing out, so the end of the test can show that
    // signing out leaves it alone.
    service.service().enqueue("GET", QString::fromLatin1(kAccountMessagesPath), FakeReply::json(500, "{}"));
    test::runTask(center->refresh(true));
    ASSERT_TRUE(center->accountMessagesError());
    const int asked = accountRequests();
    token.reset();
    test::runTask(center->refresh(true));
    // A token that is present but empty has to be treated like no token at all, without a request.
    token = QString();
    test::runTask(center->refresh(true));
    EXPECT_EQ(accountRequests(), asked);
    EXPECT_TRUE(center->accountMessages().empty());
    EXPECT_TRUE(center->accountMessagesError());
}

TEST_F(MessageCenterTest, LanguageSwitchRefetchesOnlyFiveSecondsAfterTheLastFetch)
{
    auto center = makeCenter();
    center->localeChanged(); // no feed yet
    test::runTask(center->refresh(true));
    ASSERT_EQ(feedRequests(), 1);
    center->localeChanged(); // same language
    uiLocale = QStringLiteral("de");
    // Only 3 seconds after the last fetch the change of language is passed over. Another 3 seconds
    // make 6, which is past the limit of five, and the second call fetches although the normal
    // interval of 60 seconds is not over.
    clock.advance(3000);
    center->localeChanged();
    EXPECT_FALSE(center->refreshing());
    clock.advance(3000);
    center->localeChanged();
    // localeChanged() gives the caller nothing to wait on, so the test waits until the request has
    // arrived and the refresh has ended. A total of 2 also proves that the three earlier calls
    // sent nothing.
    ASSERT_TRUE(test::waitUntil([&] { return feedRequests() == 2 && !center->refreshing(); }));
    EXPECT_EQ(center->feedLocale(), "de");
}

TEST_F(MessageCenterTest, ResumeRefreshesUnderTheThrottle)
{
    auto center = makeCenter();
    test::runTask(center->refresh(true));
    // Comes right after a fetch, so the throttle holds it back.
    center->didChangeAppLifecycleState(true);
    center->didChangeAppLifecycleState(false);
    clock.advance(61'000);
    // More than 60 seconds have passed, so the throttle would allow a fetch. Leaving the
    // foreground must still not start one; only coming back does.
    center->didChangeAppLifecycleState(false);
    EXPECT_FALSE(center->refreshing());
    center->didChangeAppLifecycleState(true);
    ASSERT_TRUE(test::waitUntil([&] { return feedRequests() == 2 && !center->refreshing(); }));
}

TEST_F(MessageCenterTest, DueAnnouncementsAreMarkedSeenOnce)
{
    auto center = makeCenter();
    due = {{"n1", "New version", std::nullopt}, {"n2", "Maintenance", QStringLiteral("https://example.test/")}};
    // The fake clock moves only when a test advances it, so the time read here is exactly the one
    // stored for both announcements.
    const int64_t first = clock.nowMs();
    test::runTask(center->refresh(true));
    EXPECT_EQ(center->state()->seen, (OrderedMap<int64_t>{{"announcement:n1", first}, {"announcement:n2", first}}));
    const MessageStatePtr held = center->state();
    const QByteArray written = fileText();
    EXPECT_TRUE(written.contains("\"announcement:n2\""));

    clock.advance(1000);
    due.push_back({"n3", "Later", std::nullopt});
    // All three announcements are still due, but only "n3" is new. The entries of the first two
    // must keep their original time and not be stamped again.
    test::runTask(center->refresh(true));
    EXPECT_EQ(center->state()->seen.size(), 3u);
    EXPECT_EQ(center->state()->seen[0].second, first);
    const MessageStatePtr third = center->state();
    // Nothing is new this time. The pointers are compared, not the contents, because the center
    // has to keep the very same state object when there is no change.
    test::runTask(center->refresh(true));
    EXPECT_EQ(center->state(), third); // nothing new: the same state object, no write
    EXPECT_NE(held, third);
}

TEST_F(MessageCenterTest, CorruptStateFileLoadsEmptyAndIsSetAsideBeforeTheNextWrite)
{
    // The broken file has to be complete on disk and closed before makeCenter(), which loads it.
    QFile file(stateFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"v\":1,\"failures\":[");
    file.close();
    auto center = makeCenter();
    EXPECT_EQ(*center->state(), MessageState());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(fileText(), "{\"v\":1,\"failures\":["); // loading alone writes nothing

    // The start of the attempt comes first, then the failure that is recorded for it. This is the
    // first change to the state, so it also causes the first write, and the broken file must be
    // moved away before that.
    center->observe("app_translate_start", {{"attempt", "a1"}, {"source", "local"}, {"mediaRef", "file:1"}});
    center->observe("app_window_failed", {{"attempt", "a1"}, {"source", "local"}, {"code", "mt_failed"}, {"windowStart", 0}});
    ASSERT_EQ(center->state()->failures.size(), 1u);
    // The end of the name is matched by a wildcard because it is not fixed. The file set aside has
    // to hold the old bytes unchanged, so that nothing is lost by the new write.
    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("vx-messages.json.unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(dir.filePath(aside[0]));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "{\"v\":1,\"failures\":[");

    // The next start reads back what was written.
    auto again = makeCenter();
    EXPECT_EQ(*again->state(), *center->state());
    // The window start 0 must survive the trip through the file as a real value and not be taken
    // for a missing one.
    EXPECT_EQ(again->state()->failures[0].windowStart, 0);
    EXPECT_EQ(again->state()->failures[0].clientVer, "1.4.0");
}

TEST_F(MessageCenterTest, ObservedEventsWriteOnlyWhenTheStateChanges)
{
    auto center = makeCenter();
    const int afterLoad = changes;
    // This failure with its 401 code is not one the center records. No file may appear and no
    // signal may be sent.
    center->observe("app_prep_failed", {{"attempt", "a1"}, {"source", "local"}, {"code", "http_401"}});
    EXPECT_FALSE(QFile::exists(stateFile()));
    EXPECT_EQ(changes, afterLoad);

    // In the background a failed window is passed over, though the same event and code are
    // recorded once the app is in front again.
    foreground = false;
    center->observe("app_window_failed", {{"attempt", "a1"}, {"source", "local"}, {"code", "mt_failed"}});
    EXPECT_FALSE(QFile::exists(stateFile()));

    foreground = true;
    center->attemptStarted("a1", QStringLiteral("web_page"), QStringLiteral("www.bigvideo.example"));
    center->observe("app_window_failed", {{"attempt", "a1"}, {"source", "web_page"}, {"code", "mt_failed"}});
    // One signal for the two calls together: noting the start of an attempt is no change of the
    // state, recording its failure is.
    EXPECT_EQ(changes, afterLoad + 1);
    EXPECT_TRUE(fileText().contains(R"("host":"youtube","at":)"));
    // The event named no media, so the reference is built from the attempt: "a1" becomes
    // "app-attempt:a1".
    EXPECT_TRUE(fileText().contains(R"("mediaRef":"app-attempt:a1")"));
}
