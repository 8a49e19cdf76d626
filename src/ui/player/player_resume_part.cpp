/*
 * Shows the resume notice at once, or keeps its position while the screen is held and shows it on
 * release. Only the latest position is kept, and the notice's callbacks check that this part still
 * exists.
 */
#include "src/ui/player/player_resume_part.h"

#include <QPointer>

#include <utility>

namespace vx {

PlayerResumePart::PlayerResumePart(PlayerScreenContext &context, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _neighbours(std::move(neighbours))
    , _snack(context.services().notices)
{}

PlayerResumePart::~PlayerResumePart()
{
    _snack.close();
}

void PlayerResumePart::resumed(double seconds)
{
    if (_context.disposed())
        return;
    if (_held) {
        _waiting = seconds;
        return;
    }
    const QPointer<PlayerResumePart> self(this);
    _snack.show(
        resumeSnackText(seconds), [self] { return self && !self->_context.disposed(); },
        [self] {
            if (self && self->_neighbours.startOver)
                self->_neighbours.startOver();
        });
}

void PlayerResumePart::release()
{
    // Cleared first, or resumed would only store the position again. The exchange empties
    // _waiting, so a second release shows nothing.
    _held = false;
    if (const std::optional<double> at = std::exchange(_waiting, std::nullopt))
        resumed(*at);
}

} // namespace vx
