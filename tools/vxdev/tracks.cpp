// vxdev tracks: every text track of a local video (or the cues of a subtitle file) as JSON.
//   vxdev tracks FILE      FILE: .mkv .webm .mp4 .mov .m4v, or .srt .vtt
#include "tools/vxdev/vxdev.h"

#include "base/run_blocking.h"
#include "src/media/byte_range_source.h"
#include "src/media/media_format_error.h"
#include "src/media/mp4_text_tracks.h"
#include "src/media/subtitle_file.h"

#include <QElapsedTimer>

#include <nlohmann/json.hpp>

namespace vx::dev {

namespace {

// Reads the text tracks of a local file and prints them as one JSON result with the time taken. A
// subtitle file is wrapped in a single track, so both kinds of input share the same printing path.
// The result object is filled step by step, and a read that fails adds its error to the same
// object, beside the file name. The functions outside the unnamed namespace are declared in the
// shared header for other commands to use.
nlohmann::ordered_json cuesJson(const std::vector<TimedText> &cues)
{
    auto list = nlohmann::ordered_json::array();
    for (const TimedText &cue : cues)
        list.push_back({{"startMs", cue.startMs}, {"endMs", cue.endMs}, {"text", cue.text.toStdString()}});
    return list;
}

} // namespace

nlohmann::ordered_json textTrackJson(const EmbeddedTextTrack &track)
{
    nlohmann::ordered_json out;
    out["id"] = track.id;
    // A missing language prints as null, so the key is present for every track; the name below
    // works the same way.
    out["language"] = track.language ? nlohmann::ordered_json(track.language->toStdString()) : nullptr;
    out["name"] = track.name ? nlohmann::ordered_json(track.name->toStdString()) : nullptr;
    out["isDefault"] = track.isDefault;
    out["cues"] = cuesJson(track.cues);
    return out;
}

int printTracks(nlohmann::ordered_json &result, const std::vector<EmbeddedTextTrack> &tracks, const QElapsedTimer &timer)
{
    auto listed = nlohmann::ordered_json::array();
    for (const EmbeddedTextTrack &track : tracks)
        listed.push_back(textTrackJson(track));
    // Taken after the tracks were converted, so it covers reading and conversion but not printing:
    // 2,500,000 ns gives 2.5.
    result["ms"] = double(timer.nsecsElapsed()) / 1e6;
    result["tracks"] = std::move(listed);
    printEvent(result);
    return 0;
}

void putFormatError(nlohmann::ordered_json &result, const MediaFormatError &error)
{
    result["error"] = error.code().toStdString();
    // A negative offset means the error has no position, and the key is then left out. Offset 0 is
    // a real position and is printed.
    if (error.offset() >= 0)
        result["offset"] = error.offset();
}

namespace {

int tracksCommand(const QStringList &args)
{
    if (args.size() != 1) {
        printJson(R"({"error":"usage: vxdev tracks FILE"})");
        return 2;
    }
    const QString path = args.first();
    nlohmann::ordered_json result;
    result["file"] = path.toStdString();
    QElapsedTimer timer;
    timer.start();
    try {
        std::vector<EmbeddedTextTrack> found;
        // The lower-case copy serves the ending check alone, so "A.SRT" is recognised while the
        // file is opened under its own spelling.
        const QString lower = path.toLower();
        if (lower.endsWith(u".srt") || lower.endsWith(u".vtt")) {
            EmbeddedTextTrack file;
            file.cues = runBlocking(readSubtitleFile(path));
            found.push_back(std::move(file));
        } else {
            found = runBlocking(readLocalTextTracks(path));
        }
        return printTracks(result, found, timer);
    } catch (const MediaFormatError &error) {
        putFormatError(result, error);
    } catch (const FileSystemError &error) {
        putFileSystemError(result, error);
    }
    // Reached only from the two handlers above, since the try block returns; other exception types
    // leave the function.
    return printFailure(result);
}

const Register tracks("tracks", tracksCommand);

} // namespace

} // namespace vx::dev
