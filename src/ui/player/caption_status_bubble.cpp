/*
 * Holds one status text and draws it in a rounded strip, with a single animation feeding _opacity
 * and asking for a repaint at each change. The caller sets a status, calls measure to get a size
 * for it, and hands a rectangle back through place. Measuring has to precede painting, because it
 * also stores the font and text size that paintStrip uses. Clearing the status zeroes the opacity
 * at once, while the stored size stays until the next measure or clearSize.
 */
#include "src/ui/player/caption_status_bubble.h"

#include "src/captions/caption_plate.h"

#include <QPainter>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vx {
namespace {

constexpr double kStatusScale = 0.55; // of the caption pixel size
constexpr double kStatusMinText = 13;
constexpr double kStatusMaxText = 18;
constexpr double kStatusLineHeight = 1.35;
constexpr double kStatusRadius = 6;
constexpr QRgb kStatusBackground = qRgba(0x14, 0x0E, 0x04, 235);
constexpr QRgb kStatusErrorText = qRgb(0xFF, 0xB1, 0xAD);
constexpr QRgb kStatusText = qRgb(0xFF, 0xD9, 0x8A);

QFont statusFont(const QFont &base, double size)
{
    QFont font = base;
    // QFont takes whole pixel sizes above zero; the unrounded size stays in _textSize for the
    // padding.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    font.setWeight(QFont::Weight(kCaptionMainWeight));
    return font;
}

} // namespace

CaptionStatusBubble::CaptionStatusBubble(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    _fade.setDuration(kStatusFadeMs);
    connect(&_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _opacity = value.toDouble();
        update();
    });
    hide();
}

void CaptionStatusBubble::fadeTo(double opacity)
{
    _fade.stop();
    // Starting from the present opacity avoids a jump when one fade interrupts another: at 0.4, a
    // new fade in runs from 0.4 to 1.
    _fade.setStartValue(_opacity);
    _fade.setEndValue(opacity);
    _fade.start();
}

void CaptionStatusBubble::setStatus(const std::optional<CaptionStatus> &status)
{
    if (!status) {
        _status.reset();
        _hidden = false;
        _fade.stop();
        _opacity = 0;
        return;
    }
    // An equal status neither restarts the timer nor brings back a strip that has faded out.
    if (_status && *_status == *status)
        return;
    _status = status;
    _hidden = false;
    const int generation = ++_generation;
    fadeTo(1.0);
    if (status->transient) {
        // A later status, or the strip's end, makes this fade a no-op.
        QTimer::singleShot(kStatusTransientMs, this, [this, generation] {
            // Clearing leaves the generation unchanged, so the missing status needs its own test.
            if (generation != _generation || !_status)
                return;
            // showing() turns false as the fade out begins, not when it ends.
            _hidden = true;
            fadeTo(0.0);
        });
    }
}

void CaptionStatusBubble::measure(double captionPixels, double room, const QFont &base)
{
    if (!_status) {
        _size = {};
        return;
    }
    // Captions of 40 pixels give 22, held to 18; captions of 20 give 11, raised to 13.
    const double size = std::clamp(kStatusScale * captionPixels, kStatusMinText, kStatusMaxText);
    _textSize = size;
    _font = statusFont(base, size);
    QTextLayout layout(_status->text, _font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // Keeps the line width positive when the room is narrower than the padding.
    const double maxText = std::max(1.0, room - 1.5 * size);
    double textWidth = 0;
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(maxText);
        textWidth = std::max(textWidth, line.naturalTextWidth());
        ++lines;
    }
    layout.endLayout();
    // 1.5 and 0.6 are the padding of both sides together, matching the 0.75 and 0.3 insets in
    // paintStrip. Two lines at size 18 come to 48.6 + 10.8 = 59.4 high.
    _size = QSizeF(std::ceil(textWidth) + 1.5 * size, lines * kStatusLineHeight * size + 0.6 * size);
}

void CaptionStatusBubble::place(const QRectF &strip)
{
    if (strip == _strip)
        return;
    _strip = strip;
    if (strip.isEmpty()) {
        hide();
        return;
    }
    // A pixel more each way: the antialiased edge of a strip at a fractional position.
    setGeometry(strip.toAlignedRect().adjusted(-1, -1, 1, 1));
    update();
    show();
}

void CaptionStatusBubble::paintStrip(QPainter &painter, const QRectF &strip) const
{
    if (strip.isEmpty() || !_status || _opacity <= 0)
        return;
    // The painter may belong to a caller, so its state is put back afterwards.
    painter.save();
    painter.setOpacity(_opacity);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(kStatusBackground));
    painter.drawRoundedRect(strip, kStatusRadius, kStatusRadius);
    painter.setFont(_font);
    painter.setPen(QColor::fromRgb(_status->error ? kStatusErrorText : kStatusText));
    const QRectF text = strip.adjusted(0.75 * _textSize, 0.3 * _textSize, -0.75 * _textSize, -0.3 * _textSize);
    painter.drawText(text, Qt::AlignCenter | Qt::TextWrapAnywhere, _status->text);
    painter.restore();
}

void CaptionStatusBubble::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Parent coordinates become the widget's own: a strip at x 10.4 puts the widget at 9 and is
    // drawn at 1.4.
    paintStrip(painter, _strip.translated(-QPointF(pos())));
}

} // namespace vx
