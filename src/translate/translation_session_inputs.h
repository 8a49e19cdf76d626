// One place that turns "translate this video this way" into a translation session's inputs, so
// the player screen and the developer harness start sessions alike.
// Thread contract: pure; any thread.
#pragma once

#include "src/translate/translation_session.h"

#include <memory>
#include <optional>

namespace vx {

class AudioExtractor;
class FailureSceneReports;
class OfflineCaptions;
class PlaybackAudioGate;

// What is translated: chosen by the screen (or the harness's options).
struct TranslationSessionChoice {
    QString source; // the local path
    // The file's own media id, which keys its route group; none while unresolved.
    std::optional<QString> fileMediaId;
    // The media id translated: the file's audio, one of its audio tracks or a subtitle track.
    QString mediaId;
    double duration = 0; // seconds
    // Subtitle cues translated instead of the audio.
    std::optional<TrackMaterial> material;
    // The source language when known; the material's when none is given.
    std::optional<QString> srcLang;
    QString tgtLang;
};

// What every session is made with: the application's services, or a tool's or a test's own.
struct TranslationSessionServices {
    VxApiClient client;
    // The policy the session sends under; the client's own when none.
    std::optional<RuntimePolicy> policy;
    std::shared_ptr<AudioExtractor> extractor;
    Metrics *metrics = nullptr;
    std::shared_ptr<FailureSceneReports> failureScenes;
    std::shared_ptr<OfflineCaptions> offline;
    Clock *clock = nullptr; // the system clock when none
    RouteGate *routeGate = nullptr;
    PlaybackAudioGate *audioGate = nullptr;
    // The release configuration's adaptive prefetch (a fresh copy), or none for the fixed lead.
    std::optional<AdaptivePrefetch> prefetch;
};

// The inputs of a session for `choice`, reporting to `attempt`. The route group is the file's
// media id (its path while unresolved); a local audio track is named by the media id's suffix.
TranslationSessionInputs translationSessionInputs(const TranslationSessionServices &services,
                                                  TranslationSessionChoice choice,
                                                  std::shared_ptr<TranslateAttemptReports> attempt);

} // namespace vx
