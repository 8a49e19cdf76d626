// signIn over a real screen: the dialogs open over its navigator and answer with their buttons.
#include "src/ui/account/sign_in.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/navigator.h"

#include "tests/auth/auth_test_harness.h"

#include <QLabel>
#include <QPushButton>

namespace vx {
namespace {

using test::AuthHarness;
using test::waitUntil;

// A shown navigator with one home page; signIn gets the page, and the helpers look for its dialog
// among the navigator's modal routes.
struct Screen {
    Navigator navigator;
    QWidget *page = new QWidget;
    Screen()
    {
        navigator.resize(800, 500);
        navigator.setHome(page);
        navigator.show();
    }
    // Null unless exactly one modal route is up and its panel holds an alert dialog, so waiting
    // for non-null also rules out a second route stacked on the first.
    AppAlertDialog *dialog() const
    {
        const auto routes = navigator.modalRoutes();
        if (routes.size() != 1)
            return nullptr;
        return routes.front()->panel()->findChild<AppAlertDialog *>();
    }
    QStringList texts() const
    {
        QStringList out;
        if (auto *d = dialog()) {
            for (auto *label : d->findChildren<QLabel *>())
                out << label->text();
        }
        return out;
    }
    // The click is queued, so this returns before the dialog reacts and the caller has to wait for
    // the outcome. A dialog must be open, and index must be within its buttons.
    void press(int index)
    {
        auto *button = static_cast<QPushButton *>(dialog()->buttons()[size_t(index)]);
        QMetaObject::invokeMethod(button, [button] { button->click(); }, Qt::QueuedConnection);
    }
};

void dropExchanges(AuthHarness &h)
{
    h.service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"), [](const test::RecordedRequest &) {
        test::FakeReply reply;
        reply.drop = true;
        return reply;
    });
}

// The optional stays empty until the task ends, so a test can run the event loop while signIn
// waits on a dialog and use has_value() as the end signal. The optional must outlive the task.
QCoro::Task<void> collect(QCoro::Task<LoginOutcome> task, std::optional<LoginOutcome> *out)
{
    *out = co_await std::move(task);
}

TEST(SignInDialogs, ThePortDialogNamesThePortAndClosesWithOk)
{
    AuthHarness h;
    AuthService &auth = h.make();
    QTcpServer squatter;
    // The port is taken before signIn starts, so the sign-in finds it occupied.
    ASSERT_TRUE(squatter.listen(QHostAddress(QHostAddress::LocalHost), h.browser.port));
    Screen screen;
    std::optional<LoginOutcome> outcome;
    auto running = collect(signIn(screen.page, auth), &outcome);
    ASSERT_TRUE(waitUntil([&] { return screen.dialog() != nullptr; }));
    EXPECT_TRUE(screen.texts().contains(QStringLiteral("Sign in / Sign up"))) << screen.texts().join('|').toStdString();
    bool namesPort = false;
    for (const QString &text : screen.texts())
        namesPort = namesPort || text.contains(QLatin1String("47823"));
    EXPECT_TRUE(namesPort);
    ASSERT_EQ(screen.dialog()->buttons().size(), 1u);
    screen.press(0);
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, LoginOutcome::portInUse);
    // The route may go later than the outcome arrives, hence a second wait.
    EXPECT_TRUE(waitUntil([&] { return screen.navigator.modalRoutes().empty(); }));
}

TEST(SignInDialogs, TheOfflineDialogClosesAsCancelledOrRetries)
{
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry" : "close");
        AuthHarness h;
        AuthService &auth = h.make();
        // Kept before dropExchanges replaces it, so the retry round can put the working handler
        // back.
        auto exchange = h.service.handler("POST", QStringLiteral("/v1/auth/app-login/exchange"));
        dropExchanges(h);
        Screen screen;
        std::optional<LoginOutcome> outcome;
        auto running = collect(signIn(screen.page, auth), &outcome);
        ASSERT_TRUE(waitUntil([&] { return screen.dialog() != nullptr; }));
        ASSERT_EQ(screen.dialog()->buttons().size(), 2u);
        EXPECT_EQ(static_cast<QPushButton *>(screen.dialog()->buttons()[0])->text(), QStringLiteral("Close"));
        EXPECT_EQ(static_cast<QPushButton *>(screen.dialog()->buttons()[1])->text(), QStringLiteral("Try again"));
        // Restored before the press, since the press starts the second attempt.
        if (retry)
            h.service.setHandler("POST", QStringLiteral("/v1/auth/app-login/exchange"), exchange);
        screen.press(retry ? 1 : 0);
        ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(*outcome, retry ? LoginOutcome::success : LoginOutcome::cancelled);
        // One start per attempt: closing leaves 1, trying again makes 2.
        EXPECT_EQ(h.routes->starts().size(), retry ? 2u : 1u);
    }
}

TEST(SignInDialogs, AScreenClosedDuringTheSignInGetsNoDialog)
{
    AuthHarness h;
    AuthService &auth = h.make();
    dropExchanges(h);
    auto screen = std::make_unique<Screen>();
    std::optional<LoginOutcome> outcome;
    auto running = collect(signIn(screen->page, auth), &outcome);
    // The screen goes before the event loop runs again, so the dropped exchange is reported with
    // nowhere to ask. The outcome is failed, not cancelled, because nobody closed a dialog.
    screen.reset();
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, LoginOutcome::failed);
}

} // namespace
} // namespace vx
