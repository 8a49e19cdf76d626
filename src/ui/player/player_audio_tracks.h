// The audio track that feeds recognition on the player screen: the video's audio tracks as the
// player lists them, the choice restored per file from the library or made in the more menu, and
// the track number recognition names. Held by the caption source part, which turns a new choice
// into a new recognition id.
// Thread contract: UI thread only; a child of the source part. Every wait is followed by a
// QPointer check: the screen may be gone when the player answers.
#pragma once

#include "player/player_facade.h"
#include "src/ui/player/player_screen_context.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

namespace vx {

class PlayerAudioTracks : public QObject {
    Q_OBJECT
public:
    // `player`: the player whose track stream the lists are waited on from.
    PlayerAudioTracks(PlayerScreenContext &context, std::function<Player *()> player, QObject *parent);

    std::optional<int> asrAudioTrack() const;
    QCoro::Task<bool> hasAudioTrack();
    QCoro::Task<void> restoreAudioChoice();
    // Takes the more menu's choice and keeps it for the file; false when `id` is no numbered
    // track or the screen is gone.
    bool choose(const QString &id);
    std::vector<PlayerTrack> audioTracks() const;
    void rememberTracks(const std::vector<PlayerTrack> &tracks);

    const std::optional<QString> &audioChoice() const { return _audioChoice; }
    const std::optional<QString> &defaultAudioTrack() const { return _defaultAudioTrack; }
    const std::optional<PlayerTrack> &videoTrack() const { return _videoTrack; }
    const std::optional<PlayerTrack> &audioTrack() const { return _audioTrack; }

private:
    static QCoro::Task<std::optional<PlayerTracks>> _knownTracks(QPointer<PlayerAudioTracks> self, bool *timedOut);
    bool _isLocal() const;
    bool _gone() const { return _context.disposed(); }

    PlayerScreenContext &_context;
    std::function<Player *()> _player;
    std::optional<QString> _audioChoice;
    std::optional<QString> _defaultAudioTrack;
    std::vector<PlayerTrack> _knownAudioTracks;
    std::optional<PlayerTrack> _videoTrack;
    std::optional<PlayerTrack> _audioTrack;
};

} // namespace vx
