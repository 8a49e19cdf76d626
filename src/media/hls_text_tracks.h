// The WebVTT subtitle renditions of an HLS stream as one text track: the renditions of the master
// playlist ranked against the declared language, the best one that reads whole (all of its
// segments, through the loopback media gateway) put on one time line. A deadline bounds it all;
// past it the read gives up quietly with no track.
// Thread contract: one thread with an event loop (the UI thread); up to four segment fetches run
// at once on it, and their shared counters are only touched between awaits.
#pragma once

#include "base/clock.h"
#include "base/http_client.h"
#include "base/metrics.h"
#include "src/media/track_material.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vx {

inline constexpr int kHlsTextMaxRenditions = 4;
inline constexpr int kHlsTextMaxNameChars = 80;
inline constexpr int kHlsTextMaxSegments = 3000;
inline constexpr int64_t kHlsTextMaxResponseBytes = 2097152;
inline constexpr int64_t kHlsTextMaxChars = 8388608;
inline constexpr std::chrono::milliseconds kHlsTextStepTimeout{20000};
inline constexpr int kHlsTextWorkers = 4;
inline constexpr int64_t kHlsTextMaxShiftMs = 86400000;
inline constexpr char kHlsTextTrackMark[] = "hls_text_track";

// The caller's deadline passed.
class HlsTextDeadline : public std::runtime_error {
public:
    HlsTextDeadline() : std::runtime_error("HlsTextDeadline") {}
};

// The gateway answered outside 200..299.
class GatewayHttpError : public std::runtime_error {
public:
    GatewayHttpError(int status, QUrl url);
    int status() const { return _status; }
    const QUrl &url() const { return _url; }

private:
    int _status;
    QUrl _url;
};

// One step of a gateway fetch (head, or a wait for more body) took longer than its time-out.
class GatewayTextTimeout : public std::runtime_error {
public:
    GatewayTextTimeout() : std::runtime_error("gateway time-out") {}
};

struct HlsSubtitleRendition {
    QUrl uri;
    std::optional<QString> language;
    std::optional<QString> name;
    bool isDefault = false;
    friend bool operator==(const HlsSubtitleRendition &, const HlsSubtitleRendition &) = default;
};

// One segment's cues in its own time and its offset in ms (none without X-TIMESTAMP-MAP).
struct ParsedVttSegment {
    std::vector<TimedText> cues;
    std::optional<int64_t> offsetMs;
};

using HlsTextMark = std::function<void(const QString &name, const MetricProps &fields)>;
using HlsClientFactory = std::function<std::shared_ptr<HttpClient>()>;

// Where the reads get their time and HTTP clients; the defaults are the real ones.
struct HlsTextEnv {
    Clock *clock = nullptr; // systemClock() when unset
    HlsClientFactory makeClient; // the application's chain when unset (never proxied on loopback)
    Clock &clockRef() const { return clock ? *clock : systemClock(); }
};

// `deadlineMs` is on the clock's monotonic scale. At most one track, id kPlaylistTrackIdBase
// plus the rendition's rank position. Throws HlsTextDeadline, the master fetch's failure, or
// MediaFormatError "rendition_uri" for a URI attribute that is not an address; once the
// renditions are listed every failure is marked (kHlsTextTrackMark) and the next one tried.
QCoro::Task<std::vector<EmbeddedTextTrack>> readHlsTextTracks(QUrl master, int64_t deadlineMs, HlsTextMark mark,
                                                              std::optional<QString> declaredLanguage,
                                                              double duration,
                                                              int maxSegments = kHlsTextMaxSegments,
                                                              HlsTextEnv env = {});

// At most four renditions in rank order: the declared language, then its primary language, then
// the default, then the rest, each in playlist order.
std::vector<HlsSubtitleRendition> hlsSubtitleRenditions(const QString &text, const QUrl &master,
                                                        const std::optional<QString> &declaredLanguage);

// The merged cues of one rendition. Throws MediaFormatError ("rendition_not_hls",
// "rendition_live", "rendition_unsupported", "rendition_empty", "track_budget", the segment
// parser's codes), HlsTextDeadline, or a fetch's failure.
QCoro::Task<std::vector<TimedText>> readHlsVttRendition(QUrl uri, int64_t deadlineMs,
                                                        int maxSegments = kHlsTextMaxSegments, HlsTextEnv env = {});

// Throws MediaFormatError "segment_not_vtt", "segment_timestamp_map", or the subtitle parser's.
ParsedVttSegment parseVttSegment(QString text);

// One time line: every segment shifted by its offset against the first offset seen (a shift of
// more than 24 h counts as none), duplicates dropped, sorted by start, then end.
std::vector<TimedText> mergeVttSegments(const std::vector<ParsedVttSegment> &segments);

// The body of a GET to the loopback gateway, decoded as UTF-8 with replacement. Throws
// std::invalid_argument "not a gateway url" for another host, GatewayHttpError, GatewayTextTimeout,
// MediaFormatError "track_budget" past `limit` bytes, or the client's errors. `cancel`, when
// tripped, aborts the request. The client is closed before the task ends.
QCoro::Task<QString> gatewayText(QUrl uri, int64_t limit, std::chrono::milliseconds timeout = kHlsTextStepTimeout,
                                 HlsClientFactory makeClient = {}, std::shared_ptr<AbortSignal> cancel = {});

// The address with "client" set to "extract" (and "subtitles" to "1" when asked), other
// query parameters kept.
QUrl hlsExtractAddress(const QUrl &uri, bool subtitles = false);

} // namespace vx
