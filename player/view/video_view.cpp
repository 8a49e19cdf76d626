#include "player/view/video_view.h"

#include "base/completer.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaObject>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QWindow>

#include <mpv/render.h>
#include <mpv/render_gl.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace vx {

// What libmpv's update callback sees: it may fire on any of libmpv's threads until the render
// context is freed, so it only posts one repaint at a time to the surface, and never once the
// surface has cleared `target`.
struct RenderBridge : std::enable_shared_from_this<RenderBridge> {
    std::mutex mutex;
    QObject *target = nullptr;
    bool queued = false;
    std::function<void()> onUpdate;

    static void callback(void *data)
    {
        auto *bridge = static_cast<RenderBridge *>(data);
        std::lock_guard lock(bridge->mutex);
        if (!bridge->target || bridge->queued)
            return;
        bridge->queued = true;
        QMetaObject::invokeMethod(
            bridge->target,
            [self = bridge->shared_from_this()] {
                {
                    std::lock_guard lock(self->mutex);
                    self->queued = false;
                    if (!self->target)
                        return;
                }
                if (self->onUpdate)
                    self->onUpdate();
            },
            Qt::QueuedConnection);
    }

    void clear()
    {
        std::lock_guard lock(mutex);
        target = nullptr;
    }
};

class VideoSurface {
public:
    explicit VideoSurface(VideoView *view) : _view(view), _bridge(std::make_shared<RenderBridge>()) {}
    virtual ~VideoSurface() = default;
    virtual QWidget *widget() = 0;
    virtual void attach(Player *player) = 0;
    virtual void release() = 0;
    bool ready() const { return _context != nullptr; }
    int64_t frames() const { return _frames; }
    virtual QImage lastFrame() const { return {}; }
    // Where libmpv put the picture in the last target it drew (PlayerProperty::pictureArea).
    virtual void setPictureArea(const QVariantMap &) {}
    virtual QRect repaintedLast() const { return {}; }

protected:
    // Makes the render context over the player's core with these API parameters.
    bool createContext(mpv_render_param *params)
    {
        if (_context || !_player || !_player->nativeHandle())
            return false;
        const int rc = mpv_render_context_create(&_context, _player->nativeHandle(), params);
        if (rc < 0) {
            qWarning("video view: no render context (%s)", mpv_error_string(rc));
            _context = nullptr;
            return false;
        }
        {
            std::lock_guard lock(_bridge->mutex);
            _bridge->target = widget();
        }
        _bridge->onUpdate = [this] { onUpdate(); };
        mpv_render_context_set_update_callback(_context, &RenderBridge::callback, _bridge.get());
        Q_EMIT _view->renderReadyChanged();
        return true;
    }

    // Frees the render context; the caller has made the GL context current where there is one.
    // After mpv_render_context_free returns, the update callback no longer runs. A repaint asked
    // for a frame before this may still come: with the frame no longer due it shows the last
    // picture instead of rendering.
    void freeContext()
    {
        if (!_context)
            return;
        _frameDue = false;
        mpv_render_context_free(std::exchange(_context, nullptr));
        _bridge->clear();
    }

    void countFrame()
    {
        ++_frames;
        Q_EMIT _view->frameDrawn();
    }

    virtual void onUpdate() = 0;

    VideoView *_view;
    QPointer<Player> _player;
    mpv_render_context *_context = nullptr;
    std::shared_ptr<RenderBridge> _bridge;
    int64_t _frames = 0;
    // libmpv has a new frame for the repaint under way or asked for; never set without a context.
    bool _frameDue = false;
};

namespace {

void *glProcAddress(void *, const char *name)
{
    QOpenGLContext *context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void *>(context->getProcAddress(name)) : nullptr;
}

class GlSurface final : public QOpenGLWidget, public VideoSurface {
public:
    explicit GlSurface(VideoView *view) : QOpenGLWidget(view), VideoSurface(view) {}
    ~GlSurface() override
    {
        // ~QOpenGLWidget destroys the GL context once this object is no longer a GlSurface, and
        // the context's aboutToBeDestroyed would run initializeGL's handler on what is left of
        // it: the handler goes first, and the render context is freed here, while the GL context
        // can still be made current.
        disconnect(_contextGoing);
        release();
    }

    QWidget *widget() override { return this; }

    void attach(Player *player) override
    {
        _player = player;
        if (context() && context()->isValid()) {
            makeCurrent();
            create();
            doneCurrent();
        }
    }

    void release() override
    {
        if (!_context)
            return;
        const bool haveContext = context() && context()->isValid();
        if (haveContext)
            makeCurrent();
        freeContext();
        if (haveContext)
            doneCurrent();
    }

protected:
    void initializeGL() override
    {
        // A context that goes away (the widget leaves its window) takes libmpv's GL objects with
        // it: free the render context first, while it can still be made current.
        _contextGoing = connect(
            context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { release(); }, Qt::DirectConnection);
        create();
    }

    void paintGL() override
    {
        if (!_context) {
            QOpenGLFunctions *gl = context()->functions();
            gl->glClearColor(0, 0, 0, 1);
            gl->glClear(GL_COLOR_BUFFER_BIT);
            return;
        }
        const qreal ratio = devicePixelRatioF();
        mpv_opengl_fbo fbo{int(defaultFramebufferObject()), int(width() * ratio), int(height() * ratio), 0};
        int flip = 1;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
            {MPV_RENDER_PARAM_FLIP_Y, &flip},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        mpv_render_context_render(_context, params);
        if (std::exchange(_frameDue, false))
            countFrame();
    }

    void onUpdate() override
    {
        if (!_context)
            return;
        if (mpv_render_context_update(_context) & MPV_RENDER_UPDATE_FRAME) {
            _frameDue = true;
            update();
        }
    }

private:
    void create()
    {
        mpv_opengl_init_params init{&glProcAddress, nullptr};
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        createContext(params);
    }

    QMetaObject::Connection _contextGoing;
};

// Rows start on 64-byte boundaries, as libmpv's software renderer prefers.
constexpr size_t kRowAlign = 64;

class SoftwareSurface final : public QWidget, public VideoSurface {
public:
    explicit SoftwareSurface(VideoView *view) : QWidget(view), VideoSurface(view)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    ~SoftwareSurface() override { release(); }

    QWidget *widget() override { return this; }

    void attach(Player *player) override
    {
        _player = player;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_SW)},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        createContext(params);
    }

    void release() override { freeContext(); }

    QImage lastFrame() const override { return _image.copy(); }
    QRect repaintedLast() const override { return _repainted; }

    void setPictureArea(const QVariantMap &area) override
    {
        // In 64 bits: while libmpv has no usable picture size it reports bands near minus 2^30,
        // and the picture's size taken from them would not fit an int. Only bands that lie inside
        // the target describe a picture.
        const auto band = [&area](const char *key) { return area.value(QLatin1String(key)).toLongLong(); };
        const qint64 width = band("w"), height = band("h");
        const qint64 left = band("ml"), top = band("mt"), right = band("mr"), bottom = band("mb");
        std::optional<PictureArea> next;
        if (width > 0 && height > 0 && width <= INT_MAX && height <= INT_MAX && left >= 0 && top >= 0 && right >= 0
            && bottom >= 0 && left < width && right < width - left && top < height && bottom < height - top) {
            next = PictureArea{QSize(int(width), int(height)),
                               QRect(int(left), int(top), int(width - left - right), int(height - top - bottom))};
        }
        if (next == _area)
            return;
        _area = next;
        // The bands moved (another fit, another video): the whole image is shown again once.
        if (!_image.isNull())
            askRepaint(rect());
    }

protected:
    void onUpdate() override
    {
        if (!_context)
            return;
        if (!(mpv_render_context_update(_context) & MPV_RENDER_UPDATE_FRAME))
            return;
        // Frames that come faster than the window repaints would be drawn and never shown: the
        // frame is drawn when the repaint comes. A window that is not shown gets no repaint, and
        // libmpv waits for each frame to be drawn, so its frames are drawn at once.
        const QWindow *window = this->window()->windowHandle();
        if (!window || !window->isExposed() || !isVisible()) {
            renderFrame();
            return;
        }
        if (std::exchange(_frameDue, true))
            return;
        askRepaint(_image.isNull() || _image.size() != deviceSize() ? rect()
                                                                    : changedArea(_image.size(), devicePixelRatioF()));
    }

    void paintEvent(QPaintEvent *event) override
    {
        if (std::exchange(_frameDue, false)) {
            _painting = event->region();
            renderFrame();
            _painting = QRegion();
        }
        QPainter painter(this);
        if (_image.isNull()) {
            painter.fillRect(event->rect(), Qt::black);
            return;
        }
        // The picture is rendered at the view's device size, letterbox included, so it covers
        // the view and is copied as it is, only where the repaint asks.
        const QRect target = rect();
        const qreal ratio = _image.devicePixelRatio();
        if (QSizeF(_image.size()) / ratio == QSizeF(target.size())) {
            if (copyIntoWindow(painter, event->region()))
                return;
            const QRect area = event->rect();
            painter.drawImage(QRectF(area), _image,
                              QRectF(QPointF(area.topLeft()) * ratio, QSizeF(area.size()) * ratio));
        } else {
            painter.fillRect(event->rect(), Qt::black);
            painter.drawImage(target, _image);
        }
    }

    void resizeEvent(QResizeEvent *) override
    {
        if (_context)
            renderFrame();
    }

private:
    QSize deviceSize() const
    {
        // A view not laid out yet still gets a picture, at a modest size.
        const QSize size = (QSizeF(this->size()) * devicePixelRatioF()).toSize();
        return size.width() < 16 || size.height() < 16 ? QSize(640, 360) : size;
    }

    void renderFrame()
    {
        _frameDue = false;
        if (!_context)
            return;
        const qreal ratio = devicePixelRatioF();
        const QSize size = deviceSize();
        const size_t stride = (size_t(size.width()) * 4 + kRowAlign - 1) / kRowAlign * kRowAlign;
        const size_t bytes = stride * size_t(size.height());
        const bool sizeChanged = size != _bufferSize;
        if (sizeChanged) {
            _image = QImage();
            _buffer.reset(static_cast<uchar *>(std::aligned_alloc(kRowAlign, bytes)));
            _bufferSize = size;
        }
        if (!_buffer)
            return;
        int dims[2] = {size.width(), size.height()};
        size_t strideValue = stride;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_SW_SIZE, dims},           {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>("bgr0")},
            {MPV_RENDER_PARAM_SW_STRIDE, &strideValue}, {MPV_RENDER_PARAM_SW_POINTER, _buffer.get()},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (mpv_render_context_render(_context, params) < 0)
            return;
        // "bgr0" is B, G, R, pad in memory order: Qt's RGB32 on a little-endian machine, the
        // backing store's own format, so showing it is a plain copy with no conversion.
        static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "bgr0 is RGB32 only on little-endian machines");
        _image = QImage(_buffer.get(), size.width(), size.height(), qsizetype(stride), QImage::Format_RGB32);
        _image.setDevicePixelRatio(ratio);
        countFrame();
        // The area asked for before the frame was drawn may fall short of it (a fit change draws
        // the picture over the bands before their new place is told): the rest comes next.
        const QRect changed = sizeChanged ? rect() : changedArea(size, ratio);
        if (!_painting.contains(changed))
            askRepaint(changed);
    }

    // Copies the repainted part of the picture row by row into the window's raster image, which
    // the painter draws into. QPainter::drawImage copies the same bytes but splits a copy this
    // large across Qt's pool of threads, and waking them costs more than the copy itself. Only
    // for an opaque window's 32-bit image reached through a translation (and the device pixel
    // ratio's whole-number scale); anything else is left to the painter.
    bool copyIntoWindow(QPainter &painter, const QRegion &region) const
    {
        QPaintEngine *engine = painter.paintEngine();
        if (!engine || engine->type() != QPaintEngine::Raster || window()->testAttribute(Qt::WA_TranslucentBackground))
            return false;
        QPaintDevice *device = engine->paintDevice();
        if (!device || device->devType() != QInternal::Image)
            return false;
        const auto *store = static_cast<const QImage *>(device);
        // Either holds the picture's bytes as they are, as the raster engine's own blit leaves
        // them: the fourth byte of an opaque window is not shown.
        if (store->format() != QImage::Format_RGB32 && store->format() != QImage::Format_ARGB32_Premultiplied)
            return false;
        const QTransform toDevice = painter.deviceTransform();
        const qreal ratio = _image.devicePixelRatio();
        if (toDevice.type() > QTransform::TxScale || toDevice.m11() != ratio || toDevice.m22() != ratio
            || ratio != std::floor(ratio) || toDevice.dx() != std::floor(toDevice.dx())
            || toDevice.dy() != std::floor(toDevice.dy()))
            return false;
        const QPoint offset(int(toDevice.dx()), int(toDevice.dy()));
        const int scale = int(ratio);
        QRegion area;
        for (const QRect &rect : region)
            area += QRect(rect.topLeft() * scale, rect.size() * scale);
        area &= QRect(QPoint(), _image.size());
        // Qt's own clip in the window's coordinates: what this repaint may touch.
        const QRegion allowed = engine->systemClip();
        if (!allowed.isEmpty())
            area &= allowed.translated(-offset);
        area &= store->rect().translated(-offset);
        // The raster engine paints into these same bytes: constBits() cannot detach them away
        // from it.
        auto *to = const_cast<uchar *>(store->constBits());
        const qsizetype toStride = store->bytesPerLine();
        const uchar *from = _image.constBits();
        const qsizetype fromStride = _image.bytesPerLine();
        for (const QRect &rect : area) {
            const size_t bytes = size_t(rect.width()) * 4;
            for (int y = rect.top(); y <= rect.bottom(); ++y) {
                std::memcpy(to + qsizetype(y + offset.y()) * toStride + qsizetype(rect.left() + offset.x()) * 4,
                            from + qsizetype(y) * fromStride + qsizetype(rect.left()) * 4, bytes);
            }
        }
        return true;
    }

    // The part of the view a new frame changes: the picture alone while the bands around it are
    // known and still black, so the controls laid over the bands are not painted again with
    // every frame; the whole view otherwise.
    QRect changedArea(QSize size, qreal ratio) const
    {
        if (!_area || _area->target != size || !bandsBlack(size))
            return rect();
        return QRectF(QRectF(_area->picture).topLeft() / ratio, QRectF(_area->picture).size() / ratio)
            .toAlignedRect()
            .intersected(rect());
    }

    // A fit or video change draws the picture over a band before its new area is told: a few
    // pixels just outside the known picture show whether the bands still hold nothing.
    bool bandsBlack(QSize size) const
    {
        const QRect &p = _area->picture;
        const auto black = [this](int x, int y) { return (_image.pixel(x, y) & 0xffffff) == 0; };
        for (const int x : {p.left(), p.center().x(), p.right()}) {
            if ((p.top() > 0 && !black(x, p.top() - 1))
                || (p.bottom() < size.height() - 1 && !black(x, p.bottom() + 1)))
                return false;
        }
        for (const int y : {p.top(), p.center().y(), p.bottom()}) {
            if ((p.left() > 0 && !black(p.left() - 1, y)) || (p.right() < size.width() - 1 && !black(p.right() + 1, y)))
                return false;
        }
        return true;
    }

    void askRepaint(const QRect &area)
    {
        _repainted = area;
        update(area);
    }

    struct Free {
        void operator()(uchar *p) const { std::free(p); }
    };
    struct PictureArea {
        QSize target; // device pixels
        QRect picture;
        bool operator==(const PictureArea &) const = default;
    };

    std::unique_ptr<uchar, Free> _buffer;
    QSize _bufferSize;
    QImage _image;
    std::optional<PictureArea> _area;
    QRect _repainted;
    QRegion _painting; // what the repaint under way covers
};

} // namespace

VideoView::VideoView(QWidget *parent, VideoRendering rendering) : QWidget(parent)
{
    switch (rendering) {
    case VideoRendering::software:
        _software = true;
        break;
    case VideoRendering::openGl:
        _software = !openGlAvailable();
        break;
    case VideoRendering::automatic:
        _software = !hardwareOpenGl();
        break;
    }
    if (_software) {
        auto *surface = new SoftwareSurface(this);
        _surface = surface;
    } else {
        auto *surface = new GlSurface(this);
        _surface = surface;
    }
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);
}

VideoView::~VideoView()
{
    releaseRenderContext();
    if (_player)
        _player->setRenderHook(nullptr);
}

void VideoView::attach(Player *player)
{
    _player = player;
    player->setRenderHook(this);
    _surface->attach(player);
    if (_software) {
        connect(player, &Player::propertyChanged, this, [this](PlayerProperty property, const QVariant &value) {
            if (property == PlayerProperty::pictureArea)
                _surface->setPictureArea(value.toMap());
        });
        player->observe(PlayerProperty::pictureArea);
    }
}

void VideoView::releaseRenderContext()
{
    if (_surface)
        _surface->release();
}

bool VideoView::renderReady() const
{
    return _surface->ready();
}

QCoro::Task<void> VideoView::waitRenderReady()
{
    if (renderReady() || !isVisible())
        co_return;
    Completer<void> ready;
    const auto done = [ready]() mutable {
        if (!ready.isCompleted())
            ready.complete();
    };
    const QMetaObject::Connection a = connect(this, &VideoView::renderReadyChanged, this, done);
    const QMetaObject::Connection b = connect(this, &QObject::destroyed, this, done);
    co_await ready.future();
    disconnect(a);
    disconnect(b);
}

int64_t VideoView::framesDrawn() const
{
    return _surface->frames();
}

QImage VideoView::lastSoftwareFrame() const
{
    return _surface->lastFrame();
}

QRect VideoView::lastRepaintedArea() const
{
    return _surface->repaintedLast();
}

void VideoView::resizeEvent(QResizeEvent *)
{
    _surface->widget()->setGeometry(rect());
}

namespace {

struct OpenGlProbe {
    bool available = false;
    QByteArray renderer;
};

// One context made and asked once per process: loading the GL driver is the costly part.
const OpenGlProbe &openGlProbe()
{
    static const OpenGlProbe probe = [] {
        OpenGlProbe result;
        // These platforms may make a GL context (offscreen through the display's GLX) but cannot
        // compose a GL widget into a window: the flush crashes or draws nothing.
        const QString platform = QGuiApplication::platformName();
        for (const char *raster : {"offscreen", "minimal", "vnc", "linuxfb"}) {
            if (platform == QLatin1String(raster))
                return result;
        }
        QOpenGLContext context;
        if (!context.create())
            return result;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (!surface.isValid() || !context.makeCurrent(&surface))
            return result;
        result.available = true;
        const auto *name = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
        result.renderer = QByteArray(name ? name : "").toLower();
        context.doneCurrent();
        return result;
    }();
    return probe;
}

// Whether this machine shows a GPU at all. Without one OpenGL can only be a CPU rasteriser, and
// learning that by loading the GL driver costs a few hundred milliseconds on the way to the
// first frame.
bool gpuDevicePresent()
{
#ifdef Q_OS_LINUX
    if (QFileInfo::exists(QStringLiteral("/dev/nvidiactl")) || QFileInfo::exists(QStringLiteral("/dev/dxg")))
        return true;
    const QDir dri(QStringLiteral("/dev/dri"));
    return !dri.entryList({QStringLiteral("card*"), QStringLiteral("renderD*")}, QDir::System | QDir::Files).isEmpty();
#else
    return true;
#endif
}

} // namespace

bool VideoView::openGlAvailable()
{
    return openGlProbe().available;
}

bool VideoView::hardwareOpenGl()
{
    static const bool hardware = [] {
        if (!gpuDevicePresent() || !openGlAvailable())
            return false;
        const QByteArray &renderer = openGlProbe().renderer;
        // Mesa's rasterisers on the CPU.
        for (const char *software : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
            if (renderer.contains(software))
                return false;
        }
        return !renderer.isEmpty();
    }();
    return hardware;
}

} // namespace vx
