// The pointer and key input of the player screen: the keys and their bindings, the wheel, the
// clicks on the picture, and the host through which the video layer's gestures reach the
// controls.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/player_screen_context.h"
#include "src/ui/player/video_layer.h"

#include <QPointer>

#include <memory>

namespace vx {

class DesktopClicks;
class DesktopPlayerShortcuts;
class PlayerControlsPart;

// How the video layer reaches the screen: made before the layer, pointed at the controls once
// they exist; until then (and after them) it reads the player and does nothing.
class PlayerLayerHost final : public VideoLayerHost {
public:
    explicit PlayerLayerHost(PlayerScreenContext &context) : _context(context) {}
    void setControls(PlayerControlsPart *controls);

    std::chrono::microseconds position() const override;
    std::chrono::microseconds duration() const override;
    double rate() const override;
    void setRate(double rate) override;
    void userSeek(std::chrono::microseconds target, const QString &via) override;
    void control(const QString &action, const QString &option) override;
    void flash(const QString &text) override;
    void tap(QPointF at) override;
    void backToLibrary() override;
    void setFit(VideoFit fit) override;
    void seekPreview(std::optional<std::chrono::microseconds> target) override;

private:
    PlayerScreenContext &_context;
    QPointer<PlayerControlsPart> _controls;
};

// The keys, the wheel and the clicks over the picture, turned into the controls' operations.
class PlayerInput {
public:
    PlayerInput(PlayerScreenContext &context, PlayerControlsPart &controls, VideoLayer *layer);
    ~PlayerInput();

    DesktopPlayerShortcuts *shortcuts() const { return _shortcuts; }
    // One click on the picture; two in a row make a double click.
    void click();
    void dispose();

private:
    PlayerScreenContext &_context;
    PlayerControlsPart &_controls;
    DesktopPlayerShortcuts *_shortcuts = nullptr;
    std::unique_ptr<DesktopClicks> _clicks; // made on the first click
};

} // namespace vx
