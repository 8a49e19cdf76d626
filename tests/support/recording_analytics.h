// Analytics on a fake clock that send nothing and record every event they track, with the
// lookups the telemetry tests share; and a one-second cue for the caption reports.
#pragma once

#include "protocol/client_headers.h"
#include "protocol/cue.h"
#include "src/telemetry/analytics.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recorded_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace vx::test {

// The token and observer lambdas hold this object's address, so it must stay where it was built.
// Analytics is created in the constructor body, once the clock, the token and the event list
// exist.
struct RecordingAnalytics {
    RecordingAnalytics()
    {
        AnalyticsConfig config;
        // Nothing is sent to this origin, because SilentHttpClient throws instead of sending.
        config.endpoint.origin = QUrl(QStringLiteral("http://127.0.0.1:9"));
        config.endpoint.form = QStringLiteral("desktop");
        config.endpoint.platform = QStringLiteral("windows");
        config.endpoint.version = QStringLiteral("0.9.71");
        config.endpoint.clientHeaders = clientHeaders(QStringLiteral("0.9.71"));
        // Reads the member at call time, so a test can sign in or out by changing token after
        // construction.
        config.endpoint.token = [this] { return token; };
        analytics = std::make_unique<Analytics>(config, clock, std::make_shared<SilentHttpClient>());
        analytics->setObserver(
            [this](const QString &name, const MetricProps &props) { events.push_back({name, props}); });
    }

    std::vector<QString> names() const
    {
        std::vector<QString> out;
        for (const RecordedEvent &event : events)
            out.push_back(event.name);
        return out;
    }
    // Copies the events whose name matches exactly, in the order they were recorded; empty when
    // there are none.
    std::vector<RecordedEvent> all(const char *name) const
    {
        std::vector<RecordedEvent> out;
        std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                     [&](const RecordedEvent &event) { return event.name == QLatin1String(name); });
        return out;
    }
    long count(const char *name) const { return long(all(name).size()); }
    RecordedEvent last(const char *name) const
    {
        const auto found = all(name);
        if (found.empty()) {
            // ADD_FAILURE marks the test as failed without ending it. The empty event returned
            // lets the caller go on, and its lookups give invalid values.
            ADD_FAILURE() << "no " << name;
            return {};
        }
        return found.back();
    }

    FakeClock clock;
    std::optional<QString> token; // the signed-in user's, none when signed out
    std::unique_ptr<Analytics> analytics;
    std::vector<RecordedEvent> events;
};

// The end follows from the start: 2.5 gives 3.5.
inline CuePtr oneSecondCue(const char *text, double start = 0)
{
    auto made = std::make_shared<Cue>();
    made->start = start;
    made->end = start + 1;
    made->text = QString::fromUtf8(text);
    return made;
}

} // namespace vx::test
