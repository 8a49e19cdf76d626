// The player's page layout on the real screen (software picture, offscreen) inside a navigator:
// the panel docked from 900 px and floating below, each width keeping its own open state across
// resizes, full screen hiding the panel and T opening the subtitle sheet, and the video view
// keeping its one widget and parent through every switch. Then the subtitle sheet alone.
#include "base/completer.h"
#include "player/view/video_view.h"
#include "src/i18n/tr.h"
#include "src/media/subtitle_export.h"
#include "src/store/app_settings.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_caption_inspector.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/desktop_subtitle_panel.h"
#include "src/ui/player/player_layout_part.h"
#include "src/ui/player/player_status_line.h"
#include "src/ui/player/status_card.h"
#include "src/ui/player/subtitle_sheet.h"
#include "src/ui/player/video_layer.h"
#include "tests/support/shown_texts.h"
#include "tests/ui/player/player_view_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::closeScreen;
using test::fixturePath;
using test::openSpeechScreen;
using test::ScreenRig;
using test::waitUntil;

void pressT(QWidget *target)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_T, Qt::NoModifier, QStringLiteral("t"));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_T, Qt::NoModifier, QStringLiteral("t"));
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

TEST(PlayerLayout, WidthsFullScreenAndTheVideoViewsOneParent)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ScreenRig rig;
    test::FakeDesktopWindow window;
    rig.window = &window;
    Navigator navigator;
    auto *view = openSpeechScreen(navigator, rig.services());
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
    PlayerLayoutPart &layout = view->layoutPart();
    VideoView *video = view->videoView();
    QWidget *layer = view->videoLayer();
    const auto sameVideo = [&] {
        EXPECT_EQ(view->videoView(), video);
        EXPECT_EQ(video->parentWidget(), layer);
        EXPECT_EQ(layer->parentWidget(), view);
    };

    struct Step {
        int width;
        bool toggle; // the panel button is pressed at this width first
        bool docked;
        bool open;
        int layerWidth;
    };
    const Step steps[] = {
        {1280, false, true, true, 1280 - kPanelWidth},
        {899, false, false, false, 899},
        {899, true, false, true, 899},
        {900, false, true, true, 900 - kPanelWidth},
        {900, true, true, false, 900},
        {899, false, false, true, 899},
        {1280, false, true, false, 1280},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.width);
        navigator.resize(step.width, 800);
        QApplication::processEvents();
        if (step.toggle)
            layout.toggleDesktopPanel(QStringLiteral("button"));
        EXPECT_EQ(layout.panelDocked(), step.docked);
        EXPECT_EQ(layout.panelOpen(), step.open);
        EXPECT_EQ(layout.panelShown(), step.open);
        EXPECT_EQ(view->context().panelLook().panelShown, step.open);
        EXPECT_EQ(layer->width(), step.layerWidth);
        EXPECT_EQ(layout.panelColumn()->isVisible(), step.open);
        if (step.open) {
            EXPECT_EQ(layout.panelColumn()->geometry().right(), view->width() - 1);
            EXPECT_EQ(layout.panelColumn()->width(), kPanelWidth);
            EXPECT_TRUE(layout.panel());
            // The status line stands in the panel.
            EXPECT_TRUE(layout.panelColumn()->isAncestorOf(view->status().line()));
        } else {
            EXPECT_FALSE(layout.panel());
        }
        sameVideo();
    }
    EXPECT_EQ(
        std::count(rig.reports.controls.begin(), rig.reports.controls.end(), QStringLiteral("panel_toggle button")), 2);

    // Full screen: no panel; T opens the subtitle sheet and T closes it.
    navigator.resize(1280, 800);
    layout.toggleDesktopPanel(QStringLiteral("button"));
    ASSERT_TRUE(layout.panelShown());
    view->controlsPart().setFullscreen(true);
    ASSERT_TRUE(waitUntil([&] { return view->context().look().fullscreen; }));
    EXPECT_FALSE(layout.panelShown());
    EXPECT_FALSE(layout.panelColumn()->isVisible());
    EXPECT_EQ(layer->width(), view->width());
    sameVideo();
    pressT(view);
    ASSERT_TRUE(waitUntil([&] { return openSubtitleSheetRoute() != nullptr; }));
    EXPECT_TRUE(layout.sheetOpen());
    ASSERT_TRUE(
        waitUntil([&] { return openSubtitleSheetRoute()->panel()->x() == navigator.width() - kSubtitleSheetWidth; }));
    QWidget *focus = QApplication::focusWidget();
    ASSERT_TRUE(focus);
    EXPECT_TRUE(openSubtitleSheetRoute()->panel()->isAncestorOf(focus));
    pressT(focus);
    ASSERT_TRUE(waitUntil([&] { return !layout.sheetOpen(); }));
    view->controlsPart().setFullscreen(false);
    ASSERT_TRUE(waitUntil([&] { return !view->context().look().fullscreen; }));
    EXPECT_TRUE(layout.panelShown());
    sameVideo();

    // The panel's open form only ever opens.
    test::runTask(layout.openSubtitleSheet());
    EXPECT_TRUE(layout.panelShown());
    navigator.setHome(new QWidget);
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
}

// "More styles" belongs to one inspector: open, it stays open through that inspector's rebuilds
// (a setting changed meanwhile), while the panel that comes back after full screen and the
// full-screen sheet are new inspectors and start with it closed; the first click opens it.
TEST(PlayerLayout, MoreStylesIsEachInspectorsOwnAndStartsClosed)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ScreenRig rig;
    test::FakeDesktopWindow window;
    rig.window = &window;
    Navigator navigator;
    auto *view = openSpeechScreen(navigator, rig.services());
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
    PlayerLayoutPart &layout = view->layoutPart();
    const auto inspectorIn
        = [](QWidget *holder) { return holder ? holder->findChild<DesktopCaptionInspector *>() : nullptr; };
    // Open as the viewer sees it: the flag and the group behind the button agree.
    const auto shownOpen = [](DesktopCaptionInspector *inspector) {
        auto *group = inspector->findChild<QWidget *>(QStringLiteral("more-styles-group"));
        EXPECT_EQ(group->isVisibleTo(inspector), inspector->expanded());
        return inspector->expanded();
    };
    const auto click = [](DesktopCaptionInspector *inspector) {
        QAbstractButton *more = inspector->moreStylesButton();
        inspector->body()->ensureWidgetVisible(more);
        QTest::mouseClick(more, Qt::LeftButton, Qt::NoModifier, more->rect().center());
    };
    const auto roundTrip = [&] {
        view->controlsPart().setFullscreen(true);
        ASSERT_TRUE(waitUntil([&] { return view->context().look().fullscreen; }));
        EXPECT_FALSE(layout.panel());
        view->controlsPart().setFullscreen(false);
        ASSERT_TRUE(waitUntil([&] { return !view->context().look().fullscreen && layout.panel(); }));
        QApplication::processEvents();
    };

    DesktopCaptionInspector *first = inspectorIn(layout.panel());
    ASSERT_TRUE(first);
    EXPECT_FALSE(shownOpen(first));
    click(first);
    ASSERT_TRUE(shownOpen(first));
    rig.settings.setCaptionFontSize(rig.settings.captionFontSize() + 2);
    QApplication::processEvents();
    ASSERT_EQ(inspectorIn(layout.panel()), first) << "a change of a setting rebuilds the inspector in place";
    EXPECT_TRUE(shownOpen(first)) << "a rebuild keeps it open";

    for (int trip = 0; trip < 2; ++trip) {
        SCOPED_TRACE(trip);
        roundTrip();
        DesktopCaptionInspector *again = inspectorIn(layout.panel());
        ASSERT_TRUE(again);
        EXPECT_FALSE(shownOpen(again)) << "the panel after full screen starts closed";
        click(again);
        EXPECT_TRUE(shownOpen(again)) << "the first click opens it";
    }

    // The sheet in full screen starts closed, whatever the panel before it showed, and leaves
    // nothing behind for the panel after it.
    view->controlsPart().setFullscreen(true);
    ASSERT_TRUE(waitUntil([&] { return view->context().look().fullscreen; }));
    pressT(view);
    ASSERT_TRUE(waitUntil([&] { return inspectorIn(openSubtitleSheetRoute()) != nullptr; }));
    DesktopCaptionInspector *sheet = inspectorIn(openSubtitleSheetRoute());
    EXPECT_FALSE(shownOpen(sheet));
    sheet->moreStylesButton()->click();
    EXPECT_TRUE(shownOpen(sheet));
    openSubtitleSheetRoute()->close();
    ASSERT_TRUE(waitUntil([&] { return !layout.sheetOpen(); }));
    view->controlsPart().setFullscreen(false);
    ASSERT_TRUE(waitUntil([&] { return !view->context().look().fullscreen && layout.panel(); }));
    EXPECT_FALSE(shownOpen(inspectorIn(layout.panel())));

    navigator.setHome(new QWidget);
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
}

// A short notice (the resume notice with its action, the reconnect notice) stands over the
// picture: never on the controls bar, never over the docked or floating panel, also maximised.
TEST(PlayerLayout, NoticesStandClearOfTheControlsBarAndThePanel)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ScreenRig rig;
    test::FakeDesktopWindow window;
    rig.window = &window;
    Navigator navigator;
    auto *view = openSpeechScreen(navigator, rig.services(), {1082, 700});
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
    PlayerLayoutPart &layout = view->layoutPart();
    auto *notice = navigator.findChild<QWidget *>(QStringLiteral("vxNotice"));
    ASSERT_TRUE(notice);
    // Shown for as long as the cases take: a loaded machine may spend the notice's few seconds on
    // the first full-screen switch, and where a notice stands is what is checked here.
    constexpr int kWholeTestMs = 10 * 60 * 1000;
    navigator.showNotice(QStringLiteral("Resumed from 00:41"), QStringLiteral("Start over"), [] {}, kWholeTestMs);

    struct Case {
        QSize size;
        bool openPanel;
        bool fullscreen;
    };
    const Case cases[] = {
        {{1082, 700}, true, false}, // docked panel
        {{1920, 1050}, true, false}, // maximised
        {{820, 600}, true, false}, // floating panel over the picture
        {{1082, 700}, false, false}, // panel closed
        {{1280, 800}, false, true}, // full screen
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2 panel %3 full screen %4")
                         .arg(c.size.width())
                         .arg(c.size.height())
                         .arg(c.openPanel)
                         .arg(c.fullscreen)
                         .toStdString());
        navigator.resize(c.size);
        QApplication::processEvents();
        if (layout.panelOpen() != c.openPanel)
            layout.toggleDesktopPanel(QStringLiteral("button"));
        if (view->context().look().fullscreen != c.fullscreen) {
            view->controlsPart().setFullscreen(c.fullscreen);
            ASSERT_TRUE(waitUntil([&] { return view->context().look().fullscreen == c.fullscreen; }));
        }
        ASSERT_TRUE(notice->isVisible());
        const QWidget *layer = view->videoLayer();
        const auto picture = [&] { return QRect(layer->mapTo(&navigator, QPoint(0, 0)), layer->size()); };
        const auto barArea = [&] {
            const int bar = view->controlsPart().controls()->barHeight();
            return QRect(picture().left(), picture().bottom() + 1 - bar, picture().width(), bar);
        };
        const auto panel = [&] {
            const QWidget *column = layout.panelColumn();
            return layout.panelShown() ? QRect(column->mapTo(&navigator, QPoint(0, 0)), column->size()) : QRect();
        };
        // The window server answers a change of size or of full screen in its own time; the
        // layout and the notice follow once it has.
        const auto clear = [&] {
            const QRect shown = notice->geometry();
            return !shown.intersects(barArea()) && picture().contains(shown) && !shown.intersects(panel());
        };
        waitUntil(clear);
        const QRect shown = notice->geometry();
        ASSERT_GT(barArea().height(), 0);
        EXPECT_FALSE(shown.intersects(barArea())) << shown.bottom() << " " << barArea().top();
        EXPECT_TRUE(picture().contains(shown));
        EXPECT_FALSE(shown.intersects(panel()));
        EXPECT_GT(shown.width(), 200);
    }
    view->controlsPart().setFullscreen(false);

    // The export of this screen suggests the name players look for beside the video.
    const SubtitlePanelInputs inputs = layout.panelInputs();
    ASSERT_TRUE(inputs.exportTitle);
    EXPECT_EQ(subtitleExportFilename(inputs.exportTitle(), QStringLiteral("en"), QStringLiteral("srt")),
              QStringLiteral("speech.en.srt"));
    ASSERT_TRUE(inputs.exportFolder);
    EXPECT_EQ(inputs.exportFolder(), QFileInfo(fixturePath(QStringLiteral("speech.mp4"))).absolutePath());
    navigator.setHome(new QWidget);
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
}

// The texts of the text table in the language `from` that read differently in `to`.
QSet<QString> textsOnlyIn(const QString &from, const QString &to)
{
    int fromColumn = -1, toColumn = -1;
    int column = 0;
    for (const UiLanguage &language : uiLanguages()) {
        if (QStringView(language.code) == from)
            fromColumn = column;
        if (QStringView(language.code) == to)
            toColumn = column;
        ++column;
    }
    QSet<QString> texts;
    for (const QString &key : uiTextKeys()) {
        const QStringList row = *uiTextRow(key);
        if (row[fromColumn] != row[toColumn] && !row[fromColumn].contains(u'{'))
            texts.insert(row[fromColumn]);
    }
    return texts;
}

// A change of the UI language and of the look while a video plays with the panel open: no text of
// the old language stays anywhere on the screen (panel, controls, tooltips, menus, status), and
// the panel's header takes the new look's surface at once.
TEST(PlayerLayout, ALanguageAndALookChangeReachTheWholeOpenScreen)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    const QString previous = currentUiLocale();
    applyTheme(brandTheme(Brightness::dark));
    setUiLocale(u"en"_qs, {});
    ScreenRig rig;
    test::FakeDesktopWindow window;
    rig.window = &window;
    Navigator navigator;
    auto *view = openSpeechScreen(navigator, rig.services());
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
    PlayerLayoutPart &layout = view->layoutPart();
    ASSERT_TRUE(layout.panelShown());

    QString from = u"en"_qs;
    for (const QString &to : {u"de"_qs, u"zh-CN"_qs}) {
        SCOPED_TRACE(to.toStdString());
        const QSet<QString> stale = textsOnlyIn(from, to);
        setUiLocale(to, {});
        const auto staleShown = [&] {
            QStringList left;
            for (QString text : test::shownTexts(view)) {
                // A tooltip names its key after the text: "Mute (M)".
                if (const qsizetype hint = text.lastIndexOf(u" ("); hint > 0 && text.endsWith(u')'))
                    text.truncate(hint);
                if (stale.contains(text))
                    left << text;
            }
            return left;
        };
        waitUntil([&] { return staleShown().isEmpty(); });
        EXPECT_EQ(staleShown().join(u" | ").toStdString(), "");
        from = to;
    }

    applyTheme(brandTheme(Brightness::light));
    QApplication::processEvents();
    auto *header = layout.panelColumn()->findChild<QWidget *>(u"inspector-header"_qs);
    ASSERT_TRUE(header);
    const QImage shot = navigator.grab().toImage();
    const QPoint inHeader = header->mapTo(&navigator, QPoint(header->width() / 2, 2));
    EXPECT_EQ(shot.pixelColor(inHeader).name(), brandTheme(Brightness::light).surfaceContainerLow.name());

    applyTheme(brandTheme(Brightness::dark));
    setUiLocale(previous, {});
    navigator.setHome(new QWidget);
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
}

// Signing in from the panel's card: while the start asks for the subtitle language, the panel
// no longer offers to sign in behind the question.
TEST(PlayerLayout, AfterSignInTheSignInCardMakesWayForTheLanguageQuestion)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    ScreenRig rig;
    test::FakeDesktopWindow window;
    rig.window = &window;
    Completer<std::optional<QString>> answer;
    int asked = 0;
    PlayerScreenServices services = rig.services();
    services.askTargetLanguage = [&](QStringList) -> QCoro::Task<std::optional<QString>> {
        ++asked;
        CompleterFuture<std::optional<QString>> pending = answer.future();
        std::optional<QString> chosen = co_await pending;
        co_return chosen;
    };
    Navigator navigator;
    auto *view = openSpeechScreen(navigator, services);
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
    PlayerLayoutPart &layout = view->layoutPart();
    ASSERT_TRUE(layout.panelShown());
    ASSERT_EQ(view->translation().state(), TranslateState::needLogin);
    ASSERT_TRUE(waitUntil([&] { return layout.statusCard()->isVisibleTo(view); }));

    rig.auth.signIn();
    ASSERT_TRUE(waitUntil([&] { return asked == 1; }));
    QApplication::processEvents();
    EXPECT_FALSE(layout.statusCard()->isVisibleTo(view));

    answer.complete(QStringLiteral("de"));
    ASSERT_TRUE(waitUntil([&] { return view->translation().state() == TranslateState::on; }));
    EXPECT_FALSE(layout.statusCard()->isVisibleTo(view));
    navigator.setHome(new QWidget);
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
}

struct SheetRig {
    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> preferences
        = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
    AppSettings settings{preferences, [] { return QStringList{QStringLiteral("en-US")}; }};
    Navigator navigator;
    QWidget *page = new QWidget;
    struct Report {
        QString action;
        std::optional<QString> option;
        std::optional<int> level;
    };
    std::vector<Report> reports;
    bool closed = false;

    SheetRig()
    {
        navigator.resize(1000, 700);
        navigator.setHome(page);
        navigator.show();
    }

    void open()
    {
        SubtitlePanelInputs in;
        in.settings = &settings;
        in.languageKey = QStringLiteral("video");
        in.isOn = [] { return false; };
        in.turnOn = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
        in.sourceLabel = [] { return std::optional<QString>(QStringLiteral("音频识别")); };
        SheetControlReporter control
            = [this](const QString &action, const std::optional<QString> &option,
                     const std::shared_ptr<AnalyticsAttempt> &, std::optional<int> level, std::optional<QString>) {
                  reports.push_back({action, option, level});
              };
        spawnSheet(showSubtitleSheet(QPointer<QWidget>(page), std::move(control), nullptr, std::move(in)));
        ASSERT_TRUE(waitUntil([] { return openSubtitleSheetRoute() != nullptr; }));
    }
    void spawnSheet(QCoro::Task<void> task)
    {
        [](QCoro::Task<void> t, bool *done) -> QCoro::Task<void> {
            co_await std::move(t);
            *done = true;
        }(std::move(task), &closed);
    }
    DesktopSubtitlePanel *panel() const
    {
        return openSubtitleSheetRoute()->panel()->findChild<DesktopSubtitlePanel *>();
    }
};

TEST(SubtitleSheet, KeyBarrierAndReports)
{
    {
        SheetRig rig;
        rig.open();
        ModalRoute *route = openSubtitleSheetRoute();
        EXPECT_EQ(route->accessibleName(), tr("字幕"));
        ASSERT_TRUE(waitUntil([&] { return route->panel()->x() == 1000 - kSubtitleSheetWidth; }));
        EXPECT_EQ(route->panel()->height(), 700);
        ASSERT_EQ(rig.reports.size(), 1u);
        EXPECT_EQ(rig.reports[0].action, QStringLiteral("settings_open"));

        // A caption setting is reported with its level read back from the settings.
        rig.settings.setCaptionFontSize(33);
        rig.panel()->inspector()->changed(QStringLiteral("size"));
        ASSERT_EQ(rig.reports.size(), 2u);
        EXPECT_EQ(rig.reports[1].action, QStringLiteral("caption_setting"));
        EXPECT_EQ(rig.reports[1].option, QStringLiteral("size"));
        EXPECT_EQ(rig.reports[1].level, captionSettingValue(rig.settings, u"size", builtInCaptionPresets()).level);
        EXPECT_TRUE(rig.reports[1].level.has_value());

        // T with the focus inside closes it.
        QWidget *focus = QApplication::focusWidget();
        ASSERT_TRUE(focus && route->panel()->isAncestorOf(focus));
        pressT(focus);
        ASSERT_TRUE(waitUntil([&] { return rig.closed; }));
    }
    {
        SheetRig rig;
        rig.open();
        ModalRoute *route = openSubtitleSheetRoute();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), route->mapToGlobal(QPointF(20, 20)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(route, &press);
        ASSERT_TRUE(waitUntil([&] { return rig.closed; }));
        EXPECT_EQ(rig.reports.size(), 1u);
    }
}

} // namespace
} // namespace vx
