// The caption side panel hosted alone, with getters the test sets and a recording control: the
// switch's guard against a second press, its enabled state, a failing switch-on, the language
// changes, the status line giving way to a notice, and the wheel over the panel's values.
#include "src/ui/player/desktop_subtitle_panel.h"

#include "base/completer.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_caption_inspector.h"

#include "tests/support/run_task.h"
#include "tests/ui/wheel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace vx {
namespace {

using test::waitUntil;
using test::wheelDownOver;

constexpr char kVideo[] = "/videos/a.mkv";

class PanelHarness {
public:
    PanelHarness()
    {
        in.settings = &settings;
        in.languageKey = QString::fromLatin1(kVideo);
        in.onLanguageChanged = [this] { ++languageChanges; };
        in.turnOff = [this] {
            ++turnOffs;
            on = false;
        };
        in.closePanel = [this] { ++closes; };
        in.isOn = [this] { return on; };
        in.turnOn = [this]() -> QCoro::Task<std::optional<QString>> { return turnOnTask(); };
        in.canTurnOn = [this] { return canTurnOn; };
        in.sourceLabel = [] { return std::optional<QString>(QStringLiteral("音频识别")); };
        in.control = [this](const QString &action, const std::optional<QString> &option) {
            controls.push_back(option ? action + u' ' + *option : action);
        };
        in.statusLine = statusLine.get();
    }

    // The host keeps its status line: it takes it back before the panel goes.
    ~PanelHarness()
    {
        if (panel)
            panel->releaseViews();
    }

    QCoro::Task<std::optional<QString>> turnOnTask()
    {
        ++turnOns;
        if (slow) {
            CompleterFuture<void> released = release.future();
            co_await released;
        }
        if (fail)
            throw std::runtime_error("no session");
        on = startSucceeds;
        co_return startSucceeds ? std::nullopt : std::optional<QString>(UiText::detectingVideo());
    }

    DesktopSubtitlePanel &make()
    {
        panel = std::make_unique<DesktopSubtitlePanel>(in);
        panel->resize(360, 700);
        panel->show();
        return *panel;
    }
    QAbstractButton *sw() const { return panel->inspector()->translateSwitch(); }

    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> preferences
        = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
    AppSettings settings{preferences, [] { return QStringList{QStringLiteral("en-US")}; }};
    SubtitlePanelInputs in;
    std::unique_ptr<QWidget> statusLine = std::make_unique<QLabel>(QStringLiteral("ahead 30 s"));
    std::unique_ptr<DesktopSubtitlePanel> panel;
    Completer<void> release;
    bool on = false;
    bool canTurnOn = true;
    bool slow = false;
    bool fail = false;
    bool startSucceeds = true;
    int turnOns = 0;
    int turnOffs = 0;
    int closes = 0;
    int languageChanges = 0;
    std::vector<QString> controls;
};

TEST(DesktopSubtitlePanel, aSecondPressDuringASlowSwitchOnDoesNothing)
{
    PanelHarness h;
    h.slow = true;
    DesktopSubtitlePanel &panel = h.make();
    h.sw()->click();
    EXPECT_TRUE(panel.starting());
    EXPECT_TRUE(h.sw()->isChecked());
    EXPECT_FALSE(h.sw()->isEnabled());
    EXPECT_EQ(panel.inspector()->statusMessage()->text(), UiText::detectingVideo());
    panel.toggle(true);
    panel.toggle(false);
    EXPECT_EQ(h.turnOns, 1);
    EXPECT_EQ(h.turnOffs, 0);
    h.release.complete();
    ASSERT_TRUE(waitUntil([&] { return !panel.starting(); }));
    EXPECT_TRUE(h.sw()->isChecked());
    EXPECT_TRUE(h.sw()->isEnabled());
    EXPECT_FALSE(panel.notice());
}

TEST(DesktopSubtitlePanel, switchFollowsCanTurnOnOnlyWithoutASession)
{
    PanelHarness h;
    h.canTurnOn = false;
    DesktopSubtitlePanel &panel = h.make();
    EXPECT_FALSE(h.sw()->isChecked());
    EXPECT_FALSE(h.sw()->isEnabled());
    panel.toggle(true);
    EXPECT_EQ(h.turnOns, 0);

    h.on = true;
    panel.rebuild();
    EXPECT_TRUE(h.sw()->isChecked());
    EXPECT_TRUE(h.sw()->isEnabled());
    h.sw()->click();
    EXPECT_EQ(h.turnOffs, 1);
    EXPECT_EQ(h.controls, std::vector<QString>{QStringLiteral("translate_stop")});
    EXPECT_FALSE(h.sw()->isChecked());
}

TEST(DesktopSubtitlePanel, failingSwitchOnLeavesTheNoticeAndAnEnabledSwitchThatHidesTheStatusLine)
{
    PanelHarness h;
    h.fail = true;
    DesktopSubtitlePanel &panel = h.make();
    EXPECT_TRUE(h.statusLine->isVisible());
    h.sw()->click();
    ASSERT_TRUE(waitUntil([&] { return !panel.starting(); }));
    EXPECT_EQ(panel.notice(), UiText::detectingVideo());
    EXPECT_EQ(panel.inspector()->statusMessage()->text(), UiText::detectingVideo());
    EXPECT_FALSE(h.sw()->isChecked());
    EXPECT_TRUE(h.sw()->isEnabled());
    EXPECT_FALSE(h.statusLine->isVisible());

    // The next switch-on that ends with a session brings the status line back.
    h.fail = false;
    h.sw()->click();
    ASSERT_TRUE(waitUntil([&] { return !panel.starting(); }));
    EXPECT_FALSE(panel.notice());
    EXPECT_TRUE(h.sw()->isChecked());
    EXPECT_TRUE(h.statusLine->isVisible());
}

TEST(DesktopSubtitlePanel, aSwitchOnThatEndsAfterThePanelClosedChangesNothing)
{
    PanelHarness h;
    h.slow = true;
    h.make();
    const QPointer<QWidget> line(h.statusLine.get());
    h.sw()->click();
    h.panel->releaseViews();
    h.panel.reset();
    h.release.complete();
    ASSERT_TRUE(waitUntil([&] { return h.on; }));
    // The status line was given back, not deleted with the panel.
    EXPECT_TRUE(line);
    EXPECT_FALSE(line->parentWidget());
}

TEST(DesktopSubtitlePanel, languageChanges)
{
    PanelHarness h;
    h.settings.setTargetLanguage(QStringLiteral("zh"));
    DesktopSubtitlePanel &panel = h.make();

    panel.changeTargetLanguage(QStringLiteral("zh"));
    panel.changeSourceLanguage(QString());
    EXPECT_TRUE(h.controls.empty());
    EXPECT_EQ(h.languageChanges, 0);

    panel.changeSourceLanguage(QStringLiteral("ja"));
    EXPECT_EQ(h.settings.sourceLanguageFor(QString::fromLatin1(kVideo)), QStringLiteral("ja"));
    EXPECT_FALSE(panel.inspector()->infoButton()->isVisible());
    panel.changeTargetLanguage(QStringLiteral("en"));
    EXPECT_EQ(h.settings.targetLanguage(), QStringLiteral("en"));
    EXPECT_EQ(h.languageChanges, 2);

    // Auto-detect removes the stored entry; the inspector offers its hint again.
    panel.changeSourceLanguage(QString());
    EXPECT_EQ(h.settings.sourceLanguageFor(QString::fromLatin1(kVideo)), QString());
    EXPECT_TRUE(panel.inspector()->infoButton()->isVisible());
    EXPECT_EQ(h.controls,
              (std::vector<QString>{QStringLiteral("language_change source"), QStringLiteral("language_change target"),
                                    QStringLiteral("language_change source")}));
}

// A wheel over a value passes on to the panel unless the value is focused; a closed drop-down
// takes it not even then (its value changes by a choice in its list), while a focused slider does.
TEST(DesktopSubtitlePanel, theWheelScrollsThePanelAndChangesOnlyAFocusedSlider)
{
    // As the application does: the look brings the keyboard's and the wheel's rules for every
    // drop-down.
    applyTheme(brandTheme(Brightness::dark));
    PanelHarness h;
    h.settings.setTargetLanguage(QStringLiteral("zh"));
    DesktopSubtitlePanel &panel = h.make();
    panel.resize(360, 420);
    QApplication::setActiveWindow(&panel);
    QApplication::processEvents();
    QScrollBar *scroll = panel.inspector()->body()->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0) << "the panel must be taller than its view for this test";

    QComboBox *target = panel.inspector()->targetSelect();
    QSlider *slider = nullptr;
    for (QSlider *candidate : panel.findChildren<QSlider *>()) {
        // A wheel towards the user lowers a slider: one that can still go down.
        if (candidate->isVisibleTo(&panel) && candidate->value() > candidate->minimum()) {
            slider = candidate;
            break;
        }
    }
    ASSERT_NE(slider, nullptr);
    struct Case {
        const char *name;
        QWidget *value;
        std::function<QVariant()> read;
        bool focusedTakesTheWheel;
    };
    const Case cases[] = {
        {"language box", target, [target] { return QVariant(target->currentIndex()); }, false},
        {"slider", slider, [slider] { return QVariant(slider->value()); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scroll->setValue(0);
        panel.inspector()->body()->ensureWidgetVisible(c.value);
        const int scrolled = scroll->value();
        const QVariant before = c.read();
        const QString language = h.settings.targetLanguage();
        ASSERT_FALSE(c.value->hasFocus());

        // Passing over the value: the panel scrolls, the value stays and does not take the focus.
        wheelDownOver(c.value);
        EXPECT_EQ(c.read(), before);
        EXPECT_EQ(h.settings.targetLanguage(), language);
        EXPECT_FALSE(c.value->hasFocus());
        if (scrolled < scroll->maximum())
            EXPECT_GT(scroll->value(), scrolled);

        // A slider the user is editing takes the wheel; a drop-down lets it pass on still.
        c.value->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(c.value->hasFocus());
        const int now = scroll->value();
        wheelDownOver(c.value);
        if (c.focusedTakesTheWheel) {
            EXPECT_NE(c.read(), before);
            EXPECT_EQ(scroll->value(), now);
        } else {
            EXPECT_EQ(c.read(), before);
            EXPECT_EQ(h.settings.targetLanguage(), language);
            if (now < scroll->maximum())
                EXPECT_GT(scroll->value(), now);
        }
        panel.setFocus();
    }
}

} // namespace
} // namespace vx
