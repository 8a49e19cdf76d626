/*
 * Describes what a player shows and derives two texts from it: the display name and the source tag
 * of a subtitle export.
 */
#include "src/translate/playback_source.h"

#include "src/store/local_paths.h"

#include <utility>

namespace vx {

PlaybackSource::PlaybackSource(QString address, bool local, std::optional<QString> page,
                               std::optional<MediaKind> mediaKind, std::shared_ptr<const TrackMaterial> material)
    : _address(std::move(address))
    , _local(local)
    , _page(std::move(page))
    , _mediaKind(mediaKind)
    , _material(std::move(material))
{}

PlaybackSource PlaybackSource::localFile(const QString &path)
{
    // Page, media kind and material stay absent, so subtitleExportSourceFor gives "local" for this
    // source.
    return PlaybackSource(path, true);
}

QString PlaybackSource::label() const
{
    return localFileName(_address);
}

QString subtitleExportSourceFor(const PlaybackSource *source)
{
    if (!source)
        return QStringLiteral("web_page");
    // Only the page decides: a source built with local false and no page still gives "local".
    return source->page() ? QStringLiteral("app_player") : QStringLiteral("local");
}

} // namespace vx
