// The status part of the player screen: fills the status model that the chip, the status line,
// the banner and the bubble show from, and passes the surfaces' actions on. The status line
// itself stands in the caption panel (see the layout part). When the session's requests stop
// reaching the service the surfaces say so, and a notice says when it answers again.
// Thread contract: UI thread only; a child of the screen.
#pragma once

#include "src/ui/player/player_screen_context.h"

#include <QObject>

#include <memory>

namespace vx {

class PlayerStatusLine;
class VideoLayer;

class PlayerStatusPart : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        // Whether the demo sample's captions show (none: never).
        PlayerDemoCaptions *demo = nullptr;
    };

    // Makes the model (into the context) and the status line.
    PlayerStatusPart(PlayerScreenContext &context, VideoLayer *layer, Neighbours neighbours);
    PlayerStatusPart(PlayerScreenContext &context, VideoLayer *layer);

    PlayerStatusModel *model() const { return _model; }
    PlayerStatusLine *line() const { return _line; }

    // Reads the shared facts into the model.
    void refresh();
    // The surfaces were refreshed: whoever places things over the picture hears of it.
    void place();

Q_SIGNALS:
    // The status line and the picture were placed again.
    void placed();
    // One of the surfaces asked for something (sign-in, translation, closing the banner).
    void actionRequested(vx::StatusAction action);

protected:
    // A change of the UI language fills the model again: its texts (the banner's among them) are
    // read in the language of the moment.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _noteReachability(bool unreachable);

    PlayerScreenContext &_context;
    StatusModelWriter _slot;
    Neighbours _neighbours;
    VideoLayer *_layer;
    PlayerStatusModel *_model;
    PlayerStatusLine *_line;
    // The session last seen cut off from the service; its recovery is told once.
    std::weak_ptr<TranslationSession> _cutOff;
};

} // namespace vx
