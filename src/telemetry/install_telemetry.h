// Install facts across runs: the first successful sign-in, translation and caption of an
// installation are each reported once ("app_activation"), with the hours since install.
// Thread contract: UI thread only; observe runs inside Analytics::track.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"

#include <QString>

#include <memory>

namespace vx {

class Analytics;
class AppSettings;
class PreferencesStore;

namespace activation_step {
inline constexpr char kFirstLogin[] = "first_login";
inline constexpr char kFirstTranslate[] = "first_translate";
inline constexpr char kFirstCue[] = "first_cue";
} // namespace activation_step

// Hours since install are reported up to 30 days.
inline constexpr int64_t kMaxActivationHours = 720;

class InstallTelemetry {
public:
    // `settings` may be null (then no translation mark is kept).
    InstallTelemetry(std::shared_ptr<PreferencesStore> preferences, Analytics &analytics, AppSettings *settings,
                     Clock &clock = systemClock());

    // The first link of the analytics observer chain.
    void observe(const QString &name, const MetricProps &properties);
    // Reports `step` once per installation; nothing before the install time is known.
    void activation(const QString &step);

private:
    std::shared_ptr<PreferencesStore> _preferences;
    Analytics &_analytics;
    AppSettings *_settings;
    Clock &_clock;
};

} // namespace vx
