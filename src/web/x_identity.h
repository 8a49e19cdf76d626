// The audio identity of a social video site's media: the numeric video id its video CDN
// addresses carry, issued only when the page's description of its videos or the stream's own
// playlists (every address of which must lead back to that video) vouch for it.
// Thread contract: xHlsProven runs on the thread of `fetchText` (the UI event loop); the rest
// are pure functions, safe on any thread.
#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace vx {

// A master playlist names at most this many distinct media playlists to be checked.
inline constexpr int kXMaxCheckedPlaylists = 12;
inline constexpr int kXPlaylistReaders = 2;

// The video id (1 to 24 digits) of an https address on the video CDN host exactly, without
// port or user information, whose path starts /ext_tw_video/<id>/ or /amplify_video/<id>/.
std::optional<QString> xMediaIdOf(const QString &address);
std::optional<QString> xMediaIdOf(const QUrl &address);

// The first 24 hexadecimal digits of SHA-256("x:<id>:audio").
QString xAudioMediaId(const QString &id);

// Whether the proof (an object with "site" "x" and a "videos" list) lists a video of this id
// whose "seconds" lie within the tolerance of the playing duration.
bool xFileProven(const nlohmann::json &proof, const QString &id, double durationSeconds, double toleranceSeconds);

using PlaylistTextFetch = std::function<QCoro::Task<QString>(QString address)>;
using PlaylistAddressNotice = std::function<void(const QString &address)>;

// Whether the HLS stream behind the media gateway address `playlistAddress` is the video `id`:
// every address its playlists reference leads (through the gateway) to that video, the media
// playlists are ended, clear and within the tolerance of the playing duration, and a master
// declares one audio track only. A failure of `fetchText` passes through.
QCoro::Task<bool> xHlsProven(QString playlistAddress, PlaylistAddressNotice onAudioPathCandidate,
                             PlaylistAddressNotice onMediaPlaylist, PlaylistTextFetch fetchText, QString id,
                             double durationSeconds, double toleranceSeconds);

// More than one audio track: an AUDIO group id met twice, or more than one distinct language.
bool hlsDeclaresSeveralTracks(const QString &text);

// Every address a playlist text references (address lines and the first quoted URI of each
// tag line), resolved against the playlist's address; none for a reference that does not
// resolve.
std::vector<std::optional<QUrl>> _referenced(const QString &text, const QUrl &playlistAddress);

} // namespace vx
