/*
 * Shows one row with a wrapped text and an action button, both filled from a content value that
 * refresh() works out from the model. Model and theme signals, and palette or language events,
 * lead to refresh(), which stores the content and then sets text, colour and visibility on the two
 * children. A click reads the stored content to know what to ask the model for. The text view
 * breaks its lines in one method used for measuring, painting and reporting, so the three agree
 * for the same width and font.
 */
#include "src/ui/player/player_status_line.h"

#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/status_icons.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>

namespace vx {

namespace {

constexpr int kStatusLineMaxLines = 2;
constexpr double kSmallTextFactor = 0.86;

// The enabled, shown Tab stop before `widget` in its window's focus chain, or null.
QWidget *stopBefore(QWidget *widget)
{
    // The focus chain is a ring, so coming back to `widget` means a full round found no stop.
    for (QWidget *w = widget->previousInFocusChain(); w && w != widget; w = w->previousInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() && w->window() == widget->window())
            return w;
    }
    return nullptr;
}

} // namespace

ClampedText::ClampedText(int maxLines, QWidget *parent) : QWidget(parent), _maxLines(maxLines)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedText::setText(const QString &text)
{
    if (text == _text)
        return;
    _text = text;
    // New text can need another number of lines, so the layout has to ask for the height again; a
    // new colour needs just a repaint.
    updateGeometry();
    update();
}

void ClampedText::setColor(const QColor &color)
{
    if (color == _color)
        return;
    _color = color;
    update();
}

QStringList ClampedText::linesAt(int width) const
{
    QStringList lines;
    if (_text.isEmpty() || width <= 0)
        return lines;
    QTextLayout layout(_text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // With a limit of 2 the first pass has 0 + 1, not 2, and adds a plain line; the second has
        // 1 + 1 and takes all that is left.
        if (lines.size() + 1 == _maxLines) {
            // The last line takes the rest of the text, cut to the width.
            const QString rest = _text.mid(line.textStart());
            lines.append(QFontMetrics(font()).elidedText(rest.simplified(), Qt::ElideRight, width));
            break;
        }
        lines.append(_text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

QStringList ClampedText::visibleLines() const
{
    return linesAt(width());
}

int ClampedText::heightForWidth(int width) const
{
    // Empty text or a width of zero gives no lines but still counts as one, so the height never
    // falls to zero.
    const int count = std::max<qsizetype>(1, linesAt(width).size());
    return count * QFontMetrics(font()).lineSpacing();
}

QSize ClampedText::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(_text), metrics.lineSpacing()};
}

QSize ClampedText::minimumSizeHint() const
{
    return {QFontMetrics(font()).averageCharWidth() * 4, QFontMetrics(font()).lineSpacing()};
}

void ClampedText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(_color.isValid() ? _color : palette().color(QPalette::WindowText));
    p.setFont(font());
    const int lineHeight = QFontMetrics(font()).lineSpacing();
    int y = 0;
    const Qt::Alignment align = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    for (const QString &line : linesAt(width())) {
        p.drawText(QRect(0, y, width(), lineHeight), int(align | Qt::AlignVCenter), line);
        y += lineHeight;
    }
}

PlayerStatusLine::PlayerStatusLine(PlayerStatusModel *model, QWidget *parent)
    : QWidget(parent), _model(model), _text(new ClampedText(kStatusLineMaxLines, this)), _button(new QPushButton(this))
{
    setButtonRole(_button, "outlined");
    _button->setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(_text, 1);
    row->addWidget(_button, 0, Qt::AlignVCenter);
    connect(_button, &QPushButton::clicked, this, [this] {
        if (_model && _content.action)
            _model->request(*_content.action);
    });
    if (_model)
        connect(_model, &PlayerStatusModel::changed, this, &PlayerStatusLine::refresh);
    connect(&currentTheme(), &ChangeNotifier::changed, this, &PlayerStatusLine::refresh);
    // No event has arrived yet, so the null call sets the small font on both children before they
    // are first filled.
    changeEvent(nullptr);
    refresh();
}

void PlayerStatusLine::refresh()
{
    _content = _model ? statusLineContent(_model->state()) : StatusLineContent{};
    setVisible(!_content.empty());
    const StatusColors colors = StatusColors::current();
    _text->setVisible(_content.text.has_value());
    _text->setText(_content.text.value_or(QString()));
    _text->setColor(_content.error ? colors.error : colors.muted);
    // The button goes while the keys stand on it (the whole-video run it confirmed finished at
    // once): they go back to the stop before it rather than on to the control that follows, which
    // the user has not reached yet.
    if (!_content.label && _button->window()->focusWidget() == _button && isVisible())
        giveFocus(stopBefore(_button), focusRingHeld(_button));
    // Hidden only after the focus has moved, because Qt passes on the focus of a widget as it
    // hides.
    _button->setVisible(_content.label.has_value());
    _button->setText(_content.label.value_or(QString()));
}

void PlayerStatusLine::changeEvent(QEvent *event)
{
    if (!event || event->type() == QEvent::FontChange) {
        // Starts from this widget's own font, not the children's, so repeated changes do not
        // shrink the text further. A pixel size of 14 gives 12.04 + 0.5, cut to 12; a font set in
        // points has no positive pixel size and takes the other branch.
        QFont small = font();
        if (small.pixelSize() > 0)
            small.setPixelSize(std::max(1, int(small.pixelSize() * kSmallTextFactor + 0.5)));
        else
            small.setPointSizeF(small.pointSizeF() * kSmallTextFactor);
        // The figures of the lead change every second: the text face's digits are all one width.
        _text->setFont(small);
        _button->setFont(small);
    }
    if (event && (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange))
        refresh();
    // The constructor's null call stops here, as the base class needs a real event.
    if (event)
        QWidget::changeEvent(event);
}

} // namespace vx
