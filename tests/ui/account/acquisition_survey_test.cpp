// The survey sheet against the fake service: choosing saves at once, Save sends the details,
// Skip skips; how a dismissal settles (skip for "after_cue" only, nothing after a saved choice);
// failures become the status line and a "failed" event.
#include "src/ui/account/acquisition_survey.h"

#include "src/i18n/tr.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "tests/auth/auth_test_harness.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace vx {
namespace {

using test::AuthHarness;
using test::FakeReply;
using test::runTask;
using test::waitUntil;

// Opens the survey sheet over a real navigator and plays the user on its controls, while the fake
// service records what is sent. Survey signs in first, then open() starts the sheet's coroutine,
// whose result lands in answer once the sheet has settled. Tests compare two records: the request
// bodies that reached kPath and the steps of the reported events. Requests and answers arrive
// through the event loop, so the tests wait for a state before they read it.
const QString kPath = QString::fromLatin1(kAcquisitionPath);

// Sets the interface locale for one test and restores the previous one on destruction, even when
// an ASSERT returns early. Tests that compare Chinese text create it before Survey, so the sheet
// is built in that language.
class UiLanguageScope {
public:
    explicit UiLanguageScope(const char *code) : _previous(currentUiLocale()) { setUiLocale(QString::fromLatin1(code), {}); }
    ~UiLanguageScope() { setUiLocale(_previous, {}); }

private:
    QString _previous;
};

// Turns the survey's bool into something a test can poll: *out stays empty until the task
// finishes. The pointer is written after a suspension, so its target has to outlive the task.
QCoro::Task<void> collect(QCoro::Task<bool> task, std::optional<bool> *out)
{
    *out = co_await std::move(task);
}

// A signed-in account, a visible home and a record of events, built anew for each test. The event
// callback captures this and the coroutine holds the address of answer, so a Survey must stay
// where it is while the sheet is open.
struct Survey {
    AuthHarness h;
    AuthService *auth = nullptr;
    Navigator navigator;
    QWidget *home = new QWidget;
    std::shared_ptr<AcquisitionApi> api;
    std::vector<std::pair<QString, MetricProps>> events;
    std::optional<bool> answer;
    std::optional<QCoro::Task<void>> running;

    Survey()
    {
        applyTheme(brandTheme(Brightness::dark));
        auth = &h.make();
        // The script and the stored token have to be in place before load(), which fetches the
        // account with them. This account has given no answer yet and is still due the prompt.
        h.routes->script.acquisition = R"({"source":null,"promptPending":true})";
        h.store->entries[h.key()] = h.routes->issueToken();
        runTask(auth->load());
        // As long as the tests wait: a loaded machine can hold the fake service's answer past a
        // real client's few seconds, and a request that times out here leaves the sheet open.
        api = std::make_shared<AcquisitionApi>(*auth, test::kTestWaitDeadline);
        navigator.resize(900, 700);
        navigator.setHome(home);
        // The home is on screen before open() is called; for a widget that is neither shown nor
        // inside a navigator the survey just answers false, as the last test checks.
        navigator.show();
    }
    void open(const char *trigger, std::optional<AcquisitionState> state = std::nullopt)
    {
        // The task is kept in running while the test goes on, since awaiting it here would block
        // until the sheet closes.
        running.emplace(collect(showAcquisitionSurvey(QPointer<QWidget>(home), api, state,
                                                      [this](const QString &name, const MetricProps &props) {
                                                          events.emplace_back(name, props);
                                                      },
                                                      QString::fromLatin1(trigger)),
                                &answer));
        ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
    }
    AcquisitionSurveySheet *sheet() const { return navigator.findChild<AcquisitionSurveySheet *>(); }
    template<typename T = QPushButton>
    T *control(const char *name) const
    {
        // Null once the sheet is gone, so look a control up while the sheet is still open.
        return sheet() ? sheet()->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    }
    // Closes the route itself rather than pressing a button, which is how a dismissal differs from
    // Skip or Not now. It returns after the coroutine has answered, but a skip request may still
    // be on its way then.
    void dismiss()
    {
        ASSERT_EQ(navigator.modalRoutes().size(), 1u);
        navigator.modalRoutes().front()->close();
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    }
    void shot(const char *name)
    {
        const QByteArray dir = qgetenv("VX_SHOT_DIR");
        if (dir.isEmpty())
            return;
        // Lets pending layout and paint work finish before the grab. The directory must already
        // exist, since saving a pixmap does not create it.
        QApplication::processEvents();
        navigator.grab().save(QString::fromLocal8Bit(dir) + u'/' + QString::fromLatin1(name) + u".png"_qs);
    }
    QStringList steps() const
    {
        QStringList out;
        // Takes the step by position: the first property of an event has to be its step.
        for (const auto &[name, props] : events)
            out << props.front().second.toString();
        return out;
    }
    // Bodies of the requests the service received on the survey path, including those it answered
    // with a failure.
    std::vector<QByteArray> bodies() const
    {
        std::vector<QByteArray> out;
        for (const auto &request : h.service.requestsTo(kPath))
            out.push_back(request.body);
        return out;
    }
};

TEST(AcquisitionSurvey, DismissingAfterACueSendsASkipAndFromTheAccountOnlyTheEvent)
{
    {
        Survey s;
        s.open("after_cue");
        EXPECT_TRUE(s.control("acquisition-skip")->isVisibleTo(s.sheet()));
        EXPECT_FALSE(s.control("acquisition-close")->isVisibleTo(s.sheet()));
        EXPECT_FALSE(s.control("acquisition-save")->isVisibleTo(s.sheet()));
        s.dismiss();
        // True although nothing was chosen: the answer says that the sheet was shown, not that
        // something was saved.
        EXPECT_EQ(*s.answer, true);
        ASSERT_TRUE(waitUntil([&] { return s.bodies().size() == 1u; }));
        EXPECT_EQ(s.bodies()[0], R"({"action":"skip"})");
        EXPECT_EQ(s.steps(), (QStringList{u"shown"_qs, u"dismissed"_qs}));
    }
    {
        Survey s;
        s.open("account");
        EXPECT_TRUE(s.control("acquisition-close")->isVisibleTo(s.sheet()));
        EXPECT_FALSE(s.control("acquisition-skip")->isVisibleTo(s.sheet()));
        s.dismiss();
        // The condition never holds, so this just runs the event loop for 200 ms, giving a request
        // that should not be sent the time to show up. Checking at once would pass even if one
        // were about to leave.
        test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_TRUE(s.bodies().empty());
        EXPECT_EQ(s.steps(), (QStringList{u"shown"_qs, u"dismissed"_qs}));
    }
}

TEST(AcquisitionSurvey, AChosenAnswerIsSavedAtOnceAndADismissalAfterItSendsNothing)
{
    UiLanguageScope chinese("zh-CN");
    Survey s;
    s.open("after_cue");
    s.shot("survey-open");
    // Typed before a chip is chosen, to show that the immediate save carries the text already in
    // the field.
    s.control<QLineEdit>("acquisition-wanted")->setText(u"dramas"_qs);
    s.control("acquisition-reddit")->click();
    // Both conditions matter: savedHere() tells that a choice was stored, busy() that no request
    // is still running.
    ASSERT_TRUE(waitUntil([&] { return s.sheet()->savedHere() && !s.sheet()->busy(); }));
    s.shot("survey-chosen");
    EXPECT_EQ(s.sheet()->chosen(), u"reddit"_qs);
    EXPECT_TRUE(s.control("acquisition-reddit")->text().startsWith(QStringLiteral("✓")));
    EXPECT_EQ(s.bodies().back(), R"({"action":"save","source":"reddit","detail":"","wanted":"dramas"})");
    // The follow-up question of the chosen answer, with its hint; Not now and Save replace Skip.
    auto *detail = s.control<QLineEdit>("acquisition-detail");
    EXPECT_TRUE(detail->isVisibleTo(s.sheet()));
    EXPECT_EQ(detail->placeholderText(), QString::fromUtf8("比如 r/CDrama"));
    EXPECT_TRUE(s.control("acquisition-done")->isVisibleTo(s.sheet()));
    EXPECT_FALSE(s.control("acquisition-skip")->isVisibleTo(s.sheet()));
    // The same chip again does nothing.
    s.control("acquisition-reddit")->click();
    // Time for a second save to arrive, if the repeated click had started one.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(s.bodies().size(), 1u);
    s.dismiss();
    test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(s.bodies().size(), 1u);
    // No "dismissed" after "saved": once a choice is stored, closing the sheet is not reported as
    // a dismissal.
    EXPECT_EQ(s.steps(), (QStringList{u"shown"_qs, u"saved"_qs}));
}

TEST(AcquisitionSurvey, SaveSendsTheDetailsAndThanksTheUser)
{
    UiLanguageScope chinese("zh-CN");
    Survey s;
    s.open("account");
    s.control("acquisition-youtube")->click();
    ASSERT_TRUE(waitUntil([&] { return s.sheet()->savedHere() && !s.sheet()->busy(); }));
    s.control<QLineEdit>("acquisition-detail")->setText(u"Drama Corner"_qs);
    // 60 + 1 + 69 = 130 characters go in. The body expected below has 60 letters, a space in place
    // of the line break and 59 more, so the text is cut at 120.
    s.control<QLineEdit>("acquisition-wanted")->setText(QString(60, QLatin1Char('a')) + u'\n' + QString(69, QLatin1Char('b')));
    s.control("acquisition-save")->click();
    ASSERT_TRUE(waitUntil([&] { return s.answer.has_value(); }));
    EXPECT_EQ(s.bodies().back(), R"({"action":"save","source":"youtube","detail":"Drama Corner","wanted":")"
                                     + QByteArray(60, 'a') + ' ' + QByteArray(59, 'b') + R"("})");
    // The chip's own save reports "saved" and the Save button "detail_saved", so one visit yields
    // both.
    EXPECT_EQ(s.steps(), (QStringList{u"shown"_qs, u"saved"_qs, u"detail_saved"_qs}));
    EXPECT_EQ(s.navigator.noticeText(), QString::fromUtf8("已保存，谢谢"));
}

TEST(AcquisitionSurvey, AFriendHasNoQuestionAndItsDetailStaysEmpty)
{
    Survey s;
    // Opened with a stored answer, the sheet starts with that chip chosen and the wanted text
    // filled in. "friend" has no follow-up question, so the old detail is sent back empty while
    // "wanted" is kept.
    s.open("account", AcquisitionState{u"friend"_qs, u"old detail"_qs, u"wanted"_qs, false});
    EXPECT_EQ(s.sheet()->chosen(), u"friend"_qs);
    EXPECT_FALSE(s.control<QLineEdit>("acquisition-detail")->isVisibleTo(s.sheet()));
    s.control("acquisition-save")->click();
    ASSERT_TRUE(waitUntil([&] { return s.answer.has_value(); }));
    EXPECT_EQ(s.bodies().back(), R"({"action":"save","source":"friend","detail":"","wanted":"wanted"})");
}

TEST(AcquisitionSurvey, AFailedChoiceShowsWhyAndLeavesTheChipUnselected)
{
    UiLanguageScope chinese("zh-CN");
    Survey s;
    s.open("after_cue");
    // Queued for the next POST to this path, so the choice below gets the 503.
    s.h.service.enqueue("POST", kPath, FakeReply::json(503, "{}"));
    s.control("acquisition-tiktok")->click();
    ASSERT_TRUE(waitUntil([&] { return !s.sheet()->busy() && !s.sheet()->statusText().isEmpty(); }));
    EXPECT_EQ(s.sheet()->statusText(), QString::fromUtf8("没能保存，请稍后重试。"));
    s.shot("survey-failed");
    EXPECT_FALSE(s.sheet()->chosen());
    EXPECT_FALSE(s.control("acquisition-tiktok")->text().startsWith(QStringLiteral("✓")));
    // The event carries the class of the failure as its code and the exact status beside it.
    EXPECT_EQ(s.events.back().second, (MetricProps{{u"step"_qs, u"failed"_qs},
                                                   {u"trigger"_qs, u"after_cue"_qs},
                                                   {u"action"_qs, u"save"_qs},
                                                   {u"code"_qs, u"http_5xx"_qs},
                                                   {u"status"_qs, 503}}));
    // Unreachable: the connection text.
    FakeReply dropped = FakeReply::json(200, R"({"ok":true})");
    // The connection drops before a single byte of the answer, so the client sees no status,
    // although the service has recorded the request.
    dropped.dropAfterBytes = 0;
    s.h.service.enqueue("POST", kPath, dropped);
    s.control("acquisition-x")->click();
    // Waits for a word of the connection text, because a status line that is merely not empty
    // could still be the earlier failure's.
    ASSERT_TRUE(waitUntil([&] { return !s.sheet()->busy() && s.sheet()->statusText().contains(u"Veltrano"_qs); }));
    EXPECT_EQ(s.sheet()->statusText(), QString::fromUtf8("连不上 Veltrano，请检查网络连接后重试。"));
    // Nothing was saved: a dismissal still counts and, after a cue, skips.
    s.dismiss();
    // Three bodies: the two failed saves, which did reach the service, and then the skip.
    ASSERT_TRUE(waitUntil([&] { return s.bodies().size() == 3u; }));
    EXPECT_EQ(s.bodies().back(), R"({"action":"skip"})");
}

TEST(AcquisitionSurvey, SkipClosesTheSheet)
{
    Survey s;
    s.open("after_cue");
    s.control("acquisition-skip")->click();
    ASSERT_TRUE(waitUntil([&] { return s.answer.has_value(); }));
    // The whole list is compared, so the button's skip and the closing that follows must not send
    // one each. The steps likewise end in "skipped" with no "dismissed".
    EXPECT_EQ(s.bodies(), std::vector<QByteArray>{R"({"action":"skip"})"});
    EXPECT_EQ(s.steps(), (QStringList{u"shown"_qs, u"skipped"_qs}));
}

TEST(AcquisitionSurvey, AScreenThatIsGoneAnswersFalse)
{
    AuthHarness h;
    AuthService &auth = h.make();
    auto api = std::make_shared<AcquisitionApi>(auth);
    // Never shown and in no navigator, so there is nowhere to put a sheet. The null pointer below
    // stands for a screen destroyed before the survey could open.
    QWidget hidden;
    EXPECT_FALSE(runTask(showAcquisitionSurvey(QPointer<QWidget>(&hidden), api, std::nullopt, {}, u"account"_qs)));
    EXPECT_FALSE(runTask(showAcquisitionSurvey(QPointer<QWidget>(), api, std::nullopt, {}, u"account"_qs)));
}

} // namespace
} // namespace vx
