/*
 * Two overlays show the state held by the status model. Each constructor connects the model's
 * change signal to `refresh` and also calls it once, so a state set earlier shows at once;
 * `refresh` decides visibility and text. A click changes nothing locally: the close button sends a
 * request to the model, and the banner goes when the model reports a state without one. `place`
 * needs the text set first, since the size follows from its wrapping.
 */
#include "src/ui/player/playback_failure_views.h"

#include "src/i18n/ui_text.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/player/status_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace vx {

namespace {

constexpr int kBannerRadius = 10;
constexpr int kBannerMaxWidth = 560;
constexpr int kNoticeIconSize = 64;
constexpr double kNoticeIconOpacity = 0.55;
constexpr double kNoticeHintOpacity = 0.7;
constexpr double kNoticeLift = 0.35;
constexpr double kNoticeTitleScale = 1.25;

void setTextColor(QLabel *label, QColor color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

void fitWrapped(QLabel *label, int maxWidth)
{
    // A wrapped label in a layout of fixed size gets no height for its width: give it both.
    const int natural = label->fontMetrics().horizontalAdvance(label->text()) + 2;
    // With a `maxWidth` of 420, a text measuring 300 gives a label 302 wide on one line; one
    // measuring 600 is held to 420 and wraps, and the height is then asked for that width.
    const int width = std::min(natural, maxWidth);
    label->setFixedWidth(width);
    label->setFixedHeight(label->heightForWidth(width));
}

FailureBanner::FailureBanner(PlayerStatusModel *model, QWidget *parent)
    : QWidget(parent), _model(model), _text(new QLabel(this)), _close(new QToolButton(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    setTextColor(_text, Qt::white);
    _close->setText(QStringLiteral("\u2715"));
    _close->setAutoRaise(true);
    _close->setCursor(Qt::PointingHandCursor);
    // The keys belong to the player: a click leaves them there, and only Tab reaches the button.
    _close->setFocusPolicy(Qt::TabFocus);
    _close->setStyleSheet(QStringLiteral("QToolButton { color: white; border: none; padding: 2px; }"));
    auto *row = new QHBoxLayout(this);
    mirrorMargins(this, row, QMargins(16, 10, 8, 10));
    row->setSpacing(8);
    row->addWidget(_text, 1);
    row->addWidget(_close, 0, Qt::AlignTop);
    connect(_close, &QToolButton::clicked, this, [this] {
        if (_model)
            _model->request(StatusAction::closeBanner);
    });
    if (_model)
        connect(_model, &PlayerStatusModel::changed, this, &FailureBanner::refresh);
    refresh();
}

void FailureBanner::refresh()
{
    // A model already destroyed counts as no banner, so the widget hides.
    const std::optional<QString> banner = _model ? _model->state().banner : std::nullopt;
    setVisible(banner.has_value());
    // A new text can wrap into another number of lines, so the banner is placed again; an
    // unchanged text keeps its geometry.
    if (banner && _text->text() != *banner) {
        _text->setText(*banner);
        if (parentWidget())
            place(parentWidget()->rect());
    }
}

void FailureBanner::place(const QRect &area)
{
    // In an area 1000 wide the banner gets 560 and starts 220 from the left; in one 400 wide it
    // gets 400 - 32 = 368, keeping both side margins.
    const int width = std::min(kBannerMaxWidth, area.width() - 2 * kBannerSideMargin);
    // Qt answers -1 when the layout has no height for width; the size hint serves instead.
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry(area.x() + (area.width() - width) / 2, area.y() + kBannerTop, width, height);
}

void FailureBanner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kBannerColor);
    p.drawRoundedRect(QRectF(rect()), kBannerRadius, kBannerRadius);
}

UndecodableNotice::UndecodableNotice(PlayerStatusModel *model, QWidget *parent)
    : QWidget(parent)
    , _model(model)
    , _icon(new StatusIconView(kNoticeIconSize, this))
    , _title(new QLabel(this))
    , _hint(new QLabel(this))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    QColor dim(Qt::white);
    dim.setAlphaF(kNoticeIconOpacity);
    _icon->setIcon(StatusIcon::videoOff);
    _icon->setColor(dim);
    _title->setTextFormat(Qt::PlainText);
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    setTextColor(_title, Qt::white);
    QFont titleFont = _title->font();
    // A font set in points reports a pixel size of -1, so the scale goes to whichever unit is in
    // use: 16 pixels become 20, and 15 become 18.75, rounded to 19.
    if (titleFont.pixelSize() > 0)
        titleFont.setPixelSize(int(titleFont.pixelSize() * kNoticeTitleScale + 0.5));
    else
        titleFont.setPointSizeF(titleFont.pointSizeF() * kNoticeTitleScale);
    titleFont.setWeight(QFont::Medium);
    _title->setFont(titleFont);
    _hint->setTextFormat(Qt::PlainText);
    _hint->setAlignment(Qt::AlignCenter);
    _hint->setWordWrap(true);
    dim.setAlphaF(kNoticeHintOpacity);
    setTextColor(_hint, dim);
    auto *column = new QVBoxLayout(this);
    column->setSpacing(10);
    column->addWidget(_icon, 0, Qt::AlignHCenter);
    column->addWidget(_title, 0, Qt::AlignHCenter);
    column->addWidget(_hint, 0, Qt::AlignHCenter);
    // The layout holds the notice at its size hint, so the sizes `fitWrapped` gives the labels set
    // the size of the whole.
    column->setSizeConstraint(QLayout::SetFixedSize);
    if (_model)
        connect(_model, &PlayerStatusModel::changed, this, &UndecodableNotice::refresh);
    refresh();
}

void UndecodableNotice::refresh()
{
    const bool show = _model && _model->state().audioOnly && !_model->state().controlsVisible;
    setVisible(show);
    if (!show)
        return;
    _title->setText(UiText::videoUndecodable());
    _hint->setText(UiText::videoUndecodableHint());
    fitWrapped(_title, kUndecodableTitleWidth);
    fitWrapped(_hint, kUndecodableHintWidth);
    adjustSize();
}

void UndecodableNotice::place(const QRect &area)
{
    // The size must be current before it is halved for centring.
    adjustSize();
    const QPoint centre = area.center();
    // In an area 800 high the lift is 400 * 0.35 = 140, so the notice's middle sits 140 above the
    // area's.
    const int lift = int(area.height() / 2.0 * kNoticeLift);
    move(centre.x() - width() / 2, centre.y() - lift - height() / 2);
}

} // namespace vx
