// The release gate, the manual update check and the maintenance and failure-update notices,
// over a real release configuration service that reads scripted documents from the fake
// configuration endpoint.
#include "src/ui/shell/maintenance_gate.h"
#include "src/ui/shell/release_gate.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "protocol/client_headers.h"
#include "src/i18n/tr.h"
#include "src/release/release_service.h"
#include "src/store/preferences_store.h"
#include "src/telemetry/analytics.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "tests/captions/qstring_print.h"
#include "tests/release/fake_config_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recorded_events.h"
#include "tests/support/run_task.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::SilentHttpClient;
using test::waitUntil;
using Event = test::RecordedEvent;

// The argument is the inside of the app object without its braces, so several fragments can be
// joined with a comma and still give one document. kUpToDate, for example, becomes
// {"configVersion": 3, "app": {"windows": {...}}}.
QByteArray rootDocument(const QString &app)
{
    return QStringLiteral(R"({"configVersion": 3, "app": {%1}})").arg(app).toUtf8();
}

// Optional for the default app version 1.5.0: latest 2.1.0 is above it, while min 1.0.0 is below
// it. Raising min above 1.5.0 would change the case that the tests using this fragment rely on.
const QString kOptional = QStringLiteral(R"("windows": {"latest": "2.1.0", "url": "https://download.example/v.exe", "min": "1.0.0"},
    "notes": {"de": "Schneller", "en": "Faster captions"})");
// Latest equals the default version of makeService, so a check against this fragment finds nothing
// to offer.
const QString kUpToDate = QStringLiteral(R"("windows": {"latest": "1.5.0", "url": "https://download.example/v.exe"})");
// The first entry has no display field and is remembered across runs once shown. The second asks
// for "always", which still means once within a single run.
const QString kTwoAnnouncements = QStringLiteral(R"("announcements": [
      {"id": "once", "text": {"en": "Once only"}, "platforms": ["windows"]},
      {"id": "again", "text": {"en": "Every time"}, "platforms": ["windows"], "display": "always",
       "actionUrl": "https://site.example/news"}])");

// A test calls serve, then makeService, then startGate. The services struct carries raw pointers
// to objects the fixture owns, so they have to outlive whatever the navigator holds.
class ReleaseGateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        applyTheme(brandTheme(Brightness::dark));
        setUiLocale(QStringLiteral("en"), QStringLiteral("en"));
        prefs = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
        AnalyticsConfig config;
        config.endpoint.origin = QUrl(QStringLiteral("http://127.0.0.1:9"));
        analytics = std::make_unique<Analytics>(config, clock, std::make_shared<SilentHttpClient>());
        // Events are kept in the order they are reported. names(), count() and the checks on
        // events.back() all read this one vector.
        analytics->setObserver([this](const QString &name, const MetricProps &props) {
            events.push_back({name, props});
        });
        fixes = std::make_unique<FailureFixes>(clock);
        navigator.resize(900, 600);
    }

    // The same key is what the tests look for in config.asked(). Calling this again in mid-test
    // replaces the document that later refreshes read.
    void serve(const QString &app) { config.serve(QStringLiteral("16"), rootDocument(app)); }

    // Needs the prefs, analytics and fixes made in SetUp, and has to run before a gate is built
    // from services. Without an http argument the requests go through a real Qt client to the fake
    // endpoint; a test that wants to watch the requests passes its own client.
    void makeService(const QString &version = QStringLiteral("1.5.0"), std::shared_ptr<HttpClient> http = nullptr)
    {
        ReleaseServiceInputs inputs;
        inputs.configUrl = config.configUrl();
        inputs.headers = clientHeaders(version);
        inputs.appVersion = version;
        releases = std::make_unique<ReleaseService>(
            inputs, prefs, http ? http : std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()),
            clock);
        services.releases = releases.get();
        services.analytics = analytics.get();
        services.preferences = prefs.get();
        services.failureFixes = fixes.get();
        services.clock = &clock;
        services.appVersion = version;
        services.site = QUrl(QStringLiteral("https://site.example"));
        // Links are recorded instead of opened, so a test can compare the exact address.
        services.openExternal = [this](const QString &url) { opened << url; };
        // The observer is kept so that a test can play the platform and call foreground(true) or
        // foreground(false) itself. There is one slot: a second registration would replace the
        // first, and the returned function empties it.
        services.observeForeground = [this](ForegroundObserver observer) {
            foreground = std::move(observer);
            return std::function<void()>([this] { foreground = nullptr; });
        };
    }

    ReleaseGate *startGate()
    {
        auto *gate = new ReleaseGate(services, new QLabel(QStringLiteral("shell")));
        navigator.setHome(gate);
        navigator.show();
        return gate;
    }

    // The text of the open dialog on top, or empty.
    QString topDialogText() const
    {
        // The last route is the newest dialog. Label texts are joined with a bar, so comparing
        // with == also proves that the dialog has no other label, while dialogs with several
        // labels are checked with contains().
        const auto routes = navigator.modalRoutes();
        if (routes.empty())
            return {};
        QStringList texts;
        for (QLabel *label : routes.back()->findChildren<QLabel *>())
            texts << label->text();
        return texts.join(QLatin1Char('|'));
    }
    // Acts on the newest dialog alone. It gives false when no dialog is open or no button has that
    // text, so it can serve as a waitUntil condition that retries until the button exists.
    bool press(const QString &label)
    {
        const auto routes = navigator.modalRoutes();
        if (routes.empty())
            return false;
        for (QAbstractButton *button : routes.back()->findChildren<QAbstractButton *>()) {
            if (button->text() == label) {
                // Returning right after the click matters: the click may close the dialog, and the
                // remaining button pointers in the list are then not touched.
                button->click();
                return true;
            }
        }
        return false;
    }
    int openDialogs() const { return int(navigator.modalRoutes().size()); }
    // Each entry is the event name, a slash and the action property, or the required property when
    // there is no action. A required of false gives "update_notice_shown/false"; an event with
    // neither ends in the bare slash, as in "update_notice_ignored/".
    QStringList names(const char *prefix = "") const
    {
        QStringList out;
        for (const Event &e : events) {
            if (e.name.startsWith(QLatin1String(prefix)))
                out << (e.name + u'/' + (e["action"].isValid() ? e["action"].toString() : e["required"].toString()));
        }
        return out;
    }
    // Compares the whole name, unlike names(), which takes a prefix.
    int count(const char *name) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const Event &e) { return e.name == name; }));
    }

    QTemporaryDir dir;
    test::FakeConfigService config;
    test::FakeClock clock;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<Analytics> analytics;
    std::unique_ptr<FailureFixes> fixes;
    std::unique_ptr<ReleaseService> releases;
    ShellServices services;
    std::vector<Event> events;
    QStringList opened;
    ForegroundObserver foreground;
    // Last: the gate it holds lets go of the members above when it goes.
    Navigator navigator;
};

TEST_F(ReleaseGateTest, OptionalUpdateFirstThenAnnouncementsInOrderOncePerRun)
{
    serve(kOptional + u',' + kTwoAnnouncements);
    makeService();
    startGate();
    ASSERT_TRUE(waitUntil([&] { return topDialogText().contains(QLatin1String("Version 2.1.0 is available")); }));
    EXPECT_TRUE(topDialogText().contains(QLatin1String("Faster captions")));
    ASSERT_TRUE(press(QStringLiteral("Later")));

    // The next dialog may not be open yet when press returns, hence a wait between the steps.
    ASSERT_TRUE(waitUntil([&] { return topDialogText() == QLatin1String("Once only"); }));
    // A once-only announcement is stored before its dialog shows.
    EXPECT_EQ(prefs->getStringList(QString::fromLatin1(releasekeys::kSeenAnnouncements)), QStringList{"once"});
    ASSERT_TRUE(press(QStringLiteral("Got it")));
    ASSERT_TRUE(waitUntil([&] { return topDialogText() == QLatin1String("Every time"); }));
    ASSERT_TRUE(press(QStringLiteral("View")));
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QStringList{"https://site.example/news"});
    // The two calls group the events by prefix, so this list proves the order within each group.
    // That the update comes before the announcements is proved by the dialog waits above.
    EXPECT_EQ(names("update_notice") + names("app_announcement"),
              (QStringList{"update_notice_shown/false", "update_notice_ignored/", "app_announcement/shown",
                           "app_announcement/dismiss", "app_announcement/shown", "app_announcement/click"}));

    // Another notification: the repeated announcement was shown this run and is skipped.
    Q_EMIT releases->changed();
    // Lets queued work run first; otherwise a dialog about to open would be missed and the check
    // below would pass for the wrong reason.
    QCoreApplication::processEvents();
    EXPECT_EQ(openDialogs(), 0);
}

TEST_F(ReleaseGateTest, OptionalUpdateNowOpensTheMarkedDownloadPage)
{
    serve(kOptional);
    makeService();
    startGate();
    // The press itself is the condition, so it is tried again until the dialog is there, and it
    // stops after the first successful click.
    ASSERT_TRUE(waitUntil([&] { return press(QStringLiteral("Update now")); }));
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    // The address is the url of the served document, with nothing added to it. Compare the site
    // fallback on the forced page, which carries a utm_source parameter.
    EXPECT_EQ(opened, QStringList{"https://download.example/v.exe"});
    EXPECT_EQ(names("update_notice"), (QStringList{"update_notice_shown/false", "update_notice_download_click/false"}));
}

TEST_F(ReleaseGateTest, ARefusalClosesWhatIsOpenAndShowsTheForcedPageOnce)
{
    serve(kOptional);
    makeService();
    ReleaseGate *gate = startGate();
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 1; }));
    auto *sheetContent = new QLabel(QStringLiteral("a sheet"));
    // A sheet is a modal route too, so it counts in openDialogs() next to the update dialog. This
    // gives the refusal two different kinds of route to close.
    openAdaptiveSheet(navigator, sheetContent, std::nullopt);
    EXPECT_EQ(openDialogs(), 2);

    releases->upgradeRequired(std::nullopt); // the service refused this version, naming none
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
    EXPECT_TRUE(gate->showsForcedPage());
    // A further change while the forced page is up must not report the notice a second time; the
    // exact list below would then hold an extra "update_notice_shown/true".
    Q_EMIT releases->changed();
    QCoreApplication::processEvents();
    // The optional one, then the required one once; the optional dialog closed from outside
    // counts as ignored.
    EXPECT_EQ(names("update_notice"), (QStringList{"update_notice_shown/false", "update_notice_shown/true",
                                                   "update_notice_ignored/"}));
    // The latest release stands in for the version the service did not name.
    auto *page = gate->findChild<ForcedUpdatePage *>();
    ASSERT_TRUE(page);
    // The text names latest, 2.1.0, and not the min of 1.0.0, which would be lower than the
    // version being refused.
    EXPECT_EQ(page->detailText(), "Version 1.5.0 is no longer supported. Please update to 2.1.0 or later.");
}

TEST_F(ReleaseGateTest, TheForcedPageWithoutAnyTargetVersion)
{
    // No document is served, so neither the configuration nor the refusal supplies a version or a
    // download address. The page then has to fall back on both.
    makeService();
    ReleaseGate *gate = startGate();
    releases->upgradeRequired(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return gate->showsForcedPage(); }));
    auto *page = gate->findChild<ForcedUpdatePage *>();
    EXPECT_EQ(page->detailText(), "Version 1.5.0 is no longer supported. Please update to the latest version.");
    auto *button = page->findChild<QAbstractButton *>(QStringLiteral("forced-update-button"));
    ASSERT_TRUE(button);
    button->click();
    // Without a platform url the button leads to services.site with a source parameter. It is
    // checked straight after the click because the forced page opens the link within the click
    // itself.
    EXPECT_EQ(opened, QStringList{"https://site.example?utm_source=app_update"});
    EXPECT_EQ(events.back().name, "update_notice_download_click");
    EXPECT_EQ(events.back()["targetVersion"].toString(), "");
    EXPECT_TRUE(events.back()["required"].toBool());
}

TEST_F(ReleaseGateTest, ForegroundRefreshesAndTheAnalyticsHearTheLifeCycle)
{
    serve(kUpToDate);
    makeService();
    startGate();
    // Waits for the first request to reach the endpoint, so that the refresh below has one to
    // join.
    ASSERT_TRUE(waitUntil([&] { return config.asked().contains(QStringLiteral("16")); }));
    test::runTask(releases->refresh()); // joins the gate's first refresh until it is done
    ASSERT_TRUE(foreground);
    foreground(false);
    // Adding one lets zero pass: with the clock standing still, 0 + 1 is above 0, while a negative
    // value such as -1 would give 0 and fail.
    EXPECT_GT(analytics->awayMs() + 1, 0);
    clock.advance(3'600'000);
    // Forgets the first request, so the wait after the return to the foreground can be met by a
    // new one alone.
    config.clearAsked();
    foreground(true);
    ASSERT_TRUE(waitUntil([&] { return config.asked().contains(QStringLiteral("16")); }));
    // One hour of clock time passed between the two foreground calls. The value can still be read
    // after the return.
    EXPECT_EQ(analytics->awayMs(), 3'600'000);
}

// Counts the requests as they are made, and hands them on.
class CountingClient final : public HttpClient {
public:
    explicit CountingClient(std::shared_ptr<HttpClient> inner) : _inner(std::move(inner)) {}
    int sent = 0;
    // Not a coroutine itself: the count rises in the call, before the inner client is entered, and
    // the inner task is handed back as it is.
    QCoro::Task<HttpReply> send(HttpRequest request) override
    {
        ++sent;
        return _inner->send(std::move(request));
    }
    void close() override { _inner->close(); }

private:
    std::shared_ptr<HttpClient> _inner;
};

// The first check goes out once what was queued before the gate has run (at start, the launch
// file's opening): the first request brings up the network stack.
TEST_F(ReleaseGateTest, TheFirstCheckWaitsBehindWhatWasQueuedBeforeTheGate)
{
    serve(kUpToDate);
    auto counting = std::make_shared<CountingClient>(std::make_shared<QtHttpClient>());
    makeService(QStringLiteral("1.5.0"), counting);
    // Optional, so that a queued call that did not run can be told apart from one that ran and saw
    // zero requests.
    std::optional<int> sentWhenQueuedRan;
    // Queued before startGate, so it takes its turn ahead of what the gate queues. It stores the
    // count at that moment, since by the end of the test requests have gone out.
    QTimer::singleShot(0, &navigator, [&] { sentWhenQueuedRan = counting->sent; });
    startGate();
    ASSERT_TRUE(waitUntil([&] { return config.asked().contains(QStringLiteral("16")); }));
    ASSERT_TRUE(sentWhenQueuedRan.has_value());
    EXPECT_EQ(*sentWhenQueuedRan, 0);
    // The root went out once; the slices that follow it may already be on their way, as many as
    // the machine's pace let go before this look.
    EXPECT_GE(counting->sent, 1);
    EXPECT_EQ(config.asked().count(QStringLiteral("16")), 1);
    test::runTask(releases->refresh()); // joins the first check until it is done
}

TEST_F(ReleaseGateTest, ManualCheckOutcomes)
{
    makeService();
    // A plain widget takes the place of the gate, so the requests and dialogs here come from the
    // manual checks alone.
    navigator.setHome(new QWidget);
    navigator.show();

    config.fail(QStringLiteral("16"));
    test::runTask(checkForUpdate(&navigator, services));
    EXPECT_EQ(navigator.noticeText(), "Couldn't check for updates. Check your connection and try again");

    serve(kUpToDate);
    clock.advance(3'600'000); // past the back-off after the failure
    test::runTask(checkForUpdate(&navigator, services));
    EXPECT_EQ(navigator.noticeText(), "You're on the latest version");

    // An optional update shows its dialog without marking the prompt schedule; two checks at
    // once share one refresh.
    serve(kOptional);
    config.clearAsked();
    const auto promptBefore = releases->promptState();
    // Both checks start before the event loop turns, so the second finds the first one's refresh
    // under way. One request then serves both, yet each opens its own dialog. The clock was not
    // moved after the last success: a manual check asks again regardless.
    auto first = checkForUpdate(&navigator, services);
    auto second = checkForUpdate(&navigator, services);
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 2; }));
    EXPECT_EQ(config.asked().count(QStringLiteral("16")), 1);
    EXPECT_EQ(releases->promptState(), promptBefore);
    // Already false while both dialogs are still open, so the flag does not last until the user
    // answers.
    EXPECT_FALSE(releases->manualCheck());
    press(QStringLiteral("Later"));
    press(QStringLiteral("Later"));
    // Both tasks are run to their end before the locals that hold them go.
    test::runTask(std::move(first));
    test::runTask(std::move(second));
}

// ---------------------------------------------------------------- maintenance

TEST(MaintenanceTextTest, LinesByLanguageAndTime)
{
    const QDateTime eta(QDate(2026, 3, 14), QTime(9, 5), Qt::UTC);
    // With the end at 09:05, before is 09:04 and gives "Expected back"; after is 09:06 and gives
    // "Previously expected back" under an extra opening line.
    const QDateTime before = eta.addSecs(-60), after = eta.addSecs(60);
    struct Case {
        std::optional<QDateTime> eta;
        QDateTime now;
        const char *locale;
        const char *text;
    };
    // The cases also fix the edges: a time equal to the expected end already counts as overdue, a
    // missing end drops its paragraph, zh-TW gets the same Chinese text as zh-CN, and ja falls
    // back to English.
    const Case cases[] = {
        {eta, before, "en",
         "Translation and account services are temporarily unavailable.\n\nExpected back Mar 14, 2026 at 09:05 "
         "UTC.\n\nPlease try again later."},
        {eta, after, "ja",
         "Maintenance is continuing.\n\nTranslation and account services are temporarily unavailable.\n\n"
         "Previously expected back Mar 14, 2026 at 09:05 UTC.\n\nPlease try again later."},
        {std::nullopt, before, "zh-TW", "翻译与账户服务暂时不可用。\n\n请稍后重试。"},
        {eta, before, "zh-CN", "翻译与账户服务暂时不可用。\n\n预计恢复：2026年3月14日 09:05 UTC\n\n请稍后重试。"},
        {eta, eta, "zh-CN",
         "维护仍在继续。\n\n翻译与账户服务暂时不可用。\n\n原预计恢复：2026年3月14日 09:05 UTC\n\n请稍后重试。"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(maintenanceText(MaintenanceInfo{c.eta}, c.now, QString::fromLatin1(c.locale)),
                  QString::fromUtf8(c.text))
            << c.locale;
    }
    EXPECT_EQ(maintenanceTitle(QStringLiteral("zh-TW")), "维护中");
    EXPECT_EQ(maintenanceTitle(QStringLiteral("ja")), "Maintenance in progress");
}

TEST(MaintenanceGateTest, OneDialogPerExpectedEndAndNoneWithoutANavigator)
{
    applyTheme(brandTheme(Brightness::dark));
    // Declared before the navigator so that it is destroyed after it, and so outlives the gate
    // that holds a pointer to it.
    MaintenanceNotice notice;
    Navigator navigator;
    navigator.resize(800, 500);
    auto *gate = new MaintenanceGate(&notice, nullptr, new QWidget);
    navigator.setHome(gate);
    navigator.show();
    const QDateTime eta(QDate(2030, 1, 2), QTime(3, 4), Qt::UTC);

    notice.setValue(MaintenanceInfo{eta});
    QCoreApplication::processEvents();
    EXPECT_TRUE(navigator.modalRoutes().empty()); // no navigator yet
    // The notice set earlier is not lost: supplying the navigator is enough to bring up its
    // dialog, with no new value.
    gate->setNavigator(&navigator);
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().size() == 1; }));
    EXPECT_TRUE(gate->showing());

    // The same expected end again (a second refusal) while the dialog is open, and after it.
    notice.setValue(std::nullopt);
    notice.setValue(MaintenanceInfo{eta});
    navigator.modalRoutes().front()->close();
    ASSERT_TRUE(waitUntil([&] { return !gate->showing(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(navigator.modalRoutes().empty());

    // An hour later, 04:04 instead of 03:04, is a different end and earns a new dialog. The gate
    // then remembers two ends.
    notice.setValue(MaintenanceInfo{eta.addSecs(3600)});
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().size() == 1; }));
    EXPECT_EQ(gate->shownEtas().size(), 2);
}

// ---------------------------------------------------------------- failure update

TEST_F(ReleaseGateTest, FailureUpdateNoticeNamesTheLatestReleaseAndMarksTheFix)
{
    makeService();
    navigator.setHome(new QWidget);
    navigator.show();
    // The window flag picks the wording: true speaks of missing subtitles, false of the
    // translation error just hit. The code audio_timeout is carried into the events.
    const PendingFix windowFix{UpdateFix{QStringLiteral("audio_timeout"), QStringLiteral("2.0.0"), {}, {}}, true, {}, 0};

    // Without a platform release the version is empty.
    EXPECT_EQ(failureUpdateText(services, windowFix), QString::fromUtf8("Version\u00a0 fixes some missing subtitles"));
    serve(kOptional);
    ASSERT_TRUE(test::runTask(releases->refresh(std::chrono::milliseconds(0))));

    showFailureUpdate(nullptr, services, windowFix);
    // Nothing may be reported as shown when there was nowhere to show it.
    EXPECT_EQ(count("update_notice_shown"), 0); // no message area: offered again later

    showFailureUpdate(&navigator, services, windowFix);
    EXPECT_EQ(navigator.noticeText(), QString::fromUtf8("Version\u00a02.1.0 fixes some missing subtitles"));
    EXPECT_EQ(events.back()["trigger"].toString(), "failure");
    EXPECT_EQ(events.back()["code"].toString(), "audio_timeout");
    // A copy that differs in the flag alone, so the change of wording can come from nothing else.
    PendingFix prepFix = windowFix;
    prepFix.window = false;
    EXPECT_EQ(failureUpdateText(services, prepFix),
              QString::fromUtf8("Version\u00a02.1.0 fixes the translation error you just hit"));

    // Called directly, in place of a press on the notice. It reports the click with the fix's code
    // and opens the url of the served release.
    failureUpdateAction(services, windowFix);
    EXPECT_EQ(events.back().name, "update_notice_download_click");
    EXPECT_EQ(events.back()["code"].toString(), "audio_timeout");
    EXPECT_EQ(opened.back(), "https://download.example/v.exe");
}

} // namespace
} // namespace vx
