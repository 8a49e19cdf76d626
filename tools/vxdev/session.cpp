// vxdev session: a live translation session of a local file against a service address, ticked
// by a simulated playhead. Prints one JSON line per window phase change and one per second of
// media with the cue shown there, then a summary.
//   vxdev session --file F --service URL [--track ID] [--from S --to S] [--rate R]
// The bearer token comes from the environment variable VX_SERVICE_TOKEN (never printed).
#include "tools/vxdev/vxdev.h"

#include "base/metrics.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/run_blocking.h"
#include "player/player.h"
#include "player/player_metadata.h"
#include "protocol/client_headers.h"
#include "protocol/runtime_policy.h"
#include "protocol/window_grid.h"
#include "src/app/app_services.h"
#include "src/audio/audio_extractor.h"
#include "src/media/byte_range_source.h"
#include "src/media/media_format_error.h"
#include "src/media/media_identity.h"
#include "src/media/mp4_text_tracks.h"
#include "src/media/track_material.h"
#include "src/media/track_media_id.h"
#include "src/translate/translate_reports.h"
#include "src/translate/translation_session.h"
#include "src/translate/translation_session_inputs.h"
#include "tools/vxdev/media_probe.h"

#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>

namespace vx::dev {

namespace {

using OJson = nlohmann::ordered_json;

// Builds a translation session for a local file from the application's own services and drives it
// with a timer in place of a player. Each timeout ticks the session at the simulated position,
// prints the cues for the whole seconds reached and then moves the position on. Window changes are
// printed from the session's change signal, which reads the same position variable. When the
// position reaches the end, the event loop stops, a summary is printed, the session is disposed of
// and runs still active get a few seconds to end.
constexpr int64_t kTickMs = 250;
// At this limit one tick moves the playhead 0.25 s times 12, which is 3 seconds of media.
constexpr double kMaxRate = 12.0; // faster than this reads as a seek on every tick

// Absent text becomes JSON null, so the key stays in the printed line.
OJson optionalText(const std::optional<QString> &text)
{
    return text ? OJson(text->toStdString()) : OJson(nullptr);
}

// Prints a line whenever a window's phase or code changes.
class PhaseReporter {
public:
    // The change signal does not say which window changed, so each call walks all windows and
    // compares them with what was last printed.
    void report(const TranslationSession &session, double position)
    {
        for (const auto &[index, view] : session.windows()) {
            const auto state = std::make_pair(view->phase(), view->errorCode);
            // Indexing creates an empty entry for a window met for the first time, which makes its
            // first state count as a change.
            auto &seen = _seen[index];
            // The view's address is compared too, so a replaced view is printed again even in the
            // same phase. The stored pointer is compared but not followed. A change in the cue
            // count alone prints nothing.
            if (seen && seen->first == view.get() && seen->second == state)
                continue;
            seen = std::make_pair(view.get(), state);
            printEvent(OJson{{"event", "window"},
                             {"window", index},
                             {"phase", windowPhaseName(view->phase()).toStdString()},
                             {"code", optionalText(view->errorCode)},
                             {"cues", view->cues.size()},
                             {"at", std::round(position * 100) / 100}});
        }
    }

private:
    // Keyed by window index: the view last printed, with its phase and error code.
    std::map<int64_t, std::optional<std::pair<const WindowView *, std::pair<WindowPhase, std::optional<QString>>>>>
        _seen;
};

// Bad options, a failed probe and a failed setup each end in an error event before the playhead
// starts.
int sessionCommand(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("file"), QStringLiteral("local video"), QStringLiteral("F")},
         {QStringLiteral("service"), QStringLiteral("service base address"), QStringLiteral("URL")},
         {QStringLiteral("track"), QStringLiteral("embedded subtitle track id"), QStringLiteral("ID")},
         {QStringLiteral("from"), QStringLiteral("first playhead position, seconds"), QStringLiteral("S")},
         {QStringLiteral("to"), QStringLiteral("last playhead position, seconds"), QStringLiteral("S")},
         {QStringLiteral("rate"), QStringLiteral("playback rate"), QStringLiteral("R")},
         {QStringLiteral("tgt"), QStringLiteral("target language (default de)"), QStringLiteral("LANG")}});
    // The parser takes the first list entry for the program name, so one is put in front of the
    // real arguments.
    if (!parser.parse(QStringList{QStringLiteral("vxdev-session")} + args))
        return failEvent(parser.errorText());
    QString file;
    QUrl service;
    if (const std::optional<QString> refusal = fileAndService(parser, file, service))
        return failEvent(*refusal);
    // Text that is not a number converts to 0, which the range check below refuses.
    const double rate = parser.isSet(QStringLiteral("rate")) ? parser.value(QStringLiteral("rate")).toDouble() : 1.0;
    // Written as a negated condition so that NaN, for which both comparisons are false, is refused
    // as well.
    if (!(rate > 0 && rate <= kMaxRate))
        return failEvent(QStringLiteral("--rate must be above 0 and at most 12"));

    ProbedMedia probed;
    if (const std::optional<QString> refusal = probeMedia(file, parser, probed))
        return failEvent(*refusal);
    const auto &[duration, mediaId, material] = probed;
    const double from = parser.isSet(QStringLiteral("from")) ? parser.value(QStringLiteral("from")).toDouble() : 0.0;
    // The end is capped at the file's duration: --to 200 on a 90 second file gives 90.
    const double to = std::min(
        duration, parser.isSet(QStringLiteral("to")) ? parser.value(QStringLiteral("to")).toDouble() : duration);
    // The finite check refuses an endless duration given without --to, which the playhead could
    // never reach.
    if (!(from >= 0 && from < to && std::isfinite(to)))
        return failEvent(QStringLiteral("--from and --to must give 0 <= from < to"));

    const RuntimePolicy policy;
    auto http = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
    // The fallback applies when the variable is not set; one that is set but empty is used as it
    // is.
    const QString token = qEnvironmentVariable("VX_SERVICE_TOKEN", QStringLiteral("dev"));
    VxApiClient client(service, clientHeaders(QStringLiteral(VX_VERSION)), http, policy, token);
    // The application's own wiring; a tool has no host channels, window or life cycle.
    std::unique_ptr<AppServices> services;
    try {
        services = runBlocking(AppServices::create(AppHost{}));
    } catch (const std::exception &error) {
        return failEvent(QString::fromUtf8(error.what()));
    }
    Metrics &metrics = *services->metrics;
    std::shared_ptr<AudioExtractor> extractor = services->extractor;
    auto attempt = std::make_shared<RecordingTranslateAttempt>();

    // The metrics and both gates are passed as addresses inside `services`, so that object has to
    // outlive the session. It is declared earlier and therefore destroyed after the session
    // pointer.
    const TranslationSessionServices sessionServices{.client = client,
                                                     .policy = std::nullopt,
                                                     .extractor = extractor,
                                                     .metrics = &metrics,
                                                     .failureScenes = std::make_shared<RecordingFailureScenes>(),
                                                     .offline = nullptr,
                                                     .clock = nullptr,
                                                     .routeGate = &services->routeGate,
                                                     .audioGate = &services->playbackAudio,
                                                     .prefetch = std::nullopt};
    // The harness keys the route by the id it translates, the file's or its track's.
    TranslationSessionChoice choice{.source = file,
                                    .fileMediaId = mediaId,
                                    .mediaId = mediaId,
                                    .duration = duration,
                                    .material = material,
                                    .srcLang = std::nullopt,
                                    .tgtLang = parser.isSet(QStringLiteral("tgt")) ? parser.value(QStringLiteral("tgt"))
                                                                                   : QStringLiteral("de")};
    TranslationSessionInputs inputs = translationSessionInputs(sessionServices, std::move(choice), attempt);
    std::shared_ptr<TranslationSession> session;
    try {
        session = TranslationSession::create(std::move(inputs));
    } catch (const std::exception &error) {
        return failEvent(QString::fromUtf8(error.what()));
    }
    OJson start = startEvent(file, probed);
    start["from"] = from;
    // This is the capped end, which can be smaller than the --to that was typed.
    start["to"] = to;
    start["rate"] = rate;
    printEvent(start);

    PhaseReporter phases;
    double position = from;
    // The first whole second at or after the start: 12.4 gives 13, and 12.0 gives 12.
    int64_t nextSecond = int64_t(std::ceil(from));
    QEventLoop loop;
    QTimer ticker;
    ticker.setInterval(int(kTickMs));
    // Changes raised inside a tick carry that tick's position. One raised between ticks already
    // carries the next position, because the timer callback advances it before returning.
    QObject::connect(session.get(), &ChangeNotifier::changed, [&] { phases.report(*session, position); });
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        session->tick(true, position);
        // One tick can pass several seconds. At rate 12 a step from 6.0 to 9.0 prints 7, 8 and 9,
        // while at rate 1 about every fourth tick prints one.
        while (double(nextSecond) <= position) {
            // The cue is looked up at the whole second, not at the playhead. Each second is
            // printed once, so text that arrives later does not print it again.
            const CuePtr cue = session->displayCueAt(double(nextSecond));
            printEvent(OJson{{"event", "cue"},
                             {"at", nextSecond},
                             {"window", windowIndexAt(double(nextSecond), duration)},
                             {"text", cue ? OJson(cue->text.toStdString()) : OJson(nullptr)}});
            ++nextSecond;
        }
        // Checked after the tick, so the session is also ticked at the end position itself before
        // the loop stops.
        if (position >= to) {
            loop.quit();
            return;
        }
        // Capping the step makes the last one land exactly on the end: with an end of 10.1, the
        // position goes from 10.0 to 10.1 and not to 10.25.
        position = std::min(to, position + double(kTickMs) / 1000.0 * rate);
    });
    ticker.start();
    loop.exec();
    ticker.stop();

    // Collected before the session is disposed of, so the summary shows the phases as the playhead
    // left them.
    OJson windows = OJson::object();
    for (const auto &[index, view] : session->windows())
        windows[std::to_string(index)] = windowPhaseName(view->phase()).toStdString();
    printEvent(OJson{{"event", "done"},
                     {"stopReason", optionalText(session->stopReason())},
                     {"audioEndSec", session->audioEndSec() ? OJson(*session->audioEndSec()) : OJson(nullptr)},
                     {"windows", windows}});

    session->dispose();
    // Runs in flight end at their next check; give them a moment so nothing is cut mid-request.
    QDeadlineTimer deadline(5000);
    // The event loop has ended, so events are processed by hand here; otherwise completions that
    // arrive as events would not be delivered. The wait is given up after 5 seconds.
    while (session->activeRuns() > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    // The stop reason is read again after the wait, so the exit status also reflects one set since
    // the summary was printed.
    return session->stopReason() ? 3 : 0;
}

// Constructing this object during static initialization puts the command into the shared table.
const Register command("session", sessionCommand);

} // namespace

} // namespace vx::dev
