// The application's layout direction follows the UI language at once, before the screens name
// themselves again, and margins written for left to right follow a widget's direction.
#include "src/ui/kit/layout_direction.h"

#include "src/i18n/tr.h"
#include "src/ui/kit/follow_language.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace vx {
namespace {

class LayoutDirectionTest : public ::testing::Test {
protected:
    void SetUp() override { _saved = currentUiLocale(); }
    void TearDown() override { applyUiLanguage(_saved, QString()); }

private:
    QString _saved;
};

// Each step is one change of the interface language, read with nothing of the event loop run in
// between: Arabic mirrors the application and every open widget, any other language puts it back.
TEST_F(LayoutDirectionTest, TheApplicationsDirectionFollowsEachLanguageAtOnce)
{
    QWidget window;
    auto *inside = new QWidget(&window);
    struct Step {
        QString setting;
        QString system;
        Qt::LayoutDirection expected;
    };
    std::vector<Step> steps;
    for (const UiLanguage &language : uiLanguages()) {
        const QString code = QString::fromUtf16(language.code);
        // Each language after Arabic, so every one of them is seen turning the direction back.
        steps.push_back({u"ar"_qs, QString(), Qt::RightToLeft});
        steps.push_back({code, QString(), code == u"ar"_qs ? Qt::RightToLeft : Qt::LeftToRight});
    }
    // Following the system: its language decides, also at the first start.
    steps.push_back({u"auto"_qs, u"ar-EG"_qs, Qt::RightToLeft});
    steps.push_back({QString(), u"de-DE"_qs, Qt::LeftToRight});
    steps.push_back({QString(), u"ar_SA"_qs, Qt::RightToLeft});
    steps.push_back({u"en"_qs, u"ar_SA"_qs, Qt::LeftToRight});
    for (const Step &step : steps) {
        SCOPED_TRACE((step.setting + QStringLiteral(" / ") + step.system).toStdString());
        applyUiLanguage(step.setting, step.system);
        EXPECT_EQ(QApplication::layoutDirection(), step.expected);
        EXPECT_EQ(inside->layoutDirection(), step.expected);
    }
}

// A screen that names itself again on the language change already stands in the new direction,
// so what it builds then is built mirrored.
TEST_F(LayoutDirectionTest, TheDirectionChangesBeforeTheScreensNameThemselves)
{
    applyUiLanguage(u"en"_qs, QString());
    QWidget window;
    auto *label = new QWidget(&window);
    std::vector<std::pair<QString, bool>> named;
    followLanguage(label, [&] { named.emplace_back(currentUiLocale(), label->isRightToLeft()); });
    // Qt hands the language change on to the windows from the event loop.
    for (const QString &code : {u"ar"_qs, u"fr"_qs}) {
        applyUiLanguage(code, QString());
        QApplication::processEvents();
    }
    const std::vector<std::pair<QString, bool>> expected{{u"en"_qs, false}, {u"ar"_qs, true}, {u"fr"_qs, false}};
    EXPECT_EQ(named, expected);
}

// Margins written for left to right swap sides with the direction of the widget they stand in,
// and come back with it.
TEST_F(LayoutDirectionTest, MirroredMarginsFollowTheWidgetsDirection)
{
    QWidget holder;
    auto *row = new QHBoxLayout(&holder);
    mirrorMargins(&holder, row, QMargins(20, 8, 4, 2));
    struct Step {
        Qt::LayoutDirection direction;
        QMargins expected;
    } steps[] = {
        {Qt::RightToLeft, QMargins(4, 8, 20, 2)},
        {Qt::LeftToRight, QMargins(20, 8, 4, 2)},
        {Qt::RightToLeft, QMargins(4, 8, 20, 2)},
    };
    for (const Step &step : steps) {
        holder.setLayoutDirection(step.direction);
        EXPECT_EQ(row->contentsMargins(), step.expected) << int(step.direction);
    }
}

} // namespace
} // namespace vx
