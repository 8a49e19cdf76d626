// vxdev extract: one span (or one window) of a local file as 16 kHz mono PCM, with its timing.
//   vxdev extract --file F (--window N | --start S --end S) [--audio-track ID] [--pcm OUT.raw]
#include "tools/vxdev/vxdev.h"

#include "base/metrics.h"
#include "base/run_blocking.h"
#include "player/player.h"
#include "player/player_metadata.h"
#include "protocol/runtime_policy.h"
#include "protocol/window_grid.h"
#include "protocol/window_pcm.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_scratch.h"
#include "src/audio/window_audio.h"
#include "tools/vxdev/media_probe.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <optional>

namespace vx::dev {

namespace {

// Prints an object holding nothing but the error. A command that leaves through here therefore
// prints none of the fields or events it has gathered.
int fail(const QString &message)
{
    nlohmann::ordered_json out{{"error", message.toStdString()}};
    printJson(QByteArray::fromStdString(out.dump()));
    return 1;
}

int extractCommand(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOptions({{QStringLiteral("file"), QStringLiteral("media file"), QStringLiteral("F")},
                       {QStringLiteral("window"), QStringLiteral("window index"), QStringLiteral("N")},
                       {QStringLiteral("start"), QStringLiteral("span start, seconds"), QStringLiteral("S")},
                       {QStringLiteral("end"), QStringLiteral("span end, seconds"), QStringLiteral("S")},
                       {QStringLiteral("audio-track"), QStringLiteral("audio track id"), QStringLiteral("ID")},
                       {QStringLiteral("pcm"), QStringLiteral("write the samples here"), QStringLiteral("OUT")}});
    if (!parser.parse(QStringList{QStringLiteral("vxdev-extract")} + args))
        return fail(parser.errorText());
    const QString file = QFileInfo(parser.value(QStringLiteral("file"))).absoluteFilePath();
    if (!parser.isSet(QStringLiteral("file")) || !QFileInfo::exists(file))
        return fail(QStringLiteral("--file must name an existing file"));
    // When --window is given together with --start and --end, the window wins and the other two
    // are not read.
    const bool byWindow = parser.isSet(QStringLiteral("window"));
    if (!byWindow && !(parser.isSet(QStringLiteral("start")) && parser.isSet(QStringLiteral("end"))))
        return fail(QStringLiteral("give --window N or --start S --end S"));

    // A default policy, not one fetched from a service, so results do not depend on a server's
    // settings.
    const RuntimePolicy policy;
    auto scratch = windowsExtractScratch();
    // The callback below keeps a reference to this vector, so it must outlive the extractor.
    // Declaring it first ensures that, since locals are destroyed in reverse order.
    std::vector<std::pair<QString, MetricProps>> events;
    auto extractor = AudioExtractor::create(
        scratch->path(), [&events](const QString &name, const MetricProps &props) { events.push_back({name, props}); },
        nullptr);
    std::optional<QString> track;
    if (parser.isSet(QStringLiteral("audio-track")))
        track = parser.value(QStringLiteral("audio-track"));

    nlohmann::ordered_json out;
    out["file"] = file.toStdString();
    try {
        AudioSpan span;
        std::optional<WindowAudioPlan> plan;
        std::optional<double> duration;
        // A window needs the file's duration before its plan and span can be worked out; an
        // explicit span needs no probe. plan is set in this branch alone and later tells the two
        // modes apart.
        if (byWindow) {
            duration = runBlocking(probeDuration(file));
            if (!duration)
                return fail(QStringLiteral("no duration"));
            const int64_t index = parser.value(QStringLiteral("window")).toLongLong();
            plan = planWindowAudio(index, *duration);
            span = extractSpanFor(index, policy, *duration);
            out["duration"] = *duration;
            out["window"] = index;
        } else {
            span = AudioSpan{parser.value(QStringLiteral("start")).toDouble(), parser.value(QStringLiteral("end")).toDouble()};
        }
        out["span"] = {{"start", span.start}, {"end", span.end}};

        // Started after the duration probe, so the time covers the extraction alone.
        QElapsedTimer timer;
        timer.start();
        const std::vector<int16_t> samples
            = runBlocking(extractor->extract(file, span, track, nullptr, nullptr, policy));
        const double ms = double(timer.nsecsElapsed()) / 1e6;

        const auto n = int64_t(samples.size());
        // Both numbers are printed because the extractor may return a different count from the one
        // the span asks for.
        nlohmann::ordered_json counts{{"requested", span.samples()}, {"got", n}};
        if (plan) {
            // Splits the samples in the order lead-in slot, main part, tail, and allows for a
            // short result. With made-up sizes of 100 for the slot and 500 for the main part, 550
            // samples give 100, 450 and 0, while 80 samples give 80, 0 and 0. Without a lead-in
            // the slot counts as zero and the main part starts at the first sample.
            const int64_t lead = plan->leadIn ? std::min<int64_t>(n, kLeadInSlotSamples) : 0;
            const int64_t leadSlot = plan->leadIn ? kLeadInSlotSamples : 0;
            const int64_t main = std::clamp<int64_t>(n - leadSlot, 0, plan->main.samples());
            const int64_t tail = plan->tail ? std::max<int64_t>(0, n - leadSlot - plan->main.samples()) : 0;
            counts["leadIn"] = lead;
            counts["main"] = main;
            counts["tail"] = tail;
            // A subspan may not start past the end of its span, so both offsets are capped at n.
            // With fewer samples than the slot, the main part becomes an empty span at the end.
            const WindowPcm pcm = assembleWindowPcm(
                *plan, std::span<const int16_t>(samples).subspan(size_t(std::min(n, leadSlot)), size_t(main)),
                std::span<const int16_t>(samples).first(size_t(lead)),
                std::span<const int16_t>(samples).subspan(size_t(std::min(n, leadSlot + plan->main.samples()))));
            counts["assembled"] = int64_t(pcm.samples.size());
            out["audio"] = {{"start", pcm.audioStart}, {"end", pcm.audioEnd}};
        }
        out["samples"] = counts;
        // Seconds of audio handled per second of work: a 30 s span extracted in 600 ms gives 50. A
        // measured time of zero gives 0 instead of a division by zero.
        out["timing"] = {{"ms", ms}, {"realtimeFactor", ms > 0 ? (span.end - span.start) * 1000.0 / ms : 0.0}};

        if (parser.isSet(QStringLiteral("pcm"))) {
            // Writes the samples as extracted, in the host's byte order, not the assembled window.
            // That is why startSeconds is the start of the span and not pcm.audioStart.
            QFile pcm(parser.value(QStringLiteral("pcm")));
            if (!pcm.open(QIODevice::WriteOnly) ||
                pcm.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * 2)) != qint64(samples.size() * 2))
                return fail(QStringLiteral("cannot write ") + pcm.fileName());
            out["pcm"] = {{"path", pcm.fileName().toStdString()}, {"startSeconds", span.start}};
        }
    } catch (const std::exception &e) {
        // Unlike fail(), this keeps the fields filled in so far and goes on to print the events,
        // which can show how far the extraction got.
        out["error"] = e.what();
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &[name, props] : events) {
        // Log entries are left out, so the list shows just the names of the other events, in the
        // order they arrived.
        if (name == QLatin1String("extract_log"))
            continue;
        list.push_back(name.toStdString());
    }
    out["events"] = list;
    printJson(QByteArray::fromStdString(out.dump()));
    // The error member decides the exit code, so anything that records a failure in out must use
    // that name.
    return out.contains("error") ? 1 : 0;
}

const Register registration("extract", extractCommand);

} // namespace

} // namespace vx::dev
