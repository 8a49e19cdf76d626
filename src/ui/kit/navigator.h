// The route stack every screen lives in: full pages on a stack, modal pages (dialogs, sheets)
// over them behind a barrier, and the short-notice strip at the bottom. A page is never a new
// top-level window, so everything stays inside the one root view.
// Thread contract: UI thread only.
#pragma once

#include "base/completer.h"

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QStackedLayout;
class QTimer;

namespace vx {

using RouteResult = std::optional<QVariant>;

// Set to true on the widget of a modal panel, or of a pushed page, that takes the focus as it
// opens (a picker's list, open on its current choice; a page's first control).
inline constexpr char kFocusOnOpenProperty[] = "vxFocusOnOpen";

// A modal page: a barrier over the whole navigator with one panel on it. Closing it (a value,
// the barrier, Escape, or the navigator going away) completes its result exactly once. While it is
// the top route of its navigator, Escape closes it wherever the keyboard focus stands in its
// window (a page beneath, a route beneath, or nowhere at all, as when the focused widget was
// rebuilt away); a widget inside the route that takes Escape itself (a field reverting an edit)
// and an open drop-down or menu keep theirs. Closing gives the focus back to the widget that had
// it when the route opened. While it is on top the focus stays inside it: a widget beneath that
// takes the focus (a screen opened under it) gives it back, and has it when the route closes.
class ModalRoute : public QWidget {
    Q_OBJECT
public:
    // Where the panel goes inside the navigator's area; its size hint is given.
    using Placement = std::function<QRect(QSize area, QSize hint)>;

    ModalRoute(QWidget *panel, Placement placement, bool barrierDismissible, QWidget *parent);
    ~ModalRoute() override;

    QWidget *panel() const { return _panel; }
    CompleterFuture<RouteResult> result() const { return _result.future(); }
    bool isClosed() const { return _closed; }
    // Completes the result with `value` and removes the route (later, from the event loop).
    void close(RouteResult value = std::nullopt);
    void place();
    // True while no other open route of its navigator stands above it.
    bool isTop() const;
    // Where the focus goes back to when the route closes, and whether with the ring; a screen
    // that builds that widget anew names the one built in its place.
    QWidget *focusBefore() const { return _focusBefore; }
    bool ringBefore() const { return _ringBefore; }
    void setFocusBefore(QWidget *widget, bool ring)
    {
        _focusBefore = widget;
        _ringBefore = ring;
    }
    // The screen the route is about (a sheet of the video a player plays): it closes when that
    // screen is replaced. A route of no screen (Settings, a question about the profile) stays over
    // whatever opens beneath it.
    QWidget *owner() const { return _owner; }
    void setOwner(QWidget *screen) { _owner = screen; }

Q_SIGNALS:
    void closed();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Tab and Shift+Tab go round the dialog's own controls: what lies under the barrier is out
    // of reach while it stands.
    bool focusNextPrevChild(bool next) override;

private:
    friend class Navigator;
    // While the route is on top, the focus stays inside it: a widget elsewhere in its window that
    // takes the focus (a screen opened beneath it) gives it back at once. True when it did.
    bool keepsFocusFrom(QWidget *widget);
    void returnFocus();

    QWidget *_panel;
    QPointer<QWidget> _focusBefore;
    // The ring showed on it as the route opened: it comes back with the focus.
    bool _ringBefore = false;
    QPointer<QWidget> _focusInside;
    bool _ringInside = false;
    QPointer<QWidget> _owner;
    Placement _placement;
    bool _barrierDismissible;
    bool _closed = false;
    Completer<RouteResult> _result;
};

// Closes the modal route that `inside` stands in, with `value`. False when it stands in none.
bool closeRoute(QWidget *inside, RouteResult value = std::nullopt);

// Closes, without a value, the open routes of `screen`'s navigator that belong to it (their owner
// is the screen or stands in it). The one replacing the screen calls it first.
void closeRoutesOf(QWidget *screen);

class Navigator;

// A part of a page that keeps notices off some of itself (the player keeps them off its controls
// bar and its caption panel) says where they may stand, in its own coordinates. The centred
// notice strip stands at the bottom of that area while the part is on screen.
class NoticeArea {
public:
    virtual ~NoticeArea() = default;
    virtual QRect noticeArea() const = 0;
};

// Where a floating notice sits: its distance from the navigator's left, right and bottom edges,
// written for left to right (the two sides swap right to left).
struct NoticeMargins {
    int left = 0;
    int right = 0;
    int bottom = 0;
    friend bool operator==(const NoticeMargins &, const NoticeMargins &) = default;
};

// A notice with its own place, and optionally one that stays until it is closed.
struct FloatingNotice {
    QString text;
    QString actionLabel;
    std::function<void()> action;
    // Set: names the notice (text, action label) in place of the two above, now and again after
    // each change of the UI language while it shows.
    std::function<std::pair<QString, QString>()> texts;
    NoticeMargins margins;
    // Stays until its action, its close icon, a later notice or its handle closes it.
    bool persistent = false;
    bool closeIcon = false;
    int ms = 0; // kNoticeMs when 0; ignored when persistent
};

// The one notice it was given for: closing it leaves any later notice alone.
class NoticeHandle {
public:
    NoticeHandle() = default;
    NoticeHandle(Navigator *navigator, quint64 serial) : _navigator(navigator), _serial(serial) {}
    bool isShown() const;
    void close() const;

private:
    QPointer<Navigator> _navigator;
    quint64 _serial = 0;
};

class Navigator : public QWidget {
    Q_OBJECT
public:
    using RouteBuilder = std::function<QWidget *()>;

    explicit Navigator(QWidget *parent = nullptr);
    ~Navigator() override;

    // The navigator `widget` stands in (itself included), or null.
    static Navigator *of(QWidget *widget);

    // Replaces every page with `page` (the home), closing modal routes first.
    void setHome(QWidget *page);
    void push(QWidget *page);
    // Removes the top page; the home stays. False when only the home is left. Unless a dialog
    // holds the focus, it goes back to what had it as the page was pushed, ring and all.
    bool pop();
    // The pages pushed over the home, and where each gives the focus back to when popped; a
    // screen beneath that builds that widget anew names the one built in its place.
    std::vector<QWidget *> pushedPages() const;
    QWidget *focusBefore(const QWidget *page) const;
    bool ringBefore(const QWidget *page) const;
    void setFocusBefore(const QWidget *page, QWidget *widget, bool ring);
    int depth() const;
    QWidget *currentPage() const;

    // Named routes; a name without a builder opens nothing and leaves no page behind.
    void setRoutes(std::map<QString, RouteBuilder> routes) { _routes = std::move(routes); }
    bool pushNamed(const QString &name);

    ModalRoute *showModal(QWidget *panel, ModalRoute::Placement placement, bool barrierDismissible = true);
    std::vector<ModalRoute *> modalRoutes() const;

    // The short-notice strip: `text` for a few seconds (`ms`, default kNoticeMs), with an
    // optional action button.
    void showNotice(const QString &text, const QString &actionLabel = {}, std::function<void()> action = {},
                    int ms = 0);
    NoticeHandle showFloatingNotice(FloatingNotice notice);
    // Moves by one with every notice shown; a handle compares against it.
    quint64 noticeSerial() const { return _noticeSerial; }
    // The margins of the notice shown, none for the centred strip.
    std::optional<NoticeMargins> noticeMargins() const { return _noticeMargins; }
    QString noticeText() const;
    // Whether the notice shown hides by itself (false for a persistent one, or none shown).
    bool noticeHidesItself() const;
    bool noticeVisible() const;
    void hideNotice();
    // Places the notice again: a notice area on the page moved or changed its size.
    void noticeAreaChanged();
    // Where the centred strip may stand, in the navigator's coordinates: the area of the first
    // notice area on screen in the current page, else the whole navigator.
    QRect noticeArea() const;
    // Where the notice shown stands, in the navigator's coordinates; empty while none shows.
    QRect noticeGeometry() const;

Q_SIGNALS:
    // A notice was shown, placed anew or hidden: what keeps clear of it looks again.
    void noticeMoved();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeOverlays();
    // Tells noticeMoved when the notice's place differs from the one told last.
    void noticeSettled();
    void placeNoticeLast();
    void stackNotice();
    void nameNotice();

    struct PageReturn {
        QPointer<QWidget> page;
        QPointer<QWidget> focus;
        bool ring = false;
    };
    const PageReturn *returnOf(const QWidget *page) const;

    QStackedLayout *_pages;
    std::vector<PageReturn> _returns;
    std::map<QString, RouteBuilder> _routes;
    QWidget *_notice;
    QLabel *_noticeLabel;
    QPushButton *_noticeAction;
    QPushButton *_noticeClose;
    std::optional<NoticeMargins> _noticeMargins;
    QRect _noticeTold;
    quint64 _noticeSerial = 0;
    QTimer *_noticeTimer;
    std::function<void()> _noticeCallback;
    std::function<std::pair<QString, QString>()> _noticeTexts;
};

inline constexpr int kNoticeMs = 4000;

} // namespace vx
