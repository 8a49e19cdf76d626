// A player screen over real stores in a private folder, with fake sign-in, recording reports, a
// recording session factory and timers the test beats by hand.
#pragma once

#include "base/qt_http_client.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_progress.h"
#include "src/store/app_settings.h"
#include "src/store/library.h"
#include "src/store/preferences_store.h"
#include "src/translate/route_gate.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/player/player_caption_services.h"
#include "src/ui/player/player_view.h"
#include "src/ui/player/subtitle_export_controls.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"
#include "tests/ui/player/fake_desktop_window.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace vx::test {

class FakeAuth final : public PlayerAuth {
public:
    std::optional<QString> token() const override { return _token; }
    ValueNotifier<int64_t> &sessionCounter() override { return _counter; }
    void refreshAccount() override
    {
        ++refreshes;
        // The service's answer comes later, as the application's refresh is a request.
        if (refuseSession)
            QMetaObject::invokeMethod(
                this, [this] { signOut(); }, Qt::QueuedConnection);
    }
    bool signInInProgress() const override { return _signingIn; }
    QCoro::Task<SignInOutcome> signInToTranslate() override
    {
        ++signIns;
        if (holdSignIn) {
            // The browser's part of the sign-in, under way until released.
            _signingIn = true;
            notifyChanged();
            co_await qCoro(&signInReleased, &ChangeNotifier::changed);
            _signingIn = false;
        }
        if (signInSucceeds)
            signIn();
        else
            notifyChanged();
        co_return signInSucceeds ? SignInOutcome::signedIn : SignInOutcome::failed;
    }

    void signIn()
    {
        _token = QStringLiteral("token-1");
        _counter.setValue(_counter.value() + 1);
        notifyChanged();
    }
    void signOut()
    {
        _token.reset();
        _counter.setValue(_counter.value() + 1);
        notifyChanged();
    }

    bool signInSucceeds = true;
    // Sign-in stays under way until signInReleased changes.
    bool holdSignIn = false;
    ValueNotifier<int> signInReleased{0};
    // The next account refresh finds the session refused and signs out.
    bool refuseSession = false;
    int refreshes = 0;
    int signIns = 0;

private:
    std::optional<QString> _token;
    ValueNotifier<int64_t> _counter{0};
    bool _signingIn = false;
};

class RecordingReports final : public PlayerReports {
public:
    PlayerAttempt startAttempt(const QString &source, bool autoStart, const std::optional<QString> &mediaId) override
    {
        attempts.push_back({source, autoStart, mediaId});
        PlayerAttempt attempt = PlayerReports::startAttempt(source, autoStart, mediaId);
        attempt.abandon = [this](const QString &reason) { abandons.push_back(reason); };
        return attempt;
    }
    void loginResume(const QString &, const QString &outcome, std::optional<int64_t>) override
    {
        loginResumes.push_back(outcome);
    }
    // "action option", or the action alone without an option.
    void control(const QString &action, const PlayerAttempt *, const QString &,
                 const std::optional<QString> &option) override
    {
        controls.push_back(option ? action + u' ' + *option : action);
    }
    void track(const QString &name, const MetricProps &props) override { events.emplace_back(name, props); }

    struct Attempt {
        QString source;
        bool autoStart = false;
        std::optional<QString> mediaId;
    };
    std::vector<Attempt> attempts;
    std::vector<QString> abandons;
    std::vector<QString> loginResumes;
    std::vector<QString> controls;
    std::vector<std::pair<QString, MetricProps>> events;
};

class FakeTimer final : public ScreenTimer {
public:
    void start(std::chrono::milliseconds interval, std::function<void()> beat) override
    {
        this->interval = interval;
        _beat = std::move(beat);
        _active = true;
    }
    void stop() override { _active = false; }
    bool isActive() const override { return _active; }
    void fire()
    {
        if (_active && _beat)
            _beat();
    }
    std::chrono::milliseconds interval{0};

private:
    std::function<void()> _beat;
    bool _active = false;
};

struct ScreenRig {
    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> preferences
        = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
    AppSettings settings{preferences, [] { return QStringList{QStringLiteral("en-US")}; }};
    std::unique_ptr<Library> library = Library::loadFrom(dir.filePath(QStringLiteral("library.json")));
    Metrics metrics;
    FakeAuth auth;
    RecordingReports reports;
    std::shared_ptr<AudioExtractor> extractor
        = AudioExtractor::create(dir.filePath(QStringLiteral("scratch")), nullptr, nullptr);
    RouteGate routeGate;
    PlaybackAudioGate audioGate;
    std::vector<TranslationSessionInputs> sessions;
    std::vector<FakeTimer *> timers; // owned by the screen
    std::vector<QString> marks;
    std::vector<std::pair<QString, MetricProps>> markProps;
    int apiCalls = 0;
    // Where the service client goes; nothing listens at the default address.
    QUrl serviceUrl{QStringLiteral("http://127.0.0.1:9")};
    nlohmann::json policyOverride = nlohmann::json::object();
    bool fakeTimers = true;
    Clock *clock = nullptr; // the system clock when none
    DesktopWindowHost *window = nullptr; // the application's desktop window when none
    NoticeHost *notices = nullptr; // no notices with an action when none
    std::vector<QString> notified; // the short notices the screen asked for

    ScreenRig()
    {
        // The extractor writes the audio it cuts into this folder, which the application makes
        // at start-up; without it every extraction fails.
        QDir().mkpath(dir.filePath(QStringLiteral("scratch")));
        metrics.setEventHook([this](const QString &name, const MetricProps &props) {
            marks.push_back(name);
            markProps.emplace_back(name, props);
        });
    }

    // A closed screen's translation ends its extraction on its own time, and the extraction then
    // reads the clock its session was given; the test's clock goes with the test (declare it before
    // the rig), so the rig waits until nothing holds its extractor but itself: no session and no
    // extraction is left to wake in the next test.
    ~ScreenRig()
    {
        sessions.clear();
        EXPECT_TRUE(waitUntil([this] { return extractor.use_count() == 1; }))
            << "a session or an extraction still runs as the test ends";
    }
    ScreenRig(const ScreenRig &) = delete;
    ScreenRig &operator=(const ScreenRig &) = delete;

    PlayerScreenServices services()
    {
        PlayerScreenServices s;
        s.settings = &settings;
        s.preferences = preferences;
        s.library = library.get();
        s.metrics = &metrics;
        s.extractor = extractor;
        s.auth = &auth;
        s.reports = &reports;
        s.clock = clock;
        s.window = window;
        s.notices = notices;
        s.notify = [this](const QString &text) { notified.push_back(text); };
        s.routeGate = &routeGate;
        s.audioGate = &audioGate;
        s.policy = [this] {
            nlohmann::json document = {{"runtime", {{"app", policyOverride}}}};
            return RuntimePolicy(document);
        };
        s.api = [this]() -> std::optional<VxApiClient> {
            ++apiCalls;
            // By default nothing listens there: every lookup fails at once as a network error.
            return VxApiClient(serviceUrl, {}, std::make_shared<QtHttpClient>(), RuntimePolicy(),
                               auth.token().value_or(QString()));
        };
        s.createSession = [this](TranslationSessionInputs inputs) {
            sessions.push_back(inputs);
            return TranslationSession::create(std::move(inputs));
        };
        if (fakeTimers) {
            s.makeTimer = [this]() -> std::unique_ptr<ScreenTimer> {
                auto timer = std::make_unique<FakeTimer>();
                timers.push_back(timer.get());
                return timer;
            };
        }
        return s;
    }

    // Caption services whose export reaches this rig's service as its signed-in account.
    std::shared_ptr<PlayerCaptionServices> exportingCaptions(Clock &exportClock)
    {
        SubtitleExportServices exporting;
        exporting.settings = &settings;
        exporting.serviceBase = [this] { return serviceUrl; };
        exporting.token = [this] { return auth.token(); };
        exporting.sessionCounter = &auth.sessionCounter();
        exporting.clock = &exportClock;
        auto captions = std::make_shared<PlayerCaptionServices>();
        captions->exportServices = exporting;
        return captions;
    }

    std::unique_ptr<PlayerView> open(const QString &path, bool waitForOpen = true)
    {
        PlayerViewOptions options;
        options.softwareVideo = true;
        options.audioOutput = QStringLiteral("null");
        auto view = std::make_unique<PlayerView>(services(), PlaybackSource::localFile(path), options);
        view->resize(320, 180);
        view->show();
        if (waitForOpen) {
            EXPECT_TRUE(
                waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
        }
        return view;
    }

    bool marked(const QString &name) const { return std::find(marks.begin(), marks.end(), name) != marks.end(); }
    std::optional<QVariant> markProp(const QString &name, const QString &key) const
    {
        for (const auto &[mark, props] : markProps) {
            if (mark != name)
                continue;
            for (const auto &[k, v] : props) {
                if (k == key)
                    return v;
            }
        }
        return std::nullopt;
    }
};

// Deletes a screen and waits until its player and file are let go of.
inline void closeScreen(std::unique_ptr<PlayerView> &view)
{
    view.reset();
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
}

// A player screen of the speech clip at home in `navigator` of `size`, with the software picture
// and no sound.
inline PlayerView *openSpeechScreen(Navigator &navigator, PlayerScreenServices services, QSize size = {1280, 800})
{
    navigator.resize(size);
    PlayerViewOptions options;
    options.softwareVideo = true;
    options.audioOutput = QStringLiteral("null");
    auto *view = new PlayerView(std::move(services),
                                PlaybackSource::localFile(fixturePath(QStringLiteral("speech.mp4"))), options);
    navigator.setHome(view);
    navigator.show();
    return view;
}

} // namespace vx::test
