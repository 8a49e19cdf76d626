/*
 * Translates the sign-in flow's result for the player screen, folding a port in use into cancelled
 * and anything not listed into failed.
 */
#include "src/app/sign_in_outcome.h"

namespace vx {

SignInOutcome signInOutcomeOf(LoginOutcome outcome)
{
    switch (outcome) {
    case LoginOutcome::success:
        return SignInOutcome::signedIn;
    case LoginOutcome::cancelled:
    case LoginOutcome::portInUse:
        return SignInOutcome::cancelled;
    case LoginOutcome::invalid:
        return SignInOutcome::invalid;
    case LoginOutcome::failed:
        break;
    }
    return SignInOutcome::failed;
}

} // namespace vx
