// libFuzzer target: the HLS playlist parser, then everything that reads its result, and the
// gateway's rewrite of the same text.
#include "gateway/playlist_rewrite.h"
#include "src/media/hls_identity.h"
#include "src/media/hls_pieces.h"
#include "src/media/hls_playlist.h"
#include "tests/gateway/rewrite_oracle.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// Plans the 30-second window number `pick` and lays silent pieces back: pieces stay inside the
// window, in the order of their groups, and the buffer is exactly as long as the last piece end.
static void checkPieces(const vx::HlsMedia &media, uint8_t pick)
{
    const double start = 30.0 * pick;
    const auto pieces = vx::planHlsPieces(media, start, start + 30);
    if (!pieces)
        return;
    if (!vx::hlsSequencesReadable(media) || pieces->empty())
        std::abort();
    std::vector<std::pair<vx::HlsPiece, std::vector<int16_t>>> decoded;
    double latest = start;
    for (const vx::HlsPiece &piece : *pieces) {
        if (!(piece.start >= start && piece.end <= start + 30 && piece.end - piece.start >= 0.1)
            || piece.segments.empty() || piece.firstSegmentStart > piece.start)
            std::abort();
        latest = std::max(latest, piece.end);
        decoded.emplace_back(piece, std::vector<int16_t>(size_t((piece.end - piece.start) * 16000) + 7, 1));
    }
    if (vx::assembleHlsPieces(decoded, start).size() != size_t(std::llround((latest - start) * 16000)))
        std::abort();
}

// The rewrite's oracle: no address leaves it unmapped, and no plain line is lost.
static void checkRewrite(const QString &text, bool keepSubtitles, vx::HlsVariantPick pick)
{
    static const QString gateway = QStringLiteral("http://127.0.0.1:1/gw/");
    const vx::PlaylistRewriter::Map map = [](const QUrl &, const std::optional<QString> &role) {
        return gateway + role.value_or(QStringLiteral("none"));
    };
    const QString out = vx::PlaylistRewriter::rewritePlaylist(
        text, QUrl(QStringLiteral("https://cdn.example/v/i.m3u8")), map, keepSubtitles, pick);
    if (const QString fault = vx::test::rewriteFault(text, out, gateway); !fault.isEmpty()) {
        std::fprintf(stderr, "rewrite: %s\n", qPrintable(fault));
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    // The first byte picks the playlist's address, so loopback and remote resolution both run.
    const QString address = size > 0 && (data[0] & 1) ? QStringLiteral("http://127.0.0.1:8080/a/b/c/index.m3u8")
                                                      : QStringLiteral("https://cdn.example/v/index.m3u8");
    checkRewrite(text, size > 0 && (data[0] & 2),
                 size > 0 && (data[0] & 4) ? vx::HlsVariantPick::lowest : vx::HlsVariantPick::highest);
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
    checkPieces(media, uint8_t(size % 24)); // the length picks the window: the fuzzer controls it
    return 0;
}
