// Captions of a live session against the fake service over a moving picture, with the seek
// bar's ready and pending spans, in a window and in full screen, on a real display. With
// VX_SCREENSHOT_DIR set, both frames are saved there as PNG files, as the display shows them: on a
// display of the test's own, which no window of a test running beside it covers (nor does this
// test's full screen cover theirs).
#include "src/ui/player/fullscreen_switch.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/video_layer.h"

#include "engine/window_control.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/player/player_captions_part.h"
#include "tests/captions/caption_test_fonts.h"
#include "tests/support/private_display.h"
#include "tests/translate/session_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <set>

// Runs a scripted translation session under a video layer that holds a moving picture and a seek
// bar, and checks the caption plate, the cue reports and the bar's spans, first in a window and
// then in full screen. The feed lambda is the hub: it takes a playback time, stores it in the
// host, passes the caption state to the layer and refreshes the bar's position and marks. The
// session is ticked with that lambda as its callback, so captions and marks follow the session's
// progress. Reports of drawn cues arrive after the frame, so the test waits for them instead of
// reading them straight after a feed.
VX_TEST_PRIVATE_DISPLAY()

namespace vx {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// A picture that keeps moving: sky, a sun crossing it and rolling hills, redrawn 30 times a
// second. Stands in for the video view, which belongs to the player screen.
class MovingPicture final : public QWidget {
public:
    // The timer only asks for a repaint, about every 33 ms; the scene itself is computed from the
    // clock in paintEvent. A late or merged repaint therefore skips ahead and does not slow the
    // motion down.
    MovingPicture()
    {
        _clock.start();
        _frames.setInterval(33);
        QObject::connect(&_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
        _frames.start();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double t = _clock.elapsed() / 1000.0;
        const double w = width();
        const double h = height();
        QLinearGradient sky(0, 0, 0, h);
        sky.setColorAt(0, QColor(32, 58, 112));
        sky.setColorAt(0.6, QColor(232, 146, 92));
        sky.setColorAt(1, QColor(250, 204, 140));
        p.fillRect(rect(), sky);
        // The sun moves 40 pixels a second and wraps at the right edge. At a width of 1280 it
        // starts at x = 192, reaches the edge after 27.2 seconds and comes back in at x = 0.
        const QPointF sun(std::fmod(0.15 * w + t * 40, w), 0.35 * h + 20 * std::sin(t));
        QRadialGradient glow(sun, 0.12 * h);
        glow.setColorAt(0, QColor(255, 240, 200));
        // The outer stop has alpha 0, so the glow fades into the sky and shows no hard rim where
        // the ellipse ends.
        glow.setColorAt(1, QColor(255, 200, 120, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(sun, 0.12 * h, 0.12 * h);
        for (int layer = 0; layer < 3; ++layer) {
            QPainterPath hills;
            hills.moveTo(0, h);
            for (int x = 0; x <= int(w); x += 8) {
                // The ridges sit at 0.62, 0.72 and 0.82 of the height, about 446, 518 and 590 in a
                // picture 720 high, before a swing of 30 pixels. Later layers are lower and
                // painted over the earlier ones, so the order of the loop keeps the far hills
                // visible behind the near ones.
                const double y = h * (0.62 + 0.1 * layer)
                    + 30 * std::sin(x / (140.0 + 40 * layer) + t * (0.3 + 0.2 * layer) + layer);
                hills.lineTo(x, y);
            }
            // The path began at the lower left corner, so ending it at the lower right one makes
            // the fill cover everything below the ridge. It also bridges the last few pixels when
            // the width is not a multiple of 8.
            hills.lineTo(w, h);
            p.setBrush(QColor(40 + 20 * layer, 70 - 15 * layer, 60 - 10 * layer));
            p.drawPath(hills);
        }
    }

private:
    QElapsedTimer _clock;
    QTimer _frames;
};

// The controls' stand-in: the seek bar over a dark strip at the bottom.
class BottomBar final : public QWidget {
public:
    // The seek bar is a child of this widget and is deleted with it. Mouse events pass through to
    // what lies beneath, so the strip does not intercept them.
    BottomBar()
    {
        bar = new SeekBar(this);
        bar->setAccentColor(QColor(0x4F, 0x8C, 0xFF));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // The test passes this same height to the layer as the bottom inset and measures the plate
    // against it, so the painted strip and the space kept free of captions stay equal.
    static constexpr int kHeight = 92;
    SeekBar *bar;

protected:
    void resizeEvent(QResizeEvent *) override
    {
        // In a widget 1280 by 720 the strip starts at y = 628 and the bar at y = 648, 1232 wide
        // with 24 pixels free on either side.
        bar->setGeometry(24, height() - kHeight + 20, width() - 48, kSeekBarHeight);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QLinearGradient shade(0, height() - kHeight, 0, height());
        shade.setColorAt(0, QColor(0, 0, 0, 0));
        shade.setColorAt(1, QColor(0, 0, 0, 170));
        p.fillRect(QRect(0, height() - kHeight, width(), kHeight), shade);
    }
};

// Answers the layer with a position that moves only when the test writes it, at normal rate, over
// 180 seconds, the same length as the session and the seek bar are given. Requests from the layer
// are dropped, so nothing but the feed can move playback.
class StillHost final : public VideoLayerHost {
public:
    microseconds position() const override { return at; }
    microseconds duration() const override { return seconds(180); }
    double rate() const override { return 1; }
    void setRate(double) override {}
    void userSeek(microseconds, const QString &) override {}
    void control(const QString &, const QString &) override {}
    void flash(const QString &) override {}
    void tap(QPointF) override {}
    void backToLibrary() override {}
    void setFit(VideoFit) override {}
    void seekPreview(std::optional<microseconds>) override {}
    microseconds at{0};
};

std::vector<test::FakeCue> windowCues(int64_t window)
{
    static const std::vector<std::pair<QString, QString>> lines{
        {u"我本来以为再也不会回到这个小镇了"_qs, u"I never thought I would come back to this town"_qs},
        {u"可是现在我又站在这栋老房子前面"_qs, u"but here I am again, in front of the old house"_qs},
        {u"你还记得那个夏天吗？"_qs, u"Do you still remember that summer?"_qs},
        {u"我们每天傍晚都去河边看日落"_qs, u"We went down to the river every evening to watch the sunset"_qs},
    };
    const double start = double(window) * 30;
    std::vector<test::FakeCue> cues;
    for (int i = 0; i < 4; ++i) {
        // The starting line shifts by two per window: window 0 begins with the first line and
        // window 1 with the third, so neighbouring windows do not open with the same text.
        const auto &[text, source] = lines[size_t((window * 2 + i) % 4)];
        cues.push_back({start + 1 + 7 * i, start + 7 + 7 * i, text, source});
    }
    return cues;
}

class CaptionsOnPictureTest : public test::SessionTest {};

TEST_F(CaptionsOnPictureTest, BilingualCaptionsAndSeekMarksInAWindowAndInFullScreen)
{
    if (!test::captionTestFontsPresent())
        GTEST_SKIP() << "caption test fonts are not installed";
    for (int64_t window : {0, 1})
        h.service.setWindow(window, test::SessionWindowScript{.cues = windowCues(window)});
    // The third window takes a while: a pending span for the seconds the test looks at it.
    test::SessionWindowScript slow{.cues = windowCues(2)};
    slow.holdMs = 4000;
    h.service.setWindow(2, slow);

    TranslationSessionInputs in = h.inputs(180);
    in.tgtLang = u"zh"_qs;
    in.srcLang = u"en"_qs;
    in.material = test::SessionHarness::trackMaterial(180);
    const std::shared_ptr<TranslationSession> session = h.keep(TranslationSession::create(std::move(in)));

    // Declared ahead of the store and the settings, so the folder is removed after both are gone.
    QTemporaryDir dir;
    const auto store = PreferencesStore::open(dir.filePath(u"settings.json"_qs));
    AppSettings settings(store, [] { return QStringList{u"zh-CN"_qs}; });
    settings.setSubtitleMode(SubtitleMode::bilingual);

    QWidget window;
    window.setFont(test::captionTestFont());
    window.setGeometry(40, 40, 1280, 720);
    auto *box = new QVBoxLayout(&window);
    // Without margins the layer is exactly as large as the window. The wait for full screen
    // further down compares the layer's size with the screen's and depends on this.
    box->setContentsMargins(0, 0, 0, 0);
    StillHost host;
    auto *layer = new VideoLayer(settings, host);
    box->addWidget(layer);
    auto *picture = new MovingPicture;
    auto *controls = new BottomBar;
    layer->setVideoView(picture);
    layer->setControlsLayer(controls);
    window.show();
    ASSERT_TRUE(test::waitUntil([&] { return window.isVisible() && layer->width() > 0; }));

    // Indexes of windows that were once seen ready or without speech. They are not taken out
    // again, so the seek marks can still tell that a window was ready after its phase has changed.
    std::set<int64_t> seenReady;
    auto marks = [&] {
        WindowPhases phases;
        for (const auto &[index, view] : session->windows()) {
            phases.emplace_back(index, view->phase());
            if (view->phase() == WindowPhase::ready || view->phase() == WindowPhase::noSpeech)
                seenReady.insert(index);
        }
        return buildSeekMarks(windowCountForDuration(180), phases, [&](int64_t i) { return seenReady.count(i) > 0; });
    };
    // One report of a drawn cue; windowCues is the length of the cue list that came with it, not
    // the function of that name.
    struct Drawn {
        CuePtr cue;
        int64_t window;
        size_t windowCues;
    };
    std::vector<Drawn> drawn;
    // Takes seconds and stores them in the host as rounded microseconds, 31.5 becoming 31500000,
    // before the layer is fed, so the position the host reports agrees with x. The marks are
    // computed last, from the phases the windows have at that moment.
    auto feed = [&](double x) {
        host.at = microseconds(std::llround(x * 1e6));
        CaptionFeedState state;
        state.session = session;
        state.activeMediaId = h.mediaId;
        state.controlsBottomInset = BottomBar::kHeight;
        state.cueDrawn = [&](const CuePtr &cue, int64_t window, const CueList &cues) {
            drawn.push_back({cue, window, cues.size()});
        };
        feedCaptions(
            *layer, settings, x, state, [] {}, [](const QString &) {});
        controls->bar->setDuration(seconds(180));
        controls->bar->setPosition(host.at);
        controls->bar->setMarks(marks());
    };
    auto hasBothSpans = [&] {
        const auto &spans = controls->bar->spans();
        return std::any_of(spans.begin(), spans.end(), [](const auto &s) { return s.ready; })
            && std::any_of(spans.begin(), spans.end(), [](const auto &s) { return !s.ready; });
    };

    // Play into the second window until the third is being made and a cue shows.
    h.play(*session, 0, 31.5, 0.5, feed);
    // This lies in the first cue of window 1. Should the conditions not hold there, the loop moves
    // on by half a second at a time, up to 58, where the last cue of that window ends.
    double x = 31.5;
    auto ready = [&] { return hasBothSpans() && session->cueAt(x) != nullptr; };
    while (x < 58 && !ready()) {
        h.tickUntil(
            *session, x, true,
            [&] {
                // The spans are read from the bar, which learns of new phases only through the
                // feed, so feeding has to come before the check.
                feed(x);
                return ready();
            },
            std::chrono::milliseconds(200));
        if (!ready())
            x += 0.5;
    }
    // On failure the message lists each window as index and phase number, which tells whether a
    // window was stuck or the position simply had no cue.
    ASSERT_TRUE(ready()) << [&] {
        std::string out;
        for (const auto &[index, view] : session->windows())
            out += std::to_string(index) + ":" + std::to_string(int(view->phase())) + " ";
        return out;
    }();
    ASSERT_TRUE(test::waitUntil([&] { return !layer->captions().plateRect().isEmpty(); }));
    const CuePtr shown = layer->captions().input().cue;
    ASSERT_TRUE(shown);
    // The attempt hears of the drawn cue after the frame, with the window that holds it.
    ASSERT_TRUE(test::waitUntil(
        [&] { return std::any_of(drawn.begin(), drawn.end(), [&](const Drawn &d) { return d.cue == shown; }); }));
    // The wait above has found a matching report, so the search cannot end at drawn.end() and the
    // result may be dereferenced.
    const auto report = std::find_if(drawn.begin(), drawn.end(), [&](const Drawn &d) { return d.cue == shown; });
    EXPECT_EQ(report->window, 1);
    EXPECT_EQ(report->windowCues, windowCues(1).size());
    // The translation with its source text, as the service sent them.
    const auto cues = windowCues(1);
    // Which of the four cues shows depends on how far x had to move, so any one of them is
    // accepted, but text and source text must come from the same one.
    EXPECT_TRUE(std::any_of(cues.begin(), cues.end(), [&](const test::FakeCue &cue) {
        return cue.text == shown->text && cue.sourceText == shown->sourceText;
    }));
    // The plate rests above the controls.
    EXPECT_LE(layer->captions().plateRect().bottom(), layer->height() - BottomBar::kHeight + 0.5);

    const QString shots = qEnvironmentVariable("VX_SCREENSHOT_DIR");
    // The pause runs whether or not a folder is set, so both ways have the same timing. The grab
    // takes the window's area from the screen and not from the widget, so it holds what the
    // display shows there, frame included.
    auto screenshot = [&](const QString &name) {
        test::spin(std::chrono::milliseconds(300)); // a few frames of the moving picture
        if (shots.isEmpty())
            return;
        QDir().mkpath(shots);
        QScreen *screen = window.screen();
        const QRect area = window.frameGeometry();
        screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(shots + u'/' + name);
    };
    screenshot(u"captions-window.png"_qs);

    WidgetWindowControl windowControl(window);
    // The control is a local registered by address, so the last line of the test takes it out
    // again before it goes out of scope.
    setDesktopWindowControl(&windowControl);
    AppDesktopWindow windowHost;
    auto fullscreen = std::make_unique<FullscreenSwitch>(windowHost, &h.metrics, FullscreenSwitch::Hooks{});
    fullscreen->setTitle(u"summer.mkv"_qs);
    test::runTask(fullscreen->setFullscreen(true, u"key"_qs));
    const QRect screenArea = window.screen()->geometry();
    ASSERT_TRUE(test::waitUntil([&] { return layer->size() == screenArea.size(); }));
    // Feeds once more at the same position, now that the layer has its new size; playback has not
    // moved, so the cue and the two kinds of span are expected to be there still.
    h.tickUntil(*session, x, true, [&] {
        feed(x);
        return true;
    });
    EXPECT_FALSE(layer->captions().plateRect().isEmpty());
    EXPECT_TRUE(hasBothSpans());
    EXPECT_TRUE(test::waitUntil([&] { return window.windowTitle() == u"summer.mkv - Veltrano"_qs; }));
    screenshot(u"captions-fullscreen.png"_qs);

    // Destroying the switch is the step under test here: it has to give the plain title back and
    // leave full screen. The window control stays registered until both are checked.
    fullscreen.reset();
    EXPECT_TRUE(test::waitUntil([&] { return window.windowTitle() == u"Veltrano"_qs; }));
    EXPECT_FALSE(window.windowState() & Qt::WindowFullScreen);
    setDesktopWindowControl(nullptr);
}

} // namespace
} // namespace vx
