/*
 * Checks how crashes left in a log are turned into reports at a later start. The scan reads
 * records from a crash log, compares them with the scan time and seen ids kept in preferences, and
 * returns one set of properties per new crash. Scripted logs test the rules, and then a child
 * process that really crashes tests the record writer, the file log and the whole start-up step. A
 * scan without a stored time only remembers what it finds, so tests that expect a report must
 * scan, or store a time, beforehand.
 */
#include "src/telemetry/crash_reports.h"

#include "base/state_file_writer.h"
#include "platform/crash_log/crash_log.h"
#include "src/store/preferences_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace vx {
namespace {

using test::FakeClock;
using test::runTask;

// The first match wins; a missing name gives an invalid QVariant, which reads as an empty string
// in the comparisons.
QVariant propOf(const MetricProps &props, const QString &name)
{
    for (const auto &[key, value] : props) {
        if (key == name)
            return value;
    }
    return {};
}

// Events in the shape the log answers, newest first.
QByteArray eventText(int64_t record, const QString &app, const QString &code, const QString &module,
                     const QString &version = QStringLiteral("0.9.71"))
{
    // The program name is padded with spaces and one attribute uses double quotes, so reading it
    // needs both trimming and support for either quote style. The placeholders follow the order
    // app, version, module, code, which is not the parameter order.
    return QStringLiteral("<Event xmlns='x'><System><EventRecordID>%1</EventRecordID></System><EventData>"
                          "<Data Name='AppName'> %2 </Data><Data Name='AppVersion'>%3</Data>"
                          "<Data Name='ModuleName'>%4</Data><Data Name=\"ExceptionCode\">%5</Data>"
                          "</EventData></Event>\n")
        .arg(record)
        .arg(app, version, module, code)
        .toUtf8();
}

// Gives the same answer whatever is asked, so leaving out other programs' records falls to the
// collector. An empty answer means no records, and nullopt means the log could not be read.
class ScriptedCrashLog final : public CrashLog {
public:
    std::optional<QByteArray> query(const CrashLogQuery &query) override
    {
        queries.push_back(query);
        return answer;
    }
    std::optional<QByteArray> answer = QByteArray();
    std::vector<CrashLogQuery> queries;
};

TEST(CrashCategories, CodesModulesAndVersions)
{
    // Codes match in either letter case and with or without the 0x prefix. Unlisted and empty ones
    // fall under "other".
    const std::pair<const char *, const char *> codes[] = {
        {"0xC0000005", "access_violation"},
        {"c00000fd", "stack_overflow"},
        {"0xc0000409", "stack_buffer_overrun"},
        {"0xc000001d", "illegal_instruction"},
        {"0x80000003", "breakpoint"},
        {"0xE06D7363", "cpp_exception"},
        {"0xc0000374", "other"},
        {"", "other"},
        {"0x40000015", "other"},
    };
    for (const auto &[code, category] : codes)
        EXPECT_EQ(crashCodeCategory(QString::fromLatin1(code)), QString::fromLatin1(category)) << code;

    // The program's own name matches in any letter case and gives "runner". Version suffixes after
    // .so are accepted, but "ntdll.dll.bak" shows that merely starting like a system library is
    // not enough.
    const std::pair<const char *, const char *> modules[] = {
        {"libmpv-2.dll", "mpv"},
        {"libmpv.so.2", "mpv"},
        {"libvxengine.so", "engine"},
        {"libapp.so", "app"},
        {"app.so", "app"},
        {"Veltrano_App", "runner"},
        {"KERNELBASE.dll", "system"},
        {"msvcp140.dll", "system"},
        {"vcruntime140_1.dll", "system"},
        {"libc.so.6", "system"},
        {"libstdc++.so.6.0.30", "system"},
        {"ld-linux-x86-64.so.2", "system"},
        {"", "other"},
        {"libQt6Core.so.6", "other"},
        {"ntdll.dll.bak", "other"},
    };
    for (const auto &[module, category] : modules)
        EXPECT_EQ(crashModuleCategory(QString::fromLatin1(module), QStringLiteral("veltrano_app")),
                  QString::fromLatin1(category))
            << module;

    // A fourth part is cut off. Fewer than three parts, a leading letter or a six-digit part gives
    // an empty string instead of a guess.
    EXPECT_EQ(crashVersionOf(QStringLiteral("1.4.2.0")), QStringLiteral("1.4.2"));
    EXPECT_EQ(crashVersionOf(QStringLiteral("0.9.71")), QStringLiteral("0.9.71"));
    EXPECT_EQ(crashVersionOf(QStringLiteral("1.4")), QString());
    EXPECT_EQ(crashVersionOf(QStringLiteral("v1.4.2")), QString());
    EXPECT_EQ(crashVersionOf(QStringLiteral("123456.1.1")), QString());
}

TEST(CollectCrashReports, FirstScanIsSilentThenEachCrashIsReportedOnce)
{
    FakeClock clock;
    MemoryPreferences prefs;
    ScriptedCrashLog log;
    const QString app = QStringLiteral("veltrano_app");

    // A fresh install: an old crash in the window is remembered as seen, nothing is reported.
    log.answer = eventText(100, app, QStringLiteral("0xc0000005"), QStringLiteral("libmpv.so.2"));
    CrashScan first = runTask(collectCrashReports(prefs, app, log, clock));
    EXPECT_TRUE(first.events.empty());
    EXPECT_EQ(first.skipped, 0);
    // With no earlier scan, the window is just the ten-minute margin (600000 ms).
    EXPECT_EQ(log.queries.at(0).windowMs, 600000);
    EXPECT_EQ(log.queries.at(0).maxEvents, 50);
    EXPECT_EQ(prefs.getInt(QString::fromLatin1(kCrashScanAtKey)), clock.nowMs());
    // Remembered although it was not reported; otherwise the next scan, whose window overlaps this
    // one, would report it as new.
    EXPECT_EQ(prefs.getStringList(QString::fromLatin1(kCrashSeenKey)), QStringList{QStringLiteral("evt:100")});

    // An hour later, one new crash (another program's record is not ours).
    clock.advance(3600 * 1000);
    // Three records, of which only 101 may be reported: 99 belongs to another program and 100 was
    // already seen.
    log.answer
        = eventText(101, app, QStringLiteral("0xc0000005"), QStringLiteral("libvxengine.so"), QStringLiteral("1.4.2.0"))
        + eventText(99, QStringLiteral("other_app"), QStringLiteral("0xc0000005"), QString())
        + eventText(100, app, QStringLiteral("0xc0000005"), QStringLiteral("libmpv.so.2"));
    CrashScan second = runTask(collectCrashReports(prefs, app, log, clock));
    // The hour since the last scan plus the ten-minute margin, 4200000 ms in all. The overlap
    // catches records near the edge, and the seen ids prevent double reports.
    EXPECT_EQ(log.queries.at(1).windowMs, 3600 * 1000 + 600000);
    ASSERT_EQ(second.events.size(), 1u);
    EXPECT_EQ(propOf(second.events[0], QStringLiteral("code")).toString(), QStringLiteral("access_violation"));
    EXPECT_EQ(propOf(second.events[0], QStringLiteral("module")).toString(), QStringLiteral("engine"));
    EXPECT_EQ(propOf(second.events[0], QStringLiteral("report")).toString(), QStringLiteral("windows_wer"));
    EXPECT_EQ(propOf(second.events[0], QStringLiteral("crashVersion")).toString(), QStringLiteral("1.4.2"));
    // Newest first, and without evt:99, since another program's record is not stored.
    EXPECT_EQ(prefs.getStringList(QString::fromLatin1(kCrashSeenKey)),
              (QStringList{QStringLiteral("evt:101"), QStringLiteral("evt:100")}));

    // The next start still sees it in the overlap, and does not report it again.
    clock.advance(60 * 1000);
    // The log's answer has not changed, so record 101 is offered again and only its stored id
    // holds it back.
    CrashScan third = runTask(collectCrashReports(prefs, app, log, clock));
    EXPECT_TRUE(third.events.empty());
    // Crashes already seen do not count as skipped; that number is for new crashes left
    // unreported.
    EXPECT_EQ(third.skipped, 0);
}

TEST(CollectCrashReports, ThreeOldestOfFiveAreReportedAndTwoSkipped)
{
    FakeClock clock;
    MemoryPreferences prefs;
    // A stored scan time makes this a later scan. Without it the first-scan rule would silence all
    // five crashes.
    runTask(prefs.setInt(QString::fromLatin1(kCrashScanAtKey), clock.nowMs() - 1000));
    ScriptedCrashLog log;
    const QString app = QStringLiteral("veltrano_app");
    const char *codes[] = {"0xc0000005", "0xc00000fd", "0xc000001d", "0x80000003", "0xe06d7363"};
    QByteArray text;
    // Ids run from 14 down to 10, each with its own code, so the code in a report tells which
    // record it came from.
    for (int i = 4; i >= 0; --i) // newest first
        text += eventText(10 + i, app, QString::fromLatin1(codes[i]), QStringLiteral("libapp.so"));
    log.answer = text;
    CrashScan scan = runTask(collectCrashReports(prefs, app, log, clock));
    ASSERT_EQ(scan.events.size(), 3u);
    EXPECT_EQ(propOf(scan.events[0], QStringLiteral("code")).toString(), QStringLiteral("access_violation"));
    EXPECT_EQ(propOf(scan.events[1], QStringLiteral("code")).toString(), QStringLiteral("stack_overflow"));
    EXPECT_EQ(propOf(scan.events[2], QStringLiteral("code")).toString(), QStringLiteral("illegal_instruction"));
    // Records 10, 11 and 12 fill the limit of three, which leaves 13 and 14.
    EXPECT_EQ(scan.skipped, 2);
}

TEST(CollectCrashReports, UnreadableLogKeepsTheStateAndReportsNothing)
{
    FakeClock clock;
    MemoryPreferences prefs;
    const int64_t earlier = clock.nowMs() - 5000;
    runTask(prefs.setInt(QString::fromLatin1(kCrashScanAtKey), earlier));
    runTask(prefs.setStringList(QString::fromLatin1(kCrashSeenKey), {QStringLiteral("evt:7")}));
    ScriptedCrashLog log;
    // An unreadable log is not an empty one.
    log.answer = std::nullopt;
    CrashScan scan = runTask(collectCrashReports(prefs, QStringLiteral("veltrano_app"), log, clock));
    EXPECT_TRUE(scan.events.empty());
    // The scan time must not move on, so that the next readable scan still reaches back over this
    // gap.
    EXPECT_EQ(prefs.getInt(QString::fromLatin1(kCrashScanAtKey)), earlier);
    EXPECT_EQ(prefs.getStringList(QString::fromLatin1(kCrashSeenKey)), QStringList{QStringLiteral("evt:7")});
}

// A real process dies with a real signal; its record is read by the next "start" (a new
// preferences object over the same file), once.
class CrashingChild : public ::testing::TestWithParam<std::pair<const char *, int>> {};

TEST_P(CrashingChild, IsReportedOnceByTheNextStart)
{
    // The child is told how to die, and the signal is what that must lead to.
    const auto [how, signal] = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Nothing in this test creates the "state" folder, so installing the writer has to cope with
    // its absence.
    const QString records = dir.filePath(QStringLiteral("state/vx-crash-records.log"));
    const QString prefsFile = dir.filePath(QStringLiteral("prefs.json"));
    const QString app = QStringLiteral("vx_crash_child");

    // Builds new objects over the same two files each time, so what one start knows of another has
    // passed through the disk.
    auto start = [&] {
        JsonFilePreferences prefs(prefsFile);
        FileCrashLog log(records);
        return runTask(collectCrashReports(prefs, app, log, systemClock()));
    };

    // The start before the crash stores its scan time.
    EXPECT_TRUE(start().events.empty());

    QProcess child;
    child.start(QString::fromLocal8Bit(VX_CRASH_CHILD), {records, QStringLiteral("2.3.4.5"), QString::fromLatin1(how)});
    ASSERT_TRUE(child.waitForFinished(30000));
    // The writer must record the crash and still let the signal end the process: a normal exit, or
    // a different signal number, fails here.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(child.exitCode(), signal);

    const CrashScan next = start();
    ASSERT_EQ(next.events.size(), 1u);
    const MetricProps &crash = next.events[0];
    EXPECT_EQ(propOf(crash, QStringLiteral("crashVersion")).toString(), QStringLiteral("2.3.4"));
    EXPECT_EQ(propOf(crash, QStringLiteral("report")).toString(), QStringLiteral("windows_wer"));
    // Abort and throw both end in SIGABRT, because an uncaught exception leads to std::terminate,
    // which aborts. The signal alone cannot tell them apart, so the last two branches go by how
    // the child was told to die. Only the segv case faults in the child's own code, hence
    // "runner"; the others are raised inside a system library.
    if (signal == SIGSEGV) {
        EXPECT_EQ(propOf(crash, QStringLiteral("code")).toString(), QStringLiteral("access_violation"));
        EXPECT_EQ(propOf(crash, QStringLiteral("module")).toString(), QStringLiteral("runner"));
    } else if (QByteArray(how) == "throw") {
        EXPECT_EQ(propOf(crash, QStringLiteral("code")).toString(), QStringLiteral("cpp_exception"));
        EXPECT_EQ(propOf(crash, QStringLiteral("module")).toString(), QStringLiteral("system"));
    } else {
        EXPECT_EQ(propOf(crash, QStringLiteral("code")).toString(), QStringLiteral("other"));
        EXPECT_EQ(propOf(crash, QStringLiteral("module")).toString(), QStringLiteral("system"));
    }

    // The id stored by the previous start keeps the record, which is still in the file, from being
    // reported again.
    EXPECT_TRUE(start().events.empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashingChild,
                         ::testing::Values(std::make_pair("segv", SIGSEGV), std::make_pair("abort", SIGABRT),
                                           std::make_pair("throw", SIGABRT)),
                         [](const auto &info) { return std::string(info.param.first); });

// A records file grown past its limit starts afresh when the next run installs its writer, but
// keeps its newest records: the crash of the run before is still reported.
TEST(CrashRecords, ARestartedRecordsFileKeepsTheLastCrash)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString records = dir.filePath(QStringLiteral("vx-crash-records.log"));
    const QString prefsFile = dir.filePath(QStringLiteral("prefs.json"));
    const QString app = QStringLiteral("vx_crash_child");
    auto start = [&] {
        JsonFilePreferences prefs(prefsFile);
        FileCrashLog log(records);
        return runTask(collectCrashReports(prefs, app, log, systemClock()));
    };
    // Checks only that the child finished, because it serves both for a run that crashes and for
    // one that leaves normally.
    auto run = [&](const char *how) {
        QProcess child;
        child.start(QString::fromLocal8Bit(VX_CRASH_CHILD),
                    {records, QStringLiteral("2.3.4.5"), QString::fromLatin1(how)});
        EXPECT_TRUE(child.waitForFinished(30000));
    };
    // Uses up the silent first scan, so the crash that follows can be reported.
    EXPECT_TRUE(start().events.empty());
    run("segv");
    // Old lines in front push the file past its limit.
    QFile file(records);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Keeps the genuine record, to be put back behind the padding.
    const QByteArray crash = file.readAll();
    file.close();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The line break after the 300 KiB of padding keeps the crash record on a line of its own, as
    // the newest entry.
    file.write(QByteArray(300 * 1024, 'x') + '\n' + crash);
    file.close();
    // The next run installs its writer (and leaves without crashing) before the scan reads.
    run("exit");
    // More than 300 KiB before, so a size below 100 KiB shows that the file was cut down. The next
    // check shows that the record survived the cut.
    EXPECT_LT(QFileInfo(records).size(), 100 * 1024);
    EXPECT_EQ(start().events.size(), 1u);
}

// The start-up step as the root view runs it: this program's records file and name, the
// application's preferences store, "app_crash" through the tracker.
TEST(StartCrashReports, ACrashAfterARunIsReportedOnceByTheNextStart)
{
    // Must come before the default path is asked for: test mode moves the standard locations away
    // from the user's real ones.
    QStandardPaths::setTestModeEnabled(true);
    const QString records = defaultCrashRecordsPath();
    // This path lies outside the temporary directory, so records left by an earlier run could
    // still be there and upset the counts.
    QFile::remove(records);
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.json"));
    std::vector<std::pair<QString, MetricProps>> tracked;
    auto track = [&](const QString &name, const MetricProps &props) { tracked.push_back({name, props}); };
    Metrics metrics;
    auto start = [&] {
        // The list grows over all starts, so the difference gives the events of this start alone.
        const size_t before = tracked.size();
        startCrashReports(PreferencesStore::open(settings), track, &metrics);
        // The scan's two writes go through the state-file writer: let each land and the scan
        // take its next step, a few rounds more than it needs; the stored scan time shows it ran.
        for (int round = 0; round < 20; ++round) {
            StateFileWriter::instance().waitForIdle();
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(PreferencesStore::open(settings)->getInt(QString::fromLatin1(kCrashScanAtKey)).has_value());
        return tracked.size() - before;
    };

    EXPECT_EQ(start(), 0u);
    QProcess child;
    // The last argument makes the child sign its record with this test program's name, the one the
    // start-up step looks for. Under the child's own name the crash would be ignored.
    child.start(QString::fromLocal8Bit(VX_CRASH_CHILD),
                {records, QStringLiteral("0.9.71"), QStringLiteral("segv"), runningExecutableName()});
    ASSERT_TRUE(child.waitForFinished(30000));
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit);

    EXPECT_EQ(start(), 1u);
    ASSERT_FALSE(tracked.empty());
    EXPECT_EQ(tracked.back().first, QStringLiteral("app_crash"));
    EXPECT_EQ(propOf(tracked.back().second, QStringLiteral("code")).toString(), QStringLiteral("access_violation"));
    EXPECT_EQ(start(), 0u);
    QFile::remove(records);
}

// A program name is data here, never part of a query: quotes, brackets and markup in it match
// only records of exactly that name.
TEST(CrashRecordNames, ANameWithQueryAndMarkupCharactersMatchesOnlyItself)
{
    QTemporaryDir dir;
    const QString records = dir.filePath(QStringLiteral("vx-crash-records.log"));
    const QString odd = QStringLiteral("app']] or *[x & <y>\"");
    // Both programs write to the same file, so a match that is too loose would count two records
    // instead of one.
    for (const QString &name : {odd, QStringLiteral("app")}) {
        QProcess child;
        child.start(QString::fromLocal8Bit(VX_CRASH_CHILD),
                    {records, QStringLiteral("1.0.0"), QStringLiteral("abort"), name});
        ASSERT_TRUE(child.waitForFinished(30000));
    }
    FileCrashLog log(records);
    // Taken after both children have ended, so their records lie before it and inside the
    // 60-second window.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    const QByteArray oddText = *log.query({odd, 60000, now, 50});
    EXPECT_EQ(oddText.count("<Event>"), 1);
    // The name is escaped in the stored text, so its quotes, ampersand and angle brackets cannot
    // break the markup around it.
    EXPECT_TRUE(oddText.contains("&apos;]] or *[x &amp; &lt;y&gt;&quot;")) << oddText.toStdString();
    EXPECT_EQ(log.query({QStringLiteral("app"), 60000, now, 50})->count("<Event>"), 1);
    // An asterisk is compared as a plain character and matches neither program.
    EXPECT_EQ(log.query({QStringLiteral("*"), 60000, now, 50})->count("<Event>"), 0);

    MemoryPreferences prefs;
    // Again needed to get past the silent first scan.
    runTask(prefs.setInt(QString::fromLatin1(kCrashScanAtKey), now - 1000));
    // The child stamped its record with real time, so the fake clock has to start there too for
    // the window to cover it.
    test::FakeClock clock(now * 1000);
    const CrashScan scan = runTask(collectCrashReports(prefs, odd, log, clock));
    // The collector is given the plain name while the record holds the escaped one, so this passes
    // only if the name is decoded before comparing.
    EXPECT_EQ(scan.events.size(), 1u);
}

TEST(FileCrashLog, MissingFileHasNoRecordsAndOldRecordsAreOutsideTheWindow)
{
    QTemporaryDir dir;
    FileCrashLog missing(dir.filePath(QStringLiteral("none.log")));
    // A file that does not exist yet is an empty log, not a failure; nullopt would fail this
    // comparison.
    EXPECT_EQ(missing.query({QStringLiteral("a"), 1000, 5000, 50}), QByteArray());

    QFile file(dir.filePath(QStringLiteral("records.log")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Record i is stamped i seconds, odd ones for "App" and even ones for "other". The file is
    // oldest first, so the query has to reverse the order.
    for (int i = 1; i <= 60; ++i) {
        file.write(QStringLiteral("<Event><System><EventRecordID>%1</EventRecordID><TimeCreated SystemTime='%2'/>"
                                  "</System><EventData><Data Name='AppName'>%3</Data></EventData></Event>\n")
                       .arg(i)
                       .arg(i * 1000)
                       .arg(i % 2 ? QStringLiteral("App") : QStringLiteral("other"))
                       .toUtf8());
    }
    file.close();
    FileCrashLog log(file.fileName());
    // Records at 51 s .. 60 s of app "App" (any case): 51, 53, 55, 57, 59, newest first.
    const QByteArray text = *log.query({QStringLiteral("app"), 9000, 60000, 50});
    EXPECT_EQ(text.count("<Event>"), 5);
    EXPECT_TRUE(text.startsWith("<Event><System><EventRecordID>59<"));
    // This window covers all 30 records of the program, so only the limit of 4 cuts the answer.
    EXPECT_EQ(log.query({QStringLiteral("app"), 60000, 60000, 4})->count("<Event>"), 4);
}

} // namespace
} // namespace vx
