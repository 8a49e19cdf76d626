// libFuzzer target: one HLS WebVTT segment with its timestamp map, then the merge of it with
// itself and a shifted copy onto one time line.
#include "src/media/hls_text_tracks.h"
#include "src/media/media_format_error.h"

#include <QByteArray>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const vx::ParsedVttSegment segment = vx::parseVttSegment(text);
        vx::ParsedVttSegment later = segment;
        later.offsetMs = segment.offsetMs ? std::optional<int64_t>(*segment.offsetMs + 90000) : std::nullopt;
        const std::vector<vx::TimedText> merged = vx::mergeVttSegments({segment, later, segment});
        // Duplicates go, so the merge never holds more than the two distinct copies.
        if (merged.size() > 2 * segment.cues.size())
            std::abort();
        for (size_t i = 1; i < merged.size(); ++i) {
            if (merged[i - 1].startMs > merged[i].startMs
                || (merged[i - 1].startMs == merged[i].startMs && merged[i - 1].endMs > merged[i].endMs))
                std::abort();
        }
    } catch (const vx::MediaFormatError &) {
    }
    return 0;
}
