// What one player screen plays: the address, whether it is local, and what came with it.
// Immutable once built; safe to read on any thread.
#pragma once

#include "src/media/track_material.h"

#include <QString>

#include <memory>
#include <optional>

namespace vx {

// How a remote source streams; local videos leave it absent.
enum class MediaKind { progressive, hls };

class PlaybackSource {
public:
    PlaybackSource(QString address, bool local, std::optional<QString> page = std::nullopt,
                   std::optional<MediaKind> mediaKind = std::nullopt,
                   std::shared_ptr<const TrackMaterial> material = nullptr);

    // A local video tab: the file path and nothing else.
    static PlaybackSource localFile(const QString &path);

    const QString &address() const { return _address; }
    bool local() const { return _local; }
    // A source without a page is treated as local by the player and the route group.
    const std::optional<QString> &page() const { return _page; }
    const std::optional<MediaKind> &mediaKind() const { return _mediaKind; }
    const std::shared_ptr<const TrackMaterial> &material() const { return _material; }

    // The display name: for a local video the file name of the address.
    QString label() const;

private:
    QString _address;
    bool _local;
    std::optional<QString> _page;
    std::optional<MediaKind> _mediaKind;
    std::shared_ptr<const TrackMaterial> _material;
};

// The telemetry source of a subtitle export: "web_page" without a source, "local" for a source
// without a page address, "app_player" for one with a page.
QString subtitleExportSourceFor(const PlaybackSource *source);

} // namespace vx
