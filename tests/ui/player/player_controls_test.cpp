// The player screen with its controls layer, on generated media (software picture, offscreen)
// with a fake clock for the auto-hide and a fake window for full screen: the layers in the video
// area, the bar's buttons reaching the screen without taking the keyboard, the chosen rate and
// the picture's fit on the player, the auto-hide with the mouse bringing the controls back and
// the cursor and the captions following them, the chip that floats while they are hidden, and
// the audio-track item of the more menu.
#include "src/ui/player/control_icons.h"
#include "src/ui/player/controls_fade.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/library_button.h"
#include "src/ui/player/more_menu.h"
#include "src/ui/player/playback_failure_views.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/player_layout_part.h"
#include "src/ui/player/player_status_line.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/translate_chip.h"
#include "tests/ui/player/player_view_support.h"

#include "player/view/video_view.h"

#include <QApplication>
#include <QMouseEvent>
#include <QToolButton>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::closeScreen;
using test::fixturePath;
using test::ScreenRig;
using test::waitUntil;

// A screen on a fixture, opened and playing, with the rig's fake clock and window.
struct ControlsScreen {
    test::FakeClock clock;
    test::FakeDesktopWindow window;
    ScreenRig rig;
    std::unique_ptr<PlayerView> view;

    explicit ControlsScreen(bool signedIn, const char *file = "speech.mp4")
    {
        rig.clock = &clock;
        rig.window = &window;
        if (signedIn) {
            rig.auth.signIn();
            rig.settings.setTargetLanguage(QStringLiteral("ja"));
        }
        PlayerViewOptions options;
        options.softwareVideo = true;
        options.audioOutput = QStringLiteral("null");
        view = std::make_unique<PlayerView>(rig.services(),
                                            PlaybackSource::localFile(fixturePath(QString::fromLatin1(file))), options);
        view->resize(960, 540);
        view->show();
    }
    ~ControlsScreen()
    {
        if (view)
            closeScreen(view);
    }
    bool opened()
    {
        return waitUntil([&] { return view->context().playbackFacts().openFinished && view->context().playing(); });
    }
    int count(const QString &control) const
    {
        return int(std::count(rig.reports.controls.begin(), rig.reports.controls.end(), control));
    }
};

void click(QWidget *widget)
{
    const QPointF at = QRectF(widget->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

void moveOver(QWidget *widget, Qt::MouseButtons buttons = Qt::NoButton)
{
    const QPointF at(10, 10);
    QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

double propertyNumber(PlayerView &view, const char *name)
{
    return test::runTask(view.playback().player()->getPropertyStringAsync(QString::fromLatin1(name))).toDouble();
}

QString propertyText(PlayerView &view, const char *name)
{
    return test::runTask(view.playback().player()->getPropertyStringAsync(QString::fromLatin1(name)));
}

TEST(PlayerControls, TheLayersSitInTheVideoAreaAndTheBarsButtonsReachTheScreen)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ControlsScreen screen(true);
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    ASSERT_EQ(view.translation().state(), TranslateState::on);
    VideoLayer *layer = view.videoLayer();
    DesktopControls *controls = view.controlsPart().controls();

    // The controls fade over the whole picture; the library button stays beside them.
    ASSERT_TRUE(view.controlsPart().fade());
    EXPECT_EQ(view.controlsPart().fade()->parentWidget(), layer);
    EXPECT_EQ(view.controlsPart().fade()->geometry(), layer->rect());
    EXPECT_EQ(controls->parentWidget(), view.controlsPart().fade());
    ASSERT_TRUE(view.controlsPart().libraryButton());
    EXPECT_EQ(view.controlsPart().libraryButton()->parentWidget(), layer);
    EXPECT_TRUE(view.controlsPart().libraryButton()->isVisibleTo(&view));
    EXPECT_EQ(view.controlsPart().libraryButton()->pos(), QPoint(kLibraryButtonLeft, kLibraryButtonTop));
    // The picture takes the page's height and its width beside the docked caption panel.
    EXPECT_EQ(layer->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(layer->width(), view.width() - kPanelWidth);
    EXPECT_EQ(layer->height(), view.height());

    // The bar's seek bar is the one the screen feeds with its windows.
    ASSERT_EQ(view.controlsPart().seekBar(), controls->seekBar());
    const std::shared_ptr<TranslationSession> session = view.context().translationFacts().session;
    ASSERT_TRUE(session);
    const WindowViewPtr window = session->openWindow(0, true);
    session->runEnded();
    session->setPhase(*window, WindowPhase::ready);
    ASSERT_TRUE(waitUntil([&] { return !view.controlsPart().seekBar()->spans().empty(); }));
    EXPECT_TRUE(view.controlsPart().seekBar()->spans().front().ready);
    // The time reads the player's position over its duration.
    EXPECT_TRUE(controls->timeText()->text().contains(u" / 01:35"_qs)) << controls->timeText()->text().toStdString();

    // Mute from the bar mutes the player, and its sign follows.
    click(controls->muteButton());
    EXPECT_TRUE(view.controlsPart().muted());
    EXPECT_TRUE(waitUntil([&] { return propertyNumber(view, "volume") == 0; }));
    EXPECT_EQ(controls->muteButton()->icon(), ControlIcon::muted);

    // The full-screen button switches once; the library button leaves with it and the top row's
    // exit button brings the window back, counted as one exit.
    click(controls->fullscreenButton());
    ASSERT_TRUE(waitUntil([&] { return view.context().look().fullscreen; }));
    EXPECT_EQ(screen.window.calls, (QStringList{u"normal"_qs, u"fullscreen"_qs}));
    EXPECT_FALSE(view.controlsPart().libraryButton()->isVisibleTo(&view));
    EXPECT_TRUE(controls->exitButton()->isVisibleTo(&view));
    EXPECT_EQ(controls->fullscreenButton()->icon(), ControlIcon::exitFullscreen);
    // The status line stands in the caption panel, which full screen does not show: the picture
    // takes the whole screen and the overlay tells the caption status.
    EXPECT_FALSE(view.status().line()->isVisibleTo(&view));
    EXPECT_EQ(layer->height(), view.height());
    EXPECT_EQ(layer->captions().input().status, captionStatusOf(view.context().status()->state()));
    click(controls->exitButton());
    ASSERT_TRUE(waitUntil([&] { return !view.context().look().fullscreen; }));
    EXPECT_EQ(screen.count(u"fullscreen_exit"_qs), 1);
    EXPECT_TRUE(view.controlsPart().libraryButton()->isVisibleTo(&view));
    EXPECT_TRUE(view.status().line()->isVisibleTo(&view));
    EXPECT_FALSE(layer->captions().input().status);

    // A click in the video area gives nothing the keyboard, so Space and the arrows stay the
    // screen's whatever the user clicked there; Tab alone reaches the bar's controls.
    for (QWidget *widget : layer->findChildren<QWidget *>()) {
        EXPECT_FALSE(widget->focusPolicy() & Qt::ClickFocus) << widget->metaObject()->className();
    }

    // The library button goes back, counted with its via.
    click(view.controlsPart().libraryButton());
    EXPECT_EQ(screen.rig.reports.controls.back(), u"back_to_library button"_qs);
}

TEST(PlayerControls, ASeekKeepsTheBarAtItsTargetAndTheBackButtonGoesBackFromTheBar)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ControlsScreen screen(false);
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    DesktopControls *controls = view.controlsPart().controls();

    // Until the player reports from the target, the bar and the time show the target, not the
    // position the seek started from.
    ASSERT_LT(view.context().position(), 10);
    // The position the time shows, without the marks that keep it first in every direction.
    const auto shownPosition = [controls] {
        return controls->timeText()->text().section(u" / "_qs, 0, 0).remove(QChar(0x2066));
    };
    view.controlsPart().seekBy(40, u"key"_qs);
    controls->refresh();
    EXPECT_TRUE(shownPosition().startsWith(u"00:4"_qs)) << controls->timeText()->text().toStdString();
    ASSERT_TRUE(waitUntil([&] { return view.context().position() >= 40; }));
    controls->refresh();
    EXPECT_TRUE(shownPosition().startsWith(u"00:4"_qs)) << controls->timeText()->text().toStdString();

    // The mouse's back button over a button of the bar goes back once, as over the picture.
    QWidget *button = controls->muteButton();
    const QPointF at = QRectF(button->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, button->mapToGlobal(at), Qt::BackButton, Qt::BackButton,
                      Qt::NoModifier);
    QApplication::sendEvent(button, &press);
    EXPECT_EQ(screen.count(u"back_to_library mouse"_qs), 1);
    EXPECT_FALSE(view.controlsPart().muted());
}

TEST(PlayerControls, TheBannersCloseButtonTakesThePointerOverTheShownControls)
{
    ScreenRig rig;
    const QString path = rig.dir.filePath(u"notes.txt"_qs);
    test::writeFileBytes(path, "These are just some notes.\n");
    auto view = rig.open(path, false);
    view->resize(960, 540);
    ASSERT_TRUE(waitUntil([&] { return view->context().failures()->banner().has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(view->context().look().controlsVisible);
    auto *banner = view->videoLayer()->findChild<FailureBanner *>();
    ASSERT_TRUE(banner);
    QToolButton *close = banner->closeButton();
    ASSERT_TRUE(waitUntil([&] { return close->isVisibleTo(view.get()); }));

    // The pointer finds the close button where it is, and the controls and the picture elsewhere.
    EXPECT_EQ(view->childAt(close->mapTo(view.get(), close->rect().center())), close);
    // Over a file that cannot play the panel's button is what the bar still offers.
    EXPECT_FALSE(view->controlsPart().seekBar()->isVisibleTo(view.get()));
    QWidget *panelButton = view->controlsPart().controls()->panelButton();
    EXPECT_EQ(view->childAt(panelButton->mapTo(view.get(), panelButton->rect().center())), panelButton);
    QWidget *middle = view->childAt(view->videoLayer()->rect().center() + QPoint(0, 60));
    EXPECT_TRUE(middle == view->controlsPart().controls() || middle == view->videoLayer())
        << middle->metaObject()->className();

    click(close);
    EXPECT_TRUE(waitUntil([&] { return !view->context().failures()->banner(); }));
    // Without a banner its slot takes the pointer nowhere.
    EXPECT_EQ(view->childAt(close->mapTo(view.get(), close->rect().center())), view->controlsPart().controls());
    closeScreen(view);
}

TEST(PlayerControls, TheChosenRateAndThePicturesFitGoToThePlayer)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ControlsScreen screen(false);
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    DesktopControls *controls = view.controlsPart().controls();

    EXPECT_EQ(view.controlsPart().rate(), 1.0);
    controls->applySpeed(2.0);
    EXPECT_EQ(view.controlsPart().rate(), 2.0);
    EXPECT_TRUE(waitUntil([&] { return propertyNumber(view, "speed") == 2.0; }));
    EXPECT_EQ(screen.rig.reports.controls.back(), u"speed 2"_qs);

    // A hold for double speed gives the player's rate back and leaves the chosen one alone.
    controls->applySpeed(0.75);
    ASSERT_TRUE(waitUntil([&] { return propertyNumber(view, "speed") == 0.75; }));
    VideoLayer *layer = view.videoLayer();
    layer->pointer(VideoLayer::PointerPhase::down, -1, QPointF(300, 200), true);
    ASSERT_TRUE(waitUntil([&] { return propertyNumber(view, "speed") == kHoldRate; }, std::chrono::seconds(5)));
    EXPECT_EQ(view.controlsPart().rate(), 0.75);
    layer->pointer(VideoLayer::PointerPhase::up, -1, QPointF(300, 200), true);
    EXPECT_TRUE(waitUntil([&] { return propertyNumber(view, "speed") == 0.75; }));

    struct Row {
        VideoFit fit;
        const char *option;
        const char *keepaspect;
        double panscan;
    };
    const Row rows[] = {
        {VideoFit::cover, "aspect fill", "yes", 1.0},
        {VideoFit::fill, "aspect stretch", "no", 0.0},
        {VideoFit::contain, "aspect fit", "yes", 0.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.option);
        controls->applyFit(row.fit);
        EXPECT_EQ(view.controlsPart().fit(), row.fit);
        EXPECT_EQ(screen.rig.reports.controls.back(), QString::fromLatin1(row.option));
        EXPECT_TRUE(waitUntil([&] {
            return propertyText(view, "keepaspect") == QLatin1String(row.keepaspect)
                && propertyNumber(view, "panscan") == row.panscan;
        }));
    }
}

TEST(PlayerControls, HiddenWhilePlayingAndBroughtBackByTheMouseWithTheCursorAndTheCaptions)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ControlsScreen screen(false);
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    VideoLayer *layer = view.videoLayer();
    const SubtitleView &captions = layer->captions();
    const double bar = view.controlsPart().controls()->barHeight();
    EXPECT_EQ(bar, kDesktopBarHeight);
    const auto shown = [&](bool visible) {
        EXPECT_EQ(view.context().look().controlsVisible, visible);
        EXPECT_EQ(view.controlsPart().fade()->shown(), visible);
        // The cursor goes with the controls over the picture.
        EXPECT_EQ(layer->cursor().shape() == Qt::BlankCursor, !visible);
        // The captions keep clear of the bar only while it shows.
        EXPECT_EQ(captions.input().bottomInset, visible ? bar : 0);
        EXPECT_EQ(view.context().status()->state().controlsVisible, visible);
    };
    shown(true);

    // The end of the open started the auto-hide; the controls go once it runs out while playing.
    screen.clock.advance(4000);
    shown(false);

    // A move over anything in the video area brings them back and starts the time again.
    moveOver(view.videoView());
    shown(true);
    screen.clock.advance(3999);
    EXPECT_TRUE(view.context().look().controlsVisible);
    moveOver(view.controlsPart().controls()->bottomBar());
    screen.clock.advance(3999);
    EXPECT_TRUE(view.context().look().controlsVisible);
    screen.clock.advance(1);
    shown(false);

    // A drag is no hover, and the status line's strip is not the video area.
    moveOver(layer, Qt::LeftButton);
    moveOver(view.status().line());
    EXPECT_FALSE(view.context().look().controlsVisible);

    // A move over the picture itself.
    moveOver(layer);
    EXPECT_TRUE(view.context().look().controlsVisible);

    // Paused, they stay.
    view.controlsPart().togglePlay();
    ASSERT_TRUE(waitUntil([&] { return !view.context().playing(); }));
    screen.clock.advance(10000);
    EXPECT_TRUE(view.context().look().controlsVisible);
}

TEST(PlayerControls, TheChipFloatsOnlyWhileTheControlsAreHiddenAndTheWindowIsUnsettled)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ControlsScreen screen(true);
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    ASSERT_EQ(view.translation().state(), TranslateState::on);
    // The chip speaks only while the caption panel is not shown.
    view.layoutPart().toggleDesktopPanel();
    ASSERT_FALSE(view.layoutPart().panelShown());
    const std::shared_ptr<TranslationSession> session = view.context().translationFacts().session;
    ASSERT_TRUE(session);
    const WindowViewPtr window = session->openWindow(session->currentWindow(), true);
    session->setPhase(*window, WindowPhase::extracting);
    const TranslateChip *chip = view.controlsPart().floatingChip();
    VideoLayer *layer = view.videoLayer();
    const auto floating = [&] {
        QCoreApplication::processEvents();
        return chip->isVisibleTo(&view);
    };

    // While the controls show, the top row speaks for translation.
    EXPECT_FALSE(floating());
    view.controlsPart().toggleControls();
    ASSERT_FALSE(view.context().look().controlsVisible);
    EXPECT_TRUE(floating());
    // In the picture's top right corner.
    const QRect at(chip->mapTo(layer, QPoint(0, 0)), chip->size());
    EXPECT_EQ(at.top(), 12);
    EXPECT_EQ(layer->width() - 1 - at.right(), 16);
    EXPECT_EQ(chip->content()->text, UiText::chip(WindowPhase::extracting));

    // Once the window is ready, the captions speak for themselves.
    session->runEnded();
    session->setPhase(*window, WindowPhase::ready);
    EXPECT_TRUE(waitUntil([&] { return !floating(); }));
    session->setPhase(*window, WindowPhase::failed);
    EXPECT_TRUE(waitUntil([&] { return floating(); }));
    view.controlsPart().toggleControls();
    EXPECT_FALSE(floating());
}

TEST(PlayerControls, SignedOutTheTopRowOffersSignInAndNothingFloats)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ControlsScreen screen(false);
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    ASSERT_EQ(view.translation().state(), TranslateState::needLogin);
    // The docked panel offers sign-in in its status card; closed, the top row offers it.
    view.layoutPart().toggleDesktopPanel();
    ASSERT_FALSE(view.layoutPart().panelShown());
    QWidget *slot = view.controlsPart().controls()->chipSlot();
    auto *topChip = slot->findChild<TranslateChip *>();
    ASSERT_TRUE(topChip);
    EXPECT_TRUE(topChip->isVisibleTo(&view));
    ASSERT_TRUE(topChip->content());
    EXPECT_EQ(topChip->content()->tap, StatusAction::login);
    view.controlsPart().toggleControls();
    EXPECT_FALSE(view.controlsPart().floatingChip()->isVisibleTo(&view));
}

TEST(PlayerControls, TheMoreMenuOffersAudioTracksOnlyWithMoreThanOne)
{
    struct Row {
        const char *file;
        bool audioItem;
    };
    for (const Row &row : {Row{"speech.mp4", false}, Row{"twoaudio.mkv", true}}) {
        SCOPED_TRACE(row.file);
        VX_REQUIRE_FIXTURE("twoaudio.mkv");
        ControlsScreen screen(false, row.file);
        PlayerView &view = *screen.view;
        ASSERT_TRUE(screen.opened());
        MoreMenuButton *more = view.controlsPart().controls()->moreButton();
        EXPECT_TRUE(waitUntil([&] { return more->shownValues().contains(u"audio"_qs) == row.audioItem; }));
        EXPECT_EQ(more->shownValues().contains(u"audio"_qs), row.audioItem);
    }
}

} // namespace
} // namespace vx
