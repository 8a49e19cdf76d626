// A player screen stand-in for the desktop controls: state the test sets, and every request the
// controls make written down as one line ("seekBy -10 button", "control speed 2").
#pragma once

#include "base/completer.h"
#include "src/ui/player/desktop_controls.h"

#include <QStringList>

namespace vx::test {

// State and requests are kept apart: the getters read the public fields, while a request is noted
// in calls and changes none of them. After "setFullscreen on button", for example, full is still
// false. A test that wants the controls to see the outcome of a request sets the field itself and
// refreshes the controls.
class FakeControlsHost : public DesktopControlsHost {
public:
    bool isPlaying = false;
    std::chrono::microseconds at{0};
    std::chrono::microseconds length{0};
    std::optional<std::chrono::microseconds> preview;
    double vol = 100;
    bool isMuted = false;
    bool hidden = false;
    bool full = false;
    bool panel = false;
    double chosenRate = 1.0;
    VideoFit pictureFit = VideoFit::contain;
    QString videoTitle = QStringLiteral("video.mp4");
    TranslateState translate = TranslateState::preparing;
    std::vector<SegmentMark> marks;
    std::vector<AudioTrackChoice> tracks;
    std::optional<QString> track;
    QString path = QStringLiteral("/home/user/Videos/video.mp4");
    std::optional<int> width;
    std::optional<int> height;
    bool playable = true;

    // One list for all requests, in the order they arrive, so a test can check the order between
    // different operations as well as their arguments.
    QStringList calls;

    bool playing() const override { return isPlaying; }
    std::chrono::microseconds position() const override { return at; }
    std::chrono::microseconds duration() const override { return length; }
    std::optional<std::chrono::microseconds> seekPreview() const override { return preview; }
    double volume() const override { return vol; }
    bool muted() const override { return isMuted; }
    bool captionsHidden() const override { return hidden; }
    bool fullscreen() const override { return full; }
    bool panelShown() const override { return panel; }
    double rate() const override { return chosenRate; }
    VideoFit fit() const override { return pictureFit; }
    QString title() const override { return videoTitle; }
    TranslateState translateState() const override { return translate; }
    std::vector<SegmentMark> seekMarks() const override { return marks; }
    QString seekHoverLabel(std::chrono::microseconds position) const override
    {
        // The bare microsecond count keeps the label free of time formatting and of the UI
        // language: 30 s reads "30000000".
        return QString::number(position.count());
    }
    std::vector<AudioTrackChoice> audioTracks() const override { return tracks; }
    std::optional<QString> currentAudioTrack() const override { return track; }
    QString filePath() const override { return path; }
    std::optional<int> videoWidth() const override { return width; }
    std::optional<int> videoHeight() const override { return height; }
    bool canPlay() const override { return playable; }

    void playPause() override { calls << QStringLiteral("playPause"); }
    void seekBy(int seconds, const QString &via) override
    {
        calls << QStringLiteral("seekBy %1 %2").arg(seconds).arg(via);
    }
    std::chrono::microseconds userSeek(std::chrono::microseconds target, const QString &via) override
    {
        // The target goes back unchanged, without clamping to length, and at does not move. A seek
        // to 30 s is written with the count 30000000.
        calls << QStringLiteral("userSeek %1 %2").arg(target.count()).arg(via);
        return target;
    }
    void setSeekPreview(std::optional<std::chrono::microseconds> target) override
    {
        // An empty target ends the preview and gets a word of its own, so clearing it cannot be
        // taken for a preview at 0, which reads "setSeekPreview 0".
        calls << (target ? QStringLiteral("setSeekPreview %1").arg(target->count()) : QStringLiteral("setSeekPreview none"));
    }
    // Qt's default number format drops trailing zeros: 65.0 is written "65" and 0.75 stays "0.75".
    // Expected lines must be spelled that way.
    void setVolume(double volume) override { calls << QStringLiteral("setVolume %1").arg(volume); }
    void toggleMute() override { calls << QStringLiteral("toggleMute"); }
    void toggleCaptions() override { calls << QStringLiteral("toggleCaptions"); }
    void setFullscreen(bool on, const QString &via) override
    {
        calls << QStringLiteral("setFullscreen %1 %2").arg(on ? "on" : "off", via);
    }
    void toggleCaptionPanel() override { calls << QStringLiteral("toggleCaptionPanel"); }
    void setChosenRate(double rate) override { calls << QStringLiteral("setChosenRate %1").arg(rate); }
    // The fit is written as its enumerator's number, so reordering VideoFit changes the expected
    // lines, such as "setFit 2" for VideoFit::fill.
    void setFit(VideoFit fit) override { calls << QStringLiteral("setFit %1").arg(int(fit)); }
    void chooseAudioTrack(const QString &id) override { calls << QStringLiteral("chooseAudioTrack ") + id; }
    void openSettings() override { calls << QStringLiteral("openSettings"); }
    void backToLibrary(const QString &via) override { calls << QStringLiteral("backToLibrary ") + via; }
    void scheduleHide() override { calls << QStringLiteral("scheduleHide"); }
    void control(const QString &action, const QString &option) override
    {
        // Without an option the line ends at the action, with no trailing space: "control
        // file_info" against "control speed 2".
        calls << (option.isEmpty() ? QStringLiteral("control ") + action
                                   : QStringLiteral("control %1 %2").arg(action, option));
    }

    // Hands over the lines so far and leaves the list empty. Called just before an action, it
    // drops what building or refreshing the controls wrote, so the next take() holds that action's
    // lines alone.
    QStringList take() { return std::exchange(calls, {}); }
};

} // namespace vx::test
