// Media ids derived from a video's media id: the one speech recognition uses for a chosen audio
// track (".a" + number) and the one of an embedded subtitle track (".t" + id).
// Pure functions; safe on any thread.
#pragma once

#include <QString>

#include <optional>
#include <stdexcept>
#include <string>

namespace vx {

// A number below 1 where a track number is needed; `name()` is "audioTrack" or "trackId",
// what() is "Invalid argument (<name>): must be >= 1: <value>".
class TrackArgumentError : public std::invalid_argument {
public:
    TrackArgumentError(std::string name, long long value);
    const std::string &name() const { return _name; }
    const char *reason() const { return "must be >= 1"; }

private:
    std::string _name;
};

// Whether the id is a local file's content fingerprint (kFingerprintIdPrefix).
bool isFingerprintMediaId(const QString &mediaId);

// The number of a player track id that matches ^[1-9][0-9]{0,3}$ ("1" … "9999"); nothing for
// "auto", "no", "0", "01", "10000" or no id.
std::optional<int> audioTrackNumber(const std::optional<QString> &trackId);

// The audio track speech recognition must decode: the chosen track's number when the source is
// local, the media id is a fingerprint id, and the chosen id is a track number other than the
// default id; nothing otherwise (the default track needs no suffix).
std::optional<int> asrAudioTrack(const std::optional<QString> &chosenTrackId,
                                 const std::optional<QString> &defaultTrackId, const std::optional<QString> &mediaId,
                                 bool isLocal);

// mediaId + ".a" + n. Throws TrackArgumentError("audioTrack") for n < 1.
QString audioTrackMediaId(const QString &mediaId, long long n);

// audioTrackMediaId of both when both are present, else the media id as given.
std::optional<QString> asrMediaId(const std::optional<QString> &mediaId, std::optional<int> trackNumber);

// "12" for a fingerprint id ending in ".a12" (1 to 4 digits, no leading zero); else nothing.
std::optional<QString> audioTrackIdOf(const QString &mediaId);

// mediaId + ".t" + trackId. Throws TrackArgumentError("trackId") for trackId < 1.
QString trackMediaId(const QString &mediaId, long long trackId);

} // namespace vx
