// Named UI texts shared by several screens; each member is tr of one fixed Simplified-Chinese key.
// Safe on any thread (see tr).
#pragma once

#include <QString>

namespace vx {

struct UiText {
    // "(No original text for this line)": stands in for a cue's missing source-language text.
    static QString missingSource();

    // A media position in seconds as clock text ("05:07", "1:02:03"), seconds rounded down; a
    // position that is not finite or below zero reads as 00:00.
    static QString _clock(double seconds);
};

} // namespace vx
