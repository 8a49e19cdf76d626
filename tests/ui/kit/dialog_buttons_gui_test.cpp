// The toolkit's open and save dialogs, drawn by the toolkit's own style under our theme.
#include "src/i18n/tr.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>

#include <gtest/gtest.h>

namespace vx {
namespace {

// The style draws a dialog button's icon over the start of its word right to left, and the word
// is cut at the button's edge ("ألغِ" read as "ألغ"): the buttons carry their words alone.
TEST(DialogButtonsTest, TheSaveDialogsButtonsShowTheirWholeWordsInEitherDirection)
{
    const QString saved = currentUiLocale();
    applyTheme(brandTheme(Brightness::dark));
    for (const QString &code : {u"ar"_qs, u"en"_qs}) {
        SCOPED_TRACE(code.toStdString());
        applyUiLanguage(code, QString());
        QFileDialog dialog(nullptr, QStringLiteral("Export subtitles"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.resize(610, 400);
        dialog.show();
        QApplication::processEvents();
        const auto *box = dialog.findChild<QDialogButtonBox *>();
        ASSERT_NE(box, nullptr);
        ASSERT_FALSE(box->buttons().isEmpty());
        for (const QAbstractButton *button : box->buttons()) {
            SCOPED_TRACE(button->text().toStdString());
            EXPECT_TRUE(button->icon().isNull());
            EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->contentsRect().width());
        }
    }
    applyUiLanguage(saved, QString());
}

} // namespace
} // namespace vx
