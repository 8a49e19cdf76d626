/*
 * Shows the player's status as a rounded card: a sign or busy ring, a text, a sign-in button and,
 * for the demo clip, a credit. Changes of model, theme, language, palette and layout direction all
 * end in refresh, which gets the content from statusCardContent, returns early if nothing differs,
 * and otherwise updates the child widgets and shows or hides the card. placeButton then picks the
 * layout that holds the button, and runs again on each resize. A click only sends a login request
 * to the model; the card follows when the model reports a change.
 */
#include "src/ui/player/status_card.h"

#include "src/i18n/ui_text.h"
#include "src/ui/kit/busy_focus.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/status_icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace vx {

namespace {

// The demo clip's credit (the test-pattern clip of assets/demo, made by scripts/make-demo-clip):
// its title and licensor, then where the licence is published.
constexpr char16_t kDemoCreditTitle[] = u"Veltrano test pattern \u00A9 Veltrano";
constexpr char16_t kDemoCreditLicence[] = u"veltrano.app/sample \u00B7 CC BY 3.0";
constexpr int kSignSize = int(kCardSignWidth);
constexpr int kButtonBusySize = 20;

// A QFont is sized in pixels or in points, and pixelSize() is -1 in the second case, so the factor
// goes to the unit in use. Pixels are rounded and stay at least 1: 14 px at 0.8 is 11.2, so 11.
QFont scaledFont(const QFont &base, double factor, QFont::Weight weight)
{
    QFont font = base;
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(1, int(font.pixelSize() * factor + 0.5)));
    else
        font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

} // namespace

// _buttonBusy takes _button as its parent, so _button has to be declared ahead of it in the class:
// members are initialized in declaration order, not in the order of this list.
StatusCard::StatusCard(PlayerStatusModel *model, QWidget *parent)
    : QWidget(parent)
    , _model(model)
    , _sign(new StatusIconView(kSignSize, this))
    , _busy(new BusyIndicator(kSignSize, this))
    , _text(new QLabel(this))
    , _button(new QPushButton(this))
    , _buttonBusy(new BusyIndicator(kButtonBusySize, _button))
    , _attribution(new QLabel(this))
    , _row(new QHBoxLayout())
    , _below(new QHBoxLayout())
{
    setAttribute(Qt::WA_TranslucentBackground);
    _text->setWordWrap(true);
    _text->setTextFormat(Qt::PlainText);
    _attribution->setTextFormat(Qt::PlainText);
    _attribution->setText(QString::fromUtf16(kDemoCreditTitle) + u'\n' + QString::fromUtf16(kDemoCreditLicence));
    setButtonRole(_button, "filled");
    _button->setCursor(Qt::PointingHandCursor);
    auto *buttonBusy = new QHBoxLayout(_button);
    buttonBusy->setContentsMargins(0, 0, 0, 0);
    buttonBusy->addWidget(_buttonBusy, 0, Qt::AlignCenter);
    connect(_button, &QPushButton::clicked, this, [this] {
        if (_model)
            _model->request(StatusAction::login);
    });

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kStatusCardPadding, kStatusCardPadding, kStatusCardPadding, kStatusCardPadding);
    column->setSpacing(6);
    _row->setSpacing(int(kCardSignGap));
    _row->addWidget(_sign, 0, Qt::AlignVCenter);
    _row->addWidget(_busy, 0, Qt::AlignVCenter);
    _row->addWidget(_text, 1);
    // The row's own spacing already leaves kCardSignGap before the button; this adds the rest of
    // kCardButtonGap. The spacer stays when the button moves below, so a button appended again
    // lands after it.
    _row->addSpacing(int(kCardButtonGap) - int(kCardSignGap));
    _row->addWidget(_button, 0, Qt::AlignVCenter);
    column->addLayout(_row);
    auto *credit = new QHBoxLayout();
    // Under the text, past the sign at the start of the row.
    mirrorMargins(this, credit, QMargins(kSignSize + int(kCardSignGap), 0, 0, 0));
    credit->addWidget(_attribution);
    column->addLayout(credit);
    _below->setContentsMargins(0, 0, 0, 0);
    _below->addStretch(1);
    column->addLayout(_below);

    if (_model)
        connect(_model, &PlayerStatusModel::changed, this, &StatusCard::refresh);
    connect(&currentTheme(), &ChangeNotifier::changed, this, &StatusCard::refresh);
    // Null stands for no event: this only sets the fonts, with no refresh and no base class call.
    changeEvent(nullptr);
    // The card's texts are made on refresh, in the language of the moment.
    followLanguage(this, [this] { refresh(); });
}

StatusCard::~StatusCard() = default;

void StatusCard::refresh()
{
    std::optional<StatusCardContent> content = _model ? statusCardContent(_model->state()) : std::nullopt;
    const StatusColors colors = StatusColors::current();
    // The model tells of every change of the player's state, most of which leave the card as it
    // is: painting it again then would repaint its whole area with every beat.
    const QString look = QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                             .arg(colors.outline.rgba())
                             .arg(colors.surface.rgba())
                             .arg(colors.error.rgba())
                             .arg(colors.muted.rgba())
                             .arg(colors.text.rgba())
                             .arg(_model && _model->state().signingIn)
                             .arg(UiText::signIn());
    // A cleared _shownOnce forces a full pass even when content and look are the same. The look
    // includes signingIn and the sign-in label because the code below reads them apart from the
    // content.
    if (_shownOnce && content == _content && look == _look)
        return;
    _shownOnce = true;
    _look = look;
    _content = std::move(content);
    setVisible(_content.has_value());
    if (!_content) {
        _signInFocus.reset();
        return;
    }
    const StatusCardContent &card = *_content;

    // An error outranks busy: a card with both shows its sign in the error colour, not the ring.
    const bool busy = card.busy && !card.error;
    _busy->setVisible(busy);
    _sign->setVisible(!busy);
    _sign->setIcon(card.sign);
    _sign->setColor(card.error ? colors.error : colors.muted);
    _busy->setColor(colors.muted);

    _text->setText(card.text);
    QPalette textPalette = _text->palette();
    textPalette.setColor(QPalette::WindowText, card.error ? colors.error : colors.text);
    _text->setPalette(textPalette);

    // Content exists only when _model was set, so the model needs no null check here.
    const bool signingIn = _model->state().signingIn;
    // The browser signs in meanwhile: the focus waits over the button rather than moving on.
    if (signingIn && !_signInFocus)
        _signInFocus = std::make_unique<BusyFocus>(_button);
    _button->setVisible(card.signInButton);
    // Qt moves the focus on when a focused widget is disabled, so BusyFocus is made before this
    // line and released only after the button is enabled again.
    _button->setEnabled(!signingIn);
    if (!signingIn)
        _signInFocus.reset();
    _button->setText(signingIn ? QString() : UiText::signIn());
    _button->setAccessibleName(signingIn ? signingInText() : UiText::signIn());
    _button->setMinimumWidth(signingIn ? kButtonBusySize + int(kCardButtonPadding) : 0);
    _buttonBusy->setVisible(card.signInButton && signingIn);

    _attribution->setVisible(card.demo);
    QPalette creditPalette = _attribution->palette();
    creditPalette.setColor(QPalette::WindowText, colors.muted);
    _attribution->setPalette(creditPalette);
    // The credit reads left to right whatever the layout; it sits at the layout's start side.
    _attribution->setLayoutDirection(Qt::LeftToRight);
    // In a left-to-right label AlignLeft and AlignRight keep their physical sides, so the card's
    // own direction has to choose between them.
    _attribution->setAlignment(layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    placeButton();
    update();
}

void StatusCard::placeButton()
{
    if (!_content)
        return;
    const double inner = width() - 2 * kStatusCardPadding;
    // Only a demo card whose label does not fit sends the button below. _beside has to match the
    // layout holding the button, since it decides which one the button is taken from.
    const bool beside = !_content->demo || labelFitsBeside(_button->font(), _text->font(), _content->text, inner);
    if (beside != _beside) {
        _beside = beside;
        if (beside) {
            _below->removeWidget(_button);
            _row->addWidget(_button, 0, Qt::AlignVCenter);
        } else {
            _row->removeWidget(_button);
            _below->addWidget(_button);
        }
    }
}

void StatusCard::paintEvent(QPaintEvent *)
{
    const StatusColors colors = StatusColors::current();
    QPainter painter(this);
    const QString key = QStringLiteral("%1|%2").arg(colors.outline.rgba()).arg(colors.surface.rgba());
    _face.paint(*this, painter, key, [this, &colors](QPainter &p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors.outline, 1));
        p.setBrush(colors.surface);
        // Half a pixel inwards, the 1-pixel outline lies wholly inside the widget: at width 300
        // the edges run at 0.5 and 299.5, so the stroke covers 0 to 300.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kStatusCardRadius, kStatusCardRadius);
    });
}

void StatusCard::resizeEvent(QResizeEvent *)
{
    placeButton();
}

void StatusCard::changeEvent(QEvent *event)
{
    // The text in the body style, the button's label a step larger and heavier, the credit small.
    if (!event || event->type() == QEvent::FontChange) {
        const QFont base = font();
        _text->setFont(base);
        _button->setFont(scaledFont(base, 1.0, QFont::Medium));
        _attribution->setFont(scaledFont(base, 0.8, QFont::Normal));
    }
    if (event && (event->type() == QEvent::PaletteChange || event->type() == QEvent::LayoutDirectionChange)) {
        // A new layout direction alters neither content nor look, yet the credit's alignment
        // depends on it, so the early return in refresh has to be bypassed.
        _shownOnce = false;
        refresh();
    }
    if (event)
        QWidget::changeEvent(event);
}

} // namespace vx
