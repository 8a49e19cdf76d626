// The whole-video part of the player screen: finds and attaches to the run of the video it
// shows, asks before a new run, creates, registers and starts one, and the small menu that
// pauses and resumes it. A run outlives the screen: disposal only detaches it, and leaving while
// it runs says so in the notice area around the screen.
// Thread contract: UI thread only; a child of the screen. The confirmation and the menu wait on
// the user; they hold a QPointer to the part and re-check the screen's generation, media id,
// languages, sign-in and the attached preparer when they return.
#pragma once

#include "src/translate/whole_video_menu.h"
#include "src/ui/player/player_screen_context.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

// How long the confirmation waits for the situation copy before it shows without it.
inline constexpr std::chrono::milliseconds kSituationCopyWait{1500};
// The situation the confirmation is counted as ("app_situation_notice").
inline constexpr char kWholeVideoSituationId[] = "whole_video_confirm";

class PlayerWholeVideoPart : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        // The controls' auto-hide: stopped while the menu is open, restarted when it closes.
        std::function<void()> holdControls;
        std::function<void()> scheduleHide;
        // The view's whole-video callback, which marks the tab (nothing when empty).
        std::function<void(bool running)> onRunning;
        // Moves translation's generation (late results of a start or stop under way are dropped)
        // and gives the new value.
        std::function<int64_t()> bumpGeneration;
    };
    // The sheets; the real ones over the navigator when empty (tests answer for the user).
    struct Sheets {
        std::function<QCoro::Task<std::optional<QString>>(QPointer<QWidget> context)> confirm;
        std::function<QCoro::Task<std::optional<WholeVideoMenuAction>>(
            QPointer<QWidget> context, std::shared_ptr<WholeVideoPreparer> preparer, QString lead)>
            menu;
    };

    PlayerWholeVideoPart(PlayerScreenContext &context, Neighbours neighbours);
    ~PlayerWholeVideoPart() override;

    void setSheets(Sheets sheets) { _sheets = std::move(sheets); }

    // "kind|mediaId|target|source" of what translation runs on now; none without a media id.
    std::optional<QString> currentWholeKey() const;
    // Attaches to the registered run of the current key (dropping a run of another key).
    void attachWholeVideo();
    // Detaches and ends the attached run.
    void dropWholeVideo();
    // Forgets the attached run (the registry removed it, or it was dropped).
    void onWholeVideoRemoved();
    // The screen goes: the run stays registered and goes on without it.
    void detach();

    QCoro::Task<void> confirmWholeVideo();
    QCoro::Task<void> runWholeVideo();
    QCoro::Task<void> openWholeVideoMenu();
    // The screen is left for the library: the notice tells a running preparation goes on.
    void onLeaving();

    // The situation copy read when the screen opened; started once.
    void readSituationCopy();

private:
    static QCoro::Task<void> _confirmTask(QPointer<PlayerWholeVideoPart> self);
    static QCoro::Task<void> _runTask(QPointer<PlayerWholeVideoPart> self);
    static QCoro::Task<void> _menuTask(QPointer<PlayerWholeVideoPart> self);
    static QCoro::Task<std::optional<QString>> _confirmSheet(QPointer<PlayerWholeVideoPart> self);
    void _listen(const WholeVideoRunPtr &run);
    void _onWholeVideo();
    bool _attachTo(const QString &key);
    std::shared_ptr<WholeVideoPreparer> _connectPreparer();
    QString _languages() const;
    QString _routeGroup() const;
    QString _routeMaterial() const;
    void _track(const QString &action, const QString &copySource);
    bool _gone() const { return _context.disposed(); }
    int64_t _bumpGeneration();

    PlayerScreenContext &_context;
    WholeVideoWriter _run;
    Neighbours _neighbours;
    Sheets _sheets;
    QMetaObject::Connection _listening;
    // The situation copy read started with the screen, shared with the confirmation's wait.
    std::shared_ptr<struct SituationCopyRead> _copyRead;
};

} // namespace vx
