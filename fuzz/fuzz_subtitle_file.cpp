// libFuzzer target: the SRT/WebVTT parser, then the track check and material ids over its cues.
#include "src/media/media_format_error.h"
#include "src/media/subtitle_file.h"
#include "src/media/track_material.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const std::vector<vx::TimedText> cues = vx::parseSubtitleFile(vx::decodeUtf8Strict(bytes));
        // The last cue's end decides the duration, so some runs pass the check and reach the ids.
        const double duration = double(cues.back().endMs) / 1000 + (size % 3);
        try {
            vx::sidecarMaterial(QStringLiteral("fuzz"), cues, QStringLiteral("en"), QStringLiteral("f.srt"), duration);
            vx::webTrackMaterial(cues, std::nullopt, QStringLiteral("f"), duration);
        } catch (const vx::MediaFormatError &) {}
    } catch (const vx::MediaFormatError &) {}
    return 0;
}
