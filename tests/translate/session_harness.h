// What the live-session tests share: the fake service over real sockets, a client with a policy
// whose waits are small, the session's collaborators with recording telemetry, and a simulated
// playhead that ticks the session the way the player does.
#pragma once

#include "base/metrics.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "protocol/window_grid.h"
#include "src/audio/extract_progress.h"
#include "src/media/track_material.h"
#include "src/store/offline_captions.h"
#include "src/translate/route_gate.h"
#include "src/translate/translate_reports.h"
#include "src/translate/translation_session.h"

#include "tests/support/fake_clock.h"
#include "tests/support/fake_session_service.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx::test {

// Waits of milliseconds instead of seconds; `extra` is merged over the "runtime" groups.
inline RuntimePolicy smallPolicy(const nlohmann::json &extra = nlohmann::json::object())
{
    nlohmann::json runtime = {
        {"session", {{"seekSettleMs", 150}, {"prefetchFallbackMs", 300}, {"recoveryMs", 2000}}},
        {"request",
         {{"timeoutMs", 5000},
          {"pollWaitMs", 1000},
          {"pollTimeoutMs", 5000},
          {"jobWaitMs", 20000},
          {"retryBaseMs", 1},
          {"retryMaxMs", 8}}},
    };
    for (const auto &[group, keys] : extra.items())
        for (const auto &[key, value] : keys.items())
            runtime[group][key] = value;
    RuntimePolicy policy(nlohmann::json{{"runtime", runtime}});
    EXPECT_TRUE(policy.runtimeOverrideAccepted()) << runtime.dump();
    return policy;
}

struct Mark {
    QString name;
    MetricProps props;
    QVariant value(const QString &key) const
    {
        for (const auto &[name, value] : props)
            if (name == key)
                return value;
        return {};
    }
};

class SessionHarness {
public:
    SessionHarness()
    {
        metrics.setEventHook([this](const QString &name, const MetricProps &props) { marks.push_back({name, props}); });
        offline = std::make_shared<OfflineCaptions>(dir.path() + QStringLiteral("/offline-captions"), offlineClock);
    }

    ~SessionHarness()
    {
        // The offline store's delayed flush sleeps on its own clock; let it end so no frame is
        // left suspended when the test ends.
        offline->flush();
        offlineClock.advance(kOfflineFlushDelayMs + 1);
        // The same for the route gate's drain cut-offs.
        gateClock.advance(kRouteDrainLimit.count() + 1);
    }

    VxApiClient client() const { return VxApiClient(serviceUrl, {}, http, policy, QStringLiteral("token")); }

    TranslationSessionInputs inputs(double duration)
    {
        return TranslationSessionInputs{
            .client = client(),
            .attempt = attempt,
            .extractor = nullptr,
            .mediaId = mediaId,
            .source = QString(),
            .duration = duration,
            .metrics = &metrics,
            .prefetch = std::nullopt,
            .routeGroup = mediaId,
            .srcLang = std::nullopt,
            .tgtLang = QStringLiteral("de"),
            .material = std::nullopt,
            .windowSource = WindowSource::local(),
            .audioTrackId = std::nullopt,
            .failureScenes = scenes,
            .offline = offline,
            .clock = &systemClock(),
            .routeGate = &routeGate,
            .audioGate = &audioGate,
            .encode = {},
        };
    }

    // Track material of `duration` seconds with one cue "line <n>" at 5 s and one at 20 s of
    // every window.
    static TrackMaterial trackMaterial(double duration, const QString &kind = QString::fromLatin1(kLocalTrackKind))
    {
        TrackMaterial material;
        material.id = QStringLiteral("private-sidecar:sidecar-v1:sha256:%1").arg(QString(64, QLatin1Char('a')));
        material.kind = kind;
        int n = 0;
        for (int64_t start = 0; start < int64_t(duration) * 1000; start += 30'000) {
            for (int64_t offset : {5'000, 20'000}) {
                if (start + offset + 2'000 <= int64_t(duration * 1000))
                    material.cues.push_back(
                        TimedText{start + offset, start + offset + 2'000, QStringLiteral("line %1").arg(++n)});
            }
        }
        return material;
    }

    std::shared_ptr<TranslationSession> trackSession(double duration)
    {
        TranslationSessionInputs in = inputs(duration);
        in.material = trackMaterial(duration);
        return keep(TranslationSession::create(std::move(in)));
    }

    std::shared_ptr<TranslationSession> keep(std::shared_ptr<TranslationSession> session)
    {
        sessions.push_back(session);
        return session;
    }

    // Ticks at one position until `done` holds (true) or the deadline passes (false).
    bool tickUntil(TranslationSession &session, double position, bool playing, const std::function<bool()> &done,
                   std::chrono::milliseconds deadline = kTestWaitDeadline)
    {
        return waitUntil(
            [&] {
                session.tick(playing, position);
                return done();
            },
            deadline);
    }

    static bool settled(const TranslationSession &session, int64_t index)
    {
        const auto it = session.windows().find(index);
        return it != session.windows().end()
            && (isTerminalPhase(it->second->phase()) || it->second->phase() == WindowPhase::failed);
    }

    static std::optional<WindowPhase> phaseOf(const TranslationSession &session, int64_t index)
    {
        const auto it = session.windows().find(index);
        if (it == session.windows().end())
            return std::nullopt;
        return it->second->phase();
    }

    // Plays from `from` to `to` in steps of `step` seconds, one tick every few milliseconds, as a
    // player that waits for its captions: while the window under the playhead has not settled, it
    // keeps ticking at the same position. `onTick` sees every position played.
    void play(TranslationSession &session, double from, double to, double step = 0.25,
              const std::function<void(double)> &onTick = {})
    {
        double position = from;
        while (true) {
            const int64_t window = windowIndexAt(position, session.duration());
            session.tick(true, position);
            if (!settled(session, window)) {
                ASSERT_TRUE(tickUntil(session, position, true, [&] { return settled(session, window); }))
                    << "window " << window << " did not settle";
            }
            if (onTick)
                onTick(position);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (position >= to)
                break;
            position = std::min(to, position + step);
        }
    }

    // Disposes every session made here and waits for their runs to end, so nothing outlives the
    // collaborators of this harness.
    void disposeAll()
    {
        for (const auto &session : sessions)
            session->dispose();
        EXPECT_TRUE(waitUntil([&] {
            for (const auto &session : sessions)
                if (session->activeRuns() > 0)
                    return false;
            return true;
        })) << "window runs still in flight after dispose";
        // The route's last drain settles what the sessions submitted; it must not outlive the
        // service it talks to.
        EXPECT_TRUE(waitUntil([&] { return !routeGate.hasRoute(mediaId); }, std::chrono::seconds(10)))
            << "the route still waits for " << routeGate.pendingSubmissions(mediaId) << " submissions";
    }

    std::vector<Mark> marksNamed(const QString &name) const
    {
        std::vector<Mark> found;
        for (const Mark &mark : marks)
            if (mark.name == name)
                found.push_back(mark);
        return found;
    }

    QString mediaId = QStringLiteral("private-content:private-media-content-fingerprint-v1:sha256:%1")
                          .arg(QString(64, QLatin1Char('1')));
    FakeSessionService service;
    QUrl serviceUrl;
    std::shared_ptr<HttpClient> http = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
    RuntimePolicy policy = smallPolicy();
    Metrics metrics;
    std::vector<Mark> marks;
    // The gate's fixed drain limits run on their own clock; sessions here never need them to pass.
    FakeClock gateClock;
    RouteGate routeGate{gateClock};
    PlaybackAudioGate audioGate;
    QTemporaryDir dir;
    // Offline writes happen on flush(): the store's 2 s delay runs on this clock.
    FakeClock offlineClock;
    std::shared_ptr<OfflineCaptions> offline;
    std::shared_ptr<RecordingTranslateAttempt> attempt = std::make_shared<RecordingTranslateAttempt>();
    std::shared_ptr<RecordingFailureScenes> scenes = std::make_shared<RecordingFailureScenes>();
    std::vector<std::shared_ptr<TranslationSession>> sessions;
};

// Lets the event loop run for a while: for checks that something did not happen.
inline void spin(std::chrono::milliseconds duration)
{
    waitUntil([] { return false; }, duration);
}

// A fixture that starts the service and disposes every session at the end.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.service.start());
        h.serviceUrl = h.service.baseUrl();
    }
    void TearDown() override { h.disposeAll(); }

    SessionHarness h;
};

} // namespace vx::test
