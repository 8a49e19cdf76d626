/*
 * Draws the window's title bar and turns mouse input on it into calls on the current
 * WindowControl. A left press only records a point; moving past the drag distance asks for a
 * system move, and when that is refused the bar moves the window itself, step by step, until the
 * release. Title and colours follow shared notifiers, and a change of width shortens the title
 * anew. The frame stacks the bar above its child and shows or hides it with the full-screen flag.
 */
#include "src/ui/kit/desktop_title_bar.h"

#include "engine/window_control.h"
#include "src/i18n/tr.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/kit/desktop_window_edges.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace vx {

namespace {

// The lambda keeps the bare tip pointer, so the text must outlive the button, as the string
// literals passed below do. Each button is 138 / 3 = 46 wide.
QToolButton *windowButton(const QString &glyph, const char16_t *tip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setText(glyph);
    followLanguage(button, [button, tip] {
        button->setToolTip(vx::tr(tip));
        button->setAccessibleName(vx::tr(tip));
    });
    button->setFixedSize(kWindowButtonsWidth / 3, kTitleBarHeight);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRaise(true);
    return button;
}

} // namespace

DesktopTitleBar::DesktopTitleBar(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(kTitleBarHeight);
    auto *row = new QHBoxLayout(this);
    mirrorMargins(this, row, QMargins(12, 0, 0, 0));
    row->setSpacing(0);

    _titleContent = new QWidget(this);
    // Presses on the mark or the title pass through to the bar, so the window can be dragged by
    // them too.
    _titleContent->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *content = new QHBoxLayout(_titleContent);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(8);
    content->addWidget(new BrandMark(16, _titleContent));
    _title = new QLabel(_titleContent);
    QFont font = _title->font();
    font.setPixelSize(12);
    _title->setFont(font);
    _title->setTextFormat(Qt::PlainText);
    content->addWidget(_title, 1);
    row->addWidget(_titleContent);
    row->addStretch(1);

    _minimize = windowButton(QStringLiteral("\u2013"), u"最小化", this);
    _maximize = windowButton(QStringLiteral("\u25a1"), u"最大化", this);
    _close = windowButton(QStringLiteral("\u2715"), u"关闭", this);
    _close->setObjectName(QStringLiteral("vxTitleClose"));
    row->addWidget(_minimize);
    row->addWidget(_maximize);
    row->addWidget(_close);

    // The control is looked up at each click, not kept, so one set or destroyed after the bar was
    // built is handled; without one the click does nothing.
    connect(_minimize, &QToolButton::clicked, this, [] {
        if (WindowControl *control = desktopWindowControl())
            control->minimize();
    });
    connect(_maximize, &QToolButton::clicked, this, [] {
        if (WindowControl *control = desktopWindowControl())
            control->toggleMaximized();
    });
    connect(_close, &QToolButton::clicked, this, [] {
        if (WindowControl *control = desktopWindowControl())
            control->close();
    });
    connect(&desktopTitle(), &ChangeNotifier::changed, this, &DesktopTitleBar::updateTitle);
    connect(&currentTheme(), &ChangeNotifier::changed, this, &DesktopTitleBar::restyle);
    restyle();
    updateTitle();
}

QString DesktopTitleBar::titleText() const
{
    return desktopTitle().value();
}

void DesktopTitleBar::updateTitle()
{
    // The title content never reaches under the window buttons.
    const int room = std::max(0, width() - kWindowButtonsWidth - kTitleRightReserve);
    _titleContent->setMaximumWidth(room);
    // The mark takes 16 and the gap after it 8. A bar 600 wide leaves 600 - 138 - 40 = 422 for the
    // content and 398 for the text; at 178 or less both are 0.
    const int textRoom = std::max(0, room - 16 - 8);
    // Shortened from the full title, not from the label's present text, so cut letters come back
    // when the bar grows.
    _title->setText(_title->fontMetrics().elidedText(desktopTitle().value(), Qt::ElideRight, textRoom));
}

void DesktopTitleBar::restyle()
{
    const ThemeRoles &t = currentTheme().roles();
    QColor hover = t.onSurface;
    hover.setAlphaF(0.08);
    // The hover colour is written with its alpha (HexArgb), as plain name() would drop it and give
    // a solid block. The close button's rule wins over the general hover rule because it names the
    // object.
    setStyleSheet(QStringLiteral("QLabel { color: %1; }"
                                 "QToolButton { color: %2; border: none; background: transparent; font-size: 13px; }"
                                 "QToolButton:hover { background: %3; }"
                                 "QToolButton#vxTitleClose:hover { background: #c42b1c; color: white; }")
                      .arg(t.onSurfaceVariant.name(), t.onSurface.name(), hover.name(QColor::HexArgb)));
    // The bar's background comes from paintEvent, not from the style sheet, so a new theme needs a
    // repaint as well.
    update();
}

void DesktopTitleBar::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), currentTheme().roles().titleBarBackground());
}

void DesktopTitleBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateTitle();
}

void DesktopTitleBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    _dragFrom.reset();
    _pressAt = event->globalPosition().toPoint();
}

void DesktopTitleBar::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint now = event->globalPosition().toPoint();
    if (_pressAt && (event->buttons() & Qt::LeftButton)
        && (now - *_pressAt).manhattanLength() >= QApplication::startDragDistance()) {
        // Emptying the press point means the system move is asked for once per press. The fallback
        // starts from that point, so the way already covered is not lost: pressed at (100, 100)
        // and now at (112, 100), the window first moves by (12, 0).
        const QPoint from = *std::exchange(_pressAt, std::nullopt);
        WindowControl *control = desktopWindowControl();
        // Without a window manager the system move is refused: follow the mouse ourselves.
        if (control && !control->startSystemMove())
            _dragFrom = from;
    }
    if (!_dragFrom) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    if (WindowControl *control = desktopWindowControl())
        control->moveBy(now - *_dragFrom);
    // Each step is measured from the last mouse position, in global coordinates, which do not
    // shift as the window moves under the pointer.
    _dragFrom = now;
    event->accept();
}

void DesktopTitleBar::mouseReleaseEvent(QMouseEvent *event)
{
    _pressAt.reset();
    _dragFrom.reset();
    QWidget::mouseReleaseEvent(event);
}

void DesktopTitleBar::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // Without a press point, moving the mouse while the second click is still held does not
        // start a drag of the window just toggled.
        _pressAt.reset();
        if (WindowControl *control = desktopWindowControl())
            control->toggleMaximized();
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

DesktopTitleBarFrame::DesktopTitleBarFrame(QWidget *child, QWidget *parent) : QWidget(parent), _child(child)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _bar = new DesktopTitleBar(this);
    column->addWidget(_bar);
    column->addWidget(child, 1);
    connect(&desktopFullscreen(), &ChangeNotifier::changed, this, &DesktopTitleBarFrame::follow);
    // Applies the present state at once, so a frame built during full screen starts without its
    // bar.
    follow();
    // Without the system's frame its resize borders are gone too: the frame's edges stand in.
    new DesktopWindowEdges(this);
}

void DesktopTitleBarFrame::follow()
{
    // A hidden widget takes no room in the layout, so the child gets the bar's height too.
    _bar->setVisible(!desktopFullscreen().value());
}

} // namespace vx
