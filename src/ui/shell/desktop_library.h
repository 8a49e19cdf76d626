// The library home: what the window shows while the current tab plays no video. A sidebar
// (open button, the two sections, the account and settings entries) and one section: the videos
// opened before as cards (or a large drop zone when there are none), or the whole-video
// translations of local files.
// Thread contract: UI thread only.
#pragma once

#include "src/translate/whole_video_runs.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/shell/shell_services.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace vx {

class CardRemovalGuard;
class _DashedBorder;
class _TasksSection;
class _VideoCard;

inline constexpr int kCompactBelow = 760;
inline constexpr int kSidebarWide = 232;
inline constexpr int kSidebarCompact = 64;
inline constexpr int kLibraryRefreshMs = 1000;

// One entry of the sidebar: icon and label (only the icon, with the label as tooltip, when
// compact), highlighted while selected, with a count badge, a red dot or a spinner.
class _SidebarEntry : public QAbstractButton {
    Q_OBJECT
public:
    enum class Icon { library, tasks, account, settings };
    _SidebarEntry(Icon icon, const QString &label, bool compact, QWidget *parent = nullptr);
    void setSelected(bool selected);
    void setBadge(int count);
    void setDot(bool dot);
    void setSpinner(bool spinner);
    bool selected() const { return _selected; }
    int badge() const { return _badge; }
    bool dot() const { return _dot; }
    bool spinner() const { return _spinner; }
    QSize sizeHint() const override;
    // Where the label is painted, in which font and how: beside the icon, up to what the badge,
    // dot or spinner at the end needs; a label too long for one line breaks onto a second.
    QRectF labelRect() const;
    QFont labelFont() const;
    static constexpr int kLabelFlags = int(Qt::AlignLeft) | int(Qt::AlignVCenter) | int(Qt::TextWordWrap);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    Icon _icon;
    bool _compact;
    bool _selected = false;
    bool _hovered = false;
    int _badge = 0;
    bool _dot = false;
    bool _spinner = false;
    int _angle = 0;
    QTimer *_spin = nullptr;
};

class DesktopLibrary : public QWidget, public NoticeArea {
    Q_OBJECT
public:
    enum class _Section { library, tasks };
    using Open = std::function<void(const QString &path, const QString &via)>;

    DesktopLibrary(ShellServices services, Open open, QWidget *parent = nullptr);
    ~DesktopLibrary() override;

    _Section section() const { return _section; }
    void showSection(_Section section);
    bool picking() const { return _picking; }
    bool compact() const { return _compact; }
    int _sidebarWidth() const { return _compact ? kSidebarCompact : kSidebarWide; }
    std::vector<WholeVideoRunPtr> _runs() const;
    // The open dialog; a press while it is up does nothing.
    void _pick();
    // Everything again from the services.
    void rebuild();
    // Puts the focus on the card of the video `key` (the one just left), as the keyboard's own
    // move with `ring`. False when no card shows it.
    bool focusCard(const QString &key, bool ring);
    int rebuilds() const { return _rebuilds; }

    // What the tests and the shell read.
    QWidget *sidebar() const { return _sidebar; }
    std::vector<_VideoCard *> cards() const;
    _DashedBorder *dropZone() const { return _dropZone; }
    _SidebarEntry *entry(_SidebarEntry::Icon icon) const;
    QWidget *openButton() const { return _openButton; }
    QString accountLabel() const;

    // Short notices stand over the content beside the sidebar, never across its divider.
    QRect noticeArea() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<void> pickFlow(QPointer<DesktopLibrary> self);
    static QCoro::Task<void> offerFlow(QPointer<DesktopLibrary> self);
    void tick();
    // What the translations section shows of `runs`, to tell when it must be built again.
    QString tasksShown(const std::vector<WholeVideoRunPtr> &runs) const;
    void rebuildSidebar();
    void rebuildSection();
    // Tab goes down the sidebar, then through the section as it reads: the two are built apart,
    // and again at different times, so the order they joined the focus chain in says nothing.
    void orderTabStops();
    std::vector<QWidget *> sidebarStops() const;
    std::vector<QWidget *> sectionStops() const;
    QWidget *librarySection();
    QWidget *dropBanner();
    QWidget *emptyDropZone(int margin);

    ShellServices _services;
    Open _open;
    _Section _section = _Section::library;
    bool _picking = false;
    bool _compact = false;
    bool _offered = false;
    int _rebuilds = 0;
    std::optional<NoticeHandle> _notice;
    std::shared_ptr<CardRemovalGuard> _removals;
    QTimer *_timer;
    QWidget *_sidebar = nullptr;
    QVBoxLayout *_sidebarColumn = nullptr;
    QWidget *_openButton = nullptr;
    std::vector<_SidebarEntry *> _entries;
    QScrollArea *_scroll = nullptr;
    _TasksSection *_tasks = nullptr;
    QString _tasksShown;
    _DashedBorder *_dropZone = nullptr;
    QWidget *_grid = nullptr;
};

} // namespace vx
