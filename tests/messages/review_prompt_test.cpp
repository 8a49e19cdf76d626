// The store rating prompt of a packaged install on the fake clock: when it asks (translated
// time, the 30-day gap, three asks a year, the older single key), what each host reply becomes,
// and the channel call itself (text reply, error reply, nobody answering).
#include "src/messages/review_prompt.h"

#include "engine/binary_messenger.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "platform/package_identity/package_identity.h"
#include "src/store/preferences_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::runTask;
using test::waitUntil;

// One day in milliseconds, the unit of the fake clock and of the stored ask times: 24 × 60 × 60 ×
// 1000.
constexpr int64_t kDay = 86'400'000;

// With the defaults, 120 seconds or more make an event that asks, so a test changes just the
// property it is about.
MetricProps playbackEnd(double seconds, bool translated = true, const QString &trigger = u"end"_qs)
{
    return {{u"trigger"_qs, trigger}, {u"translated"_qs, translated}, {u"translatedSeconds"_qs, seconds}};
}

class ReviewPromptTest : public ::testing::Test {
protected:
    ReviewPromptTest()
    {
        preferences = PreferencesStore::open(dir.filePath(u"prefs.json"_qs));
        // The prompt is given its request and its metrics sink as functions, so the tests need no
        // store: one answers with `reply` or throws, the other collects what would be reported.
        prompt = std::make_unique<ReviewPrompt>(
            preferences,
            [this]() -> QCoro::Task<QString> {
                // Counted before the throw, so a failing request counts as well; finish() relies
                // on this to know how many results to wait for.
                ++requests;
                if (throwNotImplemented)
                    throw ReviewChannelNotImplemented();
                co_return reply;
            },
            [this](const MetricProps &props) { sent.push_back(props); }, clock, kReviewDelayMs);
    }

    int64_t now() const { return clock.nowMs(); }
    // Writes the times as decimal texts, the form the prompt itself stores, in the order given;
    // the tests list the oldest first.
    void asked(std::initializer_list<int64_t> daysAgo)
    {
        QStringList times;
        for (int64_t d : daysAgo)
            times << QString::number(now() - d * kDay);
        preferences->setStringList(QString::fromLatin1(kReviewAskedTimesKey), times);
    }
    // Runs the 1 s delay and the request.
    void finish()
    {
        clock.advance(kReviewDelayMs);
        // A request counts as finished once its result has been reported. When nothing was asked,
        // both counts are equal and no sleeper is left, so the wait ends at once, which lets tests
        // call this to show that no request follows.
        waitUntil([&] { return sent.size() >= size_t(requests) && clock.sleeperCount() == 0; }, std::chrono::seconds(5));
    }

    // Members are destroyed in reverse order, so the prompt goes before the store, the clock and
    // the directory it works with.
    QTemporaryDir dir;
    test::FakeClock clock;
    std::shared_ptr<PreferencesStore> preferences;
    std::unique_ptr<ReviewPrompt> prompt;
    QString reply = u"canceled_by_user"_qs;
    bool throwNotImplemented = false;
    int requests = 0;
    std::vector<MetricProps> sent;
};

TEST_F(ReviewPromptTest, OnlyALongEnoughTranslatedPlaybackEndAsks)
{
    // Each entry spoils one property of an event that would otherwise ask. 119.9 shows that the
    // seconds are not rounded up to 120, and the text "600" that a number in text form is not
    // converted.
    const std::pair<const char *, MetricProps> ignored[] = {
        {"119 s", playbackEnd(119.9)},
        {"not translated", playbackEnd(600, false)},
        {"periodic", playbackEnd(600, true, u"periodic"_qs)},
        {"background", playbackEnd(600, true, u"background"_qs)},
        {"seconds as text", {{u"trigger"_qs, u"end"_qs}, {u"translated"_qs, true}, {u"translatedSeconds"_qs, u"600"_qs}}},
    };
    for (const auto &[name, props] : ignored) {
        SCOPED_TRACE(name);
        prompt->observe(u"app_playback"_qs, props);
    }
    // Properties that would ask, under another event name, which is enough to have them ignored.
    prompt->observe(u"app_viewing"_qs, playbackEnd(600));
    // Moves the clock past the delay, so a request wrongly scheduled by one of these events would
    // run now and be counted.
    finish();
    EXPECT_EQ(requests, 0);
    EXPECT_FALSE(preferences->containsKey(QString::fromLatin1(kReviewAskedTimesKey)));

    prompt->observe(u"app_playback"_qs, playbackEnd(120));
    // The ask is recorded at once; the request waits its second.
    EXPECT_EQ(prompt->askTimes(), std::vector<int64_t>{now()});
    EXPECT_EQ(preferences->getInt(QString::fromLatin1(kReviewAskedAtKey)), now());
    // One millisecond short of the delay; the event loop then gets a turn, so that a request due
    // too early would show up in the count.
    clock.advance(kReviewDelayMs - 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(requests, 0);
    finish();
    EXPECT_EQ(requests, 1);
}

TEST_F(ReviewPromptTest, TheAskTable)
{
    struct Case {
        const char *name;
        std::vector<int64_t> daysAgo; // empty: nothing stored
        bool asks;
    };
    // In the fourth case the last ask is 100 days old, so the gap is satisfied and only the yearly
    // count refuses. In the fifth the ask of 366 days ago has left the year, which leaves two.
    const Case cases[] = {
        {"never asked", {}, true},
        {"29 days ago", {29}, false},
        {"31 days ago", {31}, true},
        {"three within a year", {300, 200, 100}, false},
        {"the oldest of three is 366 days old", {366, 200, 100}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> times;
        for (int64_t d : c.daysAgo)
            times.push_back(now() - d * kDay);
        // Checks the rule alone, without store or clock; the part after the loop checks that the
        // prompt applies it to stored times.
        EXPECT_EQ(reviewDue(times, now()), c.asks);
    }
    // What is kept after an ask: the younger times plus now, as decimal texts.
    asked({366, 200, 100});
    prompt->observe(u"app_playback"_qs, playbackEnd(300));
    EXPECT_EQ(preferences->getStringList(QString::fromLatin1(kReviewAskedTimesKey)),
              (QStringList{QString::number(now() - 200 * kDay), QString::number(now() - 100 * kDay),
                           QString::number(now())}));
    finish();
    EXPECT_EQ(requests, 1);
}

TEST_F(ReviewPromptTest, TheOlderSingleKeyCountsAsOneAsk)
{
    preferences->setInt(QString::fromLatin1(kReviewAskedAtKey), now() - 29 * kDay);
    // With no list stored, the single key supplies the one ask time, and 29 days is inside the
    // gap.
    EXPECT_EQ(prompt->askTimes(), std::vector<int64_t>{now() - 29 * kDay});
    prompt->observe(u"app_playback"_qs, playbackEnd(300));
    finish();
    EXPECT_EQ(requests, 0);

    // Taken before finish() moves the clock on, because the ask is stamped when the event is
    // observed and not when the request runs.
    const int64_t at = now();
    preferences->setInt(QString::fromLatin1(kReviewAskedAtKey), at - 31 * kDay);
    prompt->observe(u"app_playback"_qs, playbackEnd(300));
    finish();
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(preferences->getStringList(QString::fromLatin1(kReviewAskedTimesKey)),
              (QStringList{QString::number(at - 31 * kDay), QString::number(at)}));
    // Once the list exists the single key is no longer read; junk entries are dropped.
    preferences->setStringList(QString::fromLatin1(kReviewAskedTimesKey), {u"junk"_qs});
    // The single key still holds the last ask here, so an empty result shows that the list alone
    // was read.
    EXPECT_TRUE(prompt->askTimes().empty());
}

TEST_F(ReviewPromptTest, ARatingStopsEveryLaterAsk)
{
    reply = u"succeeded"_qs;
    prompt->observe(u"app_playback"_qs, playbackEnd(300));
    finish();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (MetricProps{{u"result"_qs, u"rated"_qs}}));
    EXPECT_EQ(preferences->getInt(QString::fromLatin1(kReviewRatedAtKey)), now());
    // 400 days satisfy both the gap and the yearly count, so only the stored rating can hold back
    // the next ask.
    clock.advance(400 * kDay);
    prompt->observe(u"app_playback"_qs, playbackEnd(300));
    finish();
    EXPECT_EQ(requests, 1);
}

TEST_F(ReviewPromptTest, ACancelLeavesLaterAsksPossible)
{
    prompt->observe(u"app_playback"_qs, playbackEnd(300));
    finish();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (MetricProps{{u"result"_qs, u"canceled"_qs}}));
    EXPECT_FALSE(preferences->containsKey(QString::fromLatin1(kReviewRatedAtKey)));
    // 31 days clear the gap, and one earlier ask is below the yearly limit, so the second request
    // depends only on the cancel not having been stored as a rating.
    clock.advance(31 * kDay);
    prompt->observe(u"app_playback"_qs, playbackEnd(300));
    finish();
    EXPECT_EQ(requests, 2);
}

TEST_F(ReviewPromptTest, AFailedRequestStillCountsAsAnAsk)
{
    throwNotImplemented = true;
    prompt->observe(u"app_playback"_qs, playbackEnd(300));
    finish();
    ASSERT_EQ(sent.size(), 1u);
    // The cause names the exception type after "throw:", and an error that carries a code has it
    // appended after another colon, as in the table below.
    EXPECT_EQ(sent[0], (MetricProps{{u"result"_qs, u"failed"_qs}, {u"cause"_qs, u"throw:ReviewChannelNotImplemented"_qs}}));
    // The ask was stored before the request ran and is not taken back, so a failing channel is not
    // asked again at every playback end.
    EXPECT_EQ(prompt->askTimes().size(), 1u);
}

TEST(ReviewPromptProps, RepliesAndFailuresBecomeResultAndCause)
{
    struct Case {
        std::optional<QString> reply;
        std::exception_ptr error;
        MetricProps props;
    };
    // Unknown replies become the cause as they are, with a missing reply told apart from an empty
    // one. Other characters turn into one underscore each while the colon stays: "error: 0x5
    // (übel)" gives "error:_0x5___bel_". The cause is cut at 64 characters, so 80 become 64.
    const Case cases[] = {
        {u"succeeded"_qs, nullptr, {{u"result"_qs, u"rated"_qs}}},
        {u"canceled_by_user"_qs, nullptr, {{u"result"_qs, u"canceled"_qs}}},
        {u"no_package"_qs, nullptr, {{u"result"_qs, u"failed"_qs}, {u"cause"_qs, u"no_package"_qs}}},
        {u"network_error:0x80072EE7"_qs, nullptr,
         {{u"result"_qs, u"failed"_qs}, {u"cause"_qs, u"network_error:0x80072EE7"_qs}}},
        {std::nullopt, nullptr, {{u"result"_qs, u"failed"_qs}, {u"cause"_qs, u"null"_qs}}},
        {u""_qs, nullptr, {{u"result"_qs, u"failed"_qs}, {u"cause"_qs, u"empty"_qs}}},
        {u"error: 0x5 (übel)"_qs, nullptr, {{u"result"_qs, u"failed"_qs}, {u"cause"_qs, u"error:_0x5___bel_"_qs}}},
        {QString(80, QLatin1Char('e')), nullptr, {{u"result"_qs, u"failed"_qs}, {u"cause"_qs, QString(64, QLatin1Char('e'))}}},
        // A failure wins over a reply.
        {u"succeeded"_qs, std::make_exception_ptr(ReviewChannelError(u"busy"_qs)),
         {{u"result"_qs, u"failed"_qs}, {u"cause"_qs, u"throw:ReviewChannelError:busy"_qs}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply.value_or(u"<none>"_qs).toStdString());
        EXPECT_EQ(reviewPromptProps(c.reply, c.error), c.props);
    }
}

TEST(RequestStoreReview, TheChannelsThreeKindsOfAnswer)
{
    BinaryMessenger host;
    BinaryMessenger app;
    // What is sent on one messenger arrives at the other, so the handler on `host` answers calls
    // made through `app` within one process.
    BinaryMessenger::link(host, app);
    MethodChannel channel(host, QString::fromLatin1(kReviewChannel));
    channel.setMethodCallHandler([](const MethodCall &call, MethodReply reply) {
        // Answering only "request" makes the check below cover the method name too: under any
        // other name the call would throw instead of returning the text.
        if (call.method != QLatin1String("request"))
            reply.notImplemented();
        else
            reply.success(u"no_package"_qs);
    });
    EXPECT_EQ(runTask(requestStoreReview(&app)), u"no_package"_qs);

    channel.setMethodCallHandler([](const MethodCall &, MethodReply reply) { reply.error(u"store_down"_qs); });
    // The exception itself is needed, to see which cause it becomes, so it is caught here instead
    // of being checked by type alone.
    try {
        runTask(requestStoreReview(&app));
        ADD_FAILURE() << "an error reply must fail the call";
    } catch (...) {
        EXPECT_EQ(reviewPromptProps(std::nullopt, std::current_exception()).back().second,
                  QVariant(u"throw:ReviewChannelError:store_down"_qs));
    }

    // Nobody answers at all: the not-implemented failure.
    BinaryMessenger lonely;
    EXPECT_THROW(runTask(requestStoreReview(&lonely)), ReviewChannelNotImplemented);
    // Having no messenger is reported like having nobody at the other end, so callers have one
    // failure to deal with.
    EXPECT_THROW(runTask(requestStoreReview(nullptr)), ReviewChannelNotImplemented);
}

TEST(StoreReviewEntry, OnlyAPackagedInstallHasALink)
{
    EXPECT_FALSE(currentStoreReviewEntryUrl(std::nullopt));
    // Being signed in makes no difference: without a package there is no link.
    EXPECT_FALSE(currentStoreReviewEntryUrl(AccountInfo{u"reader@example.com"_qs, std::nullopt}));
    struct Packaged final : PackageIdentity {
        bool isPackaged() const override { return true; }
    };
    auto previous = setPackageIdentity(std::make_shared<Packaged>());
    const auto link = currentStoreReviewEntryUrl(std::nullopt);
    // Put back before the assertions, because a failing ASSERT leaves the test at once and the
    // replaced identity would stay in force for later tests.
    setPackageIdentity(previous);
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->endsWith(QString::fromLatin1(kStoreProductId)));
}

} // namespace
} // namespace vx
