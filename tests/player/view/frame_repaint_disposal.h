// Disposal at the worst moment for a shown view: from the window's repaint request, after a
// frame asked for that repaint and before the repaint runs; and the window such a view fills.
#pragma once

#include "player/player.h"
#include "player/view/video_view.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <optional>

namespace vx::test {

// A shown window filled by one software video view.
struct SoftwareViewWindow {
    explicit SoftwareViewWindow(QSize size)
    {
        window.resize(size);
        view = new VideoView(&window, VideoRendering::software);
        view->resize(size);
        window.show();
    }
    QWidget window;
    VideoView *view = nullptr;
};

// Watches `window` while `player` plays into `view`, and once armed calls `dispose` once, from
// the first repaint request of the window that a frame asked for after a few frames were drawn
// (arming after the calls that load and start the file keeps them from failing). The
// repaint that follows a change of where the picture lies is not a frame's: such a request is
// let by until a frame has been drawn after it, so the one taken always has a frame due.
class FrameRepaintDisposal : public QObject {
public:
    FrameRepaintDisposal(QWidget &window, VideoView &view, Player &player, std::function<QCoro::Task<void>()> dispose)
        : _window(&window), _view(&view), _dispose(std::move(dispose))
    {
        connect(&player, &Player::propertyChanged, this, [this](PlayerProperty property, const QVariant &) {
            if (property == PlayerProperty::pictureArea && _view)
                _framesAtArea = _view->framesDrawn();
        });
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~FrameRepaintDisposal() override { QCoreApplication::instance()->removeEventFilter(this); }

    void arm() { _armed = true; }
    bool started() const { return _disposal.has_value(); }
    // Frames drawn when the disposal started.
    int64_t framesAtDisposal() const { return _framesAtDisposal; }
    QCoro::Task<void> takeDisposal() { return std::move(*std::exchange(_disposal, std::nullopt)); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::UpdateRequest || !_armed || _disposal || !_view || !_window
            || (watched != _window && watched != _window->windowHandle()))
            return false;
        const int64_t frames = _view->framesDrawn();
        if (!_framesAtArea || frames < std::max<int64_t>(3, *_framesAtArea + 1))
            return false;
        _framesAtDisposal = frames;
        _disposal.emplace(_dispose());
        return false;
    }

private:
    QPointer<QWidget> _window;
    QPointer<VideoView> _view;
    std::function<QCoro::Task<void>()> _dispose;
    bool _armed = false;
    std::optional<int64_t> _framesAtArea;
    int64_t _framesAtDisposal = 0;
    std::optional<QCoro::Task<void>> _disposal;
};

} // namespace vx::test
