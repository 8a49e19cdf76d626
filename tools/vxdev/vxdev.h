// vxdev subcommands: each takes its arguments and prints JSON to standard output.
#pragma once

#include <QElapsedTimer>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <vector>

namespace vx {
class FileSystemError;
class MediaFormatError;
struct EmbeddedTextTrack;
}

namespace vx::dev {

using Command = std::function<int(const QStringList &args)>;

// Subcommands register themselves from their own files so adding one touches no shared code.
std::map<QString, Command> &commands();

struct Register {
    Register(const char *name, Command command) { commands()[QString::fromUtf8(name)] = std::move(command); }
};

// Prints one compact JSON document (a line) to standard output.
void printJson(const QByteArray &json);

// Adds a file-system failure to a command's result: "error" "file_system", "operation", "osError".
void putFileSystemError(nlohmann::ordered_json &result, const FileSystemError &error);
// Prints a command's failed result and gives the exit status of a failure.
int printFailure(const nlohmann::ordered_json &result);

// One text track as the track commands print it: id, language, name, isDefault, cues.
nlohmann::ordered_json textTrackJson(const EmbeddedTextTrack &track);
// Prints a track command's result with its "ms" and "tracks" and gives the exit status of success.
int printTracks(nlohmann::ordered_json &result, const std::vector<EmbeddedTextTrack> &tracks, const QElapsedTimer &timer);
// Adds a reader's refusal to a command's result: "error" its code, and "offset" where it has one.
void putFormatError(nlohmann::ordered_json &result, const MediaFormatError &error);

// Prints one event line of a streaming command (text that is not UTF-8 is replaced, not fatal).
void printEvent(const nlohmann::ordered_json &line);
// Prints an "error" event with the message and gives the exit status of a failure.
int failEvent(const QString &message);

} // namespace vx::dev
