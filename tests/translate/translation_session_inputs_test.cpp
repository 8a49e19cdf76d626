// The one factory of a translation session's inputs, which the player screen and the developer
// harness share: the route group, the audio track, the source language and the policy.
#include "src/translate/translation_session_inputs.h"

#include "base/qt_http_client.h"
#include "src/media/media_identity.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vx {
namespace {

// Builds session inputs from a choice and a set of services, then compares the derived fields; no
// session is created. One test runs a table of choices through the factory and checks the route
// group, audio track and source language that follow from each. The other checks which policy the
// client ends up with. Both get their services from servicesWith, where only the policy can vary.
const QString kFingerprint = QString::fromLatin1(kFingerprintIdPrefix) + QStringLiteral("0123456789abcdef");

// The client is built with the default policy each time, so any other value seen in the inputs
// must have come from the policy argument. With nullopt the client keeps its own.
TranslationSessionServices servicesWith(std::optional<RuntimePolicy> policy)
{
    VxApiClient client(QUrl(QStringLiteral("http://127.0.0.1:9")), {}, std::make_shared<QtHttpClient>(),
                       RuntimePolicy(), QStringLiteral("token"));
    RouteGate *gate = nullptr;
    return TranslationSessionServices{.client = client, .policy = std::move(policy), .routeGate = gate};
}

TEST(TranslationSessionInputs, RouteAudioTrackAndLanguageFollowTheChoice)
{
    const QString file = QStringLiteral("/videos/film.mkv");
    const QString fingerprint = kFingerprint;
    TrackMaterial material;
    // The suffix makes this id differ from the file's, while the route group must stay the file's.
    material.id = fingerprint + QStringLiteral(".t3");
    material.srcLang = QStringLiteral("ja");

    // The last three fields are the expected results; those before them, apart from the name, go
    // into the choice.
    struct Case {
        const char *name;
        std::optional<QString> fileMediaId;
        QString mediaId;
        std::optional<TrackMaterial> material;
        std::optional<QString> srcLang;
        QString routeGroup;
        std::optional<QString> audioTrackId;
        std::optional<QString> expectedSrcLang;
    };
    // For example, file id F with media id F.a2 gives route F and track "2", so a chosen track
    // stays on its file's route. With a missing or empty file id the route is the path, even
    // though the media id is known. The .t3 id of the cues gives no audio track.
    const Case cases[] = {
        {"the file's audio", fingerprint, fingerprint, std::nullopt, std::nullopt, fingerprint, std::nullopt,
         std::nullopt},
        {"an unresolved file keys its route by its path", std::nullopt, fingerprint, std::nullopt, std::nullopt, file,
         std::nullopt, std::nullopt},
        {"an empty id is no id", QString(), fingerprint, std::nullopt, std::nullopt, file, std::nullopt, std::nullopt},
        {"a chosen audio track is named by the id's suffix", fingerprint, fingerprint + QStringLiteral(".a2"),
         std::nullopt, QStringLiteral("en"), fingerprint, QStringLiteral("2"), QStringLiteral("en")},
        {"subtitle cues carry their own language and no audio track", fingerprint, material.id, material,
         std::nullopt, fingerprint, std::nullopt, QStringLiteral("ja")},
        {"a declared language wins over the cues'", fingerprint, material.id, material, QStringLiteral("ko"),
         fingerprint, std::nullopt, QStringLiteral("ko")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TranslationSessionChoice choice{.source = file,
                                        .fileMediaId = c.fileMediaId,
                                        .mediaId = c.mediaId,
                                        .duration = 600,
                                        .material = c.material,
                                        .srcLang = c.srcLang,
                                        .tgtLang = QStringLiteral("de")};
        const TranslationSessionInputs in = translationSessionInputs(servicesWith(std::nullopt), choice, nullptr);
        EXPECT_EQ(in.routeGroup, c.routeGroup);
        EXPECT_EQ(in.audioTrackId, c.audioTrackId);
        EXPECT_EQ(in.srcLang, c.expectedSrcLang);
        // The media id is passed on whole, including any suffix that the route group lacks.
        EXPECT_EQ(in.mediaId, c.mediaId);
        EXPECT_EQ(in.source, file);
        EXPECT_EQ(in.tgtLang, u"de"_qs);
        EXPECT_EQ(in.duration, 600);
        EXPECT_EQ(in.material.has_value(), c.material.has_value());
    }
}

TEST(TranslationSessionInputs, TheSessionSendsUnderTheGivenPolicy)
{
    const nlohmann::json document = {{"runtime", {{"app", {{"connectMs", 1234}}}}}};
    const RuntimePolicy policy(document);
    TranslationSessionChoice choice{.source = u"/v.mp4"_qs, .mediaId = kFingerprint, .duration = 60};
    const TranslationSessionInputs kept = translationSessionInputs(servicesWith(std::nullopt), choice, nullptr);
    // Compared with a fresh default rather than a number, so a changed default does not break the
    // test.
    EXPECT_EQ(kept.client.policy().duration(policy::app::connectMs), RuntimePolicy().duration(policy::app::connectMs));
    const TranslationSessionInputs given = translationSessionInputs(servicesWith(policy), choice, nullptr);
    EXPECT_EQ(given.client.policy().duration(policy::app::connectMs), std::chrono::milliseconds(1234));
}

} // namespace
} // namespace vx
