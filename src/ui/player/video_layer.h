// The video area of the player screen: the layers stacked over the picture, the caption
// overlay's feed, and the pointer gestures on the picture (tap, drag to seek, hold for double
// speed, pinch to fill or fit). The screen plugs in the layers that other parts own (notice,
// feedback bubble, banner, controls, library button, translate chip) and answers through a
// small host interface. The layer itself is the gesture surface: the picture takes no input,
// and whatever the layers above do not take reaches it. UI thread only.
#pragma once

#include "protocol/cue.h"
#include "src/ui/player/subtitle_view.h"
#include "src/ui/player/video_gestures.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

namespace vx {

class AppSettings;
class TranslationSession;

enum class VideoFit { contain, cover, fill };

inline constexpr char kHoldSpeedFlash[] = "2× ▶▶";
inline constexpr double kHoldRate = 2;
inline constexpr int kTopBarReserve = 64; // the top inset the captions keep clear under the top bar

// What the video layer needs of its player screen.
class VideoLayerHost {
public:
    virtual ~VideoLayerHost() = default;
    virtual std::chrono::microseconds position() const = 0;
    virtual std::chrono::microseconds duration() const = 0;
    virtual double rate() const = 0;
    virtual void setRate(double rate) = 0;
    // The screen's one road for user seeks and counted controls.
    virtual void userSeek(std::chrono::microseconds target, const QString &via) = 0;
    virtual void control(const QString &action, const QString &option) = 0;
    virtual void flash(const QString &text) = 0;
    virtual void tap(QPointF at) = 0;
    virtual void backToLibrary() = 0;
    virtual void setFit(VideoFit fit) = 0;
    // The drag's target while a drag to seek is under way; none when it ended.
    virtual void seekPreview(std::optional<std::chrono::microseconds> target) = 0;
};

class VideoLayer : public QWidget {
    Q_OBJECT
public:
    VideoLayer(AppSettings &settings, VideoLayerHost &host, QWidget *parent = nullptr);
    ~VideoLayer() override;

    // The layers, bottom to top; each is placed over the whole area (the feedback bubble centred,
    // 45 % of the way from the middle to the top). A slot may be left empty.
    void setVideoView(QWidget *view);
    void setNoticeLayer(QWidget *layer);
    void setFeedbackBubble(QWidget *bubble);
    void setBannerLayer(QWidget *layer);
    void setControlsLayer(QWidget *layer);
    void setLibraryButton(QWidget *button);
    void setTranslateChip(QWidget *chip);
    SubtitleView &captions() { return *_captions; }

    // Shows what the captions part chose for the caption overlay, over the whole area.
    void showCaptions(SubtitleViewInput input, bool visible);

    // One pointer on the picture, as the mouse and touch handlers pass it on (the mouse is
    // pointer -1); public so gestures can be fed without a window system.
    enum class PointerPhase { down, move, up, cancel };
    void pointer(PointerPhase phase, int id, QPointF at, bool precise);

    const PinchTracker &pinch() const { return _pinch; }
    PinchTracker &pinch() { return _pinch; }
    const VideoGestureArbiter &gestures() const { return _gestures; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;
    // Keeps the feedback bubble in its place as its content changes its size.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeLayer(QWidget *layer);
    void setSlot(QPointer<QWidget> &slot, QWidget *layer);
    void restack();
    void placeBubble();

    void onHorizontalStart(QPointF at);
    void onHorizontalUpdate(QPointF at);
    void onHorizontalEnd(bool cancelled);
    void onLongPressStart();
    void onLongPressEnd();
    void onPinchEnd(std::optional<PinchResult> result);

    AppSettings &_settings;
    VideoLayerHost &_host;

    QPointer<QWidget> _video;
    QPointer<QWidget> _notice;
    QPointer<QWidget> _bubble;
    QPointer<QWidget> _banner;
    QPointer<QWidget> _controls;
    QPointer<QWidget> _library;
    QPointer<QWidget> _chip;
    SubtitleView *_captions = nullptr;

    PinchTracker _pinch;
    VideoGestureArbiter _gestures;
    QTimer _longPress;
    std::optional<QPointF> _dragStart;
    std::optional<std::chrono::microseconds> _dragStartPosition;
    std::optional<std::chrono::microseconds> _seekPreview;
    std::optional<double> _rateBeforeHold;
    std::optional<int> _primary; // the pointer whose gesture the arbiter follows
};

} // namespace vx
