// vxdev prepare: whole-video preparation of a local file against a service address, in lanes.
// Prints one JSON line per window change (taken by a lane, finished) and a summary.
//   vxdev prepare --file F --service URL [--lanes N] [--track ID] [--tgt LANG]
// The bearer token comes from the environment variable VX_SERVICE_TOKEN (never printed).
#include "tools/vxdev/media_probe.h"
#include "tools/vxdev/vxdev.h"

#include "base/metrics.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/run_blocking.h"
#include "protocol/client_headers.h"
#include "protocol/runtime_policy.h"
#include "src/app/app_services.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_progress.h"
#include "src/audio/window_audio.h"
#include "src/media/media_format_error.h"
#include "src/release/release_service.h"
#include "src/translate/route_gate.h"
#include "src/translate/translate_reports.h"
#include "src/translate/whole_video_preparer.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>

namespace vx::dev {

namespace {

using OJson = nlohmann::ordered_json;

// Prints a line whenever a window is taken by a lane or gets its outcome.
class WindowReporter {
public:
    // Only a reference to the clock is kept, so the clock must outlive the reporter.
    explicit WindowReporter(const QElapsedTimer &clock) : _clock(clock) {}

    // The change signal does not say which window changed, so each call scans them all and
    // compares each state with the one last seen. A window that is taken and later finished gives
    // two lines, "inFlight" and then its outcome's name; repeated signals in between print nothing
    // for it.
    void report(const WholeVideoPreparer &preparer)
    {
        for (int64_t window = 0; window < preparer.total(); ++window) {
            const auto outcome = preparer.outcomes().find(window);
            // A recorded outcome takes precedence over being in flight, and an empty string stands
            // for a window that has neither.
            const QString state = outcome != preparer.outcomes().end() ? preparedWindowName(outcome->second)
                : preparer.inFlight().count(window)                    ? QStringLiteral("inFlight")
                                                                       : QString();
            // The first lookup creates an empty entry, which equals the state of an untouched
            // window, so such windows print nothing.
            QString &seen = _seen[window];
            if (state == seen)
                continue;
            // Stored before the empty check, so a window that drops back to untouched is
            // remembered silently and prints again when it is next taken.
            seen = state;
            if (state.isEmpty())
                continue;
            printEvent(OJson{{"event", "window"},
                             {"window", window},
                             {"state", state.toStdString()},
                             {"prepared", preparer.prepared()},
                             {"ms", _clock.elapsed()}});
        }
    }

private:
    const QElapsedTimer &_clock;
    std::map<int64_t, QString> _seen;
};

int prepareCommand(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("file"), QStringLiteral("local video"), QStringLiteral("F")},
         {QStringLiteral("service"), QStringLiteral("service base address"), QStringLiteral("URL")},
         {QStringLiteral("lanes"), QStringLiteral("lanes, 1 to 4 (default: the release configuration's, else 1)"),
          QStringLiteral("N")},
         {QStringLiteral("track"), QStringLiteral("embedded subtitle track id"), QStringLiteral("ID")},
         {QStringLiteral("tgt"), QStringLiteral("target language (default de)"), QStringLiteral("LANG")}});
    if (!parser.parse(QStringList{QStringLiteral("vxdev-prepare")} + args))
        return failEvent(parser.errorText());
    QString file;
    QUrl service;
    if (const std::optional<QString> refusal = fileAndService(parser, file, service))
        return failEvent(*refusal);
    // Left empty when --lanes is absent, which later selects the release configuration's count.
    // Only whether the text reads as a number is checked here; the value itself is handed on as
    // given.
    std::optional<int64_t> lanes;
    if (parser.isSet(QStringLiteral("lanes"))) {
        bool ok = false;
        lanes = parser.value(QStringLiteral("lanes")).toLongLong(&ok);
        if (!ok)
            return failEvent(QStringLiteral("--lanes must be a number"));
    }

    ProbedMedia probed;
    // Blocks until the file has been probed. Doing this before the services are created means a
    // bad file or track id fails without building them.
    if (const std::optional<QString> refusal = probeMedia(file, parser, probed))
        return failEvent(*refusal);
    // These names refer to the fields of probed rather than to copies. With a track given, mediaId
    // is already the track's id.
    const auto &[duration, mediaId, material] = probed;

    // The application's own wiring; a tool has no host channels, window or life cycle.
    std::unique_ptr<AppServices> services;
    // The services are declared outside the try because the inputs below keep pointers to their
    // metrics and gates. They are also declared before the preparer, so they are destroyed after
    // it.
    try {
        services = runBlocking(AppServices::create(AppHost{}));
    } catch (const std::exception &error) {
        return failEvent(QString::fromUtf8(error.what()));
    }
    // As the application would run it: the release configuration's policy and lane count.
    const RuntimePolicy policy = services->releases->runtimePolicy();
    auto http = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
    // If the variable is not set, the literal "dev" is sent as the token, unlike in the poll
    // command, which then uses an empty one.
    const QString token = qEnvironmentVariable("VX_SERVICE_TOKEN", QStringLiteral("dev"));
    VxApiClient client(service, clientHeaders(QStringLiteral(VX_VERSION)), http, policy, token);
    Metrics &metrics = *services->metrics;
    std::shared_ptr<AudioExtractor> extractor = services->extractor;

    WholeVideoConnectInputs inputs(client);
    inputs.concurrency = lanes.value_or(services->releases->wholeVideoLaneCount());
    // The closure runs later, once per extraction, so it copies the path, policy and duration and
    // shares ownership of the extractor. The metrics are captured as a plain pointer and must
    // outlive it. Each call gets a fresh ExtractProgress, so progress is not shared between
    // windows.
    inputs.extract = [extractor, file, metrics = &metrics, policy,
                      duration = probed.duration](int64_t window, std::function<bool()> isCancelled, ExtractFailureSink onFailure) {
        return extractWindowAudio(extractor, window, std::move(isCancelled), file, *metrics, policy, duration,
                                  std::nullopt, std::move(onFailure),
                                  std::make_shared<ExtractProgress>(ExtractOwner::whole));
    };
    inputs.failureScenes = std::make_shared<RecordingFailureScenes>();
    inputs.duration = duration;
    inputs.mediaId = mediaId;
    inputs.metrics = &metrics;
    inputs.routeGroup = routeGroupFor(file, mediaId);
    // A source language is known only from the chosen track; without one it stays empty.
    inputs.srcLang = material ? material->srcLang : std::nullopt;
    inputs.tgtLang = parser.isSet(QStringLiteral("tgt")) ? parser.value(QStringLiteral("tgt")) : QStringLiteral("de");
    inputs.material = material;
    inputs.routeGate = &services->routeGate;
    inputs.audioGate = &services->playbackAudio;
    std::shared_ptr<WholeVideoPreparer> preparer;
    try {
        // The inputs are moved away here and must not be used afterwards. An exception ends the
        // command before any "start" line is printed.
        preparer = WholeVideoPreparer::connect(std::move(inputs));
    } catch (const std::exception &error) {
        return failEvent(QString::fromUtf8(error.what()));
    }
    // Printed after connect, because the window and lane counts come from the preparer, and before
    // start(), so it comes ahead of every window line.
    OJson start = startEvent(file, probed);
    start["windows"] = preparer->total();
    start["lanes"] = preparer->concurrency();
    printEvent(start);

    QElapsedTimer elapsed;
    elapsed.start();
    WindowReporter reporter(elapsed);
    // Connected before start() so that the first windows taken are reported too. The lambda uses
    // locals by reference, so it must not be called once this function has returned.
    QObject::connect(preparer.get(), &ChangeNotifier::changed, [&] { reporter.report(*preparer); });
    try {
        // Holds this function until the run ends, while change signals raised in the meantime
        // reach the reporter and print their lines.
        runBlocking(preparer->start(0));
    } catch (const std::exception &error) {
        return failEvent(QString::fromUtf8(error.what()));
    }

    int64_t ready = 0;
    // Each comparison adds 0 or 1, so this counts outcomes other than gaps. With 10 windows, 6
    // outcomes and 1 gap among them, ready is 5; the 4 windows without an outcome count neither as
    // ready nor as gaps.
    for (const auto &[window, outcome] : preparer->outcomes())
        ready += outcome != PreparedWindow::gap;
    const auto stopReason = preparer->stopReason();
    // Missing values are written as JSON null, so the keys are the same in each summary. Both arms
    // of those conditionals are wrapped in OJson to give them one common type.
    printEvent(OJson{{"event", "done"},
                     {"state", wholeVideoStateName(preparer->state()).toStdString()},
                     {"windows", preparer->total()},
                     {"windowsReady", ready},
                     {"gaps", preparer->gaps()},
                     {"stopReason", stopReason ? OJson(wholeVideoStopName(*stopReason).toStdString()) : OJson(nullptr)},
                     {"stopCode", preparer->stopCode() ? OJson(preparer->stopCode()->toStdString()) : OJson(nullptr)},
                     {"audioEnd", preparer->audioEnd() ? OJson(*preparer->audioEnd()) : OJson(nullptr)},
                     {"ms", elapsed.elapsed()}});
    // The state is read before dispose(), so the exit code describes how the run ended rather than
    // the disposed preparer.
    const bool stopped = preparer->state() == WholeVideoState::stopped;
    preparer->dispose();
    // A stopped run returns 3. Any other end returns 0, even when some windows were left as gaps,
    // so scripts should read "gaps" too.
    return stopped ? 3 : 0;
}

const Register command("prepare", prepareCommand);

} // namespace

} // namespace vx::dev
