// The toolkit's own labels in the file dialogs follow the interface language, switch with it
// while a dialog is open, and never take the layout direction from the translation.
#include "src/ui/kit/toolkit_translations.h"

#include "src/i18n/tr.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/layout_direction.h"
#include "tests/support/fixtures.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace vx {
namespace {

class ToolkitTranslationsTest : public ::testing::Test {
protected:
    void SetUp() override { _saved = currentUiLocale(); }
    void TearDown() override { applyUiLanguage(_saved, QString()); }

private:
    QString _saved;
};

QString lookIn(const QFileDialog &dialog)
{
    const auto *label = dialog.findChild<QLabel *>(QStringLiteral("lookInLabel"));
    return label ? label->text() : QStringLiteral("<no label>");
}

QString cancel(const QFileDialog &dialog)
{
    const auto *box = dialog.findChild<QDialogButtonBox *>();
    const QPushButton *button = box ? box->button(QDialogButtonBox::Cancel) : nullptr;
    return button ? button->text() : QStringLiteral("<no button>");
}

#define VX_REQUIRE_TOOLKIT_TRANSLATIONS()                                                               \
    do {                                                                                                  \
        const QString folder = toolkitTranslationsFolder();                                               \
        if (!QFile::exists(QDir(folder).filePath(QStringLiteral("qtbase_de.qm")))) {                     \
            if (test::inCi())                                                                             \
                FAIL() << "the toolkit's translations are not installed in " << folder.toStdString();    \
            GTEST_SKIP() << "the toolkit's translations are not installed in " << folder.toStdString();  \
        }                                                                                                 \
    } while (false)

TEST_F(ToolkitTranslationsTest, TheFileDialogSpeaksTheInterfaceLanguage)
{
    VX_REQUIRE_TOOLKIT_TRANSLATIONS();
    applyUiLanguage(u"de"_qs, QString());
    // Opened as the open dialog is, under a German interface.
    QFileDialog dialog(nullptr, QStringLiteral("Select File"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const struct {
        QString code;
        QString lookIn;
        QString cancel;
        Qt::LayoutDirection direction;
    } steps[] = {
        {u"de"_qs, u"Suchen in:"_qs, u"Abbrechen"_qs, Qt::LeftToRight},
        // A switch while the dialog is open names its labels again.
        {u"ar"_qs, u"اعثر في:"_qs, u"ألغِ"_qs, Qt::RightToLeft},
        {u"zh-CN"_qs, u"查找范围："_qs, u"取消"_qs, Qt::LeftToRight},
        {u"en"_qs, u"Look in:"_qs, u"Cancel"_qs, Qt::LeftToRight},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.code.toStdString());
        applyUiLanguage(step.code, QString());
        QApplication::processEvents();
        EXPECT_EQ(lookIn(dialog), step.lookIn);
        EXPECT_EQ(cancel(dialog), step.cancel);
        // The direction is the interface language's, whatever the translation file says of it.
        EXPECT_EQ(QApplication::layoutDirection(), step.direction);
    }
}

// Counts the language changes announced to the application itself.
class Announcements final : public QObject {
public:
    Announcements() { qApp->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == qApp && event->type() == QEvent::LanguageChange)
            ++count;
        return false;
    }
};

// One switch of the interface language is announced once, to the application and so to every
// open widget, also while the toolkit's translation for the old language goes and the new one's
// comes; choosing the language it speaks already announces nothing.
TEST_F(ToolkitTranslationsTest, ASwitchOfLanguageIsAnnouncedOnce)
{
    VX_REQUIRE_TOOLKIT_TRANSLATIONS();
    applyUiLanguage(u"de"_qs, QString());
    QWidget window;
    auto *label = new QLabel(&window);
    int named = 0;
    followLanguage(label, [&named] { ++named; });
    window.show();
    QApplication::processEvents();
    Announcements announced;
    const struct {
        QString code;
        int times;
    } steps[] = {{u"ar"_qs, 1}, {u"zh-CN"_qs, 1}, {u"zh-CN"_qs, 0}, {u"en"_qs, 1}, {u"de"_qs, 1}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.code.toStdString());
        announced.count = 0;
        named = 0;
        applyUiLanguage(step.code, QString());
        QApplication::processEvents();
        EXPECT_EQ(announced.count, step.times) << "announcements to the application";
        EXPECT_EQ(named, step.times) << "times the label named itself";
    }
}

} // namespace
} // namespace vx
