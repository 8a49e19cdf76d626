// The player screen driven from the keyboard and the mouse, on generated media (software picture,
// offscreen) with a fake clock for the flash, click and hide delays and a fake window for full
// screen: the screen's key table, volume and mute edge cases, the flash's life, clicks on the
// picture, full screen's single flight and the window given back when the screen goes.
#include "src/i18n/ui_text.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/feedback_bubble.h"
#include "src/ui/player/library_button.h"
#include "src/ui/player/more_menu.h"
#include "src/ui/player/player_layout_part.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/speed_menu.h"
#include "tests/ui/player/player_view_support.h"
#include "tests/ui/tab_walk.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vx {
namespace {

using test::closeScreen;
using test::fixturePath;
using test::ScreenRig;
using test::waitUntil;

// Records the key presses the screen left alone.
class KeyRecorder : public QWidget {
public:
    int passed = 0;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        ++passed;
        event->accept();
    }
};

void sendKey(QWidget *to, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString &text = {},
             bool repeat = false)
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text, repeat);
    QApplication::sendEvent(to, &event);
}

void spin()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

bool paused(PlayerView &view)
{
    return view.playback().player()->lastValue(PlayerProperty::pause).toBool();
}

// A screen on speech.mp4 inside `parent`, opened and playing, with the rig's fake clock and window.
struct KeyScreen {
    test::FakeClock clock;
    test::FakeDesktopWindow window;
    ScreenRig rig;
    int backs = 0;
    std::unique_ptr<PlayerView> view;

    explicit KeyScreen(QWidget *parent = nullptr, bool signedIn = false)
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
        options.onBack = [this] { ++backs; };
        view = std::make_unique<PlayerView>(
            rig.services(), PlaybackSource::localFile(fixturePath(QStringLiteral("speech.mp4"))), options, parent);
        view->resize(640, 360);
        view->show();
    }
    ~KeyScreen()
    {
        if (view)
            closeScreen(view);
    }
    bool opened()
    {
        return waitUntil([&] { return view->context().playbackFacts().openFinished && view->context().playing(); });
    }
    // The flash now shown, as "text|icon", or "" for none.
    QString flash() const
    {
        const PlayerStatusState &state = view->context().status()->state();
        return state.flashText ? *state.flashText + u'|' + QString::number(int(state.flashIcon)) : QString();
    }
};

QString flashOf(const QString &text, StatusIcon icon)
{
    return text + u'|' + QString::number(int(icon));
}

QString volumeFlash(int volume, StatusIcon icon)
{
    return flashOf(UiText::volume() + u' ' + QString::number(volume) + u'%', icon);
}

TEST(PlayerKeys, KeyTableRunsTheBoundActionOrPassesTheKeyOn)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    Navigator navigator;
    auto *page = new KeyRecorder;
    navigator.setHome(page);
    navigator.resize(640, 360);
    navigator.show();
    KeyScreen screen(page);
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    // The screen has the keyboard without a click first.
    EXPECT_EQ(navigator.focusWidget(), &view);
    QStringList panels;
    QObject::connect(&view, &PlayerView::captionPanelRequested, [&](const QString &via) { panels << via; });
    view.controlsPart().setVolume(50);

    struct Row {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char *text;
        bool repeat;
        const char *effect;
    };
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    const Row rows[] = {
        {Qt::Key_Space, none, " ", false, "pause toggled"},
        {Qt::Key_Space, Qt::ControlModifier, " ", false, "passed"},
        {Qt::Key_Left, none, "", false, "seek key"},
        {Qt::Key_Left, Qt::ShiftModifier, "", false, "passed"},
        {Qt::Key_Left, Qt::KeypadModifier, "", false, "seek key"}, // Num Lock is not looked at
        {Qt::Key_Right, none, "", true, "seek key"}, // a held key acts on every repeat
        {Qt::Key_Up, none, "", false, "volume 55"},
        {Qt::Key_Down, none, "", true, "volume 50"},
        {Qt::Key_M, none, "m", false, "muted"},
        {Qt::Key_Up, none, "", false, "volume 55, unmuted"},
        {Qt::Key_M, Qt::ShiftModifier, "M", false, "passed"},
        {Qt::Key_C, none, "c", false, "captions hidden"},
        {Qt::Key_C, none, "c", true, "captions shown"},
        {Qt::Key_Escape, none, "", false, ""}, // outside full screen: taken, and nothing happens
        {Qt::Key_F, none, "f", false, "fullscreen on"},
        {Qt::Key_Escape, none, "", false, "fullscreen_exit, fullscreen off"},
        {Qt::Key_T, none, "t", false, "panel_toggle key, panel key"},
        {Qt::Key_Question, Qt::ShiftModifier, "?", false, "dialog"},
        {Qt::Key_Question, Qt::ControlModifier | Qt::ShiftModifier, "?", false, "passed"},
        {Qt::Key_Left, Qt::AltModifier, "", false, "back_to_library key, back"},
        {Qt::Key_Backspace, none, "", false, "back_to_library key, back"},
        {Qt::Key_Q, none, "q", false, "passed"},
    };
    for (const Row &row : rows) {
        const size_t controls = screen.rig.reports.controls.size();
        const double volume = view.controlsPart().volume();
        const bool muted = view.controlsPart().muted();
        const bool hidden = view.context().look().captionsHidden;
        const bool fullscreen = view.context().look().fullscreen;
        const qsizetype panelRequests = panels.size();
        const int backs = screen.backs;
        const int passed = page->passed;
        const bool wasPaused = paused(view);

        sendKey(&view, row.key, row.modifiers, QString::fromLatin1(row.text), row.repeat);
        spin();
        if (QByteArray(row.effect) == "pause toggled") {
            EXPECT_TRUE(waitUntil([&] { return paused(view) != wasPaused; }));
        }

        QStringList effect;
        if (paused(view) != wasPaused)
            effect << u"pause toggled"_qs;
        for (size_t i = controls; i < screen.rig.reports.controls.size(); ++i)
            effect << screen.rig.reports.controls[i];
        if (view.controlsPart().volume() != volume)
            effect << u"volume "_qs + QString::number(view.controlsPart().volume());
        if (view.controlsPart().muted() != muted)
            effect << (view.controlsPart().muted() ? u"muted"_qs : u"unmuted"_qs);
        if (view.context().look().captionsHidden != hidden)
            effect << (view.context().look().captionsHidden ? u"captions hidden"_qs : u"captions shown"_qs);
        if (view.context().look().fullscreen != fullscreen)
            effect << (view.context().look().fullscreen ? u"fullscreen on"_qs : u"fullscreen off"_qs);
        for (qsizetype i = panelRequests; i < panels.size(); ++i)
            effect << u"panel "_qs + panels[i];
        if (!navigator.modalRoutes().empty()) {
            effect << u"dialog"_qs;
            for (ModalRoute *route : navigator.modalRoutes())
                route->close();
            ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
        }
        if (screen.backs != backs)
            effect << u"back"_qs;
        if (page->passed != passed)
            effect << u"passed"_qs;
        EXPECT_EQ(effect.join(u", "_qs).toStdString(), row.effect)
            << QKeySequence(QKeyCombination(row.modifiers, row.key)).toString().toStdString()
            << (row.repeat ? " (repeat)" : "");
    }
}

TEST(PlayerKeys, ArrowSeeksFlashTheirStepOnceThePlayerMovedEvenAtTheEnd)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    KeyScreen screen;
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    const double start = view.context().position();
    sendKey(&view, Qt::Key_Right);
    EXPECT_TRUE(waitUntil([&] { return screen.flash() == flashOf(u"+10 s"_qs, StatusIcon::fastForward); }));
    EXPECT_TRUE(waitUntil([&] { return view.context().position() >= start + 9; }));
    sendKey(&view, Qt::Key_Left);
    EXPECT_TRUE(waitUntil([&] { return screen.flash() == flashOf(u"-10 s"_qs, StatusIcon::fastRewind); }));

    // Near the end the seek stops at the duration; the flash still tells the step asked for.
    test::runTask(view.playback().player()->commandAsync({u"seek"_qs, u"90"_qs, u"absolute"_qs}));
    ASSERT_TRUE(waitUntil([&] { return view.context().position() >= 89; }));
    screen.clock.advance(1000); // the last flash is gone
    ASSERT_TRUE(screen.flash().isEmpty());
    sendKey(&view, Qt::Key_Right, Qt::NoModifier, {}, true);
    EXPECT_TRUE(waitUntil([&] { return screen.flash() == flashOf(u"+10 s"_qs, StatusIcon::fastForward); }));
    EXPECT_LE(view.context().position(), view.context().playbackFacts().duration);
    EXPECT_EQ(std::count(screen.rig.reports.controls.begin(), screen.rig.reports.controls.end(), u"seek key"_qs), 3);
}

TEST(PlayerKeys, VolumeAndMuteEdgesFlashAndTheVolumeOutlivesTheScreen)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    KeyScreen screen;
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());

    enum class Act { up, down, mute, wheelUp, wheelDown };
    struct Row {
        int volume;
        bool muted;
        Act act;
        int expectVolume;
        bool expectMuted;
        QString flash;
    };
    const Row rows[] = {
        {100, false, Act::up, 100, false, volumeFlash(100, StatusIcon::volume)},
        {0, false, Act::down, 0, false, volumeFlash(0, StatusIcon::volumeOff)},
        {40, true, Act::up, 45, false, volumeFlash(45, StatusIcon::volume)}, // any change unmutes
        {0, true, Act::mute, 0, false, volumeFlash(0, StatusIcon::volume)}, // unmuted at 0: the speaker
        {40, false, Act::mute, 40, true, flashOf(UiText::mute(), StatusIcon::volumeOff)},
        {40, false, Act::wheelUp, 45, false, volumeFlash(45, StatusIcon::volume)},
        {3, false, Act::wheelDown, 0, false, volumeFlash(0, StatusIcon::volumeOff)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.flash.toStdString());
        view.controlsPart().setVolume(row.volume);
        if (row.muted)
            view.controlsPart().toggleMute();
        switch (row.act) {
        case Act::up:
            sendKey(&view, Qt::Key_Up);
            break;
        case Act::down:
            sendKey(&view, Qt::Key_Down);
            break;
        case Act::mute:
            sendKey(&view, Qt::Key_M, Qt::NoModifier, u"m"_qs);
            break;
        case Act::wheelUp:
        case Act::wheelDown: {
            const QPointF at(50, 50);
            QWheelEvent wheel(at, view.videoLayer()->mapToGlobal(at), QPoint(),
                              QPoint(0, row.act == Act::wheelUp ? 120 : -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(view.videoLayer(), &wheel);
            break;
        }
        }
        EXPECT_EQ(view.controlsPart().volume(), row.expectVolume);
        EXPECT_EQ(view.controlsPart().muted(), row.expectMuted);
        EXPECT_EQ(screen.flash(), row.flash);
        // The bubble over the picture shows it.
        ASSERT_NE(view.controlsPart().bubble(), nullptr);
        EXPECT_TRUE(view.controlsPart().bubble()->isVisible());
        // The player plays at the new level, silently while muted.
        const double heard = row.expectMuted ? 0 : row.expectVolume;
        EXPECT_TRUE(
            waitUntil([&] { return view.playback().player()->lastValue(PlayerProperty::volume).toDouble() == heard; }));
        // Only the level is kept, never the mute.
        EXPECT_EQ(screen.rig.preferences->getDouble(QString::fromLatin1(kVolumePreference)), row.expectVolume);
    }

    // Rounded and clamped, and read back by the next screen.
    view.controlsPart().setVolume(37.4);
    EXPECT_EQ(view.controlsPart().volume(), 37);
    view.controlsPart().setVolume(180);
    EXPECT_EQ(view.controlsPart().volume(), 100);
    view.controlsPart().setVolume(-3);
    view.controlsPart().setVolume(62.6);
    closeScreen(screen.view);
    PlayerViewOptions options;
    options.softwareVideo = true;
    options.audioOutput = QStringLiteral("null");
    auto next = std::make_unique<PlayerView>(
        screen.rig.services(), PlaybackSource::localFile(fixturePath(QStringLiteral("speech.mp4"))), options);
    EXPECT_TRUE(
        waitUntil([&] { return next->controlsPart().volume() == 63 && next->context().playbackFacts().openFinished; }));
    closeScreen(next);
}

TEST(PlayerKeys, FlashesLastTheirTimeAndANewerOneReplacesAnOlder)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    for (const bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "translating" : "no translation");
        KeyScreen screen(nullptr, signedIn);
        PlayerView &view = *screen.view;
        ASSERT_TRUE(screen.opened());
        ASSERT_EQ(view.context().translationFacts().session != nullptr, signedIn);

        // Hidden captions: four seconds, with the hint only while a translation runs.
        sendKey(&view, Qt::Key_C, Qt::NoModifier, u"c"_qs);
        EXPECT_EQ(screen.flash(), flashOf(UiText::captionsHidden(), StatusIcon::captionsOff));
        const std::optional<QString> detail = view.context().status()->state().flashDetail;
        EXPECT_EQ(detail, signedIn ? std::optional<QString>(UiText::captionsHiddenHint()) : std::nullopt);
        EXPECT_TRUE(view.context().status()->state().captionsHidden);
        screen.clock.advance(3999);
        EXPECT_FALSE(screen.flash().isEmpty());
        screen.clock.advance(1);
        EXPECT_TRUE(screen.flash().isEmpty());
        EXPECT_FALSE(view.context().status()->state().flashDetail);
        EXPECT_FALSE(view.controlsPart().bubble()->isVisible());

        // A newer flash replaces the older at once and gets its own full time.
        sendKey(&view, Qt::Key_M, Qt::NoModifier, u"m"_qs);
        screen.clock.advance(500);
        sendKey(&view, Qt::Key_C, Qt::NoModifier, u"c"_qs);
        EXPECT_EQ(screen.flash(), flashOf(UiText::captionsShown(), StatusIcon::subtitles));
        screen.clock.advance(699);
        EXPECT_FALSE(screen.flash().isEmpty());
        screen.clock.advance(1);
        EXPECT_TRUE(screen.flash().isEmpty());
    }
}

TEST(PlayerKeys, ClicksOnThePicture)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    KeyScreen screen;
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    VideoLayer &layer = *view.videoLayer();
    const auto click = [&] {
        layer.pointer(VideoLayer::PointerPhase::down, -1, QPointF(100, 100), true);
        layer.pointer(VideoLayer::PointerPhase::up, -1, QPointF(100, 100), true);
    };
    const auto pausedNow = [&] {
        return test::runTask(view.playback().player()->getPropertyStringAsync(QStringLiteral("pause"))) == u"yes"_qs;
    };

    // A single click pauses, but only once the click window has passed.
    click();
    screen.clock.advance(299);
    EXPECT_FALSE(pausedNow());
    screen.clock.advance(1);
    EXPECT_TRUE(waitUntil([&] { return paused(view); }));

    // Two clicks switch full screen and leave playback alone.
    click();
    screen.clock.advance(200);
    click();
    EXPECT_TRUE(waitUntil([&] { return view.context().look().fullscreen; }));
    screen.clock.advance(1000);
    EXPECT_TRUE(pausedNow());
    EXPECT_EQ(screen.rig.markProp(QString::fromLatin1(kFullscreenMetric), QStringLiteral("via")),
              QVariant(QStringLiteral("double_click")));

    // A third quick click starts a new sequence: alone, it plays again.
    click();
    click();
    click();
    EXPECT_TRUE(waitUntil([&] { return !view.context().look().fullscreen; }));
    screen.clock.advance(300);
    EXPECT_TRUE(waitUntil([&] { return !paused(view); }));

    // The mouse's back button over the picture goes back to the library.
    QMouseEvent back(QEvent::MouseButtonPress, QPointF(100, 100), layer.mapToGlobal(QPointF(100, 100)), Qt::BackButton,
                     Qt::BackButton, Qt::NoModifier);
    QApplication::sendEvent(&layer, &back);
    EXPECT_TRUE(waitUntil([&] { return screen.backs == 1; }));
    EXPECT_EQ(screen.rig.reports.controls.back(), u"back_to_library mouse"_qs);
}

TEST(PlayerKeys, FullScreenIsOneSwitchAtATimeAndTheWindowComesBackWithTheScreen)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    KeyScreen screen;
    PlayerView &view = *screen.view;
    test::FakeDesktopWindow &window = screen.window;
    ASSERT_TRUE(screen.opened());
    // At its start the screen names the window and takes it out of a full screen left behind.
    EXPECT_EQ(window.calls, QStringList{u"normal"_qs});
    EXPECT_EQ(window.titles, QStringList{u"speech.mp4"_qs});
    const auto exits = [&] {
        return std::count(screen.rig.reports.controls.begin(), screen.rig.reports.controls.end(),
                          QStringLiteral("fullscreen_exit"));
    };

    // F twice quickly: on, then off; one exit recorded.
    sendKey(&view, Qt::Key_F, Qt::NoModifier, u"f"_qs);
    EXPECT_TRUE(view.context().look().fullscreen);
    EXPECT_TRUE(window.fullscreen);
    sendKey(&view, Qt::Key_F, Qt::NoModifier, u"f"_qs);
    EXPECT_FALSE(view.context().look().fullscreen);
    EXPECT_EQ(exits(), 1);

    // While the window takes its time, a second switch is dropped.
    window.hold = true;
    sendKey(&view, Qt::Key_F, Qt::NoModifier, u"f"_qs);
    EXPECT_TRUE(view.controlsPart().fullscreenChanging());
    EXPECT_FALSE(view.context().look().fullscreen);
    sendKey(&view, Qt::Key_F, Qt::NoModifier, u"f"_qs);
    sendKey(&view, Qt::Key_Escape);
    window.released.setValue(1);
    EXPECT_TRUE(
        waitUntil([&] { return view.context().look().fullscreen && !view.controlsPart().fullscreenChanging(); }));
    EXPECT_EQ(exits(), 1);
    window.hold = false;

    // The system's back request leaves full screen first, then leaves the screen.
    view.closeRequested();
    EXPECT_FALSE(view.context().look().fullscreen);
    EXPECT_EQ(exits(), 2);
    spin();
    EXPECT_EQ(screen.backs, 0);
    view.closeRequested();
    EXPECT_TRUE(waitUntil([&] { return screen.backs == 1; }));
    EXPECT_EQ(exits(), 2);
    EXPECT_EQ(std::count(screen.rig.reports.controls.begin(), screen.rig.reports.controls.end(),
                         QStringLiteral("back_to_library button")),
              0);

    // Closed while in full screen: the window is given back, with the application's own title.
    sendKey(&view, Qt::Key_F, Qt::NoModifier, u"f"_qs);
    ASSERT_TRUE(view.context().look().fullscreen);
    window.calls.clear();
    window.titles.clear();
    closeScreen(screen.view);
    EXPECT_EQ(window.calls, QStringList{u"normal"_qs});
    EXPECT_EQ(window.titles, QStringList{u"<none>"_qs});
    EXPECT_FALSE(window.fullscreen);
    EXPECT_EQ(FullscreenSwitch::immersiveOwner(), nullptr);
}

TEST(PlayerKeys, ControlsHideAfterFourSecondsOnlyWhilePlaying)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    KeyScreen screen;
    PlayerView &view = *screen.view;
    ASSERT_TRUE(screen.opened());
    EXPECT_TRUE(view.context().look().controlsVisible);
    view.controlsPart().scheduleHide();
    screen.clock.advance(3000);
    view.controlsPart().scheduleHide(); // activity
    screen.clock.advance(3999);
    EXPECT_TRUE(view.context().look().controlsVisible);
    screen.clock.advance(1);
    EXPECT_FALSE(view.context().look().controlsVisible);

    // Space shows them again; paused, they stay.
    sendKey(&view, Qt::Key_Space, Qt::NoModifier, u" "_qs);
    EXPECT_TRUE(view.context().look().controlsVisible);
    ASSERT_TRUE(waitUntil([&] { return paused(view); }));
    screen.clock.advance(10000);
    EXPECT_TRUE(view.context().look().controlsVisible);

    view.controlsPart().toggleControls();
    EXPECT_FALSE(view.context().look().controlsVisible);
    view.controlsPart().toggleControls();
    EXPECT_TRUE(view.context().look().controlsVisible);
}

// The ring on a control of the page outside the caption panel (Tab took it there) changes
// nothing of the player's keys: on every one of them Space plays and pauses, the arrows seek and
// set the volume, M mutes, and the ring stays where it is. Enter presses the ringed button, and
// Tab moves the ring on.
TEST(PlayerKeys, ThePlayersKeysWorkWithTheRingOnEveryControlOfThePage)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    // As the application does: the look brings the keyboard's rules for every control.
    applyTheme(brandTheme(Brightness::dark));
    Navigator navigator;
    auto *page = new KeyRecorder;
    navigator.setHome(page);
    // Wide enough for the ±10 s buttons and the volume slider, narrow enough that the caption
    // panel starts closed.
    navigator.resize(880, 420);
    KeyScreen screen(page);
    PlayerView &view = *screen.view;
    view.resize(880, 420);
    navigator.show();
    // Focus events, and so the ring, reach only the widgets of the active window.
    QApplication::setActiveWindow(&navigator);
    ASSERT_TRUE(screen.opened());
    ASSERT_FALSE(view.layoutPart().panelShown());
    view.controlsPart().setVolume(50);
    const DesktopControls &bar = *view.controlsPart().controls();
    ASSERT_TRUE(waitUntil([&] { return bar.volumeSlider()->isVisible() && bar.backButton()->isVisible(); }));
    const auto seeks = [&] {
        const auto &controls = screen.rig.reports.controls;
        return int(std::count(controls.begin(), controls.end(), u"seek key"_qs));
    };

    // Every stop Tab reaches on the page, once round.
    std::vector<QWidget *> stops;
    for (int i = 0; i < 60; ++i) {
        QTest::keyClick(navigator.focusWidget() ? navigator.focusWidget() : &navigator, Qt::Key_Tab);
        QWidget *at = navigator.focusWidget();
        if (!at || std::find(stops.begin(), stops.end(), at) != stops.end())
            break;
        stops.push_back(at);
    }
    for (QWidget *bound :
         std::initializer_list<QWidget *>{bar.playButton(), bar.backButton(), bar.forwardButton(), bar.muteButton(),
                                          bar.volumeSlider(), bar.seekBar(), bar.captionsButton(), bar.speedButton(),
                                          bar.panelButton(), bar.fullscreenButton(), bar.moreButton()})
        EXPECT_NE(std::find(stops.begin(), stops.end(), bound), stops.end()) << bound->metaObject()->className();
    // In reading order: "Library" at the top corner where reading starts, the top row's ⋮, the
    // seek bar over the row of buttons, then the row.
    const std::vector<QWidget *> reading{view.controlsPart().libraryButton(),
                                         bar.moreButton(),
                                         bar.seekBar(),
                                         bar.playButton(),
                                         bar.backButton(),
                                         bar.forwardButton(),
                                         bar.muteButton(),
                                         bar.volumeSlider(),
                                         bar.captionsButton(),
                                         bar.speedButton(),
                                         bar.panelButton(),
                                         bar.fullscreenButton()};
    // The round starts where the page has the keys, before all of them.
    std::vector<QWidget *> reached = stops;
    reached.erase(
        std::remove_if(reached.begin(), reached.end(),
                       [&](QWidget *w) { return std::find(reading.begin(), reading.end(), w) == reading.end(); }),
        reached.end());
    const auto names = [](const std::vector<QWidget *> &widgets) {
        std::vector<std::string> named;
        for (const QWidget *w : widgets)
            named.push_back(w->metaObject()->className() + (u' ' + w->toolTip()).toStdString());
        return named;
    };
    EXPECT_EQ(names(reached), names(reading));

    for (QWidget *stop : stops) {
        SCOPED_TRACE(stop->metaObject()->className() + (u' ' + stop->toolTip()).toStdString());
        ASSERT_TRUE(test::tabTo(&navigator, stop));
        ASSERT_TRUE(focusRingShown(stop));
        const int seeksBefore = seeks();
        QTest::keyClick(stop, Qt::Key_Down);
        EXPECT_EQ(view.controlsPart().volume(), 45);
        EXPECT_EQ(screen.flash().toStdString(), volumeFlash(45, StatusIcon::volume).toStdString());
        QTest::keyClick(stop, Qt::Key_Up);
        EXPECT_EQ(view.controlsPart().volume(), 50);
        QTest::keyClick(stop, Qt::Key_Right);
        QTest::keyClick(stop, Qt::Key_Left);
        EXPECT_EQ(seeks(), seeksBefore + 2);
        QTest::keyClick(stop, Qt::Key_M);
        EXPECT_TRUE(view.controlsPart().muted());
        QTest::keyClick(stop, Qt::Key_M);
        EXPECT_FALSE(view.controlsPart().muted());
        const bool wasPaused = paused(view);
        QTest::keyClick(stop, Qt::Key_Space);
        EXPECT_TRUE(waitUntil([&] { return paused(view) != wasPaused; }));
        QTest::keyClick(stop, Qt::Key_Space);
        EXPECT_TRUE(waitUntil([&] { return paused(view) == wasPaused; }));
        // No key went on to what holds the screen, and the ring never moved.
        EXPECT_EQ(page->passed, 0);
        EXPECT_EQ(navigator.focusWidget(), stop);
        EXPECT_TRUE(focusRingShown(stop));
    }

    // Enter is the ringed button's, Tab moves the ring on.
    ASSERT_TRUE(test::tabTo(&navigator, bar.muteButton()));
    QTest::keyClick(bar.muteButton(), Qt::Key_Return);
    EXPECT_TRUE(view.controlsPart().muted());
    EXPECT_EQ(navigator.focusWidget(), bar.muteButton());
    QTest::keyClick(bar.muteButton(), Qt::Key_Tab);
    EXPECT_NE(navigator.focusWidget(), bar.muteButton());
    EXPECT_TRUE(focusRingShown(navigator.focusWidget()));
}

} // namespace
} // namespace vx
