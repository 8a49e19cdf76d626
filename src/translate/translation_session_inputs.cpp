/*
 * Maps a screen's or tool's choice and the shared services onto one TranslationSessionInputs
 * value, settling the source language, audio track and route group first and starting nothing
 * itself.
 */
#include "src/translate/translation_session_inputs.h"

#include "src/media/track_media_id.h"

#include <utility>

namespace vx {

TranslationSessionInputs translationSessionInputs(const TranslationSessionServices &services,
                                                  TranslationSessionChoice choice,
                                                  std::shared_ptr<TranslateAttemptReports> attempt)
{
    const bool track = choice.material.has_value();
    std::optional<QString> srcLang = choice.srcLang;
    // A language given with the choice wins; the material's own is only the fallback, and audio
    // with neither stays without one.
    if (!srcLang && track)
        srcLang = choice.material->srcLang;
    // Both derived values read choice.mediaId and choice.source, so they must be computed before
    // the initializer below moves those strings away.
    std::optional<QString> audioTrackId = track ? std::nullopt : audioTrackIdOf(choice.mediaId);
    QString routeGroup = routeGroupFor(choice.source, choice.fileMediaId);
    // A policy among the services replaces the client's on a derived client, leaving
    // services.client as it was.
    return TranslationSessionInputs{
        .client = services.policy ? services.client.withPolicy(*services.policy) : services.client,
        .attempt = std::move(attempt),
        .extractor = services.extractor,
        .mediaId = std::move(choice.mediaId),
        .source = std::move(choice.source),
        .duration = choice.duration,
        .metrics = services.metrics,
        .prefetch = services.prefetch,
        .routeGroup = std::move(routeGroup),
        .srcLang = std::move(srcLang),
        .tgtLang = std::move(choice.tgtLang),
        .material = std::move(choice.material),
        .windowSource = WindowSource::local(),
        .audioTrackId = std::move(audioTrackId),
        .failureScenes = services.failureScenes,
        .offline = services.offline,
        .clock = services.clock,
        .routeGate = services.routeGate,
        .audioGate = services.audioGate,
        .encode = {},
    };
}

} // namespace vx
