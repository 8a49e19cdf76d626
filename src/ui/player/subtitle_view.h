// The caption overlay over the picture: the cue at the caption time on a rounded plate near the
// bottom, the caption status strip above it, and the plate's own gestures (tap, drag to move,
// pinch and wheel to resize) written straight to the settings.
// It lies over the whole video area; only the plate and the strip take pointer input, the rest
// passes to the widgets beneath. UI thread only.
#pragma once

#include "protocol/cue.h"
#include "src/captions/caption_layout.h"
#include "src/i18n/ui_text.h"
#include "src/captions/caption_plate.h"
#include "src/captions/caption_prerender.h"

#include <QPointer>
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
inline constexpr int kStatusFadeMs = 600;
inline constexpr int kStatusTransientMs = 3000;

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

    // Paints what paintEvent paints, onto any painter in this view's coordinates.
    void paintOverlay(QPainter &painter);

    // Where the plate and the strip lie now (empty when not shown); for the player screen's
    // hit tests and for tests.
    QRectF plateRect() const;
    QRectF statusRect() const;
    bool statusVisible() const;
    bool dragging() const { return _dragBottom.has_value(); }
    // How often the cue has been laid out: the cache's effect is visible to tests.
    int layoutCount() const { return _layoutCount; }
    // The plate's picture as blitted now (null when none shows).
    const QImage &plateImage() const { return _picture.image; }
    // How many cue changes found their plate painted ahead and only blitted it.
    int prerenderedCount() const { return _prerenderedCount; }
    CaptionPlatePrerender &prerender() { return _prerender; }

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
    struct LayoutKey {
        const Cue *cue = nullptr;
        SubtitleMode mode{};
        int width = 0;
        int fontSize = 0;
        int lineSpacing = 0;
        int sourceScale = 0;
        double pixelSize = 0;
        double availableWidth = 0;
        QFont font;
        Qt::LayoutDirection direction{};
        QString sourceLanguage;
        QString targetLanguage;
        bool operator==(const LayoutKey &) const = default;
    };
    struct TextKey {
        std::vector<CaptionRow> rows;
        CaptionStyle style;
        double pixelSize = 0;
        double maxTextWidth = 0;
        QFont font;
        Qt::LayoutDirection direction{};
        bool operator==(const TextKey &) const = default;
    };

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
    // The style, fonts and geometry the plate would be painted in now.
    CaptionPlateFrame plateFrame(const CaptionStyle &style, double bottom) const;
    void updateMask();
    QRectF stackRect() const; // the plate and the strip together, where they are painted now
    CaptionStyle shownStyle() const;
    QFont baseFont() const;
    bool takesGestures() const { return bool(_input.tapAction); }

    // Gestures on the plate (a mouse drag is a one-pointer scale gesture).
    void scaleStart(QPointF focal);
    void scaleUpdate(QPointF focal, double scale, int pointers);
    void scaleEnd();
    void onWheel(int deltaY);
    void showStatus(const std::optional<CaptionStatus> &status);

    AppSettings &_settings;
    QPointer<Metrics> _metrics;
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

    CuePtr _lastCue;
    CuePtr _shownCue;
    CuePtr _previewCue;

    std::optional<LayoutKey> _layoutKey;
    std::optional<CaptionLayout> _layout;
    int _layoutCount = 0;
    std::optional<TextKey> _textKey;
    CaptionPlateText _text;
    std::optional<std::pair<int, CaptionPlateLook>> _pictureKey;
    CaptionPlatePicture _picture;
    int _textGeneration = 0;
    bool _textLaid = false; // _text matches _textKey (a plate painted ahead brings none)
    CaptionPlatePrerender _prerender;
    int _prerenderedCount = 0;

    // Placement: the stack's bottom offset and horizontal centre, animated towards the target.
    QPointF _target; // x: centre of the stack, y: bottom offset from the view's bottom
    QPointF _shown;
    QVariantAnimation _move;
    double _margin = 16;

    // Status strip.
    std::optional<CaptionStatus> _status;
    int _statusGeneration = 0;
    bool _statusHidden = false;
    double _statusOpacity = 0;
    QVariantAnimation _statusFade;
    QSizeF _statusSize;
    double _statusTextSize = 13;

    QTimer _wheelTimer;
    std::optional<PaintedKey> _painted;
};

} // namespace vx
