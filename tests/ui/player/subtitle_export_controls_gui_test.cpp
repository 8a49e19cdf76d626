// The export button pressed from the keyboard as the player screen runs it, on a real display: the
// controls in the caption panel of a page that holds the player's keys, the real save dialog in a
// window of its own, the player's window giving the keys to it and getting them back. However the
// export ends, the focus and its ring come back to the button, and Tab goes on from there.
#include "src/ui/player/subtitle_export_controls.h"

#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_shortcuts.h"
#include "tests/support/fake_session_service.h"
#include "tests/support/private_display.h"
#include "tests/support/run_task.h"
#include "tests/ui/player/fake_export_session.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

// Which window has the keys is the point here: no window of a test running beside this one may
// take them.
VX_TEST_PRIVATE_DISPLAY()

namespace vx {
namespace {

using test::ExportScript;
using test::waitUntil;

const QByteArray kSrt = "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello";

// The player's window: the page holds the player's keys (and takes them back when a dialog over it
// closes, unless the focus is still where it was in the page); the caption panel in it ends with
// the export controls, and the next stop is the window's menu button, outside the page.
struct PlayerWindow {
    QWidget window;
    QWidget *page = new QWidget(&window);
    QWidget *panel = new QWidget(page);
    SubtitleExportControls *controls;
    QPushButton *menu = new QPushButton(QStringLiteral("\u22EE"), &window);
    QStringList played;

    explicit PlayerWindow(SubtitleExportServices services, std::shared_ptr<SubtitleExportSession> session)
    {
        panel->setProperty(kCaptionInspectorProperty, true);
        controls = new SubtitleExportControls(std::move(services), [session] { return session; },
                                              QStringLiteral("local"), [] { return QStringLiteral("My Film"); },
                                              panel);
        (new QVBoxLayout(panel))->addWidget(controls);
        (new QVBoxLayout(page))->addWidget(panel);
        auto *column = new QVBoxLayout(&window);
        column->addWidget(page);
        column->addWidget(menu);
        new DesktopPlayerShortcuts(page, {{KeyActivator::key(Qt::Key_Space), [this] { played << QStringLiteral("space"); }}});
        window.resize(420, 200);
        window.show();
        // With no window manager, the window takes the keys only once it is on the screen.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
};

QFileDialog *shownFileDialog()
{
    QFileDialog *found = nullptr;
    waitUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<QFileDialog *>(w); dialog && dialog->isVisible())
                found = dialog;
        }
        return found != nullptr;
    });
    return found;
}

TEST(SubtitleExportControlsOnScreen, TheFocusComesBackToTheButtonHoweverTheExportEnds)
{
    applyTheme(brandTheme(Brightness::dark));
    QTemporaryDir dir;
    AppSettings settings{PreferencesStore::open(dir.filePath(QStringLiteral("settings.json"))),
                         [] { return QStringList{QStringLiteral("en-US")}; }};
    test::FakeSessionService service;
    ASSERT_TRUE(service.start());
    ValueNotifier<int64_t> counter{1};
    std::vector<QString> results;
    SubtitleExportServices services;
    services.settings = &settings;
    services.serviceBase = [&] { return service.baseUrl(); };
    services.token = [] { return std::optional<QString>(QStringLiteral("tok")); };
    services.sessionCounter = &counter;
    services.reportFinished = [&](const QString &, const QString &, const QString &result, bool, const QString &) {
        results.push_back(result);
    };
    QFile plain(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    auto session = std::make_shared<test::FakeExportSession>();
    session->cues = true;
    PlayerWindow screen(services, session);
    QPushButton *button = screen.controls->exportButton();

    enum class Dialog { none, save, cancel };
    const struct {
        const char *name;
        ExportScript script;
        Dialog dialog;
        QString path; // where the dialog is told to save
        const char *result;
    } cases[] = {
        {"saved", ExportScript::file(kSrt), Dialog::save, dir.filePath(QStringLiteral("saved.srt")), "ok"},
        {"cancelled", ExportScript::file(kSrt), Dialog::cancel, {}, "cancelled"},
        // A folder that is a file: nobody can write there, not even the superuser tests may run as.
        {"the write failed", ExportScript::file(kSrt), Dialog::save, dir.filePath(QStringLiteral("plain/out.srt")),
         "error"},
        {"no subtitles, no dialog", ExportScript::refusal(404, QStringLiteral("no_subtitles")), Dialog::none, {},
         "no_subtitles"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        service.setExport(QStringLiteral("media-1"), c.script);
        screen.controls->formatBox()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(screen.controls->formatBox(), Qt::Key_Tab);
        ASSERT_EQ(screen.window.focusWidget(), button);
        QTest::keyClick(button, Qt::Key_Return);
        if (c.dialog != Dialog::none) {
            QFileDialog *dialog = shownFileDialog();
            ASSERT_NE(dialog, nullptr);
            ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == dialog; }));
            EXPECT_FALSE(button->isEnabled()) << "disabled while it exports";
            EXPECT_NE(screen.window.focusWidget(), screen.menu) << "Enter there would open the menu";
            if (c.dialog == Dialog::save) {
                // Typed as a user types a whole path.
                auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                ASSERT_NE(name, nullptr);
                name->setText(c.path);
                static_cast<QDialog *>(dialog)->accept();
            } else {
                dialog->reject();
            }
        }
        ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
        EXPECT_EQ(results[0], QString::fromLatin1(c.result));
        ASSERT_TRUE(waitUntil([&] {
            return QApplication::activeWindow() == &screen.window && screen.window.focusWidget() == button;
        })) << (screen.window.focusWidget() ? screen.window.focusWidget()->metaObject()->className() : "no focus");
        // Once the page has had its chance to take the keys back.
        QCoreApplication::processEvents();
        EXPECT_EQ(screen.window.focusWidget(), button);
        EXPECT_TRUE(focusRingShown(button));
        QTest::keyClick(button, Qt::Key_Tab);
        EXPECT_EQ(screen.window.focusWidget(), screen.menu);
    }
    EXPECT_EQ(QFile(dir.filePath(QStringLiteral("saved.srt"))).size(), kSrt.size());
    EXPECT_TRUE(screen.played.isEmpty());
}

} // namespace
} // namespace vx
