// Atomic replacement of a whole file: the way every state file reaches the disk.
// Thread contract: any thread; the state-file writer calls it on its own thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace vx {

// Writes `text` to "<file>.tmp" (creating the parent folders), flushes it to the disk, then
// renames it over `file` and syncs the folder, so a reader sees either the old content or the
// new, never a torn file. False on a file-system failure: the diagnostic line
// "save <name> failed: <errno|-> <msg>" goes to the debug console, the temporary file is removed
// and `file` is left untouched.
bool writeFileAtomically(const QString &file, const QByteArray &text);

// The steps of a save, for the fault seam below.
enum class SaveStep { createFolder, open, write, sync, rename };

// Test seam: called before each step of every save with the target path. A non-zero return is
// taken as that step failing with this errno; an exception thrown here escapes the save like a
// crash would, leaving whatever the earlier steps put on disk. Returns the previous hook.
using SaveFaultHook = std::function<int(SaveStep step, const QString &file)>;
SaveFaultHook setSaveFaultHook(SaveFaultHook hook);

} // namespace vx
