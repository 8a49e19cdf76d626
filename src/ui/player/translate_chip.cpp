/*
 * Shows the status model's chip content as a painted pill button. Every change the model signals,
 * and a turn of the reading direction, runs refresh(), which fetches the content anew and derives
 * visibility, text, cursor, size and the busy indicator's place from it. A click hands the
 * content's tap request back to the model. Painting reads the same stored content, so refresh()
 * has to run before a new state can show.
 */
#include "src/ui/player/translate_chip.h"

#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/player/status_icons.h"

#include <QFontMetrics>
#include <QPainter>

namespace vx {

namespace {

constexpr int kPadding = 12;
constexpr int kGap = 6;
constexpr double kBackgroundOpacity = 0.54;

} // namespace

TranslateChip::TranslateChip(PlayerStatusModel *model, QWidget *parent)
    : QAbstractButton(parent), _model(model), _busy(new BusyIndicator(kChipSign, this))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; a click leaves the keys with the player.
    setFocusPolicy(Qt::TabFocus);
    setFocusShape(this, 999); // a pill
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The model may be gone by now, and content without a tap leaves the click without effect.
        if (_model && _content && _content->tap)
            _model->request(*_content->tap);
    });
    if (_model)
        connect(_model, &PlayerStatusModel::changed, this, &TranslateChip::refresh);
    // Now, and again when the reading direction moves the sign to the other end.
    followDirection(this, [this] { refresh(); });
}

void TranslateChip::refresh()
{
    // Without a model the content is empty as well, so the chip hides.
    _content = _model ? translateChipContent(_model->state()) : std::nullopt;
    setVisible(_content.has_value());
    if (!_content)
        return;
    setText(_content->text);
    setAccessibleName(_content->text);
    setCursor(_content->tap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    _busy->setVisible(_content->busy);
    updateGeometry();
    // The text is already set, because sizeHint() measures it; the indicator is placed after the
    // resize, because mirroring for right to left needs the new width.
    resize(sizeHint());
    // The sign stands where reading starts.
    _busy->move(
        visualRect(this, rect(), QRect(kPadding, (kChipHeight - kChipSign) / 2, kChipSign, kChipSign)).topLeft());
    update();
}

QSize TranslateChip::sizeHint() const
{
    // Asked on every refresh of the screen's controls; measuring shapes the text, so the width
    // is kept for the text and font it was measured with.
    const QString fontKey = font().key();
    if (_measuredText != text() || _measuredFont != fontKey) {
        _measuredText = text();
        _measuredFont = fontKey;
        _textWidth = QFontMetrics(font()).horizontalAdvance(_measuredText);
    }
    // A text 40 pixels wide gives 12 + 18 + 6 + 40 + 12 = 88, by 32 high.
    return {kPadding + kChipSign + kGap + _textWidth + kPadding, kChipHeight};
}

void TranslateChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The key has to name what the drawing below depends on: text, pressed state, direction, font,
    // sign and busy state.
    QString key = text() + (isDown() ? QStringLiteral("|down|") : QStringLiteral("|up|"))
        + (isRightToLeft() ? QStringLiteral("rtl|") : QString()) + font().key();
    if (_content)
        key += QStringLiteral("|%1|%2").arg(int(_content->sign)).arg(_content->busy);
    _face.paint(*this, painter, key, [this](QPainter &p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        QColor back(Qt::black);
        back.setAlphaF(isDown() ? kBackgroundOpacity + 0.2 : kBackgroundOpacity);
        p.setBrush(back);
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        if (!_content)
            return;
        const QRectF signBox
            = visualRect(this, QRectF(rect()), QRectF(kPadding, (height() - kChipSign) / 2.0, kChipSign, kChipSign));
        // While busy, the indicator widget stands in this box instead of the sign.
        if (!_content->busy)
            paintStatusIcon(p, signBox, _content->sign, Qt::white);
        p.setPen(Qt::white);
        p.setFont(font());
        const QRect textBox = visualRect(
            this, rect(), QRect(kPadding + kChipSign + kGap, 0, width() - kPadding * 2 - kChipSign - kGap, height()));
        p.drawText(textBox, Qt::AlignVCenter | startAlignment(this), text());
    });
}

} // namespace vx
