/*
 * Draws a pill with an arrow and a name, and keeps it in the top corner of its parent where
 * reading starts. Changes of language, font, direction or parent lead back to one placing step,
 * which takes the size from the text and the position from the parent's rectangle. The painted
 * look is kept under a key and drawn anew when the key differs. Clicks go to the host, which also
 * decides through its full-screen state whether the button shows.
 */
#include "src/ui/player/library_button.h"

#include "src/i18n/tr.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/desktop_controls.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

namespace vx {

namespace {

constexpr int kPillHeight = 34;
constexpr int kArrowSide = 18;
constexpr int kPadLeft = 10;
constexpr int kGap = 6;
constexpr int kPadRight = 14;
constexpr int kTextPx = 13;

QFont pillFont(QFont font)
{
    font.setPixelSize(kTextPx);
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

LibraryButton::LibraryButton(DesktopControlsHost &host, QWidget *parent) : QAbstractButton(parent), _host(host)
{
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; a click leaves the keys with the player.
    setFocusPolicy(Qt::TabFocus);
    setFocusShape(this, 999); // a pill
    connect(this, &QAbstractButton::clicked, this, [this] { _host.backToLibrary(QStringLiteral("button")); });
    // The button is as wide as its name in the current language.
    followLanguage(this, [this] {
        setText(vx::tr(u"媒体库"));
        setToolTip(vx::tr(u"媒体库") + QStringLiteral(" (Backspace)"));
        setAccessibleName(text());
        refresh();
    });
}

// Placed before the visibility is set, so the button does not appear at an outdated position.
void LibraryButton::refresh()
{
    place();
    setVisible(!_host.fullscreen());
}

void LibraryButton::place()
{
    // Right to left, a button 88 wide in a parent 800 wide lands at 800 - 8 - 88 = 704.
    const QRect at(QPoint(kLibraryButtonLeft, kLibraryButtonTop), sizeHint());
    // Right to left, the corner is measured from the area's right edge, which moves with its width.
    setGeometry(parentWidget() ? visualRect(this, parentWidget()->rect(), at) : at);
}

bool LibraryButton::event(QEvent *event)
{
    // This event arrives while parentWidget() is still the old parent, and ParentChange once it is
    // the new one. The filter therefore moves along with the button, and the former parent's
    // resizes no longer reach it.
    if (event->type() == QEvent::ParentAboutToChange && parentWidget())
        parentWidget()->removeEventFilter(this);
    const bool handled = QAbstractButton::event(event);
    if (event->type() == QEvent::ParentChange && parentWidget()) {
        parentWidget()->installEventFilter(this);
        place();
    }
    return handled;
}

bool LibraryButton::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QAbstractButton::eventFilter(watched, event);
}

QSize LibraryButton::sizeHint() const
{
    // Asked on every refresh of the screen's controls; measuring shapes the text, so the width
    // is kept for the text and font it was measured with.
    const QString fontKey = font().key();
    if (_measuredText != text() || _measuredFont != fontKey) {
        _measuredText = text();
        _measuredFont = fontKey;
        _textWidth = QFontMetrics(pillFont(font())).horizontalAdvance(_measuredText);
    }
    // A text 40 wide gives 10 + 18 + 6 + 40 + 14 = 88 by 34.
    return {kPadLeft + kArrowSide + kGap + _textWidth + kPadRight, kPillHeight};
}

void LibraryButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool lit = _hover || isDown();
    // The key has to name whatever the drawing below depends on: text, highlight, direction and
    // font. The size needs no entry, as it follows from text and font. A new input to the drawing
    // must be added here, or a stale look stays on screen.
    const QString key = text() + (lit ? QStringLiteral("|lit|") : QStringLiteral("|rest|"))
        + (isRightToLeft() ? QStringLiteral("rtl|") : QString()) + font().key();
    _face.paint(*this, painter, key, [this, lit](QPainter &p) {
        p.setRenderHint(QPainter::Antialiasing);
        // Inset by half a pixel so that the one-pixel outline, centred on its path, lies wholly
        // inside the widget.
        const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(QColor(255, 255, 255, 30), 1));
        p.setBrush(QColor(0, 0, 0, lit ? 170 : 115));
        p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        const double top = (height() - kArrowSide) / 2.0;
        // Right to left the arrow stands at the right end, pointing right.
        const QRectF whole(rect());
        const QRectF arrow = visualRect(this, whole, QRectF(kPadLeft, top, kArrowSide, kArrowSide));
        p.save();
        if (isRightToLeft()) {
            // Together the two steps map x to 2 * centre - x: with the centre at 60, a point at 55
            // is drawn at 65, so the arrow flips in place.
            p.translate(2 * arrow.center().x(), 0);
            p.scale(-1, 1);
        }
        paintControlIcon(p, arrow, ControlIcon::back, Qt::white);
        p.restore();
        p.setFont(pillFont(font()));
        p.setPen(Qt::white);
        const double textLeft = kPadLeft + kArrowSide + kGap;
        // For a text measured at 40 the box is 88 - 34 - 14 + 2 = 42 wide, two pixels more than
        // the measured advance.
        p.drawText(visualRect(this, whole, QRectF(textLeft, 0, width() - textLeft - kPadRight + 2, height())),
                   Qt::AlignVCenter | startAlignment(this) | Qt::TextSingleLine, text());
    });
}

void LibraryButton::enterEvent(QEnterEvent *event)
{
    _hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void LibraryButton::leaveEvent(QEvent *event)
{
    _hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void LibraryButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange)
        place();
    QAbstractButton::changeEvent(event);
}

} // namespace vx
