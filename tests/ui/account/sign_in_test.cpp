/*
 * Runs signIn with callbacks in place of real dialogs, so the tests can check the outcome and how
 * often each dialog was asked for. The auth harness supplies the service, whose exchange handler a
 * test swaps to drop the connection or answer with an error. When the exchange drops, signIn asks
 * the offline callback, and its answer either ends the sign-in or starts another one. Handlers and
 * answers have to be set before the call they are meant for.
 */
#include "src/ui/account/sign_in.h"

#include "src/i18n/ui_text.h"
#include "tests/auth/auth_test_harness.h"

namespace vx {
namespace {

using test::AuthFault;
using test::AuthHarness;
using test::runTask;
using test::waitUntil;

// Counts the dialogs and plays back prepared answers. The callbacks capture this object, so it
// must outlive every sign-in that uses them.
struct ScriptedDialogs {
    bool shown = true;
    int portDialogs = 0;
    int offlineDialogs = 0;
    std::vector<bool> retryAnswers; // one per offline dialog; false when used up
    std::function<void()> beforeAnswer;

    SignInDialogs dialogs()
    {
        SignInDialogs d;
        // Read at each call, so it follows later changes to the flag.
        d.stillShown = [this] { return shown; };
        d.showPortInUse = [this]() -> QCoro::Task<void> {
            ++portDialogs;
            co_return;
        };
        d.askRetryOffline = [this]() -> QCoro::Task<bool> {
            // The count before the increment is the answer's index: with {true}, the first dialog
            // retries and a second one would get false, which keeps a failing sign-in from
            // looping.
            const size_t index = size_t(offlineDialogs++);
            if (beforeAnswer)
                beforeAnswer();
            co_return index < retryAnswers.size() && retryAnswers[index];
        };
        return d;
    }
};

// Makes each exchange fail as a lost connection rather than as an answer from the service, which
// is what leads to the offline dialog.
void dropExchanges(AuthHarness &h)
{
    h.service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"), [](const test::RecordedRequest &) {
        test::FakeReply reply;
        reply.drop = true;
        return reply;
    });
}

TEST(SignIn, SuccessShowsNoDialog)
{
    AuthHarness h;
    AuthService &auth = h.make();
    ScriptedDialogs d;
    EXPECT_EQ(runTask(signIn(d.dialogs(), auth)), LoginOutcome::success);
    EXPECT_EQ(d.portDialogs + d.offlineDialogs, 0);
}

TEST(SignIn, APortInUseIsExplained)
{
    AuthHarness h;
    AuthService &auth = h.make();
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress(QHostAddress::LocalHost), h.browser.port));
    ScriptedDialogs d;
    EXPECT_EQ(runTask(signIn(d.dialogs(), auth)), LoginOutcome::portInUse);
    EXPECT_EQ(d.portDialogs, 1);
    // The scripted dialog only counts, so the text is checked here directly.
    EXPECT_TRUE(UiText::loginPortInUse(47823).contains(QLatin1String("47823")));
}

TEST(SignIn, OfflineClosedIsCancelledAndRetryStartsAFreshSignIn)
{
    {
        AuthHarness h;
        AuthService &auth = h.make();
        dropExchanges(h);
        ScriptedDialogs d;
        EXPECT_EQ(runTask(signIn(d.dialogs(), auth)), LoginOutcome::cancelled);
        EXPECT_EQ(d.offlineDialogs, 1);
    }
    {
        AuthHarness h;
        AuthService &auth = h.make();
        auto exchange = h.service.handler("POST", QStringLiteral("/v1/auth/app-login/exchange"));
        dropExchanges(h);
        ScriptedDialogs d;
        d.retryAnswers = {true};
        // The network is back by the time the user presses "try again".
        d.beforeAnswer = [&] { h.service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"), exchange); };
        EXPECT_EQ(runTask(signIn(d.dialogs(), auth, true)), LoginOutcome::success);
        EXPECT_EQ(d.offlineDialogs, 1);
        ASSERT_EQ(h.routes->starts().size(), 2u);
        // A retry must not reuse the first attempt's values: both state and challenge differ
        // between the two starts, and the browser opens again.
        EXPECT_NE(h.routes->starts()[0].state, h.routes->starts()[1].state);
        EXPECT_NE(h.routes->starts()[0].challenge, h.routes->starts()[1].challenge);
        EXPECT_EQ(h.browser.opened, 2);
    }
}

TEST(SignIn, OnlyTheFirstCallerAsksAndAGoneScreenAsksNothing)
{
    AuthHarness h;
    AuthService &auth = h.make();
    dropExchanges(h);
    ScriptedDialogs first, second;
    // Preset to success, which neither call should give, so a result that was not written shows up
    // as a failure.
    std::vector<LoginOutcome> outcomes(2, LoginOutcome::success);
    int done = 0;
    // The coroutine reaches its captures through this lambda, so the lambda has to stay alive
    // until both calls are done.
    auto call = [&](ScriptedDialogs &d, int index) -> QCoro::Task<void> {
        outcomes[size_t(index)] = co_await signIn(d.dialogs(), auth);
        ++done;
    };
    auto a = call(first, 0);
    // Started before the event loop is run by the wait below, so it joins while the first sign-in
    // is still under way.
    auto b = call(second, 1);
    ASSERT_TRUE(waitUntil([&] { return done == 2; }));
    EXPECT_EQ(outcomes[0], LoginOutcome::cancelled);
    EXPECT_EQ(outcomes[1], LoginOutcome::failed);
    EXPECT_EQ(first.offlineDialogs, 1);
    EXPECT_EQ(second.offlineDialogs, 0);

    // Exchanges still drop here, so only the hidden screen explains the missing dialog.
    ScriptedDialogs gone;
    gone.shown = false;
    EXPECT_EQ(runTask(signIn(gone.dialogs(), auth)), LoginOutcome::failed);
    EXPECT_EQ(gone.offlineDialogs, 0);

    // A refusal by the service is the caller's to report, without a dialog.
    h.routes->script.exchange = AuthFault::serverError;
    // Replaces the dropping handler: a 500 is an answer, so signIn does not treat it as offline.
    h.service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"),
                         [](const test::RecordedRequest &) { return test::FakeReply::json(500, "{}"); });
    ScriptedDialogs refused;
    EXPECT_EQ(runTask(signIn(refused.dialogs(), auth)), LoginOutcome::failed);
    EXPECT_EQ(refused.offlineDialogs, 0);
}

} // namespace
} // namespace vx
