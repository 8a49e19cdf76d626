// What subcommands learn about a local file: its duration as the player reads it (for the window
// grid), its media id, and an embedded subtitle track as track material.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include "src/media/track_material.h"

#include <optional>

namespace vx::dev {

QCoro::Task<std::optional<double>> probeDuration(QString file);

// The content fingerprint id of the file; blocks on a local event loop.
QString mediaIdOf(const QString &file);
// The embedded text track `id` of the file as track material, checked against the duration.
// Throws MediaFormatError "track_unavailable" when the file has no such track.
TrackMaterial trackMaterialOf(const QString &file, int id, const QString &mediaId, double duration);

} // namespace vx::dev
