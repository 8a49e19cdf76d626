// The number field: what typed text is accepted, refused or rounded, the keys (Escape, arrows),
// focus loss, values handed in from outside while typing, and the box's size and identity.
#include "src/ui/player/desktop_number_field.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vx {
namespace {

// The panel the field sits in: sees the keys the field lets through.
class Host : public QWidget {
public:
    std::vector<int> keys;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        keys.push_back(event->key());
        event->accept();
    }
};

struct Harness {
    Harness(double value, double min, double max, double step, const char *unit = "")
    {
        field = new DesktopNumberField(value, min, max, step, QString::fromUtf8(unit), QStringLiteral("字号"),
                                       [this](double v) { sent.push_back(v); }, &host);
        auto *layout = new QVBoxLayout(&host);
        layout->addWidget(field);
        layout->addWidget(other = new QLabel(QStringLiteral("elsewhere")));
        other->setFocusPolicy(Qt::StrongFocus);
        host.show();
        QApplication::setActiveWindow(&host);
        focus();
    }
    void focus()
    {
        field->box()->setFocus();
        QCoreApplication::processEvents();
    }
    // Keys reach the box through the application, so an ignored key travels on to the host.
    bool key(int code)
    {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
        QApplication::sendEvent(field->box(), &event);
        return event.isAccepted();
    }
    void type(const QString &text)
    {
        field->box()->setText(text);
        key(Qt::Key_Return);
    }

    Host host;
    DesktopNumberField *field;
    QLabel *other;
    std::vector<double> sent;
};

TEST(DesktopNumberFieldTest, TypedTextTable)
{
    const struct {
        double value, min, max, step;
        const char *typed;
        bool accepted;
        double sent;
        const char *shown;
    } cases[] = {
        {24, 16, 48, 1, "24.5", false, 0, "24.5"},
        {24, 16, 48, 1, "24.0", true, 24, "24"},
        {24, 16, 48, 1, "  30 ", true, 30, "30"},
        {24, 16, 48, 1, "+3e1", true, 30, "30"},
        {24, 16, 48, 1, "15", false, 0, "15"},
        {24, 16, 48, 1, "48", true, 48, "48"},
        {0, -10, 10, 0.1, "1.26", true, 13 * 0.1, "1.3"},
        {0, -10, 10, 0.1, "-.3", true, -3 * 0.1, "-0.3"},
        {0, -10, 10, 0.1, "11", false, 0, "11"},
        {0, -10, 10, 0.1, "NaN", false, 0, "NaN"},
        {0, -10, 10, 0.1, "Infinity", false, 0, "Infinity"},
        {0, -10, 10, 0.1, "1e400", false, 0, "1e400"},
        {0, -10, 10, 0.1, "0x10", false, 0, "0x10"},
        {0, -10, 10, 0.1, "1,5", false, 0, "1,5"},
        {0, -10, 10, 0.1, "abc", false, 0, "abc"},
        {0, -10, 10, 0.1, "", false, 0, ""},
        {0, -10, 10, 0.1, "1e", false, 0, "1e"},
    };
    for (const auto &c : cases) {
        Harness h(c.value, c.min, c.max, c.step);
        h.type(QString::fromUtf8(c.typed));
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(h.field->invalid(), !c.accepted);
        EXPECT_EQ(h.field->text(), QString::fromUtf8(c.shown));
        if (c.accepted) {
            ASSERT_EQ(h.sent.size(), 1u);
            EXPECT_DOUBLE_EQ(h.sent.front(), c.sent);
            EXPECT_DOUBLE_EQ(h.field->committed(), c.sent);
        } else {
            EXPECT_TRUE(h.sent.empty());
        }
    }
}

TEST(DesktopNumberFieldTest, RefusedTextShowsTheRangeAndTheTooltipForms)
{
    Harness size(24, 16, 48, 1);
    EXPECT_EQ(size.field->box()->toolTip(), QStringLiteral("字号"));
    EXPECT_FALSE(size.field->errorLabel()->isVisibleTo(&size.host));
    size.type(QStringLiteral("24.5"));
    EXPECT_TRUE(size.field->errorLabel()->isVisibleTo(&size.host));
    EXPECT_EQ(size.field->errorLabel()->text(), QStringLiteral("16\u201348"));
    EXPECT_EQ(size.field->box()->toolTip(), QStringLiteral("16.0\u201348.0"));

    Harness offset(0, -10, 10, 0.1, "s");
    offset.type(QStringLiteral("11"));
    EXPECT_EQ(offset.field->errorLabel()->text(), QStringLiteral("-10.0\u201310.0"));
    EXPECT_EQ(offset.field->box()->toolTip(), QStringLiteral("-10.0\u201310.0"));
    // Mended: the error goes with the accepted value.
    offset.type(QStringLiteral("2"));
    EXPECT_FALSE(offset.field->invalid());
    EXPECT_FALSE(offset.field->errorLabel()->isVisibleTo(&offset.host));
    EXPECT_EQ(offset.field->text(), QStringLiteral("2.0"));
}

TEST(DesktopNumberFieldTest, FocusLossCommitsOnlyAChange)
{
    Harness h(24, 16, 48, 1);
    h.other->setFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(h.sent.empty());

    h.focus();
    h.field->box()->setText(QStringLiteral("30"));
    h.other->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(h.sent, std::vector<double>{30});
}

// Enter on an accepted value ends the edit: the focus goes to the nearest holder that takes a
// click's focus (the player's page), as a click beside the field would move it. A refused value
// keeps the focus to be mended.
TEST(DesktopNumberFieldTest, EnterOnAnAcceptedValueHandsTheFocusToItsHolder)
{
    Harness h(24, 16, 48, 1);
    h.host.setFocusPolicy(Qt::StrongFocus);
    h.type(QStringLiteral("24.5"));
    EXPECT_TRUE(h.field->box()->hasFocus());
    h.type(QStringLiteral("30"));
    EXPECT_EQ(h.sent, std::vector<double>{30});
    EXPECT_TRUE(h.host.hasFocus());

    // Enter on the value as shown ends the edit too.
    h.focus();
    h.key(Qt::Key_Return);
    EXPECT_TRUE(h.host.hasFocus());
    EXPECT_EQ(h.sent, std::vector<double>{30});
}

TEST(DesktopNumberFieldTest, EscapeRestoresAnEditAndOtherwisePassesOn)
{
    Harness h(1.5, -10, 10, 0.1, "s");
    EXPECT_TRUE(h.key(Qt::Key_Escape));
    EXPECT_EQ(h.host.keys, std::vector<int>{Qt::Key_Escape});

    h.type(QStringLiteral("11"));
    ASSERT_TRUE(h.field->invalid());
    h.host.keys.clear();
    h.key(Qt::Key_Escape);
    EXPECT_TRUE(h.host.keys.empty());
    EXPECT_FALSE(h.field->invalid());
    EXPECT_EQ(h.field->text(), QStringLiteral("1.5"));
    EXPECT_TRUE(h.sent.empty());

    // Typed but not committed: the first Escape reverts, the second goes to the panel.
    h.field->box()->setText(QStringLiteral("3"));
    h.key(Qt::Key_Escape);
    EXPECT_TRUE(h.host.keys.empty());
    EXPECT_EQ(h.field->text(), QStringLiteral("1.5"));
    h.key(Qt::Key_Escape);
    EXPECT_EQ(h.host.keys, std::vector<int>{Qt::Key_Escape});
}

TEST(DesktopNumberFieldTest, ArrowsStepTheOwnersValueWithinTheRange)
{
    // A stored position above the slider's end: arrows do nothing at all.
    Harness above(70, 2, 60, 1, "%");
    EXPECT_TRUE(above.key(Qt::Key_Up));
    EXPECT_TRUE(above.key(Qt::Key_Down));
    EXPECT_TRUE(above.sent.empty());
    EXPECT_EQ(above.field->text(), QStringLiteral("70"));

    Harness atMin(2, 2, 60, 1, "%");
    atMin.key(Qt::Key_Down);
    EXPECT_EQ(atMin.sent, std::vector<double>{2});

    // The step starts from the owner's value, not from what is typed.
    Harness typing(24, 16, 48, 1);
    typing.field->box()->setText(QStringLiteral("40"));
    typing.key(Qt::Key_Up);
    EXPECT_EQ(typing.sent, std::vector<double>{25});
    EXPECT_EQ(typing.field->text(), QStringLiteral("25"));

    Harness offset(9.9, -10, 10, 0.1, "s");
    offset.key(Qt::Key_Up);
    ASSERT_EQ(offset.sent.size(), 1u);
    EXPECT_DOUBLE_EQ(offset.sent.front(), 10);
    EXPECT_EQ(offset.field->text(), QStringLiteral("10.0"));
}

TEST(DesktopNumberFieldTest, OutsideValueReplacesTheTextOnlyWithoutFocus)
{
    Harness h(24, 16, 48, 1);
    h.field->box()->setText(QStringLiteral("3"));
    h.field->setValue(30);
    EXPECT_EQ(h.field->text(), QStringLiteral("3"));
    EXPECT_DOUBLE_EQ(h.field->committed(), 30);

    h.key(Qt::Key_Escape);
    EXPECT_EQ(h.field->text(), QStringLiteral("30"));
    h.other->setFocus();
    QCoreApplication::processEvents();
    h.field->setValue(36);
    EXPECT_EQ(h.field->text(), QStringLiteral("36"));
    EXPECT_TRUE(h.sent.empty());
}

TEST(DesktopNumberFieldTest, WidthFollowsTheTextScaleWithinItsLimitsAndIdentityNamesTheLabel)
{
    const struct {
        double scale;
        double step;
        int width;
    } cases[] = {{1, 1, 66}, {1, 0.1, 76}, {1.5, 1, 99}, {3, 1, 132}, {3, 0.1, 152}, {0.5, 0.1, 76}};
    for (const auto &c : cases) {
        setDesktopTextScale(c.scale);
        DesktopNumberField field(0, -10, 10, c.step, QString(), QStringLiteral("字号"), {});
        EXPECT_EQ(field.box()->width(), c.width) << c.scale << " " << c.step;
        EXPECT_EQ(field.objectName(), QStringLiteral("number-字号"));
    }
    setDesktopTextScale(1);
}

// A number and its unit read "0.0 s" in every language: the box, the unit at its right end in the
// room kept for it, is drawn the same while the interface runs right to left.
TEST(DesktopNumberFieldTest, TheUnitStandsAfterTheNumberInEveryDirection)
{
    const struct {
        const char *unit;
        double value;
        double step;
    } rows[] = {{"s", 0, 0.1}, {"%", 90, 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.unit);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        Harness h(row.value, -100, 100, row.step, row.unit);
        h.other->setFocus();
        QCoreApplication::processEvents();
        const QImage leftToRight = h.field->box()->grab().toImage();
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        QCoreApplication::processEvents();
        ASSERT_TRUE(h.field->box()->isLeftToRight());
        EXPECT_TRUE(h.field->box()->grab().toImage() == leftToRight) << "the unit moved";
    }
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST(DesktopNumberFieldTest, DecimalGrammar)
{
    EXPECT_EQ(parseDecimalNumber(u" -1.5e+2 "), -150.0);
    EXPECT_EQ(parseDecimalNumber(u"5."), 5.0);
    EXPECT_EQ(parseDecimalNumber(u"\u00A07\u3000"), 7.0);
    for (const char16_t *refused : {u"nan", u"inf", u"-Infinity", u"0x1p3", u"1_000", u"١", u"--1", u"."})
        EXPECT_FALSE(parseDecimalNumber(refused)) << QString::fromUtf16(refused).toStdString();
}

} // namespace
} // namespace vx
