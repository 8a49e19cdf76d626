/*
 * Draws the library's video cards, lays them out in a grid and paints the dashed frame of the drop
 * zone. The grid owns its cards and derives columns, card size and its own height from the width
 * alone, through the same two functions, so the height it asks for matches the layout. A card
 * turns clicks and keys into its open and remove callbacks, which run from the event loop because
 * either may delete the card. A guard remembers the last removal across cards, so that the second
 * press of a double-click does nothing to the card that moved into the gap.
 */
#include "src/ui/shell/library_cards.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/store/local_paths.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"
#include "src/ui/shell/shell_icons.h"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace vx {

namespace {

// pictureHeight() subtracts these heights and paintEvent() adds them up again, so a new line or
// bar has to go into both.
constexpr int kTitleLine = 22;
constexpr int kDetailLine = 18;
constexpr int kBarHeight = 3;
constexpr int kLinesPadding = 8;

QString durationText(int64_t ms)
{
    return formatDuration(std::chrono::milliseconds(std::max<int64_t>(ms, 0)));
}

// The remove button in the card's top corner where reading ends (right, or left right to left).
void placeRemoveButton(QWidget *card, QWidget *remove)
{
    // On a card 300 wide the 28 wide button stands at x = 300 - 28 - 8 = 264, mirrored to x = 8
    // when reading goes right to left.
    remove->move(visualRect(card, card->rect(), QRect(QPoint(card->width() - remove->width() - 8, 8), remove->size()))
                     .topLeft());
}

} // namespace

QString videoCardDetail(const LibraryItem &item)
{
    QStringList parts;
    const QString folder = localFolderName(item.key);
    if (!folder.isEmpty())
        parts << folder;
    // An unknown duration leaves the position out as well, so the line may be the folder alone, or
    // empty.
    if (item.durationMs > 0)
        parts << positionOfDuration(durationText(item.positionMs), durationText(item.durationMs));
    return parts.join(QStringLiteral(" · "));
}

bool CardRemovalGuard::admits() const
{
    // Before the first removal everything is admitted. With an interval of 400 ms, a press 150 ms
    // after a removal is refused and one at 400 ms passes. The monotonic clock keeps changes of
    // the system time out of this.
    return !_at || _clock.monotonicMs() - *_at >= QGuiApplication::styleHints()->mouseDoubleClickInterval();
}

void CardRemovalGuard::removed()
{
    _at = _clock.monotonicMs();
}

_VideoCard::_VideoCard(LibraryItem item, std::function<void()> onOpen, std::function<void()> onRemove,
                       std::shared_ptr<CardRemovalGuard> guard, QWidget *parent)
    : QWidget(parent)
    , _item(std::move(item))
    , _onOpen(std::move(onOpen))
    , _onRemove(std::move(onRemove))
    , _guard(std::move(guard))
{
    setObjectName(QStringLiteral("vxVideoCard"));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    // A click opens the card at once; the focus comes from the keyboard.
    setFocusPolicy(Qt::TabFocus);
    // The same radius as the picture's rounded corners in paintEvent().
    setFocusShape(this, 10);
    _remove = new QToolButton(this);
    _remove->setObjectName(QStringLiteral("vxCardRemove"));
    _remove->setToolTip(vx::tr(u"移除"));
    _remove->setIcon(shellIcon(ShellIcon::close, Qt::white, 16));
    _remove->setIconSize(QSize(16, 16));
    _remove->setFixedSize(28, 28);
    _remove->setAutoRaise(true);
    _remove->setStyleSheet(
        QStringLiteral("QToolButton { background: rgba(0,0,0,150); border-radius: 14px; border: none; }"
                       "QToolButton:hover { background: rgba(0,0,0,210); }"));
    setFocusShape(_remove, 14);
    _remove->hide();
    // The card has to see the button's focus changes and presses before the button does; see
    // eventFilter().
    _remove->installEventFilter(this);
    followDirection(this, [this] { placeRemoveButton(this, _remove); });
    // The guard is stamped at the click itself, not when the deferred removal runs, so the
    // interval counts from the user's action. The timer has the card as its context: if the card
    // is gone by then, the callback is dropped.
    connect(_remove, &QToolButton::clicked, this, [this] {
        if (_guard)
            _guard->removed();
        // The grid is rebuilt by the removal: the card goes from the event loop, not from here.
        QTimer::singleShot(0, this, [this] {
            if (_onRemove)
                _onRemove();
        });
    });
    _tooltip = new QTimer(this);
    _tooltip->setSingleShot(true);
    _tooltip->setInterval(kCardTooltipMs);
    connect(_tooltip, &QTimer::timeout, this, [this] {
        if (_hovered)
            QToolTip::showText(QCursor::pos(), _item.key, this);
    });
}

int _VideoCard::pictureHeight() const
{
    // A card 200 high leaves 200 - 22 - 18 - 8 = 152 for the picture, or 149 with a progress bar.
    // A card too low for its lines gets 0, not a negative height.
    return std::max(0, height() - kTitleLine - kDetailLine - kLinesPadding - (hasProgressBar() ? kBarHeight : 0));
}

void _VideoCard::setHovered(bool hovered)
{
    if (_hovered == hovered)
        return;
    _hovered = hovered;
    showRemove();
    if (hovered)
        _tooltip->start();
    else
        _tooltip->stop();
    update();
}

void _VideoCard::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    setHovered(true);
}

void _VideoCard::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    setHovered(false);
}

void _VideoCard::showRemove()
{
    // The button's own focus counts too: when Tab moves from the card to the button, hiding it
    // would throw the focus out again.
    _remove->setVisible(_hovered || hasFocus() || _remove->hasFocus());
}

void _VideoCard::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    showRemove();
    // Shift+Tab from the next card goes to this card's last stop, its remove button, which a
    // hidden button would have let it pass by.
    const bool fromRemove = std::exchange(_backFromRemove, false);
    // Only a Shift+Tab arriving from outside is passed on to the button. One that comes from the
    // button has to stay on the card, or the focus would bounce between the two and never get
    // past.
    if (event->reason() == Qt::BacktabFocusReason && !fromRemove)
        _remove->setFocus(Qt::BacktabFocusReason);
}

void _VideoCard::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    showRemove();
}

bool _VideoCard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _remove && event->type() == QEvent::FocusIn)
        showRemove();
    if (watched == _remove && event->type() == QEvent::FocusOut) {
        // Qt has already switched the focus widget when it sends FocusOut, and the card's FocusIn
        // follows, so focusInEvent() finds this flag set in time.
        _backFromRemove = QApplication::focusWidget() == this;
        showRemove();
    }
    if (watched == _remove
        && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
        // The second press of a double-click aims at the card that was just removed. A later
        // press at the same spot is the next removal of someone clearing a row of videos.
        if (_guard && !_guard->admits())
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Whether a click may open is settled at the press. A refused press stays refused even when the
// guard's interval has run out by the release.
void _VideoCard::mousePressEvent(QMouseEvent *event)
{
    // The second press of a double-click arrives here as a press too.
    _pressAdmitted = event->button() == Qt::LeftButton && (!_guard || _guard->admits());
}

void _VideoCard::mouseReleaseEvent(QMouseEvent *event)
{
    // Clearing the flag lets one press open at most once, and a release without an admitted press
    // does nothing.
    const bool admitted = std::exchange(_pressAdmitted, false);
    if (event->button() != Qt::LeftButton || !admitted || !rect().contains(event->position().toPoint()))
        return;
    open();
}

void _VideoCard::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Enter on the number pad carries the keypad modifier, so that one is ignored; with Ctrl, Alt
    // or Shift the key goes to the base class.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // A held key opens once; its repeats are swallowed.
        if (!event->isAutoRepeat())
            open();
        return;
    }
    QWidget::keyPressEvent(event);
}

void _VideoCard::open()
{
    // Opening replaces the library this card stands in: the open runs from the event loop.
    QTimer::singleShot(0, this, [this] {
        if (_onOpen)
            _onOpen();
    });
}

QColor progressTrackColor(const ThemeRoles &theme)
{
    QColor track = theme.onSurface;
    track.setAlpha(56);
    return track;
}

void _VideoCard::resizeEvent(QResizeEvent *)
{
    placeRemoveButton(this, _remove);
}

void _VideoCard::paintEvent(QPaintEvent *)
{
    const ThemeRoles &t = currentTheme().roles();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int picture = pictureHeight();
    QPainterPath clip;
    // The clip spans picture and bar together, so the lower corners are rounded at the bar when
    // there is one. It is restored before the text, which lies below it.
    clip.addRoundedRect(QRectF(0, 0, width(), picture + (hasProgressBar() ? kBarHeight : 0)), 10, 10);
    painter.save();
    painter.setClipPath(clip);
    painter.fillRect(QRect(0, 0, width(), picture), QColor(0x0B, 0x10, 0x15));
    if (_hovered)
        painter.fillRect(QRect(0, 0, width(), picture), QColor(255, 255, 255, 14));
    const int side = std::min(44, picture / 2);
    const QColor playColor = _hovered ? t.primary : QColor(255, 255, 255, 170);
    paintShellIcon(painter, QRectF((width() - side) / 2.0, (picture - side) / 2.0, side, side), ShellIcon::play,
                   playColor);
    if (hasProgressBar()) {
        painter.fillRect(QRect(0, picture, width(), kBarHeight), progressTrackColor(t));
        // Progress outside 0 to 1 would draw the fill beyond its track.
        const double progress = std::clamp(_item.progress(), 0.0, 1.0);
        painter.fillRect(QRectF(0, picture, width() * progress, kBarHeight), t.primary);
    }
    painter.restore();

    // Half of the padding goes above the title; the other half remains below the detail line.
    int y = picture + (hasProgressBar() ? kBarHeight : 0) + kLinesPadding / 2;
    QFont title = font();
    title.setPixelSize(14);
    title.setWeight(QFont::Medium);
    painter.setFont(title);
    painter.setPen(_hovered ? t.primary : t.onSurface);
    const QString titleText = QFontMetrics(title).elidedText(_item.title, Qt::ElideRight, width() - 4);
    // The lines start where reading starts, whatever script the file's name is in. The progress
    // bar above runs left to right, as the player's seek bar does.
    painter.drawText(QRect(2, y, width() - 4, kTitleLine), startAlignment(this) | Qt::AlignVCenter, titleText);
    y += kTitleLine;
    QFont detail = font();
    detail.setPixelSize(12);
    painter.setFont(detail);
    painter.setPen(t.onSurfaceVariant);
    const QString detailText = QFontMetrics(detail).elidedText(videoCardDetail(_item), Qt::ElideRight, width() - 4);
    painter.drawText(QRect(2, y, width() - 4, kDetailLine), startAlignment(this) | Qt::AlignVCenter, detailText);
}

_CardGrid::_CardGrid(QWidget *parent) : QWidget(parent)
{
    // Height for width makes the layout ask heightForWidth(), so the grid grows taller as it
    // narrows.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    followDirection(this, [this] { resizeEvent(nullptr); });
}

void _CardGrid::setCards(std::vector<QWidget *> cards)
{
    // The old cards are deleted on the spot, so this must not run inside an event handler of one
    // of them.
    for (QWidget *card : _cards)
        delete card;
    _cards = std::move(cards);
    for (QWidget *card : _cards) {
        card->setParent(this);
        // setParent() hides a widget, so each card has to be shown again.
        card->show();
    }
    updateGeometry();
    // The width may not have changed, in which case no resize event would place the new cards. The
    // handler doesn't read its event, so null will do.
    resizeEvent(nullptr);
}

// n cards and n - 1 gaps fill the width, hence one gap added above and below the fraction. Were
// the widest card 300 and the gap 20, a width of 700 would give 720 / 320 = 2.25, so three
// columns.
int _CardGrid::columnsFor(int width)
{
    // As few columns as keep every card within its widest.
    return std::max(1, int(std::ceil(double(width + kCardGap) / double(kCardMaxWidth + kCardGap))));
}

QSize _CardGrid::cardSizeFor(int width)
{
    const int columns = columnsFor(width);
    // With those numbers a card is (700 - 40) / 3 = 220 wide. Pixels left over by the division
    // stay empty at the row's end, and the lower limit of 1 covers a width smaller than the gaps.
    const int cardWidth = std::min(kCardMaxWidth, std::max(1, (width - kCardGap * (columns - 1)) / columns));
    return {cardWidth, int(std::lround(cardWidth / kCardRatio))};
}

int _CardGrid::heightForWidth(int width) const
{
    // Without this, zero rows would come out as minus one gap.
    if (_cards.empty())
        return 0;
    const int columns = columnsFor(width);
    // Rounded up: 7 cards in 3 columns make (7 + 2) / 3 = 3 rows.
    const int rows = int((_cards.size() + size_t(columns) - 1) / size_t(columns));
    return rows * cardSizeFor(width).height() + (rows - 1) * kCardGap;
}

QSize _CardGrid::sizeHint() const
{
    return {kCardMaxWidth, heightForWidth(kCardMaxWidth)};
}

void _CardGrid::resizeEvent(QResizeEvent *)
{
    const int columns = columnsFor(width());
    const QSize card = cardSizeFor(width());
    for (size_t i = 0; i < _cards.size(); ++i) {
        // In 3 columns, card 4 (counted from 0) lands in column 1 of row 1.
        const int column = int(i % size_t(columns));
        const int row = int(i / size_t(columns));
        // Rows fill from where reading starts: from the right, right to left.
        _cards[i]->setGeometry(visualRect(
            this, rect(),
            QRect(column * (card.width() + kCardGap), row * (card.height() + kCardGap), card.width(), card.height())));
    }
}

_DashedBorder::_DashedBorder(QWidget *parent) : QWidget(parent), _color(themeColor())
{
    setObjectName(QStringLiteral("vxDropZone"));
}

QColor _DashedBorder::themeColor()
{
    const ThemeRoles &t = currentTheme().roles();
    QColor amber = t.primary;
    amber.setAlphaF(t.isDark() ? 0.80f : 0.65f);
    return amber;
}

void _DashedBorder::setColor(const QColor &color)
{
    // Setting the same colour again costs no repaint.
    if (color == _color)
        return;
    _color = color;
    update();
}

void _DashedBorder::paintEvent(QPaintEvent *)
{
    ++_paints;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Dash and gap are in units of the pen's width: 7 and 5 at a width of 2.
    QPen pen(_color, 2);
    pen.setDashPattern({7.0 / 2.0, 5.0 / 2.0});
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    // Inset by half the pen's width, so the outer half of the stroke isn't cut off at the widget's
    // edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kDropZoneRadius, kDropZoneRadius);
}

} // namespace vx
