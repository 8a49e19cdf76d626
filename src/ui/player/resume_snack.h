// The resume notice: "Resumed from 12:34" with one action, "Start over", shown in a notice host
// when playback resumes from a saved position. The controller remembers the notice it showed,
// so the screen can close it at its disposal, also before the notice has become visible.
// Thread contract: UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace vx {

// A notice a host has shown: it says when it became visible and when it closed (by itself after
// the host's usual time, by its action, or by close()).
class ShownNotice : public QObject {
    Q_OBJECT
public:
    virtual void close() = 0;

Q_SIGNALS:
    void becameVisible();
    void closed();
};

// Where short notices with one action appear.
class NoticeHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Shows `text` with one action; the notice goes after the host's usual time even with an action.
    virtual std::shared_ptr<ShownNotice> showNotice(const QString &text, const QString &actionLabel,
                                                    std::function<void()> action)
        = 0;
};

// "Resumed from {clock}".
QString resumeSnackText(double positionSeconds);

class ResumeSnack {
public:
    // `nearest` is the host used when show() is given none.
    explicit ResumeSnack(NoticeHost *nearest = nullptr) : _nearest(nearest) {}
    ResumeSnack(const ResumeSnack &) = delete;
    ResumeSnack &operator=(const ResumeSnack &) = delete;

    // Shows the notice; pressing "Start over" runs `startOver` when `mayRun` still answers true.
    void show(const QString &text, std::function<bool()> mayRun, std::function<void()> startOver,
              NoticeHost *host = nullptr);
    // Closes the current notice now, or the moment it becomes visible.
    void close();

    bool hasNotice() const { return _current != nullptr; }
    bool visible() const { return _visible; }
    bool closePending() const { return _closePending; }

private:
    // Ties the notice's signals to this controller's life.
    QObject _context;
    QPointer<NoticeHost> _nearest;
    std::shared_ptr<ShownNotice> _current;
    QPointer<NoticeHost> _messenger;
    bool _visible = false;
    bool _closePending = false;
};

} // namespace vx
