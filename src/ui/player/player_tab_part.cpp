/*
 * Hands out the player's current frame as PNG bytes through a callback placed in a shared slot.
 * The constructor keeps the number the slot returns, and dispose() gives it back to clear that
 * entry. A capture waits for the player, so it checks afterwards that this object still exists
 * before it converts and encodes the frame.
 */
#include "src/ui/player/player_tab_part.h"

#include <QBuffer>
#include <QPointer>

namespace vx {

namespace {

QCoro::Task<std::optional<QByteArray>> noSnapshot()
{
    co_return std::nullopt;
}

} // namespace

QImage imageOfFrame(const PlayerFrame &frame)
{
    if (!frameIsWhole(frame))
        return {};
    // bgr0 is, read as 32-bit words on this little-endian machine, 0x00RRGGBB: RGB32's layout.
    const QImage view(reinterpret_cast<const uchar *>(frame.pixels.constData()), frame.width, frame.height,
                      frame.stride, QImage::Format_RGB32);
    // The view only borrows the frame's bytes; the copy lets the image outlive them.
    return view.copy();
}

PlayerTabPart::PlayerTabPart(PlayerScreenContext &context) : QObject(&context), _context(context)
{
    if (const auto &slot = _context.options().snapshotter) {
        QPointer<PlayerTabPart> self(this);
        _installed = slot->set([self]() -> QCoro::Task<std::optional<QByteArray>> {
            return self ? self->_snapshot() : noSnapshot();
        });
    }
}

void PlayerTabPart::dispose()
{
    // The exchange empties the stored number, so a second dispose() does nothing.
    if (const auto &slot = _context.options().snapshotter; slot && _installed)
        slot->clearIf(*std::exchange(_installed, std::nullopt));
}

QCoro::Task<std::optional<QByteArray>> PlayerTabPart::_snapshot()
{
    PlayerFacade *player = _context.livePlayer();
    if (!player)
        co_return std::nullopt;
    QPointer<PlayerTabPart> self(this);
    std::optional<PlayerFrame> frame;
    try {
        QCoro::Task<std::optional<PlayerFrame>> shot = player->screenshot();
        frame = co_await std::move(shot);
    } catch (const PlayerError &) {
        // The screen went while the frame was taken.
        co_return std::nullopt;
    }
    if (!self || !frame)
        co_return std::nullopt;
    const QImage image = imageOfFrame(*frame);
    if (image.isNull())
        co_return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        co_return std::nullopt;
    co_return png;
}

} // namespace vx
