/*
 * Works out which audio track recognition should use, from the track chosen by the user or saved
 * for the file and from the player's default. hasAudioTrack and restoreAudioChoice both get the
 * track lists through _knownTracks, which answers at once when the player already knows them and
 * otherwise waits up to a policy limit. restoreAudioChoice has to learn the default before it
 * switches tracks, because afterwards the player would report the restored track as current.
 * choose and asrAudioTrack share the resulting state, while rememberTracks keeps a copy of the
 * lists for audioTracks to fall back on.
 */
#include "src/ui/player/player_audio_tracks.h"

#include "base/with_timeout.h"
#include "player/player_metadata.h"
#include "src/media/track_media_id.h"
#include "src/store/library.h"
#include "src/ui/player/player_open_reads.h"

namespace vx {

namespace {

// Without this filter the two selector entries would appear among the audio tracks, and a list
// holding nothing else would count as non-empty and hide the remembered one in audioTracks.
bool isRealTrack(const QString &id)
{
    return id != QLatin1String("auto") && id != QLatin1String("no");
}

} // namespace

PlayerAudioTracks::PlayerAudioTracks(PlayerScreenContext &context, std::function<Player *()> player, QObject *parent)
    : QObject(parent), _context(context), _player(std::move(player))
{}

bool PlayerAudioTracks::_isLocal() const
{
    return !_context.source().page();
}

std::optional<int> PlayerAudioTracks::asrAudioTrack() const
{
    // The vx:: prefix is needed: inside the class the plain name finds this member, not the free
    // function.
    return vx::asrAudioTrack(_audioChoice, _defaultAudioTrack, _context.sourceFacts().mediaId, _isLocal());
}

// An empty result has several causes: no facade, no player, a read that found nothing, or a
// timeout. The last one alone sets *timedOut, so a caller can tell them apart. The flag lives in
// the caller's frame, which stays suspended until this task ends. self is not touched after the
// wait, so it needs no check here.
QCoro::Task<std::optional<PlayerTracks>> PlayerAudioTracks::_knownTracks(QPointer<PlayerAudioTracks> self,
                                                                         bool *timedOut)
{
    PlayerFacade *facade = self->_context.player();
    if (!facade)
        co_return std::nullopt;
    PlayerTracks tracks = facade->trackIds();
    if (playerTracksKnown(tracks))
        co_return tracks;
    Player *player = self->_player ? self->_player() : nullptr;
    if (!player)
        co_return std::nullopt;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        self->_context.policy().duration(policy::app::tracksWaitMs));
    std::optional<PlayerTracks> read;
    try {
        QCoro::Task<std::optional<PlayerTracks>> reading = readPlayerTracks(player, wait);
        read = co_await std::move(reading);
    } catch (const TimeoutError &) {
        *timedOut = true;
    }
    co_return read;
}

QCoro::Task<bool> PlayerAudioTracks::hasAudioTrack()
{
    const QPointer<PlayerAudioTracks> self(this);
    bool timedOut = false;
    QCoro::Task<std::optional<PlayerTracks>> reading = _knownTracks(self, &timedOut);
    const std::optional<PlayerTracks> tracks = co_await std::move(reading);
    // Lists that never came: the video is taken to have sound.
    if (!tracks)
        co_return true;
    // No member is used after the wait, so this answer is valid even if the object has gone
    // meanwhile.
    co_return !playerTracksLackAudio(*tracks);
}

QCoro::Task<void> PlayerAudioTracks::restoreAudioChoice()
{
    const QPointer<PlayerAudioTracks> self(this);
    if (!_isLocal())
        co_return;
    bool timedOut = false;
    QCoro::Task<std::optional<PlayerTracks>> reading = _knownTracks(self, &timedOut);
    const std::optional<PlayerTracks> lists = co_await std::move(reading);
    if (!self || self->_gone())
        co_return;
    Library *library = self->_context.services().library;
    // Looked up after the wait, so a choice saved while the lists were loading is the one found.
    const std::optional<LibraryItem> item
        = library ? library->find(self->_context.libraryKey()) : std::optional<LibraryItem>();
    // A timeout is passed on just when the library held a track for this file, that is, when a
    // saved choice really went unrestored.
    if (timedOut) {
        if (item && item->audioTrackId)
            self->_context.control(QStringLiteral("audio_track"), QStringLiteral("tracks_timeout"));
        co_return;
    }
    if (!lists)
        co_return;
    QStringList numbered;
    for (const QString &id : lists->audio) {
        if (audioTrackNumber(id))
            numbered << id;
    }
    // With fewer than two numbered tracks there is nothing to choose between, so the default stays
    // unset and the saved choice is not applied.
    if (numbered.size() < 2)
        co_return;
    // Skipped once a choice exists, since the current track may then be the chosen one and no
    // longer the player's default.
    if (!self->_audioChoice) {
        std::optional<QString> current;
        if (PlayerFacade *facade = self->_context.livePlayer()) {
            try {
                current = co_await facade->read(PlayerReading::currentAudioTrackId);
            } catch (...) {
                current.reset();
            }
        }
        if (!self || self->_gone())
            co_return;
        // The choice is tested again because the user may have picked a track during the read. The
        // value read could then be either track and is not kept as the default. A failed read or a
        // missing player ends up here as "default_unread".
        if (!self->_audioChoice && !audioTrackNumber(current))
            self->_context.control(QStringLiteral("audio_track"), QStringLiteral("default_unread"));
        else if (!self->_audioChoice && !self->_defaultAudioTrack)
            self->_defaultAudioTrack = current;
    }
    // A choice made during the waits wins over the saved one. A saved id must also still exist in
    // the file: with tracks 1 and 2, a saved "3" is ignored.
    if (self->_audioChoice || !item || !item->audioTrackId || !numbered.contains(*item->audioTrackId))
        co_return;
    const QString id = *item->audioTrackId;
    self->_audioChoice = id;
    self->_context.control(QStringLiteral("audio_track"), QStringLiteral("restored"));
    // An unknown default compares unequal to every id, so the switch is then requested too. With
    // default "1" and saved "1" the player is left alone.
    if (id != self->_defaultAudioTrack) {
        if (PlayerFacade *facade = self->_context.livePlayer()) {
            try {
                co_await facade->setAudioTrack(id);
            } catch (...) {
                // A refused switch leaves the player's own track; recognition still names the choice.
            }
        }
    }
}

// Records the choice without switching the player's track. For a source that is not local, the
// choice lasts as long as this object and is not written to the library.
bool PlayerAudioTracks::choose(const QString &id)
{
    if (_gone() || !audioTrackNumber(id))
        return false;
    _audioChoice = id;
    if (_isLocal()) {
        if (Library *library = _context.services().library)
            library->setAudioTrack(_context.libraryKey(), id);
    }
    return true;
}

std::vector<PlayerTrack> PlayerAudioTracks::audioTracks() const
{
    std::vector<PlayerTrack> tracks;
    if (PlayerFacade *player = _context.player()) {
        for (const PlayerTrack &track : player->tracks()) {
            if (track.kind == PlayerTrack::Kind::audio && isRealTrack(track.id))
                tracks.push_back(track);
        }
    }
    // Covers both a missing player and one that lists no real audio track at the moment.
    return tracks.empty() ? _knownAudioTracks : tracks;
}

// The single video and audio tracks keep the first one ever seen, while the audio list is replaced
// by each newer list that has audio. A list without audio, such as an empty one, leaves the
// earlier audio list in place. Album art is passed over because it is a still picture and not the
// video.
void PlayerAudioTracks::rememberTracks(const std::vector<PlayerTrack> &tracks)
{
    std::vector<PlayerTrack> audio;
    for (const PlayerTrack &track : tracks) {
        if (!isRealTrack(track.id))
            continue;
        if (track.kind == PlayerTrack::Kind::audio)
            audio.push_back(track);
        else if (track.kind == PlayerTrack::Kind::video && !track.albumArt && !_videoTrack)
            _videoTrack = track;
    }
    if (!audio.empty()) {
        // Must run before the move below, which takes the elements out of the list.
        if (!_audioTrack)
            _audioTrack = audio.front();
        _knownAudioTracks = std::move(audio);
    }
}

} // namespace vx
