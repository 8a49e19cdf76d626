// The process-wide registry of whole-video preparations. A run outlives the player screen that
// started it: closing the tab keeps it working, reopening the video attaches to it again, and
// while any run works the computer is kept awake through the background host.
// Thread contract: UI thread only. Synchronisation runs inside the preparers' change
// notifications; pruning waits for the next turn of the event loop, so no run is removed while
// the synchronisation walks them.
#pragma once

#include "src/translate/whole_video_preparer.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

// What the registry asks of the platform while runs work. The desktop implementation keeps the
// computer awake and shows nothing; the calls are short and answer at once.
class WholeVideoBackgroundHost {
public:
    virtual ~WholeVideoBackgroundHost() = default;
    // A run makes progress; true when the host now shows it (and keeps the computer awake).
    virtual bool progress(const QString &title, const std::optional<QString> &actionLabel, int64_t percent,
                          const QString &notice, const QString &runTitle)
        = 0;
    // No run works any more.
    virtual void stop() = 0;
    // A run finished while the application was in the background.
    virtual void result(const QString &title, const QString &text, const QString &runTitle) = 0;
    virtual void requestNotifications() = 0;
};

// "kind|mediaId|tgtLang|srcLang" (the target language before the source language; an absent
// source language is the empty text).
QString wholeVideoKey(const QString &kind, const QString &mediaId, const std::optional<QString> &srcLang,
                      const QString &tgtLang);

inline constexpr int kWholeVideoIdleRunsKept = 8;

class WholeVideoRun {
public:
    // A player screen attached to the run; the screen is known by its identity only.
    struct Attachment {
        const void *screen = nullptr;
        std::function<void(bool running)> onRunning;
        std::function<void()> onRemoved;
        QString tab;
    };

    WholeVideoRun(QString key, std::shared_ptr<WholeVideoPreparer> preparer, QString title, QString localPath,
                  QString routeGroup, QString routeMaterial);

    const QString key;
    const std::shared_ptr<WholeVideoPreparer> preparer;
    const QString title;
    const QString localPath;
    const QString routeGroup;
    const QString routeMaterial;

    const std::vector<Attachment> &attachments() const { return _attachments; }

private:
    friend class WholeVideoRuns;

    std::vector<Attachment> _attachments; // in attachment order
    std::optional<WholeVideoState> _lastState;
    QMetaObject::Connection _listening;
};
using WholeVideoRunPtr = std::shared_ptr<WholeVideoRun>;

class WholeVideoRuns : public QObject {
    Q_OBJECT
public:
    // The host must outlive the registry (the composition root keeps both for the process).
    explicit WholeVideoRuns(WholeVideoBackgroundHost &host, QObject *parent = nullptr);
    ~WholeVideoRuns() override;

    // The registered runs in insertion order.
    std::vector<WholeVideoRunPtr> runs() const;
    WholeVideoRunPtr operator[](const QString &key) const;

    // Replaces a run of the same key (disposing its preparer).
    WholeVideoRunPtr add(WholeVideoRunPtr run);
    // Disposes the run's preparer and tells its screens; nothing for an unknown key.
    void remove(const QString &key);
    // The run of `key` with the screen attached (replacing an earlier attachment of the same
    // screen), or nothing when no run has that key.
    WholeVideoRunPtr attach(const QString &key, const void *screen, std::function<void(bool)> onRunning,
                            std::function<void()> onRemoved, QString tab = {});
    void detach(const QString &key, const void *screen);
    // Removes the runs of `group` that prepare other material than `material`.
    void stopConflictingRoute(const QString &group, const QString &material);
    void didChangeAppLifecycleState(Qt::ApplicationState state);

    bool foreground() const { return _foreground; }
    bool progressShown() const { return _progressShown; }

private:
    void sync();
    void prune();
    std::vector<WholeVideoRunPtr>::iterator find(const QString &key);

    WholeVideoBackgroundHost &_host;
    std::vector<WholeVideoRunPtr> _runs;
    bool _foreground = true;
    bool _progressShown = false;
    std::optional<QString> _lastProgress;
    bool _pruneScheduled = false;
};

} // namespace vx
