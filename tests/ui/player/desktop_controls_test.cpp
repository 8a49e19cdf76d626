// The desktop controls layer against a stand-in screen: which parts show at which widths and in
// full screen, the scale and the bar's height, what each button asks of the screen, the speed
// menu's labels and control events, the more menu and its sheets, the file-information rows, the
// fade that lets clicks through while hidden, and renders over a dark test picture written to
// /tmp/vx-controls/ for a look.
#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/kept_focus.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/controls_fade.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/file_info.h"
#include "src/ui/player/library_button.h"
#include "src/ui/player/more_menu.h"
#include "src/ui/player/player_status.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/speed_menu.h"
#include "src/ui/player/translate_chip.h"
#include "src/ui/player/video_layer.h"

#include "tests/captions/caption_test_fonts.h"
#include "tests/support/run_task.h"
#include "tests/support/shown_texts.h"
#include "tests/support/visual_order.h"
#include "tests/ui/player/desktop_controls_support.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QWindow>

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::FakeControlsHost;

// SetUp makes this directory. Saving an image into a missing one would return false and fail the
// checks on save().
const QString kShots = QDir::tempPath() + u"/vx-controls"_qs;

// A dusky frame: a dark sky over a darker ground with a pale moon and some lit windows, so the
// shade and the white signs are judged over something that is not flat black.
class TestPicture : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double w = width(), h = height();
        QLinearGradient sky(0, 0, 0, h);
        sky.setColorAt(0, QColor(38, 52, 84));
        sky.setColorAt(0.6, QColor(70, 62, 88));
        sky.setColorAt(1, QColor(24, 20, 28));
        p.fillRect(rect(), sky);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(235, 228, 205));
        // Position and radius are fractions of the area, so the moon keeps its place at every
        // render size. The radius follows the height alone, which keeps it round in a wide frame.
        p.drawEllipse(QPointF(w * 0.78, h * 0.22), h * 0.07, h * 0.07);
        p.setBrush(QColor(18, 16, 22));
        for (int i = 0; i < 9; ++i) {
            const double bw = w / 9.0;
            // (i * 7) % 5 runs through 0, 2, 4, 1, 3 and starts again, so neighbouring blocks
            // differ in height without any randomness. The heights lie between 0.25 and 0.45 of
            // the area: 180 to 324 pixels in a 720 pixel frame.
            const double bh = h * (0.25 + 0.05 * ((i * 7) % 5));
            p.drawRect(QRectF(i * bw, h - bh, bw - 4, bh));
        }
        p.setBrush(QColor(250, 210, 120));
        for (int i = 0; i < 9; ++i) {
            for (int j = 0; j < 4; ++j) {
                // Lights every third place along the diagonals: block 0 gets rows 0 and 3, block 1
                // row 2, block 2 row 1. The first row starts at 0.8 of the height, below the top
                // of even the lowest block at 0.75, so no light hangs in the sky.
                if ((i + j) % 3 == 0)
                    p.drawRect(QRectF(i * w / 9.0 + 12, h * 0.8 + j * 18, 8, 10));
            }
        }
    }
};

// googletest makes a new fixture for each test, so every test begins with the host's default
// state. Font, theme and UI language belong to the whole process instead, which is why SetUp sets
// them again each time.
class DesktopControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body. The checks on widths, cut titles and text
        // advances depend on the font, so they are not run with whatever font the system would put
        // in its place.
        if (!test::captionTestFontsPresent())
            GTEST_SKIP() << "test fonts are not installed (fonts-dejavu-core, fonts-wqy-microhei)";
        // A fixed pixel size keeps text widths independent of the display's resolution. It is set
        // before a test makes its widgets, so they start with this font.
        QFont font = test::captionTestFont();
        font.setPixelSize(14);
        QApplication::setFont(font);
        applyTheme(brandTheme(Brightness::dark));
        setUiLocale(QStringLiteral("en"), QStringLiteral("en"));
        QDir().mkpath(kShots);
    }

    // The layer at a video-area size, refreshed from the host.
    std::unique_ptr<DesktopControls> controls(int width, int height = 480)
    {
        // The layer works on the fixture's host by reference. A change to a host field afterwards
        // reaches the parts when the test calls refresh() again.
        auto layer = std::make_unique<DesktopControls>(host);
        layer->resize(width, height);
        layer->refresh();
        return layer;
    }

    // Asks whether the part would be visible if the layer were, so the tests can check a layer
    // that was never shown. isVisible() would be false for every part of such a layer.
    static bool shown(QWidget *part, QWidget *in) { return part->isVisibleTo(in); }

    FakeControlsHost host;
};

TEST_F(DesktopControlsTest, PartsFollowTheVideoAreaWidth)
{
    struct Case {
        int width;
        bool seekButtons;
        bool slider;
    };
    // The widths sit on both sides of each limit: 559 and 560 for the two seek buttons, 719 and
    // 720 for the volume slider. Between the limits, at 719 for instance, the buttons show without
    // the slider.
    for (const Case c : {Case{559, false, false}, Case{560, true, false}, Case{719, true, false}, Case{720, true, true},
                         Case{1280, true, true}}) {
        auto layer = controls(c.width);
        SCOPED_TRACE(c.width);
        EXPECT_EQ(shown(layer->backButton(), layer.get()), c.seekButtons);
        EXPECT_EQ(shown(layer->forwardButton(), layer.get()), c.seekButtons);
        EXPECT_EQ(shown(layer->volumeSlider(), layer.get()), c.slider);
        // Always there, whatever the width.
        for (QWidget *part : std::initializer_list<QWidget *>{
                 layer->playButton(), layer->muteButton(), layer->timeText(), layer->captionsButton(),
                 layer->speedButton(), layer->panelButton(), layer->fullscreenButton()})
            EXPECT_TRUE(shown(part, layer.get())) << part->metaObject()->className();
        // Nothing of the row leaves the area, even at the narrowest width.
        const QRect row = layer->fullscreenButton()->geometry();
        // The point at x = width() lies just past the button's last pixel. Mapped into the layer
        // it may equal the area's width but not exceed it: at 559 the button may end flush with
        // the edge.
        EXPECT_LE(layer->fullscreenButton()->mapTo(layer.get(), QPoint(row.width(), 0)).x(), c.width);
    }
    // Growing the area brings the parts back without a rebuild.
    auto layer = controls(500);
    // Qt holds back the resize event of a hidden widget until it is shown. The layer has to be
    // visible for the resize below to act at once.
    layer->show();
    ControlButton *back = layer->backButton();
    layer->resize(800, 480);
    // The same pointer before and after shows that the button was hidden and brought back. Code
    // that holds on to a part may rely on it across a resize.
    EXPECT_EQ(layer->backButton(), back);
    EXPECT_TRUE(shown(back, layer.get()));
    EXPECT_TRUE(shown(layer->volumeSlider(), layer.get()));
}

TEST_F(DesktopControlsTest, TheControlsGrowInFullScreenOnAWideArea)
{
    struct Case {
        bool fullscreen;
        int width;
        double scale;
        int bar;
    };
    // Growing takes both conditions: full screen and a width of at least 1920. Full screen at 1919
    // and a window at 2560 both keep scale 1. The grown bar is 92 * 1.25 = 115 pixels high.
    for (const Case c : {Case{true, 1919, 1.0, 92}, Case{true, 1920, 1.25, 115}, Case{false, 1920, 1.0, 92},
                         Case{false, 2560, 1.0, 92}, Case{true, 2560, 1.25, 115}}) {
        SCOPED_TRACE(testing::Message() << c.fullscreen << " " << c.width);
        // The free functions are checked before the layer, so a failure tells whether the rule
        // itself or its use in the layer is off. Exact comparison works here because 1.0 and 1.25
        // have exact binary values.
        EXPECT_EQ(controlScale(c.fullscreen, c.width), c.scale);
        EXPECT_EQ(desktopBarHeight(c.fullscreen, c.width), c.bar);
        host.full = c.fullscreen;
        auto layer = controls(c.width, 1080);
        EXPECT_EQ(layer->scale(), c.scale);
        // The bar spans the width and ends at the bottom edge. In the grown case it starts at 1080
        // - 115 = 965.
        EXPECT_EQ(layer->bottomBar()->geometry(), QRect(0, 1080 - c.bar, c.width, c.bar));
        EXPECT_DOUBLE_EQ(layer->muteButton()->iconSide(), 24 * c.scale);
        EXPECT_DOUBLE_EQ(layer->playButton()->iconSide(), 30 * c.scale);
        // Widget widths are whole pixels, so the scaled size is rounded, while the icon sides
        // above stay fractional. At 1.25 the centre sign is 90 wide and the slider 120.
        EXPECT_EQ(layer->centrePlay()->width(), int(std::lround(72 * c.scale)));
        EXPECT_EQ(layer->volumeSlider()->width(), int(std::lround(96 * c.scale)));
        // The row fits inside the bar, under the seek bar.
        const QRect row = layer->playButton()->parentWidget()->geometry();
        // The two rectangles are compared without mapping, which makes sense as long as the row
        // and the seek bar have the same parent. QRect's bottom() is the last row of pixels
        // inside, so the row may start on that pixel but not above it.
        EXPECT_GE(row.top(), layer->seekBar()->geometry().bottom());
        EXPECT_LE(row.bottom(), c.bar);
        EXPECT_GE(row.height(), layer->playButton()->sizeHint().height());
    }
}

TEST_F(DesktopControlsTest, EachButtonAsksTheScreenForItsOperation)
{
    struct Case {
        const char *name;
        // An accessor rather than a pointer, because every case builds a layer of its own and the
        // button does not exist before that.
        std::function<QAbstractButton *(DesktopControls &)> button;
        bool fullscreen;
        // The exact lines in order: the operation first, then the restart of the auto-hide. An
        // extra or missing request fails the case too.
        QStringList calls;
        QString tooltip;
    };
    const std::vector<Case> cases = {
        {"play",
         [](DesktopControls &c) { return c.playButton(); },
         false,
         {"playPause", "scheduleHide"},
         "Play/pause (Space)"},
        {"back",
         [](DesktopControls &c) { return c.backButton(); },
         false,
         {"seekBy -10 button", "scheduleHide"},
         "Back/forward 10 s (←)"},
        {"forward",
         [](DesktopControls &c) { return c.forwardButton(); },
         false,
         {"seekBy 10 button", "scheduleHide"},
         "Back/forward 10 s (→)"},
        {"mute", [](DesktopControls &c) { return c.muteButton(); }, false, {"toggleMute", "scheduleHide"}, "Mute (M)"},
        {"captions",
         [](DesktopControls &c) { return c.captionsButton(); },
         false,
         {"toggleCaptions", "scheduleHide"},
         "Hide subtitles (C)"},
        {"panel",
         [](DesktopControls &c) { return c.panelButton(); },
         false,
         {"toggleCaptionPanel", "scheduleHide"},
         "Translation panel (T)"},
        {"enter full screen",
         [](DesktopControls &c) { return c.fullscreenButton(); },
         false,
         {"setFullscreen on button", "scheduleHide"},
         "Fullscreen (F)"},
        {"leave full screen",
         [](DesktopControls &c) { return c.fullscreenButton(); },
         true,
         {"setFullscreen off button", "scheduleHide"},
         "Exit fullscreen (Esc)"},
        {"exit in the top row",
         [](DesktopControls &c) { return c.exitButton(); },
         true,
         {"setFullscreen off button", "scheduleHide"},
         "Exit fullscreen (Esc)"},
        // The menus' buttons only open their menus: the auto-hide is left alone.
        {"speed", [](DesktopControls &c) { return c.speedButton(); }, false, {}, "Playback speed"},
        {"more", [](DesktopControls &c) { return c.moreButton(); }, false, {}, "More"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the layer is built, since the full screen button takes both its tooltip and
        // its direction from this state: "on" from a window, "off" from full screen.
        host.full = c.fullscreen;
        auto layer = controls(1280);
        host.take();
        QAbstractButton *button = c.button(*layer);
        // click() does nothing on a disabled button. Without this check such a button would pass
        // the two menu cases, which expect no requests.
        EXPECT_TRUE(button->isEnabled());
        EXPECT_EQ(button->toolTip(), c.tooltip);
        button->click();
        EXPECT_EQ(host.take(), c.calls);
        // The speed and more cases leave a popup open after the click. It is closed here so that
        // it does not hold the input while the next case runs.
        for (QMenu *menu : layer->findChildren<QMenu *>())
            menu->hide();
    }
}

TEST_F(DesktopControlsTest, TheLibraryButtonStaysOutOfFullScreen)
{
    QWidget area;
    area.resize(800, 450);
    // Declared after its parent, so it is destroyed first and takes itself off the parent's list
    // of children. In the other order the parent would delete an object that lives on the stack.
    LibraryButton library(host, &area);
    area.show();
    EXPECT_TRUE(library.isVisible());
    EXPECT_EQ(library.pos(), QPoint(8, 6));
    EXPECT_EQ(library.toolTip(), u"Library (Backspace)"_qs);
    EXPECT_EQ(library.text(), u"Library"_qs);
    library.click();
    EXPECT_EQ(host.take(), QStringList{"backToLibrary button"});
    host.full = true;
    // The button learns of full screen through refresh(), in both directions. Setting the host's
    // field alone does not hide it.
    library.refresh();
    EXPECT_FALSE(library.isVisible());
    host.full = false;
    library.refresh();
    EXPECT_TRUE(library.isVisible());
}

// Over a playing video the pill is painted again with every frame beneath it; its look is drawn
// once per state and blended from then on, and a hover still shows.
TEST_F(DesktopControlsTest, TheLibraryButtonDrawsItsLookOncePerState)
{
    QWidget area;
    area.resize(800, 450);
    LibraryButton library(host, &area);
    area.show();
    QCoreApplication::processEvents();
    // Wherever the display's pointer rests, the test starts with it away from the pill.
    QEvent leave(QEvent::Leave);
    // sendEvent delivers at once, so the picture taken next already shows the pill at rest.
    QCoreApplication::sendEvent(&library, &leave);
    const QImage rest = library.grab().toImage();
    // Read after the first grab, when the resting look must have been drawn. The counts below are
    // compared with this number, not with 1, since showing the area may already have drawn the
    // pill more than once.
    const int draws = library.faceDraws();
    EXPECT_GE(draws, 1);
    for (int frame = 0; frame < 5; ++frame)
        area.repaint();
    // The five repaints above and this grab paint the pill six more times. Identical pixels with
    // an unchanged draw count mean the stored look was used each time.
    EXPECT_EQ(library.grab().toImage(), rest);
    EXPECT_EQ(library.faceDraws(), draws);

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&library, &enter);
    const QImage lit = library.grab().toImage();
    EXPECT_NE(lit, rest);
    // The hover is a second state and costs one draw. After the pointer leaves, the pixels alone
    // are checked, not the count.
    EXPECT_EQ(library.faceDraws(), draws + 1);
    QCoreApplication::sendEvent(&library, &leave);
    EXPECT_EQ(library.grab().toImage(), rest);

    // A longer text makes a wider pill, drawn anew.
    library.setText(QStringLiteral("A much longer library"));
    library.refresh();
    // A new size proves that the stored look was not used again for the new text, whose pill needs
    // more room.
    EXPECT_NE(library.grab().toImage().size(), rest.size());
}

TEST_F(DesktopControlsTest, TheSeekBarAndTheSliderReportToTheScreen)
{
    host.length = 120s;
    host.at = 30s;
    host.vol = 40;
    auto layer = controls(1280);
    // The bar needs its laid-out size before the press position is worked out from its width and
    // height.
    layer->show();
    host.take();
    SeekBar *bar = layer->seekBar();
    const QPoint quarter(bar->width() / 4, bar->height() / 2);
    // The last two button arguments differ in meaning: the button that caused the event, and the
    // buttons held afterwards. A press therefore holds the left button and the release below holds
    // none.
    QMouseEvent press(QEvent::MouseButtonPress, quarter, bar->mapToGlobal(quarter), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, quarter, bar->mapToGlobal(quarter), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &release);
    const QStringList calls = host.take();
    // A fatal check, because the lines below index the list and would read past its end if a call
    // were missing.
    ASSERT_EQ(calls.size(), 4) << calls.join(u" | ").toStdString();
    // A quarter of 120 s is 30 s, or about 30000000 microseconds. Matching just the leading 3
    // leaves room for the rounding of the width and for margins in the bar: 30 s up to just under
    // 40 s passes, 29.9 s does not.
    EXPECT_TRUE(calls[0].startsWith(u"setSeekPreview 3")) << calls[0].toStdString();
    EXPECT_TRUE(calls[1].startsWith(u"userSeek 3") && calls[1].endsWith(u" bar")) << calls[1].toStdString();
    EXPECT_EQ(calls[2], u"scheduleHide"_qs);
    // The preview is cleared last, after the seek. The time text shows the preview while one is
    // set and the position otherwise, so clearing it earlier would bring the old position back
    // before the seek was asked for.
    EXPECT_EQ(calls[3], u"setSeekPreview none"_qs);

    QSlider *slider = layer->volumeSlider();
    EXPECT_EQ(slider->value(), 40);
    EXPECT_EQ(slider->accessibleName(), u"Volume 40%"_qs);
    slider->setValue(65);
    // Setting the slider's value from outside counts as the user's move and is reported, with the
    // auto-hide restarted. That makes the silent refresh below a real distinction.
    EXPECT_EQ(host.take(), (QStringList{"setVolume 65", "scheduleHide"}));
    // The screen's own changes move the slider without echoing back.
    host.vol = 20;
    layer->refresh();
    EXPECT_EQ(slider->value(), 20);
    // If the refresh reported its own change, "setVolume 20" would stand here and the screen would
    // be asked to set the volume it had just announced.
    EXPECT_TRUE(host.take().isEmpty());
}

TEST_F(DesktopControlsTest, StateShowsInThePartsOnRefresh)
{
    auto layer = controls(1280);
    ControlButton *mute = layer->muteButton();

    struct Volume {
        bool muted;
        double volume;
        ControlIcon icon;
        int slider;
    };
    // Silence has two sources. Volume 0 shows the muted sign though mute is off, and mute at
    // volume 40 shows it with the slider at 0. The host keeps its 40, so unmuting can bring the
    // slider back.
    for (const Volume v : {Volume{false, 0, ControlIcon::muted, 0}, Volume{false, 40, ControlIcon::volume, 40},
                           Volume{true, 40, ControlIcon::muted, 0}, Volume{false, 100, ControlIcon::volume, 100}}) {
        SCOPED_TRACE(testing::Message() << v.muted << " " << v.volume);
        host.isMuted = v.muted;
        host.vol = v.volume;
        layer->refresh();
        EXPECT_EQ(mute->icon(), v.icon);
        EXPECT_EQ(layer->volumeSlider()->value(), v.slider);
    }
    EXPECT_EQ(layer->muteButton(), mute); // refreshed in place

    // Time: the preview while one is set, else the position.
    host.length = 3723s;
    host.at = 65s;
    layer->refresh();
    // Each time picks its own form: 65 s reads "01:05" beside a length of 3723 s, which has an
    // hour and reads "1:02:03".
    EXPECT_EQ(layer->timeText()->text(), positionOfDuration(u"01:05"_qs, u"1:02:03"_qs));
    // Both sides divide the same two numbers, so exact equality is expected: 65 / 3723, about
    // 0.0175.
    EXPECT_EQ(layer->seekBar()->playedFraction(), 65.0 / 3723.0);
    // The position is still 65 s, so a text of one hour can come from the preview alone.
    host.preview = 3600s;
    layer->refresh();
    EXPECT_EQ(layer->timeText()->text(), positionOfDuration(u"1:00:00"_qs, u"1:02:03"_qs));

    // Playing: the pause sign, no play sign in the middle; paused: both show play.
    host.isPlaying = true;
    layer->refresh();
    EXPECT_EQ(layer->playButton()->icon(), ControlIcon::pause);
    EXPECT_FALSE(shown(layer->centrePlay(), layer.get()));
    host.isPlaying = false;
    layer->refresh();
    EXPECT_EQ(layer->playButton()->icon(), ControlIcon::play);
    EXPECT_TRUE(shown(layer->centrePlay(), layer.get()));
    // The sign lies over the picture. With this attribute Qt passes the pointer on to what is
    // below, so a click on the sign reaches the video.
    EXPECT_TRUE(layer->centrePlay()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // Captions hidden: the crossed sign and the offer to show them.
    host.hidden = true;
    layer->refresh();
    EXPECT_EQ(layer->captionsButton()->icon(), ControlIcon::captionsOff);
    EXPECT_EQ(layer->captionsButton()->toolTip(), u"Show subtitles (C)"_qs);

    // The panel sign is filled while the panel shows.
    EXPECT_EQ(layer->panelButton()->icon(), ControlIcon::sidePanel);
    host.panel = true;
    layer->refresh();
    EXPECT_EQ(layer->panelButton()->icon(), ControlIcon::sidePanelOpen);

    // Full screen: the exit button and the title in the top row, the exit sign in the bar.
    EXPECT_FALSE(shown(layer->exitButton(), layer.get()));
    EXPECT_FALSE(shown(layer->titleText(), layer.get()));
    host.full = true;
    host.videoTitle = QStringLiteral("A long evening walk through the old town.mp4");
    layer->refresh();
    EXPECT_TRUE(shown(layer->exitButton(), layer.get()));
    EXPECT_TRUE(shown(layer->titleText(), layer.get()));
    // text() keeps the full title and shownText() gives what fits, so cutting a title for a narrow
    // row does not lose it.
    EXPECT_EQ(layer->titleText()->text(), host.videoTitle);
    EXPECT_EQ(layer->fullscreenButton()->icon(), ControlIcon::exitFullscreen);
    // A title too long for its row is cut with an ellipsis.
    layer->resize(420, 300);
    EXPECT_TRUE(layer->titleText()->shownText().endsWith(u'…')) << layer->titleText()->shownText().toStdString();
}

TEST_F(DesktopControlsTest, TheTopRowCarriesTheChipWhileItOffersToTranslate)
{
    // Declared before the layer, so it is destroyed after it. The chip, owned by the layer through
    // its slot, holds a pointer to the model and must not outlive it.
    PlayerStatusModel model;
    model.update([](PlayerStatusState &s) { s.translate = TranslateState::off; });
    auto layer = controls(1280);
    auto *chip = new TranslateChip(&model);
    layer->setTranslateChip(chip);
    // The layer takes the chip into its slot and owns it from then on, so the test does not delete
    // it.
    EXPECT_EQ(chip->parentWidget(), layer->chipSlot());
    struct Case {
        TranslateState translate;
        bool panel;
        bool shown;
    };
    // The chip shows for needLogin and off while the panel is closed. Opening the panel hides it
    // even when translation is off, and the other states tried here hide it without the panel.
    for (const Case c : {Case{TranslateState::needLogin, false, true}, Case{TranslateState::off, false, true},
                         Case{TranslateState::off, true, false}, Case{TranslateState::on, false, false},
                         Case{TranslateState::preparing, false, false}, Case{TranslateState::noAudio, false, false}}) {
        SCOPED_TRACE(int(c.translate));
        // The rule is checked as a plain function first and then through the layer, which has to
        // read both inputs from the host.
        EXPECT_EQ(topRowChipShown(c.translate, c.panel), c.shown);
        host.translate = c.translate;
        host.panel = c.panel;
        layer->refresh();
        EXPECT_EQ(shown(layer->chipSlot(), layer.get()), c.shown);
    }
    // The chip sits beside the more menu, right of the empty start of the row.
    host.translate = TranslateState::off;
    host.panel = false;
    layer->refresh();
    layer->show();
    // Showing the layer leaves layout requests in the queue. They are handled here so that the
    // positions below are final.
    QCoreApplication::processEvents();
    EXPECT_GT(layer->chipSlot()->x(), layer->topRow()->width() / 2);
    EXPECT_LT(layer->chipSlot()->geometry().right(), layer->moreButton()->x());
}

// The chip is laid into the top row after the row was built: Tab still reaches it where it reads,
// after the exit of full screen and before the more menu, not after the full screen button.
TEST_F(DesktopControlsTest, TabReachesTheChipWhereItReads)
{
    PlayerStatusModel model;
    model.update([](PlayerStatusState &s) { s.translate = TranslateState::needLogin; });
    // Full screen puts the exit button into the top row, which gives the chip a neighbour on each
    // side to be ordered between.
    host.full = true;
    host.translate = TranslateState::needLogin;
    auto layer = controls(1280);
    auto *chip = new TranslateChip(&model);
    layer->setTranslateChip(chip);
    layer->refresh();
    layer->show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(chip->isVisible());
    const std::vector<QWidget *> stops = tabStopsUnder(layer.get(), true);
    const std::vector<QWidget *> reading{layer->exitButton(), chip, layer->moreButton(), layer->seekBar()};
    // Guards the range below, which takes the first four stops: the exit button, the chip, the
    // more menu and the seek bar.
    ASSERT_GE(stops.size(), reading.size());
    EXPECT_EQ(std::vector<QWidget *>(stops.begin(), stops.begin() + 4), reading);
    // The full screen button ends the round. A chip added late and left at the end of the focus
    // chain would stand here instead.
    EXPECT_EQ(stops.back(), layer->fullscreenButton());
}

TEST_F(DesktopControlsTest, SpeedMenuReadsAndRecordsTheRate)
{
    struct Rate {
        double rate;
        const char *label;
        const char *option;
    };
    // The two texts format a rate differently. The label keeps at least one decimal, "2.0x", while
    // the recorded option drops trailing zeros, "2".
    for (const Rate r :
         {Rate{0.5, "0.5x", "0.5"}, Rate{0.75, "0.75x", "0.75"}, Rate{1.0, "1.0x", "1"}, Rate{1.25, "1.25x", "1.25"},
          Rate{1.5, "1.5x", "1.5"}, Rate{2.0, "2.0x", "2"}, Rate{3.0, "3.0x", "3"}}) {
        EXPECT_EQ(rateLabel(r.rate), QString::fromLatin1(r.label));
        EXPECT_EQ(speedOption(r.rate), QString::fromLatin1(r.option));
    }

    auto layer = controls(1280);
    SpeedMenuButton *speed = layer->speedButton();
    EXPECT_EQ(speed->text(), u"1.0x"_qs);
    QStringList labels, current;
    for (QAction *action : speed->menu()->actions()) {
        labels << action->text();
        // The entry's vxCurrent property marks the rate in use. Collecting the marked entries into
        // a list also catches two marks at once, or none.
        if (action->property("vxCurrent").toBool())
            current << action->text();
    }
    EXPECT_EQ(labels, (QStringList{"0.5x", "0.75x", "1.0x", "1.25x", "1.5x", "2.0x", "3.0x"}));
    EXPECT_EQ(current, QStringList{"1.0x"});

    host.take();
    // Index 5 is "2.0x" in the list checked above. The event is recorded first and the rate is
    // asked for after it.
    speed->menu()->actions()[5]->trigger();
    EXPECT_EQ(host.take(), (QStringList{"control speed 2", "setChosenRate 2"}));
    speed->menu()->actions()[1]->trigger();
    EXPECT_EQ(host.take(), (QStringList{"control speed 0.75", "setChosenRate 0.75"}));

    // The screen takes the rate; the button and the check follow on refresh.
    host.chosenRate = 0.75;
    layer->refresh();
    // The picks above did not change this text, because the host here takes no rate of its own.
    // The button follows the host's rate, not the last entry picked.
    EXPECT_EQ(speed->text(), u"0.75x"_qs);
    EXPECT_TRUE(speed->menu()->actions()[1]->property("vxCurrent").toBool());
    // The old mark has to go as well, or the menu would show two current rates.
    EXPECT_FALSE(speed->menu()->actions()[2]->property("vxCurrent").toBool());
}

// The highlight of an item spans the controls menu from side to side (inside its border), the
// speed menu's short entries as the more menu's.
TEST_F(DesktopControlsTest, AMenuItemSpansItsMenu)
{
    auto layer = controls(1280);
    for (QMenu *menu : {layer->speedButton()->menu(), layer->moreButton()->menu()}) {
        // popup() returns at once, unlike exec(), and showing the menu gives its entries their
        // geometry.
        menu->popup(QPoint(200, 200));
        ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
        for (QAction *action : menu->actions()) {
            // An entry that is not offered, such as the audio track with no tracks to choose from,
            // takes up no row and has no width to check.
            if (action->isVisible())
                EXPECT_GE(menu->actionGeometry(action).width(), menu->width() - 2) << action->text().toStdString();
        }
        menu->hide();
    }
}

// A change of the UI language reaches the controls at once: every tooltip, accessible name and
// menu entry reads as on controls made in the new language.
TEST_F(DesktopControlsTest, TheControlsFollowAChangeOfTheUiLanguage)
{
    auto layer = controls(1280);
    // The round ends in English, which restores the language the fixture set.
    for (const QString &code : {u"de"_qs, u"zh-CN"_qs, u"en"_qs}) {
        SCOPED_TRACE(code.toStdString());
        setUiLocale(code, code);
        auto fresh = controls(1280);
        // The expected texts come from controls built after the switch, so no translated string is
        // written here and new wording does not break the test.
        const QStringList wanted = test::shownTexts(fresh.get());
        // The wait's result is left unused on purpose of the report: if the time runs out, the
        // comparison below prints both lists of texts instead of a bare false.
        test::waitUntil([&] { return test::shownTexts(layer.get()) == wanted; });
        EXPECT_EQ(test::shownTexts(layer.get()).join(u" | ").toStdString(), wanted.join(u" | ").toStdString());
    }
}

// Where playback stands, then the length, in every direction: digits and the slash take their
// direction from the line, so a right-to-left bar once read "04:00 / 03:03". The marks that keep
// the order take no room and show nothing.
TEST_F(DesktopControlsTest, TheTimeReadsThePositionFirstInEveryDirection)
{
    host.length = 240s;
    host.at = 183s;
    // The same moment for the other view. The bubble's state holds whole seconds, where the host
    // holds durations: 183 s reads "03:03" and 240 s "04:00" in both.
    PlayerStatusState seeking;
    seeking.seekPreview = 183;
    seeking.duration = 240;
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::RightToLeft ? "right to left" : "left to right");
        // The direction belongs to the whole application and is set before the layer is built, so
        // its widgets take it over.
        QGuiApplication::setLayoutDirection(direction);
        auto layer = controls(1280);
        ControlsText *time = layer->timeText();
        ASSERT_EQ(time->layoutDirection(), direction);
        const struct {
            const char *name;
            QString text;
        } rows[] = {{"the bar's time", time->text()}, {"the seek bubble", feedbackBubbleContent(seeking)->text}};
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_TRUE(test::readsInOrder(row.text, {u"03:03"_qs, u"04:00"_qs}, direction)) << row.text.toStdString();
            const QFontMetrics metrics(time->font());
            // The direction marks inside the text must have no width. Equal advances to the plain
            // "03:03 / 04:00" prove that they add no gap.
            EXPECT_EQ(metrics.horizontalAdvance(row.text), metrics.horizontalAdvance(u"03:03 / 04:00"_qs));
        }
    }
    // Later tests in the same process would otherwise lay out their controls from right to left.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST_F(DesktopControlsTest, MoreMenuOffersOnlyWhatCanActOnTheFile)
{
    auto layer = controls(1280);
    EXPECT_EQ(layer->moreButton()->shownValues(), (QStringList{"info", "aspect", "settings"}));
    const std::vector<AudioTrackChoice> one{{"1", "", "eng"}};
    const std::vector<AudioTrackChoice> two{{"1", "Main", "eng"}, {"2", "Commentary", "eng"}};
    const struct {
        const char *name;
        bool playable;
        std::vector<AudioTrackChoice> tracks;
        QStringList shown;
    } rows[] = {
        {"one track", true, one, {"info", "aspect", "settings"}},
        {"a choice of tracks", true, two, {"info", "aspect", "audio", "settings"}},
        // A file that cannot play has no picture to fit and no sound to choose.
        {"a file that cannot play", false, two, {"info", "settings"}},
        {"playable again", true, two, {"info", "aspect", "audio", "settings"}},
    };
    // The rows share one layer and run in this order. The last one shows that entries hidden for a
    // file that cannot play come back, and the track list is set anew for each row.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        host.playable = row.playable;
        host.tracks = row.tracks;
        layer->refresh();
        EXPECT_EQ(layer->moreButton()->shownValues(), row.shown);
    }
    QStringList labels;
    for (QAction *action : layer->moreButton()->menu()->actions())
        labels << action->text();
    // Holds for the state the last row left behind, playable with two tracks, in which all four
    // entries are offered.
    EXPECT_EQ(labels, (QStringList{"File info", "Picture", "Audio track", "Settings"}));

    host.take();
    layer->moreButton()->menu()->actions()[3]->trigger();
    // Settings is recorded as a control event before it opens, in the same order as a pick of a
    // rate.
    EXPECT_EQ(host.take(), (QStringList{"control app_settings", "openSettings"}));
}

TEST_F(DesktopControlsTest, TheMoreSheetAppliesAndRecordsEachPick)
{
    // The option names do not match the enumerators one to one: VideoFit::cover is recorded as
    // "fill" and VideoFit::fill as "stretch". Recording the enumerator's own name would mix the
    // two up.
    EXPECT_EQ(fitOption(VideoFit::contain), u"fit"_qs);
    EXPECT_EQ(fitOption(VideoFit::cover), u"fill"_qs);
    EXPECT_EQ(fitOption(VideoFit::fill), u"stretch"_qs);
    // The label joins title and language and leaves out an empty part. A title of blanks counts as
    // empty, and with no language either the track's id is used: "Track 3".
    EXPECT_EQ(audioTrackLabel({"1", "Main", "eng"}), u"Main · eng"_qs);
    EXPECT_EQ(audioTrackLabel({"2", "", "fra"}), u"fra"_qs);
    EXPECT_EQ(audioTrackLabel({"3", " ", ""}), u"Track 3"_qs);

    Navigator navigator;
    navigator.resize(1280, 720);
    auto *page = new QWidget;
    auto *layer = new DesktopControls(host, page);
    layer->resize(1280, 720);
    navigator.setHome(page);
    navigator.show();
    // These fields are set after the layer was built, and no refresh follows. The sheet has to
    // read the host at the moment it opens.
    host.tracks = {{"1", "Main", "eng"}, {"2", "Commentary", "eng"}};
    host.track = QStringLiteral("2");
    host.pictureFit = VideoFit::cover;

    layer->openMore(PlayerSheetPart::aspect);
    ASSERT_EQ(navigator.modalRoutes().size(), 1u);
    // Asked for one part, the sheet builds that part alone, which is why the other two lists of
    // buttons are empty.
    auto *sheet = navigator.modalRoutes()[0]->findChild<PlayerMoreSheet *>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->rateButtons().empty());
    EXPECT_TRUE(sheet->trackButtons().empty());
    ASSERT_EQ(sheet->fitButtons().size(), 3u);
    QStringList fits;
    // The star marks the checked button, so one comparison covers the names, their order and the
    // current choice.
    for (QPushButton *button : sheet->fitButtons())
        fits << button->text() + (button->isChecked() ? u"*"_qs : QString());
    EXPECT_EQ(fits, (QStringList{"Fit", "Fill (crop)*", "Stretch"}));
    host.take();
    sheet->fitButtons()[2]->click();
    // Stretch is VideoFit::fill, number 2. The event carries the option's name and the request
    // carries the enumerator.
    EXPECT_EQ(host.take(), (QStringList{"control aspect stretch", "setFit 2"}));
    // A pick closes the sheet, though not within the click itself, so the test waits before
    // opening the next one.
    ASSERT_TRUE(test::waitUntil([&] { return navigator.modalRoutes().empty(); }));

    layer->openMore(PlayerSheetPart::audio);
    ASSERT_EQ(navigator.modalRoutes().size(), 1u);
    // Looked up again, because the earlier sheet belonged to the route that has closed.
    sheet = navigator.modalRoutes()[0]->findChild<PlayerMoreSheet *>();
    ASSERT_EQ(sheet->trackButtons().size(), 2u);
    EXPECT_EQ(sheet->trackButtons()[1]->text(), u"Commentary · eng"_qs);
    sheet->trackButtons()[0]->click();
    // Choosing a track writes one line. Unlike the fit and the rate, it has no control event in
    // front.
    EXPECT_EQ(host.take(), QStringList{"chooseAudioTrack 1"});
    ASSERT_TRUE(test::waitUntil([&] { return navigator.modalRoutes().empty(); }));

    // The whole sheet: every part, the current rate selected.
    host.chosenRate = 1.5;
    PlayerMoreSheetOptions all;
    all.rate = 1.5;
    all.tracks = host.tracks;
    // Sends the sheet's rate through the layer, so a pick here has to produce the same two lines
    // as one in the speed menu.
    all.onSpeed = [&](double rate) { layer->applySpeed(rate); };
    EXPECT_EQ(playerMoreSheetTitle(std::nullopt), u"More"_qs);
    openPlayerMoreSheet(navigator, all);
    sheet = navigator.modalRoutes()[0]->findChild<PlayerMoreSheet *>();
    ASSERT_EQ(sheet->rateButtons().size(), 7u);
    // Index 4 of the seven rates is 1.5, the rate given in the options.
    EXPECT_TRUE(sheet->rateButtons()[4]->isChecked());
    EXPECT_EQ(sheet->trackButtons().size(), 2u);
    EXPECT_EQ(sheet->fitButtons().size(), 3u);
    QCoreApplication::processEvents();
    EXPECT_TRUE(navigator.grab().save(kShots + u"/more-sheet.png"_qs));
    sheet->rateButtons()[5]->click();
    EXPECT_EQ(host.take(), (QStringList{"control speed 2", "setChosenRate 2"}));
}

TEST_F(DesktopControlsTest, FileInfoRowsLeaveOutWhatIsNotKnown)
{
    // The values are chosen so that their texts are easy to check: 1536 bytes are 1.5 * 1024, and
    // 3723 s are 1 h 2 min 3 s.
    const FileInfoFacts full{QStringLiteral("/home/user/Videos/trip.mkv"), 1536, 3723s, 1920, 1080};
    struct Case {
        const char *name;
        std::function<void(FileInfoFacts &)> change;
        QStringList labels;
    };
    const std::vector<Case> cases = {
        {"everything known", [](FileInfoFacts &) {}, {"Name", "Location", "Size", "Duration", "Resolution"}},
        {"unreadable size",
         [](FileInfoFacts &f) { f.sizeBytes.reset(); },
         {"Name", "Location", "Duration", "Resolution"}},
        {"bare name",
         [](FileInfoFacts &f) { f.path = QStringLiteral("trip.mkv"); },
         {"Name", "Size", "Duration", "Resolution"}},
        {"no duration yet", [](FileInfoFacts &f) { f.duration = 0s; }, {"Name", "Location", "Size", "Resolution"}},
        {"zero width", [](FileInfoFacts &f) { f.width = 0; }, {"Name", "Location", "Size", "Duration"}},
        {"height unknown", [](FileInfoFacts &f) { f.height.reset(); }, {"Name", "Location", "Size", "Duration"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy of the full facts, so the changes do not add up from one
        // case to the next.
        FileInfoFacts facts = full;
        c.change(facts);
        QStringList labels;
        for (const FileInfoRow &row : fileInfoRows(facts))
            labels << row.label;
        // A missing fact removes its row instead of leaving an empty value. Zero counts as missing
        // for the duration and the width, a path without a directory has no location, and one
        // unknown side is enough to drop the resolution.
        EXPECT_EQ(labels, c.labels);
    }
    const std::vector<FileInfoRow> rows = fileInfoRows(full);
    EXPECT_EQ(rows[0].value, u"trip.mkv"_qs);
    EXPECT_EQ(rows[1].value, u"/home/user/Videos"_qs);
    EXPECT_EQ(rows[2].value, u"1.5 KB"_qs);
    EXPECT_EQ(rows[3].value, u"1:02:03"_qs);
    EXPECT_EQ(rows[4].value, u"1920 × 1080"_qs);
}

TEST_F(DesktopControlsTest, FileInfoWaitsForTheSizeAndShowsTheSheet)
{
    Navigator navigator;
    navigator.resize(1280, 720);
    auto *page = new QWidget;
    // The page owns the layer. The test deletes it early at the end, and the QPointer then turns
    // null instead of dangling.
    QPointer<DesktopControls> layer = new DesktopControls(host, page);
    layer->resize(1280, 720);
    navigator.setHome(page);
    navigator.show();
    host.path = QStringLiteral("/media/share/Holiday films/2023 - a very long name of a trip to the seaside.mkv");
    host.length = 754s;
    host.width = 1280;
    host.height = 720;

    // The size cannot be read: the sheet shows without its row.
    Completer<std::optional<int64_t>> size;
    // The completer lets the test decide when the size arrives, so it can look at the time in
    // between.
    layer->setSizeLookup([future = size.future()](QString) -> QCoro::Task<std::optional<int64_t>> {
        // The inner lambda is the coroutine, and it takes the future as a parameter because
        // parameters are copied into the coroutine's frame. A captured future would be gone after
        // the first suspension, since the lambda object is a temporary.
        return [](CompleterFuture<std::optional<int64_t>> f) -> QCoro::Task<std::optional<int64_t>> {
            co_return co_await f;
        }(future);
    });
    host.take();
    layer->moreButton()->menu()->actions()[0]->trigger();
    // The event is recorded when the entry is picked, before the size is known.
    EXPECT_EQ(host.take(), QStringList{"control file_info"});
    EXPECT_TRUE(navigator.modalRoutes().empty()); // still reading the size
    size.complete(std::nullopt);
    // Completing the size need not resume the waiting code within the call, so the test waits for
    // the sheet.
    ASSERT_TRUE(test::waitUntil([&] { return navigator.modalRoutes().size() == 1; }));
    ModalRoute *route = navigator.modalRoutes()[0];
    ASSERT_NE(route->findChild<FileInfoSheet *>(), nullptr);
    QStringList values;
    for (QTextEdit *value : route->findChildren<QTextEdit *>(QStringLiteral("vxFileInfoValue"))) {
        values << value->toPlainText();
        EXPECT_TRUE(value->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
    // Four values for five possible rows: the unreadable size has none. The length of 754 s reads
    // "12:34", and the long name is kept whole.
    EXPECT_EQ(values,
              (QStringList{"2023 - a very long name of a trip to the seaside.mkv", "/media/share/Holiday films",
                           "12:34", "1280 × 720"}));
    QCoreApplication::processEvents();
    EXPECT_TRUE(navigator.grab().save(kShots + u"/file-info.png"_qs));
    route->close();
    ASSERT_TRUE(test::waitUntil([&] { return navigator.modalRoutes().empty(); }));

    // The screen closes while the size is read: no sheet.
    Completer<std::optional<int64_t>> late;
    layer->setSizeLookup([future = late.future()](QString) -> QCoro::Task<std::optional<int64_t>> {
        return [](CompleterFuture<std::optional<int64_t>> f) -> QCoro::Task<std::optional<int64_t>> {
            co_return co_await f;
        }(future);
    });
    // Runs up to the wait for the size and returns. The layer is then deleted while that lookup is
    // still open, and the size arrives after it is gone.
    layer->showFileInfo();
    delete layer.data();
    late.complete(int64_t(4096));
    QCoreApplication::processEvents();
    // A sheet that must not appear cannot be waited for. Two rounds of events give the resumed
    // code, and anything it posts in turn, a chance to run before the check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(navigator.modalRoutes().empty());
}

TEST_F(DesktopControlsTest, HiddenControlsLetClicksThrough)
{
    QWidget area;
    area.resize(800, 450);
    // Created before the fade, so it lies beneath it. Qt stacks later children on top, and
    // childAt() finds the topmost one that takes the mouse.
    auto *below = new QWidget(&area);
    below->setGeometry(area.rect());
    auto *layer = new DesktopControls(host);
    auto *fade = new ControlsFade(layer, &area);
    fade->setGeometry(area.rect());
    area.show();
    QCoreApplication::processEvents();
    // The fade was given a size and the layer was not, so this shows that the fade keeps the layer
    // as large as itself.
    EXPECT_EQ(layer->geometry(), area.rect());

    const QPoint onPlay = layer->playButton()->mapTo(&area, layer->playButton()->rect().center());
    EXPECT_EQ(area.childAt(onPlay), layer->playButton());
    EXPECT_DOUBLE_EQ(fade->opacity(), 1.0);

    fade->setShown(false);
    // Checked before the animation has run: clicks pass through from the moment of hiding, not
    // from full transparency.
    EXPECT_EQ(area.childAt(onPlay), below);
    ASSERT_TRUE(test::waitUntil([&] { return fade->opacity() == 0.0; }));
    // Still in the tree, only transparent.
    EXPECT_TRUE(layer->isVisible());
    // The fade works through opacity, not by hiding widgets, so the click-through above cannot
    // come from an invisible button.
    EXPECT_TRUE(layer->playButton()->isVisible());

    fade->setShown(true);
    // The way back is just as immediate. The button takes clicks again while it is still fading
    // in.
    EXPECT_EQ(area.childAt(onPlay), layer->playButton());
    ASSERT_TRUE(test::waitUntil([&] { return fade->opacity() == 1.0; }));

    // A click on the empty bar stays in the bar; one in the middle reaches what lies below.
    struct Probe : QObject {
        int presses = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // Counts the presses that reach the area. Qt hands a mouse press that a widget ignores
            // on to its parent, so a press counted here was taken by nothing on the way up.
            presses += event->type() == QEvent::MouseButtonPress;
            return false;
        }
    } probe;
    area.installEventFilter(&probe);
    auto click = [&](QPoint at) {
        // sendEvent does no hit test of its own, so the target is looked up first and the position
        // is mapped into its coordinates.
        QWidget *target = area.childAt(at);
        const QPoint local = target->mapFrom(&area, at);
        QMouseEvent press(QEvent::MouseButtonPress, local, target->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    };
    click(QPoint(400, 200)); // the middle, over the picture
    EXPECT_EQ(probe.presses, 1);
    const QRect bar = layer->bottomBar()->geometry();
    const QPoint time = layer->timeText()->mapTo(&area, QPoint(layer->timeText()->width() + 40, 5));
    // Makes sure that the spot 40 pixels right of the time text really is inside the bar.
    // Otherwise the unchanged count below could have another cause.
    ASSERT_TRUE(bar.contains(time));
    click(time); // the bar, between the time and the right-hand buttons
    EXPECT_EQ(probe.presses, 1);
}

// What the video layer asks of the screen: only its taps matter here.
class TapCounter final : public VideoLayerHost {
public:
    std::chrono::microseconds position() const override { return {}; }
    // A length of an hour stands for an ordinary file, so the layer is not tested with an empty
    // timeline.
    std::chrono::microseconds duration() const override { return std::chrono::hours(1); }
    double rate() const override { return 1; }
    void setRate(double) override {}
    void userSeek(std::chrono::microseconds, const QString &) override {}
    void control(const QString &, const QString &) override {}
    void flash(const QString &) override {}
    void tap(QPointF) override { ++taps; }
    void backToLibrary() override {}
    void setFit(VideoFit) override {}
    void seekPreview(std::optional<std::chrono::microseconds>) override {}
    int taps = 0;
};

TEST_F(DesktopControlsTest, InTheVideoLayerClicksGoWhereTheUserAims)
{
    // Declared first, so the directory is still there when the settings and their store go away.
    QTemporaryDir dir;
    AppSettings settings{PreferencesStore::open(dir.filePath(u"settings.json"_qs)), [] { return QStringList{}; }};
    TapCounter picture;
    VideoLayer video(settings, picture);
    video.setVideoView(new TestPicture);
    auto *layer = new DesktopControls(host);
    auto *fade = new ControlsFade(layer);
    video.setControlsLayer(fade);
    auto *library = new LibraryButton(host);
    video.setLibraryButton(library);
    library->refresh();
    video.resize(960, 540);
    video.show();
    QCoreApplication::processEvents();
    // The clicks below are given in the video layer's coordinates, and the bar's place follows
    // from the layer's height. Both need the controls to fill the video exactly.
    ASSERT_EQ(layer->size(), video.size());

    // Through the window, as the window system delivers them: the widget under the pointer
    // takes the press and the release follows it.
    auto click = [&](QPoint at) {
        // The native window exists once the widget has been shown. Events sent to it go through
        // Qt's own choice of the widget under the pointer, including the pass-through of
        // transparent ones, which sending to a widget directly would skip.
        QWindow *window = video.window()->windowHandle();
        const QPointF local = video.mapTo(video.window(), at);
        const QPointF global = video.mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(window, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(window, &release);
    };
    auto centreOf = [&](QWidget *w) { return w->mapTo(&video, w->rect().center()); };
    host.take();

    click(centreOf(layer->playButton()));
    EXPECT_EQ(host.take(), (QStringList{"playPause", "scheduleHide"}));
    EXPECT_EQ(picture.taps, 0);

    // The play sign in the middle and the empty top row belong to the picture.
    click(centreOf(layer->centrePlay()));
    // (480, 30) is the middle of the top row, away from the more button at its right end. With the
    // click on the centre sign this makes two taps.
    click(QPoint(480, 30));
    EXPECT_EQ(picture.taps, 2);
    EXPECT_TRUE(host.take().isEmpty());

    // The bar's empty stretch does nothing.
    click(QPoint(480, 540 - 20));
    EXPECT_EQ(picture.taps, 2);

    click(centreOf(library));
    EXPECT_EQ(host.take(), QStringList{"backToLibrary button"});

    // Hidden controls: the same spot on the bar is the picture's; the library pill stays.
    fade->setShown(false);
    click(centreOf(layer->playButton()));
    // The click comes straight after hiding, with no wait for the fade. It lands on the picture as
    // the third tap, and the play button asks for nothing.
    EXPECT_EQ(picture.taps, 3);
    EXPECT_TRUE(host.take().isEmpty());
    click(centreOf(library));
    // The pill was given to the video layer separately, not to the fade, so hiding the controls
    // takes neither its look nor its clicks.
    EXPECT_EQ(host.take(), QStringList{"backToLibrary button"});
}

// Renders the layer over the test picture, as the video area shows it, for a look.
class ControlsRender : public DesktopControlsTest {
protected:
    // Builds the whole stack anew from the host's current fields, so a test sets the host first
    // and then renders. The extra step runs after the refresh and before the area is shown, and
    // can change the finished controls.
    QImage render(int width, int height, const std::function<void(DesktopControls &, QWidget &)> &extra = {})
    {
        TestPicture area;
        area.resize(width, height);
        auto *layer = new DesktopControls(host);
        auto *fade = new ControlsFade(layer, &area);
        fade->setGeometry(area.rect());
        auto *library = new LibraryButton(host, &area);
        PlayerStatusModel model;
        // The chip reads its state from this model and the layer reads its own from the host. Both
        // get the same value, so the chip's content fits the decision to show it.
        model.update([&](PlayerStatusState &s) { s.translate = host.translate; });
        layer->setTranslateChip(new TranslateChip(&model));
        layer->refresh();
        library->refresh();
        if (extra)
            extra(*layer, area);
        area.show();
        QCoreApplication::processEvents();
        // grab() paints the area with all its child widgets, so the picture, the controls and the
        // pill come out in one image. Menus are windows of their own and do not appear in it.
        return area.grab().toImage();
    }
};

TEST_F(ControlsRender, WindowedAndFullScreen)
{
    host.length = 1h + 2min + 3s;
    host.at = 14min + 7s;
    host.vol = 70;
    host.translate = TranslateState::off;
    host.marks = {{0, 600, true}, {600, 900, false}};
    QImage windowed = render(1280, 720);
    // Hidden: the picture and the library pill only.
    QImage hidden = render(1280, 720, [](DesktopControls &layer, QWidget &) {
        // The cast relies on the fade being the layer's direct parent, as render() sets it up.
        auto *fade = static_cast<ControlsFade *>(layer.parentWidget());
        fade->setShown(false);
        // A failed ASSERT returns from this lambda alone, and the render then goes on. The wait
        // lets the fade finish, so the image is not taken halfway.
        ASSERT_TRUE(test::waitUntil([&] { return fade->opacity() == 0.0; }));
    });
    EXPECT_TRUE(hidden.save(kShots + u"/windowed-1280x720-hidden.png"_qs));
    // Both images have the same picture below, so a different pixel in the bar's area comes from
    // the controls. The bar covers the lowest 92 rows, from 628 on.
    EXPECT_NE(hidden.pixel(640, 700), windowed.pixel(640, 700));
    EXPECT_EQ(windowed.size(), QSize(1280, 720));
    EXPECT_TRUE(windowed.save(kShots + u"/windowed-1280x720-paused.png"_qs));
    // The bottom edge is shaded darker than the clear middle of the same picture.
    const QRgb middle = windowed.pixel(40, 360);
    const QRgb bottomEdge = windowed.pixel(40, 715);
    EXPECT_LT(qGray(bottomEdge), qGray(middle));

    host.full = true;
    host.isPlaying = true;
    host.hidden = true;
    host.translate = TranslateState::needLogin;
    host.videoTitle = QStringLiteral("2023 - a very long name of a trip to the seaside.mkv");
    // Full screen at a width of 1920 is where the parts grow, so this image shows them at scale
    // 1.25 with the bar 115 pixels high.
    QImage full = render(1920, 1080);
    EXPECT_TRUE(full.save(kShots + u"/fullscreen-1920x1080-playing.png"_qs));

    host.full = false;
    host.isPlaying = false;
    host.hidden = false;
    host.isMuted = true;
    host.translate = TranslateState::on;
    host.panel = true;
    // The two sizes show the narrow layouts: 640 keeps the seek buttons and drops the volume
    // slider, and 540 drops both.
    EXPECT_TRUE(render(640, 360).save(kShots + u"/narrow-640x360.png"_qs));
    EXPECT_TRUE(render(540, 304).save(kShots + u"/narrowest-540x304.png"_qs));

    // The product's own language, with the menus open.
    setUiLocale(QStringLiteral("zh-CN"), QStringLiteral("zh-CN"));
    host.isMuted = false;
    host.panel = false;
    host.translate = TranslateState::off;
    // Two tracks on a file that can play bring the audio entry into the more menu, which is
    // grabbed below.
    host.tracks = {{"1", "Main", "eng"}, {"2", "Commentary", "eng"}};
    QImage chinese = render(1280, 720, [](DesktopControls &layer, QWidget &) {
        layer.speedButton()->menu()->adjustSize();
        layer.moreButton()->menu()->adjustSize();
    });
    EXPECT_TRUE(chinese.save(kShots + u"/windowed-1280x720-zh.png"_qs));
    {
        // The menus are grabbed one by one from a layer of their own, since a grab of the area
        // leaves them out.
        auto layer = controls(1280, 720);
        // The menu has not been popped up, so it is given its size by hand before the grab.
        layer->speedButton()->menu()->adjustSize();
        EXPECT_TRUE(layer->speedButton()->menu()->grab().save(kShots + u"/speed-menu.png"_qs));
        layer->moreButton()->menu()->adjustSize();
        EXPECT_TRUE(layer->moreButton()->menu()->grab().save(kShots + u"/more-menu-zh.png"_qs));
        // Items are 48 pixels high.
        QMenu *menu = layer->speedButton()->menu();
        EXPECT_EQ(menu->actionGeometry(menu->actions()[0]).height(), kMenuItemHeight);
    }
    // The language is shared by the whole process, so the test puts English back for what runs
    // after it.
    setUiLocale(QStringLiteral("en"), QStringLiteral("en"));
}

} // namespace
} // namespace vx
