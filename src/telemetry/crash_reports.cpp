/*
 * Turns the crash log's records of this program into a few coarse properties per crash and hands
 * the new ones to a tracker. A scan reads the stored scan time and the identifiers already seen,
 * queries the log for the time since then, parses the answer with regular expressions, keeps the
 * unseen events and stores the new identifiers and time. The start-up coroutine runs one scan,
 * tracks its events and swallows failures. The plain function at the end wraps the store and
 * spawns that coroutine without waiting.
 */
#include "src/telemetry/crash_reports.h"

#include "base/clock.h"
#include "base/spawn.h"
#include "platform/crash_log/crash_log.h"

#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <set>

namespace vx {

namespace {

// The window reaches this far behind the previous scan, so two scans can return the same record;
// the stored identifiers keep it from being reported twice.
constexpr int64_t kOverlapMs = 600 * 1000;
constexpr int kMaxQueriedEvents = 50;
constexpr int kMaxReported = 3;
constexpr qsizetype kMaxSeen = 1000;
constexpr char kReportKind[] = "windows_wer";
constexpr char kEventIdPrefix[] = "evt:";
// The application library and the engine library of this build, as the faulting module names them.
constexpr char kEngineLibraryBase[] = "libvxengine";

struct CrashEvent {
    QString id;
    MetricProps props;
};

QString unescaped(QString text)
{
    // The ampersand must come last. Replaced first, "&amp;lt;" would turn into "&lt;" and then
    // into "<", although the text it stands for is "&lt;".
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&apos;"), QStringLiteral("'"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return text;
}

// The events of the log's text, in its order (newest first); unreadable ones are left out.
std::vector<CrashEvent> parseEvents(const QString &text, const QString &executableName)
{
    // The space or ">" after the name keeps tags such as "<EventRecordID>" from opening a match.
    // The lazy ".*?" stops at the first closing tag, so neighbouring events stay apart even though
    // the dot also matches line ends.
    static const QRegularExpression eventPattern(QStringLiteral("<Event[ >].*?</Event>"),
                                                 QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression dataPattern(QStringLiteral("<Data Name=['\"](\\w+)['\"]>([^<]*)</Data>"));
    static const QRegularExpression recordPattern(QStringLiteral("<EventRecordID>(\\d+)</EventRecordID>"));

    std::vector<CrashEvent> events;
    for (auto it = eventPattern.globalMatch(text); it.hasNext();) {
        const QString event = it.next().captured(0);
        std::map<QString, QString> data;
        for (auto d = dataPattern.globalMatch(event); d.hasNext();) {
            const auto match = d.next();
            // If a name occurs twice in one event, the later value wins.
            data[match.captured(1)] = unescaped(match.captured(2).trimmed());
        }
        const auto app = data.find(QString::fromLatin1(crash_record::kAppName));
        // An event with no program name, or with another program's name, is dropped. Case is
        // ignored in the comparison.
        if (app == data.end() || app->second.compare(executableName, Qt::CaseInsensitive) != 0)
            continue;
        // Without a record number there is no identifier to remember, so the event could not be
        // recognised in the next scan and is left out.
        const auto record = recordPattern.match(event);
        if (!record.hasMatch())
            continue;
        // A missing field reads as empty text. The category functions turn that into "other" and
        // the version into nothing, so an incomplete record still counts as a crash.
        auto value = [&](const char *name) {
            const auto found = data.find(QString::fromLatin1(name));
            return found == data.end() ? QString() : found->second;
        };
        CrashEvent crash;
        // Record number 4711 gives "evt:4711", the form kept in the list of seen identifiers.
        crash.id = QString::fromLatin1(kEventIdPrefix) + record.captured(1);
        crash.props.append({QStringLiteral("code"), crashCodeCategory(value(crash_record::kExceptionCode))});
        crash.props.append(
            {QStringLiteral("module"), crashModuleCategory(value(crash_record::kModuleName), executableName)});
        crash.props.append({QStringLiteral("report"), QString::fromLatin1(kReportKind)});
        const QString version = crashVersionOf(value(crash_record::kAppVersion));
        if (!version.isEmpty())
            crash.props.append({QStringLiteral("crashVersion"), version});
        events.push_back(std::move(crash));
    }
    return events;
}

} // namespace

QString crashCodeCategory(const QString &exceptionCode)
{
    QString code = exceptionCode.toLower();
    // The text is already lower-case, so "0X" is found as well. "0xC0000005" becomes "c0000005",
    // and a code without the prefix is looked up as it is.
    const qsizetype prefix = code.indexOf(QStringLiteral("0x"));
    if (prefix >= 0)
        code.remove(prefix, 2);
    static const std::map<QString, QString> categories = {
        {QStringLiteral("c0000005"), QStringLiteral("access_violation")},
        {QStringLiteral("c00000fd"), QStringLiteral("stack_overflow")},
        {QStringLiteral("c0000409"), QStringLiteral("stack_buffer_overrun")},
        {QStringLiteral("c000001d"), QStringLiteral("illegal_instruction")},
        {QStringLiteral("80000003"), QStringLiteral("breakpoint")},
        {QStringLiteral("e06d7363"), QStringLiteral("cpp_exception")},
    };
    const auto it = categories.find(code);
    return it == categories.end() ? QStringLiteral("other") : it->second;
}

QString crashModuleCategory(const QString &moduleName, const QString &executableName)
{
    const QString module = moduleName.toLower();
    if (module.isEmpty())
        return QString::fromLatin1(crash_module::kOther);
    // The order of the tests decides, as the first match wins. This one accepts the word anywhere
    // in the name, so "libmpv-2.dll" is caught here.
    if (module.contains(QStringLiteral("mpv")))
        return QString::fromLatin1(crash_module::kMpv);
    // Only the start is compared, so the file ending does not matter.
    if (module.startsWith(QLatin1String(kEngineLibraryBase)))
        return QString::fromLatin1(crash_module::kEngine);
    if (module == QLatin1String("app") || module == QLatin1String("app.so") || module == QLatin1String("libapp.so"))
        return QString::fromLatin1(crash_module::kApp);
    if (module == executableName.toLower())
        return QString::fromLatin1(crash_module::kRunner);
    // Both ends are anchored, so the full file name has to match: "vcruntime140_1.dll" does,
    // "ntdll.dll.bak" does not. The names are in lower case because the module name was lowered
    // above.
    static const QRegularExpression windowsSystem(QStringLiteral(
        "^(ntdll|kernelbase|kernel32|ucrtbase|msvcp\\d+|vcruntime\\d+(_\\d+)?|user32|gdi32|win32u|combase|ole32|"
        "rpcrt4|d3d\\d+|dxgi|dwmapi|shell32|shcore|ws2_32|winhttp|mfplat|mf|msvcrt|advapi32|sechost|bcrypt|crypt32)"
        "\\.dll\\z"));
    // The same families on this system: the C and C++ runtimes, the loader, and the windowing,
    // graphics and bus libraries under the toolkit.
    static const QRegularExpression linuxSystem(QStringLiteral(
        "^(libc|libm|libpthread|libdl|librt|libstdc\\+\\+|libgcc_s|ld-linux(-[\\w-]+)?|libglib-2\\.0|libdbus-1|"
        "libx11|libxcb[\\w-]*|libgl[\\w]*|libegl[\\w]*|libgbm|libdrm)\\.so(\\.[\\d.]+)?\\z"));
    if (windowsSystem.match(module).hasMatch() || linuxSystem.match(module).hasMatch())
        return QString::fromLatin1(crash_module::kSystem);
    return QString::fromLatin1(crash_module::kOther);
}

QString crashVersionOf(const QString &appVersion)
{
    // The look-ahead refuses a third number of more than five digits instead of cutting it:
    // "1.4.123456" gives nothing, not "1.4.12345".
    static const QRegularExpression version(QStringLiteral("^(\\d{1,5})\\.(\\d{1,5})\\.(\\d{1,5})(?![0-9])"));
    const auto match = version.match(appVersion);
    if (!match.hasMatch())
        return {};
    return match.captured(1) + QLatin1Char('.') + match.captured(2) + QLatin1Char('.') + match.captured(3);
}

// The preferences, the log and the clock are taken by reference and must live until the task has
// finished; the executable name is the task's own copy.
QCoro::Task<CrashScan> collectCrashReports(TelemetryPreferences &preferences, QString executableName, CrashLog &log,
                                           const Clock &clock)
{
    const std::optional<int64_t> scanAt = preferences.getInt(QString::fromLatin1(kCrashScanAtKey));
    const QStringList seen = preferences.getStringList(QString::fromLatin1(kCrashSeenKey)).value_or(QStringList());
    const int64_t now = clock.nowMs();
    // With no stored time the window is just the ten-minute overlap. The query still runs, so
    // crashes already in the log are stored as seen and do not show up as new next time.
    const int64_t since = scanAt.value_or(now);
    // A scan one hour ago gives 3,600,000 + 600,000 = 4,200,000 ms. If the wall clock was set back
    // by more than ten minutes the result would be negative, so it is held at 0.
    const int64_t window = std::max<int64_t>(0, now - (since - kOverlapMs));

    std::optional<QByteArray> output;
    try {
        output = log.query({executableName, window, now, kMaxQueriedEvents});
    } catch (...) {
        output.reset();
    }
    // Leaving before anything is stored keeps the old scan time, so the next scan's window covers
    // this stretch again.
    if (!output)
        co_return CrashScan{};

    const std::vector<CrashEvent> events = parseEvents(QString::fromUtf8(*output), executableName);

    CrashScan scan;
    if (scanAt) {
        const std::set<QString> seenIds(seen.cbegin(), seen.cend());
        // The log lists the newest first, so walking backwards yields the oldest first. Of five
        // new crashes the three oldest are returned and skipped becomes 2.
        for (auto it = events.crbegin(); it != events.crend(); ++it) {
            if (seenIds.count(it->id))
                continue;
            if (int(scan.events.size()) < kMaxReported)
                scan.events.push_back(it->props);
            else
                ++scan.skipped;
        }
    }

    // The list is built from this query alone and replaces the stored one, so it does not grow
    // from scan to scan. It includes the skipped crashes, which are therefore counted once and not
    // reported later.
    QStringList ids;
    for (const CrashEvent &event : events) {
        if (ids.size() >= kMaxSeen)
            break;
        ids.append(event.id);
    }
    // What was looked at is remembered in the background (the writer keeps the two in order); the
    // report itself never waits on the disk, whose answer a start may not see before it ends.
    spawn(preferences.setStringList(QString::fromLatin1(kCrashSeenKey), ids));
    spawn(preferences.setInt(QString::fromLatin1(kCrashScanAtKey), now));
    co_return scan;
}

QCoro::Task<void> reportCrashesAtStart(std::shared_ptr<TelemetryPreferences> preferences, CrashEventTracker track,
                                       QPointer<Metrics> metrics)
{
    try {
        // The scan holds references to this log and to the preferences. Both stay alive across the
        // wait because the log and the shared pointer belong to this coroutine.
        FileCrashLog log(defaultCrashRecordsPath());
        QCoro::Task<CrashScan> scanning
            = collectCrashReports(*preferences, runningExecutableName(), log, systemClock());
        const CrashScan scan = co_await std::move(scanning);
        for (const MetricProps &props : scan.events) {
            if (track)
                track(QString::fromLatin1(kCrashEventName), props);
        }
        // The pointer is checked after the wait because the metrics object may have been destroyed
        // meanwhile, which sets a QPointer to null.
        if (scan.skipped > 0 && metrics)
            metrics->mark(QString::fromLatin1(kCrashSkippedMetric), {{QStringLiteral("count"), scan.skipped}});
    } catch (...) {
        // A crash report is worth nothing next to a start that goes on.
    }
}

void startCrashReports(std::shared_ptr<PreferencesStore> store, CrashEventTracker track, QPointer<Metrics> metrics)
{
    if (!store)
        return;
    // The spawned task owns the wrapped store and the tracker, so the caller need not keep them.
    spawn(reportCrashesAtStart(std::make_shared<StorePreferences>(std::move(store)), std::move(track),
                               std::move(metrics)));
}

} // namespace vx
