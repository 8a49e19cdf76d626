// Window measurements: the per-video marks and counts of windows and cues, and window spans.
#include "base/completer.h"
#include "base/state_file_writer.h"
#include "src/telemetry/window_measures.h"

#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vx;
using vx::test::FakeClock;
using vx::test::runTask;

namespace {

// Gives a test its own log file in a temporary directory and reads the records back from disk, so
// the exact text of a mark is tested as well as its values.
class WindowMeasuresTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running without a usable directory.
        ASSERT_TRUE(dir.isValid());
        logPath = dir.filePath(QString::fromLatin1(kDiagnosticsLogName));
        metrics.setLogFile(logPath);
    }

    // The mark part of the last record: everything after the timestamp.
    QString lastMark()
    {
        // Records still on their way to the file must land first, or the last line read would be
        // an older one.
        StateFileWriter::instance().waitForFile(logPath);
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // With no lines the index is -1, for which value() returns an empty string instead of
        // reading out of range.
        const QString line = lines.value(lines.size() - 1);
        return line.mid(line.indexOf(QLatin1Char(' ')) + 1);
    }

    QTemporaryDir dir;
    QString logPath;
    FakeClock clock;
    // The metrics use the clock and the measures use the metrics, so this order builds them from
    // the bottom up and destroys them in reverse.
    Metrics metrics{clock};
    WindowMeasures measures{metrics};
};

} // namespace

TEST_F(WindowMeasuresTest, PerVideoMeasurements)
{
    measures.opened(QStringLiteral("clip.mp4"));
    EXPECT_EQ(lastMark(), QStringLiteral(R"(VXMETRIC {"t":0,"event":"open","file":"clip.mp4"})"));

    auto span = measures.windowStarted(3);
    clock.advance(40);
    span->addStep(QStringLiteral("extract"), 25);
    // Steps of one name add up, 25 + 5 = 30, while totalMs comes from the clock: 40, not the 37 of
    // the steps.
    span->addStep(QStringLiteral("extract"), 5);
    span->addStep(QStringLiteral("submit"), 7);
    measures.windowFinished(3, QStringLiteral("ready"), 4);
    EXPECT_EQ(lastMark(),
              QStringLiteral(R"(VXMETRIC {"t":40,"event":"window_done","window":3,"phase":"ready",)"
                             R"("cues":4,"totalMs":40,"extract":30,"submit":7})"));
    // Window 9 was never started, so its total is null rather than 0 and no steps are listed.
    measures.windowFinished(9, QStringLiteral("failed"), 0);
    EXPECT_EQ(lastMark(),
              QStringLiteral(R"(VXMETRIC {"t":40,"event":"window_done","window":9,"phase":"failed",)"
                             R"("cues":0,"totalMs":null})"));

    measures.windowReached(3, true);
    measures.windowReached(4, false);
    EXPECT_EQ(lastMark(), QStringLiteral(R"(VXMETRIC {"t":40,"event":"window_reached","window":4,"ready":false})"));
    measures.cueShown(3, 95.5);
    clock.advance(10);
    // Drawn at 50 ms; the first cue's 40 ms stay.
    measures.cueShown(3, 96.0);
    EXPECT_EQ(measures.firstCueMs(), 40);

    QVariantMap summary = measures.summary();
    EXPECT_EQ(summary.value(QStringLiteral("firstCueMs")).toLongLong(), 40);
    EXPECT_EQ(summary.value(QStringLiteral("windowsReached")).toLongLong(), 2);
    // Two windows were reached, but window 4 was not ready on arrival.
    EXPECT_EQ(summary.value(QStringLiteral("windowsReadyOnArrival")).toLongLong(), 1);
    EXPECT_TRUE(summary.value(QStringLiteral("seekRecoveryMs")).toList().isEmpty());

    // The next video starts over.
    clock.advance(100);
    measures.opened(QStringLiteral("next.mkv"));
    EXPECT_EQ(measures.firstCueMs(), std::nullopt);
    EXPECT_EQ(measures.windowsReached(), 0);
    measures.windowFinished(3, QStringLiteral("ready"), 1);
    EXPECT_TRUE(lastMark().contains(QStringLiteral(R"("totalMs":null)"))) << "spans belong to the previous video";
    clock.advance(5);
    measures.cueShown(0, 1.0);
    // opened() moved the zero point, so 5 ms after it the mark reads 5 and not the clock's total.
    EXPECT_EQ(measures.firstCueMs(), 5);
    EXPECT_EQ(lastMark(), QStringLiteral(R"(VXMETRIC {"t":5,"event":"first_cue","ms":5})"));
}

TEST_F(WindowMeasuresTest, TimedStepsCountFailuresToo)
{
    auto span = measures.windowStarted(0);
    Completer<int> done;
    auto timed = span->time(QStringLiteral("wait"), [&]() -> QCoro::Task<int> { co_return co_await done.future(); });
    // A QCoro task starts running when it is called, so the wait is already being timed when the
    // clock moves.
    clock.advance(30);
    done.complete(7);
    EXPECT_EQ(runTask(std::move(timed)), 7);

    auto failing = span->time(QStringLiteral("wait"), [&]() -> QCoro::Task<void> {
        co_await clock.sleep(20);
        throw std::runtime_error("step failed");
    });
    clock.advance(20);
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
    ASSERT_EQ(span->steps().size(), 1);
    // The step that threw adds its 20 ms to the 30 ms of the one that succeeded, under the shared
    // name.
    EXPECT_EQ(span->steps()[0].second, 50);
}
