// The player's keys around the docked caption panel, on the real screen (software picture,
// offscreen) inside a navigator: a mouse click on any of the panel's controls leaves Space, the
// arrows and the letter keys with the player, while an open drop-down list, a control reached with
// Tab and a number field being typed in keep theirs; a closed drop-down reached with Tab takes no
// letters at all, its stepping keys open its list, and whatever Tab reaches in the panel's
// scrolling body is in view.
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/language_pickers.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/desktop_caption_inspector.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/desktop_number_field.h"
#include "src/ui/player/desktop_subtitle_panel.h"
#include "src/ui/player/player_caption_services.h"
#include "src/ui/player/player_controls_part.h"
#include "src/ui/player/player_layout_part.h"
#include "src/ui/player/status_card.h"
#include "src/ui/player/subtitle_export_controls.h"
#include "tests/support/stored_preferences.h"
#include "tests/ui/player/player_view_support.h"
#include "tests/ui/tab_walk.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace vx {
namespace {

using test::fixturePath;
using test::ScreenRig;
using test::waitUntil;

// A signed-in screen on speech.mp4 (translating against a service that never answers), wide
// enough for the docked panel, with the export controls in the panel.
// The panel's drop-downs, and where each is found.
struct PanelDropDown {
    const char *name;
    QComboBox *(*find)(DesktopSubtitlePanel &);
};
const PanelDropDown kPanelDropDowns[] = {
    {"subtitle language", [](DesktopSubtitlePanel &p) { return p.inspector()->targetSelect(); }},
    {"source language", [](DesktopSubtitlePanel &p) { return p.inspector()->sourceSelect(); }},
    {"preset", [](DesktopSubtitlePanel &p) { return p.inspector()->presetSelect(); }},
    {"export format", [](DesktopSubtitlePanel &p) { return p.exportControls()->formatBox(); }},
};

struct PanelScreen {
    test::FakeClock clock;
    test::FakeDesktopWindow window;
    ScreenRig rig;
    Navigator navigator;
    PlayerView *view = nullptr;

    // `prepare` sets the profile and the services up in its own way; without it the subtitle
    // language is chosen.
    explicit PanelScreen(const std::function<void(PanelScreen &, PlayerScreenServices &)> &prepare = {})
    {
        rig.clock = &clock;
        rig.window = &window;
        rig.auth.signIn();
        PlayerScreenServices services = rig.services();
        services.captions = rig.exportingCaptions(clock);
        if (prepare)
            prepare(*this, services);
        else
            rig.settings.setTargetLanguage(QStringLiteral("ja"));
        PlayerViewOptions options;
        options.softwareVideo = true;
        options.audioOutput = QStringLiteral("null");
        view = new PlayerView(services, PlaybackSource::localFile(fixturePath(QStringLiteral("speech.mp4"))), options);
        navigator.setHome(view);
        navigator.resize(1280, 800);
        navigator.show();
        QApplication::setActiveWindow(&navigator);
    }
    ~PanelScreen()
    {
        navigator.setHome(new QWidget);
        EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
    }

    bool ready()
    {
        return waitUntil(
            [&] {
                return view->context().playbackFacts().openFinished && view->context().playing()
                    && view->layoutPart().panelShown() && view->layoutPart().panel();
            },
            std::chrono::seconds(30));
    }
    DesktopSubtitlePanel *panel() const { return view->layoutPart().panel(); }
    DesktopCaptionInspector *inspector() const { return panel() ? panel()->inspector() : nullptr; }
    bool paused() const { return view->playback().player()->lastValue(PlayerProperty::pause).toBool(); }
    int seeks() const
    {
        const auto &controls = rig.reports.controls;
        return int(std::count(controls.begin(), controls.end(), QStringLiteral("seek key")));
    }

    // Types `key` as the keyboard would: into an open drop-down list first, else into whatever
    // holds the window's focus (the window itself when nothing does).
    void type(Qt::Key key)
    {
        QWidget *to = nullptr;
        if (QWidget *popup = QApplication::activePopupWidget())
            to = popup->focusWidget() ? popup->focusWidget() : popup;
        else
            to = navigator.focusWidget() ? navigator.focusWidget() : &navigator;
        QTest::keyClick(to, key);
    }

    // The first translation's question, once open with the ring on its current choice; null when
    // it never opened so.
    TargetLanguageSheet *question()
    {
        TargetLanguageSheet *sheet = nullptr;
        const bool open = waitUntil([&] {
            for (ModalRoute *route : navigator.modalRoutes())
                sheet = route->panel()->findChild<TargetLanguageSheet *>();
            QWidget *focus = navigator.focusWidget();
            return sheet && focus && sheet->isAncestorOf(focus) && focusRingShown(focus);
        });
        return open ? sheet : nullptr;
    }

    // The translation started once the question closed, and the keys stand on the translate
    // switch with the ring.
    bool startedWithTheRingOnTheSwitch()
    {
        const auto started = [&] {
            return navigator.modalRoutes().empty() && panel() && !panel()->starting()
                && view->translation().state() == TranslateState::on;
        };
        return waitUntil(started)
            && waitUntil([&] { return inspector() && navigator.focusWidget() == inspector()->translateSwitch(); })
            && test::showsFocusRing(inspector()->translateSwitch());
    }

    // Where the keys went, for a failure's message.
    std::string keyHolder() const
    {
        QWidget *focus = navigator.focusWidget();
        QString out = QStringLiteral("focus ")
            + (focus ? QString::fromLatin1(focus->metaObject()->className()) + u' ' + focus->objectName()
                     : QStringLiteral("none"));
        out += QStringLiteral(", popup %1, modal %2, at %3 s")
                   .arg(QApplication::activePopupWidget() != nullptr)
                   .arg(QApplication::activeModalWidget() != nullptr)
                   .arg(view->context().position());
        return out.toStdString();
    }

    // What the panel's own controls show: a key the player took leaves all of it alone.
    std::string panelValues() const
    {
        DesktopCaptionInspector *in = inspector();
        if (!in)
            return "no panel";
        return QStringLiteral("switch %1, language %2, preset %3, size %4, offset %5, format %6")
            .arg(in->translateSwitch()->isChecked())
            .arg(in->targetSelect()->currentIndex())
            .arg(in->presetSelect()->currentIndex())
            .arg(in->sliderRow(QStringLiteral("size"))->slider()->value())
            .arg(in->offsetField()->text())
            .arg(panel()->exportControls()->formatBox()->currentIndex())
            .toStdString();
    }
};

TEST(CaptionPanelKeys, AClickOnAnyPanelControlLeavesTheKeysWithThePlayer)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    PanelScreen screen;
    ASSERT_TRUE(screen.ready());
    PlayerView &view = *screen.view;

    struct Control {
        const char *name;
        std::function<QWidget *(DesktopSubtitlePanel &)> find;
        QPoint at; // where it is clicked; the centre when null
    };
    const Control controls[] = {
        {"translate switch", [](DesktopSubtitlePanel &p) { return p.inspector()->translateSwitch(); }, {}},
        {"subtitle language", [](DesktopSubtitlePanel &p) { return p.inspector()->targetSelect(); }, {}},
        {"preset", [](DesktopSubtitlePanel &p) { return p.inspector()->presetSelect(); }, {}},
        {"display mode",
         [](DesktopSubtitlePanel &p) { return p.inspector()->modeButton(SubtitleMode::bilingual); },
         {}},
        {"more styles", [](DesktopSubtitlePanel &p) { return p.inspector()->moreStylesButton(); }, {}},
        {"text colour", [](DesktopSubtitlePanel &p) { return p.inspector()->colorChip(QStringLiteral("yellow")); }, {}},
        {"size slider",
         [](DesktopSubtitlePanel &p) { return p.inspector()->sliderRow(QStringLiteral("size"))->slider(); },
         {}},
        {"offset stepper", [](DesktopSubtitlePanel &p) { return p.inspector()->offsetPlus(); }, {}},
        {"export format", [](DesktopSubtitlePanel &p) { return p.exportControls()->formatBox(); }, {}},
        {"export button", [](DesktopSubtitlePanel &p) { return p.exportControls()->exportButton(); }, {}},
        {"panel background", [](DesktopSubtitlePanel &p) { return p.inspector()->body()->widget(); }, {3, 3}},
    };
    struct Key {
        Qt::Key key;
        const char *effect;
    };
    const Key keys[] = {
        {Qt::Key_Space, "pause toggled"}, {Qt::Key_Right, "seek"},         {Qt::Key_Down, "volume down"},
        {Qt::Key_M, "mute toggled"},      {Qt::Key_C, "captions toggled"}, {Qt::Key_F, "full screen"},
        {Qt::Key_T, "panel closed"},
    };

    for (const Control &control : controls) {
        for (const Key &key : keys) {
            SCOPED_TRACE(std::string(control.name) + " then " + QKeySequence(key.key).toString().toStdString());
            DesktopSubtitlePanel *panel = screen.panel();
            ASSERT_TRUE(panel);
            // Every control shows, the extended styles included, and lies in view.
            panel->inspector()->setExpanded(true);
            QWidget *target = control.find(*panel);
            ASSERT_TRUE(target);
            panel->inspector()->body()->ensureWidgetVisible(target);
            QApplication::processEvents();
            ASSERT_TRUE(target->isVisible());

            QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier,
                              control.at.isNull() ? target->rect().center() : control.at);
            // The click's own work settles first (the switch starts or stops the translation).
            ASSERT_TRUE(waitUntil([&] { return screen.panel() && !screen.panel()->starting(); }));
            if (QApplication::activePopupWidget()) {
                // An open drop-down list keeps its keys: Escape closes it, not the player's.
                screen.type(Qt::Key_Escape);
                ASSERT_TRUE(waitUntil([&] { return !QApplication::activePopupWidget(); })) << "the list stayed open";
            }
            QApplication::processEvents();

            const bool paused = screen.paused();
            const int seeks = screen.seeks();
            const double volume = view.controlsPart().volume();
            const bool muted = view.controlsPart().muted();
            const bool hidden = view.context().look().captionsHidden;
            const std::string values = screen.panelValues();

            screen.type(key.key);
            const QByteArray effect(key.effect);
            bool acted = false;
            if (effect == "pause toggled")
                acted = waitUntil([&] { return screen.paused() != paused; });
            else if (effect == "seek")
                acted = waitUntil([&] { return screen.seeks() == seeks + 1; });
            else if (effect == "volume down")
                acted = view.controlsPart().volume() == std::max(0.0, volume - kVolumeStep);
            else if (effect == "mute toggled")
                acted = view.controlsPart().muted() != muted;
            else if (effect == "captions toggled")
                acted = view.context().look().captionsHidden != hidden;
            else if (effect == "full screen")
                acted = waitUntil([&] { return view.context().look().fullscreen; });
            else if (effect == "panel closed")
                acted = !view.layoutPart().panelShown();
            EXPECT_TRUE(acted) << "the player did not take the key; " << screen.keyHolder();

            if (effect == "full screen") {
                if (acted)
                    view.controlsPart().setFullscreen(false);
                ASSERT_TRUE(waitUntil([&] { return !view.context().look().fullscreen; }));
            } else if (effect == "panel closed") {
                if (acted)
                    view.layoutPart().toggleDesktopPanel(QStringLiteral("button"));
            } else {
                // The key went to the player alone: nothing in the panel moved.
                EXPECT_EQ(screen.panelValues(), values);
            }
            if (effect == "seek") {
                // Ten seeks of ten seconds reach the end of the 95 s video, where Space rightly
                // starts it over instead of pausing: each case starts near the beginning.
                view.controlsPart()._userSeek(std::chrono::microseconds(0));
                ASSERT_TRUE(waitUntil([&] { return view.context().position() < 30; }));
            }
            ASSERT_TRUE(waitUntil([&] { return view.layoutPart().panelShown() && screen.panel(); }));
        }
    }
}

// A number field clicked to type in keeps its keys while it edits: Space and digits are text,
// the arrows step it. Enter on an accepted value ends the edit and the player has its keys back;
// a refused value stays as typed, to be mended or reverted with Escape.
TEST(CaptionPanelKeys, ANumberFieldKeepsItsKeysWhileItEditsAndEnterGivesThemBack)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    PanelScreen screen;
    ASSERT_TRUE(screen.ready());
    PlayerView &view = *screen.view;
    DesktopCaptionInspector *inspector = screen.inspector();
    DesktopNumberField *offset = inspector->offsetField();
    inspector->body()->ensureWidgetVisible(offset);
    QApplication::processEvents();
    const double volume = view.controlsPart().volume();

    QTest::mouseClick(offset->box(), Qt::LeftButton);
    ASSERT_TRUE(offset->box()->hasFocus());
    screen.type(Qt::Key_Up); // steps the offset, not the volume
    EXPECT_EQ(offset->text(), QStringLiteral("0.1"));
    offset->box()->selectAll();
    screen.type(Qt::Key_1);
    screen.type(Qt::Key_Space);
    const bool paused = screen.paused();
    EXPECT_EQ(offset->text(), QStringLiteral("1 "));
    screen.type(Qt::Key_Return);
    EXPECT_EQ(offset->text(), QStringLiteral("1.0"));
    EXPECT_EQ(screen.rig.settings.captionTimeOffset(view.context().sourceFacts().activeMediaId), 1.0);
    EXPECT_EQ(view.controlsPart().volume(), volume);
    EXPECT_FALSE(offset->box()->hasFocus());
    screen.type(Qt::Key_Space);
    EXPECT_TRUE(waitUntil([&] { return screen.paused() != paused; }));

    // Out of range: the field keeps the focus and the keys, the text as typed with the range
    // beneath; Escape puts the offset that applies back and leaves the panel open.
    QTest::mouseClick(offset->box(), Qt::LeftButton);
    offset->box()->selectAll();
    QTest::keyClicks(offset->box(), QStringLiteral("99"));
    screen.type(Qt::Key_Return);
    EXPECT_TRUE(offset->invalid());
    EXPECT_EQ(offset->text(), QStringLiteral("99"));
    EXPECT_TRUE(offset->errorLabel()->isVisible());
    EXPECT_TRUE(offset->box()->hasFocus());
    screen.type(Qt::Key_Escape);
    EXPECT_FALSE(offset->invalid());
    EXPECT_EQ(offset->text(), QStringLiteral("1.0"));
    EXPECT_TRUE(offset->box()->hasFocus());
    EXPECT_TRUE(view.layoutPart().panelShown());
    screen.type(Qt::Key_Down);
    EXPECT_EQ(view.controlsPart().volume(), volume);
}

// The offset row used from the keyboard alone: Enter in the field reached with Tab applies the
// value and leaves the keys, ring and all, in the field, and the reset (or a step at the end of
// the range) that disables itself hands them to the field it set, not on to the format box
// beyond. A refused value keeps the field to be mended either way.
TEST(CaptionPanelKeys, TheOffsetRowKeepsTheKeyboardsFocusWhereItsWorkWasDone)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    applyTheme(brandTheme(Brightness::dark));
    PanelScreen screen;
    ASSERT_TRUE(screen.ready());
    PlayerView &view = *screen.view;
    DesktopCaptionInspector *inspector = screen.inspector();
    DesktopNumberField *offset = inspector->offsetField();
    const auto stored = [&] {
        return screen.rig.settings.captionTimeOffset(view.context().sourceFacts().activeMediaId);
    };

    const auto keysInTheField = [&] {
        EXPECT_EQ(screen.navigator.focusWidget(), offset->box()) << screen.keyHolder();
        EXPECT_TRUE(test::showsFocusRing(offset->box()));
    };

    ASSERT_TRUE(test::tabTo(&screen.navigator, offset->box())) << screen.keyHolder();
    offset->box()->selectAll();
    QTest::keyClicks(offset->box(), QStringLiteral("9.9"));
    screen.type(Qt::Key_Return);
    EXPECT_DOUBLE_EQ(stored(), 9.9);
    keysInTheField();

    // The next Tab goes on from the field: the plus step, which reaches the end of the range and
    // so disables itself; then the reset, past the disabled step.
    const struct {
        const char *name;
        QAbstractButton *button;
        double after;
    } presses[] = {{"plus", inspector->offsetPlus(), 10.0}, {"reset", inspector->offsetReset(), 0.0}};
    for (const auto &press : presses) {
        SCOPED_TRACE(press.name);
        screen.type(Qt::Key_Tab);
        ASSERT_EQ(screen.navigator.focusWidget(), press.button) << screen.keyHolder();
        screen.type(Qt::Key_Return);
        EXPECT_DOUBLE_EQ(stored(), press.after);
        EXPECT_EQ(offset->text(), offset->format(press.after));
        EXPECT_FALSE(press.button->isEnabled());
        keysInTheField();
    }

    // A refused value stays in the field, as typed.
    offset->box()->selectAll();
    QTest::keyClicks(offset->box(), QStringLiteral("99"));
    screen.type(Qt::Key_Return);
    EXPECT_TRUE(offset->invalid());
    EXPECT_DOUBLE_EQ(stored(), 0.0);
    EXPECT_EQ(screen.navigator.focusWidget(), offset->box()) << screen.keyHolder();
}

// The first translation started from the keyboard on a profile that never translated: from the
// translate switch (disabled while it starts), or by signing in from the panel's sign-in card, at
// once or after a while in the browser with the card's button disabled meanwhile. The start asks
// for the subtitle language, and however the question closes (a language chosen, or dismissed)
// the ring ends on the translate switch once the start is done: the switch that started it, or
// the one that stands for the translation once the card has gone, not whatever followed the card.
TEST(CaptionPanelKeys, TheFirstTranslationsQuestionGivesTheRingToTheTranslateSwitch)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    applyTheme(brandTheme(Brightness::dark));
    enum class Start { theSwitch, theCard, theCardAfterTheBrowser };
    const struct {
        const char *name;
        Start start;
    } starts[] = {
        {"from the switch", Start::theSwitch},
        {"from the card", Start::theCard},
        {"from the card after the browser", Start::theCardAfterTheBrowser},
    };
    const struct {
        const char *name;
        std::vector<Qt::Key> keys; // pressed from the question's list
    } closings[] = {
        {"chosen", {Qt::Key_Down, Qt::Key_Return, Qt::Key_Tab, Qt::Key_Return}},
        {"dismissed", {Qt::Key_Escape}},
    };
    for (const auto &start : starts) {
        for (const auto &closing : closings) {
            SCOPED_TRACE(std::string(start.name) + ", " + closing.name);
            const bool card = start.start != Start::theSwitch;
            // The sign-in stays under way until the test lets it end.
            const bool browser = start.start == Start::theCardAfterTheBrowser;
            PanelScreen screen([&](PanelScreen &self, PlayerScreenServices &services) {
                if (card) {
                    self.rig.auth.signOut();
                    self.rig.auth.holdSignIn = browser;
                } else {
                    self.rig.settings.setAutoTranslate(false);
                }
                Navigator *navigator = &self.navigator;
                services.askTargetLanguage = [navigator](QStringList options) {
                    return confirmTargetLanguage(*navigator, std::move(options));
                };
            });
            ASSERT_TRUE(screen.ready());
            PlayerView &view = *screen.view;
            QPushButton *signIn = nullptr;
            if (card) {
                ASSERT_TRUE(waitUntil([&] { return view.translation().state() == TranslateState::needLogin; }));
                signIn = view.layoutPart().statusCard()->signInButton();
                ASSERT_TRUE(waitUntil([&] { return signIn->isVisible(); }));
                ASSERT_TRUE(test::tabTo(&screen.navigator, signIn)) << screen.keyHolder();
            } else {
                ASSERT_EQ(view.translation().state(), TranslateState::off);
                ASSERT_TRUE(test::tabTo(&screen.navigator, screen.inspector()->translateSwitch()))
                    << screen.keyHolder();
            }
            screen.type(Qt::Key_Return);
            if (browser) {
                ASSERT_TRUE(waitUntil([&] { return !signIn->isEnabled(); }));
                screen.rig.auth.signInReleased.setValue(1);
            }
            // The question opens on its current choice, ring and all.
            ASSERT_TRUE(screen.question()) << screen.keyHolder();
            if (signIn)
                EXPECT_FALSE(signIn->isVisible()) << "the card still stands behind the question";
            for (const Qt::Key key : closing.keys)
                screen.type(key);
            EXPECT_TRUE(screen.startedWithTheRingOnTheSwitch()) << screen.keyHolder();
        }
    }
}

// Tab still reaches the panel's controls, and a control reached so keeps its keys: Down on the
// drop-down opens its list rather than lowering the volume.
TEST(CaptionPanelKeys, TabReachesThePanelsControlsAndOneReachedSoKeepsItsKeys)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    // As the application does: the look brings the keyboard's rules for every control.
    applyTheme(brandTheme(Brightness::dark));
    PanelScreen screen;
    ASSERT_TRUE(screen.ready());
    PlayerView &view = *screen.view;
    QComboBox *preset = screen.inspector()->presetSelect();
    ASSERT_EQ(screen.navigator.focusWidget(), &view);
    for (int i = 0; i < 200 && screen.navigator.focusWidget() != preset; ++i)
        screen.type(Qt::Key_Tab);
    ASSERT_EQ(screen.navigator.focusWidget(), preset);

    const double volume = view.controlsPart().volume();
    const int index = preset->currentIndex();
    screen.type(Qt::Key_Down);
    EXPECT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    EXPECT_EQ(preset->currentIndex(), index);
    EXPECT_EQ(view.controlsPart().volume(), volume);
    screen.type(Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
}

// The keys that step a closed drop-down (Up and Down are the player's volume) on each of the
// panel's drop-downs reached with Tab: the list opens on the current choice, and nothing is
// chosen, stored or sent to the player; the volume stays. A choice in the open list still
// chooses and is stored.
TEST(CaptionPanelKeys, KeysThatStepAClosedDropDownOpenItsListAndChangeNothing)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    applyTheme(brandTheme(Brightness::dark));
    PanelScreen screen;
    ASSERT_TRUE(screen.ready());
    PlayerView &view = *screen.view;
    const double volume = view.controlsPart().volume();
    for (const auto &entry : kPanelDropDowns) {
        SCOPED_TRACE(entry.name);
        ASSERT_TRUE(screen.panel());
        const QPointer<QComboBox> box = entry.find(*screen.panel());
        ASSERT_TRUE(box && box->isEnabled());
        ASSERT_TRUE(test::tabTo(&screen.navigator, box)) << screen.keyHolder();
        const int index = box->currentIndex();
        const std::string stored = test::storedPreferences(*screen.rig.preferences);
        for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_PageUp, Qt::Key_End,
                                  Qt::Key_Home}) {
            SCOPED_TRACE(QKeySequence(key).toString().toStdString());
            screen.type(key);
            ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; })) << screen.keyHolder();
            ASSERT_TRUE(box);
            EXPECT_EQ(box->view()->currentIndex().row(), index) << "the list opened off the current choice";
            screen.type(Qt::Key_Escape);
            ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
            QApplication::processEvents();
            EXPECT_EQ(box->currentIndex(), index);
            EXPECT_EQ(test::storedPreferences(*screen.rig.preferences), stored);
            EXPECT_EQ(view.controlsPart().volume(), volume);
            // The window's own focus: the offscreen window is not made active again after a popup.
            EXPECT_EQ(screen.navigator.focusWidget(), box.data()) << screen.keyHolder();
            EXPECT_TRUE(view.layoutPart().panelShown());
        }
    }

    // A choice in the open list of the presets.
    QComboBox *preset = screen.inspector()->presetSelect();
    ASSERT_TRUE(test::tabTo(&screen.navigator, preset)) << screen.keyHolder();
    const int index = preset->currentIndex();
    const std::string stored = test::storedPreferences(*screen.rig.preferences);
    screen.type(Qt::Key_Down);
    ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    screen.type(index + 1 < preset->count() ? Qt::Key_Down : Qt::Key_Up);
    screen.type(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return screen.inspector() && screen.inspector()->presetSelect()->currentIndex() != index; }));
    EXPECT_NE(test::storedPreferences(*screen.rig.preferences), stored);
}

// In a panel opened again, Tab from the subtitle language lands on the source language drop-down
// itself, whose first Down opens its list; the ⓘ beside its label is the next stop. (With the ⓘ
// first, its small ring beside the row read as the drop-down's, and Down only moved it on.)
TEST(CaptionPanelKeys, TabFromTheSubtitleLanguageReachesTheSourceLanguageWhoseFirstKeyOpensItsList)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    applyTheme(brandTheme(Brightness::dark));
    PanelScreen screen;
    ASSERT_TRUE(screen.ready());
    PlayerLayoutPart &layout = screen.view->layoutPart();
    layout.toggleDesktopPanel(QStringLiteral("button"));
    ASSERT_TRUE(waitUntil([&] { return !layout.panelShown(); }));
    layout.toggleDesktopPanel(QStringLiteral("button"));
    ASSERT_TRUE(waitUntil([&] { return layout.panelShown() && screen.inspector(); }));
    DesktopCaptionInspector &in = *screen.inspector();
    ASSERT_TRUE(in.infoButton()->isVisible()) << "automatic detection shows its ⓘ";
    ASSERT_TRUE(waitUntil([&] { return in.pickSourceButton()->isEnabled(); }));
    ASSERT_TRUE(test::tabTo(&screen.navigator, in.targetSelect())) << screen.keyHolder();
    screen.type(Qt::Key_Tab);
    EXPECT_EQ(screen.navigator.focusWidget(), in.sourceSelect()) << screen.keyHolder();
    EXPECT_TRUE(test::showsFocusRing(in.sourceSelect()));
    screen.type(Qt::Key_Down);
    EXPECT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; })) << screen.keyHolder();
    screen.type(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    screen.type(Qt::Key_Tab);
    EXPECT_EQ(screen.navigator.focusWidget(), in.infoButton()) << screen.keyHolder();
    screen.type(Qt::Key_Tab);
    EXPECT_EQ(screen.navigator.focusWidget(), in.pickSourceButton()) << screen.keyHolder();
}

// "Translation source" reads as a closed drop-down (the source in use and a chevron): the keys
// that open a drop-down's list open its sheet, on the source in use with the ring, and Escape
// gives the ring back to it; the arrows across leave the ring where it is, and Tab moves on.
TEST(CaptionPanelKeys, TheTranslationSourceOpensItsSheetOnTheKeysThatOpenADropDown)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    applyTheme(brandTheme(Brightness::dark));
    PanelScreen screen;
    ASSERT_TRUE(screen.ready());
    PlayerView &view = *screen.view;
    const double volume = view.controlsPart().volume();
    QPushButton *source = screen.inspector()->pickSourceButton();
    ASSERT_TRUE(waitUntil([&] { return source->isEnabled(); }));
    ASSERT_TRUE(test::tabTo(&screen.navigator, source)) << screen.keyHolder();
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_PageUp, Qt::Key_End, Qt::Key_Home}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        screen.type(key);
        ASSERT_TRUE(waitUntil([&] {
            const std::vector<ModalRoute *> routes = screen.navigator.modalRoutes();
            QWidget *focus = screen.navigator.focusWidget();
            return routes.size() == 1u && routes.back()->isAncestorOf(focus) && focusRingShown(focus)
                && focus->property(kFocusOnOpenProperty).toBool();
        })) << "the sheet did not open on the source in use; " << screen.keyHolder();
        screen.type(Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return screen.navigator.modalRoutes().empty(); }));
        QApplication::processEvents();
        EXPECT_EQ(screen.navigator.focusWidget(), source) << screen.keyHolder();
        EXPECT_TRUE(test::showsFocusRing(source));
    }
    for (const Qt::Key key : {Qt::Key_Right, Qt::Key_Left}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        screen.type(key);
        QApplication::processEvents();
        EXPECT_EQ(screen.navigator.focusWidget(), source) << screen.keyHolder();
        EXPECT_TRUE(screen.navigator.modalRoutes().empty());
    }
    EXPECT_EQ(view.controlsPart().volume(), volume);
    screen.type(Qt::Key_Tab);
    QWidget *next = screen.navigator.focusWidget();
    EXPECT_TRUE(next && next != source && screen.panel()->isAncestorOf(next)) << screen.keyHolder();
    EXPECT_TRUE(screen.navigator.modalRoutes().empty());
}

// The panel closed with the keys inside it (Escape on one of its controls, or Enter on its ✕)
// gives them back to what opened it, ring and all: the panel button pressed with Enter, or the
// player when T opened it; a panel open from the start gives them to the panel button, with the
// ring the keys wore in the panel.
TEST(CaptionPanelKeys, ThePanelClosedFromInsideGivesTheKeysBackToWhatOpenedIt)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    applyTheme(brandTheme(Brightness::dark));
    enum class Opened { fromTheStart, byThePanelButton, byT };
    const struct {
        const char *name;
        Opened opened;
        QWidget *(*control)(DesktopCaptionInspector &); // where the keys stand as the panel closes
        Qt::Key key;
    } cases[] = {
        {"open from the start, Escape on a drop-down", Opened::fromTheStart,
         [](DesktopCaptionInspector &in) -> QWidget * { return in.targetSelect(); }, Qt::Key_Escape},
        {"open from the start, Enter on the close button", Opened::fromTheStart,
         [](DesktopCaptionInspector &in) -> QWidget * { return in.closeButton(); }, Qt::Key_Return},
        {"opened by the panel button, Escape on a slider", Opened::byThePanelButton,
         [](DesktopCaptionInspector &in) -> QWidget * { return in.sliderRow(QStringLiteral("size"))->slider(); },
         Qt::Key_Escape},
        {"opened by T, Escape on the switch", Opened::byT,
         [](DesktopCaptionInspector &in) -> QWidget * { return in.translateSwitch(); }, Qt::Key_Escape},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PanelScreen screen;
        ASSERT_TRUE(screen.ready());
        PlayerView &view = *screen.view;
        PlayerLayoutPart &layout = view.layoutPart();
        QWidget *panelButton = view.controlsPart().controls()->panelButton();
        QWidget *opener = panelButton;
        bool ring = true;
        if (c.opened != Opened::fromTheStart) {
            layout.toggleDesktopPanel(QStringLiteral("button"));
            ASSERT_TRUE(waitUntil([&] { return !layout.panelShown(); }));
            if (c.opened == Opened::byThePanelButton) {
                ASSERT_TRUE(test::tabTo(&screen.navigator, panelButton)) << screen.keyHolder();
                screen.type(Qt::Key_Return);
            } else {
                view.setFocus(Qt::OtherFocusReason);
                screen.type(Qt::Key_T);
                opener = &view;
                ring = false;
            }
            ASSERT_TRUE(waitUntil([&] { return layout.panelShown() && screen.inspector(); }));
        }
        QWidget *control = c.control(*screen.inspector());
        ASSERT_TRUE(test::tabTo(&screen.navigator, control)) << screen.keyHolder();
        screen.type(c.key);
        ASSERT_TRUE(waitUntil([&] { return !layout.panelShown(); }));
        QApplication::processEvents();
        EXPECT_EQ(screen.navigator.focusWidget(), opener) << screen.keyHolder();
        if (ring)
            EXPECT_TRUE(test::showsFocusRing(opener));
        else
            EXPECT_FALSE(focusRingShown(opener));
    }
}

// A letter on a closed drop-down of the panel reached with Tab: one an entry starts with chooses
// nothing and stores nothing, and one the player knows is not the player's there either (T would
// close the panel, F go full screen, C hide the captions, M mute).
TEST(CaptionPanelKeys, ALetterOnAClosedDropDownChangesNothing)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    applyTheme(brandTheme(Brightness::dark));
    PanelScreen screen;
    ASSERT_TRUE(screen.ready());
    PlayerView &view = *screen.view;
    for (const auto &entry : kPanelDropDowns) {
        SCOPED_TRACE(entry.name);
        ASSERT_TRUE(screen.panel());
        const QPointer<QComboBox> box = entry.find(*screen.panel());
        ASSERT_TRUE(box && box->isEnabled());
        ASSERT_TRUE(test::tabTo(&screen.navigator, box)) << screen.keyHolder();
        const int index = box->currentIndex();
        const std::string stored = test::storedPreferences(*screen.rig.preferences);
        const bool paused = screen.paused();
        for (const char letter : {'T', 'F', 'C', 'M', 'a', 'v'}) {
            SCOPED_TRACE(std::string(1, letter));
            QTest::keyClick(box, letter);
            QApplication::processEvents();
            ASSERT_TRUE(box);
            EXPECT_EQ(box->currentIndex(), index);
            EXPECT_EQ(test::storedPreferences(*screen.rig.preferences), stored);
            EXPECT_TRUE(box->hasFocus()) << screen.keyHolder();
            EXPECT_FALSE(QApplication::activePopupWidget());
            EXPECT_TRUE(view.layoutPart().panelShown());
            EXPECT_FALSE(view.context().look().fullscreen);
            EXPECT_FALSE(view.context().look().captionsHidden);
            EXPECT_FALSE(view.controlsPart().muted());
            EXPECT_EQ(screen.paused(), paused);
        }
    }
}

// In a short window the panel floats over the picture and its body scrolls: every control of the
// body that Tab or Shift+Tab reaches lies in view, wearing its ring, so Enter never acts on
// something unseen.
TEST(CaptionPanelKeys, WhatTabReachesInTheFloatingPanelOfAShortWindowIsInView)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    applyTheme(brandTheme(Brightness::dark));
    PanelScreen screen;
    ASSERT_TRUE(screen.ready());
    PlayerView &view = *screen.view;
    for (const QSize size : {QSize(860, 640), QSize(800, 560)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        screen.navigator.resize(size);
        ASSERT_TRUE(waitUntil([&] { return !view.layoutPart().panelDocked(); }));
        if (!view.layoutPart().panelShown())
            view.layoutPart().toggleDesktopPanel(QStringLiteral("button"));
        ASSERT_TRUE(waitUntil([&] { return view.layoutPart().panelShown() && screen.inspector(); }));
        QScrollArea *body = screen.inspector()->body();
        ASSERT_TRUE(waitUntil([&] { return body->isVisible() && body->verticalScrollBar()->maximum() > 0; }))
            << "the body does not scroll";
        for (const bool forward : {true, false}) {
            SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
            body->verticalScrollBar()->setValue(forward ? body->verticalScrollBar()->maximum() : 0);
            int inBody = 0;
            for (int i = 0; i < 80; ++i) {
                screen.type(forward ? Qt::Key_Tab : Qt::Key_Backtab);
                QWidget *focus = screen.navigator.focusWidget();
                if (!focus || !body->widget()->isAncestorOf(focus))
                    continue;
                ++inBody;
                const QRect at(focus->mapTo(body->viewport(), QPoint(0, 0)), focus->size());
                EXPECT_TRUE(body->viewport()->rect().contains(at))
                    << focus->metaObject()->className() << " " << focus->objectName().toStdString() << " at "
                    << at.y() << ".." << at.bottom() << " of " << body->viewport()->height();
                EXPECT_TRUE(focusRingShown(focus)) << focus->metaObject()->className();
            }
            EXPECT_GT(inBody, 0) << "Tab never went into the body";
        }
    }
}

} // namespace
} // namespace vx
