// The account screen over a real navigator against the fake service: what it shows signed in,
// with a stale account, without one, without an e-mail; its two columns; and that it leaves
// once after a sign-out wherever that came from. Set VX_SHOT_DIR to keep renders of it.
#include "src/ui/account/account_page.h"

#include "platform/package_identity/package_identity.h"
#include "src/i18n/tr.h"
#include "src/ui/account/acquisition_survey.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "tests/auth/auth_test_harness.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QWindow>

namespace vx {
namespace {

using test::AuthFault;
using test::AuthHarness;
using test::runTask;
using test::waitUntil;

class UiLanguageScope {
public:
    explicit UiLanguageScope(const char *code) : _previous(currentUiLocale()) { setUiLocale(QString::fromLatin1(code), {}); }
    ~UiLanguageScope() { setUiLocale(_previous, {}); }

private:
    QString _previous;
};

// A click as the window system delivers it: to the window, which finds the widget under the
// pointer and hands the release to whoever took the press.
void clickThroughWindow(QWidget *target)
{
    QWidget *top = target->window();
    const QPoint local = target->rect().center();
    const QPointF inWindow(target->mapTo(top, local));
    const QPointF global(target->mapToGlobal(local));
    QMouseEvent press(QEvent::MouseButtonPress, inWindow, inWindow, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(top->windowHandle(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, inWindow, inWindow, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(top->windowHandle(), &release);
}

struct Screen {
    AuthHarness h;
    AuthService *auth = nullptr;
    Navigator navigator;
    QWidget *home = new QWidget;
    std::vector<std::pair<QString, MetricProps>> events;

    explicit Screen(int width = 1000, bool signIn = true)
    {
        applyTheme(brandTheme(Brightness::dark));
        auth = &h.make();
        if (signIn) {
            h.store->entries[h.key()] = h.routes->issueToken();
            runTask(auth->load());
        }
        navigator.resize(width, 720);
        navigator.setHome(home);
        navigator.show();
    }
    AccountPage *open()
    {
        openAccountPage(home, *auth, [this](const QString &name, const MetricProps &props) {
            events.emplace_back(name, props);
        });
        return qobject_cast<AccountPage *>(navigator.currentPage());
    }
    template<typename T = QWidget>
    T *find(const char *name) const
    {
        QWidget *page = navigator.currentPage();
        return page ? page->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    }
    QString text(const char *name) const
    {
        auto *label = find<QLabel>(name);
        return label ? label->text() : QString();
    }
    void shot(const char *name)
    {
        const QByteArray dir = qgetenv("VX_SHOT_DIR");
        if (dir.isEmpty())
            return;
        QApplication::processEvents();
        QDir().mkpath(QString::fromLocal8Bit(dir));
        navigator.grab().save(QString::fromLocal8Bit(dir) + u'/' + QString::fromLatin1(name) + u".png"_qs);
    }
};

TEST(AccountPage, SignedInItShowsTheAccountRowsAndActions)
{
    UiLanguageScope chinese("zh-CN");
    Screen s;
    AccountPage *page = s.open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(routeNameOf(page), QString::fromLatin1(kAccountRouteName));
    EXPECT_EQ(page->scaffold()->title(), QString::fromUtf8("账户"));
    EXPECT_EQ(s.text("account-identity-text"), u"reader@example.com"_qs);
    EXPECT_EQ(s.find("account-stale-banner"), nullptr);
    EXPECT_EQ(s.find("account-load-failed"), nullptr);
    // The stored answer "friend" reads as its label; no store row on an unpackaged install.
    auto *acquisition = s.find<AccountActionRow>("account-acquisition");
    ASSERT_NE(acquisition, nullptr);
    EXPECT_EQ(acquisition->secondLine(), QString::fromUtf8("朋友推荐"));
    EXPECT_EQ(s.find("store-review-entry"), nullptr);
    auto *signOut = s.find<AccountActionRow>("account-sign-out");
    auto *remove = s.find<AccountActionRow>("account-delete");
    ASSERT_TRUE(signOut && remove);
    EXPECT_TRUE(remove->spec().destructive);
    EXPECT_FALSE(remove->hasIcon());
    // The screen asked for a fresh account as it opened.
    EXPECT_TRUE(waitUntil([&] { return s.h.routes->accountAuthorizations().size() == 2u && !page->refreshing(); }));
    s.shot("account-wide");
}

TEST(AccountPage, TwoColumnsFrom840)
{
    Screen s(839);
    AccountPage *page = s.open();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->twoColumns());
    EXPECT_NE(s.find("account-column"), nullptr);
    s.shot("account-narrow");
    s.navigator.resize(840, 720);
    QApplication::processEvents();
    EXPECT_TRUE(page->twoColumns());
    auto *left = s.find("account-left-column");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->width(), 400);
    // Sign-out stands in the left column, the rows on the right.
    EXPECT_TRUE(left->isAncestorOf(s.find("account-sign-out")));
    EXPECT_TRUE(s.find("account-right-column")->isAncestorOf(s.find("account-acquisition")));
}

TEST(AccountPage, AFailedRefreshWithDataShowsTheStaleBanner)
{
    UiLanguageScope chinese("zh-CN");
    Screen s;
    AccountPage *page = s.open();
    ASSERT_TRUE(waitUntil([&] { return !page->refreshing(); }));
    s.h.routes->script.account = AuthFault::serverError;
    page->pullToRefresh();
    EXPECT_TRUE(page->refreshing());
    ASSERT_TRUE(waitUntil([&] { return s.find("account-stale-banner") != nullptr && !page->refreshing(); }));
    const QString time = QLocale(u"zh-CN"_qs).toString(s.auth->accountRefreshedAt()->toLocalTime().time(),
                                                      QLocale::ShortFormat);
    EXPECT_EQ(s.text("account-stale-text"), QString::fromUtf8("暂时连不上，下面是 %1 的数据").arg(time));
    EXPECT_EQ(s.text("account-identity-text"), u"reader@example.com"_qs);
    EXPECT_EQ(s.find("account-load-failed"), nullptr);
    s.shot("account-stale");
    // The banner's retry, now answered: the banner goes.
    s.h.routes->script.account = AuthFault::none;
    s.find<QPushButton>("account-stale-retry")->click();
    EXPECT_TRUE(waitUntil([&] { return s.find("account-stale-banner") == nullptr && !page->refreshing(); }));
}

TEST(AccountPage, WithoutAnAccountTheLoadFailureSectionOffersARetry)
{
    UiLanguageScope chinese("zh-CN");
    Screen s(1000, false);
    s.h.routes->script.account = AuthFault::serverError;
    s.h.store->entries[s.h.key()] = s.h.routes->issueToken();
    runTask(s.auth->load());
    ASSERT_FALSE(s.auth->account());
    AccountPage *page = s.open();
    ASSERT_TRUE(waitUntil([&] { return !page->refreshing(); }));
    EXPECT_NE(s.find("account-load-failed"), nullptr);
    EXPECT_EQ(s.text("account-load-failed-text"), QString::fromUtf8("账户信息加载失败，请重试"));
    EXPECT_EQ(s.find("account-stale-banner"), nullptr); // no data time to show
    EXPECT_EQ(s.text("account-identity-text"), QString::fromUtf8("已登录"));
    EXPECT_EQ(s.find("account-acquisition"), nullptr);
    s.shot("account-load-failed");
    s.h.routes->script.account = AuthFault::none;
    s.find<QPushButton>("account-load-failed-retry")->click();
    EXPECT_TRUE(waitUntil([&] { return s.find("account-load-failed") == nullptr && !page->refreshing(); }));
    EXPECT_EQ(s.text("account-identity-text"), u"reader@example.com"_qs);
}

TEST(AccountPage, AnAccountWithoutAnEmailReadsSignedIn)
{
    UiLanguageScope chinese("zh-CN");
    Screen s(1000, false);
    s.h.routes->script.email.reset();
    s.h.routes->script.acquisition.clear();
    s.h.store->entries[s.h.key()] = s.h.routes->issueToken();
    runTask(s.auth->load());
    AccountPage *page = s.open();
    ASSERT_TRUE(waitUntil([&] { return !page->refreshing(); }));
    EXPECT_EQ(s.text("account-identity-text"), QString::fromUtf8("已登录"));
    // No acquisition state in the document: no survey row, and no empty card either.
    EXPECT_EQ(s.find("account-acquisition"), nullptr);
    EXPECT_EQ(s.find("account-rows"), nullptr);
}

TEST(AccountPage, ASignOutFromAnywhereClosesItOnce)
{
    Screen s;
    AccountPage *first = s.open();
    AccountPage *second = s.open();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(s.navigator.depth(), 3);
    QPointer<AccountPage> a(first), b(second);
    // Signed out elsewhere (as a 401 on a refresh would): both account pages leave after this turn.
    spawn(s.auth->logout());
    EXPECT_EQ(s.navigator.depth(), 3);
    ASSERT_TRUE(waitUntil([&] { return s.navigator.depth() == 1; }));
    EXPECT_EQ(s.navigator.currentPage(), s.home);
    ASSERT_TRUE(waitUntil([&] { return !a && !b; }));
}

TEST(AccountPage, SigningOutOnTheScreenClosesItAndArrangesThatOnlyOnce)
{
    Screen s;
    AccountPage *page = s.open();
    QPointer<AccountPage> alive(page);
    auto *other = new QWidget;
    s.navigator.push(other); // something over the account screen: it stays
    page->findChild<AccountActionRow *>(u"account-sign-out"_qs)->activate();
    ASSERT_TRUE(waitUntil([&] { return !s.auth->isSignedIn(); }));
    EXPECT_EQ(page->closesScheduled(), 1);
    QApplication::processEvents();
    // The top route is not the account screen: nothing is closed.
    EXPECT_EQ(s.navigator.currentPage(), other);
    // Later notifications do not arrange a second closing.
    Q_EMIT s.auth->changed();
    EXPECT_EQ(page->closesScheduled(), 1);
}

TEST(AccountPage, ClickingSignOutEndsTheSessionAtOnceWhileTheKeyringIsSlow)
{
    Screen s;
    AccountPage *page = s.open();
    ASSERT_TRUE(waitUntil([&] { return !page->refreshing(); }));
    ASSERT_TRUE(waitUntil([&] { return s.navigator.windowHandle() && s.navigator.windowHandle()->isExposed(); }));
    const QString token = *s.auth->token();
    const int64_t sessions = s.auth->sessionChanges().value();
    const int notified = s.h.notifications;
    s.h.store->holdCalls = true; // the keyring does not answer until released

    // Where a user clicks: on the row's title.
    auto *row = s.find<AccountActionRow>("account-sign-out");
    ASSERT_NE(row, nullptr);
    auto *title = row->findChild<QLabel *>();
    ASSERT_NE(title, nullptr);
    clickThroughWindow(title);

    ASSERT_TRUE(waitUntil([&] { return !s.auth->isSignedIn(); }));
    // Signed out everywhere while the keyring still holds the entry: the session counter, every
    // listener of the service (the sidebar, the player) and this screen, which leaves.
    EXPECT_EQ(s.auth->sessionChanges().value(), sessions + 1);
    EXPECT_GT(s.h.notifications, notified);
    EXPECT_TRUE(waitUntil([&] { return s.navigator.depth() == 1; }));
    // The service hears of it without waiting for the keyring.
    EXPECT_TRUE(waitUntil([&] { return s.h.routes->logoutAuthorizations().size() == 1u; }));
    EXPECT_FALSE(s.h.routes->isLive(token));
    EXPECT_EQ(s.h.store->heldCalls(), 1);
    EXPECT_EQ(s.h.store->entries.count(s.h.key()), 1u);

    // Then the stored entry goes.
    s.h.store->release();
    EXPECT_TRUE(waitUntil([&] { return s.h.store->entries.count(s.h.key()) == 0; }));
}

TEST(AccountPage, APackagedInstallShowsTheStoreRow)
{
    struct Packaged final : PackageIdentity {
        bool isPackaged() const override { return true; }
    };
    auto previous = setPackageIdentity(std::make_shared<Packaged>());
    Screen s;
    s.open();
    auto *row = s.find<AccountActionRow>("store-review-entry");
    setPackageIdentity(previous);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->spec().external);
    EXPECT_TRUE(row->spec().note.has_value());
}

TEST(AccountPage, TheAcquisitionRowOpensTheSurveyForThisAccount)
{
    Screen s;
    s.open();
    auto *row = s.find<AccountActionRow>("account-acquisition");
    ASSERT_NE(row, nullptr);
    row->activate();
    ASSERT_TRUE(waitUntil([&] { return s.navigator.modalRoutes().size() == 1u; }));
    auto *sheet = s.navigator.findChild<AcquisitionSurveySheet *>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->chosen(), u"friend"_qs);
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.front().second,
              (MetricProps{{u"step"_qs, u"shown"_qs}, {u"trigger"_qs, u"account"_qs}}));
    s.navigator.modalRoutes().front()->close();
}

} // namespace
} // namespace vx
