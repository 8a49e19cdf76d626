/*
 * Turns three tracked events into activation reports. observe matches the event name and, for a
 * sign-in, its result, then hands the step to activation, which consults the stored install time
 * and a per-step flag in the preferences before it tracks. The report goes through the same
 * Analytics object, but its own name matches no branch of observe, so it starts no further report.
 */
#include "src/telemetry/install_telemetry.h"

#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/telemetry/analytics.h"
#include "src/telemetry/telemetry_context.h"

#include <algorithm>

namespace vx {

namespace {

constexpr int64_t kMsPerHour = 3'600'000;

} // namespace

InstallTelemetry::InstallTelemetry(std::shared_ptr<PreferencesStore> preferences, Analytics &analytics,
                                   AppSettings *settings, Clock &clock)
    : _preferences(std::move(preferences)), _analytics(analytics), _settings(settings), _clock(clock)
{}

void InstallTelemetry::observe(const QString &name, const MetricProps &properties)
{
    if (name == QLatin1String("app_login")) {
        for (const auto &[key, value] : properties) {
            if (key == QLatin1String("result") && value.typeId() == QMetaType::QString
                && value.toString() == QLatin1String("success"))
                activation(QString::fromLatin1(activation_step::kFirstLogin));
        }
    } else if (name == QLatin1String("app_translate_start")) {
        if (_settings)
            _settings->markTranslationStarted();
        activation(QString::fromLatin1(activation_step::kFirstTranslate));
    } else if (name == QLatin1String("app_first_cue")) {
        activation(QString::fromLatin1(activation_step::kFirstCue));
    }
}

void InstallTelemetry::activation(const QString &step)
{
    const auto installedAt = _preferences->getInt(QString::fromLatin1(install_key::kInstalledAt));
    // Returning before the flag is written leaves the step open, so a later call can still report
    // it.
    if (!installedAt)
        return;
    const QString key = QString::fromLatin1(install_key::kActivationPrefix) + step;
    if (_preferences->getBool(key) == true)
        return;
    // Stored ahead of track, so the step already counts as taken while the report is going out.
    _preferences->setBool(key, true);
    // Whole hours, rounded down: 5,400,000 ms gives 1. A clock set back before the install time
    // gives 0, and 960 hours become 720.
    const int64_t hours = std::clamp<int64_t>((_clock.nowMs() - *installedAt) / kMsPerHour, 0, kMaxActivationHours);
    _analytics.track(QStringLiteral("app_activation"),
                     {{QStringLiteral("step"), step}, {QStringLiteral("hours"), qlonglong(hours)}});
}

} // namespace vx
