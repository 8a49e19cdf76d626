// The picture of a Player: libmpv's render API drawing into a QOpenGLWidget where the display
// has hardware OpenGL, otherwise libmpv's software renderer drawing into a QImage that the
// window's raster backing store shows. With OpenGL done by a software rasteriser the second is
// the cheaper by far: the GL path would scale the picture with an emulated GPU into a texture
// and then composite the whole window through it again, every frame.
// Thread contract: UI thread. libmpv's update callback runs on its own threads and only queues a
// repaint to the UI thread through a small shared block that the view clears before it goes.
// A view stays in the parent it was made with: re-parenting a QOpenGLWidget recreates its GL
// context, and with it libmpv's render context.
#pragma once

#include "player/player.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace vx {

class VideoSurface;

// automatic: OpenGL when it runs on hardware, software otherwise; openGl: OpenGL whenever a
// context can be made (software otherwise); software: always the software renderer.
enum class VideoRendering { automatic, software, openGl };

class VideoView : public QWidget, public PlayerRenderHook {
    Q_OBJECT
public:
    explicit VideoView(QWidget *parent, VideoRendering rendering = VideoRendering::automatic);
    ~VideoView() override;

    // Draws `player`'s picture from now on. The player must have been configured with the
    // libmpv video output and started; its render context is made as soon as a GL context
    // exists (at once for the software renderer).
    void attach(Player *player);
    // Frees the render context with its GL context current; the player calls this before its
    // core goes. Safe to call more than once and without a context.
    void releaseRenderContext() override;

    // A render context exists, so a file loaded now gets its picture.
    bool renderReady() const;
    // Completes at once when rendering is ready, or when the view is not shown (a hidden view
    // gets its GL context only once shown; the file then plays without a picture); otherwise
    // when the render context has been made.
    QCoro::Task<void> waitRenderReady();
    bool usesSoftware() const { return _software; }
    // Frames libmpv drew into this view.
    int64_t framesDrawn() const;
    // The last picture the software renderer drew (empty on the GL path).
    QImage lastSoftwareFrame() const;
    // The part of the view the software renderer's last frame asked to repaint (empty on the GL
    // path): the picture alone while black bands frame it.
    QRect lastRepaintedArea() const;

    // True when this process can make an OpenGL context (probed once).
    static bool openGlAvailable();
    // True when that context is drawn by a GPU rather than a software rasteriser (probed once).
    static bool hardwareOpenGl();

Q_SIGNALS:
    void renderReadyChanged();
    void frameDrawn();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    VideoSurface *_surface = nullptr;
    QPointer<Player> _player;
    bool _software = false;
};

} // namespace vx
