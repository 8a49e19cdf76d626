// What the player's controls read of the screen and ask of it: the controls part's state and the
// screen's shared facts, and the part's actions.
// Thread contract: UI thread only; owned by the controls part.
#pragma once

#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/player_controls_part.h"
#include "src/ui/player/player_screen_context.h"
#include "src/ui/player/seek_bar.h"

#include <vector>

namespace vx {

// Forwards each call and keeps no state of its own, so every read gives the value of that moment.
// What the controls themselves decide (volume, rate, fit, pending seek) comes from the part; facts
// shared across the screen come from the context. Both are held by reference and must outlive this
// object.
class PlayerControlsHost final : public DesktopControlsHost {
public:
    PlayerControlsHost(PlayerControlsPart &part, PlayerScreenContext &context) : _part(part), _context(context) {}

    bool playing() const override { return _context.playing(); }
    // The shown position, not the player's: after a seek from 10 s to 90 s this gives 90 s until
    // the part drops the target, so the controls do not jump back.
    std::chrono::microseconds position() const override { return secondsToMicros(_part.shownPosition()); }
    std::chrono::microseconds duration() const override { return secondsToMicros(_context.playbackFacts().duration); }
    std::optional<std::chrono::microseconds> seekPreview() const override { return _part.seekPreview(); }
    double volume() const override { return _part.volume(); }
    bool muted() const override { return _part.muted(); }
    bool captionsHidden() const override { return _context.look().captionsHidden; }
    bool fullscreen() const override { return _context.look().fullscreen; }
    bool panelShown() const override { return _context.panelLook().panelShown; }
    double rate() const override { return _part.rate(); }
    VideoFit fit() const override { return _part.fit(); }
    QString title() const override { return _context.title(); }
    TranslateState translateState() const override { return _context.translationFacts().translate; }
    std::vector<SegmentMark> seekMarks() const override { return _context.captionFacts().marks; }
    QString seekHoverLabel(std::chrono::microseconds at) const override
    {
        // The qualifier is needed: inside the class the plain name finds this member, which hides
        // the free function.
        return vx::seekHoverLabel(
            at, seekStatusText(bool(_context.translationFacts().session), _context.captionFacts().marks, at));
    }
    std::vector<AudioTrackChoice> audioTracks() const override
    {
        std::vector<AudioTrackChoice> tracks;
        for (const PlayerTrack &track : trackList()) {
            // Entries with an empty id, "auto" or "no" are left out, so the choices hold only
            // tracks that can be picked by their own id.
            if (track.kind != PlayerTrack::Kind::audio || !realTrackId(track.id))
                continue;
            tracks.push_back({track.id, track.title, track.language});
        }
        return tracks;
    }
    std::optional<QString> currentAudioTrack() const override
    {
        // Takes the first selected audio entry without the id filter above, so the result may be
        // an id that audioTracks() does not list.
        for (const PlayerTrack &track : trackList()) {
            if (track.kind == PlayerTrack::Kind::audio && track.selected)
                return track.id;
        }
        return std::nullopt;
    }
    QString filePath() const override { return _context.source().address(); }
    std::optional<int> videoWidth() const override
    {
        return _context.player() ? _context.player()->videoWidth() : std::nullopt;
    }
    std::optional<int> videoHeight() const override
    {
        return _context.player() ? _context.player()->videoHeight() : std::nullopt;
    }
    bool canPlay() const override { return !_context.playbackBlocked(); }

    void playPause() override { _part.togglePlay(); }
    void seekBy(int seconds, const QString &via) override { _part.seekBy(seconds, via); }
    std::chrono::microseconds userSeek(std::chrono::microseconds target, const QString &via) override
    {
        // The result is the normalized target, which may differ from the one asked for. It is
        // returned even when nothing can be played, in which case the player is not told to seek.
        return _part._userSeek(target, via);
    }
    void setSeekPreview(std::optional<std::chrono::microseconds> target) override { _part.setSeekPreview(target); }
    // False means no feedback bubble for a change made through the controls. The part clamps the
    // value to 0 to 100, rounds it and ends a mute.
    void setVolume(double volume) override { _part.setVolume(volume, false); }
    void toggleMute() override { _part.toggleMute(); }
    void toggleCaptions() override { _part.toggleCaptions(); }
    void setFullscreen(bool on, const QString &via) override { _part.setFullscreen(on, via); }
    // The part does not open the panel itself; it only signals the request, with "button" as its
    // origin.
    void toggleCaptionPanel() override { Q_EMIT _part.captionPanelRequested(QStringLiteral("button")); }
    void setChosenRate(double rate) override { _part.setChosenRate(rate); }
    void setFit(VideoFit fit) override { _part.setFit(fit); }
    void chooseAudioTrack(const QString &id) override { _part.chooseAudioTrack(id); }
    void openSettings() override
    {
        if (_context.options().onSettings)
            _context.options().onSettings();
    }
    void backToLibrary(const QString &via) override { _part.backToLibrary(via); }
    void scheduleHide() override { _part.scheduleHide(); }
    void control(const QString &action, const QString &option) override
    {
        // An empty string stands for no option here, so it is turned into nullopt rather than
        // reported as an empty one.
        _context.control(action, option.isEmpty() ? std::nullopt : std::optional<QString>(option));
    }

private:
    static bool realTrackId(const QString &id)
    {
        return !id.isEmpty() && id != QLatin1String("auto") && id != QLatin1String("no");
    }
    std::vector<PlayerTrack> trackList() const
    {
        // Without a player the list is empty, so the loops above need no check of their own. It is
        // returned by value, and a range-for keeps that temporary alive for the whole loop.
        return _context.player() ? _context.player()->tracks() : std::vector<PlayerTrack>{};
    }

    PlayerControlsPart &_part;
    PlayerScreenContext &_context;
};

} // namespace vx
