// The library section's pieces: the card of one video opened before, the grid that lays the
// cards out, and the dashed outline of the empty drop zone.
// Thread contract: UI thread only.
#pragma once

#include "base/clock.h"
#include "src/store/library.h"

#include <QColor>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
class QToolButton;

namespace vx {

struct ThemeRoles;

inline constexpr int kMaxLibraryCards = 24;
inline constexpr int kCardMaxWidth = 280;
inline constexpr int kCardGap = 16;
inline constexpr double kCardRatio = 1.25; // width over height
inline constexpr int kCardTooltipMs = 600;
inline constexpr int kDropZoneRadius = 16;

// The detail line of a card: the folder's name and, with a duration, "position / duration".
QString videoCardDetail(const LibraryItem &item);
// The track under a card's progress bar: the look's text colour, faint, so it shows on the light
// surface as on the dark one.
QColor progressTrackColor(const ThemeRoles &theme);

// Keeps one double-click on a card's remove button from removing two videos or opening the next
// one: once a card goes, the next one slides under the pointer. A press within the double-click
// time of the last removal neither removes nor opens anything; a later one does, wherever the
// pointer rests. Shared by the cards of one home, which outlives each grid of them.
class CardRemovalGuard {
public:
    explicit CardRemovalGuard(Clock &clock) : _clock(clock) {}
    // Whether a press now may remove or open a video.
    bool admits() const;
    void removed();

private:
    Clock &_clock;
    std::optional<int64_t> _at; // monotonic ms of the last removal
};

// One video: a click, or Enter or Space while it has the focus, opens it. Tab reaches the card
// and then its remove button, which shows while the focus is on either.
class _VideoCard : public QWidget {
    Q_OBJECT
public:
    _VideoCard(LibraryItem item, std::function<void()> onOpen, std::function<void()> onRemove,
               std::shared_ptr<CardRemovalGuard> guard = nullptr, QWidget *parent = nullptr);

    const LibraryItem &item() const { return _item; }
    bool hovered() const { return _hovered; }
    bool hasProgressBar() const { return _item.durationMs > 0; }
    QToolButton *removeButton() const { return _remove; }
    // Where the picture ends and the lines below begin.
    int pictureHeight() const;

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    // Turns away a press on the remove button that the guard does not admit, and keeps the button
    // shown while it holds the focus.
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setHovered(bool hovered);
    // The remove button shows while the pointer is over the card or the focus is in it.
    void showRemove();
    void open();

    LibraryItem _item;
    std::function<void()> _onOpen;
    std::function<void()> _onRemove;
    std::shared_ptr<CardRemovalGuard> _guard;
    // Whether the press that a release ends may open the card: the second press of a double-click
    // on a remove button lands on the card that slid under it.
    bool _pressAdmitted = false;
    // Shift+Tab from the remove button is on its way to the card, which keeps it.
    bool _backFromRemove = false;
    bool _hovered = false;
    QToolButton *_remove;
    QTimer *_tooltip;
};

// Cards at most 280 wide, 16 apart both ways, each 1.25 times as wide as high; as many to a
// row as fit.
class _CardGrid : public QWidget {
    Q_OBJECT
public:
    explicit _CardGrid(QWidget *parent = nullptr);
    void setCards(std::vector<QWidget *> cards);
    const std::vector<QWidget *> &cards() const { return _cards; }

    static int columnsFor(int width);
    static QSize cardSizeFor(int width);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    std::vector<QWidget *> _cards;
};

// The empty drop zone's box with its dashed outline: radius 16, stroke 2, dash 7 and gap 5.
class _DashedBorder : public QWidget {
    Q_OBJECT
public:
    explicit _DashedBorder(QWidget *parent = nullptr);
    const QColor &color() const { return _color; }
    int radius() const { return kDropZoneRadius; }
    int paints() const { return _paints; }
    // Repaints only when the colour changes.
    void setColor(const QColor &color);

    // The outline's colour in the current theme: the brand amber at 80 % (dark) or 65 % (light).
    static QColor themeColor();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor _color;
    int _paints = 0;
};

} // namespace vx
