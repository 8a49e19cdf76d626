// The message state file read member by member, the failure and success memory with its limits,
// the site keys of hosts, and the analytics events that feed the memory.
#include "src/messages/failure_memory.h"
#include "src/messages/message_state.h"

#include <QVariant>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;

namespace {

// Fixed time in milliseconds from which the ages below are counted. The JSON literals that spell
// out 1700000000000 mean this same value, so the two have to change together.
constexpr int64_t kNow = 1'700'000'000'000;

// Members have to keep their order here, because the round trip below compares the dumped text
// character for character.
OrderedJson json(const char *text)
{
    return OrderedJson::parse(text);
}

// The `at` given here does not survive recordFailure, which stamps its own time; it only shows
// that the record's own time is ignored.
FailureRecord failure(const QString &code, const QString &mediaRef, int64_t at = kNow)
{
    FailureRecord record;
    record.code = code;
    record.host = QStringLiteral("web");
    record.at = at;
    record.mediaRef = mediaRef;
    return record;
}

MessageFrequency frequencyWithRecordDays(int64_t days)
{
    MessageFrequency frequency;
    frequency.recordDays = days;
    return frequency;
}

} // namespace

TEST(MessageStateFile, AnotherVersionOrShapeIsTheEmptyState)
{
    // Each text fails on the outer shape or on `v`: 2 is another version, an array has no members,
    // a missing `v` counts as no version, and neither the text "1" nor the floating-point 1.0
    // passes for the integer 1.
    for (const char *text : {R"({"v":2,"failures":[{"code":"a","host":"web","at":1,"mediaRef":"m"}]})", "[]",
                             R"({"failures":[]})", R"({"v":"1"})", R"({"v":1.0})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(*MessageState::fromJson(json(text), kNow), MessageState());
    }
}

TEST(MessageStateFile, ReadPrunesAtThirtyDaysWhateverTheFeedSays)
{
    // Ages of 31 and 29 days stand one day to either side of the thirty-day limit, so the result
    // does not hang on how an entry of exactly thirty days is treated.
    const int64_t day = kMessageDayMs;
    OrderedJson file = json(R"({"v":1})");
    // The JSON library turns a braced list into an object only when each element is a pair
    // starting with a string. The failures, whose elements are objects, therefore become an array,
    // while `successes`, `windows` and `read` below become objects.
    file["failures"] = {{{"code", "old"}, {"host", "web"}, {"at", kNow - 31 * day}, {"mediaRef", "m1"}},
                        {{"code", "recent"}, {"host", "web"}, {"at", kNow - 29 * day}, {"mediaRef", "m2"}}};
    file["successes"] = {{"app|web|old", kNow - 31 * day}, {"app|web|new", kNow - 29 * day}};
    file["windows"] = {{"w-old", kNow - 31 * day}, {"w-new", kNow}};
    file["read"] = {{"r", kNow - 400 * day}};
    const MessageStatePtr state = MessageState::fromJson(file, kNow);
    ASSERT_EQ(state->failures.size(), 1u);
    EXPECT_EQ(state->failures[0].code, "recent");
    EXPECT_EQ(state->successes, (OrderedMap<int64_t>{{"app|web|new", kNow - 29 * day}}));
    EXPECT_EQ(state->windows, (OrderedMap<int64_t>{{"w-new", kNow}}));
    // Members this client never adds to are kept whatever their age.
    EXPECT_EQ(state->read, (OrderedMap<int64_t>{{"r", kNow - 400 * day}}));

    // A feed that keeps records for 90 days does not bring back what the read dropped.
    const MessageStatePtr after = recordFailure(state, failure("x", "m3"), frequencyWithRecordDays(90), kNow);
    // The surviving "recent" and the new "x" make two; a third would mean that "old" had come
    // back.
    EXPECT_EQ(after->failures.size(), 2u);
}

TEST(MessageStateFile, BadEntriesAreSkippedAloneAndEverythingElseRoundTrips)
{
    // Sound and broken entries are mixed in the same sections, so that a reader which gives up on
    // a whole section at its first bad entry fails the counts below.
    const OrderedJson file = json(R"({"v":1,
      "failures":[
        {"code":"prep_failed","host":"local","at":1700000000000,"mediaRef":"m","clientVer":"1.2.0","windowStart":30000,
         "detail":{"prepReason":"no_audio","captureCode":"Bad","subReason":"x","other":"y"}},
        {"code":"no_media_ref","host":"web","at":1700000000000},
        {"code":"plain","host":"web","at":1700000000000,"mediaRef":"n","windowStart":1.5}],
      "successes":{"a":1700000000000,"b":"1700000000000"},
      "windows":{"w":1700000000000},
      "issues":{"i1":{"bannerRounds":2,"rounds":["r1",3,"r2"]},"i2":{"rounds":"no"},"i3":5},
      "read":{"r":1},
      "dismissed":{"d":2},
      "seen":{"announcement:n1":3},
      "banners":[{"key":"k","kind":"issue","at":4},{"key":"k2","kind":"issue","at":"4"},{"key":"k3","kind":"fix","at":5}]
    })");
    const MessageStatePtr state = MessageState::fromJson(file, kNow);

    // The middle failure goes because it has no mediaRef, without which a failure is not kept. The
    // third stays, because a bad optional member costs only that member.
    ASSERT_EQ(state->failures.size(), 2u);
    // "Bad" is dropped for its capital letter and `other` because it is not a known detail key;
    // the two remaining values are unaffected.
    EXPECT_EQ(state->failures[0].detail,
              (OrderedMap<QString>{{"prepReason", "no_audio"}, {"subReason", "x"}}));
    EXPECT_EQ(state->failures[0].windowStart, 30000);
    // 1.5 is not an integer, so the window start is left unset rather than rounded to 1 or 2.
    EXPECT_EQ(state->failures[1].windowStart, std::nullopt);
    EXPECT_EQ(state->successes, (OrderedMap<int64_t>{{"a", kNow}}));
    // `i3` is a number and is skipped, while `i2` is an object and stays, its unusable `rounds`
    // read as an empty list and its missing count as 0.
    ASSERT_EQ(state->issues.size(), 2u);
    // The number 3 among the rounds is skipped by itself, so "r1" and "r2" close up and keep their
    // order.
    EXPECT_EQ(state->issues[0].second, (IssueMemory{2, {"r1", "r2"}}));
    EXPECT_EQ(state->issues[1].second, (IssueMemory{0, {}}));
    // "k2" falls out because its time is text, which moves "k3" up to index 1.
    ASSERT_EQ(state->banners.size(), 2u);
    EXPECT_EQ(state->banners[1], (BannerShown{"k3", "fix", 5}));

    const OrderedJson written = state->toJson();
    // The text fixes the member order and what is left out: the "plain" failure has no clientVer,
    // windowStart or detail and none is written for it, whereas the defaults filled in for `i2`
    // are written out.
    EXPECT_EQ(written.dump(),
              R"({"v":1,"failures":[{"code":"prep_failed","host":"local","at":1700000000000,"mediaRef":"m",)"
              R"("clientVer":"1.2.0","windowStart":30000,"detail":{"prepReason":"no_audio","subReason":"x"}},)"
              R"({"code":"plain","host":"web","at":1700000000000,"mediaRef":"n"}],"successes":{"a":1700000000000},)"
              R"("windows":{"w":1700000000000},"issues":{"i1":{"bannerRounds":2,"rounds":["r1","r2"]},)"
              R"("i2":{"bannerRounds":0,"rounds":[]}},"read":{"r":1},"dismissed":{"d":2},)"
              R"("seen":{"announcement:n1":3},"banners":[{"key":"k","kind":"issue","at":4},)"
              R"({"key":"k3","kind":"fix","at":5}]})");
    // Reading the cleaned text again loses nothing more, so a load followed by a save settles
    // after one pass.
    EXPECT_EQ(*MessageState::fromJson(written, kNow), *state);
}

TEST(FailureMemory, IgnoredCodesAndEmptyMediaLeaveTheSameState)
{
    const MessageStatePtr state = MessageState::empty();
    // The first three have usable media and are refused for their code; the last has a code that
    // is otherwise recorded and is refused for its empty media.
    for (const auto &[code, mediaRef] : std::vector<std::pair<QString, QString>>{
             {"http_401", "m"}, {"unauthorized", "m"}, {"webcodecs_unsupported", "m"}, {"prep_failed", ""}}) {
        SCOPED_TRACE(code.toStdString());
        // This compares the pointers, not the states behind them, so a refused failure has to hand
        // back the very object it was given. An equal copy would not do.
        EXPECT_EQ(recordFailure(state, failure(code, mediaRef), MessageFrequency(), kNow), state);
    }
}

TEST(FailureMemory, FailuresAreCappedAtTwoHundredDroppingTheOldest)
{
    MessageStatePtr state = MessageState::empty();
    // The times lie one millisecond apart, so nothing ages out and the count alone can drop an
    // entry later.
    for (int i = 0; i < 200; ++i)
        state = recordFailure(state, failure("prep_failed", QString::number(i)), MessageFrequency(), kNow + i);
    ASSERT_EQ(state->failures.size(), 200u);
    // The 201st failure pushes out media "0", which leaves "1" in front. Its own time of 0 would
    // make it the oldest by far, yet it goes to the end.
    state = recordFailure(state, failure("prep_failed", "new", 0), MessageFrequency(), kNow + 500);
    ASSERT_EQ(state->failures.size(), 200u);
    EXPECT_EQ(state->failures.front().mediaRef, "1");
    EXPECT_EQ(state->failures.back().mediaRef, "new");
    EXPECT_EQ(state->failures.back().at, kNow + 500); // stamped now, whatever the record said
}

TEST(FailureMemory, FailuresOlderThanRecordDaysAreDroppedWhenRecording)
{
    MessageStatePtr state = recordFailure(MessageState::empty(), failure("a", "m1"), MessageFrequency(), kNow);
    // Failure "a" is exactly one day old at this moment and the limit is one day, so an age equal
    // to the limit already counts as too old.
    state = recordFailure(state, failure("b", "m2"), frequencyWithRecordDays(1), kNow + kMessageDayMs);
    ASSERT_EQ(state->failures.size(), 1u);
    EXPECT_EQ(state->failures[0].code, "b");
}

TEST(FailureMemory, SuccessMovesToTheEndWithTheNewTime)
{
    MessageStatePtr state = MessageState::empty();
    state = recordSuccess(state, MessageFrequency(), "youtube", "v1", kNow);
    state = recordSuccess(state, MessageFrequency(), "local", "f1", kNow + 1);
    // Recording a known key again takes it out of its old place. Were only its time updated, "v1"
    // would stay in front and be dropped first at the cap, although it is the newest.
    state = recordSuccess(state, MessageFrequency(), "youtube", "v1", kNow + 2);
    EXPECT_EQ(state->successes, (OrderedMap<int64_t>{{"app|local|f1", kNow + 1}, {"app|youtube|v1", kNow + 2}}));
    // An empty host or an empty media reference yields no key, and the same state object comes
    // back.
    EXPECT_EQ(recordSuccess(state, MessageFrequency(), "", "v1", kNow), state);
    EXPECT_EQ(recordSuccess(state, MessageFrequency(), "web", "", kNow), state);

    // Two earlier successes and 250 new ones make 252, so 52 go: the two earlier ones and "0" to
    // "49", which leaves "50" in front.
    for (int i = 0; i < 250; ++i)
        state = recordSuccess(state, MessageFrequency(), "web", QString::number(i), kNow + 10 + i);
    ASSERT_EQ(state->successes.size(), 200u);
    EXPECT_EQ(state->successes.front().first, "app|web|50");
}

TEST(FailureMemory, DetailKeepsOnlyWellFormedValuesOfTheSixKeys)
{
    // One reason for refusal per value: a capital letter, 41 characters where 40 still pass, a
    // number instead of text, an empty text, and a key that is not a detail key.
    const MetricProps props{{"subReason", "z9"},
                            {"prepReason", "Has_Capital"},
                            {"captureCode", QString(41, QLatin1Char('a'))},
                            {"sourceCheck", QString(40, QLatin1Char('a'))},
                            {"sourceStage", 7},
                            {"webFormat", ""},
                            {"code", "not_a_detail"}};
    // `subReason` was given first but comes out last, so the order follows the fixed key list and
    // not the order of the event's properties.
    EXPECT_EQ(failureDetail(props),
              (OrderedMap<QString>{{"sourceCheck", QString(40, QLatin1Char('a'))}, {"subReason", "z9"}}));
}

TEST(FailureMemory, SiteKeysOfHosts)
{
    // A host matches a site by its whole name or as a subdomain, after lower-casing and with outer
    // dots removed. "notbigvideo.example" only ends in the same letters with no dot before them,
    // and a site name at the front of a longer host does not count, so both fall back to "web".
    const std::vector<std::pair<std::optional<QString>, QString>> table{
        {"bigvideo.example", "youtube"},
        {"..WWW.BigVideo.Example.", "youtube"},
        {"m.bigvideo.example", "youtube"},
        {"bgv.example", "youtube"},
        {"bigvideo-private.example", "youtube"},
        {"notbigvideo.example", "web"},
        {"bigvideo.example.evil.example", "web"},
        {"shortposts.example", "x"},
        {"mobile.socialclips.example", "x"},
        {"dmv.example", "bilibili"},
        {"space.danmaku-video.example", "bilibili"},
        {"", "web"},
        {std::nullopt, "web"},
    };
    for (const auto &[domain, key] : table) {
        SCOPED_TRACE(domain.value_or("<none>").toStdString());
        EXPECT_EQ(issueHostForDomain(domain), key);
    }
}

class ObserveTest : public ::testing::Test {
protected:
    AttemptMap attempts;
    MessageStatePtr state = MessageState::empty();
    // Events count as coming from the foreground unless a test says otherwise, because background
    // failures are not recorded. The version text ends up as the clientVer of the records.
    ObserveContext context{true, "1.4.0", kNow, {}};

    // The attempts are changed in place while the state is replaced by the returned one, so
    // successive calls build on both.
    void observe(const char *name, const MetricProps &props) { state = observeEvent(attempts, state, name, props, context); }
};

TEST_F(ObserveTest, LocalPrepFailureIsFiledUnderLocalWithTheAttemptsMedia)
{
    noteAttemptStarted(attempts, "a1", QStringLiteral("local"), std::nullopt);
    observe("app_translate_start", {{"attempt", "a1"}, {"source", "local"}, {"mediaRef", "file:abc"}});
    // The failure names no media, which therefore comes from the start event of the same attempt.
    // Its siteHost would map to "youtube", but a local source takes precedence.
    observe("app_prep_failed", {{"attempt", "a1"},
                                {"source", "local"},
                                {"siteHost", "bigvideo.example"},
                                {"code", "audio_extract_failed"},
                                {"prepReason", "no_audio"},
                                {"windowStart", 5000}});
    ASSERT_EQ(state->failures.size(), 1u);
    const FailureRecord &record = state->failures[0];
    EXPECT_EQ(record.host, "local");
    EXPECT_EQ(record.mediaRef, "file:abc");
    EXPECT_EQ(record.clientVer, "1.4.0");
    EXPECT_EQ(record.windowStart, std::nullopt); // only window failures carry one
    EXPECT_EQ(record.detail, (OrderedMap<QString>{{"prepReason", "no_audio"}}));
}

TEST_F(ObserveTest, WindowFailureHostComesFromSiteHostThenAttemptThenWeb)
{
    // No start event follows, so the attempt has a host but no media, and its failures use a
    // reference built from the attempt's id.
    noteAttemptStarted(attempts, "a1", QStringLiteral("web_page"), QStringLiteral("dmv.example"));
    observe("app_window_failed", {{"attempt", "a1"}, {"source", "web_page"}, {"code", "mt_failed"}, {"windowStart", 60000}});
    observe("app_window_failed",
            {{"attempt", "a1"}, {"source", "web_page"}, {"siteHost", "socialclips.example"}, {"code", "mt_failed"}});
    observe("app_window_failed", {{"attempt", "a2"}, {"source", "web_page"}, {"code", "mt_failed"}});
    observe("app_window_failed", {{"source", "web_page"}, {"code", "mt_failed"}});
    // The first two failures share code and media and both stay, since failures are appended and
    // not merged.
    ASSERT_EQ(state->failures.size(), 3u); // the last one has no media reference at all
    EXPECT_EQ(state->failures[0].host, "bilibili");
    EXPECT_EQ(state->failures[0].mediaRef, "app-attempt:a1");
    EXPECT_EQ(state->failures[0].windowStart, 60000);
    EXPECT_EQ(state->failures[1].host, "x");
    EXPECT_EQ(state->failures[2].host, "web");
    EXPECT_EQ(state->failures[2].mediaRef, "app-attempt:a2");
}

TEST_F(ObserveTest, BackgroundFailuresAreNotRememberedButBackgroundCuesAre)
{
    // The attempt was not noted before, so this event alone has to create it and take the host
    // from its source.
    observe("app_translate_start", {{"attempt", "a1"}, {"source", "local"}, {"mediaRef", "file:abc"}});
    context.foreground = false;
    const MessageStatePtr before = state;
    observe("app_window_failed", {{"attempt", "a1"}, {"source", "local"}, {"code", "mt_failed"}});
    EXPECT_EQ(state, before);
    // The cue carries nothing but the attempt id; host and media for the success key come from the
    // remembered attempt.
    observe("app_first_cue", {{"attempt", "a1"}});
    EXPECT_EQ(state->successes, (OrderedMap<int64_t>{{"app|local|file:abc", kNow}}));
    // A cue of an attempt with no known media records nothing; neither does a failure without a code.
    context.foreground = true;
    const MessageStatePtr after = state;
    observe("app_contentful_cue", {{"attempt", "unknown"}});
    // The code 5 is a number, which counts as having no code at all.
    observe("app_prep_failed", {{"attempt", "a1"}, {"source", "local"}, {"code", 5}});
    observe("app_other", {{"attempt", "a1"}, {"code", "x"}});
    EXPECT_EQ(state, after);
}

TEST_F(ObserveTest, TheFiftyFirstAttemptPushesOutTheOldestAndUpdatesKeepTheirPlace)
{
    for (int i = 0; i < 50; ++i)
        noteAttemptStarted(attempts, QString::number(i), QStringLiteral("local"), std::nullopt);
    // Attempt "0" is the oldest and gets its media here; had the update moved it to the end, "1"
    // would be in front.
    observe("app_translate_start", {{"attempt", "0"}, {"source", "web_page"}, {"mediaRef", "m0"}});
    EXPECT_EQ(attempts.entries().front().first, "0");
    EXPECT_EQ(attempts.find("0")->host, "local"); // the host it started with stays
    noteAttemptStarted(attempts, "0", QStringLiteral("web_page"), QStringLiteral("bigvideo.example"));
    EXPECT_EQ(attempts.find("0")->mediaRef, "m0"); // a restart keeps the media
    EXPECT_EQ(attempts.find("0")->host, "youtube");
    // "0" was touched twice since it was added and still goes first, because the place is set when
    // an attempt is first noted and later updates do not renew it.
    noteAttemptStarted(attempts, "50", QStringLiteral("local"), std::nullopt);
    EXPECT_EQ(attempts.size(), 50);
    EXPECT_EQ(attempts.find("0"), nullptr);
    EXPECT_NE(attempts.find("1"), nullptr);
}
