// The local end of a browser sign-in: listens on the loopback addresses at the sign-in port,
// asks the system to open the start address in the browser, and waits for the browser to come
// back to the callback path with this attempt's state.
// Thread contract: UI thread; the servers run on its event loop.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"
#include "net/http_server.h"
#include "src/auth/login_attempt.h"
#include "src/auth/login_types.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

namespace vx {

using LoginStepHook = std::function<void(const QString &step, const MetricProps &props)>;
// Asks the system to open `url` in the browser; answers whether it did. May throw.
using OpenBrowser = std::function<QCoro::Task<bool>(QUrl url)>;

inline constexpr std::chrono::milliseconds kLoginAttemptTimeout{600000};

// The page the browser shows once it has come back to the callback.
QByteArray loginSuccessPage();

// What the listener accepts. Only the browser's GET comes here, so no body is taken; its head
// carries every cookie the browser holds for localhost, whatever the port, so that may be long;
// and any local program can connect, so silent connections give way to the browser's.
net::HttpLimits signInListenerLimits();

struct LoopbackLoginConfig {
    quint16 port = kLoginPort;
    QByteArray path = kLoginCallbackPath;
    QByteArray successPage = loginSuccessPage();
    OpenBrowser openBrowser;
    std::chrono::milliseconds timeout = kLoginAttemptTimeout;
    Clock *clock = nullptr; // the system clock when none
    net::HttpLimits limits = signInListenerLimits();
};

class LoopbackLogin : public QObject {
    Q_OBJECT
public:
    explicit LoopbackLogin(LoopbackLoginConfig config, QObject *parent = nullptr);
    ~LoopbackLogin() override;

    // Ends any earlier attempt, listens, opens `startAddress` in the browser and waits for the
    // callback; gives the callback address "http://localhost:<port><path>?<query>". Only a
    // callback carrying the start address's "state" ends the attempt: any other request to the
    // callback path is answered 400 and the attempt keeps waiting. Fails with LoginPortInUse,
    // LoopbackLoginCancelled or the browser opener's error.
    QCoro::Task<QString> authenticate(QString startAddress);
    // Ends the current attempt (reason "cancelled"); done when its servers are closed.
    QCoro::Task<void> cancel();

    void setOnStep(LoginStepHook hook) { _onStep = std::move(hook); }
    const LoopbackLoginConfig &config() const { return _config; }
    bool hasAttempt() const { return bool(_current); }

    struct Attempt;

private:
    void step(const QString &name, const MetricProps &props = {});
    void fail(const std::shared_ptr<Attempt> &attempt, const QString &reason);
    QCoro::Task<void> close(std::shared_ptr<Attempt> attempt);
    QCoro::Task<void> askBrowser(std::shared_ptr<Attempt> attempt, QUrl url);

    LoopbackLoginConfig _config;
    Clock *_clock;
    LoginStepHook _onStep;
    std::shared_ptr<Attempt> _current;
};

// The process's one desktop listener (port 47823, "/auth", 600 s), made on first use; at each
// sign-in it opens the browser with the opener installed by then, else with xdg-open.
LoopbackLogin &desktopLogin();
// The opener the desktop listener uses when made; tools without a GUI application install
// their own before the first sign-in.
void setDesktopBrowserOpener(OpenBrowser opener);

} // namespace vx
