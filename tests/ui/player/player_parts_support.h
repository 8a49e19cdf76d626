// One part of the player screen alone: the screen's context over the stores, fake sign-in and
// recording reports of ScreenRig, a plain widget as the screen, and a video layer whose host
// does nothing. Each test adds the parts it needs and plays their neighbours itself, writing the
// neighbours' facts through the writers here (each taken at first use, so never for a part the
// test builds).
#pragma once

#include "src/ui/player/player_screen_context.h"
#include "src/ui/player/player_status_part.h"
#include "src/ui/player/video_layer.h"
#include "tests/ui/player/player_view_support.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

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
    // `clock` times the screen and its sessions (the system clock when none).
    explicit PartsRig(const QString &path = QStringLiteral("/videos/film.mp4"), Clock *clock = nullptr)
    {
        this->clock = clock;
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
        context->markDisposed();
        delete layer;
        std::vector<QPointer<QObject>> children;
        for (QObject *child : screen.children()) {
            if (child != context.get())
                children.emplace_back(child);
        }
        for (const QPointer<QObject> &child : children)
            delete child.data();
    }

    PlaybackFactsWriter &playback() { return writer(_playback, &PlayerScreenContext::takePlaybackWriter); }
    SourceFactsWriter &source() { return writer(_source, &PlayerScreenContext::takeSourceWriter); }
    TranslationFactsWriter &translation() { return writer(_translation, &PlayerScreenContext::takeTranslationWriter); }
    LookWriter &look() { return writer(_look, &PlayerScreenContext::takeLookWriter); }
    CaptionFactsWriter &captionMarks() { return writer(_marks, &PlayerScreenContext::takeCaptionWriter); }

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

private:
    template<typename Writer>
    Writer &writer(std::optional<Writer> &slot, Writer (PlayerScreenContext::*take)())
    {
        if (!slot)
            slot.emplace(((*context).*take)());
        return *slot;
    }

    std::optional<PlaybackFactsWriter> _playback;
    std::optional<SourceFactsWriter> _source;
    std::optional<TranslationFactsWriter> _translation;
    std::optional<LookWriter> _look;
    std::optional<CaptionFactsWriter> _marks;
};

} // namespace vx::test
