// The whole-video run registry: replacing, attaching and detaching screens, pruning idle runs,
// conflicting routes, the progress it hands the background host and the notices of runs that
// finish in the background.
#include "src/translate/whole_video_runs.h"

#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"

#include "tests/translate/whole_video_fakes.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Stands in for the background host and records what the registry hands it. `answer` is the return
// value of progress(): the tests see the registry take true as "progress is on display", to be
// ended with one stop(), and false as "not shown", after which it asks again and has nothing to
// stop.
class FakeHost final : public WholeVideoBackgroundHost {
public:
    struct Progress {
        QString title;
        std::optional<QString> action;
        int64_t percent;
        QString notice;
        QString runTitle;
    };
    bool progress(const QString &title, const std::optional<QString> &action, int64_t percent, const QString &notice,
                  const QString &runTitle) override
    {
        progressCalls.push_back({title, action, percent, notice, runTitle});
        return answer;
    }
    void stop() override { ++stops; }
    // The first argument is left unnamed and unrecorded, so tests can compare only the text and
    // the run title.
    void result(const QString &, const QString &text, const QString &runTitle) override
    {
        results.push_back({text, runTitle});
    }
    void requestNotifications() override { ++requests; }

    bool answer = true;
    std::vector<Progress> progressCalls;
    int stops = 0;
    std::vector<std::pair<QString, QString>> results;
    int requests = 0;
};

// A screen: what the registry told it.
struct Screen {
    // The reports in order: front() is what attaching told the screen, back() is the latest word.
    std::vector<bool> running;
    int removed = 0;
    std::function<void(bool)> onRunning()
    {
        // The closures hold this Screen's address, so it must not move or go away while the
        // registry can still call them. Tests also pass that same address as the identity that
        // detach() looks for.
        return [this](bool on) { running.push_back(on); };
    }
    std::function<void()> onRemoved()
    {
        return [this] { ++removed; };
    }
};

class WholeVideoRunsTest : public WholeVideoTest {
protected:
    void SetUp() override
    {
        WholeVideoTest::SetUp();
        clock.setAutoAdvance(false);
        // The tests compare notices with English literals, so the locale is fixed here and the
        // previous one is put back in TearDown() for the tests that follow.
        _saved = currentUiLocale();
        setUiLocale(QStringLiteral("en"), QString());
    }
    void TearDown() override
    {
        setUiLocale(_saved, QString());
        WholeVideoTest::TearDown();
    }

    // Wraps a new fake preparer in a run without registering it; the caller passes it to
    // runs.add(). Each call takes one preparer from make(), so the entries of `made` follow the
    // order in which a test builds its runs. The default 90 seconds come out as three parts, which
    // is where the "0/3 parts done" below comes from.
    WholeVideoRunPtr run(const QString &key, const QString &group = QStringLiteral("g1"),
                         const QString &material = QStringLiteral("asr|m1||de"), double duration = 90)
    {
        return std::make_shared<WholeVideoRun>(key, make(duration), QStringLiteral("title of ") + key,
                                               QStringLiteral("/videos/") + key, group, material);
    }

    // Starts the run's preparer; with the clock standing still it stays in progress.
    static void startWorking(const WholeVideoRunPtr &run) { spawn(run->preparer->start(0)); }

    // Lets the clock run and waits for all the preparers made so far. Disposed ones count as
    // finished because replaced, pruned or conflicting runs never get to an end of their own. The
    // clock stays in auto-advance afterwards, and a failed ASSERT leaves only this helper, not the
    // calling test.
    void finishAll()
    {
        clock.setAutoAdvance(true);
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(made.begin(), made.end(), [](const auto &p) { return p->disposed() || !p->running(); });
        }));
    }

    // Must stay above `runs`, which is built with it: members are destroyed in reverse order, so
    // the host outlives the registry.
    FakeHost host;
    WholeVideoRuns runs{host};

private:
    QString _saved;
};

TEST(WholeVideoKey, TargetLanguageBeforeSourceLanguage)
{
    // A missing source language leaves its field empty but keeps the separator, hence the trailing
    // bar. The arguments come as source, then target, while the key has them the other way round.
    EXPECT_EQ(wholeVideoKey(QStringLiteral("asr"), QStringLiteral("m1"), std::nullopt, QStringLiteral("de")),
              QStringLiteral("asr|m1|de|"));
    EXPECT_EQ(wholeVideoKey(QStringLiteral("track"), QStringLiteral("m1"), QStringLiteral("en"), QStringLiteral("de")),
              QStringLiteral("track|m1|de|en"));
}

TEST_F(WholeVideoRunsTest, AddingARunWithTheSameKeyDisposesTheOldOne)
{
    const auto first = runs.add(run(QStringLiteral("k")));
    Screen screen;
    ASSERT_EQ(runs.attach(QStringLiteral("k"), &screen, screen.onRunning(), screen.onRemoved()), first);
    const auto second = runs.add(run(QStringLiteral("k")));

    EXPECT_TRUE(first->preparer->disposed());
    EXPECT_FALSE(second->preparer->disposed());
    // The screen of the replaced run hears false and is told of the removal once; it is not
    // carried over to the new run under the same key.
    EXPECT_EQ(screen.removed, 1);
    EXPECT_EQ(screen.running.back(), false);
    ASSERT_EQ(runs.runs().size(), 1u);
    EXPECT_EQ(runs[QStringLiteral("k")], second);
    // Permission for notifications is requested on both add() calls, the replacing one included.
    EXPECT_EQ(host.requests, 2);
    // An unknown key is harmless: attach() gives null, and detach() and remove() do nothing.
    EXPECT_EQ(runs.attach(QStringLiteral("unknown"), &screen, screen.onRunning(), screen.onRemoved()), nullptr);
    runs.detach(QStringLiteral("unknown"), &screen);
    runs.remove(QStringLiteral("unknown"));
}

TEST_F(WholeVideoRunsTest, ClosingTheScreenKeepsTheRunAndReopeningAttachesToIt)
{
    const auto working = runs.add(run(QStringLiteral("k")));
    Screen first;
    runs.attach(QStringLiteral("k"), &first, first.onRunning(), first.onRemoved());
    EXPECT_EQ(first.running, std::vector<bool>{true}) << "a fresh preparer is running";
    startWorking(working);

    runs.detach(QStringLiteral("k"), &first);
    // Here false only means that this screen no longer follows the run. The preparer works on, as
    // the checks below show, and onRemoved stays silent because the run is still registered.
    EXPECT_EQ(first.running.back(), false);
    EXPECT_EQ(first.removed, 0);
    ASSERT_EQ(runs[QStringLiteral("k")], working);
    EXPECT_TRUE(working->preparer->running());

    Screen second;
    runs.attach(QStringLiteral("k"), &second, second.onRunning(), second.onRemoved());
    ASSERT_FALSE(second.running.empty());
    EXPECT_TRUE(second.running.front()) << "told at once";

    finishAll();
    EXPECT_EQ(working->preparer->state(), WholeVideoState::done);
    EXPECT_EQ(second.running.back(), false);
}

// Runs with a screen or with work in progress don't count towards the limit of eight. With nine
// idle ones added, idle0 goes as the oldest, leaving 2 + 8 = 10 runs in the order they were added,
// even though "attached" and "working" are older.
TEST_F(WholeVideoRunsTest, MoreThanEightIdleRunsLoseTheOldestIdleOne)
{
    Screen screen;
    runs.add(run(QStringLiteral("attached")));
    runs.attach(QStringLiteral("attached"), &screen, screen.onRunning(), screen.onRemoved());
    const auto working = runs.add(run(QStringLiteral("working")));
    startWorking(working);
    for (int i = 0; i < 9; ++i)
        runs.add(run(QStringLiteral("idle%1").arg(i)));
    spin(std::chrono::milliseconds(20));

    std::vector<QString> keys;
    for (const auto &r : runs.runs())
        keys.push_back(r->key);
    EXPECT_EQ(keys,
              (std::vector<QString>{QStringLiteral("attached"), QStringLiteral("working"), QStringLiteral("idle1"),
                                    QStringLiteral("idle2"), QStringLiteral("idle3"), QStringLiteral("idle4"),
                                    QStringLiteral("idle5"), QStringLiteral("idle6"), QStringLiteral("idle7"),
                                    QStringLiteral("idle8")}));
    // Index 2, because "attached" and "working" took the first two preparers.
    EXPECT_TRUE(made[2]->disposed()) << "idle0";
    finishAll();
}

TEST_F(WholeVideoRunsTest, ALiveTranslationRemovesRunsOfOtherMaterialOnItsRoute)
{
    runs.add(run(QStringLiteral("v1 fr"), QStringLiteral("g1"), QStringLiteral("asr|m1||fr")));
    runs.add(run(QStringLiteral("v1 de"), QStringLiteral("g1"), QStringLiteral("asr|m1||de")));
    runs.add(run(QStringLiteral("v2 fr"), QStringLiteral("g2"), QStringLiteral("asr|m2||fr")));

    // A run conflicts only if it has the same group and different material. "v1 fr" meets both
    // conditions and goes, "v1 de" has the very material being translated, and "v2 fr" belongs to
    // another group.
    runs.stopConflictingRoute(QStringLiteral("g1"), QStringLiteral("asr|m1||de"));
    EXPECT_FALSE(runs[QStringLiteral("v1 fr")]);
    EXPECT_TRUE(runs[QStringLiteral("v1 de")]);
    EXPECT_TRUE(runs[QStringLiteral("v2 fr")]);
    EXPECT_TRUE(made[0]->disposed());
}

TEST_F(WholeVideoRunsTest, ProgressNamesTheLastWorkingRunAndTheHostIsStoppedOnce)
{
    const auto a = runs.add(run(QStringLiteral("a")));
    const auto b = runs.add(run(QStringLiteral("b")));
    startWorking(a);
    startWorking(b);
    ASSERT_FALSE(host.progressCalls.empty());
    // This reference points into the vector and may dangle after the next progress call, so the
    // checks after the pause call back() afresh.
    const FakeHost::Progress &last = host.progressCalls.back();
    EXPECT_EQ(last.runTitle, QStringLiteral("title of b"));
    EXPECT_EQ(last.title, UiText::wholeVideo());
    EXPECT_EQ(last.action, UiText::pauseShort());
    // Both runs are working: b is named by the title and a is the "1 more".
    EXPECT_EQ(last.notice, QStringLiteral("Full video 0% · 0/3 parts done · 1 more video(s) translating"));
    EXPECT_TRUE(runs.progressShown());

    // A pause takes effect only after the current part, so b still counts as working and remains
    // the run that is named.
    b->preparer->pause();
    EXPECT_EQ(host.progressCalls.back().action, std::nullopt) << "nothing to pause while pausing";
    EXPECT_EQ(host.progressCalls.back().notice,
              QStringLiteral("Full video 0% · pausing after this part · 1 more video(s) translating"));

    const size_t calls = host.progressCalls.size();
    // Inactive still counts as foreground, which is why the runs finishing below leave no result.
    runs.didChangeAppLifecycleState(Qt::ApplicationInactive);
    EXPECT_EQ(host.progressCalls.size(), calls) << "the same progress is not sent twice";

    finishAll();
    EXPECT_EQ(host.stops, 1);
    EXPECT_FALSE(runs.progressShown());
    EXPECT_TRUE(host.results.empty()) << "finished in the foreground";
}

TEST_F(WholeVideoRunsTest, ARunFinishingInTheBackgroundGivesOneNotice)
{
    const auto a = runs.add(run(QStringLiteral("a")));
    startWorking(a);
    // Hidden does count as background, unlike Inactive in the test above.
    runs.didChangeAppLifecycleState(Qt::ApplicationHidden);
    EXPECT_FALSE(runs.foreground());
    finishAll();
    ASSERT_EQ(host.results.size(), 1u);
    EXPECT_EQ(host.results[0], std::make_pair(UiText::wholeVideoDone(), QStringLiteral("title of a")));

    runs.didChangeAppLifecycleState(Qt::ApplicationActive);
    EXPECT_TRUE(runs.foreground());
    const auto b = runs.add(run(QStringLiteral("b")));
    // finishAll() left the clock running; it has to stand still again for b to be in progress when
    // it starts.
    clock.setAutoAdvance(false);
    startWorking(b);
    finishAll();
    EXPECT_EQ(host.results.size(), 1u);
}

TEST_F(WholeVideoRunsTest, AHostThatDoesNotShowProgressIsAskedAgain)
{
    host.answer = false;
    // 300 seconds instead of the default 90 make a longer run, with more occasions to ask the host
    // again.
    const auto a = runs.add(run(QStringLiteral("a"), QStringLiteral("g1"), QStringLiteral("asr|m1||de"), 300));
    startWorking(a);
    EXPECT_FALSE(runs.progressShown());
    finishAll();
    EXPECT_GT(host.progressCalls.size(), 1u);
    EXPECT_EQ(host.stops, 0) << "nothing shown, nothing to stop";
}

} // namespace
