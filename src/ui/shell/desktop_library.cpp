/*
 * Builds the home screen: a sidebar of entries beside one scrolled section, which shows either the
 * local videos seen recently or the translation tasks. State changes lead to rebuilding rather
 * than patching: rebuild() remakes both halves, while rebuildSidebar() and rebuildSection() remake
 * one. Both halves follow the same order: remember the focus, build the new widgets, chain the tab
 * stops, restore the focus, then retire the old widgets. Change signals drive the library,
 * account, release and theme updates, and a timer polls the task runs. The file dialog and the
 * shortcut offer are coroutines that hold the home through a QPointer, since it may be destroyed
 * while they wait.
 */
#include "src/ui/shell/desktop_library.h"

#include "base/change_notifier.h"
#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/release/release_service.h"
#include "src/store/app_settings.h"
#include "src/store/library.h"
#include "src/store/local_paths.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/kept_focus.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/text_fit.h"
#include "src/ui/kit/theme.h"
#include "src/ui/shell/desktop_shortcut_offer.h"
#include "src/ui/shell/library_cards.h"
#include "src/ui/shell/library_tasks.h"
#include "src/ui/shell/settings_page.h"
#include "src/ui/shell/shell_icons.h"
#include "src/ui/shell/shell_open.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vx {

namespace {

// The diameter; drawEllipse takes radii, so paintEvent halves it to 4.
constexpr int kDotSide = 8;

// There is no default case, so a compiler that checks enum switches can point out an icon added
// without a mapping. The last return only serves a value outside the enum.
ShellIcon shellIconOf(_SidebarEntry::Icon icon)
{
    switch (icon) {
    case _SidebarEntry::Icon::library:
        return ShellIcon::library;
    case _SidebarEntry::Icon::tasks:
        return ShellIcon::tasks;
    case _SidebarEntry::Icon::account:
        return ShellIcon::account;
    case _SidebarEntry::Icon::settings:
        return ShellIcon::settings;
    }
    return ShellIcon::library;
}

// Plain text keeps a string that looks like markup from being rendered as rich text. The muted
// variant uses a palette role instead of a fixed colour, so it follows the palette.
QLabel *textLine(const QString &text, int pixelSize, bool strong, bool variant, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    if (strong)
        font.setWeight(QFont::DemiBold);
    label->setFont(font);
    if (variant)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The colour is baked into the pixmap, so a label made here keeps its old colour after a theme
// change until the section is rebuilt.
QLabel *iconLabel(ShellIcon icon, int side, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(shellIcon(icon, color, side).pixmap(side, side));
    label->setFixedSize(side, side);
    return label;
}

} // namespace

// The compact form paints no label, so the text moves to a tooltip there. setText is still called
// in both forms because labelFont() and paintEvent() read the label back through text().
_SidebarEntry::_SidebarEntry(Icon icon, const QString &label, bool compact, QWidget *parent)
    : QAbstractButton(parent), _icon(icon), _compact(compact)
{
    setText(label);
    setCursor(Qt::PointingHandCursor);
    if (compact)
        setToolTip(label);
    setFixedHeight(compact ? 48 : 40);
    // The box paintEvent draws.
    setFocusShape(this, 10, QMargins(compact ? 4 : 0, 2, compact ? 4 : 0, 2));
}

QSize _SidebarEntry::sizeHint() const
{
    return {_compact ? 48 : 200, _compact ? 48 : 40};
}

// Tries 14, 13, 12 and then 11 pixels and takes the first size at which the widest unbreakable
// piece fits; 11 is returned even if it does not. The weight is set before measuring because a
// selected, bolder label is wider. If a word needs 130 px at 14 and the room is 128, the loop goes
// on to 13.
QFont _SidebarEntry::labelFont() const
{
    QFont font = this->font();
    if (_selected)
        font.setWeight(QFont::DemiBold);
    // Two lines take a long label; a single word too long for the room (a compound in some
    // languages) cannot break, so the label steps down a little rather than being cut.
    const qreal room = labelRect().width();
    for (int pixels = 14;; --pixels) {
        font.setPixelSize(pixels);
        if (pixels <= 11 || widestUnbreakable(text(), QFontMetricsF(font)) <= room)
            return font;
    }
}

// The room for the label between the icon and whatever stands at the end. For an entry 200 wide
// the left edge is 12 + 22 + 12 = 46, so a bare entry leaves 200 - 12 - 46 = 142, a spinner 118
// and a dot 128. These end widths follow the positions used in paintEvent(), so change both
// together. The result is already mirrored for right to left.
QRectF _SidebarEntry::labelRect() const
{
    const QRectF box = QRectF(rect()).adjusted(0, 2, 0, -2);
    const qreal left = box.left() + 12 + 22 + 12;
    // Only what is shown at the end takes room from the label.
    qreal end = 12;
    if (_spinner)
        end = 36;
    else if (_badge > 0) {
        QFont badge = font();
        badge.setPixelSize(11);
        badge.setWeight(QFont::DemiBold);
        // The badge is centred 22 from the edge, so half its width plus a gap of 6 is added. A
        // single digit normally keeps the minimum width of 18, giving 22 + 9 + 6 = 37. The font
        // and width formula must match badgeAt in paintEvent().
        end = 22 + std::max<qreal>(18, QFontMetricsF(badge).horizontalAdvance(QString::number(_badge)) + 10) / 2 + 6;
    } else if (_dot)
        end = 26;
    // The width is held at zero or more, so a very narrow entry yields an empty rectangle and not
    // an inverted one.
    return visualRect(this, QRectF(rect()),
                      QRectF(left, box.top(), std::max<qreal>(0, box.right() - end - left), box.height()));
}

void _SidebarEntry::setSelected(bool selected)
{
    _selected = selected;
    update();
}

void _SidebarEntry::setBadge(int count)
{
    _badge = count;
    update();
}

void _SidebarEntry::setDot(bool dot)
{
    _dot = dot;
    update();
}

// The timer is made on first use and kept as a child, so entries that never spin have none. An
// unchanged value returns early, which keeps a running timer from being restarted.
void _SidebarEntry::setSpinner(bool spinner)
{
    if (_spinner == spinner)
        return;
    _spinner = spinner;
    if (spinner && !_spin) {
        _spin = new QTimer(this);
        connect(_spin, &QTimer::timeout, this, [this] {
            // Steps of 15 degrees every 40 ms make a full turn in 24 ticks, a little under a
            // second. The modulo keeps the angle between 0 and 345.
            _angle = (_angle + 15) % 360;
            update();
        });
    }
    if (_spin) {
        if (spinner)
            _spin->start(40);
        else
            _spin->stop();
    }
    update();
}

void _SidebarEntry::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    _hovered = true;
    update();
}

void _SidebarEntry::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    _hovered = false;
    update();
}

// Positions are worked out as if reading left to right and mirrored just before drawing.
// labelRect() is the exception: it returns a mirrored rectangle, so it must not go through the
// helper again.
void _SidebarEntry::paintEvent(QPaintEvent *)
{
    const ThemeRoles &t = currentTheme().roles();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(_compact ? 4 : 0, 2, _compact ? -4 : 0, -2);
    if (_selected || _hovered) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(_selected ? t.primaryContainer : t.surfaceContainerHigh);
        painter.drawRoundedRect(box, 10, 10);
    }
    const QColor ink = _selected ? t.primary : t.onSurface;
    const qreal side = 22;
    // Laid out left to right below, and mirrored as a whole right to left: the icon where reading
    // starts, the badge, dot or spinner at the other end.
    const QRectF whole(rect());
    const auto mirrored = [&](const QRectF &r) { return visualRect(this, whole, r); };
    // Reflects a point across the middle of the entry: with a width of 200, x = 178 becomes 22.
    // visualRect() handles rectangles only, hence the separate helper for centres.
    const auto mirroredPoint = [&](const QPointF &at) {
        return isRightToLeft() ? QPointF(whole.left() + whole.right() - at.x(), at.y()) : at;
    };
    const QRectF iconAsRead = _compact ? QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side)
                                       : QRectF(box.left() + 12, box.center().y() - side / 2, side, side);
    const QRectF icon = mirrored(iconAsRead);
    const auto spinnerAt = [&](const QRectF &where) {
        painter.setPen(QPen(t.primary, 2, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise when positive. The negated
        // start makes the arc turn clockwise as _angle grows, and 270 * 16 draws three quarters of
        // a circle.
        painter.drawArc(where.adjusted(3, 3, -3, -3), -_angle * 16, 270 * 16);
    };
    // The compact entry has no free end for a spinner, so it takes the place of the icon.
    if (_compact && _spinner)
        spinnerAt(icon);
    else
        paintShellIcon(painter, icon, shellIconOf(_icon), ink);
    const auto badgeAt = [&](const QPointF &centre) {
        const QString number = QString::number(_badge);
        QFont font = this->font();
        font.setPixelSize(11);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        // The minimum width equals the height of 18, and with a corner radius of 9 a single digit
        // sits in a circle; longer numbers stretch it into a pill.
        const qreal w = std::max<qreal>(18, QFontMetricsF(font).horizontalAdvance(number) + 10);
        const QRectF pill(centre.x() - w / 2, centre.y() - 9, w, 18);
        painter.setPen(Qt::NoPen);
        painter.setBrush(t.primary);
        painter.drawRoundedRect(pill, 9, 9);
        painter.setPen(t.onPrimary);
        painter.drawText(pill, Qt::AlignCenter, number);
    };
    const auto dotAt = [&](const QPointF &centre) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xE5, 0x39, 0x35));
        painter.drawEllipse(centre, kDotSide / 2.0, kDotSide / 2.0);
    };
    // In the compact form the badge and dot sit on the icon's upper corner. The point is taken
    // from the unmirrored icon and then mirrored; starting from the mirrored icon would put it on
    // the wrong corner.
    if (_compact) {
        if (_badge > 0)
            badgeAt(mirroredPoint(QPointF(iconAsRead.right() + 2, iconAsRead.top() + 1)));
        if (_dot)
            dotAt(mirroredPoint(QPointF(iconAsRead.right(), iconAsRead.top() + 1)));
        return;
    }
    painter.setFont(labelFont());
    painter.setPen(ink);
    // Only the horizontal part of the shared flags is replaced, so the label starts at the reading
    // side while its other flags stay as they are.
    painter.drawText(labelRect(), (kLabelFlags & ~Qt::AlignHorizontal_Mask) | startAlignment(this), text());
    if (_badge > 0)
        badgeAt(mirroredPoint(QPointF(box.right() - 22, box.center().y())));
    if (_dot)
        dotAt(mirroredPoint(QPointF(box.right() - 16, box.center().y())));
    if (_spinner)
        spinnerAt(mirrored(QRectF(box.right() - 32, box.center().y() - 10, 20, 20)));
}

// The sidebar, line and scroll area made here last as long as the home; rebuilds replace only
// their contents. All three must exist before the closing rebuild(), which uses them without
// checking.
DesktopLibrary::DesktopLibrary(ShellServices services, Open open, QWidget *parent)
    : QWidget(parent), _services(std::move(services)), _open(std::move(open))
{
    setObjectName(QStringLiteral("vxLibraryHome"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _sidebar = new QWidget(this);
    _sidebar->setObjectName(QStringLiteral("vxSidebar"));
    _sidebar->setAttribute(Qt::WA_StyledBackground);
    _sidebarColumn = new QVBoxLayout(_sidebar);
    row->addWidget(_sidebar);
    auto *line = new QWidget(this);
    line->setObjectName(QStringLiteral("vxSidebarLine"));
    line->setFixedWidth(1);
    line->setAttribute(Qt::WA_StyledBackground);
    row->addWidget(line);
    _scroll = new QScrollArea(this);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a stop of its own: Tab goes into it, and it scrolls to what Tab reaches.
    _scroll->setFocusPolicy(Qt::NoFocus);
    row->addWidget(_scroll, 1);

    // This is the width before any layout has run. resizeEvent() corrects the form once the real
    // size is known.
    _compact = width() < kCompactBelow;
    // Shared by the home and handed to each card it makes, so the guard outlives the cards, which
    // are replaced at each rebuild.
    _removals = std::make_shared<CardRemovalGuard>(_services.clock ? *_services.clock : systemClock());
    _timer = new QTimer(this);
    _timer->setInterval(kLibraryRefreshMs);
    connect(_timer, &QTimer::timeout, this, &DesktopLibrary::tick);
    _timer->start();
    // A library change while the tasks are shown needs no work: showSection() reads the list
    // afresh when the user returns.
    if (_services.library)
        connect(_services.library, &ChangeNotifier::changed, this, [this] {
            if (_section == _Section::library)
                rebuildSection();
        });
    if (_services.account.changes)
        connect(_services.account.changes, &ChangeNotifier::changed, this, &DesktopLibrary::rebuildSidebar);
    if (_services.releases)
        connect(_services.releases, &ChangeNotifier::changed, this, &DesktopLibrary::rebuildSidebar);
    // Theme colours are baked into pixmaps and style sheets, so a theme change needs both halves
    // made again.
    connect(&currentTheme(), &ChangeNotifier::changed, this, &DesktopLibrary::rebuild);
    rebuild();
}

// Closes the shortcut notice that offerFlow() stored, so it does not stay behind after the home.
// If the offer is still pending here, offerFlow() closes the notice itself.
DesktopLibrary::~DesktopLibrary()
{
    if (_notice)
        _notice->close();
}

std::vector<WholeVideoRunPtr> DesktopLibrary::_runs() const
{
    return listedRuns(_services.wholeVideoRuns);
}

void DesktopLibrary::showSection(_Section section)
{
    _section = section;
    rebuild();
}

void DesktopLibrary::rebuild()
{
    // Counts full rebuilds and the section rebuilds made by tick(). Signals that call
    // rebuildSidebar() or rebuildSection() directly do not raise it.
    ++_rebuilds;
    const ThemeRoles &t = currentTheme().roles();
    _sidebar->setStyleSheet(QStringLiteral("#vxSidebar { background: %1; }").arg(t.surfaceContainerLow.name()));
    // Looked up by object name and used without a null check, so the name must stay the same as in
    // the constructor.
    findChild<QWidget *>(QStringLiteral("vxSidebarLine"))
        ->setStyleSheet(QStringLiteral("background: %1;").arg(t.outlineVariant.name()));
    rebuildSidebar();
    rebuildSection();
}

// Returns false when no card has the key, which includes the tasks section, an empty library, and
// items past the card limit.
bool DesktopLibrary::focusCard(const QString &key, bool ring)
{
    for (_VideoCard *card : cards()) {
        if (card->item().key != key)
            continue;
        giveFocus(card, ring);
        _scroll->ensureWidgetVisible(card);
        // A widget in an inactive window does not report hasFocus(). The window's own
        // focusWidget() tells whether the card will have the focus once the window becomes active.
        return card->hasFocus() || window()->focusWidget() == card;
    }
    return false;
}

void DesktopLibrary::tick()
{
    // The home does not listen to the preparers: while anything can move, it reads them again.
    // Only what they show is built again, and only when it changed: the sidebar's count is set
    // in place, and the section is made anew when a task card would read differently.
    if (!isVisible())
        return;
    // Read once, so the badge and the comparison below work from the same list.
    const std::vector<WholeVideoRunPtr> runs = _runs();
    if (_SidebarEntry *tasks = entry(_SidebarEntry::Icon::tasks))
        tasks->setBadge(runningCount(runs));
    if (_section == _Section::tasks && tasksShown(runs) != _tasksShown) {
        ++_rebuilds;
        rebuildSection();
    }
}

// Joins the title, status, progress and button of each run into one string that stands for what
// the cards display. tick() compares it with the string saved at the last build, so anything new
// on a task card must be added here too, or a change in it alone would not refresh the section.
QString DesktopLibrary::tasksShown(const std::vector<WholeVideoRunPtr> &runs) const
{
    QString shown;
    for (const WholeVideoRunPtr &run : runs) {
        const TaskFacts facts = taskFactsOf(*run->preparer);
        shown += run->title + u'\n' + taskStatusText(facts) + u'\n' + QString::number(taskProgress(facts))
            + u'\n' + QString::number(int(taskButtonFor(facts))) + u'\n';
    }
    return shown;
}

// Each callback is tested before it is called because a ShellAccount may leave it empty. Being
// signed in wins over signing in, the same order rebuildSidebar() uses to choose the click action.
QString DesktopLibrary::accountLabel() const
{
    const ShellAccount &account = _services.account;
    if (account.signedIn && account.signedIn())
        return vx::tr(u"账户");
    if (account.signingIn && account.signingIn())
        return vx::tr(u"取消登录");
    return vx::tr(u"登录 / 注册");
}

// Matches on the property that rebuildSidebar() sets on each entry.
_SidebarEntry *DesktopLibrary::entry(_SidebarEntry::Icon icon) const
{
    for (_SidebarEntry *entry : _entries) {
        if (entry->property("vxIcon").toInt() == int(icon))
            return entry;
    }
    return nullptr;
}

// Remakes every widget in the sidebar and leaves the section alone. The old widgets are taken out
// of the layout first but retired last, after the focus has moved.
void DesktopLibrary::rebuildSidebar()
{
    const KeptFocus kept = keepFocus(sidebarStops());
    // The old widgets go once the focus has moved to the new ones, so it does not wander on the
    // way.
    std::vector<QWidget *> old;
    while (QLayoutItem *item = _sidebarColumn->takeAt(0)) {
        if (QWidget *widget = item->widget())
            old.push_back(widget);
        // Deletes only the layout item. The widget stays a child of the sidebar until it is
        // retired; spacings and stretches have no widget.
        delete item;
    }
    // Both members still point at the old widgets. They are reset here so that sidebarStops()
    // returns only the new ones further down.
    _entries.clear();
    _openButton = nullptr;
    const ThemeRoles &t = currentTheme().roles();
    _sidebar->setFixedWidth(_sidebarWidth());
    _sidebarColumn->setContentsMargins(_compact ? 4 : 16, 20, _compact ? 4 : 16, 16);
    _sidebarColumn->setSpacing(4);

    const QString openText = vx::tr(u"打开本地视频");
    if (_compact) {
        auto *open = new QToolButton(_sidebar);
        open->setObjectName(QStringLiteral("vxLibraryOpen"));
        open->setToolTip(openText);
        open->setIcon(shellIcon(ShellIcon::folder, t.onPrimary, 22));
        open->setIconSize(QSize(22, 22));
        open->setFixedSize(44, 44);
        open->setCursor(Qt::PointingHandCursor);
        open->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 22px; }")
                                .arg(t.primary.name()));
        setFocusShape(open, 22);
        connect(open, &QToolButton::clicked, this, &DesktopLibrary::_pick);
        _sidebarColumn->addWidget(open, 0, Qt::AlignHCenter);
        _openButton = open;
    } else {
        auto *open = new QPushButton(shellIcon(ShellIcon::folder, t.onPrimary, 20), openText, _sidebar);
        open->setObjectName(QStringLiteral("vxLibraryOpen"));
        setButtonRole(open, "filled");
        open->setFixedHeight(44);
        open->setCursor(Qt::PointingHandCursor);
        connect(open, &QPushButton::clicked, this, &DesktopLibrary::_pick);
        _sidebarColumn->addWidget(open);
        _openButton = open;
    }
    _sidebarColumn->addSpacing(16);

    const auto add = [this](_SidebarEntry::Icon icon, const QString &label) {
        auto *entry = new _SidebarEntry(icon, label, _compact, _sidebar);
        entry->setProperty("vxIcon", int(icon));
        _entries.push_back(entry);
        _sidebarColumn->addWidget(entry);
        return entry;
    };
    _SidebarEntry *library = add(_SidebarEntry::Icon::library, vx::tr(u"媒体库"));
    library->setSelected(_section == _Section::library);
    connect(library, &QAbstractButton::clicked, this, [this] {
        // showSection() replaces the very entry whose click is being handled, so the switch waits
        // for the event loop. With the home as context object, the call is dropped if the home is
        // destroyed first.
        QTimer::singleShot(0, this, [this] { showSection(_Section::library); });
    });
    _SidebarEntry *tasks = add(_SidebarEntry::Icon::tasks, vx::tr(u"翻译任务"));
    tasks->setSelected(_section == _Section::tasks);
    tasks->setBadge(runningCount(_runs()));
    connect(tasks, &QAbstractButton::clicked, this, [this] {
        QTimer::singleShot(0, this, [this] { showSection(_Section::tasks); });
    });

    // Pushes the divider, account and settings entries to the bottom of the sidebar.
    _sidebarColumn->addStretch(1);
    auto *divider = new QWidget(_sidebar);
    divider->setFixedHeight(1);
    divider->setAttribute(Qt::WA_StyledBackground);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(t.outlineVariant.name()));
    _sidebarColumn->addWidget(divider);
    _sidebarColumn->addSpacing(8);

    const ShellAccount &account = _services.account;
    const bool signedIn = account.signedIn && account.signedIn();
    const bool signingIn = !signedIn && account.signingIn && account.signingIn();
    _SidebarEntry *accountEntry = add(_SidebarEntry::Icon::account, accountLabel());
    accountEntry->setSpinner(signingIn);
    // The sign-in state is captured at build time, so a click does what the label on screen says,
    // such as cancelling while it offers to cancel. The account's change signal rebuilds the
    // entry, which brings in the new state.
    connect(accountEntry, &QAbstractButton::clicked, this, [this, signedIn, signingIn] {
        const ShellAccount &account = _services.account;
        if (signedIn) {
            if (account.openAccountPage)
                account.openAccountPage(this);
        } else if (signingIn) {
            if (account.cancelSignIn)
                account.cancelSignIn();
        } else if (account.signIn) {
            account.signIn(this);
        }
    });
    _SidebarEntry *settings = add(_SidebarEntry::Icon::settings, vx::tr(u"设置"));
    settings->setDot(_services.releases && _services.releases->hasOptionalUpdate());
    connect(settings, &QAbstractButton::clicked, this, [this] { spawn(showDesktopSettings(this, _services)); });
    // The order matters: new widgets join the end of Qt's focus chain, so they are put in place
    // before the focus is restored, and the old ones go only afterwards. On the very first rebuild
    // there is no section yet, so _scroll->widget() is null during this call.
    orderTabStops();
    restoreFocus(kept, sidebarStops());
    for (QWidget *widget : old)
        retire(widget);
}

std::vector<QWidget *> DesktopLibrary::sidebarStops() const
{
    std::vector<QWidget *> stops;
    if (_openButton)
        stops.push_back(_openButton);
    stops.insert(stops.end(), _entries.begin(), _entries.end());
    return stops;
}

std::vector<QWidget *> DesktopLibrary::sectionStops() const
{
    return tabStopsUnder(_scroll->widget(), false);
}

// Links neighbours pairwise: for stops a, b and c it sets a to b, then b to c. Both rebuild
// functions call it, because remaking either half breaks the chain between the sidebar and the
// section.
void DesktopLibrary::orderTabStops()
{
    std::vector<QWidget *> stops = sidebarStops();
    const std::vector<QWidget *> section = sectionStops();
    stops.insert(stops.end(), section.begin(), section.end());
    for (size_t i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1], stops[i]);
}

// Empty while the tasks or the empty drop zone are shown, as _grid is null then. The casts hold
// because librarySection() puts nothing but _VideoCard objects into the grid.
std::vector<_VideoCard *> DesktopLibrary::cards() const
{
    std::vector<_VideoCard *> found;
    if (_grid) {
        for (QWidget *card : static_cast<_CardGrid *>(_grid)->cards())
            found.push_back(static_cast<_VideoCard *>(card));
    }
    return found;
}

void DesktopLibrary::rebuildSection()
{
    const int keep = _scroll->verticalScrollBar()->value();
    // Judges what is on screen now by the old pointers, so it must run before they are reset.
    // Going from library to tasks finds _tasks null and yields false, so the new section starts at
    // the top; a refresh of the same section yields true and keeps its scroll position.
    const bool sameSection = _section == _Section::tasks ? _tasks != nullptr : _tasks == nullptr && _scroll->widget();
    _dropZone = nullptr;
    _grid = nullptr;
    _tasks = nullptr;
    const int margin = _compact ? 16 : 28;
    // The focus has to be read while the old section is still in the scroll area, since
    // sectionStops() looks at the current widget.
    const KeptFocus kept = keepFocus(sectionStops());
    // What was shown may be what asked for this (a card's remove, a task's pause): it goes from
    // the event loop, once the focus has moved to what replaces it.
    QWidget *old = _scroll->takeWidget();
    if (_section == _Section::tasks) {
        QPointer<DesktopLibrary> self(this);
        _tasks = new _TasksSection(margin, [self] {
            if (self)
                self->rebuild();
        });
        const std::vector<WholeVideoRunPtr> runs = _runs();
        _tasks->rebuild(runs);
        // Taken from the same list the cards were built from, so the next tick() sees a difference
        // only if something changed since.
        _tasksShown = tasksShown(runs);
        _scroll->setWidget(_tasks);
    } else {
        _scroll->setWidget(librarySection());
    }
    // Setting a new widget puts the scroll area back to the top, so the old value is applied
    // again. The bar clamps it if the range is now shorter.
    if (sameSection)
        _scroll->verticalScrollBar()->setValue(keep);
    orderTabStops();
    restoreFocus(kept, sectionStops());
    retire(old);
}

// Shows local items only, in the order recent() gives them. With none, the page is just the large
// drop zone; otherwise it has the banner, a heading and the grid.
QWidget *DesktopLibrary::librarySection()
{
    const int margin = _compact ? 16 : 28;
    std::vector<LibraryItem> items;
    if (_services.library) {
        for (LibraryItem &item : _services.library->recent()) {
            if (item.kind == LibraryKind::local)
                items.push_back(std::move(item));
        }
    }
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("vxLibrarySection"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(16);
    if (items.empty()) {
        column->addWidget(emptyDropZone(margin), 0, Qt::AlignTop);
        column->addStretch(1);
        return page;
    }
    column->addWidget(dropBanner());
    auto *heading = textLine(vx::tr(u"继续观看"), 18, true, false, page);
    heading->setObjectName(QStringLiteral("vxContinueWatching"));
    column->addWidget(heading);
    auto *grid = new _CardGrid(page);
    std::vector<QWidget *> cards;
    // Only the first kMaxLibraryCards items get a card; the rest stay in the library.
    const size_t shown = std::min(items.size(), size_t(kMaxLibraryCards));
    QPointer<DesktopLibrary> self(this);
    for (size_t i = 0; i < shown; ++i) {
        // Copied into the callbacks, because the items vector is gone by the time a card is
        // clicked.
        const QString key = items[i].key;
        cards.push_back(new _VideoCard(
            items[i],
            [self, key] {
                if (self && self->_open)
                    self->_open(key, QString::fromLatin1(kViaLibrary));
            },
            [self, key] {
                if (self && self->_services.library)
                    self->_services.library->remove(key);
            },
            _removals));
    }
    grid->setCards(std::move(cards));
    _grid = grid;
    column->addWidget(grid);
    column->addStretch(1);
    return page;
}

// Made without a parent; adding it to the page's layout hands it over to the page.
QWidget *DesktopLibrary::dropBanner()
{
    const ThemeRoles &t = currentTheme().roles();
    auto *banner = new QWidget;
    banner->setObjectName(QStringLiteral("vxDropBanner"));
    banner->setAttribute(Qt::WA_StyledBackground);
    banner->setStyleSheet(QStringLiteral("#vxDropBanner { background: %1; border: 1px solid %2; border-radius: 14px; }")
                              .arg(t.surfaceContainer.name(), t.outlineVariant.name()));
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    row->addWidget(iconLabel(ShellIcon::upload, 28, t.primary, banner));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = textLine(vx::tr(u"把视频拖到窗口任意位置"), 15, true, false, banner);
    // Wrapping keeps the banner as narrow as the window: an unbroken title would widen the whole
    // section past the visible area and cut the grid and the button at its right edge.
    title->setWordWrap(true);
    auto *formats = textLine(vx::tr(u"MKV、MP4、TS、AVI 等常见格式都能播放，边看边出双语字幕"), 12, false, true, banner);
    formats->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(formats);
    row->addLayout(texts, 1);
    auto *choose = new QPushButton(vx::tr(u"选择文件"), banner);
    choose->setObjectName(QStringLiteral("vxChooseFile"));
    setButtonRole(choose, "outlined");
    choose->setCursor(Qt::PointingHandCursor);
    connect(choose, &QPushButton::clicked, this, &DesktopLibrary::_pick);
    row->addWidget(choose, 0, Qt::AlignVCenter);
    return banner;
}

QWidget *DesktopLibrary::emptyDropZone(int margin)
{
    const ThemeRoles &t = currentTheme().roles();
    auto *zone = new _DashedBorder;
    _dropZone = zone;
    const int available = _scroll->viewport()->height();
    // Fills the visible height less both margins, up to 300. With a margin of 28, a viewport of
    // 500 gives 300, one of 200 gives 144, and one of 40 gives 0 instead of a negative height.
    // resizeEvent() repeats this formula, so keep the two alike.
    zone->setMinimumHeight(std::clamp(available - 2 * margin, 0, 300));
    auto *column = new QVBoxLayout(zone);
    column->setContentsMargins(24, 32, 24, 32);
    column->setSpacing(10);
    column->addStretch(1);
    column->addWidget(iconLabel(ShellIcon::upload, 56, t.primary, zone), 0, Qt::AlignHCenter);
    auto *title = textLine(vx::tr(u"把视频拖到窗口任意位置"), 18, true, false, zone);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto *formats = textLine(vx::tr(u"MKV、MP4、TS、AVI 等常见格式都能播放，边看边出双语字幕"), 13, false, true, zone);
    formats->setAlignment(Qt::AlignCenter);
    formats->setWordWrap(true);
    column->addWidget(formats);
    column->addSpacing(6);
    auto *choose = new QPushButton(shellIcon(ShellIcon::folder, t.onPrimary, 18), vx::tr(u"选择文件"), zone);
    choose->setObjectName(QStringLiteral("vxChooseFile"));
    setButtonRole(choose, "filled");
    choose->setCursor(Qt::PointingHandCursor);
    connect(choose, &QPushButton::clicked, this, &DesktopLibrary::_pick);
    column->addWidget(choose, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return zone;
}

// With a sidebar 200 wide in a home 900 wide, the area starts at x = 201 and is 699 wide. Right to
// left it starts at 0 instead. The width never goes below zero.
QRect DesktopLibrary::noticeArea() const
{
    // Beside the sidebar and its one-pixel divider, which stand where reading starts.
    const int beside = _sidebarWidth() + 1;
    return visualRect(this, rect(), QRect(beside, 0, std::max(0, width() - beside), height()));
}

void DesktopLibrary::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const bool compact = width() < kCompactBelow;
    // Only crossing the compact limit changes the layout enough for a full rebuild; other resizes
    // just adjust the drop zone. The navigator is told afterwards, when _compact already matches
    // the new width.
    if (compact != _compact) {
        _compact = compact;
        rebuild();
    } else if (_dropZone) {
        const int margin = _compact ? 16 : 28;
        _dropZone->setMinimumHeight(std::clamp(_scroll->viewport()->height() - 2 * margin, 0, 300));
    }
    if (Navigator *navigator = Navigator::of(this))
        navigator->noticeAreaChanged();
}

void DesktopLibrary::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A notice shown on the way here (a player screen that was left) was placed over that screen.
    if (Navigator *navigator = Navigator::of(this))
        navigator->noticeAreaChanged();
    if (_offered)
        return;
    // Set before the timer fires, so hiding and showing the home again does not schedule a second
    // offer.
    _offered = true;
    // After the first frame, while still on screen.
    QPointer<DesktopLibrary> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible())
            spawn(offerFlow(self));
    });
}

// Works through the QPointer because the home may be destroyed during the wait; self must be
// checked after co_await and before any further use.
QCoro::Task<void> DesktopLibrary::offerFlow(QPointer<DesktopLibrary> self)
{
    QCoro::Task<std::optional<NoticeHandle>> offer
        = offerDesktopShortcut(self.data(), self->_services, self->_sidebarWidth());
    const std::optional<NoticeHandle> handle = co_await std::move(offer);
    if (!self) {
        // The home went while the host was asked: its notice goes with it.
        if (handle)
            handle->close();
        co_return;
    }
    // Kept so the destructor can close the notice.
    self->_notice = handle;
}

// Shared by the sidebar button and both choose buttons. The flag stops a second dialog from
// opening while one is up; QCoro tasks start running at once, so pickFlow() has set it before this
// returns.
void DesktopLibrary::_pick()
{
    if (_picking)
        return;
    spawn(pickFlow(QPointer<DesktopLibrary>(this)));
}

QCoro::Task<void> DesktopLibrary::pickFlow(QPointer<DesktopLibrary> self)
{
    self->_picking = true;
    // The copy lives in the coroutine's frame, so it lasts through the wait even if the home does
    // not.
    const ShellServices services = self->_services;
    try {
        QCoro::Task<std::optional<PlatformFile>> dialog = pickOneFile(services, self.data());
        const std::optional<PlatformFile> picked = co_await std::move(dialog);
        if (!self)
            co_return;
        // A cancelled dialog or an empty path ends quietly. A result that arrives when the home is
        // no longer on screen is dropped, so it cannot replace what the user has moved on to.
        if (picked && !picked->path.isEmpty() && self->isVisible()) {
            if (isKnownNonMediaFile(picked->path))
                showShellNotice(self, vx::tr(u"这个文件不是视频或音频，请选择视频或音频文件"));
            else if (self->_open)
                self->_open(picked->path, QString::fromLatin1(kViaPicker));
        }
    } catch (...) {
        // Reached when the dialog or the open action throws. Catching here also lets the flow go
        // on to clear _picking.
        if (self && self->isVisible())
            showShellNotice(self, vx::tr(u"没能读取所选文件，请重试或换一个文件"));
    }
    // Must run on each path where the home still exists; otherwise _pick() would ignore every
    // later click.
    if (self)
        self->_picking = false;
}

} // namespace vx
