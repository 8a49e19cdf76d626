// libFuzzer target: the HLS playlist parser, then everything that reads its result.
#include "src/media/hls_identity.h"
#include "src/media/hls_playlist.h"

#include <QString>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    // The first byte picks the playlist's address, so loopback and remote resolution both run.
    const QString address = size > 0 && (data[0] & 1) ? QStringLiteral("http://127.0.0.1:8080/a/b/c/index.m3u8")
                                                       : QStringLiteral("https://cdn.example/v/index.m3u8");
    const std::optional<vx::HlsPlaylist> playlist = vx::parseHlsPlaylist(text, address);
    vx::hlsAttributes(text);
    if (!playlist)
        return 0;
    if (const auto *master = std::get_if<vx::HlsMaster>(&*playlist)) {
        if (master->variants.empty())
            std::abort(); // a master always has a variant
        vx::chooseHlsMediaUrl(*master);
        return 0;
    }
    const auto &media = std::get<vx::HlsMedia>(*playlist);
    if (media.segments.size() > size_t(vx::kHlsMaxSegments) || (media.segments.empty() && !media.invalid))
        std::abort();
    vx::hlsMediaFormat(media);
    for (const vx::HlsSegment &segment : media.segments) {
        if (!(segment.duration > 0 && segment.duration <= vx::kHlsMaxSegmentSeconds))
            std::abort();
        if (segment.start.has_value() != segment.end.has_value() || (segment.start && *segment.start >= *segment.end))
            std::abort();
    }
    for (const int index : vx::hlsSampleIndexes(int(media.segments.size()))) {
        if (index < 0 || size_t(index) >= media.segments.size())
            std::abort();
    }
    return 0;
}
