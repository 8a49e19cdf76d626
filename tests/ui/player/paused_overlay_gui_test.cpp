// The caption overlay over a still picture (a paused video) on a real display: every change of
// the caption's look or of the status over it is on the screen at once, with nothing of the old
// picture left behind. What the display shows is compared with a fresh rendering of the window,
// on a display of the test's own: a window of a test running beside it would cover this one.
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/ui/player/player_captions_part.h"
#include "src/ui/player/subtitle_view.h"
#include "src/ui/player/video_layer.h"
#include "tests/support/private_display.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

VX_TEST_PRIVATE_DISPLAY()

namespace vx {
namespace {

using std::chrono::microseconds;

// A picture that paints only when asked: the video view of a paused player.
class StillPicture final : public QWidget {
public:
    StillPicture() { setAttribute(Qt::WA_OpaquePaintEvent); }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        QLinearGradient sky(0, 0, width(), height());
        sky.setColorAt(0, QColor(20, 60, 120));
        sky.setColorAt(1, QColor(230, 150, 90));
        p.fillRect(event->rect(), sky);
        p.setPen(QColor(255, 255, 255, 60));
        for (int x = 0; x < width(); x += 40)
            p.drawLine(x, 0, x, height());
    }
};

class StillHost final : public VideoLayerHost {
public:
    microseconds position() const override { return microseconds(5'000'000); }
    microseconds duration() const override { return microseconds(180'000'000); }
    double rate() const override { return 1; }
    void setRate(double) override {}
    void userSeek(microseconds, const QString &) override {}
    void control(const QString &, const QString &) override {}
    void flash(const QString &) override {}
    void tap(QPointF) override {}
    void backToLibrary() override {}
    void setFit(VideoFit) override {}
    void seekPreview(std::optional<microseconds>) override {}
};

// Pixels of the window as the display shows it that differ from a fresh rendering of it.
int stalePixels(QWidget &window)
{
    // Let the overlay's movement and fades finish and the window reach the display.
    const QElapsedTimer since = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    while (since.elapsed() < 700)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QPoint at = window.mapToGlobal(QPoint(0, 0));
    const QImage shown = window.screen()
                             ->grabWindow(0, at.x(), at.y(), window.width(), window.height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    const QImage fresh = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (shown.size() != fresh.size())
        return shown.width() * shown.height();
    int stale = 0;
    for (int y = 0; y < shown.height(); ++y) {
        const auto *a = reinterpret_cast<const QRgb *>(shown.constScanLine(y));
        const auto *b = reinterpret_cast<const QRgb *>(fresh.constScanLine(y));
        for (int x = 0; x < shown.width(); ++x) {
            const int d = std::abs(qRed(a[x]) - qRed(b[x])) + std::abs(qGreen(a[x]) - qGreen(b[x]))
                + std::abs(qBlue(a[x]) - qBlue(b[x]));
            if (d > 24)
                ++stale;
        }
    }
    return stale;
}

TEST(PausedOverlay, EveryChangeOverAStillPictureShowsAtOnce)
{
    QTemporaryDir dir;
    AppSettings settings(PreferencesStore::open(dir.filePath(u"settings.json"_qs)),
                         [] { return QStringList{u"en-US"_qs}; });
    settings.setSubtitleMode(SubtitleMode::bilingual);

    QWidget window;
    // Wholly on the screen: a part off it would never reach the display.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    window.setGeometry(screen.left() + 8, screen.top() + 8, 960, 540);
    ASSERT_TRUE(screen.contains(window.geometry())) << "a screen of " << screen.width() << 'x' << screen.height();
    auto *box = new QVBoxLayout(&window);
    box->setContentsMargins(0, 0, 0, 0);
    StillHost host;
    auto *layer = new VideoLayer(settings, host);
    box->addWidget(layer);
    layer->setVideoView(new StillPicture);
    window.show();
    ASSERT_TRUE(test::waitUntil([&] { return window.isVisible() && layer->width() > 0; }));

    const CuePtr cue = std::make_shared<const Cue>(
        Cue{0, 100, u"The river was higher than anyone remembered"_qs, u"Der Fluss war höher als je zuvor"_qs});
    auto feed = [&](bool captions, std::optional<CaptionStatus> status) {
        CaptionFeedState state;
        if (captions) {
            state.demoCueAt = [cue](double) { return cue; };
            state.demoActive = true;
            state.demoLanguage = u"en"_qs;
        }
        state.status = std::move(status);
        state.statusBeforeSession = state.status.has_value();
        feedCaptions(
            *layer, settings, 5, state, [] {}, [](const QString &) {});
    };
    feed(true, std::nullopt);
    ASSERT_TRUE(test::waitUntil([&] { return !layer->captions().plateRect().isEmpty(); }));
    EXPECT_EQ(stalePixels(window), 0) << "shown before any change";

    const struct {
        const char *change;
        std::function<void()> apply;
    } changes[] = {
        {"a larger preset", [&] { settings.applyCaptionPreset(builtInCaptionPresets().back().second); }},
        {"another colour", [&] { settings.setCaptionTextColor(u"#FFD54F"_qs); }},
        {"a smaller preset", [&] { settings.applyCaptionPreset(builtInCaptionPresets().front().second); }},
        {"a status over the caption",
         [&] {
             feed(true, CaptionStatus{false, u"Uploading audio…"_qs, false});
         }},
        {"translation off: caption and status gone", [&] { feed(false, std::nullopt); }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.change);
        c.apply();
        EXPECT_EQ(stalePixels(window), 0);
    }
}

} // namespace
} // namespace vx
