/*
 * Supplies the parts an account screen is put together from: a frame with a title bar, a rounded
 * section, a tappable row, a button and a muted label. The scaffold holds one body at a time and
 * only reports a click on its arrow, leaving navigation to whoever is connected. A section paints
 * the background and clips its child to the same shape, while each row paints its own hover and
 * press wash over it. Rows and buttons end in a handler given at construction, which may be empty.
 */
#include "src/ui/account/account_widgets.h"

#include "src/i18n/tr.h"
#include "src/ui/account/account_icons.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace vx {

namespace {

// Used for both the painted background and the mask of a section; the two shapes must stay equal.
constexpr int kSectionRadius = 16;
constexpr int kRowMinHeight = 56;

} // namespace

QLabel *accountMutedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text keeps markup characters in the text visible instead of having them interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// --- AccountScaffold ----------------------------------------------------------------------

AccountScaffold::AccountScaffold(const QString &title, QWidget *body, QWidget *parent) : QWidget(parent)
{
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("account-title-bar"));
    bar->setMinimumHeight(56);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 4, 12, 4);
    row->setSpacing(8);
    _back = new QPushButton(bar);
    _back->setObjectName(QStringLiteral("account-back"));
    // A plain arrow in the text colour; the style's stock icon is coloured and looks foreign here.
    // It points where the reading came from: to the right in a right-to-left language, as the
    // other screens' back arrows do (an arrow character is not mirrored by the text itself).
    followDirection(_back, [back = _back] {
        back->setText(back->isRightToLeft() ? QStringLiteral("\u2192") : QStringLiteral("\u2190"));
    });
    QFont arrow = _back->font();
    arrow.setPixelSize(20);
    _back->setFont(arrow);
    _back->setToolTip(vx::tr(u"返回"));
    _back->setAccessibleName(vx::tr(u"返回"));
    _back->setFixedSize(40, 40);
    setButtonRole(_back, "text");
    // One signal forwarded to another: the scaffold closes nothing itself.
    connect(_back, &QPushButton::clicked, this, &AccountScaffold::backRequested);
    row->addWidget(_back);
    _title = new QLabel(title, bar);
    _title->setTextFormat(Qt::PlainText);
    QFont font = _title->font();
    font.setPixelSize(22);
    _title->setFont(font);
    // The stretch gives the title all spare width, which keeps the actions at the far end of the
    // bar.
    row->addWidget(_title, 1);
    _actions = new QWidget(bar);
    auto *actions = new QHBoxLayout(_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(4);
    row->addWidget(_actions);
    _column->addWidget(bar);
    // The bar must already be in the column, because setBody appends and the body belongs below
    // it.
    setBody(body);
}

void AccountScaffold::setTitle(const QString &title)
{
    _title->setText(title);
}

QString AccountScaffold::title() const
{
    return _title->text();
}

void AccountScaffold::setBody(QWidget *body)
{
    // Without this return, setting the current body again would schedule it for deletion and then
    // put it back into the column.
    if (_body == body)
        return;
    if (_body) {
        _column->removeWidget(_body);
        // Deletion waits for the event loop, so a body can be replaced from a signal of a widget
        // inside it.
        _body->deleteLater();
    }
    _body = body;
    // The layout makes the body a child of the scaffold, which then owns it. A null body leaves
    // just the title bar.
    if (_body)
        _column->addWidget(_body, 1);
}

void AccountScaffold::addAction(QWidget *action)
{
    _actions->layout()->addWidget(action);
}

// --- AccountSection -----------------------------------------------------------------------

AccountSection::AccountSection(QWidget *child, int spacing, QWidget *parent) : QWidget(parent), _child(child)
{
    auto *layout = new QVBoxLayout(this);
    // One value serves as the margin on all four sides and as the gap. With 0 the child reaches
    // the section's edges, and the mask set in resizeEvent rounds its corners.
    layout->setContentsMargins(spacing, spacing, spacing, spacing);
    layout->setSpacing(spacing);
    if (child)
        layout->addWidget(child);
    // A repaint is enough after a theme change, since paintEvent looks the colour up each time.
    connect(&currentTheme(), &ChangeNotifier::changed, this, qOverload<>(&QWidget::update));
}

void AccountSection::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kSectionRadius, kSectionRadius);
    painter.fillPath(path, currentTheme().roles().surfaceContainerHigh);
}

void AccountSection::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Rows that light up under the pointer stay inside the rounded corners.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kSectionRadius, kSectionRadius);
    // The mask clips the children too, and the cut corners receive no mouse events. It is in the
    // section's own coordinates, so each new size needs a new one.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// --- AccountActionRow ---------------------------------------------------------------------

AccountActionRow::AccountActionRow(AccountActionRowSpec spec, QWidget *parent)
    : QWidget(parent), _spec(std::move(spec))
{
    if (_spec.key)
        setObjectName(*_spec.key);
    setMinimumHeight(kRowMinHeight);
    setEnabled(true);
    // Without a handler the row takes no keyboard focus and shows no hand cursor.
    if (_spec.handler) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
    }
    const ThemeRoles &t = currentTheme().roles();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);
    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    _title = new QLabel(this);
    _title->setTextFormat(Qt::RichText);
    // Destructive wins over the handler: such a row has the error colour either way. Other rows
    // without a handler get the muted colour at half opacity.
    QColor titleColour = _spec.destructive ? t.error : (_spec.handler ? t.onSurface : t.onSurfaceVariant);
    if (!_spec.handler && !_spec.destructive)
        titleColour.setAlphaF(0.5);
    // The colour is written with its alpha, so the half opacity survives in the HTML. Title and
    // note are escaped because the label reads rich text. Both values go into one arg call, which
    // fills the places in a single pass, so a "%1" inside a title stays as written.
    QString html = QStringLiteral("<span style=\"color:%1\">%2</span>")
                       .arg(titleColour.name(QColor::HexArgb), _spec.title.toHtmlEscaped());
    if (_spec.note)
        html += QStringLiteral("&nbsp;&nbsp;<span style=\"color:%1\">%2</span>")
                    .arg(t.onSurfaceVariant.name(QColor::HexArgb), _spec.note->toHtmlEscaped());
    _title->setText(html);
    text->addWidget(_title);
    if (_spec.secondLine) {
        _second = accountMutedLabel(*_spec.secondLine, this);
        _second->setWordWrap(true);
        // Two lines at most; the rest is cut with an ellipsis below.
        _second->setMaximumHeight(_second->fontMetrics().lineSpacing() * 2 + 2);
        text->addWidget(_second);
    }
    row->addLayout(text, 1);
    // Destructive rows carry no icon at the end; the others show whether they lead out of the app
    // or further into it.
    if (!_spec.destructive) {
        _icon = new AccountIcon(_spec.external ? AccountIcon::Shape::external : AccountIcon::Shape::chevron, 20, this);
        row->addWidget(_icon);
    }
    // The row is the button: a label that takes the press would swallow the release (a rich-text
    // label accepts it) and the tap would never reach the row.
    for (QWidget *part :
         {static_cast<QWidget *>(_title), static_cast<QWidget *>(_second), static_cast<QWidget *>(_icon)})
        if (part)
            part->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (_second) {
        const QFontMetrics metrics = _second->fontMetrics();
        // The cut is made once, for 2 * 480 = 960 pixels of text, and does not follow the row's
        // width. The spec keeps the full text, which secondLine returns.
        const QString shown = metrics.elidedText(*_spec.secondLine, Qt::ElideRight, 2 * 480);
        _second->setText(shown);
    }
}

QString AccountActionRow::titleLine() const
{
    return _spec.note ? _spec.title + QStringLiteral("  ") + *_spec.note : _spec.title;
}

QString AccountActionRow::secondLine() const
{
    return _spec.secondLine.value_or(QString());
}

void AccountActionRow::activate()
{
    if (_spec.handler)
        _spec.handler();
}

void AccountActionRow::paintEvent(QPaintEvent *)
{
    // A row without a handler never lights up, even under the pointer.
    if (!_spec.handler || !(_hovered || _pressed || hasFocus()))
        return;
    QPainter painter(this);
    QColor wash = currentTheme().roles().onSurface;
    wash.setAlphaF(_pressed ? 0.12 : 0.06);
    painter.fillRect(rect(), wash);
}

void AccountActionRow::mousePressEvent(QMouseEvent *event)
{
    // The base class is not called, as it would ignore the press and pass it on to the parent.
    if (event->button() == Qt::LeftButton && _spec.handler) {
        _pressed = true;
        update();
    }
}

void AccountActionRow::mouseReleaseEvent(QMouseEvent *event)
{
    // The flag is read before it is cleared, so a release counts only after a press that began on
    // this row, and only inside it.
    const bool wasPressed = _pressed;
    _pressed = false;
    update();
    if (wasPressed && rect().contains(event->position().toPoint())) {
        // The handler may close the page that holds this row.
        QPointer<AccountActionRow> self(this);
        // Runs once this event has been dealt with, so the handler may delete the row without
        // mouseReleaseEvent still working on it. The row is also the timer's context: if it is
        // destroyed first, the call is dropped.
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->activate();
        });
    }
}

void AccountActionRow::keyPressEvent(QKeyEvent *event)
{
    // Keys act on the press and leave the pressed flag alone, so the wash stays at its lighter
    // strength.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        activate();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AccountActionRow::enterEvent(QEnterEvent *event)
{
    _hovered = true;
    update();
    QWidget::enterEvent(event);
}

void AccountActionRow::leaveEvent(QEvent *event)
{
    _hovered = false;
    update();
    QWidget::leaveEvent(event);
}

// --- AccountButton ------------------------------------------------------------------------

AccountButton::AccountButton(const QString &label, std::function<void()> handler, bool primary, QWidget *parent)
    : QPushButton(label, parent), _primary(primary)
{
    setMinimumSize(48, 50);
    setButtonRole(this, primary ? "filled" : "text");
    // The connection owns the handler, which lives as long as the button. The clicked signal
    // covers mouse and keyboard alike.
    connect(this, &QPushButton::clicked, this, [handler = std::move(handler)] {
        if (handler)
            handler();
    });
}

} // namespace vx
