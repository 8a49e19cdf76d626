// One part of the player screen alone: the screen's context over the stores, fake sign-in and
// recording reports of ScreenRig, a plain widget as the screen, and a video layer whose host
// does nothing. Each test adds the parts it needs and plays their neighbours itself.
#pragma once

#include "src/ui/player/player_screen_context.h"
#include "src/ui/player/player_status_part.h"
#include "src/ui/player/video_layer.h"
#include "tests/ui/player/player_view_support.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace vx::test {

class NullLayerHost final : public VideoLayerHost {
public:
    std::chrono::microseconds position() const override { return {}; }
    std::chrono::microseconds duration() const override { return {}; }
    double rate() const override { return 1; }
    void setRate(double) override {}
    void userSeek(std::chrono::microseconds, const QString &) override {}
    void control(const QString &, const QString &) override {}
    void flash(const QString &) override {}
    void tap(QPointF) override {}
    void backToLibrary() override {}
    void setFit(VideoFit) override {}
    void seekPreview(std::optional<std::chrono::microseconds>) override {}
};

struct PartsRig : ScreenRig {
    explicit PartsRig(const QString &path = QStringLiteral("/videos/film.mp4"))
    {
        PlayerViewOptions options;
        options.onBack = [this] { ++backs; };
        options.audioOutput = QStringLiteral("null");
        options.softwareVideo = true;
        context = std::make_unique<PlayerScreenContext>(services(), PlaybackSource::localFile(path), options, &screen);
        layer = new VideoLayer(settings, layerHost, &screen);
        screen.resize(640, 360);
    }
    ~PartsRig()
    {
        // The parts and the layer go before the context they read.
        context->disposed = true;
        delete layer;
        std::vector<QPointer<QObject>> children;
        for (QObject *child : screen.children()) {
            if (child != context.get())
                children.emplace_back(child);
        }
        for (const QPointer<QObject> &child : children)
            delete child.data();
    }

    // The status model most parts show through.
    PlayerStatusPart *addStatus()
    {
        status = new PlayerStatusPart(*context, layer);
        return status;
    }

    QWidget screen;
    NullLayerHost layerHost;
    std::unique_ptr<PlayerScreenContext> context;
    VideoLayer *layer = nullptr;
    PlayerStatusPart *status = nullptr;
    int backs = 0;
};

} // namespace vx::test
