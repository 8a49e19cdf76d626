/*
 * Appends decimal track suffixes to media ids and reads the audio suffix back. asrAudioTrack
 * decides whether a chosen track needs a suffix at all, and its result fits asrMediaId, which
 * leaves the id as it is when there is no number. Building accepts numbers from 1 up, while
 * reading back accepts at most four digits, so an id ending in ".a10000" gives nothing.
 */
#include "src/media/track_media_id.h"

#include "src/media/media_identity.h"

namespace vx {

namespace {

// ^[1-9][0-9]{0,3}$
bool isTrackNumberText(QStringView text)
{
    // The empty test must come before text[0] is read. The four-digit cap also bounds the toInt in
    // audioTrackNumber at 9999.
    if (text.isEmpty() || text.size() > 4 || text[0] < u'1' || text[0] > u'9')
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

} // namespace

TrackArgumentError::TrackArgumentError(std::string name, long long value)
    : std::invalid_argument("Invalid argument (" + name + "): must be >= 1: " + std::to_string(value))
    , _name(std::move(name))
{}

bool isFingerprintMediaId(const QString &mediaId)
{
    return mediaId.startsWith(QLatin1String(kFingerprintIdPrefix));
}

std::optional<int> audioTrackNumber(const std::optional<QString> &trackId)
{
    if (!trackId || !isTrackNumberText(*trackId))
        return std::nullopt;
    return trackId->toInt();
}

std::optional<int> asrAudioTrack(const std::optional<QString> &chosenTrackId,
                                 const std::optional<QString> &defaultTrackId, const std::optional<QString> &mediaId,
                                 bool isLocal)
{
    if (!isLocal || !mediaId || !isFingerprintMediaId(*mediaId))
        return std::nullopt;
    const std::optional<int> chosen = audioTrackNumber(chosenTrackId);
    // The ids are compared as optionals: chosen "2" with default "1" gives 2, and chosen "1" with
    // no default gives 1, since a present value differs from an absent one.
    if (!chosen || chosenTrackId == defaultTrackId)
        return std::nullopt;
    return chosen;
}

QString audioTrackMediaId(const QString &mediaId, long long n)
{
    if (n < 1)
        throw TrackArgumentError("audioTrack", n);
    return mediaId + QStringLiteral(".a") + QString::number(n);
}

std::optional<QString> asrMediaId(const std::optional<QString> &mediaId, std::optional<int> trackNumber)
{
    if (!mediaId || !trackNumber)
        return mediaId;
    return audioTrackMediaId(*mediaId, *trackNumber);
}

std::optional<QString> audioTrackIdOf(const QString &mediaId)
{
    if (!isFingerprintMediaId(mediaId))
        return std::nullopt;
    // The last ".a" counts, and what follows must be digits to the end, so a tail of ".a2.t5"
    // leaves "2.t5" and gives nothing.
    const qsizetype dot = mediaId.lastIndexOf(QLatin1String(".a"));
    if (dot < 0)
        return std::nullopt;
    const QStringView number = QStringView(mediaId).mid(dot + 2);
    if (!isTrackNumberText(number))
        return std::nullopt;
    return number.toString();
}

QString trackMediaId(const QString &mediaId, long long trackId)
{
    if (trackId < 1)
        throw TrackArgumentError("trackId", trackId);
    return mediaId + QStringLiteral(".t") + QString::number(trackId);
}

} // namespace vx
