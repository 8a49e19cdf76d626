// The demo part of the player screen: while signed out, the shipped demo clip plays with ready-made
// translated captions. It loads them at the end of a signed-out open, tells the other parts (through
// PlayerDemoCaptions) whether they show and which cue is at a caption time, reloads them
// when the target language changes, and counts the "demo_sample" control events once each.
// Thread contract: UI thread only; a child of the screen.
#pragma once

#include "src/media/demo_sample.h"
#include "src/ui/player/player_screen_context.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>

namespace vx {

class PlayerDemoPart : public QObject, public PlayerDemoCaptions {
    Q_OBJECT
public:
    explicit PlayerDemoPart(PlayerScreenContext &context);
    ~PlayerDemoPart() override;

    // The language demo captions are shown in for the current target language.
    QString demoLanguage() const;
    // Loads the demo captions for the media id while signed out, then rebuilds.
    QCoro::Task<void> loadDemo();
    bool demoActive() const override;
    CuePtr demoCueAt(double seconds) override;
    // The captions' own language once loaded (a language without a file of its own shows another).
    QString shownLanguage() const override;
    void reloadIfNeeded() override { _reloadIfNeeded(); }
    // Playback reached the end.
    void completed();
    // Sign-in changed.
    void authChanged();

    // The screen's demo playback, made at first use; null without a demo sample.
    DemoPlayback *playback();

private:
    static QCoro::Task<void> _loadTask(QPointer<PlayerDemoPart> self);
    void _reloadIfNeeded();

    PlayerScreenContext &_context;
    std::unique_ptr<DemoPlayback> _demo;
    bool _reloadQueued = false;
};

} // namespace vx
