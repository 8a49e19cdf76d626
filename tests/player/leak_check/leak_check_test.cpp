// What our code takes from libmpv and never gives back is a leak the sanitizer run must report:
// the suppressions silence only the process-long caches of libraries, never a string, a node or a
// block of ours made on libmpv's threads. (A core kept alive is out of the check's sight whatever
// it is told: its own threads still reach it when the check runs.)
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace vx {
namespace {

struct ProbeRun {
    int exitCode = -1;
    QByteArray errors;
};

ProbeRun probe(const char *mode)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // As the sanitizer test preset runs every test.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=1"));
    env.insert(QStringLiteral("LSAN_OPTIONS"),
               QStringLiteral("suppressions=" VX_LSAN_SUPPRESSIONS ":print_suppressions=0"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VX_LEAK_PROBE), {QString::fromLatin1(mode)});
    if (!process.waitForFinished(120000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardError()};
}

TEST(LeakCheck, MemoryTakenFromLibmpvAndKeptIsReported)
{
    for (const char *mode : {"string", "node", "callback"}) {
        SCOPED_TRACE(mode);
        const ProbeRun run = probe(mode);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.errors.contains("ERROR: LeakSanitizer: detected memory leaks")) << run.errors.toStdString();
    }
}

// Everything given back, and a player let go right before the end: its core, destroyed on a
// worker, was seen half torn down by the check in most runs until the program waited for it.
TEST(LeakCheck, MemoryGivenBackLeavesNoReport)
{
    for (const char *mode : {"clean", "player", "player", "player", "player", "player"}) {
        SCOPED_TRACE(mode);
        const ProbeRun run = probe(mode);
        EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
        EXPECT_FALSE(run.errors.contains("LeakSanitizer")) << run.errors.toStdString();
    }
}

} // namespace
} // namespace vx
