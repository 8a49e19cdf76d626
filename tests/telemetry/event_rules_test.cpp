/*
 * Checks which telemetry properties survive the rules of their event, along with the small helpers
 * that turn page values, service URLs and error codes into reportable form. Most rule tests feed a
 * list of key and value pairs to acceptEventProperties() and compare the surviving keys in order,
 * which shows removal and reordering at once. A bad value usually costs only its own property, but
 * some properties depend on others and fall with them, and a few faults drop the entire event. The
 * tables therefore set limits beside the first value past them, and valid combinations beside
 * broken ones.
 */
#include "src/telemetry/event_rules.h"
#include "src/telemetry/page_facts.h"
#include "src/telemetry/service_endpoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vx;

namespace {

// An invalid QVariant, standing for a value that is not there; it differs from an empty text,
// which is a valid variant.
QVariant none()
{
    return QVariant();
}

// Keys of the accepted properties, in order; "<dropped>" when the event was not recorded.
QStringList keysOf(const std::optional<MetricProps> &props)
{
    // Keeps a dropped event apart from a recorded one with no properties left, which gives an
    // empty list.
    if (!props)
        return {QStringLiteral("<dropped>")};
    QStringList keys;
    for (const auto &entry : *props)
        keys << entry.first;
    return keys;
}

// Gives an invalid QVariant both for a dropped event and for a missing key, so a check on presence
// belongs in keysOf().
QVariant valueOf(const std::optional<MetricProps> &props, const QString &key)
{
    if (props) {
        for (const auto &[name, value] : *props) {
            if (name == key)
                return value;
        }
    }
    return {};
}

} // namespace

TEST(PageFacts, CountAcceptsOnlyWholeNumbers)
{
    EXPECT_EQ(pageCount(3), 3);
    EXPECT_EQ(pageCount(qlonglong(-7)), -7);
    // A real passes when it has no fraction; the event rules further down are stricter and refuse
    // even whole reals.
    EXPECT_EQ(pageCount(3.0), 3);
    EXPECT_EQ(pageCount(3.5), std::nullopt);
    EXPECT_EQ(pageCount(std::nan("")), std::nullopt);
    EXPECT_EQ(pageCount(std::numeric_limits<double>::infinity()), std::nullopt);
    // Whole but far beyond a 64-bit integer, so it has to be refused before any conversion.
    EXPECT_EQ(pageCount(1e300), std::nullopt);
    EXPECT_EQ(pageCount(QStringLiteral("3")), std::nullopt);
    // QVariant would readily convert true to 1 and the text 3 to a number, so the type is what
    // decides here.
    EXPECT_EQ(pageCount(true), std::nullopt);
    EXPECT_EQ(pageCount(none()), std::nullopt);
    // This is 2^64 - 1, above the signed 64-bit maximum; a plain cast would turn it into -1.
    EXPECT_EQ(pageCount(QVariant::fromValue<qulonglong>(~0ull)), std::nullopt);
}

// Scheme, port, path and query are left out of the result. Text without a host gives no value
// instead of an empty one, and that includes a URL that ends after its scheme.
TEST(PageFacts, SiteHostIsTheLowerCasedHost)
{
    EXPECT_EQ(pageSiteHost(QStringLiteral("https://Video.Example.COM/watch?v=1")), QStringLiteral("video.example.com"));
    EXPECT_EQ(pageSiteHost(QStringLiteral("http://example.org:8080/x")), QStringLiteral("example.org"));
    EXPECT_EQ(pageSiteHost(QStringLiteral("just some words")), std::nullopt);
    EXPECT_EQ(pageSiteHost(QStringLiteral("/local/path.mkv")), std::nullopt);
    EXPECT_EQ(pageSiteHost(QStringLiteral("https://")), std::nullopt);
    EXPECT_EQ(pageSiteHost(QString()), std::nullopt);
}

TEST(ServiceEndpoints, UrlsTakeTheOriginAndThePath)
{
    // The origin carries a path and a query on purpose: both are replaced by the endpoint's path,
    // while the port 8443 stays.
    const QUrl origin(QStringLiteral("https://api.example.test:8443/ignored?x=1"));
    EXPECT_EQ(endpointUrl(origin, endpoint::kEvents).toString(),
              QStringLiteral("https://api.example.test:8443/v1/events"));
    EXPECT_EQ(endpoint::kEvents.token, SessionTokenRule::whenSignedIn);
    EXPECT_EQ(endpoint::kEvents.timeout(), std::chrono::seconds(5));
    EXPECT_FALSE(endpoint::kAccount.hasTimeout());
    EXPECT_EQ(endpoint::kClientConfig.timeoutMs, 8000);
    EXPECT_EQ(endpoint::kAppLoginExchange.timeoutMs, 30000);
}

TEST(EventRules, UnknownEventsAndUnsendableValuesAreDropped)
{
    EXPECT_EQ(acceptEventProperties(QStringLiteral("app_unknown"), {{QStringLiteral("via"), 1}}), std::nullopt);

    // Only action gets through. The keys option and level are accepted in the second call below,
    // so here it is their values, an invalid variant and an infinity, that remove them.
    const MetricProps props{
        {QStringLiteral("action"), QStringLiteral("speed")},
        {QStringLiteral("bogus"), QStringLiteral("not allowed")},
        {QStringLiteral("option"), none()},
        {QStringLiteral("level"), std::numeric_limits<double>::infinity()},
        {QStringLiteral("choice"), QVariantList{1, 2}},
        {QStringLiteral("attempt"), QVariantMap{{QStringLiteral("a"), 1}}},
        {QStringLiteral("source"), std::nan("")},
    };
    const auto accepted = acceptEventProperties(QStringLiteral("app_control"), props);
    EXPECT_EQ(keysOf(accepted), QStringList{QStringLiteral("action")});

    // Kept in the caller's order, with integers, reals and booleans as they came.
    const auto mixed = acceptEventProperties(QStringLiteral("app_control"),
                                             {{QStringLiteral("level"), 1.5},
                                              {QStringLiteral("action"), QStringLiteral("caption_setting")},
                                              {QStringLiteral("option"), QStringLiteral("size")}});
    EXPECT_EQ(keysOf(mixed), (QStringList{"level", "action", "option"}));
    // The real is still a real after filtering, neither rounded to an integer nor turned into
    // text.
    EXPECT_EQ(valueOf(mixed, QStringLiteral("level")).typeId(), QMetaType::Double);
}

TEST(EventRules, LoginResumeOutcomeAndMs)
{
    struct Case {
        const char *name;
        QVariant outcome;
        QVariant ms;
        QStringList keys;
    };
    // The two properties fail differently: an outcome that is missing or unlisted drops the event,
    // while a bad ms only removes itself. The range includes 3,600,000 and ends there, and 5.0 is
    // refused for being a real although it is whole.
    const Case cases[] = {
        {"unknown outcome drops the event", QStringLiteral("resumed"), 10, {"<dropped>"}},
        {"missing outcome drops the event", none(), 10, {"<dropped>"}},
        {"negative ms removed", QStringLiteral("continued"), -5, {"source", "outcome"}},
        {"ms as a real removed", QStringLiteral("left"), 5.0, {"source", "outcome"}},
        {"ms past an hour removed", QStringLiteral("background"), 3'600'001, {"source", "outcome"}},
        {"an hour stays", QStringLiteral("not_started"), 3'600'000, {"source", "outcome", "ms"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MetricProps props{{QStringLiteral("source"), QStringLiteral("local")}, {QStringLiteral("outcome"), c.outcome}};
        props.append({QStringLiteral("ms"), c.ms});
        EXPECT_EQ(keysOf(acceptEventProperties(QStringLiteral("app_login_resume"), props)), c.keys);
    }
}

TEST(EventRules, SiteHostMustBeABareLowerCaseHost)
{
    struct Case {
        const char *name;
        const char *event;
        const char *source;
        QVariant host;
        bool kept;
    };
    // The host has to arrive in its final form: upper case, a port, a path or a user part removes
    // it and nothing is repaired. The last three rows hold a well-formed host, so there the local
    // source is what removes it.
    const Case cases[] = {
        {"bare host on a web page", "app_prep_failed", "web_page", QStringLiteral("video.example.com"), true},
        {"bare host on the app player", "app_video_open", "app_player", QStringLiteral("example.com"), true},
        {"upper case", "app_prep_failed", "web_page", QStringLiteral("Example.com"), false},
        {"with a port", "app_prep_failed", "web_page", QStringLiteral("example.com:8080"), false},
        {"with a path", "app_prep_failed", "web_page", QStringLiteral("example.com/watch"), false},
        {"with a user", "app_prep_failed", "web_page", QStringLiteral("me@example.com"), false},
        {"empty", "app_prep_failed", "web_page", QStringLiteral(""), false},
        {"not a text", "app_prep_failed", "web_page", 42, false},
        {"local playback failure", "app_playback_failed", "local", QStringLiteral("example.com"), false},
        {"local window failure", "app_window_failed", "local", QStringLiteral("example.com"), false},
        {"abandon from a local source", "app_translate_abandon", "local", QStringLiteral("example.com"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto accepted = acceptEventProperties(
            QString::fromLatin1(c.event),
            {{QStringLiteral("source"), QString::fromLatin1(c.source)}, {QStringLiteral("siteHost"), c.host}});
        // Looks at siteHost alone, so a row says nothing about the event's other properties.
        EXPECT_EQ(keysOf(accepted).contains(QStringLiteral("siteHost")), c.kept);
    }
}

TEST(EventRules, FileFactsOnlyForLocalSources)
{
    // The three lists differ in one value each, which shows what that value controls: source
    // decides on size, codec and content kind together, and via then decides on content kind
    // alone.
    const MetricProps open{
        {QStringLiteral("source"), QStringLiteral("app_player")},
        {QStringLiteral("sizeMiB"), 12},
        {QStringLiteral("videoCodec"), QStringLiteral("h264")},
        {QStringLiteral("contentKind"), QStringLiteral("film")},
        {QStringLiteral("via"), QStringLiteral("drop")},
    };
    EXPECT_EQ(keysOf(acceptEventProperties(QStringLiteral("app_video_open"), open)), (QStringList{"source", "via"}));

    MetricProps local = open;
    // The index relies on source being the first entry of the list above, as the one for via
    // relies on it being the fifth.
    local[0].second = QStringLiteral("local");
    EXPECT_EQ(keysOf(acceptEventProperties(QStringLiteral("app_video_open"), local)),
              (QStringList{"source", "sizeMiB", "videoCodec", "contentKind", "via"}));

    MetricProps sample = local;
    sample[4].second = QStringLiteral("sample");
    EXPECT_EQ(keysOf(acceptEventProperties(QStringLiteral("app_video_open"), sample)),
              (QStringList{"source", "sizeMiB", "videoCodec", "via"}));
}

TEST(EventRules, LocalPlaybackFailureFacts)
{
    struct Case {
        const char *name;
        MetricProps extra;
        QStringList kept; // of the extra keys
    };
    // Shortens the tables; a string literal passed as the value becomes a QVariant holding a
    // QString.
    const auto p = [](const char *key, QVariant value) { return std::make_pair(QString::fromLatin1(key), value); };
    // Several facts count only beside another: fileMagic needs the header kind unknown, and
    // fileExt needs the container other. Eight lower-case hex digits pass as magic, while
    // eighteen, which are nine bytes, do not. The rows with a trailing line break matter because a
    // regular expression ending in a dollar sign also matches just before one. The size limit of
    // 10,485,760 MiB, or 10 TiB, is itself allowed.
    const Case cases[] = {
        {"known header kind loses the magic",
         {p("fileHeaderKind", "ebml"), p("fileMagic", "1a45dfa3")},
         {"fileHeaderKind"}},
        {"unknown header keeps lower-case magic",
         {p("fileHeaderKind", "unknown"), p("fileMagic", "1a45dfa3")},
         {"fileHeaderKind", "fileMagic"}},
        {"upper-case magic removed", {p("fileHeaderKind", "unknown"), p("fileMagic", "1A45DFA3")}, {"fileHeaderKind"}},
        {"nine bytes of magic removed",
         {p("fileHeaderKind", "unknown"), p("fileMagic", "000102030405060708")},
         {"fileHeaderKind"}},
        {"unlisted header kind removes both", {p("fileHeaderKind", "exe"), p("fileMagic", "4d5a")}, {}},
        {"extension only when the container is other", {p("container", "mkv"), p("fileExt", "mkv")}, {"container"}},
        {"extension with an other container", {p("container", "other"), p("fileExt", "mkv")}, {"container", "fileExt"}},
        {"long extension removed", {p("container", "other"), p("fileExt", "abcdef")}, {"container"}},
        {"no extension word", {p("container", "other"), p("fileExt", "none")}, {"container", "fileExt"}},
        {"magic with a line break removed",
         {p("fileHeaderKind", "unknown"), p("fileMagic", "1a45dfa3\n")},
         {"fileHeaderKind"}},
        {"extension with a line break removed", {p("container", "other"), p("fileExt", "mkv\n")}, {"container"}},
        {"size in range", {p("sizeMiB", 10'485'760)}, {"sizeMiB"}},
        {"size too big", {p("sizeMiB", 10'485'761)}, {}},
        {"size as a real", {p("sizeMiB", 12.0)}, {}},
        {"file origin listed", {p("fileOrigin", "path")}, {"fileOrigin"}},
        {"file origin unlisted", {p("fileOrigin", "network")}, {}},
        {"recovery facts are for the app player only", {p("recovery", "reopen"), p("backgroundMs", 5)}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MetricProps props{{QStringLiteral("source"), QStringLiteral("local")}};
        props.append(c.extra);
        // source is put first in the input and comes back first, so a row lists only what survives
        // of its extra keys.
        QStringList expected{QStringLiteral("source")};
        expected.append(c.kept);
        EXPECT_EQ(keysOf(acceptEventProperties(QStringLiteral("app_playback_failed"), props)), expected);
    }

    // The opposite of the last row: with the app player as source the recovery facts stay, and the
    // file extension goes.
    const auto player = acceptEventProperties(
        QStringLiteral("app_playback_failed"),
        {p("source", "app_player"), p("recovery", "reopen"), p("backgroundMs", 5), p("fileExt", "mkv")});
    EXPECT_EQ(keysOf(player), (QStringList{"source", "recovery", "backgroundMs"}));
}

TEST(EventRules, FailureExtractionFactsComeFromTheCallersProperties)
{
    const auto p = [](const char *key, QVariant value) { return std::make_pair(QString::fromLatin1(key), value); };
    // Re-derived and appended after the other properties.
    const auto valid = acceptEventProperties(QStringLiteral("app_window_failed"),
                                             {p("extractMs", 1200), p("extractStage", "drain"),
                                              p("extractReason", "timeout"), p("code", "audio_extraction_failed")});
    // The code came last in the input but leads here, because the extraction facts are taken out
    // and added again in a fixed order: stage, reason, ms.
    EXPECT_EQ(keysOf(valid), (QStringList{"code", "extractStage", "extractReason", "extractMs"}));
    EXPECT_EQ(valueOf(valid, QStringLiteral("extractMs")).toLongLong(), 1200);

    // The extraction facts stand or fall together. The stage read_pcm with the reason timeout
    // takes the ms along, and in the next call a stage on its own does not survive either.
    const auto mismatched = acceptEventProperties(
        QStringLiteral("app_prep_failed"),
        {p("extractStage", "read_pcm"), p("extractReason", "timeout"), p("extractMs", 10), p("code", "x")});
    EXPECT_EQ(keysOf(mismatched), QStringList{"code"});

    const auto partial
        = acceptEventProperties(QStringLiteral("app_prep_failed"), {p("extractStage", "open"), p("code", "x")});
    EXPECT_EQ(keysOf(partial), QStringList{"code"});

    struct Start {
        QVariant value;
        bool kept;
    };
    // Accepted are integers from 0 to 864,000 in steps of 30. So 45 is off the grid, 864,030 is on
    // it but one step too far, -30 is below it, and 30.0 has the wrong type.
    for (const Start &s : {Start{0, true}, Start{864'000, true}, Start{30, true}, Start{45, false},
                           Start{864'030, false}, Start{-30, false}, Start{30.0, false}}) {
        SCOPED_TRACE(s.value.toString().toStdString());
        const auto accepted = acceptEventProperties(QStringLiteral("app_prep_failed"), {p("windowStart", s.value)});
        EXPECT_EQ(keysOf(accepted).contains(QStringLiteral("windowStart")), s.kept);
    }

    // Tells whether prepReason survives beside the given code. It takes both a code of
    // source_changed and a listed reason, so drm passes with that code but not with job_failed.
    const auto reason = [&](const char *code, const char *prepReason) {
        return keysOf(acceptEventProperties(QStringLiteral("app_prep_failed"),
                                            {p("code", code), p("prepReason", prepReason)}))
            .contains(QStringLiteral("prepReason"));
    };
    EXPECT_TRUE(reason("source_changed", "drm"));
    EXPECT_FALSE(reason("source_changed", "other"));
    EXPECT_FALSE(reason("job_failed", "drm"));
}

TEST(EventRules, AbandonWindowFactsHangTogether)
{
    const auto p = [](const char *key, QVariant value) { return std::make_pair(QString::fromLatin1(key), value); };
    struct Case {
        const char *name;
        MetricProps props;
        QStringList keys;
    };
    // Each level needs the one above it. Window facts need the phase prep or wait, and extraction
    // facts need the window phase extracting. Durations nest: the window within the attempt, its
    // phase within the window, the step within that phase, so a step of 701 falls against a phase
    // of 700. When windowMs falls, as with 2000 against 1000, windowPhaseMs goes too, even at 500.
    // A queued step keeps its holder but not its read position, and a refused number of tries
    // takes the last reason along.
    const Case cases[] = {
        {"consistent window facts",
         {p("phase", "wait"), p("ms", 5000), p("windowPhase", "waiting"), p("windowMs", 4000),
          p("windowPhaseMs", 1000)},
         {"phase", "ms", "windowPhase", "windowMs", "windowPhaseMs"}},
        {"window longer than the attempt loses both durations",
         {p("phase", "prep"), p("ms", 1000), p("windowPhase", "waiting"), p("windowMs", 2000), p("windowPhaseMs", 500)},
         {"phase", "ms", "windowPhase"}},
        {"window phase only while preparing or waiting",
         {p("phase", "play"), p("ms", 5000), p("windowPhase", "waiting"), p("windowMs", 4000)},
         {"phase", "ms"}},
        {"phase time beyond the window",
         {p("phase", "wait"), p("ms", 5000), p("windowPhase", "ready"), p("windowMs", 4000), p("windowPhaseMs", 4001)},
         {"phase", "ms", "windowPhase", "windowMs"}},
        {"window code only for a failed window",
         {p("phase", "wait"), p("windowPhase", "waiting"), p("windowCode", "job_failed")},
         {"phase", "windowPhase"}},
        {"failed window keeps its code",
         {p("phase", "wait"), p("windowPhase", "failed"), p("windowCode", "job_failed")},
         {"phase", "windowPhase", "windowCode"}},
        {"extraction facts need the extracting phase",
         {p("phase", "wait"), p("windowPhase", "waiting"), p("extractStep", "drain"), p("extractTries", 2)},
         {"phase", "windowPhase"}},
        {"queued step with its holder",
         {p("phase", "prep"), p("ms", 900), p("windowPhase", "extracting"), p("windowMs", 800), p("windowPhaseMs", 700),
          p("extractStep", "queued"), p("extractStepMs", 600), p("extractHolder", "whole"), p("extractReadSec", 3)},
         {"phase", "ms", "windowPhase", "windowMs", "windowPhaseMs", "extractStep", "extractStepMs", "extractHolder"}},
        {"step time beyond the phase time",
         {p("phase", "prep"), p("ms", 900), p("windowPhase", "extracting"), p("windowMs", 800), p("windowPhaseMs", 700),
          p("extractStep", "drain"), p("extractStepMs", 701), p("extractReadSec", 86'400)},
         {"phase", "ms", "windowPhase", "windowMs", "windowPhaseMs", "extractStep", "extractReadSec"}},
        {"last reason needs at least one try",
         {p("phase", "prep"), p("windowPhase", "extracting"), p("extractTries", 0), p("extractLastReason", "timeout")},
         {"phase", "windowPhase", "extractTries"}},
        {"one try keeps its reason",
         {p("phase", "prep"), p("windowPhase", "extracting"), p("extractTries", 1), p("extractLastReason", "timeout")},
         {"phase", "windowPhase", "extractTries", "extractLastReason"}},
        {"tries past the cap",
         {p("phase", "prep"), p("windowPhase", "extracting"), p("extractTries", 101),
          p("extractLastReason", "timeout")},
         {"phase", "windowPhase"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keysOf(acceptEventProperties(QStringLiteral("app_translate_abandon"), c.props)), c.keys);
    }
}

TEST(EventRules, TelemetryCodes)
{
    const QString fallback = QStringLiteral("window_failed");
    // Two codes are translated, this one and the next. Others pass unchanged if they look like a
    // code, and a space, a capital letter or more than 64 characters leads to the caller's
    // fallback.
    EXPECT_EQ(telemetryCode(QStringLiteral("maintenance"), fallback), QStringLiteral("http_503"));
    EXPECT_EQ(telemetryCode(QStringLiteral("track_unavailable"), fallback),
              QStringLiteral("caption_track_unavailable"));
    EXPECT_EQ(telemetryCode(QStringLiteral("job_failed"), fallback), QStringLiteral("job_failed"));
    EXPECT_EQ(telemetryCode(QStringLiteral("job failed"), fallback), fallback);
    EXPECT_EQ(telemetryCode(QStringLiteral("Job_failed"), fallback), fallback);
    EXPECT_EQ(telemetryCode(std::nullopt, fallback), fallback);
    // The longest code that still passes; one letter more gives the fallback, not a shortened
    // code.
    EXPECT_EQ(telemetryCode(QString(64, QLatin1Char('a')), fallback), QString(64, QLatin1Char('a')));
    EXPECT_EQ(telemetryCode(QString(65, QLatin1Char('a')), fallback), fallback);
}
