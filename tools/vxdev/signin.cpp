// vxdev signin --service URL: the real browser sign-in against a service, with the outcome
// and the account printed as JSON (never the token). vxdev signout: the same session entry
// signed out. Both keep the session where the application keeps it (same keyring entry).
#include "base/run_blocking.h"
#include "tools/vxdev/vxdev.h"

#include "base/json.h"
#include "platform/secure_store/secure_store.h"
#include "protocol/client_headers.h"
#include "src/auth/auth_service.h"
#include "src/auth/browser_opener.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

namespace vx::dev {

namespace {

// Runs sign-in and sign-out from the command line through AuthService and a keychain store. Both
// commands build this tool from their arguments, load the kept session, perform the login or
// logout and print one JSON result. Login steps and notices go to standard error, which leaves
// standard output to the result. The store is declared before the service, so it is created first
// and destroyed last.
struct SessionTool {
    std::shared_ptr<KeychainSecureStore> store = std::make_shared<KeychainSecureStore>();
    std::unique_ptr<AuthService> auth;
};

// An empty result means that the arguments were refused and the message is already printed; the
// callers then only return status 2.
std::optional<SessionTool> makeTool(const QStringList &args)
{
    QUrl origin = serviceBaseUrl();
    for (int i = 0; i < args.size(); ++i) {
        // A trailing --service without a value fails this test and is reported as an unknown
        // argument. If the option is repeated, the last value wins.
        if (args[i] == QLatin1String("--service") && i + 1 < args.size()) {
            origin = serviceBaseUrlFrom(args[++i]);
        } else {
            std::fprintf(stderr, "vxdev: unknown argument %s\n", qPrintable(args[i]));
            return std::nullopt;
        }
    }
    SessionTool tool;
    // Connected before the service is built on this store, so a fall back to memory during that
    // step is reported too.
    QObject::connect(tool.store.get(), &KeychainSecureStore::memoryOnlyStarted, [] {
        std::fprintf(stderr, "vxdev: no keyring answered; the session is kept in memory for this run only\n");
    });
    // A core application cannot use the desktop services: the desktop's opener is run directly.
    setDesktopBrowserOpener(xdgOpenBrowser());
    // The service shares this store, so the "secureStore" field printed later describes the one
    // the login used.
    AuthServiceOptions options;
    options.store = tool.store;
    tool.auth = std::make_unique<AuthService>(origin, clientHeaders(QStringLiteral(VX_VERSION)), options);
    tool.auth->onLoginStep([](const QString &step, const MetricProps &props) {
        nlohmann::json line = {{"step", toStd(step)}};
        // Properties are written beside "step" in the same object, so one with that name would
        // replace it.
        for (const auto &[name, value] : props) {
            // Booleans and the two signed integer types keep their JSON kind; other types, reals
            // among them, are printed as text.
            if (value.typeId() == QMetaType::Bool)
                line[toStd(name)] = value.toBool();
            else if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong)
                line[toStd(name)] = value.toLongLong();
            else
                line[toStd(name)] = toStd(value.toString());
        }
        std::fprintf(stderr, "%s\n", line.dump().c_str());
    });
    // Returning moves two pointers. The store and the service stay where they are in memory, so
    // the connection and the callback made above remain valid.
    return tool;
}

// Gives null when no account is known, so the "account" key is present in the result either way.
nlohmann::json accountJson(const AuthService &auth)
{
    if (!auth.account())
        return nullptr;
    nlohmann::json account = nlohmann::json::object();
    account["email"] = auth.account()->email ? nlohmann::json(toStd(*auth.account()->email)) : nlohmann::json();
    // Unlike the email, which prints as null when absent, the whole "acquisition" key is left out
    // when there is none.
    if (const auto &acquisition = auth.account()->acquisition) {
        account["acquisition"]
            = {{"source", acquisition->source ? nlohmann::json(toStd(*acquisition->source)) : nlohmann::json()},
               {"promptPending", acquisition->promptPending}};
    }
    account["stale"] = auth.accountStale();
    return account;
}

nlohmann::json optionalText(const std::optional<QString> &value)
{
    return value ? nlohmann::json(toStd(*value)) : nlohmann::json();
}

// Exit status 2 means refused arguments, 1 any login outcome other than success, and 0 success.
const Register signin("signin", [](const QStringList &args) {
    auto tool = makeTool(args);
    if (!tool)
        return 2;
    AuthService &auth = *tool->auth;
    // The kept session is loaded to the end before the login starts; both calls block until their
    // task is done.
    runBlocking(auth.load());
    const LoginOutcome outcome = runBlocking(auth.login());
    nlohmann::json out = {
        {"outcome", toStd(loginOutcomeName(outcome))},
        {"signedIn", auth.isSignedIn()},
        {"service", toStd(originText(auth.origin()))},
        {"account", accountJson(auth)},
        {"secureStore", tool->store->isMemoryOnly() ? "memory" : "keyring"},
        {"ms", auth.lastLoginMs() ? nlohmann::json(*auth.lastLoginMs()) : nlohmann::json()},
    };
    // These fields are added just for an unsuccessful outcome, and a detail the service did not
    // record prints as null.
    if (outcome != LoginOutcome::success) {
        out["failure"] = auth.loginFailure() ? nlohmann::json(toStd(loginFailureWireText(*auth.loginFailure())))
                                             : nlohmann::json();
        out["failStep"] = optionalText(auth.failStep());
        out["serverError"] = optionalText(auth.serverError());
        out["loopbackCancelReason"] = optionalText(auth.loopbackCancelReason());
    }
    printJson(QByteArray::fromStdString(out.dump()));
    return outcome == LoginOutcome::success ? 0 : 1;
});

const Register signout("signout", [](const QStringList &args) {
    auto tool = makeTool(args);
    if (!tool)
        return 2;
    AuthService &auth = *tool->auth;
    runBlocking(auth.load());
    // Read before the logout, which may change the answer. It lets the reader tell a real sign-out
    // from one where no session existed.
    const bool hadSession = auth.isSignedIn();
    runBlocking(auth.logout());
    // "signedOut" is the state read back after the logout, not an assumption that it worked.
    nlohmann::json out = {{"signedOut", !auth.isSignedIn()},
                          {"hadSession", hadSession},
                          {"service", toStd(originText(auth.origin()))},
                          {"secureStore", tool->store->isMemoryOnly() ? "memory" : "keyring"}};
    printJson(QByteArray::fromStdString(out.dump()));
    return 0;
});

} // namespace

} // namespace vx::dev
