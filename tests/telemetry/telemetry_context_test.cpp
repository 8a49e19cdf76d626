/*
 * Checks the facts that describe an installation (install type, OS version, locale, media labels,
 * download links) and the events built from them. The first tests call free functions with literal
 * inputs. The fixture tests run on a temporary settings file and a fake clock, where first run,
 * update and activation state lives in preferences between calls. There the analytics observer
 * passes each event to InstallTelemetry, whose own activation events come back through the same
 * observer and are collected.
 */
#include "src/telemetry/install_telemetry.h"
#include "src/telemetry/telemetry_context.h"

#include "platform/package_identity/package_identity.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/telemetry/analytics.h"
#include "tests/support/fake_clock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

class FakePackageIdentity final : public PackageIdentity {
public:
    explicit FakePackageIdentity(bool packaged) : _packaged(packaged) {}
    bool isPackaged() const override { return _packaged; }

private:
    bool _packaged;
};

// Stands for a platform query that fails; windowsPackaged must turn the exception into false
// instead of letting it through.
class ThrowingPackageIdentity final : public PackageIdentity {
public:
    bool isPackaged() const override { throw std::runtime_error("no package query"); }
};

// Joins the pairs in their stored order, so one string comparison checks keys, values and order
// together, for example "firstRun=true updated=false".
QString keysAndValues(const MetricProps &props)
{
    QStringList parts;
    for (const auto &[key, value] : props)
        parts << key + QLatin1Char('=') + value.toString();
    return parts.join(QLatin1Char(' '));
}

} // namespace

TEST(TelemetryContext, InstallTypeFollowsThePackageIdentity)
{
    EXPECT_EQ(telemetryForm(), QStringLiteral("desktop"));
    EXPECT_FALSE(windowsPackaged());
    EXPECT_EQ(installTypeFor(QStringLiteral("windows")), QStringLiteral("portable"));
    EXPECT_EQ(installTypeFor(QStringLiteral("macos")), std::nullopt);

    // The identity is shared by the whole process, and the setter hands back the one it replaces.
    // That first value has to be kept and put back at the end, or later tests would see a fake.
    auto previous = setPackageIdentity(std::make_shared<FakePackageIdentity>(true));
    EXPECT_TRUE(windowsPackaged());
    EXPECT_EQ(installTypeFor(QStringLiteral("windows")), QStringLiteral("store"));
    // The value returned here is the packaged fake, so it is dropped; `previous` still holds the
    // real one.
    setPackageIdentity(std::make_shared<ThrowingPackageIdentity>());
    EXPECT_FALSE(windowsPackaged());
    setPackageIdentity(previous);
    EXPECT_FALSE(windowsPackaged());
}

TEST(TelemetryContext, OpenContextNamesOnlyWhatIsKnown)
{
    const MetricProps props = openContextProps(QStringLiteral("windows"), true);
    QStringList keys;
    for (const auto &entry : props)
        keys << entry.first;
    // The kernel version always has a dotted number; the locale depends on the machine.
    EXPECT_TRUE(keys.contains(QStringLiteral("osVersion")));
    EXPECT_TRUE(keys.contains(QStringLiteral("installType")));
    // The proxy entry exists just when a value is passed, and then it closes the list. The second
    // call passes nullopt and must not have the key.
    EXPECT_EQ(keys.last(), QStringLiteral("proxy"));
    const MetricProps other = openContextProps(QStringLiteral("linux"), std::nullopt);
    for (const auto &[key, value] : other) {
        EXPECT_NE(key, QStringLiteral("installType"));
        EXPECT_NE(key, QStringLiteral("proxy"));
    }
}

TEST(TelemetryContext, LocaleTags)
{
    EXPECT_EQ(localeTagOf(QLocale(QStringLiteral("en_US"))), QStringLiteral("en-US"));
    EXPECT_EQ(localeTagOf(QLocale(QStringLiteral("zh_CN"))), QStringLiteral("zh-CN"));
    EXPECT_EQ(localeTagOf(QLocale(QStringLiteral("zh_TW"))), QStringLiteral("zh-TW"));
    // The script stays in the tag here, while zh_CN and zh_TW above give a tag without one.
    EXPECT_EQ(localeTagOf(QLocale(QLocale::Serbian, QLocale::LatinScript, QLocale::Serbia)),
              QStringLiteral("sr-Latn-RS"));
    // The C locale names no language or region, so there is no tag to report.
    EXPECT_EQ(localeTagOf(QLocale::c()), std::nullopt);

    // acceptLocaleTag checks and never repairs: an underscore, a capitalised language or an extra
    // variant part gives nullopt, not a corrected tag.
    EXPECT_EQ(acceptLocaleTag(QStringLiteral("pt-BR")), QStringLiteral("pt-BR"));
    EXPECT_EQ(acceptLocaleTag(QStringLiteral("pt_BR")), std::nullopt);
    EXPECT_EQ(acceptLocaleTag(QStringLiteral("PT-BR")), std::nullopt);
    EXPECT_EQ(acceptLocaleTag(QStringLiteral("de-Latn-DE-1996")), std::nullopt);
    EXPECT_EQ(acceptLocaleTag(QString()), std::nullopt);
    EXPECT_EQ(acceptLocaleTag(QStringLiteral("pt-BR\n")), std::nullopt) << "the whole text, no final line break";
}

TEST(TelemetryContext, ShortOsVersions)
{
    struct Case {
        const char *text;
        std::optional<QString> version;
    };
    // The version is the first dotted number, so the 10 in "Windows 10 Pro" is passed over for
    // 10.0, and the build is then appended as a third part. A lone "12" has no dot and gives
    // nothing.
    const Case cases[] = {
        {"\"Windows 10 Pro\" 10.0 (Build 19045)", QStringLiteral("10.0.19045")},
        {"Linux 6.1.0-13-amd64 #1 SMP", QStringLiteral("6.1.0")},
        {"6.1.0-13-amd64", QStringLiteral("6.1.0")},
        // "Build" counts only on a Windows text.
        {"Linux 5.15 Build 7", QStringLiteral("5.15")},
        {"Version twelve", std::nullopt},
        {"12", std::nullopt},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17", QStringLiteral("1.2.3.4.5.6.7.8.9.10.11.12.13.14")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shortOsVersion(QString::fromLatin1(c.text)), c.version);
    }
    // The limit is 32 characters: "1.2.3.4.5.6.7.8.9." takes 18 and "10.11.12.13.14" the other 14,
    // so the cut falls right after 14.
    EXPECT_EQ(shortOsVersion(QStringLiteral("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17"))->size(), 32);
}

TEST(TelemetryContext, ContainerAndCodecLabels)
{
    // The label comes from the text after the last dot, in any letter case, and both slash styles
    // work. A name that is nothing but an extension, such as ".wmv", still counts, while a missing
    // or unlisted extension gives "other".
    const std::pair<const char *, const char *> containers[] = {
        {"/videos/Film.MKV", "mkv"}, {"C:\\clips\\a.mp4", "mp4"}, {"/v/show.webm", "webm"}, {"/v/README", "other"},
        {"/v/clip.mpg", "other"},    {"/v/a.b.ts", "ts"},         {"/v/.wmv", "wmv"},
    };
    for (const auto &[path, label] : containers)
        EXPECT_EQ(containerOf(QString::fromLatin1(path)), QString::fromLatin1(label)) << path;

    // Variants fold into their family, as PCM_S16LE into pcm and dts-hd into dts, but eac3 keeps a
    // label of its own. A name outside the list becomes "other", so raw decoder names stay out of
    // the reports.
    const std::pair<const char *, const char *> audio[] = {
        {"PCM_S16LE", "pcm"}, {"dts-hd", "dts"},    {"AAC", "aac"},
        {"eac3", "eac3"},     {"truehd", "truehd"}, {"wmav2", "other"},
    };
    for (const auto &[name, label] : audio)
        EXPECT_EQ(audioCodecOf(QString::fromLatin1(name)), QString::fromLatin1(label)) << name;

    const std::pair<const char *, const char *> video[] = {
        {"MPEG2VIDEO", "mpeg2"}, {"h264", "h264"}, {"HEVC", "hevc"}, {"vc1", "vc1"}, {"prores", "other"}, {"", "other"},
    };
    for (const auto &[name, label] : video)
        EXPECT_EQ(videoCodecOf(QString::fromLatin1(name)), QString::fromLatin1(label)) << name;
}

TEST(TelemetryContext, DownloadPagesCarryTheUpdateSource)
{
    const QUrl site(QStringLiteral("https://veltrano.example"));
    struct Case {
        const char *address;
        const char *result;
    };
    // The source is added on the site's host and its www form, and a host that merely ends in the
    // same letters is left alone. An existing utm_source is replaced where it stands, and escapes
    // such as %26 and %2B must survive, since decoding them would change the query. Scheme and
    // host come back in lower case, but the path keeps its case.
    const Case cases[] = {
        {"https://veltrano.example/", "https://veltrano.example/?utm_source=app_update"},
        {"https://www.veltrano.example/news?id=3", "https://www.veltrano.example/news?id=3&utm_source=app_update"},
        {"https://veltrano.example/x?utm_source=mail&a=1", "https://veltrano.example/x?utm_source=app_update&a=1"},
        {"https://veltrano.example/s?q=a%26b%20c%2B",
         "https://veltrano.example/s?q=a%26b%20c%2B&utm_source=app_update"},
        {"HTTPS://Veltrano.Example/Page", "https://veltrano.example/Page?utm_source=app_update"},
        {"https://veltrano.example/app/download/setup.zip", "https://veltrano.example/app/download/setup.zip"},
        {"https://other.example/", "https://other.example/"},
        {"https://notveltrano.example/", "https://notveltrano.example/"},
        {"not an address at all", "not an address at all"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(downloadPageWithSource(QString::fromLatin1(c.address), site), QString::fromLatin1(c.result))
            << c.address;
}

// Wires preferences, settings, analytics and InstallTelemetry together for one test. Members are
// destroyed in reverse order, so InstallTelemetry goes before the objects it was built from, and
// the temporary directory goes last.
class InstallTelemetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works without its
        // directory.
        ASSERT_TRUE(dir.isValid());
        preferences = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
        settings = std::make_unique<AppSettings>(preferences);
        analytics = std::make_unique<Analytics>(
            AnalyticsConfig{ServiceEndpoint{QUrl(QStringLiteral("http://127.0.0.1:9"))}}, clock);
        install = std::make_unique<InstallTelemetry>(preferences, *analytics, settings.get(), clock);
        // Set after `install` exists, because the lambda uses it for each event. An activation
        // that InstallTelemetry sends while observing comes back through this lambda and is
        // recorded on that inner call.
        analytics->setObserver([this](const QString &name, const MetricProps &props) {
            install->observe(name, props);
            if (name == QLatin1String("app_activation"))
                activations << keysAndValues(props);
        });
    }

    QTemporaryDir dir;
    FakeClock clock;
    std::shared_ptr<PreferencesStore> preferences;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<Analytics> analytics;
    std::unique_ptr<InstallTelemetry> install;
    QStringList activations;
};

TEST_F(InstallTelemetryTest, OpensRecordFirstRunsAndUpdates)
{
    const MetricProps first = openEventProps(*preferences, true, QStringLiteral("1.0.0"), clock);
    EXPECT_EQ(keysAndValues(first), QStringLiteral("firstRun=true updated=false"));
    EXPECT_EQ(preferences->getInt(QStringLiteral("vx.installedAt")), clock.nowMs());
    // Kept before the clock moves, so that the check after the second open can tell a preserved
    // time from one written again.
    const int64_t installedAt = clock.nowMs();

    clock.advance(1000);
    EXPECT_EQ(keysAndValues(openEventProps(*preferences, false, QStringLiteral("1.0.0"), clock)),
              QStringLiteral("firstRun=false updated=false"));
    EXPECT_EQ(preferences->getInt(QStringLiteral("vx.installedAt")), installedAt);

    EXPECT_EQ(keysAndValues(openEventProps(*preferences, false, QStringLiteral("1.1.0"), clock)),
              QStringLiteral("firstRun=false updated=true updateVia=other"));
    EXPECT_EQ(preferences->getString(QStringLiteral("vx.lastVersion")), QStringLiteral("1.1.0"));

    // The update counts as in_app because this target equals the version that opens next. Reading
    // the target also removes it, so it cannot label a later update.
    preferences->setString(QStringLiteral("vx.inAppUpdateTarget"), QStringLiteral("1.2.0"));
    EXPECT_EQ(keysAndValues(openEventProps(*preferences, false, QStringLiteral("1.2.0"), clock)),
              QStringLiteral("firstRun=false updated=true updateVia=in_app"));
    EXPECT_FALSE(preferences->containsKey(QStringLiteral("vx.inAppUpdateTarget")));

    // A target that is not this version still goes away once read.
    preferences->setString(QStringLiteral("vx.inAppUpdateTarget"), QStringLiteral("9.9.9"));
    EXPECT_EQ(keysAndValues(openEventProps(*preferences, false, QStringLiteral("1.3.0"), clock)),
              QStringLiteral("firstRun=false updated=true updateVia=other"));
    EXPECT_FALSE(preferences->containsKey(QStringLiteral("vx.inAppUpdateTarget")));
}

TEST_F(InstallTelemetryTest, EachActivationStepIsReportedOnce)
{
    // Before the install time is known nothing is reported or remembered.
    analytics->track(QStringLiteral("app_first_cue"), {{QStringLiteral("source"), QStringLiteral("local")}});
    EXPECT_TRUE(activations.isEmpty());
    EXPECT_FALSE(preferences->containsKey(QStringLiteral("vx.activation.first_cue")));

    openEventProps(*preferences, true, QStringLiteral("1.0.0"), clock);
    // 2 h 59 min is 10,740,000 ms; whole hours are counted, so the steps report 2 and not 3.
    clock.advance(2 * 3'600'000 + 59 * 60'000);
    EXPECT_FALSE(settings->hasStartedTranslation());
    analytics->track(QStringLiteral("app_translate_start"), {{QStringLiteral("source"), QStringLiteral("local")}});
    // The repeat must add nothing, because the first one has already stored its step in
    // preferences.
    analytics->track(QStringLiteral("app_translate_start"), {{QStringLiteral("source"), QStringLiteral("local")}});
    EXPECT_TRUE(settings->hasStartedTranslation());
    // A failed login is not the step and must not use it up; the success after it still reports.
    analytics->track(QStringLiteral("app_login"), {{QStringLiteral("result"), QStringLiteral("failed")}});
    analytics->track(QStringLiteral("app_login"), {{QStringLiteral("result"), QStringLiteral("success")}});
    EXPECT_EQ(activations, (QStringList{"step=first_translate hours=2", "step=first_login hours=2"}));
    EXPECT_EQ(preferences->getBool(QStringLiteral("vx.activation.first_translate")), true);

    // Thirty-one days on, the hours stop at 720.
    clock.advance(31LL * 24 * 3'600'000);
    analytics->track(QStringLiteral("app_first_cue"), {{QStringLiteral("source"), QStringLiteral("local")}});
    EXPECT_EQ(activations.last(), QStringLiteral("step=first_cue hours=720"));

    // A clock set back before the install reads as hour 0.
    preferences->remove(QStringLiteral("vx.activation.first_cue"));
    // Five seconds before the install, converted from milliseconds to the microseconds the clock
    // takes. The negative age is clamped to 0.
    clock.setWallMicros((*preferences->getInt(QStringLiteral("vx.installedAt")) - 5000) * 1000);
    install->activation(QStringLiteral("first_cue"));
    EXPECT_EQ(activations.last(), QStringLiteral("step=first_cue hours=0"));
}
