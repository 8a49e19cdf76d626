// Tells the user when the service refused their session and they were signed out without
// asking, with the way back in on the notice itself.
// Thread contract: UI thread only.
#pragma once

#include <QObject>
#include <QWidget>

#include <chrono>
#include <functional>

namespace vx {

class AuthService;
class Navigator;

// Longer than a passing notice: the user did nothing to expect it.
inline constexpr std::chrono::milliseconds kSessionRefusedNoticeTime{15000};

// Shows the notice over `navigator` at every refusal from now on, and once at once when the
// session was refused while the application started. `signIn` starts a sign-in over the context
// it is given. A new sign-in takes the notice down. Both connections end with `owner`.
void watchRefusedSessions(AuthService &auth, Navigator &navigator, std::function<void(QWidget *context)> signIn,
                          QObject *owner);

} // namespace vx
