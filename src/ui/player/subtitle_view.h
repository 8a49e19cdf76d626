// The caption overlay over the picture: the cue at the caption time on a rounded plate near the
// bottom, the caption status strip above it, and the plate's own gestures (tap, drag to move,
// pinch and wheel to resize) written straight to the settings. The plate's picture comes from
// a CaptionPlateCache; the strip is a CaptionStatusBubble this view places.
// It lies over the whole video area; only the plate and the strip take pointer input, the rest
// passes to the widgets beneath. UI thread only.
#pragma once

#include "protocol/cue.h"
#include "src/captions/caption_layout.h"
#include "src/captions/caption_plate.h"
#include "src/captions/caption_plate_cache.h"
#include "src/captions/caption_prerender.h"
#include "src/i18n/ui_text.h"
#include "src/ui/player/caption_status_bubble.h"

#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

namespace vx {

class AppSettings;
class Metrics;

inline constexpr int kWheelReportDelayMs = 600;
inline constexpr int kCaptionMoveAnimationMs = 180;

// What the player screen hands the overlay on every rebuild.
struct SubtitleViewInput {
    CuePtr cue; // none while the user hid the captions (unless preview)
    CuePtr upcoming; // the cue likely to show next, painted ahead; none when not known
    double captionTime = 0; // playhead minus the video's caption offset, seconds
    std::optional<QString> sourceLanguage;
    std::optional<QString> targetLanguage; // none: the settings' target language
    bool preview = false; // caption settings are open: border, and the preview cue
    std::function<void()> tapAction; // none: the plate takes no gestures at all
    std::function<void(const QString &)> changeReport; // "size" or "drag"
    double bottomInset = 0; // the player's bottom controls
    double topInset = 0; // the player's top bar
    // Kept clear at the left and right edges (the subtitle sheet over the picture): the captions
    // wrap and centre in what is left, at the size they have over the whole picture.
    double leftInset = 0;
    double rightInset = 0;
    std::optional<CaptionStatus> status;
};

class SubtitleView : public QWidget {
    Q_OBJECT
public:
    // `metrics` records a cue that had to be shown unpaged (a caption the page search could
    // not place).
    explicit SubtitleView(AppSettings &settings, QWidget *parent = nullptr, Metrics *metrics = nullptr);
    ~SubtitleView() override;

    // Takes the inputs and rebuilds: lays the cue out only when the cue object, the style or the
    // geometry changed, otherwise only places the cached plate.
    void setInput(SubtitleViewInput input);
    const SubtitleViewInput &input() const { return _input; }

    // Paints what this view and its status strip paint, onto any painter in this view's
    // coordinates.
    void paintOverlay(QPainter &painter);

    // Where the plate and the strip lie now (empty when not shown); for the player screen's
    // hit tests and for tests.
    QRectF plateRect() const;
    QRectF statusRect() const;
    bool statusVisible() const;
    bool dragging() const { return _dragBottom.has_value(); }
    // The plate's picture as blitted now (null when none shows).
    const QImage &plateImage() const { return _plates.picture().image; }
    // The cue's layout, picture and the next plate painted ahead.
    CaptionPlateCache &plates() { return _plates; }

    // What a touch event does, given the positions of the fingers still down (none: the last one
    // lifted); true when the overlay took it. Public so that touches can be fed without a
    // window system.
    bool touchPoints(QEvent::Type type, const QList<QPointF> &down);

    // The preview cue of the current UI language; the same object while the text stays.
    CuePtr previewCue();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // What the last repaint showed: a rebuild that leaves it as it was asks for no repaint.
    struct PaintedKey {
        qint64 picture = 0;
        QRectF stack;
        QString statusText;
        bool statusError = false;
        double statusTextSize = 0;
        bool operator==(const PaintedKey &) const = default;
    };

    void rebuild();
    // The cue to paint: the input's, or while dragging or previewing the last one or the preview.
    CuePtr cueToShow();
    // How far above the view's bottom the plate rests: clear of the bottom controls, below the
    // top bar, or where a drag holds it.
    double restingBottom(const CaptionStyle &style) const;
    // Moves the stack towards `target` and repaints what changed since it covered `before`.
    void place(QPointF target, const QRectF &before);
    // The style, fonts and geometry the plate would be painted in now.
    CaptionPlateFrame plateFrame(const CaptionStyle &style, double bottom) const;
    // Takes the pointer where the plate and strip lie now, and moves the strip there.
    void updateMask();
    void paintPlate(QPainter &painter);
    QRectF stackRect() const; // the plate and the strip together, where they are painted now
    CaptionStyle shownStyle() const;
    // The width the captions lay out in: the view's, less the side insets.
    double freeWidth() const;
    QFont baseFont() const;
    bool takesGestures() const { return bool(_input.tapAction); }

    // Gestures on the plate (a mouse drag is a one-pointer scale gesture).
    void scaleStart(QPointF focal);
    void scaleUpdate(QPointF focal, double scale, int pointers);
    void scaleEnd();
    void onWheel(int deltaY);

    AppSettings &_settings;
    SubtitleViewInput _input;

    // Drag and pinch.
    std::optional<double> _dragBottom;
    double _dragOffset = 0;
    std::optional<int> _dragFontSize;
    double _startBottom = 0;
    double _startOffset = 0;
    QPointF _startFocal;
    int _startFontSize = 24;
    bool _movedVertically = false;
    std::optional<QPointF> _pressAt; // a press on the plate not yet a drag: a tap when released
    bool _touchActive = false;
    int _touchPointers = 0;
    QPointF _touchFocal; // where the current touch gesture's pointers began
    double _touchSpan = 0;

    CuePtr _lastCue; // shown again while dragging between cues
    CuePtr _previewCue;
    CaptionPlateCache _plates;

    // Placement: the stack's bottom offset and horizontal centre, animated towards the target.
    QPointF _target; // x: centre of the stack, y: bottom offset from the view's bottom
    QPointF _shown;
    QVariantAnimation _move;
    CaptionStatusBubble *_status;

    QTimer _wheelTimer;
    std::optional<PaintedKey> _painted;
};

} // namespace vx
