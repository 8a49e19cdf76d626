// Atomic writes of JSON state files, the strictly increasing time stamp, and the safe reading
// of a single state file. Thread contract: UI thread; saveJsonFileAsync hands the bytes to the
// state-file writer's thread, everything else here is synchronous.
#pragma once

#include "base/atomic_file.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace vx {

class Clock;

// Writes `text` atomically now, on the calling thread (writeFileAtomically): for tools and for
// code already on a worker. False on a file-system failure, reported on the debug console.
bool saveJsonFile(const QString &file, const QByteArray &text);

// Hands `text` to the state-file writer, which writes it atomically on its own thread after
// every earlier write of the same file; the future says whether it was saved. A later write of
// the same file that is handed over before this one started replaces it.
QFuture<bool> saveJsonFileAsync(const QString &file, QByteArray text);

// Microseconds since the Unix epoch that never repeat: when the clock has not moved past the
// last stamp handed out (same microsecond, or the clock was set back) the last stamp + 1.
class OrderedClock {
public:
    explicit OrderedClock(const Clock &clock);
    int64_t nowMicros();

private:
    const Clock &_clock;
    int64_t _last;
};

// The process-wide ordered stamp over the system clock (library entries, tabs).
int64_t orderedNow();

// State files are small; anything bigger than this is not one of ours and is not read into memory.
inline constexpr qint64 kMaxStateFileBytes = 16 * 1024 * 1024;

// What kept a state file from being read.
enum class StateFileProblem {
    none,
    notRegular, // a folder, a FIFO, a device: never opened for reading in a way that can block
    tooLarge,   // larger than the cap of that file
    unreadable, // the system refused to open or read it
    invalid,    // read, but not what the file should hold (not JSON, another shape)
};

// Reads a whole state file. Nothing when it does not exist; `unreadable` when it exists but
// cannot be read, is not a regular file, or is larger than `maxBytes` (`problem` says which).
// Waits for this process's own queued writes of the file first, so a reader sees what was
// handed to the writer. The file is opened without blocking: a FIFO put in its place cannot
// hold the caller.
struct StateFileText {
    bool exists = false;
    bool unreadable = false;
    StateFileProblem problem = StateFileProblem::none;
    QByteArray bytes;
};
StateFileText readStateFile(const QString &file, qint64 maxBytes = kMaxStateFileBytes);

// The word for a problem in the diagnostics log: "not_regular", "too_large", "unreadable",
// "invalid".
QString stateFileProblemName(StateFileProblem problem);

// Where refused state files are told about: the composition root points it at the diagnostics
// log. `file` is the file's name (no folder), `action` what was done ("set_aside", "read_empty").
// Called on whichever thread met the file (the state-file writer's included).
using StateFileNoticeSink = std::function<void(const QString &file, const QString &problem, const QString &action)>;
void setStateFileNoticeSink(StateFileNoticeSink sink);
// Tells the sink (when there is one) and the debug console.
void noteRefusedStateFile(const QString &file, StateFileProblem problem, const QString &action);

// Moves a state file we could not use out of the way ("<file>.unreadable-<µs>") so the next
// save does not destroy what the user had. Returns the new path, or nothing when the rename
// failed (the diagnostic goes to the debug console).
std::optional<QString> setAsideUnreadableFile(const QString &file, const Clock &clock);

} // namespace vx
