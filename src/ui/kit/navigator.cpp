#include "src/ui/kit/navigator.h"

#include "src/i18n/tr.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/kept_focus.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/stray_escape.h"
#include "src/ui/kit/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>

#include <algorithm>

namespace vx {

ModalRoute::ModalRoute(QWidget *panel, Placement placement, bool barrierDismissible, QWidget *parent)
    : QWidget(parent)
    , _panel(panel)
    , _focusBefore(parent ? parent->window()->focusWidget() : nullptr)
    , _ringBefore(focusRingHeld(_focusBefore))
    , _placement(std::move(placement))
    , _barrierDismissible(barrierDismissible)
{
    setFocusPolicy(Qt::StrongFocus);
    // The barrier holds the keys for the dialog; it is no control to mark.
    setProperty(kNoFocusRingProperty, true);
    _panel->setParent(this);
    _panel->show();
    qApp->installEventFilter(this);
    // Escape is looked at before it reaches the focused widget, which may lie outside the route.
    // Inside, the key travels up from the focused widget as usual and ends here.
    new StrayEscape(this, [this] { return isTop(); }, [this] { close(); });
}

ModalRoute::~ModalRoute()
{
    // A route removed from outside (its navigator went away) still answers its caller.
    _result.complete(std::nullopt);
}

void ModalRoute::close(RouteResult value)
{
    if (_closed)
        return;
    _closed = true;
    qApp->removeEventFilter(this);
    // Before the route hides: hiding would hand the focus to whatever comes next in the window.
    returnFocus();
    _result.complete(std::move(value));
    hide();
    Q_EMIT closed();
    deleteLater();
}

void ModalRoute::place()
{
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    const QSize hint = _panel->sizeHint().expandedTo(_panel->minimumSizeHint());
    _panel->setGeometry(_placement ? _placement(size(), hint) : QRect(QPoint(), hint));
}

bool ModalRoute::event(QEvent *event)
{
    // The panel's size hint changed (rows added to a sheet, say): place it again, or the new
    // content is squeezed into the old size.
    if (event->type() == QEvent::LayoutRequest)
        place();
    return QWidget::event(event);
}

void ModalRoute::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor barrier = currentTheme().roles().scrim;
    barrier.setAlphaF(0.54);
    painter.fillRect(rect(), barrier);
}

void ModalRoute::mousePressEvent(QMouseEvent *event)
{
    if (_barrierDismissible && !_panel->geometry().contains(event->position().toPoint()))
        close();
    event->accept();
}

bool ModalRoute::focusNextPrevChild(bool next)
{
    const std::vector<QWidget *> stops = tabStopsUnder(this, true);
    if (stops.empty())
        return true;
    const auto at = std::find(stops.begin(), stops.end(), QApplication::focusWidget());
    QWidget *to = nullptr;
    if (at == stops.end())
        to = next ? stops.front() : stops.back();
    else if (next)
        to = std::next(at) == stops.end() ? stops.front() : *std::next(at);
    else
        to = at == stops.begin() ? stops.back() : *std::prev(at);
    to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void ModalRoute::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ModalRoute::isTop() const
{
    const auto *navigator = qobject_cast<const Navigator *>(parentWidget());
    if (!navigator || _closed)
        return false;
    // Routes are raised as they open, so the navigator's last open route stands on top.
    const std::vector<ModalRoute *> routes = navigator->modalRoutes();
    return !routes.empty() && routes.back() == this;
}

bool ModalRoute::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::FocusIn || type == QEvent::FocusOut) {
        if (!watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (widget != this && isAncestorOf(widget)) {
            // What the route's own focus was, to give it back after something beneath took it.
            if (type == QEvent::FocusIn)
                _focusInside = widget;
            else if (widget == _focusInside)
                _ringInside = focusRingHeld(widget);
            return false;
        }
        return type == QEvent::FocusIn && keepsFocusFrom(widget);
    }
    return false;
}

bool ModalRoute::keepsFocusFrom(QWidget *widget)
{
    if (_closed || widget == this || widget->window() != window() || !isVisible() || !isTop())
        return false;
    const auto *navigator = qobject_cast<const Navigator *>(parentWidget());
    const std::vector<ModalRoute *> routes = navigator ? navigator->modalRoutes() : std::vector<ModalRoute *>{};
    const bool beneath = std::none_of(routes.begin(), routes.end(),
                                      [widget](const ModalRoute *route) { return route->isAncestorOf(widget); });
    // What lies beneath (a screen that opened beneath, the player it made taking the focus)
    // has it when the route closes, unless the keyboard opened the route from a control that is
    // still there to take it back ("Veltrano ▾" over a video that a second start replaced): that
    // one is where the user left the keyboard.
    const bool openerStays
        = _ringBefore && _focusBefore && _focusBefore->window() == window() && shownOrShowing(_focusBefore);
    if (beneath && !openerStays) {
        _focusBefore = widget;
        _ringBefore = false;
    }
    QWidget *back = _focusInside && _focusInside->isVisible() && _focusInside->isEnabled() ? _focusInside.data() : this;
    giveFocus(back, back != this && _ringInside);
    return true;
}

void ModalRoute::returnFocus()
{
    QWidget *focus = window()->focusWidget();
    if (focus && focus != this && !isAncestorOf(focus))
        return;
    QWidget *back = _focusBefore;
    // A widget in a route that has closed meanwhile, or one no longer shown, cannot have it.
    for (QWidget *w = back; w; w = w->parentWidget()) {
        if (auto *route = qobject_cast<ModalRoute *>(w); route && route->isClosed())
            back = nullptr;
    }
    if (back && shownOrShowing(back) && back->window() == window()) {
        // A route opened from the keyboard gives the keyboard's focus back, ring and all.
        giveFocus(back, _ringBefore);
        return;
    }
    // Else the route now on top, if any, so its keys keep working.
    if (const auto *navigator = qobject_cast<const Navigator *>(parentWidget())) {
        for (ModalRoute *route : navigator->modalRoutes()) {
            if (route != this && route->isTop())
                route->setFocus(Qt::OtherFocusReason);
        }
    }
}

namespace {

// A list that opens on its current choice, or a page's first control, takes the focus as what
// holds it opens: as the keyboard's move (`ring`) when that was opened from the keyboard.
void focusOnOpen(QWidget *opened, bool ring)
{
    for (QWidget *w : opened->findChildren<QWidget *>()) {
        if (w->property(kFocusOnOpenProperty).toBool()) {
            giveFocus(w, ring);
            return;
        }
    }
}

} // namespace

bool closeRoute(QWidget *inside, RouteResult value)
{
    for (QWidget *w = inside; w; w = w->parentWidget()) {
        if (auto *route = qobject_cast<ModalRoute *>(w)) {
            route->close(std::move(value));
            return true;
        }
    }
    return false;
}

void closeRoutesOf(QWidget *screen)
{
    Navigator *navigator = screen ? Navigator::of(screen) : nullptr;
    if (!navigator)
        return;
    // The top one first: each gives the focus back to what it was opened from.
    const std::vector<ModalRoute *> routes = navigator->modalRoutes();
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        const QWidget *owner = (*it)->owner();
        if (owner && (owner == screen || screen->isAncestorOf(owner)))
            (*it)->close();
    }
}

Navigator::Navigator(QWidget *parent) : QWidget(parent)
{
    _pages = new QStackedLayout(this);
    _pages->setContentsMargins(0, 0, 0, 0);

    _notice = new QWidget(this);
    _notice->setObjectName(QStringLiteral("vxNotice"));
    _notice->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(_notice);
    mirrorMargins(_notice, row, QMargins(16, 6, 8, 6));
    _noticeLabel = new QLabel(_notice);
    _noticeLabel->setWordWrap(true);
    _noticeAction = new QPushButton(_notice);
    setButtonRole(_noticeAction, "text");
    _noticeClose = new QPushButton(QStringLiteral("\u2715"), _notice);
    _noticeClose->setObjectName(QStringLiteral("vxNoticeClose"));
    setButtonRole(_noticeClose, "text");
    _noticeClose->hide();
    connect(_noticeClose, &QPushButton::clicked, this, &Navigator::hideNotice);
    row->addWidget(_noticeLabel, 1);
    row->addWidget(_noticeAction);
    row->addWidget(_noticeClose);
    _notice->hide();
    followLanguage(_notice, [this] {
        _noticeClose->setToolTip(vx::tr(u"关闭"));
        _noticeClose->setAccessibleName(vx::tr(u"关闭"));
        nameNotice();
    });
    _noticeTimer = new QTimer(this);
    _noticeTimer->setSingleShot(true);
    connect(_noticeTimer, &QTimer::timeout, this, &Navigator::hideNotice);
    connect(_noticeAction, &QPushButton::clicked, this, [this] {
        auto callback = _noticeCallback;
        hideNotice();
        if (callback)
            callback();
    });
}

Navigator::~Navigator()
{
    // Modal routes go first so their callers hear of it while the pages still exist.
    for (ModalRoute *route : modalRoutes())
        delete route;
}

Navigator *Navigator::of(QWidget *widget)
{
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<Navigator *>(w))
            return navigator;
    }
    return nullptr;
}

void Navigator::setHome(QWidget *page)
{
    for (ModalRoute *route : modalRoutes())
        route->close();
    _returns.clear();
    while (_pages->count() > 0) {
        QWidget *old = _pages->widget(0);
        _pages->removeWidget(old);
        old->deleteLater();
    }
    _pages->addWidget(page);
    _pages->setCurrentWidget(page);
    placeOverlays();
}

void Navigator::push(QWidget *page)
{
    QWidget *focus = window()->focusWidget();
    const bool ring = focusRingHeld(focus);
    _returns.push_back({page, focus, ring});
    _pages->addWidget(page);
    _pages->setCurrentWidget(page);
    placeOverlays();
    // A page opens on its first control as a dialog does, ring and all when it was opened from
    // the keyboard; else the focus would stay on the page it covers, or wander off to whatever
    // follows that in the window. A dialog still open keeps it.
    if (modalRoutes().empty())
        focusOnOpen(page, ring);
}

bool Navigator::pop()
{
    if (_pages->count() <= 1)
        return false;
    QWidget *top = _pages->widget(_pages->count() - 1);
    const PageReturn *found = returnOf(top);
    const PageReturn back = found ? *found : PageReturn{};
    std::erase_if(_returns, [top](const PageReturn &r) { return r.page == top || r.page.isNull(); });
    // Unless a dialog holds it, the focus is the page's to give back: where it stands now is in
    // the page, nowhere, or where a rebuild of the page sent it (a control the page covered).
    QWidget *focus = window()->focusWidget();
    const std::vector<ModalRoute *> routes = modalRoutes();
    const bool dialogHasIt = focus
        && std::any_of(routes.begin(), routes.end(), [focus](ModalRoute *route) { return route->isAncestorOf(focus); });
    // The page beneath is shown while the top one is still a page: a top page taken out first
    // would, as it hides, hand the focus to whatever comes next in the window.
    _pages->setCurrentIndex(_pages->count() - 2);
    if (!dialogHasIt && back.focus && back.focus->window() == window() && shownOrShowing(back.focus))
        giveFocus(back.focus, back.ring);
    _pages->removeWidget(top);
    top->deleteLater();
    return true;
}

const Navigator::PageReturn *Navigator::returnOf(const QWidget *page) const
{
    const auto found = std::find_if(_returns.begin(), _returns.end(),
                                    [page](const PageReturn &r) { return page && r.page == page; });
    return found != _returns.end() ? &*found : nullptr;
}

std::vector<QWidget *> Navigator::pushedPages() const
{
    std::vector<QWidget *> pages;
    for (const PageReturn &r : _returns) {
        if (r.page)
            pages.push_back(r.page);
    }
    return pages;
}

QWidget *Navigator::focusBefore(const QWidget *page) const
{
    const PageReturn *found = returnOf(page);
    return found ? found->focus.data() : nullptr;
}

bool Navigator::ringBefore(const QWidget *page) const
{
    const PageReturn *found = returnOf(page);
    return found && found->ring;
}

void Navigator::setFocusBefore(const QWidget *page, QWidget *widget, bool ring)
{
    for (PageReturn &r : _returns) {
        if (page && r.page == page) {
            r.focus = widget;
            r.ring = ring;
        }
    }
}

int Navigator::depth() const
{
    return _pages->count();
}

QWidget *Navigator::currentPage() const
{
    return _pages->currentWidget();
}

bool Navigator::pushNamed(const QString &name)
{
    const auto it = _routes.find(name);
    if (it == _routes.end() || !it->second)
        return false;
    QWidget *page = it->second();
    if (!page)
        return false;
    push(page);
    return true;
}

ModalRoute *Navigator::showModal(QWidget *panel, ModalRoute::Placement placement, bool barrierDismissible)
{
    auto *route = new ModalRoute(panel, std::move(placement), barrierDismissible, this);
    route->place();
    route->show();
    route->raise();
    route->setFocus();
    focusOnOpen(panel, route->_ringBefore);
    return route;
}

std::vector<ModalRoute *> Navigator::modalRoutes() const
{
    std::vector<ModalRoute *> routes;
    for (QObject *child : children()) {
        if (auto *route = qobject_cast<ModalRoute *>(child); route && !route->isClosed())
            routes.push_back(route);
    }
    return routes;
}

void Navigator::showNotice(const QString &text, const QString &actionLabel, std::function<void()> action, int ms)
{
    FloatingNotice notice{text, actionLabel, std::move(action)};
    notice.ms = ms;
    showFloatingNotice(std::move(notice));
    _noticeMargins.reset();
    placeOverlays();
}

NoticeHandle Navigator::showFloatingNotice(FloatingNotice notice)
{
    _noticeTexts = std::move(notice.texts);
    const auto [text, actionLabel]
        = _noticeTexts ? _noticeTexts() : std::pair<QString, QString>(notice.text, notice.actionLabel);
    auto action = std::move(notice.action);
    const int ms = notice.ms;
    const ThemeRoles &t = currentTheme().roles();
    _notice->setStyleSheet(QStringLiteral("#vxNotice { background: %1; border-radius: 4px; } QLabel { color: %2; }"
                                          " QPushButton { color: %3; }")
                               .arg(t.noticeBackground.name(), t.noticeText.name(), t.noticeAction.name()));
    _noticeLabel->setText(text);
    _noticeAction->setText(actionLabel);
    _noticeAction->setVisible(!actionLabel.isEmpty() && action);
    _noticeCallback = std::move(action);
    _noticeClose->setVisible(notice.closeIcon);
    _noticeMargins = notice.margins;
    ++_noticeSerial;
    placeNoticeLast();
    // Widgets built while it shows join the focus chain after it: each Tab finds it last again.
    qApp->removeEventFilter(this);
    qApp->installEventFilter(this);
    _notice->show();
    placeOverlays();
    stackNotice();
    if (notice.persistent)
        _noticeTimer->stop();
    else
        _noticeTimer->start(ms > 0 ? ms : kNoticeMs);
    return NoticeHandle(this, _noticeSerial);
}

bool NoticeHandle::isShown() const
{
    return _navigator && _navigator->noticeSerial() == _serial && _navigator->noticeVisible();
}

void NoticeHandle::close() const
{
    if (isShown())
        _navigator->hideNotice();
}

QString Navigator::noticeText() const
{
    return _notice->isVisibleTo(this) ? _noticeLabel->text() : QString();
}

bool Navigator::noticeHidesItself() const
{
    return noticeVisible() && _noticeTimer->isActive();
}

bool Navigator::noticeVisible() const
{
    return _notice->isVisibleTo(this);
}

void Navigator::stackNotice()
{
    // Over the pages, and beneath a modal route: what lies beneath a modal stays beneath it,
    // dimmed and out of reach.
    const std::vector<ModalRoute *> routes = modalRoutes();
    if (routes.empty())
        _notice->raise();
    else
        _notice->stackUnder(routes.front());
}

void Navigator::nameNotice()
{
    if (!_noticeTexts || !noticeVisible())
        return;
    const auto [text, actionLabel] = _noticeTexts();
    _noticeLabel->setText(text);
    _noticeAction->setText(actionLabel);
    // Another language, another length: the notice is placed for its new size.
    placeOverlays();
}

// The notice lies at the bottom of the window, over the page: in reading order its controls come
// after everything else the window holds. Made before the title bar and every page, it came first,
// and Tab from nowhere went to its × before anything on the page. A widget laid into a window joins
// its focus chain at the end, so the notice is laid in again whenever something came after it
// (setTabOrder leaves the chain as it was where the widget it is asked to follow is the window's
// last).
void Navigator::placeNoticeLast()
{
    QWidget *top = window();
    QWidget *last = top->previousInFocusChain();
    while (last != top && last->focusPolicy() == Qt::NoFocus)
        last = last->previousInFocusChain();
    if (last == top || _notice->isAncestorOf(last) || _notice->isAncestorOf(QApplication::focusWidget()))
        return;
    const bool shown = _notice->isVisibleTo(this);
    _notice->setParent(nullptr);
    _notice->setParent(this);
    _notice->setVisible(shown);
    if (shown) {
        placeOverlays();
        stackNotice();
    }
}

bool Navigator::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() && noticeVisible()
        && static_cast<QWidget *>(watched)->window() == window()) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab)
            placeNoticeLast();
    }
    return QWidget::eventFilter(watched, event);
}

void Navigator::hideNotice()
{
    qApp->removeEventFilter(this);
    _noticeTimer->stop();
    _notice->hide();
    _noticeCallback = nullptr;
    _noticeTexts = nullptr;
    noticeSettled();
}

void Navigator::noticeSettled()
{
    const QRect now = noticeGeometry();
    if (now == _noticeTold)
        return;
    _noticeTold = now;
    Q_EMIT noticeMoved();
}

QRect Navigator::noticeGeometry() const
{
    return _notice->isVisibleTo(this) ? _notice->geometry() : QRect();
}

void Navigator::noticeAreaChanged()
{
    placeOverlays();
}

QRect Navigator::noticeArea() const
{
    QWidget *page = currentPage();
    if (!page)
        return rect();
    QList<QWidget *> candidates{page};
    candidates += page->findChildren<QWidget *>();
    for (QWidget *candidate : candidates) {
        const auto *area = dynamic_cast<const NoticeArea *>(candidate);
        if (!area || !candidate->isVisibleTo(this))
            continue;
        const QRect own = area->noticeArea();
        if (own.isEmpty())
            continue;
        return QRect(candidate->mapTo(this, own.topLeft()), own.size()).intersected(rect());
    }
    return rect();
}

void Navigator::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlays();
}

void Navigator::placeOverlays()
{
    for (ModalRoute *route : modalRoutes())
        route->place();
    if (_notice->isVisibleTo(this) && _noticeMargins) {
        const int noticeWidth = std::max(0, width() - _noticeMargins->left - _noticeMargins->right);
        const int noticeHeight = _notice->sizeHint().height();
        _notice->setGeometry(visualRect(
            this, rect(),
            QRect(_noticeMargins->left, height() - noticeHeight - _noticeMargins->bottom, noticeWidth, noticeHeight)));
    } else if (_notice->isVisibleTo(this)) {
        // Centred at the bottom of where notices may stand, so it never covers a page's controls.
        const QRect area = noticeArea();
        const int noticeWidth = std::max(0, std::min(area.width() - 24, 640));
        const int noticeHeight = _notice->heightForWidth(noticeWidth) > 0 ? _notice->heightForWidth(noticeWidth)
                                                                          : _notice->sizeHint().height();
        _notice->setGeometry(area.left() + (area.width() - noticeWidth) / 2, area.bottom() + 1 - noticeHeight - 12,
                             noticeWidth, noticeHeight);
    }
    noticeSettled();
}

} // namespace vx
