// HLS playlists as text: the master/media parser, the media playlist's kind and the choice of
// the media playlist inside a master. Pure functions; safe on any thread.
#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace vx {

// Longer playlists are refused whole: no stream we can identify needs more.
inline constexpr qsizetype kHlsPlaylistLimit = 2097152;
inline constexpr int kHlsMaxSegments = 10000;
// A longer segment is not a real stream's segment; the playlist is marked invalid.
inline constexpr double kHlsMaxSegmentSeconds = 15;

struct HlsVariant {
    QString uri; // absolute
    double bandwidth = 0; // 0 when missing or not a number
    std::optional<QString> audio; // AUDIO group id
    friend bool operator==(const HlsVariant &, const HlsVariant &) = default;
};

struct HlsAudio {
    QString groupId; // empty when missing
    std::optional<QString> uri; // absolute
    bool isDefault = false;
    friend bool operator==(const HlsAudio &, const HlsAudio &) = default;
};

struct HlsMaster {
    std::vector<HlsVariant> variants; // never empty
    std::vector<HlsAudio> audios;
};

struct HlsSegment {
    QString uri; // absolute
    double duration = 0; // seconds
    int discontinuitySequence = 0;
    // Byte offsets of the segment's sub-range, end exclusive; both none without a byte range.
    std::optional<int64_t> start;
    std::optional<int64_t> end;
    friend bool operator==(const HlsSegment &, const HlsSegment &) = default;
};

struct HlsMedia {
    std::vector<HlsSegment> segments; // at most kHlsMaxSegments
    bool ended = false;
    QString keyMethod = QStringLiteral("NONE");
    bool hasMap = false;
    bool mapChanged = false;
    int discontinuities = 0; // counted after the first segment only
    bool invalid = false; // a segment or map line was refused
    bool iFramesOnly = false;
};

using HlsPlaylist = std::variant<HlsMaster, HlsMedia>;

// A master when any variant was read, else a media playlist when it holds a segment or was
// marked invalid; none for text that is not a playlist, longer than kHlsPlaylistLimit
// characters, or with more than kHlsMaxSegments segments. Never throws on bad text.
// `address` is the playlist's own absolute address; relative references resolve against it.
std::optional<HlsPlaylist> parseHlsPlaylist(QStringView text, const QString &address);

// NAME=value pairs of an attribute list; quoted values may hold commas. A repeated name keeps
// its last value.
std::map<QString, QString> hlsAttributes(QStringView text);

// "hls_live", "hls_invalid", "hls_iframes", "hls_ts", "hls_discontinuity", "hls_fmp4",
// "hls_aes128" or "hls_drm".
QString hlsMediaFormat(const HlsMedia &media);

// The media playlist to read from a master: the lowest-bandwidth variant (earliest on a tie),
// or the default (else first) rendition with an address of the audio group it names.
std::optional<QString> chooseHlsMediaUrl(const HlsMaster &master);

// `reference` resolved against `playlistAddress`, without its fragment; none unless it is
// https, or http on 127.0.0.1 or localhost (the media gateway), and carries no user
// information. Remote playlists must not steer our reads to local or plain-text hosts.
std::optional<QString> _absolute(const QString &reference, const QString &playlistAddress);

} // namespace vx
