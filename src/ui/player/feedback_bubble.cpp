/*
 * Turns the model's state into a column of sign, main line and optional second line over a rounded
 * dark backing. Each refresh stores the content once, and painting reads that stored copy instead
 * of asking the model again, so labels and backing agree. With no content the widget hides and
 * paints nothing.
 */
#include "src/ui/player/feedback_bubble.h"

#include "src/ui/player/playback_failure_views.h"
#include "src/ui/player/status_icons.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace vx {

namespace {

constexpr int kSignSize = 26;
constexpr int kTextPixels = 18;
constexpr int kDetailPixels = 13;
constexpr double kDetailOpacity = 0.7;

QFont withPixels(QFont font, int pixels)
{
    font.setPixelSize(pixels);
    return font;
}

} // namespace

FeedbackBubble::FeedbackBubble(PlayerStatusModel *model, QWidget *parent)
    : QWidget(parent)
    , _model(model)
    , _sign(new StatusIconView(kSignSize, this))
    , _text(new QLabel(this))
    , _detail(new QLabel(this))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    _text->setTextFormat(Qt::PlainText);
    _text->setAlignment(Qt::AlignCenter);
    _detail->setTextFormat(Qt::PlainText);
    _detail->setAlignment(Qt::AlignCenter);
    _detail->setWordWrap(true);
    QPalette white = palette();
    white.setColor(QPalette::WindowText, Qt::white);
    _text->setPalette(white);
    QColor dim(Qt::white);
    dim.setAlphaF(kDetailOpacity);
    white.setColor(QPalette::WindowText, dim);
    _detail->setPalette(white);
    _sign->setColor(Qt::white);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 14, 20, 14);
    column->setSpacing(6);
    column->addWidget(_sign, 0, Qt::AlignHCenter);
    column->addWidget(_text, 0, Qt::AlignHCenter);
    column->addWidget(_detail, 0, Qt::AlignHCenter);
    // Holds the widget at the layout's size hint, so the bubble grows and shrinks with its text.
    column->setSizeConstraint(QLayout::SetFixedSize);

    if (_model)
        connect(_model, &PlayerStatusModel::changed, this, &FeedbackBubble::refresh);
    // The null event stands for the first font setup; changeEvent acts on it but does not pass it
    // on to QWidget. It comes before refresh, so the labels have their pixel sizes when the second
    // line is fitted.
    changeEvent(nullptr);
    refresh();
}

void FeedbackBubble::refresh()
{
    // A destroyed model reads as null through the QPointer, so the next refresh hides the bubble.
    _content = _model ? feedbackBubbleContent(_model->state()) : std::nullopt;
    setVisible(_content.has_value());
    if (!_content)
        return;
    _sign->setVisible(_content->sign != StatusIcon::none);
    _sign->setIcon(_content->sign);
    _text->setText(_content->text);
    _detail->setVisible(_content->detail.has_value());
    _detail->setText(_content->detail.value_or(QString()));
    if (_content->detail)
        fitWrapped(_detail, kBubbleDetailWidth);
    adjustSize();
    update();
}

void FeedbackBubble::paintEvent(QPaintEvent *)
{
    if (!_content)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor back(Qt::black);
    back.setAlphaF(_content->backgroundOpacity);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(QRectF(rect()), kBubbleRadius, kBubbleRadius);
}

void FeedbackBubble::changeEvent(QEvent *event)
{
    // Starts from the widget's own font: family and weight follow a change, while the sizes stay
    // 18 and 13 pixels.
    if (!event || event->type() == QEvent::FontChange) {
        // Figures of a position keep their width from frame to frame in the text face used here.
        _text->setFont(withPixels(font(), kTextPixels));
        _detail->setFont(withPixels(font(), kDetailPixels));
    }
    if (event)
        QWidget::changeEvent(event);
}

} // namespace vx
