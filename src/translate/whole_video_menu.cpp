#include "src/translate/whole_video_menu.h"

#include "src/translate/whole_video_preparer.h"

namespace vx {

std::vector<WholeVideoMenuAction> wholeVideoMenuActions(const WholeVideoPreparer &preparer)
{
    switch (preparer.state()) {
    case WholeVideoState::running:
        // A pause that is still winding down would be undone by nothing the menu offers.
        if (preparer.pausing())
            return {};
        return {WholeVideoMenuAction::pause};
    case WholeVideoState::paused:
    case WholeVideoState::stopped:
        return {WholeVideoMenuAction::resume};
    case WholeVideoState::done:
        return {};
    }
    return {};
}

} // namespace vx
