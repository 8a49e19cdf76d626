// The caption status strip: what the captions are doing ("Translating…", a failure) in a line
// or a few on a dark rounded bubble, shown above the plate. A changed status fades in; a
// transient one fades out again after a while. The caption overlay sizes it to the captions and
// places it; it takes no pointer input.
// Thread contract: UI thread only.
#pragma once

#include "src/i18n/ui_text.h"

#include <QFont>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace vx {

inline constexpr int kStatusFadeMs = 600;
inline constexpr int kStatusTransientMs = 3000;

class CaptionStatusBubble : public QWidget {
    Q_OBJECT
public:
    explicit CaptionStatusBubble(QWidget *parent = nullptr);

    // The same status again changes nothing; none takes the strip away at once.
    void setStatus(const std::optional<CaptionStatus> &status);
    const std::optional<CaptionStatus> &status() const { return _status; }
    // A status is set and has not faded out.
    bool showing() const { return _status && !_hidden; }

    // Sizes the strip for captions of `captionPixels`, with `room` pixels of width, in `base`
    // (the overlay's font with its fallbacks). Empty while there is no status.
    void measure(double captionPixels, double room, const QFont &base);
    void clearSize() { _size = {}; }
    QSizeF stripSize() const { return _size; }
    double textSize() const { return _textSize; }

    // Where the strip lies, in the parent's coordinates; empty hides it.
    void place(const QRectF &strip);
    // Paints the strip into `strip` at its present opacity, onto any painter.
    void paintStrip(QPainter &painter, const QRectF &strip) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void fadeTo(double opacity);

    std::optional<CaptionStatus> _status;
    int _generation = 0;
    bool _hidden = false; // a transient status that faded out
    double _opacity = 0;
    QVariantAnimation _fade;
    QSizeF _size;
    double _textSize = 13;
    QFont _font;
    QRectF _strip; // in the parent's coordinates
};

} // namespace vx
