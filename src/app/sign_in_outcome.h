// How a sign-in started from the player screen ended, as the screen reports it.
#pragma once

#include "src/auth/login_types.h"
#include "src/ui/player/player_screen_services.h"

namespace vx {

// A port in use has already been explained in its own dialog: the screen reports nothing more,
// so the user reads one message, not that one followed by "Sign-in didn't finish".
SignInOutcome signInOutcomeOf(LoginOutcome outcome);

} // namespace vx
