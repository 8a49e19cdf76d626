// Work that waits until what the event loop already holds has run: a start defers its
// non-urgent first steps (a message fetch, a release check) behind the launch file's opening.
// Thread contract: call on a thread with a running Qt event loop; the work runs there.
#pragma once

#include <QObject>

#include <functional>

namespace vx {

// Runs `work` once the events queued before it, and normal events queued after it before the loop
// turns, are handled (a low-priority event). Nothing runs when `context` is gone by then.
void afterQueuedWork(QObject *context, std::function<void()> work);

} // namespace vx
