// What the shell's tests share: a scripted open dialog and services over a temporary profile.
#pragma once

#include "base/completer.h"
#include "src/store/library.h"
#include "src/ui/kit/file_picker.h"
#include "src/ui/shell/shell_services.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <stdexcept>

namespace vx::test {

// The open dialog: answers a path, nothing (cancelled) or fails; may be held open.
struct PickScript {
    int opened = 0;
    std::optional<QString> answer;
    bool fail = false;
    std::optional<Completer<std::optional<PlatformFile>>> hold;
};

inline QCoro::Task<std::optional<PlatformFile>> scriptedPick(std::shared_ptr<PickScript> script)
{
    ++script->opened;
    if (script->fail)
        throw std::runtime_error("the dialog could not be shown");
    if (script->hold) {
        CompleterFuture<std::optional<PlatformFile>> held = script->hold->future();
        co_return co_await held;
    }
    if (!script->answer)
        co_return std::nullopt;
    co_return PlatformFile{*script->answer};
}

// The account entries' view of sign-in, scripted.
struct AccountScript {
    bool signedIn = false;
    bool signingIn = false;
    int signIns = 0;
    int cancels = 0;
    int pages = 0;
};

inline ShellAccount scriptedAccount(std::shared_ptr<AccountScript> script)
{
    ShellAccount account;
    account.signedIn = [script] { return script->signedIn; };
    account.signingIn = [script] { return script->signingIn; };
    account.signIn = [script](QWidget *) { ++script->signIns; };
    account.cancelSignIn = [script] { ++script->cancels; };
    account.openAccountPage = [script](QWidget *) { ++script->pages; };
    return account;
}

} // namespace vx::test
