// Atomic writes of JSON state files, the strictly increasing time stamp, and the safe reading
// of a single state file. Thread contract: UI thread; everything here is synchronous.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace vx {

class Clock;

// Writes `text` to "<file>.tmp" (creating the parent folders), flushes it to the disk, then
// renames it over `file`, so a reader sees either the old content or the new, never a torn
// file. False on a file-system failure: the diagnostic line "save <name> failed: <errno|-> <msg>"
// goes to the debug console, the temporary file is removed and `file` is left untouched.
bool saveJsonFile(const QString &file, const QByteArray &text);

// The steps of a save, for the fault seam below.
enum class SaveStep { createFolder, open, write, sync, rename };

// Test seam: called before each step of every save with the target path. A non-zero return is
// taken as that step failing with this errno; an exception thrown here escapes the save like a
// crash would, leaving whatever the earlier steps put on disk. Returns the previous hook.
using SaveFaultHook = std::function<int(SaveStep step, const QString &file)>;
SaveFaultHook setSaveFaultHook(SaveFaultHook hook);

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

// Reads a whole state file. Nothing when it does not exist; `unreadable` when it exists but
// cannot be read or is larger than `maxBytes`.
struct StateFileText {
    bool exists = false;
    bool unreadable = false;
    QByteArray bytes;
};
StateFileText readStateFile(const QString &file, qint64 maxBytes = kMaxStateFileBytes);

// Moves a state file we could not use out of the way ("<file>.unreadable-<µs>") so the next
// save does not destroy what the user had. Returns the new path, or nothing when the rename
// failed (the diagnostic goes to the debug console).
std::optional<QString> setAsideUnreadableFile(const QString &file, const Clock &clock);

} // namespace vx
