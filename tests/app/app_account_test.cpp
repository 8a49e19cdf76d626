// The account pieces the application wires: the acquisition survey offered over the root
// navigator after a translated viewing (and the answer posted), and the store rating prompt
// that only a packaged install has.
#include "engine/binary_messenger.h"
#include "protocol/client_headers.h"
#include "engine/engine.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "platform/package_identity/package_identity.h"
#include "src/app/app_root.h"
#include "src/app/app_services.h"
#include "src/auth/auth_service.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/messages/acquisition.h"
#include "src/messages/review_prompt.h"
#include "src/store/preferences_store.h"
#include "src/tabs/tabs_model.h"
#include "src/ui/account/acquisition_survey.h"
#include "src/ui/kit/navigator.h"
#include "tests/app/app_test_support.h"
#include "tests/support/fake_auth.h"
#include "tests/support/run_task.h"

#include <QPushButton>

namespace vx {
namespace {

using test::runTask;
using test::waitUntil;

// Runs the application's services against a fake service, with a session token stored beforehand,
// and checks what account events lead to. The survey and the session tests boot a whole root view,
// wait for its shell stage, then read the notices and modal routes of its navigator and the
// requests the service recorded. The last test builds only the services and plays the host over a
// linked pair of messengers. What start depends on, such as the scripted account or the package
// identity, has to be set before the root or the services are created.
const QString kPath = QString::fromLatin1(kAcquisitionPath);

// Stands in for the process's package identity, so that services created while it is set take the
// install for a packaged one.
struct Packaged final : PackageIdentity {
    bool isPackaged() const override { return true; }
};

class AppAccountTest : public test::FakeServiceTest {
protected:
    // The routes member is already built when this body runs, so it can issue the token. The token
    // is stored under the key for the fake service's address, before a test creates its root, so
    // that start finds a signed-in session.
    AppAccountTest()
    {
        profile.secrets->entries[tokenStorageKey(service.baseUrl(), serviceBaseUrlFrom(QString()))]
            = routes.issueToken();
    }
    test::FakeAuthRoutes routes{service};
};

TEST_F(AppAccountTest, AfterACaptionedViewingEndsTheSurveyOpensAndTheAnswerIsPosted)
{
    // Set before the root exists, because the account read during start has to carry the pending
    // prompt already.
    routes.script.acquisition = R"({"source":null,"promptPending":true})";
    Engine engine{QString(), QStringList{}};
    AppRootOptions options = profile.rootOptions();
    options.loadTabs = [](AppServices &) { return TabsModel::load({}); };
    AppRoot root(AppHost{&engine.appMessenger(), nullptr, nullptr}, options);
    root.resize(1100, 760);
    root.show();
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    AppServices &s = *root.services();
    ASSERT_TRUE(s.auth->account() && s.auth->account()->acquisition);
    ASSERT_TRUE(s.auth->account()->acquisition->promptPending);

    // Looked up afresh at each use: the sheet does not exist until the survey opens, and a kept
    // pointer could outlive it.
    auto sheet = [&] { return root.navigator()->findChild<AcquisitionSurveySheet *>(); };
    s.track(u"app_first_cue"_qs, {{u"source"_qs, u"local"_qs}, {u"attempt"_qs, u"a1"_qs}, {u"ms"_qs, 900}});
    s.track(u"app_viewing"_qs,
            {{u"source"_qs, u"local"_qs}, {u"attempt"_qs, u"a1"_qs}, {u"trigger"_qs, u"end"_qs},
             {u"endReason"_qs, u"closed"_qs}});
    // The service is asked about 600 ms later, not at once.
    EXPECT_TRUE(service.requestsTo(kPath).empty());
    ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
    ASSERT_EQ(service.requestsTo(kPath).size(), 1u);
    EXPECT_EQ(service.requestsTo(kPath)[0].body, R"({"action":"present"})");

    sheet()->findChild<QPushButton *>(u"acquisition-friend"_qs)->click();
    // The request is recorded before its answer is handled, so the count alone is not enough; the
    // sheet must also have stopped being busy before Done is clicked.
    ASSERT_TRUE(waitUntil([&] { return service.requestsTo(kPath).size() == 2u && !sheet()->busy(); }));
    EXPECT_EQ(service.requestsTo(kPath)[1].body, R"({"action":"save","source":"friend","detail":"","wanted":""})");
    sheet()->findChild<QPushButton *>(u"acquisition-done"_qs)->click();
    ASSERT_TRUE(waitUntil([&] { return root.navigator()->noticeText() == vx::tr(u"已保存，谢谢"); }));
    EXPECT_TRUE(root.navigator()->modalRoutes().empty());
    // Once per run: another captioned viewing asks nothing more.
    s.track(u"app_first_cue"_qs, {{u"source"_qs, u"local"_qs}, {u"attempt"_qs, u"a2"_qs}, {u"ms"_qs, 900}});
    s.track(u"app_viewing"_qs, {{u"source"_qs, u"local"_qs}, {u"attempt"_qs, u"a2"_qs}, {u"trigger"_qs, u"end"_qs}});
    // The condition never holds, so this is a plain wait of 900 ms. It outlasts the 600 ms delay,
    // so a second survey request would show up in the count below.
    waitUntil([] { return false; }, std::chrono::milliseconds(900));
    EXPECT_EQ(service.requestsTo(kPath).size(), 2u);
    EXPECT_TRUE(root.navigator()->modalRoutes().empty());
}

// The notice's button, when one is shown with that label.
QPushButton *noticeButton(Navigator &navigator, const QString &label)
{
    for (QPushButton *button : navigator.findChildren<QPushButton *>()) {
        // Visibility is judged relative to the navigator, so a hidden button with the same label
        // is passed over whether or not the window itself is on screen.
        if (button->text() == label && button->isVisibleTo(&navigator))
            return button;
    }
    return nullptr;
}

TEST_F(AppAccountTest, ASessionTheServiceRefusesIsToldWithTheWayBackIn)
{
    Engine engine{QString(), QStringList{}};
    AppRootOptions options = profile.rootOptions();
    options.loadTabs = [](AppServices &) { return TabsModel::load({}); };
    AppRoot root(AppHost{&engine.appMessenger(), nullptr, nullptr}, options);
    root.resize(1100, 760);
    root.show();
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    AppServices &s = *root.services();
    ASSERT_TRUE(s.auth->isSignedIn());
    // Shows that the notice is not there beforehand, so its later appearance comes from the
    // refusal.
    EXPECT_NE(root.navigator()->noticeText(), vx::tr(u"登录已失效，请重新登录"));

    // The refusal begins only after a good start, so it meets a session that was signed in. The
    // refresh is run to its end, which lets the sign-in state be checked directly, while the
    // notice is waited for.
    routes.script.account = test::AuthFault::unauthorized;
    runTask(s.auth->refreshAccount());
    EXPECT_FALSE(s.auth->isSignedIn());
    ASSERT_TRUE(waitUntil([&] { return root.navigator()->noticeText() == vx::tr(u"登录已失效，请重新登录"); }));
    EXPECT_NE(noticeButton(*root.navigator(), UiText::signIn()), nullptr);
}

TEST_F(AppAccountTest, ASessionRefusedWhileStartingIsToldOnceTheWindowIsUp)
{
    // Here the refusal is in place before the root is created, so it falls within start itself.
    routes.script.account = test::AuthFault::unauthorized;
    Engine engine{QString(), QStringList{}};
    AppRootOptions options = profile.rootOptions();
    options.loadTabs = [](AppServices &) { return TabsModel::load({}); };
    AppRoot root(AppHost{&engine.appMessenger(), nullptr, nullptr}, options);
    root.resize(1100, 760);
    root.show();
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    EXPECT_FALSE(root.services()->auth->isSignedIn());
    // Checked without waiting: the notice has to be up by the time the shell stage is reached.
    EXPECT_EQ(root.navigator()->noticeText(), vx::tr(u"登录已失效，请重新登录"));
    EXPECT_NE(noticeButton(*root.navigator(), UiText::signIn()), nullptr);
}

TEST_F(AppAccountTest, OnlyAPackagedInstallHasAReviewPrompt)
{
    {
        // Created before the identity is replaced, and gone at the end of this block, before the
        // second services open the same profile.
        auto services = runTask(AppServices::create(AppHost{}, profile.options()));
        EXPECT_EQ(services->reviewPrompt, nullptr);
    }
    BinaryMessenger host;
    BinaryMessenger app;
    BinaryMessenger::link(host, app);
    MethodChannel review(host, QString::fromLatin1(kReviewChannel));
    int asked = 0;
    // Plays the host's side. Calls of any method are counted, but only the expected one gets
    // "no_package" as its answer.
    review.setMethodCallHandler([&](const MethodCall &call, MethodReply reply) {
        ++asked;
        reply.success(call.method == QLatin1String(kReviewRequestMethod) ? u"no_package"_qs : u"?"_qs);
    });
    auto previous = setPackageIdentity(std::make_shared<Packaged>());
    auto services = runTask(AppServices::create(AppHost{&app, nullptr, nullptr}, profile.options()));
    // Restored before the first assertion, so a failing one cannot leave the fake identity to
    // later tests. The prompt must exist all the same, as it was decided during creation.
    setPackageIdentity(previous);
    ASSERT_NE(services->reviewPrompt, nullptr);
    // The observer chain hands playback reports to the prompt.
    services->track(u"app_playback"_qs, {{u"source"_qs, u"local"_qs},
                                        {u"trigger"_qs, u"end"_qs},
                                        {u"translated"_qs, true},
                                        {u"translatedSeconds"_qs, 300}});
    // The ask is noted within the track call, whereas the host's handler is reached later, so only
    // the count of calls is waited for.
    EXPECT_EQ(services->reviewPrompt->askTimes().size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return asked == 1; }));
}

} // namespace
} // namespace vx
