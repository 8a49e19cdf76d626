// What the player screen's open reads of a local file besides the player's duration: its text
// tracks and sidecar as caption material, and the file's facts for the open report.
// Thread contract: UI thread; every read runs on the caller's event loop. `alive` is asked after
// every wait: once it answers false, nothing more is read and what was read so far comes back.
#pragma once

#include "base/metrics.h"
#include "player/player_facade.h"
#include "src/media/track_material.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <chrono>

#include <functional>
#include <optional>
#include <vector>

namespace vx {

struct LocalTrackReads {
    std::vector<EmbeddedTextTrack> tracks;
    // The embedded track preferred for the declared language, as material.
    std::optional<TrackMaterial> embedded;
    std::optional<TrackMaterial> sidecar;
    // The error type of each read that failed, in order (embedded tracks, then the sidecar).
    std::vector<QString> failures;
};

// The player's track list once it is known (none when the player closed first); throws
// TimeoutError after `wait`.
QCoro::Task<std::optional<PlayerTracks>> readPlayerTracks(Player *player, std::chrono::milliseconds wait);

QCoro::Task<LocalTrackReads> readLocalTrackMaterial(QString path, QString mediaId,
                                                    std::optional<QString> declaredLanguage, double duration,
                                                    std::function<bool()> alive);

// "sizeMiB", "durationSec", "videoCodec" and "audioCodec" ("none" for a track turned off); a
// read that fails leaves its fact out.
QCoro::Task<MetricProps> localFileFacts(QPointer<PlayerFacade> player, QString path, double duration,
                                        std::function<bool()> alive);

} // namespace vx
