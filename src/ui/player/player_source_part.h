// The caption source part of the player screen: what translation reads (the sound, an embedded
// subtitle track, the subtitle file beside the video or one the user imports), the picker that
// switches it with its guard against stale choices, the source label the caption panel shows,
// the refresh of a track's material when the declared language changes, and the audio track that
// feeds recognition (kept by PlayerAudioTracks; a new choice here gives recognition a new id).
// Thread contract: UI thread only; a child of the screen. Every wait is followed by the guard or
// a QPointer check: a choice made while the screen changed underneath is dropped silently.
#pragma once

#include "player/player_facade.h"
#include "src/media/track_material.h"
#include "src/store/app_settings.h"
#include "src/ui/player/player_audio_tracks.h"
#include "src/ui/player/player_caption_services.h"
#include "src/ui/player/player_screen_context.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace vx {

// Track ids from this one on are playlist renditions (their material is web material).
inline constexpr int64_t kWebRenditionTrackBase = 0x48000;
inline constexpr char kImportExtensionSrt[] = "srt";
inline constexpr char kImportExtensionVtt[] = "vtt";

// The state the source picker was opened in; a choice applies only while it still holds.
struct PlayerSourceChoiceGuard {
    const PlaybackSource *source = nullptr; // compared by identity
    std::optional<QString> activeMediaId;
    // The material held in place by the screen: its presence and content-addressed id stand for
    // its identity.
    std::optional<QString> materialId;
    int64_t sessionCounter = 0;
    QString languages;
    int64_t generation = 0;
    int64_t choiceGeneration = 0;

    // Whether the screen is still shown and every field equals the present value.
    bool current(const PlayerSourceChoiceGuard &now, bool screenShown) const;
    // Takes the counters moved by the picker's own stop of translation.
    void afterOwnStop(int64_t generationNow, int64_t choiceGenerationNow);
};

class PlayerSourcePart : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        std::function<QCoro::Task<void>(bool autoStart)> startTranslation;
        std::function<void(const QString &reason)> stopTranslation;
        // `_languages`: the target and the declared source language.
        std::function<QString()> languages;
        // The player whose track stream the audio choice waits on.
        std::function<Player *()> player;
        // Attaches the screen to the whole-video run of the new recognition id (nothing when empty).
        std::function<void()> attachWholeVideo;
    };
    // The picker's answers besides a track and the sidecar.
    enum class Pick { audio, import };
    using Answer = std::variant<Pick, EmbeddedTextTrack, TrackMaterial>;

    PlayerSourcePart(PlayerScreenContext &context, Neighbours neighbours);
    ~PlayerSourcePart() override;

    // The open's steps, once the file is loaded: reads the file's content id, the declared and the
    // remembered source, the embedded tracks and the file beside the video; later decides the
    // source from them and the player's audio, and restores the audio choice. False when the
    // screen went meanwhile.
    QCoro::Task<bool> readMedia();
    QCoro::Task<bool> decide();

    // The picker; nothing before the source is decided.
    QCoro::Task<void> showSourcePicker();
    // The rows the picker shows now, and what each answers (none for the information row).
    std::vector<std::pair<SourcePickerRow, std::optional<Answer>>> pickerRows() const;
    std::optional<QString> captionSourceLabel() const;
    QString declaredSourceLanguage() const;
    std::optional<EmbeddedTextTrack> preferredEmbedded() const;
    // Throws as checkedTrackCues.
    TrackMaterial embeddedMaterial(const EmbeddedTextTrack &track) const;
    QString embeddedMediaId(const EmbeddedTextTrack &track) const;
    // Before every start of translation; false when it may not go on.
    bool refreshEmbeddedLanguage();
    void sourceChanged();
    std::optional<QString> sourcePreferenceKey() const;

    std::optional<int> asrAudioTrack() const;
    QCoro::Task<bool> hasAudioTrack();
    QCoro::Task<void> restoreAudioChoice();
    // After the more menu switched the player to `id`.
    void onAudioChoice(const QString &id);
    std::vector<PlayerTrack> audioTracks() const;
    void rememberTracks(const std::vector<PlayerTrack> &tracks);

    const std::vector<EmbeddedTextTrack> &embeddedTracks() const { return _embeddedTracks; }
    const std::optional<TrackMaterial> &sidecarMaterial() const { return _sidecarMaterial; }
    bool rememberedMissing() const { return _rememberedMissing; }
    const std::optional<RememberedSource> &rememberedSource() const { return _rememberedSource; }
    // Track material read at the open but held back while the remembered source is the sound.
    const std::optional<TrackMaterial> &standbyMaterial() const { return _standbyMaterial; }
    const std::optional<QString> &audioChoice() const { return _audio->audioChoice(); }
    const std::optional<QString> &defaultAudioTrack() const { return _audio->defaultAudioTrack(); }
    const std::optional<PlayerTrack> &videoTrack() const { return _audio->videoTrack(); }
    const std::optional<PlayerTrack> &audioTrack() const { return _audio->audioTrack(); }

private:
    // The material is the file beside the video or the imported one.
    bool _isSidecar(const TrackMaterial &material) const;
    static QCoro::Task<bool> _readMedia(QPointer<PlayerSourcePart> self);
    static QCoro::Task<void> _readTracks(QPointer<PlayerSourcePart> self);
    static QCoro::Task<bool> _decide(QPointer<PlayerSourcePart> self);
    static QCoro::Task<void> _showSourcePicker(QPointer<PlayerSourcePart> self);
    static QCoro::Task<void> _import(QPointer<PlayerSourcePart> self, PlayerSourceChoiceGuard guard, bool wasRunning);
    static QCoro::Task<void> _apply(QPointer<PlayerSourcePart> self, PlayerSourceChoiceGuard guard, bool wasRunning,
                                    std::optional<TrackMaterial> chosen, std::optional<RememberedSource> remember);
    PlayerSourceChoiceGuard _guardNow() const;
    bool _current(const PlayerSourceChoiceGuard &guard) const;
    bool _wasRunning() const;
    void _notify(const QString &text) const;
    void _resume(bool wasRunning);
    bool _isLocal() const;
    bool _gone() const { return _context.disposed(); }

    PlayerScreenContext &_context;
    SourceFactsWriter _facts;
    Neighbours _neighbours;
    std::vector<EmbeddedTextTrack> _embeddedTracks;
    std::optional<TrackMaterial> _sidecarMaterial;
    std::optional<RememberedSource> _rememberedSource;
    bool _rememberedMissing = false;
    bool _trackReadFailed = false;
    std::optional<TrackMaterial> _standbyMaterial;
    PlayerAudioTracks *_audio;
};

} // namespace vx
