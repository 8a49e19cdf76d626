// The acquisition survey's service calls against the fake service (bodies, replies, every
// failure mapped to its code, 401 refreshing the account), the text clipping, and the prompt
// that follows the product events on the fake clock.
#include "src/messages/acquisition.h"

#include "tests/auth/auth_test_harness.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::AuthHarness;
using test::FakeReply;
using test::runTask;
using test::waitUntil;

const QString kPath = QString::fromLatin1(kAcquisitionPath);

// Gives a test a signed-in account. The token is put into the store before load() runs, because
// load() is what picks it up. Afterwards auth->token() holds a value and the API calls can send it
// as their bearer. auth only borrows the object that h.make() returns by reference, so nothing
// here deletes it.
struct SignedIn {
    AuthHarness h;
    AuthService *auth = nullptr;
    SignedIn()
    {
        auth = &h.make();
        h.store->entries[h.key()] = h.routes->issueToken();
        runTask(auth->load());
    }
    // Keeps the order in which the fake service lists the requests, so a test can match body
    // number n with its n-th call.
    std::vector<QByteArray> bodies() const
    {
        std::vector<QByteArray> out;
        for (const auto &request : h.service.requestsTo(kPath))
            out.push_back(request.body);
        return out;
    }
};

// Runs a call that is expected to fail and hands back its exception for checking. A call that
// finishes normally gives nullopt, so the tests assert on the result before they read it. An
// exception of another type is not caught here and fails the test.
template<typename T>
std::optional<AcquisitionRequestException> failureOf(QCoro::Task<T> task)
{
    try {
        // The task is moved because a QCoro task cannot be copied. The 20 seconds are only an
        // upper bound, far above the 800 ms time-out used in the failure table.
        runTask(std::move(task), std::chrono::seconds(20));
    } catch (const AcquisitionRequestException &error) {
        return error;
    }
    return std::nullopt;
}

TEST(AcquisitionText, ControlCharactersTrimmingAndTheCodePointLimit)
{
    // 60 letters, a line break and 69 letters make 130. The line break turns into one blank and
    // still counts towards the limit, so the cut at 120 keeps 60 + 1 + 59 characters.
    const QString longText = QString(60, QLatin1Char('a')) + QLatin1Char('\n') + QString(69, QLatin1Char('b'));
    ASSERT_EQ(longText.size(), 130);
    const QString clipped = clipAcquisitionText(longText);
    EXPECT_EQ(clipped, QString(60, QLatin1Char('a')) + QLatin1Char(' ') + QString(59, QLatin1Char('b')));
    EXPECT_EQ(clipped.size(), 120);

    // The delete character counts as a control character too. It becomes a blank and is then
    // trimmed off along with the tab and the spaces.
    EXPECT_EQ(clipAcquisitionText(QStringLiteral("\t r/CDrama \x7f")), QStringLiteral("r/CDrama"));
    // Inside the text a control character is replaced and not removed, so the letters around it do
    // not run together.
    EXPECT_EQ(clipAcquisitionText(QStringLiteral("a\u0001b")), QStringLiteral("a b"));
    // A cut that ends on a blank is trimmed again.
    EXPECT_EQ(clipAcquisitionText(QString(119, QLatin1Char('x')) + QStringLiteral(" tail")),
              QString(119, QLatin1Char('x')));
    // 121 letters outside the basic plane: 120 of them stay whole (no split surrogate pair).
    QString astral;
    // Each of these letters is four bytes in UTF-8 and two units in a QString, so 121 of them have
    // a size() of 242.
    for (int i = 0; i < 121; ++i)
        astral += QString::fromUtf8("\xF0\x9D\x90\x80");
    const QString cut = clipAcquisitionText(astral);
    // The limit counts code points, not QString units: 120 letters of two units each give 240. A
    // cut at 120 units would have kept only 60 letters.
    EXPECT_EQ(cut.size(), 240);
    EXPECT_TRUE(cut.back().isLowSurrogate());
}

// Fixes the order and the spelling of the ids, which are the same strings that save() puts into
// its request body.
TEST(AcquisitionSources, TenAnswersInOrderEightWithAQuestion)
{
    QStringList ids;
    int withQuestion = 0;
    for (const AcquisitionSource &source : acquisitionSources()) {
        ids << QString::fromLatin1(source.id);
        withQuestion += source.question ? 1 : 0;
    }
    EXPECT_EQ(ids.join(u','), QStringLiteral("tiktok,reddit,x,youtube,xiaohongshu,search,store,ai,friend,other"));
    EXPECT_EQ(withQuestion, 8);
    EXPECT_EQ(acquisitionSourceLabel(QStringLiteral("tiktok")), QStringLiteral("TikTok"));
    // The label is optional: an id outside the list gives no value, not the id itself or an empty
    // text.
    EXPECT_FALSE(acquisitionSourceLabel(QStringLiteral("radio")));
}

TEST(AcquisitionApiTest, BodiesCarryTheirMembersInOrder)
{
    SignedIn s;
    // The scripted state starts with promptPending true, so the false that the first save returns
    // is a real change and not the starting value.
    s.h.routes->script.acquisition = R"({"source":null,"promptPending":true})";
    AcquisitionApi api(*s.auth);

    const AcquisitionPresentResult presented = runTask(api.present());
    EXPECT_TRUE(presented.showPrompt);
    ASSERT_TRUE(presented.state);
    EXPECT_TRUE(presented.state->promptPending);

    // Choosing sends an empty detail; the detail travels only for a source with a question.
    const QString wanted = QString(60, QLatin1Char('w')) + QLatin1Char('\n') + QString(69, QLatin1Char('v'));
    // The detail is passed on purpose for a source without a question. It must be dropped, so the
    // second body below has an empty detail although "my cousin" was given.
    auto saved = runTask(api.save(QStringLiteral("friend"), wanted, QStringLiteral("my cousin")));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->source, QStringLiteral("friend"));
    EXPECT_FALSE(saved->promptPending);
    // Here the detail is sent, trimmed from " r/CDrama\n" to "r/CDrama". The null QString for
    // wanted has to arrive as an empty JSON string and not as null or a missing member.
    runTask(api.save(QStringLiteral("reddit"), QString(), QStringLiteral(" r/CDrama\n")));
    runTask(api.skip());

    const auto bodies = s.bodies();
    ASSERT_EQ(bodies.size(), 4u);
    // The bodies are compared as raw text, not as parsed JSON, so a change in the order of the
    // members fails here as well.
    EXPECT_EQ(bodies[0], R"({"action":"present"})");
    // The first raw string ends with the quote that opens the wanted value and the last one starts
    // with the quote that closes it. Between them stands the clipped text, 60 + 1 + 59 characters
    // long.
    EXPECT_EQ(bodies[1], R"({"action":"save","source":"friend","detail":"","wanted":")"
                             + QByteArray(60, 'w') + ' ' + QByteArray(59, 'v') + R"("})");
    EXPECT_EQ(bodies[2], R"({"action":"save","source":"reddit","detail":"r/CDrama","wanted":""})");
    EXPECT_EQ(bodies[3], R"({"action":"skip"})");
    const auto requests = s.h.service.requestsTo(kPath);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + s.auth->token()->toUtf8());
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-VX-Client-Kind"), "app");
    // A save and a skip each ask for a fresh account; present does not.
    EXPECT_TRUE(waitUntil([&] { return s.h.routes->accountAuthorizations().size() == 4u; }));
}

TEST(AcquisitionApiTest, FailuresMapToTheirCodes)
{
    // One row of the table: the scripted reply and the code and status it must produce. The status
    // is optional because a call can fail without a usable HTTP answer.
    struct Case {
        const char *name;
        FakeReply reply;
        const char *code;
        std::optional<int> status;
    };
    FakeReply slow = FakeReply::json(200, R"({"ok":true})");
    // The delay is well above the 800 ms given to the API below, so the call gives up before the
    // reply comes.
    slow.delayMs = 3000;
    // Cut after the head: a connection closed before any answer would be sent again by the
    // platform client on a fresh connection.
    FakeReply dropped = FakeReply::json(200, R"({"ok":true,"showPrompt":true})");
    // With 0 no byte of the body gets through. Although the reply was scripted as a 200, the error
    // must be "network" and carry no status.
    dropped.dropAfterBytes = 0;
    // A 200 whose body is not an object with ok exactly true keeps its status but gets
    // "bad_response"; the number 1 does not pass for true. The 4xx and 5xx rows with an empty
    // object fall into their group code, while the 400 reports "invalid". The last two rows have
    // no status at all.
    const Case cases[] = {
        {"400", FakeReply::json(400, R"({"error":"invalid"})"), "invalid", 400},
        {"404", FakeReply::json(404, "{}"), "http_4xx", 404},
        {"429", FakeReply::json(429, "{}"), "http_4xx", 429},
        {"503", FakeReply::json(503, "{}"), "http_5xx", 503},
        {"not json", FakeReply::text(200, "<html>"), "bad_response", 200},
        {"not ok", FakeReply::json(200, R"({"ok":false})"), "bad_response", 200},
        {"ok not exactly true", FakeReply::json(200, R"({"ok":1})"), "bad_response", 200},
        {"an array", FakeReply::json(200, "[]"), "bad_response", 200},
        {"time-out", slow, "timeout", std::nullopt},
        {"dropped", dropped, "network", std::nullopt},
    };
    SignedIn s;
    AcquisitionApi api(*s.auth, std::chrono::milliseconds(800));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is queued right before the one call that uses it, so each row is answered by
        // its own reply.
        s.h.service.enqueue("POST", kPath, c.reply);
        const auto error = failureOf(api.present());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, QString::fromLatin1(c.code));
        EXPECT_EQ(error->status, c.status);
    }
}

TEST(AcquisitionApiTest, UnauthorizedRefreshesTheAccountAndSignedOutSendsNothing)
{
    SignedIn s;
    AcquisitionApi api(*s.auth);
    // Read after signing in, so that only the account request caused by the 401 is counted.
    const size_t before = s.h.routes->accountAuthorizations().size();
    s.h.service.enqueue("POST", kPath, FakeReply::json(401, R"({"error":"unauthorized"})"));
    const auto error = failureOf(api.save(QStringLiteral("x"), QString()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, QStringLiteral("unauthorized"));
    EXPECT_EQ(error->status, 401);
    EXPECT_EQ(error->text(), QStringLiteral("AcquisitionRequestException(unauthorized, 401)"));
    EXPECT_TRUE(waitUntil([&] { return s.h.routes->accountAuthorizations().size() == before + 1; }));

    runTask(s.auth->logout());
    // Counted after the logout, so the comparison at the end shows that skip() failed without
    // sending anything.
    const size_t sent = s.h.service.requestsTo(kPath).size();
    const auto signedOut = failureOf(api.skip());
    ASSERT_TRUE(signedOut);
    EXPECT_EQ(signedOut->code, QStringLiteral("signed_out"));
    EXPECT_FALSE(signedOut->status);
    // A missing status is written as "null" in the text, where the case above shows the number.
    EXPECT_EQ(signedOut->text(), QStringLiteral("AcquisitionRequestException(signed_out, null)"));
    EXPECT_EQ(s.h.service.requestsTo(kPath).size(), sent);
}

// Checks which properties an event gets. Step and trigger are in all three recorded events, the
// action and the code only when they are passed, and the status only when the error has one.
TEST(AcquisitionTrack, PropertiesInOrderAndOnlyWhenKnown)
{
    std::vector<std::pair<QString, MetricProps>> events;
    AcquisitionTrack track = [&](const QString &name, const MetricProps &props) { events.emplace_back(name, props); };
    const AcquisitionRequestException timeout(QStringLiteral("timeout"), std::nullopt);
    const AcquisitionRequestException busy(QStringLiteral("http_5xx"), 503);
    trackAcquisition(track, QStringLiteral("shown"), QStringLiteral("account"));
    trackAcquisition(track, QStringLiteral("failed"), QStringLiteral("after_cue"), QStringLiteral("present"), &timeout);
    trackAcquisition(track, QStringLiteral("failed"), QStringLiteral("after_cue"), QStringLiteral("save"), &busy);
    // An empty track function has to be tolerated. Calling an empty std::function would throw
    // std::bad_function_call and end the test.
    trackAcquisition({}, QStringLiteral("shown"), QStringLiteral("account"));
    // A sink that throws must not disturb the caller, so the exception may not leave
    // trackAcquisition(). Neither this call nor the one before adds to events, which leaves three.
    trackAcquisition([](const QString &, const MetricProps &) { throw std::runtime_error("sink"); },
                     QStringLiteral("shown"), QStringLiteral("account"));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, QStringLiteral("app_acquisition_survey"));
    EXPECT_EQ(events[0].second, (MetricProps{{u"step"_qs, u"shown"_qs}, {u"trigger"_qs, u"account"_qs}}));
    EXPECT_EQ(events[1].second, (MetricProps{{u"step"_qs, u"failed"_qs},
                                             {u"trigger"_qs, u"after_cue"_qs},
                                             {u"action"_qs, u"present"_qs},
                                             {u"code"_qs, u"timeout"_qs}}));
    // The status comes last, after the code. The timeout event above ends with its code because
    // that error has no status.
    EXPECT_EQ(events[2].second.back(), (std::pair<QString, QVariant>{u"status"_qs, 503}));
}

// --- the prompt ---------------------------------------------------------------------------

class PromptTest : public ::testing::Test {
protected:
    // Connects the prompt to the fields of the fixture. The lambdas read the fields when they are
    // called, so a test can change an answer between the viewing's end and the claim.
    PromptTest()
    {
        AcquisitionPromptInputs inputs;
        inputs.eligible = [this] { return eligible; };
        inputs.foreground = [this] { return foreground; };
        // A coroutine lambda reaches its captures through the lambda object, so that object has to
        // stay alive until the task ends. The count goes up before the possible throw, so failed
        // claims are counted as well.
        inputs.present = [this]() -> QCoro::Task<AcquisitionPresentResult> {
            ++presents;
            if (presentFails)
                throw AcquisitionRequestException(QStringLiteral("http_5xx"), 502);
            co_return AcquisitionPresentResult{showPrompt, std::nullopt};
        };
        // Counts every attempt to show the survey. The returned bool says whether it really
        // opened, which the prompt treats separately.
        inputs.show = [this]() -> QCoro::Task<bool> {
            ++shows;
            co_return showAnswers;
        };
        inputs.track = [this](const QString &name, const MetricProps &props) { events.emplace_back(name, props); };
        inputs.clock = &clock;
        prompt = std::make_unique<AcquisitionPrompt>(std::move(inputs));
    }

    void cue(const QString &attempt) { prompt->observe(u"app_first_cue"_qs, {{u"attempt"_qs, attempt}}); }
    void viewing(const QString &attempt, const QString &trigger, const QString &endReason = u"ended"_qs)
    {
        prompt->observe(u"app_viewing"_qs,
                        {{u"attempt"_qs, attempt}, {u"trigger"_qs, trigger}, {u"endReason"_qs, endReason}});
    }
    // Lets the 600 ms pass and the claim run to its end.
    void settle()
    {
        clock.advance(599);
        QCoreApplication::processEvents();
        // presents is not reset between calls, so claimedEarly tells something only while no
        // earlier claim has run in the same test. In the first test below, the second settle()
        // sets it to true although nothing new was claimed.
        claimedEarly = presents > 0;
        clock.advance(1);
        waitUntil([&] { return !prompt->pending(); }, std::chrono::seconds(5));
    }

    // Declared before the prompt, so it is destroyed after it. The prompt was given a pointer to
    // this clock.
    test::FakeClock clock;
    std::unique_ptr<AcquisitionPrompt> prompt;
    bool eligible = true;
    bool foreground = true;
    bool showPrompt = true;
    bool showAnswers = true;
    bool presentFails = false;
    bool claimedEarly = false;
    int presents = 0;
    int shows = 0;
    std::vector<std::pair<QString, MetricProps>> events;
};

TEST_F(PromptTest, AViewingThatShowedACaptionEndsAndTheSurveyIsShownOnce)
{
    cue(u"a"_qs);
    viewing(u"a"_qs, u"end"_qs);
    // The mark is set as soon as the viewing ends, before the 600 ms have passed.
    EXPECT_TRUE(prompt->pending());
    settle();
    EXPECT_FALSE(claimedEarly);
    EXPECT_EQ(presents, 1);
    EXPECT_EQ(shows, 1);
    EXPECT_TRUE(prompt->shownThisRun());
    // Shown once per run: later viewings never claim again.
    cue(u"b"_qs);
    viewing(u"b"_qs, u"end"_qs);
    EXPECT_FALSE(prompt->pending());
    settle();
    EXPECT_EQ(presents, 1);
}

TEST_F(PromptTest, EventsThatDoNotEndACaptionedViewingAskNothing)
{
    // A switch keeps the attempt remembered; a later real end still counts.
    cue(u"a"_qs);
    viewing(u"a"_qs, u"end"_qs, u"switch"_qs);
    EXPECT_FALSE(prompt->pending());
    EXPECT_TRUE(prompt->remembers(u"a"_qs));
    // No first cue in this attempt; periodic reports; an attempt that is not a text.
    viewing(u"b"_qs, u"end"_qs);
    // The attempt "a" is still remembered here, so only the trigger keeps this report from
    // scheduling a claim. The same holds for the app_playback event below, where only the event
    // name is wrong.
    viewing(u"a"_qs, u"periodic"_qs);
    prompt->observe(u"app_viewing"_qs, {{u"attempt"_qs, 7}, {u"trigger"_qs, u"end"_qs}});
    prompt->observe(u"app_playback"_qs, {{u"attempt"_qs, u"a"_qs}, {u"trigger"_qs, u"end"_qs}});
    EXPECT_FALSE(prompt->pending());
    // A background report looks the attempt up without forgetting it.
    viewing(u"a"_qs, u"background"_qs);
    EXPECT_TRUE(prompt->pending());
    EXPECT_TRUE(prompt->remembers(u"a"_qs));
}

TEST_F(PromptTest, TheFirstCueSetIsEmptiedPastSixtyFour)
{
    // The size is checked before a new attempt is added. The 65th cue finds 64 entries and is
    // added; the next one finds 65, empties the set and is then its only entry.
    for (int i = 0; i < 65; ++i)
        cue(QString::number(i));
    EXPECT_EQ(prompt->firstCueAttempts(), 65u);
    cue(u"66th"_qs);
    EXPECT_EQ(prompt->firstCueAttempts(), 1u);
    EXPECT_FALSE(prompt->remembers(u"0"_qs));
    // A forgotten attempt counts as one that never showed a caption, so its end schedules nothing.
    viewing(u"0"_qs, u"end"_qs);
    EXPECT_FALSE(prompt->pending());
}

TEST_F(PromptTest, NoPromptFromTheServiceLeavesALaterViewingFreeToTry)
{
    showPrompt = false;
    cue(u"a"_qs);
    viewing(u"a"_qs, u"end"_qs);
    settle();
    // The service was asked but declined, so there is no show and the run is not used up. The
    // viewing "b" can therefore claim again and succeed.
    EXPECT_EQ(presents, 1);
    EXPECT_EQ(shows, 0);
    EXPECT_FALSE(prompt->shownThisRun());
    showPrompt = true;
    cue(u"b"_qs);
    viewing(u"b"_qs, u"end"_qs);
    settle();
    EXPECT_EQ(shows, 1);
}

TEST_F(PromptTest, GatesAndFailuresClearThePendingMark)
{
    // Each stage uses an attempt of its own, so none depends on what an earlier end left in the
    // set.
    cue(u"a"_qs);
    eligible = false;
    viewing(u"a"_qs, u"end"_qs);
    EXPECT_FALSE(prompt->pending()); // not eligible: nothing scheduled

    eligible = true;
    cue(u"b"_qs);
    viewing(u"b"_qs, u"end"_qs);
    // The foreground is checked again when the delay is over. The claim was scheduled properly,
    // yet present() is never called.
    foreground = false; // left the foreground during the delay
    settle();
    EXPECT_EQ(presents, 0);

    foreground = true;
    presentFails = true;
    cue(u"c"_qs);
    viewing(u"c"_qs, u"end"_qs);
    settle();
    EXPECT_EQ(presents, 1);
    // Only the failed claim is tracked. The two stages stopped by a gate left no event, and the
    // 502 is the status thrown by the fixture's present().
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, (MetricProps{{u"step"_qs, u"failed"_qs},
                                             {u"trigger"_qs, u"after_cue"_qs},
                                             {u"action"_qs, u"present"_qs},
                                             {u"code"_qs, u"http_5xx"_qs},
                                             {u"status"_qs, 502}}));

    // A show that could not open does not count as shown.
    presentFails = false;
    showAnswers = false;
    cue(u"d"_qs);
    viewing(u"d"_qs, u"end"_qs);
    settle();
    EXPECT_EQ(shows, 1);
    EXPECT_FALSE(prompt->shownThisRun());
    EXPECT_FALSE(prompt->pending());
}

} // namespace
} // namespace vx
