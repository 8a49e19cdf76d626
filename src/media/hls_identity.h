// The content identity of an HLS stream: SHA-256 over its segment durations and a few sampled
// segment bytes, so one video reached through different addresses or sessions gets one media id.
// Thread contract: hlsIdentity runs on the thread of `fetch` (the UI event loop); the rest are
// pure functions, safe on any thread.
#pragma once

#include "protocol/runtime_policy.h"
#include "src/media/hls_playlist.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vx {

inline constexpr char kHlsFingerprintVersion[] = "web-hls-content-fingerprint-v1";
inline constexpr char kHlsIdentityPrefix[] = "web-hls:";
inline constexpr int64_t kHlsSampleBytes = 65536;
inline constexpr int kHlsSamplePositions = 4;
inline constexpr int kHlsSampleReaders = 2;

struct HlsIdentity {
    QString id;
    QString mediaPlaylistAddress; // the media playlist that was fingerprinted
    friend bool operator==(const HlsIdentity &, const HlsIdentity &) = default;
};

// The playlist's segments add up to another length than the playing video: a different video
// behind the same address, or a playlist that is not the one playing.
class HlsDurationMismatch : public std::runtime_error {
public:
    HlsDurationMismatch(double playlistSeconds, double videoSeconds);
    double playlistSeconds;
    double videoSeconds;
};

// Reads `address` (the whole resource when start and end are none, else the bytes start..end,
// end exclusive) and answers at most `limit` bytes of it. Failures are thrown.
using HlsFetch = std::function<QCoro::Task<QByteArray>(QString address, int64_t limit, std::optional<int64_t> start,
                                                       std::optional<int64_t> end)>;
using HlsPlaylistNotice = std::function<void(const QString &mediaPlaylistAddress)>;

struct HlsSample {
    QByteArray bytes;
    int segment = 0;
};

// The distinct segment indexes ((count - 1) * i) / 3 for i = 0..3, in that order.
std::vector<int> hlsSampleIndexes(int count);

// "web-hls:web-hls-content-fingerprint-v1:sha256:" + 64 hex digits over a length-prefixed
// JSON header (version, durationsMs, ranges) and the length-prefixed samples.
QString hlsFingerprint(const std::vector<int64_t> &durationsMs, const std::vector<HlsSample> &samples);
// The header hashed above (compact JSON, members in that order).
QByteArray hlsFingerprintHeader(const std::vector<int64_t> &durationsMs, const std::vector<HlsSample> &samples);

// The identity of the HLS stream at `address` (a master or a media playlist), or none when
// the playlist cannot be read, is not an ended clear-text TS or fMP4 stream, or a sample comes
// back empty. Throws HlsDurationMismatch when the segments' total differs from
// `durationSeconds` by more than the policy's "sourceDurationMatchMs"; a failure of `fetch`
// passes through. `onMediaPlaylist` hears the media playlist before it is sampled.
QCoro::Task<std::optional<HlsIdentity>> hlsIdentity(QString address, HlsFetch fetch, HlsPlaylistNotice onMediaPlaylist,
                                                    RuntimePolicy policy, double durationSeconds);

} // namespace vx
