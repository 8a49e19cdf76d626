// The one way the user interface signs a user in: runs the browser sign-in and explains, in a
// dialog, what the user can fix: the sign-in port is taken, or the service cannot be reached
// (with a retry). Callers react to the outcome returned.
// Thread contract: UI thread.
#pragma once

#include "src/auth/login_types.h"

#include <QCoro/QCoroTask>

#include <functional>

class QWidget;

namespace vx {

class AuthService;

// What signIn needs of the screen that asked: whether it is still shown, and its two dialogs.
struct SignInDialogs {
    std::function<bool()> stillShown;
    // The port dialog: done when the user closed it.
    std::function<QCoro::Task<void>()> showPortInUse;
    // The offline dialog: true for "try again", false for close or any other dismissal.
    std::function<QCoro::Task<bool>()> askRetryOffline;
};

// `toTranslate` marks a sign-in asked for by a translation; it is handed to the retry unchanged.
QCoro::Task<LoginOutcome> signIn(SignInDialogs dialogs, AuthService &auth, bool toTranslate = false);

// The same over the screen `context`: it counts as shown while it exists and is visible; the
// dialogs open over the navigator it stands in (the port dialog with one OK button, the offline
// dialog with close and "重试").
QCoro::Task<LoginOutcome> signIn(QWidget *context, AuthService &auth, bool toTranslate = false);
SignInDialogs signInDialogsOver(QWidget *context);

} // namespace vx
