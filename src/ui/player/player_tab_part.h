// The screen's side of its tab: it offers a picture of the current frame through the tab's
// frame-capture slot while it lives, and takes the offer back when it goes, unless a newer
// screen of the tab took the slot since.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/player_screen_context.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>

#include <cstdint>
#include <optional>

namespace vx {

// The frame as a picture the tab can keep (its pixels copied); a null image for a frame whose
// rows do not fit its pixels.
QImage imageOfFrame(const PlayerFrame &frame);

class PlayerTabPart : public QObject {
    Q_OBJECT
public:
    explicit PlayerTabPart(PlayerScreenContext &context);

    // Takes the offer back (only while the slot still holds it).
    void dispose();

    // The current frame as PNG bytes; none without a picture or once the screen is disposed.
    QCoro::Task<std::optional<QByteArray>> _snapshot();

private:
    PlayerScreenContext &_context;
    std::optional<uint64_t> _installed;
};

} // namespace vx
