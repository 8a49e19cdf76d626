/*
 * Drives an AuthService through sign-in, session restore, sign-out and account refresh, and judges
 * it from outside: by outcomes, stored entries, requests the fake service recorded and counters of
 * its notifications. Tests build an AuthHarness, adjust its options and script, and call make()
 * for the service under test. Coroutines are then run to their end with runTask, or left running
 * while waitUntil watches for a state in which a cancel, a sign-out or a second call has to land.
 * Timeouts in the options must be set before make(), which passes them to the constructor, while
 * the fake's script and handlers can change between calls.
 */
#include "tests/auth/auth_test_harness.h"

#include "src/auth/login_telemetry.h"

#include <nlohmann/json.hpp>

namespace vx {
namespace {

using test::AuthFault;
using test::AuthHarness;
using test::runTask;
using test::waitUntil;

// Holds the service's answer to the code exchange back by `ms`.
void delayExchange(AuthHarness &h, int ms)
{
    // The current handler is copied out before it is replaced. Looking it up inside the lambda
    // would find the lambda itself and recurse.
    auto exchange = h.service.handler("POST", QStringLiteral("/v1/auth/app-login/exchange"));
    h.service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"),
                         [exchange, ms](const test::RecordedRequest &request) {
                             // The normal handler runs as soon as the request arrives and just its
                             // reply waits. So exchangeBodies() already shows the request while
                             // the client is still without its token, which is the window the
                             // tests need.
                             test::FakeReply reply = exchange(request);
                             reply.delayMs = ms;
                             return reply;
                         });
}

// A sign-in left running; its outcome lands in `outcome`.
QCoro::Task<void> loginInto(AuthService &auth, std::optional<LoginOutcome> &outcome)
{
    // Stays empty until login() returns, so has_value() tells that the sign-in has ended. The
    // caller's optional is held by reference and must outlive the task.
    outcome = co_await auth.login();
}

// A load left running; `loaded` turns true when it ends.
QCoro::Task<void> loadThenMark(AuthService &auth, bool &loaded)
{
    co_await auth.load();
    loaded = true;
}

TEST(AuthServiceLogin, SignsInThroughTheBrowserAndKeepsTheToken)
{
    AuthHarness h;
    AuthService &auth = h.make();
    // The stray request reaches the listener before the callback does, and the sign-in must go on
    // listening after it.
    h.browser.strayTargets = {QStringLiteral("/favicon.ico")};
    const LoginOutcome outcome = runTask(auth.login());
    EXPECT_EQ(outcome, LoginOutcome::success);
    ASSERT_TRUE(auth.token());
    EXPECT_TRUE(h.routes->isLive(*auth.token()));
    EXPECT_EQ(h.store->entries[h.key()], *auth.token());
    // The counter starts at 0 and a completed sign-in is one change of user. The session hook has
    // to agree with it.
    EXPECT_EQ(auth.sessionChanges().value(), 1);
    EXPECT_EQ(h.sessionHookCalls, 1);
    ASSERT_TRUE(auth.account());
    EXPECT_EQ(auth.account()->email, QStringLiteral("reader@example.com"));
    EXPECT_FALSE(auth.loggingIn());
    EXPECT_EQ(h.outcomes, std::vector<LoginOutcome>{LoginOutcome::success});
    EXPECT_EQ(auth.loginFlow(), QStringLiteral("web"));
    EXPECT_TRUE(auth.lastLoginMs().has_value());

    // The exchange carried code, state and verifier in this order, and the verifier matched
    // the challenge the start page saw.
    ASSERT_EQ(h.routes->exchangeBodies().size(), 1u);
    const QByteArray body = h.routes->exchangeBodies()[0];
    EXPECT_LT(body.indexOf("\"code\""), body.indexOf("\"state\""));
    EXPECT_LT(body.indexOf("\"state\""), body.indexOf("\"verifier\""));
    EXPECT_EQ(h.routes->tokensIssued(), 1);

    // The browser's requests may come before or after its opener answers.
    std::vector<QString> names = h.stepNames();
    // Two requests: the stray one for the icon and the real callback. They are counted apart and
    // then taken out, because their place among the other steps is not fixed; what remains has to
    // match in exact order.
    const auto requests = std::count(names.begin(), names.end(), QStringLiteral("loopback_request"));
    EXPECT_EQ(requests, 2);
    names.erase(std::remove(names.begin(), names.end(), QStringLiteral("loopback_request")), names.end());
    EXPECT_EQ(names,
              (std::vector<QString>{"authenticate", "loopback_listening", "loopback_browser", "loopback_closed",
                                    "callback", "exchange_start", "exchange", "saving", "token_saved", "account"}));
    const MetricProps props = loginEventProps(outcome, auth);
    // Checked by position: flow comes first, result second.
    EXPECT_EQ(props.value(0).first, QLatin1String("flow"));
    EXPECT_EQ(props.value(1), (std::pair<QString, QVariant>{"result", "success"}));
}

TEST(AuthServiceLogin, TwoCallersShareOneSignIn)
{
    AuthHarness h;
    AuthService &auth = h.make();
    std::vector<LoginOutcome> results;
    // A named lambda, not one called in place: the coroutine reaches its captures through the
    // lambda object, which must live until both calls have ended.
    auto caller = [&]() -> QCoro::Task<void> { results.push_back(co_await auth.login()); };
    auto first = caller();
    // login() runs up to its first wait inside the call, so the flag is already set before the
    // event loop turns. That is what lets the second caller find a sign-in to join.
    EXPECT_TRUE(auth.loggingIn());
    auto second = caller();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results, (std::vector<LoginOutcome>{LoginOutcome::success, LoginOutcome::success}));
    // The outcome hook belongs to the sign-in, not to the caller: two results, but one outcome,
    // one start page and one browser.
    EXPECT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.routes->starts().size(), 1u);
    EXPECT_EQ(h.browser.opened, 1);
    // A later call starts a new sign-in.
    EXPECT_EQ(runTask(auth.login()), LoginOutcome::success);
    EXPECT_EQ(h.routes->starts().size(), 2u);
    EXPECT_EQ(auth.sessionChanges().value(), 2);
}

// One answer to the code exchange and what the service must report for it. The optionals are
// compared as they stand, so nullopt means the field has to be unset, not that it is ignored.
struct ExchangeCase {
    const char *name;
    std::function<void(AuthHarness &)> arrange;
    LoginOutcome outcome;
    std::optional<LoginFailure> failure;
    std::optional<QString> failStep;
    std::optional<QString> serverError;
};

// Separates a refusal from a failure. In the table `invalid` means an answer came that grants no
// token, and it leaves loginFailure() empty; `failed` means no usable answer came, and
// loginFailure() says why.
TEST(AuthServiceLogin, ExchangeOutcomes)
{
    const std::vector<ExchangeCase> cases = {
        {"refused with a known code",
         [](AuthHarness &h) {
             h.routes->script.exchange = AuthFault::rejected;
             h.routes->script.errorCode = QStringLiteral("rate_limited");
         },
         LoginOutcome::invalid, std::nullopt, QStringLiteral("exchange"), QStringLiteral("rate_limited")},
        {"refused with an unknown code",
         [](AuthHarness &h) {
             h.routes->script.exchange = AuthFault::rejected;
             // A code outside the known set is reported as "other", whereas "rate_limited" above
             // comes through unchanged. The service's own text does not reach serverError() here.
             h.routes->script.errorCode = QStringLiteral("something_new");
         },
         LoginOutcome::invalid, std::nullopt, QStringLiteral("exchange"), QStringLiteral("other")},
        {"server error", [](AuthHarness &h) { h.routes->script.exchange = AuthFault::serverError; },
         LoginOutcome::failed, LoginFailure::http5xx, QStringLiteral("exchange"), QStringLiteral("other")},
        {"not JSON", [](AuthHarness &h) { h.routes->script.exchange = AuthFault::notJson; }, LoginOutcome::failed,
         LoginFailure::badResponse, std::nullopt, std::nullopt},
        {"no token", [](AuthHarness &h) { h.routes->script.exchangeWithoutToken = true; }, LoginOutcome::invalid,
         std::nullopt, QStringLiteral("token"), std::nullopt},
        {"stalled", [](AuthHarness &h) { h.routes->script.exchange = AuthFault::stall; }, LoginOutcome::failed,
         LoginFailure::timeout, std::nullopt, std::nullopt},
        {"a JSON array",
         [](AuthHarness &h) {
             h.service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"),
                                  [](const test::RecordedRequest &) { return test::FakeReply::json(200, "[1]"); });
         },
         LoginOutcome::failed, LoginFailure::badResponse, std::nullopt, std::nullopt},
        {"a redirect is an answer, not followed",
         [](AuthHarness &h) {
             h.service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"),
                                  [](const test::RecordedRequest &) {
                                      test::FakeReply reply = test::FakeReply::text(302, {});
                                      // A client that followed this would report on the other
                                      // host's answer. Taken as it stands, the 302 is a refusal at
                                      // the exchange step.
                                      reply.headers.emplace_back("Location", "https://elsewhere.example/");
                                      return reply;
                                  });
         },
         LoginOutcome::invalid, std::nullopt, QStringLiteral("exchange"), std::nullopt},
    };
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, since the script and the replaced handlers would otherwise
        // carry over into the next one.
        AuthHarness h;
        // Set before make(), which hands the options over. It is shorter than the harness's 2000
        // ms so that the stalled case ends soon.
        h.options.exchangeTimeout = std::chrono::milliseconds(500);
        AuthService &auth = h.make();
        c.arrange(h);
        EXPECT_EQ(runTask(auth.login()), c.outcome);
        EXPECT_EQ(auth.loginFailure(), c.failure);
        EXPECT_EQ(auth.failStep(), c.failStep);
        EXPECT_EQ(auth.serverError(), c.serverError);
        // However the exchange went wrong, nothing may be left behind: no token, no stored entry,
        // no change of user, and a single outcome reported.
        EXPECT_FALSE(auth.token());
        EXPECT_FALSE(auth.loggingIn());
        EXPECT_TRUE(h.store->entries.empty());
        EXPECT_EQ(auth.sessionChanges().value(), 0);
        EXPECT_EQ(h.outcomes.size(), 1u);
    }
}

TEST(AuthServiceLogin, AnUnreachableServiceIsANetworkFailure)
{
    AuthHarness h;
    AuthService &auth = h.make();
    // The start page is served, then the service goes away before the exchange.
    h.service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"), [](const test::RecordedRequest &) {
        test::FakeReply reply;
        // The exchange ends without any HTTP status, so the reason has to be `network` and not
        // `http5xx` or `timeout`.
        reply.drop = true;
        return reply;
    });
    EXPECT_EQ(runTask(auth.login()), LoginOutcome::failed);
    EXPECT_EQ(auth.loginFailure(), LoginFailure::network);
    const MetricProps props = loginEventProps(LoginOutcome::failed, auth);
    EXPECT_TRUE(props.contains({QStringLiteral("reason"), QStringLiteral("network")}));
}

// The service has issued the token by the time the write fails. Without a revoke it would stay
// valid there while nobody holds it.
TEST(AuthServiceLogin, ATokenThatCannotBeStoredIsRevokedAndTheSignInFails)
{
    AuthHarness h;
    h.store->failWrites = true;
    AuthService &auth = h.make();
    EXPECT_EQ(runTask(auth.login()), LoginOutcome::failed);
    EXPECT_EQ(auth.loginFailure(), LoginFailure::storage);
    EXPECT_FALSE(auth.token());
    // Asserted without waiting: the revoke request must have reached the service before login()
    // returns.
    ASSERT_EQ(h.routes->logoutAuthorizations().size(), 1u);
    EXPECT_EQ(h.routes->tokensIssued(), 1);
    EXPECT_TRUE(h.routes->logoutAuthorizations()[0].startsWith("Bearer tok-"));
}

TEST(AuthServiceLogin, PortInUseAndBrowserRefusalAndCancel)
{
    {
        AuthHarness h;
        AuthService &auth = h.make();
        QTcpServer squatter;
        // Takes the callback port first, so the sign-in's own listener cannot have it. The port is
        // free again when the block ends.
        ASSERT_TRUE(squatter.listen(QHostAddress(QHostAddress::LocalHost), h.browser.port));
        EXPECT_EQ(runTask(auth.login()), LoginOutcome::portInUse);
        EXPECT_FALSE(auth.loggingIn());
        EXPECT_TRUE(loginEventProps(LoginOutcome::portInUse, auth)
                        .contains({QStringLiteral("reason"), QStringLiteral("port_in_use")}));
    }
    {
        AuthHarness h;
        // The opener answers false and requests nothing. This counts as a cancel, not a failure;
        // the loopback's reason "browser" becomes "browser_unavailable" in the telemetry, and
        // loopStage keeps the stage reached.
        h.browser.opens = false;
        AuthService &auth = h.make();
        EXPECT_EQ(runTask(auth.login()), LoginOutcome::cancelled);
        EXPECT_EQ(auth.loopbackCancelReason(), QStringLiteral("browser"));
        const MetricProps props = loginEventProps(LoginOutcome::cancelled, auth);
        EXPECT_TRUE(props.contains({QStringLiteral("reason"), QStringLiteral("browser_unavailable")}));
        EXPECT_TRUE(props.contains({QStringLiteral("loopStage"), QStringLiteral("browser")}));
    }
    {
        AuthHarness h;
        // The start page is requested but the callback is not, so the sign-in stays open until it
        // is cancelled.
        h.browser.callsBack = false;
        AuthService &auth = h.make();
        // No sign-in running: nothing happens, nobody is told.
        auth.cancelLogin();
        EXPECT_EQ(h.notifications, 0);
        std::optional<LoginOutcome> outcome;
        auto task = loginInto(auth, outcome);
        // Once the start page has been asked for, the listener is up and the browser open, so the
        // cancel meets a sign-in that is waiting for its callback.
        ASSERT_TRUE(waitUntil([&] { return h.routes->starts().size() == 1; }));
        auth.cancelLogin();
        // The flag falls within cancelLogin() itself, while the outcome reaches the waiting
        // coroutine later and has to be waited for.
        EXPECT_FALSE(auth.loggingIn());
        ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(*outcome, LoginOutcome::cancelled);
        EXPECT_EQ(auth.loopbackCancelReason(), QStringLiteral("cancelled"));
        // A new sign-in starts at once after a cancel.
        h.browser.callsBack = true;
        // Listens on the same port again, so the cancelled sign-in must have let go of it.
        EXPECT_EQ(runTask(auth.login()), LoginOutcome::success);
    }
}

// The service has accepted the exchange but its reply is held for 400 ms when the user signs out.
// The token that then arrives belongs to a sign-in the user has given up: it must be neither kept
// nor stored, and has to be revoked.
TEST(AuthServiceLogin, ASignOutDuringTheExchangeRevokesTheLateToken)
{
    AuthHarness h;
    AuthService &auth = h.make();
    delayExchange(h, 400);
    std::optional<LoginOutcome> outcome;
    auto task = loginInto(auth, outcome);
    ASSERT_TRUE(waitUntil([&] { return !h.routes->exchangeBodies().empty(); }));
    runTask(auth.logout());
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, LoginOutcome::cancelled);
    EXPECT_FALSE(auth.token());
    EXPECT_TRUE(h.store->entries.empty());
    // logout() had no token to revoke yet. The revoke follows once the late reply brings the
    // token, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return h.routes->logoutAuthorizations().size() == 1; }));
    EXPECT_EQ(h.routes->tokensIssued(), 1);
    EXPECT_TRUE(h.routes->logoutAuthorizations()[0].startsWith("Bearer tok-"));
}

// The counterpart of the sign-out case above. cancelLogin() at this same point ends the waiting
// state at once, yet lets the exchange finish and its token count.
TEST(AuthServiceLogin, ACancelAfterTheCallbackDoesNotStopTheExchange)
{
    AuthHarness h;
    AuthService &auth = h.make();
    delayExchange(h, 300);
    std::optional<LoginOutcome> outcome;
    auto task = loginInto(auth, outcome);
    ASSERT_TRUE(waitUntil([&] { return !h.routes->exchangeBodies().empty(); }));
    auth.cancelLogin();
    EXPECT_FALSE(auth.loggingIn());
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    // The user is signed in all the same: the exchange was already under way.
    EXPECT_EQ(*outcome, LoginOutcome::success);
    EXPECT_TRUE(auth.token());
}

// login() fetches the account after saving the token and before it returns. A 401 there ends the
// new session, so the caller must not be told of a success.
TEST(AuthServiceLogin, AnAccountAnswered401RightAfterTheSaveEndsAsCancelled)
{
    AuthHarness h;
    h.routes->script.account = AuthFault::unauthorized;
    AuthService &auth = h.make();
    EXPECT_EQ(runTask(auth.login()), LoginOutcome::cancelled);
    EXPECT_FALSE(auth.token());
    EXPECT_TRUE(h.store->entries.empty());
    // Saved, then cleared: two changes of user.
    EXPECT_EQ(auth.sessionChanges().value(), 2);
}

// --- session ---------------------------------------------------------------------------------

TEST(AuthServiceSession, LoadWithNothingStoredStaysSignedOut)
{
    AuthHarness h;
    AuthService &auth = h.make();
    runTask(auth.load());
    EXPECT_FALSE(auth.token());
    // Listeners are told once that loading has ended, even though nothing was found. The user
    // stays the same, so sessionChanges() stays at 0.
    EXPECT_EQ(h.notifications, 1);
    EXPECT_EQ(auth.sessionChanges().value(), 0);
    EXPECT_TRUE(h.routes->accountAuthorizations().empty());
}

TEST(AuthServiceSession, LoadRestoresTheStoredSessionAndItsAccount)
{
    AuthHarness h;
    AuthService &auth = h.make();
    const QString token = h.routes->issueToken();
    // Filled after make(), because key() asks the service for its storage key. The token is one
    // the fake issued, so the account request is accepted.
    h.store->entries[h.key()] = token;
    runTask(auth.load());
    EXPECT_EQ(auth.token(), token);
    ASSERT_TRUE(auth.account());
    EXPECT_EQ(auth.account()->email, QStringLiteral("reader@example.com"));
    EXPECT_FALSE(auth.accountStale());
    // Restoring a session is no change of user, unlike a sign-in, which counts 1.
    EXPECT_EQ(auth.sessionChanges().value(), 0);
    ASSERT_EQ(h.routes->accountAuthorizations().size(), 1u);
    EXPECT_EQ(h.routes->accountAuthorizations()[0], "Bearer " + token.toUtf8());
}

// An account request without an answer says nothing about the token, so the session stays and the
// account is marked stale.
TEST(AuthServiceSession, AnAccountThatNeverAnswersDoesNotHoldTheStart)
{
    AuthHarness h;
    h.options.accountTimeout = std::chrono::milliseconds(300);
    h.routes->script.account = AuthFault::stall;
    AuthService &auth = h.make();
    h.store->entries[h.key()] = h.routes->issueToken();
    // The 10 s are a limit for the test. load() itself has to give up after the 300 ms set above.
    runTask(auth.load(), std::chrono::seconds(10));
    EXPECT_TRUE(auth.token());
    EXPECT_FALSE(auth.account());
    EXPECT_TRUE(auth.accountStale());
}

// The stored token is read while the user is already signing in anew. Taking it over would bring
// up the old session in the middle of that sign-in.
TEST(AuthServiceSession, LoadDuringASignInLeavesTheStoredTokenAside)
{
    AuthHarness h;
    h.browser.callsBack = false;
    AuthService &auth = h.make();
    h.store->entries[h.key()] = h.routes->issueToken();
    h.store->holdCalls = true;
    bool loaded = false;
    auto loading = loadThenMark(auth, loaded);
    // load() has asked the store by the time the call returns, and the read is held. The sign-in
    // below therefore starts between the question and its answer.
    ASSERT_EQ(h.store->heldCalls(), 1);
    auto signIn = auth.login();
    h.store->release();
    ASSERT_TRUE(waitUntil([&] { return loaded; }));
    EXPECT_FALSE(auth.token());
    EXPECT_TRUE(h.routes->accountAuthorizations().empty());
    // Ends the sign-in, which would otherwise still wait for a callback that does not come.
    auth.cancelLogin();
}

TEST(AuthServiceSession, SignOutWhileTheStoreIsReadOrTheAccountIsFetched)
{
    {
        AuthHarness h;
        AuthService &auth = h.make();
        h.store->entries[h.key()] = h.routes->issueToken();
        h.store->holdCalls = true;
        bool loaded = false;
        auto loading = loadThenMark(auth, loaded);
        // The sign-out comes while the read is held. When release() lets the old token through,
        // load() has to drop it and ask for no account.
        auto signOut = auth.logout();
        h.store->release();
        ASSERT_TRUE(waitUntil([&] { return loaded; }));
        EXPECT_FALSE(auth.token());
        EXPECT_TRUE(h.routes->accountAuthorizations().empty());
    }
    {
        AuthHarness h;
        h.routes->script.accountDelayMs = 400;
        AuthService &auth = h.make();
        h.store->entries[h.key()] = h.routes->issueToken();
        bool loaded = false;
        auto loading = loadThenMark(auth, loaded);
        // The account request has arrived and its reply is held for 400 ms, so the sign-out falls
        // between the two.
        ASSERT_TRUE(waitUntil([&] { return h.routes->accountAuthorizations().size() == 1; }));
        runTask(auth.logout());
        ASSERT_TRUE(waitUntil([&] { return loaded; }));
        // The late account reply belongs to the old session: dropped, nothing stale.
        EXPECT_FALSE(auth.token());
        EXPECT_FALSE(auth.account());
        EXPECT_FALSE(auth.accountStale());
        EXPECT_TRUE(h.store->entries.empty());
    }
}

TEST(AuthServiceSession, SignOutClearsAtOnceAndRevokesOnce)
{
    AuthHarness h;
    AuthService &auth = h.make();
    ASSERT_EQ(runTask(auth.login()), LoginOutcome::success);
    const QString token = *auth.token();
    h.service.stop(); // offline: the revoke fails unseen
    runTask(auth.logout());
    EXPECT_FALSE(auth.token());
    EXPECT_FALSE(auth.account());
    EXPECT_TRUE(h.store->entries.empty());
    // One for the sign-in and one for the sign-out; the session hook was called as often.
    EXPECT_EQ(auth.sessionChanges().value(), 2);
    EXPECT_EQ(h.sessionHookCalls, 2);
    // A second sign-out has no token to revoke and changes no user.
    const auto calls = h.store->calls.size();
    runTask(auth.logout());
    // The second sign-out is counted too, which makes three, and the store is called again
    // although the token is already gone.
    EXPECT_EQ(auth.sessionChanges().value(), 3);
    EXPECT_GT(h.store->calls.size(), calls);

    // The same with the service running, to see the revoke arrive: one request with the session's
    // own token, after which the token is no longer live. The second sign-out sends none.
    AuthHarness online;
    AuthService &other = online.make();
    ASSERT_EQ(runTask(other.login()), LoginOutcome::success);
    const QString live = *other.token();
    runTask(other.logout());
    ASSERT_EQ(online.routes->logoutAuthorizations().size(), 1u);
    EXPECT_EQ(online.routes->logoutAuthorizations()[0], "Bearer " + live.toUtf8());
    EXPECT_FALSE(online.routes->isLive(live));
    runTask(other.logout());
    EXPECT_EQ(online.routes->logoutAuthorizations().size(), 1u);
}

TEST(AuthServiceSession, ARevokeThatNeverAnswersDoesNotHoldTheSignOut)
{
    AuthHarness h;
    h.options.revokeTimeout = std::chrono::milliseconds(300);
    AuthService &auth = h.make();
    ASSERT_EQ(runTask(auth.login()), LoginOutcome::success);
    // Set after the sign-in, so that just the revoke stalls. revokeTimeout has to end the wait,
    // and the request must still have been sent.
    h.routes->script.logout = AuthFault::stall;
    runTask(auth.logout(), std::chrono::seconds(10));
    EXPECT_FALSE(auth.token());
    EXPECT_EQ(h.routes->logoutAuthorizations().size(), 1u);
}

// The removal of the old token and the write of the new one overlap. If the removal ran last, the
// user would be signed in with nothing stored, and the next start would find no session.
TEST(AuthServiceSession, StoreWritesAndDeletesRunInCallOrder)
{
    AuthHarness h;
    // Gives store calls a duration; with instant calls the two could not overlap.
    h.store->latencyMs = 30;
    AuthService &auth = h.make();
    ASSERT_EQ(runTask(auth.login()), LoginOutcome::success);
    auto signOut = auth.logout();
    auto again = auth.login();
    // Two outcomes: the first sign-in and the one begun while the sign-out was still running.
    ASSERT_TRUE(waitUntil([&] { return h.outcomes.size() == 2; }));
    runTask(std::move(signOut));
    ASSERT_GE(h.store->calls.size(), 3u);
    EXPECT_TRUE(h.store->calls[0].startsWith(QStringLiteral("write:")));
    EXPECT_TRUE(h.store->calls[1].startsWith(QStringLiteral("remove:")));
    EXPECT_TRUE(h.store->calls[2].startsWith(QStringLiteral("write:")));
    EXPECT_EQ(h.store->entries[h.key()], *auth.token());
}

// --- account -----------------------------------------------------------------------------------

TEST(AuthServiceAccount, RefreshRules)
{
    AuthHarness h;
    AuthService &auth = h.make();
    // No token: no request, no notification.
    runTask(auth.refreshAccount());
    EXPECT_TRUE(h.routes->accountAuthorizations().empty());
    EXPECT_EQ(h.notifications, 0);

    ASSERT_EQ(runTask(auth.login()), LoginOutcome::success);
    ASSERT_TRUE(auth.account());
    const auto refreshedAt = auth.accountRefreshedAt();

    // A failed refresh keeps the last known account and its time, and just marks it stale.
    h.routes->script.account = AuthFault::serverError;
    runTask(auth.refreshAccount());
    EXPECT_TRUE(auth.accountStale());
    EXPECT_EQ(auth.account()->email, QStringLiteral("reader@example.com"));
    EXPECT_EQ(auth.accountRefreshedAt(), refreshedAt);

    h.routes->script.account = AuthFault::notJson;
    // Has no effect on the broken reply here. It shows in the next good one, which has no email:
    // the old address must then go, not be carried over.
    h.routes->script.email.reset();
    runTask(auth.refreshAccount());
    EXPECT_TRUE(auth.accountStale());

    h.routes->script.account = AuthFault::none;
    runTask(auth.refreshAccount());
    EXPECT_FALSE(auth.accountStale());
    EXPECT_FALSE(auth.account()->email);

    // An account document of another shape marks the account stale too.
    h.service.setHandler("GET", QStringLiteral("/v1/account"), [](const test::RecordedRequest &) {
        return test::FakeReply::json(200, R"({"account": {"email": 5}})");
    });
    runTask(auth.refreshAccount());
    EXPECT_TRUE(auth.accountStale());
    // None of these bad replies ends the session; that takes a 401, as the next test shows.
    EXPECT_TRUE(auth.token());
}

// A 401 on the account ends the session without waiting for the store, and the service remembers
// that it was refused so that it can be told from a sign-out.
TEST(AuthServiceAccount, ARefusedSessionEndsAtOnceAndIsToldApartFromASignOut)
{
    AuthHarness h;
    AuthService &auth = h.make();
    int refusals = 0;
    QObject::connect(&auth, &AuthService::sessionRefused, [&] { ++refusals; });
    ASSERT_EQ(runTask(auth.login()), LoginOutcome::success);
    EXPECT_FALSE(auth.sessionWasRefused());

    // The keyring is slow: the user is signed out (and told) before it has answered.
    h.store->holdCalls = true;
    h.routes->script.account = AuthFault::unauthorized;
    const int notified = h.notifications;
    auto refresh = auth.refreshAccount();
    // The store is still held here, so whatever is checked before release() happened without its
    // answer. The entry is still present for that reason.
    ASSERT_TRUE(waitUntil([&] { return refusals == 1; }));
    EXPECT_FALSE(auth.token());
    EXPECT_GT(h.notifications, notified);
    EXPECT_TRUE(auth.sessionWasRefused());
    EXPECT_EQ(h.store->entries.count(h.key()), 1u);
    h.store->release();
    // The refresh ends after the removal, so the store can be checked without a further wait.
    runTask(std::move(refresh));
    EXPECT_TRUE(h.store->entries.empty());
    // Refused sessions are not revoked: the service already let them go.
    EXPECT_TRUE(h.routes->logoutAuthorizations().empty());

    // Signing in again clears it; the user's own sign-out is no refusal.
    h.routes->script.account = AuthFault::none;
    ASSERT_EQ(runTask(auth.login()), LoginOutcome::success);
    EXPECT_FALSE(auth.sessionWasRefused());
    runTask(auth.logout());
    EXPECT_FALSE(auth.sessionWasRefused());
    EXPECT_EQ(refusals, 1);
}

// Two refreshes overlap and the first one's reply comes last. Order of request decides, not order
// of arrival, or the old address would replace the new one.
TEST(AuthServiceAccount, TheNewestReplyWins)
{
    AuthHarness h;
    AuthService &auth = h.make();
    ASSERT_EQ(runTask(auth.login()), LoginOutcome::success);
    int served = 0;
    h.service.setHandler("GET", QStringLiteral("/v1/account"), [&served](const test::RecordedRequest &) {
        ++served;
        // The older request is answered last.
        test::FakeReply reply = test::FakeReply::json(200,
                                                      served == 1 ? R"({"account": {"email": "old@example.com"}})"
                                                                  : R"({"account": {"email": "new@example.com"}})");
        // Replies are chosen by order of arrival: the first request gets the old address after 500
        // ms, the second the new one at once.
        reply.delayMs = served == 1 ? 500 : 0;
        return reply;
    });
    int done = 0;
    auto refresh = [&]() -> QCoro::Task<void> {
        co_await auth.refreshAccount();
        ++done;
    };
    auto older = refresh();
    // The first request must have reached the service before the second is sent, or the two could
    // swap their replies.
    ASSERT_TRUE(waitUntil([&] { return served == 1; }));
    auto newer = refresh();
    // Waits for both, so the late reply has come in before the address is checked.
    ASSERT_TRUE(waitUntil([&] { return done == 2; }));
    EXPECT_EQ(auth.account()->email, QStringLiteral("new@example.com"));
}

TEST(AccountInfo, ReadsTheAccountDocument)
{
    const Json reply = Json::parse(
        R"({"account": {"email": "a@b.c"}, "acquisition": {"source": "friend", "detail": "d", "wanted": 7, "promptPending": true}})");
    const AccountInfo info = AccountInfo::fromJson(reply);
    EXPECT_EQ(info.email, QStringLiteral("a@b.c"));
    ASSERT_TRUE(info.acquisition);
    EXPECT_EQ(info.acquisition->source, QStringLiteral("friend"));
    EXPECT_EQ(info.acquisition->detail, QStringLiteral("d"));
    // A value of the wrong type, here the number 7, reads as empty instead of failing the
    // document.
    EXPECT_EQ(info.acquisition->wanted, QString());
    EXPECT_TRUE(info.acquisition->promptPending);

    // A null account and an acquisition that is no object count as absent. A root or an account of
    // another type, as in the last two checks, throws.
    const AccountInfo bare = AccountInfo::fromJson(Json::parse(R"({"account": null, "acquisition": [1]})"));
    EXPECT_FALSE(bare.email);
    EXPECT_FALSE(bare.acquisition);
    // An unknown source is left unset while the rest is still read, and the number 1 does not pass
    // for true.
    const auto unknownSource = AcquisitionState::fromJson(Json::parse(R"({"source": "tv", "promptPending": 1})"));
    ASSERT_TRUE(unknownSource);
    EXPECT_FALSE(unknownSource->source);
    EXPECT_FALSE(unknownSource->promptPending);
    EXPECT_THROW(AccountInfo::fromJson(Json::parse("[]")), LoginReplyFormatError);
    EXPECT_THROW(AccountInfo::fromJson(Json::parse(R"({"account": "x"})")), LoginReplyFormatError);
}

} // namespace
} // namespace vx
