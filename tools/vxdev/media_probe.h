// What subcommands learn about a local file: its duration as the player reads it (for the window
// grid), its media id, and an embedded subtitle track as track material.
#pragma once

#include <QCoro/QCoroTask>
#include <QCommandLineParser>
#include <QString>
#include <QUrl>

#include "src/media/track_material.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace vx::dev {

QCoro::Task<std::optional<double>> probeDuration(QString file);

// The content fingerprint id of the file; blocks on a local event loop.
QString mediaIdOf(const QString &file);
// The embedded text track `id` of the file as track material, checked against the duration.
// Throws MediaFormatError "track_unavailable" when the file has no such track.
TrackMaterial trackMaterialOf(const QString &file, int id, const QString &mediaId, double duration);

// What a session-like subcommand needs of its file: the duration, the media id, and with a
// `--track` text the track material (whose id then is the media id).
struct ProbedMedia {
    double duration = 0;
    QString mediaId;
    std::optional<TrackMaterial> material;
};
// The probed media, or the message to fail with (a bad track text, no duration, a reader's code).
// The "--file" (made absolute) and "--service" options every session-like subcommand takes, or
// the message to fail with.
std::optional<QString> fileAndService(const QCommandLineParser &parser, QString &file, QUrl &service);
// The track comes from the parser's "--track" option, when it is set.
std::optional<QString> probeMedia(const QString &file, const QCommandLineParser &parser, ProbedMedia &out);
// The "start" event of a session-like subcommand: the file and what was probed of it.
nlohmann::ordered_json startEvent(const QString &file, const ProbedMedia &probed);

} // namespace vx::dev
