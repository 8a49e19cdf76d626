// What the whole-video menu of the player can offer for a preparation in its present state.
// Pure; UI thread (it reads a preparer).
#pragma once

#include <vector>

namespace vx {

class WholeVideoPreparer;

enum class WholeVideoMenuAction { pause, resume };

// running: pause, unless a pause was asked for and the run loop still winds down (then
// nothing); paused or stopped: resume; done: nothing.
std::vector<WholeVideoMenuAction> wholeVideoMenuActions(const WholeVideoPreparer &preparer);

} // namespace vx
