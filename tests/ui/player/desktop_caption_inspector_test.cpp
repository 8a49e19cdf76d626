// The caption inspector on the offscreen platform over a temporary settings file: the edge cases
// of its rows as one table, the reported values of every caption option, and the widgets staying
// in place (focus and typed text) while the settings notify.
#include "src/ui/player/desktop_caption_inspector.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/store/languages.h"
#include "src/store/preferences_store.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/kept_focus.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_number_field.h"
#include "src/ui/player/desktop_shortcuts.h"

#include "tests/support/label_fit.h"
#include "tests/support/run_task.h"
#include "tests/support/shown_texts.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace vx {
namespace {

// Exercises the caption inspector through its widgets and compares three results: what the
// settings hold, what the widgets show and what was reported through the control callback. The
// harness owns the settings in a temporary folder and collects the reports as values of this type,
// in order, so a test can tell a change made by hand, which is reported, from one made on the
// settings, which only refreshes the panel. A test adjusts the harness's inputs and settings
// first, then calls make, and only after that may it ask for rows or visibility. Tests that switch
// the interface language put the earlier one back at their end, because it is global.
struct Report {
    QString action;
    std::optional<QString> option;
    friend bool operator==(const Report &, const Report &) = default;
};

// Holds one panel together with what it works on. The panel is the later member, so it is
// destroyed before the settings it points to. The callbacks capture this object, so it has to stay
// where it was constructed.
class InspectorHarness {
public:
    InspectorHarness()
    {
        inputs.settings = &settings;
        inputs.targetLanguage = QStringLiteral("zh");
        inputs.sourceLabel = QStringLiteral("音频识别");
        inputs.offsetKey = QStringLiteral("media-1");
        inputs.control = [this](const QString &action, const std::optional<QString> &option) {
            reports.push_back({action, option});
        };
        inputs.onClose = [this] { closes += 1; };
        inputs.onTargetLanguage = [this](const QString &code) { picked << code; };
    }

    // Copies nothing back: the panel gets the inputs as they are at this call, so a case changes
    // them beforehand or uses setInputs later. A second call replaces the first panel.
    DesktopCaptionInspector &make(int width = 360, int height = 700)
    {
        inspector = std::make_unique<DesktopCaptionInspector>(inputs);
        inspector->resize(width, height);
        inspector->show();
        // Focus only takes effect in the active window, and many cases depend on a box really
        // having it. The events processed next settle the layout before the caller measures
        // anything.
        QApplication::setActiveWindow(inspector.get());
        QCoreApplication::processEvents();
        return *inspector;
    }

    // False for a null widget. It asks about visibility relative to the panel, so it needs one
    // made first.
    bool visible(QWidget *w) const { return w && w->isVisibleTo(inspector.get()); }
    CaptionSliderRow *row(const char *option) const { return inspector->sliderRow(QString::fromLatin1(option)); }
    // Delivers a key press straight to the target, with no release and without going by the focus.
    // Sending is immediate, so the event can live on the stack and its effects are there when the
    // call returns.
    void key(QWidget *target, int code)
    {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    QTemporaryDir dir;
    AppSettings settings{PreferencesStore::open(dir.filePath(QStringLiteral("settings.json"))),
                         [] { return QStringList{QStringLiteral("en-US")}; }};
    CaptionInspectorInputs inputs;
    std::unique_ptr<DesktopCaptionInspector> inspector;
    std::vector<Report> reports;
    QStringList picked;
    int closes = 0;
};

// The report for a changed caption setting, whose option names the row. The display mode is the
// exception and reports under an action of its own.
Report setting(const char *option)
{
    return {QStringLiteral("caption_setting"), QString::fromLatin1(option)};
}

// Each row of the table runs on a harness of its own, so settings and reports do not carry over.
// An ASSERT inside a check leaves only that check, and the remaining cases still run.
TEST(DesktopCaptionInspectorTest, EdgeCases)
{
    const struct {
        const char *name;
        std::function<void(InspectorHarness &)> check;
    } cases[] = {
        {"an unknown stored target language is offered last",
         [](InspectorHarness &h) {
             h.inputs.targetLanguage = QStringLiteral("tlh");
             auto &inspector = h.make();
             QComboBox *target = inspector.targetSelect();
             // The list holds the known languages plus one more entry for the stored code that is
             // not among them.
             ASSERT_EQ(target->count(), int(targetLanguages().size()) + 1);
             EXPECT_EQ(target->itemData(target->count() - 1).toString(), QStringLiteral("tlh"));
             EXPECT_EQ(target->itemText(target->count() - 1), languageLabel(u"tlh"));
             EXPECT_EQ(target->currentIndex(), target->count() - 1);
             // Emitting the signal stands for a choice by hand. Setting the index from code would
             // not emit it, and the panel would not pass the code on.
             Q_EMIT target->activated(0);
             EXPECT_EQ(h.picked, QStringList{QString::fromUtf8(targetLanguages()[0].code)});
         }},
        {"the source list starts with automatic detection and keeps an unknown choice last",
         [](InspectorHarness &h) {
             h.inputs.chosenSourceLanguage = QStringLiteral("xx-yy");
             auto &inspector = h.make();
             QComboBox *source = inspector.sourceSelect();
             // Two entries more than the known languages: automatic detection at the front and the
             // unknown code at the end.
             ASSERT_EQ(source->count(), int(sourceLanguages().size()) + 2);
             EXPECT_EQ(source->itemData(0).toString(), QString());
             EXPECT_EQ(source->itemText(0), vx::tr("自动识别"));
             EXPECT_EQ(source->currentData().toString(), QStringLiteral("xx-yy"));
             EXPECT_FALSE(h.visible(inspector.infoButton()));
         }},
        {"a style matching no preset shows Custom until a preset is chosen",
         [](InspectorHarness &h) {
             // No built-in preset has this width, which is what brings the Custom entry into the
             // list.
             h.settings.setCaptionWidth(70);
             auto &inspector = h.make();
             QComboBox *preset = inspector.presetSelect();
             EXPECT_EQ(preset->currentData().toString(), QStringLiteral("custom"));
             EXPECT_EQ(preset->currentText(), vx::tr("自定义"));
             const CaptionStyle before = h.settings.captionStyle();
             // Choosing Custom asks for nothing in particular, so the style stays as it was and no
             // report goes out.
             Q_EMIT preset->activated(preset->findData(QStringLiteral("custom")));
             EXPECT_EQ(h.settings.captionStyle(), before);
             EXPECT_TRUE(h.reports.empty());
             // A preset sets several values at once, here width 80 and size 34, but counts as one
             // action and gives one report. With a preset matching again, the Custom entry leaves
             // the list.
             Q_EMIT preset->activated(preset->findData(QStringLiteral("large")));
             EXPECT_EQ(h.settings.captionWidth(), 80);
             EXPECT_EQ(h.settings.captionFontSize(), 34);
             EXPECT_EQ(preset->findData(QStringLiteral("custom")), -1);
             EXPECT_EQ(preset->currentData().toString(), QStringLiteral("large"));
             EXPECT_EQ(h.reports, std::vector<Report>{setting("preset")});
         }},
        {"a stored bottom of 0.70 stops the slider at 60 and the field refuses 70",
         [](InspectorHarness &h) {
             h.settings.setSubtitleBottom(0.70);
             auto &inspector = h.make();
             inspector.setExpanded(true);
             CaptionSliderRow *position = h.row("position");
             // The slider cannot go beyond 60 and stands at its end, while the field shows the
             // stored 70. Building the panel must not write the slider's clamped value back, which
             // the check for 0.70 further down confirms.
             EXPECT_EQ(position->slider()->value(), 60);
             EXPECT_EQ(position->field()->text(), QStringLiteral("70"));
             position->field()->box()->setFocus();
             // The text as shown commits nothing; as an edit of its own, 70 is out of range.
             position->field()->box()->setText(QStringLiteral("70"));
             h.key(position->field()->box(), Qt::Key_Return);
             EXPECT_FALSE(position->field()->invalid());
             // The same number in a different spelling counts as an edit, so now the range applies
             // and refuses it.
             position->field()->box()->setText(QStringLiteral("70.0"));
             h.key(position->field()->box(), Qt::Key_Return);
             EXPECT_TRUE(position->field()->invalid());
             EXPECT_DOUBLE_EQ(h.settings.subtitleBottom(), 0.70);
             // The field works in percent and the setting in fractions, so 12 is stored as 0.12.
             // This is the one accepted entry, hence the single report at the end.
             position->field()->box()->setText(QStringLiteral("12"));
             h.key(position->field()->box(), Qt::Key_Return);
             EXPECT_DOUBLE_EQ(h.settings.subtitleBottom(), 0.12);
             EXPECT_EQ(h.reports, std::vector<Report>{setting("position")});
         }},
        {"the source size shows only in bilingual mode, the two-line hint only outside it",
         [](InspectorHarness &h) {
             auto &inspector = h.make();
             inspector.setExpanded(true);
             // The mode has not been touched yet, so this also pins down that the default is
             // bilingual.
             EXPECT_TRUE(h.visible(h.row("source_size")));
             EXPECT_FALSE(h.visible(inspector.oneLanguageHint()));
             inspector.modeButton(SubtitleMode::translated)->click();
             EXPECT_EQ(h.reports,
                       (std::vector<Report>{{QStringLiteral("display_mode_change"), QStringLiteral("translated")}}));
             EXPECT_EQ(h.settings.subtitleMode(), SubtitleMode::translated);
             EXPECT_FALSE(h.visible(h.row("source_size")));
             EXPECT_TRUE(h.visible(inspector.oneLanguageHint()));
             // Changed on the settings and not through a button; the panel has to follow, down to
             // the checked button.
             h.settings.setSubtitleMode(SubtitleMode::source);
             EXPECT_FALSE(h.visible(h.row("source_size")));
             EXPECT_TRUE(inspector.modeButton(SubtitleMode::source)->isChecked());
         }},
        {"outline 0 hides its darkness and reads Off",
         [](InspectorHarness &h) {
             auto &inspector = h.make();
             inspector.setExpanded(true);
             EXPECT_EQ(h.row("outline")->readout()->text(), vx::tr("关"));
             EXPECT_TRUE(h.visible(h.row("outline")->readout()));
             EXPECT_FALSE(h.visible(h.row("outline_opacity")));
             // The smallest step above zero is enough to bring the darkness row in.
             h.row("outline")->slider()->setValue(1);
             EXPECT_EQ(h.settings.captionEffect(u"outline"), 1);
             EXPECT_TRUE(h.visible(h.row("outline_opacity")));
             // "1%" says no more than the number field: no readout.
             EXPECT_FALSE(h.visible(h.row("outline")->readout()));
             // The box sizes follow the background.
             EXPECT_TRUE(h.visible(h.row("box_width")));
             EXPECT_EQ(h.row("box_width")->readout()->text(), vx::tr("贴合文字"));
             // Without a background the box sizes have nothing to act on. The background's own row
             // has to stay, or there would be no way to turn it on again.
             h.settings.setCaptionBackground(0);
             EXPECT_FALSE(h.visible(h.row("box_width")));
             EXPECT_FALSE(h.visible(h.row("box_height")));
             EXPECT_TRUE(h.visible(h.row("background")));
         }},
        {"offset buttons stop at the ends and reset at zero",
         [](InspectorHarness &h) {
             // The lower end of the range, stored before the panel exists, so the buttons have to
             // be right from the first display.
             h.settings.setCaptionTimeOffset(QStringLiteral("media-1"), -10);
             auto &inspector = h.make();
             EXPECT_FALSE(inspector.offsetMinus()->isEnabled());
             EXPECT_TRUE(inspector.offsetReset()->isEnabled());
             inspector.offsetReset()->click();
             EXPECT_EQ(h.settings.captionTimeOffset(QStringLiteral("media-1")), 0);
             EXPECT_FALSE(inspector.offsetReset()->isEnabled());
             // One press moves the offset by 0.1, so plus takes 9.9 to 10.0, the upper end, where
             // it is disabled. Minus then goes back to 9.9.
             h.settings.setCaptionTimeOffset(QStringLiteral("media-1"), 9.9);
             EXPECT_EQ(inspector.offsetField()->text(), QStringLiteral("9.9"));
             inspector.offsetPlus()->click();
             EXPECT_DOUBLE_EQ(h.settings.captionTimeOffset(QStringLiteral("media-1")), 10.0);
             EXPECT_EQ(inspector.offsetField()->text(), QStringLiteral("10.0"));
             EXPECT_FALSE(inspector.offsetPlus()->isEnabled());
             inspector.offsetMinus()->click();
             EXPECT_DOUBLE_EQ(h.settings.captionTimeOffset(QStringLiteral("media-1")), 9.9);
             // Three clicks gave three reports: reset, plus and minus. The two offsets written on
             // the settings directly gave none.
             EXPECT_EQ(h.reports, (std::vector<Report>{setting("offset"), setting("offset"), setting("offset")}));
             // The tooltip uses the real minus sign, not a hyphen.
             EXPECT_EQ(inspector.offsetMinus()->toolTip(), QStringLiteral("\u22120.1 s"));
         }},
        {"no offset key, no timing group",
         [](InspectorHarness &h) {
             h.inputs.offsetKey.reset();
             auto &inspector = h.make();
             EXPECT_FALSE(h.visible(inspector.timingGroup()));
         }},
        {"below 300 wide every row stacks, and wide enough they stand side by side",
         [](InspectorHarness &h) {
             // One pixel below the limit of 300, so an off-by-one in the comparison would show
             // here.
             auto &inspector = h.make(299);
             inspector.setExpanded(true);
             QCoreApplication::processEvents();
             EXPECT_TRUE(inspector.stacked());
             for (CaptionSettingRow *row : inspector.rows())
                 EXPECT_TRUE(row->stacked()) << row->label()->text().toStdString();
             for (const char *option : {"size", "width", "position", "line_spacing", "outline"})
                 EXPECT_TRUE(h.row(option)->stacked()) << option;
             // The open panel is widened, not rebuilt, so rows that were stacked have to find
             // their way back to one line.
             inspector.resize(420, 700);
             QCoreApplication::processEvents();
             EXPECT_FALSE(inspector.stacked());
             EXPECT_FALSE(h.row("size")->stacked());
             EXPECT_FALSE(inspector.rows().front()->stacked());
             // Large text stacks whatever the width.
             EXPECT_TRUE(DesktopCaptionInspector::stackControls(420, 1.3));
             // Both limits themselves still count as side by side: a width of 300 and a text scale
             // of 1.25.
             EXPECT_FALSE(DesktopCaptionInspector::stackControls(300, 1.25));
         }},
        {"closing More styles after scrolling puts the body back at its top",
         [](InspectorHarness &h) {
             // This low, the opened styles do not fit and the body has to scroll.
             auto &inspector = h.make(360, 360);
             inspector.moreStylesButton()->click();
             EXPECT_TRUE(inspector.expanded());
             QCoreApplication::processEvents();
             QScrollBar *bar = inspector.body()->verticalScrollBar();
             // Without a range to scroll, the value would be zero in any case and the last check
             // would prove nothing.
             ASSERT_GT(bar->maximum(), 0);
             bar->setValue(bar->maximum());
             inspector.moreStylesButton()->click();
             EXPECT_FALSE(inspector.expanded());
             EXPECT_EQ(bar->value(), 0);
         }},
        {"Escape in an edited field reverts it; the next one closes the panel",
         [](InspectorHarness &h) {
             auto &inspector = h.make();
             DesktopNumberField *size = h.row("size")->field();
             size->box()->setFocus();
             // An edit that has not been committed, over the default size of 24.
             size->box()->setText(QStringLiteral("30"));
             h.key(size->box(), Qt::Key_Escape);
             EXPECT_EQ(size->text(), QStringLiteral("24"));
             EXPECT_EQ(h.closes, 0);
             // The field has nothing left to revert, so the same key now goes on to the panel,
             // which asks to be closed. The handler here merely counts, so the panel is still
             // there for the next Escape.
             h.key(size->box(), Qt::Key_Escape);
             EXPECT_EQ(h.closes, 1);
             EXPECT_EQ(h.settings.captionFontSize(), 24);
             h.key(&inspector, Qt::Key_Escape);
             EXPECT_EQ(h.closes, 2);
         }},
        {"a refresh leaves a field being edited alone",
         [](InspectorHarness &h) {
             auto &inspector = h.make();
             DesktopNumberField *size = h.row("size")->field();
             size->box()->setFocus();
             QCoreApplication::processEvents();
             // Half of a number being typed, such as the first digit of 30.
             size->box()->setText(QStringLiteral("3"));
             h.settings.setCaptionWidth(50);
             // The setting under edit changes as well: its slider follows to 30 while the field
             // keeps the typed 3. The width's field is not being edited and shows its new value.
             h.settings.setCaptionFontSize(30);
             EXPECT_TRUE(size->box()->hasFocus());
             EXPECT_EQ(size->text(), QStringLiteral("3"));
             EXPECT_EQ(h.row("size")->slider()->value(), 30);
             EXPECT_EQ(h.row("width")->field()->text(), QStringLiteral("50"));
             EXPECT_TRUE(h.reports.empty());
             // The player's shortcut filter sees the mark and leaves these keys alone.
             EXPECT_TRUE(insideCaptionInspector(size->box()));
             EXPECT_TRUE(inspector.property(kCaptionInspectorProperty).toBool());
         }},
        {"a drag sets on every move and reports once at its end",
         [](InspectorHarness &h) {
             h.make();
             QSlider *width = h.row("width")->slider();
             // Slider down marks the start of a drag. Values set until it is released reach the
             // settings one by one, for a live view, but the report waits for the release.
             width->setSliderDown(true);
             width->setValue(60);
             width->setValue(61);
             EXPECT_EQ(h.settings.captionWidth(), 61);
             EXPECT_TRUE(h.reports.empty());
             width->setSliderDown(false);
             EXPECT_EQ(h.reports, std::vector<Report>{setting("width")});
             EXPECT_EQ(h.row("width")->field()->text(), QStringLiteral("61"));
         }},
        {"the width readout counts characters per line for the shown language",
         [](InspectorHarness &h) {
             h.make();
             EXPECT_EQ(h.row("width")->readout()->text(), vx::tr("{0}% · 约 {1} 字/行", {90, 34}));
             h.settings.setSubtitleMode(SubtitleMode::source);
             // Inputs are replaced as a whole, so the new set starts as a copy of the old one with
             // one field changed. The source language has to be known here, since in source mode
             // it decides how many characters a line holds: 77 for English against 34 for Chinese
             // at the same width of 90.
             h.inspector->setInputs([&] {
                 CaptionInspectorInputs next = h.inputs;
                 next.chosenSourceLanguage = QStringLiteral("en");
                 return next;
             }());
             EXPECT_EQ(h.row("width")->readout()->text(), vx::tr("{0}% · 约 {1} 字符/行", {90, 77}));
         }},
        {"the header switch, the hints and the source button follow the inputs",
         [](InspectorHarness &h) {
             h.inputs.sourceLabel.reset();
             auto &inspector = h.make();
             // With neither a source nor a handler for translation, the switch and the source
             // button have nothing to act on.
             EXPECT_FALSE(inspector.translateSwitch()->isEnabled());
             EXPECT_FALSE(inspector.pickSourceButton()->isEnabled());
             EXPECT_FALSE(h.visible(inspector.sourceLabelLine()));
             EXPECT_FALSE(h.visible(inspector.autoHint()));
             // The hint about automatic detection stays folded away until the info button asks for
             // it.
             inspector.infoButton()->click();
             EXPECT_TRUE(h.visible(inspector.autoHint()));
             EXPECT_FALSE(h.visible(inspector.sameLanguageHint()));

             std::vector<bool> switched;
             CaptionInspectorInputs next = h.inputs;
             next.onTranslate = [&switched](bool on) { switched.push_back(on); };
             next.sourceLabel = QStringLiteral("Track 2 · English · SRT");
             next.onPickSource = [] {};
             // The target is Chinese too, which brings up the hint that both languages are the
             // same. A chosen source also hides the detection hint and its button.
             next.chosenSourceLanguage = QStringLiteral("zh");
             next.message = QStringLiteral("Signed out");
             inspector.setInputs(next);
             EXPECT_TRUE(inspector.translateSwitch()->isEnabled());
             inspector.translateSwitch()->click();
             EXPECT_EQ(switched, std::vector<bool>{true});
             // The click only asks for translation through the callback. The switch shows the
             // translating input, which has not changed, so it stays off.
             EXPECT_FALSE(inspector.translateSwitch()->isChecked());
             EXPECT_TRUE(inspector.pickSourceButton()->isEnabled());
             // The button carries the part of the label before the first middle dot, and the full
             // label stands in the line below it.
             EXPECT_EQ(inspector.pickSourceButton()->toolTip(), QStringLiteral("Track 2"));
             EXPECT_EQ(inspector.sourceLabelLine()->text(), QStringLiteral("Track 2 · English · SRT"));
             EXPECT_TRUE(h.visible(inspector.sameLanguageHint()));
             EXPECT_FALSE(h.visible(inspector.autoHint()));
             EXPECT_FALSE(h.visible(inspector.infoButton()));
             EXPECT_TRUE(h.visible(inspector.statusMessage()));
             // The detection hint is hidden now, yet the wish to see it is remembered, and the
             // info button has not opened the further styles.
             EXPECT_TRUE(inspector.expanded() == false && inspector.autoHintShown());
             // A source that cannot be changed now (a file that cannot play) is named, not offered.
             next.onPickSource = nullptr;
             inspector.setInputs(next);
             EXPECT_FALSE(inspector.pickSourceButton()->isEnabled());
             EXPECT_EQ(inspector.sourceLabelLine()->text(), QStringLiteral("Track 2 · English · SRT"));
         }},
        {"text colour chips select and report",
         [](InspectorHarness &h) {
             auto &inspector = h.make();
             inspector.setExpanded(true);
             EXPECT_TRUE(inspector.colorChip(QStringLiteral("white"))->isChecked());
             inspector.colorChip(QStringLiteral("yellow"))->click();
             EXPECT_EQ(h.settings.captionTextColor(), QStringLiteral("yellow"));
             EXPECT_TRUE(inspector.colorChip(QStringLiteral("yellow"))->isChecked());
             EXPECT_EQ(h.reports, std::vector<Report>{setting("text_color")});
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InspectorHarness h;
        c.check(h);
    }
}

// True when some pixel of the widget as drawn is `color` (text is smoothed at its edges, its
// strokes are not).
bool drawsInColor(QWidget *widget, const QColor &color)
{
    // Grabbing draws the widget into a pixmap, so the comparison is with what is really painted
    // and not with a palette entry.
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor at = image.pixelColor(x, y);
            // The three channel differences are added up, so a pixel off by 7, 8 and 8 still
            // matches with 23, while 8 in each gives 24 and does not.
            if (std::abs(at.red() - color.red()) + std::abs(at.green() - color.green())
                    + std::abs(at.blue() - color.blue())
                < 24)
                return true;
        }
    }
    return false;
}

// An entry the offset box refuses, by Enter or by leaving the box, stays as typed with the range
// beneath and sends nothing, until Escape puts the offset that applies back; a button replaces it,
// as it replaces an edit not taken yet. The reset is enabled exactly while the offset is not 0.
TEST(DesktopCaptionInspectorTest, ARefusedOffsetStaysAsTypedUntilEscapeOrAButton)
{
    // How the edit comes to its end: Enter in the box, the focus moving elsewhere, or a click on
    // one of the three buttons beside it.
    enum class End { enter, leave, reset, plus, minus };
    // The offset before, the text typed and the way it ends, followed by the offset and text
    // expected, whether the entry stays refused and whether one report goes out. An accepted entry
    // is rounded to a tenth, so 1.26 becomes 1.3. A button works from the stored offset and not
    // from the typed text: with 2.5 stored and 7 typed, plus gives 2.6.
    const struct {
        const char *name;
        double before;
        const char *typed;
        bool enterFirst; // Enter on the typed text before `end`
        End end;
        double after;
        const char *shown;
        bool refused;
        bool reports;
    } cases[] = {
        {"refused by Enter at 0", 0, "1 5", false, End::enter, 0, "1 5", true, false},
        {"refused by leaving at 0", 0, "11", false, End::leave, 0, "11", true, false},
        {"refused by Enter over 2.5", 2.5, "abc", false, End::enter, 2.5, "abc", true, false},
        {"refused by leaving over 2.5", 2.5, "-11", false, End::leave, 2.5, "-11", true, false},
        {"taken by Enter", 0, "1.26", false, End::enter, 1.3, "1.3", false, true},
        {"taken by leaving, back to 0", 1.5, "0", false, End::leave, 0, "0.0", false, true},
        {"untaken, then reset", 2.5, "1.5", false, End::reset, 0, "0.0", false, true},
        {"untaken, then plus", 2.5, "7", false, End::plus, 2.6, "2.6", false, true},
        {"refused, then reset", 2.5, "11", true, End::reset, 0, "0.0", false, true},
        {"refused, then plus", 0, "11", true, End::plus, 0.1, "0.1", false, true},
        {"refused, then minus", 2.5, "x", true, End::minus, 2.4, "2.4", false, true},
    };
    const QString key = QStringLiteral("media-1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InspectorHarness h;
        // Written before the panel is made, so the field opens with it and no edit is involved.
        h.settings.setCaptionTimeOffset(key, c.before);
        auto &inspector = h.make();
        DesktopNumberField *field = inspector.offsetField();
        QAbstractButton *reset = inspector.offsetReset();
        EXPECT_EQ(reset->isEnabled(), c.before != 0);
        field->box()->setFocus();
        ASSERT_TRUE(field->box()->hasFocus());
        // The typed keys replace the selected text. Without the selection they would be added to
        // the offset already shown.
        field->box()->selectAll();
        QTest::keyClicks(field->box(), QString::fromLatin1(c.typed));
        if (c.enterFirst) {
            h.key(field->box(), Qt::Key_Return);
            // The button cases after a refusal need the refused state to be there first, otherwise
            // they would repeat the cases with an untaken edit.
            ASSERT_TRUE(field->invalid());
        }
        switch (c.end) {
        case End::enter:
            h.key(field->box(), Qt::Key_Return);
            break;
        case End::leave:
            // The focus moves to the minus button without pressing it, so what is seen comes from
            // leaving the box and not from a step of the offset.
            inspector.offsetMinus()->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            break;
        case End::reset:
            // A click from code does not move the focus, so the button acts while the box still
            // holds the edit. The edit must not be committed on top of it, which the single report
            // would reveal.
            reset->click();
            break;
        case End::plus:
            inspector.offsetPlus()->click();
            break;
        case End::minus:
            inspector.offsetMinus()->click();
            break;
        }
        EXPECT_DOUBLE_EQ(h.settings.captionTimeOffset(key), c.after);
        EXPECT_EQ(field->text(), QString::fromLatin1(c.shown));
        EXPECT_EQ(field->invalid(), c.refused);
        EXPECT_EQ(field->errorLabel()->isVisibleTo(field), c.refused);
        EXPECT_EQ(reset->isEnabled(), c.after != 0);
        // An entry that is taken gives exactly one report, also when it was refused first; a
        // refused one gives none.
        EXPECT_EQ(h.reports, c.reports ? std::vector<Report>{setting("offset")} : std::vector<Report>{});
        if (!c.refused)
            continue;
        // The range is written with an en dash between its ends, as the first of them already
        // begins with a hyphen.
        EXPECT_EQ(field->errorLabel()->text(), QStringLiteral("-10.0\u201310.0"));
        // The range reads as an error, inside the panel whose labels all take one colour.
        EXPECT_TRUE(drawsInColor(field->errorLabel(), currentTheme().roles().error));
        // A refusal by Enter keeps the keys in the box, to mend the text.
        if (c.end == End::enter) {
            EXPECT_TRUE(field->box()->hasFocus());
        }
        // Leaving the box again takes nothing, and the text still stays.
        field->box()->setFocus();
        // Goes back into the box and out again with the refused text unchanged.
        inspector.offsetMinus()->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        EXPECT_EQ(field->text(), QString::fromLatin1(c.shown));
        EXPECT_TRUE(field->invalid());
        // Escape puts the offset that applies back, and the panel stays open.
        field->box()->setFocus();
        h.key(field->box(), Qt::Key_Escape);
        // Compared with the formatted offset, so 0 has to come back as 0.0.
        EXPECT_EQ(field->text(), field->format(c.before));
        EXPECT_FALSE(field->invalid());
        EXPECT_FALSE(field->errorLabel()->isVisibleTo(field));
        // The field used up the Escape for itself; had it gone on to the panel, this would count a
        // close.
        EXPECT_EQ(h.closes, 0);
        EXPECT_DOUBLE_EQ(h.settings.captionTimeOffset(key), c.before);
        EXPECT_TRUE(h.reports.empty());
    }

    // A disabled reset reads as one: its glyph stands out from the button at most half as much as
    // an enabled one's (the style's own greying of the light glyph hardly differed).
    InspectorHarness h;
    auto &inspector = h.make();
    // Takes a pixel near the corner as the button's ground and returns the largest grey difference
    // from it found in the picture. With a ground of 40 and a brightest glyph pixel of 200 the
    // result is 160.
    const auto contrast = [](QWidget *button) {
        const QImage image = button->grab().toImage();
        const int ground = qGray(image.pixel(1, 1));
        int most = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                most = std::max(most, std::abs(qGray(image.pixel(x, y)) - ground));
        }
        return most;
    };
    ASSERT_FALSE(inspector.offsetReset()->isEnabled());
    const int disabled = contrast(inspector.offsetReset());
    // The same button is measured in both states, so font, size and theme are equal and only the
    // enabled state differs. An enabled contrast of 160 would allow at most 80 for the disabled
    // one.
    h.settings.setCaptionTimeOffset(key, 1);
    ASSERT_TRUE(inspector.offsetReset()->isEnabled());
    const int enabled = contrast(inspector.offsetReset());
    EXPECT_LE(2 * disabled, enabled) << disabled << " vs " << enabled;
}

// The panel's drop-downs answer the keys as the language pickers do: the open list starts on the
// value shown, and Space chooses the row the arrows reached, as Enter does.
TEST(DesktopCaptionInspectorTest, TheDropDownsChooseWithSpaceAsWithEnter)
{
    const struct {
        const char *name;
        std::function<QComboBox *(DesktopCaptionInspector &)> select;
    } cases[] = {
        {"subtitle language", [](DesktopCaptionInspector &i) { return i.targetSelect(); }},
        {"source language", [](DesktopCaptionInspector &i) { return i.sourceSelect(); }},
        {"presets", [](DesktopCaptionInspector &i) { return i.presetSelect(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Qt::Key choose : {Qt::Key_Space, Qt::Key_Return}) {
            // A new panel for either key, so the second run starts from the same row as the first.
            InspectorHarness h;
            h.inputs.onSourceLanguage = [](const QString &) {};
            auto &inspector = h.make();
            QComboBox *box = c.select(inspector);
            ASSERT_TRUE(box);
            const int before = box->currentIndex();
            std::vector<int> activated;
            // Records the signal sent for a choice by hand, which is what the panel acts on.
            // Collecting the rows in a list also shows a choice that is sent twice.
            QObject::connect(box, &QComboBox::activated, box, [&](int row) { activated.push_back(row); });
            box->setFocus(Qt::TabFocusReason);
            box->showPopup();
            QAbstractItemView *list = box->view();
            ASSERT_TRUE(test::waitUntil([&] { return list->isVisible(); }));
            // Starting on the value shown makes a single Down land on the next row, which the
            // final check counts on.
            EXPECT_EQ(list->currentIndex().row(), before);
            QTest::keyClick(list, Qt::Key_Down);
            QTest::keyClick(list, choose);
            // Space has to close the list as well as choose from it, so the wait is part of the
            // check.
            ASSERT_TRUE(test::waitUntil([&] { return !list->isVisible(); }));
            EXPECT_EQ(activated, std::vector<int>{before + 1});
        }
    }
}

TEST(DesktopCaptionInspectorTest, EffectsStandInTheirOrderWithBackgroundBeforeTheBoxSizes)
{
    InspectorHarness h;
    // Outline and shadow are above zero so that their darkness rows are visible and take their
    // place in the order.
    h.settings.setCaptionEffect(u"outline", 10);
    h.settings.setCaptionEffect(u"shadow", 10);
    auto &inspector = h.make(360, 2400);
    inspector.setExpanded(true);
    QCoreApplication::processEvents();
    // Starts above the panel, so the first row passes at y = 0. After that each row has to stand
    // strictly lower than the one before it.
    int previous = -1;
    for (const char *option : {"position", "source_size", "line_spacing", "outline", "outline_opacity", "shadow",
                               "shadow_opacity", "background", "box_width", "box_height"}) {
        QWidget *row = h.row(option);
        // Checked first because a hidden row's position says nothing about the order.
        ASSERT_TRUE(h.visible(row)) << option;
        const int y = row->mapTo(&inspector, QPoint(0, 0)).y();
        EXPECT_GT(y, previous) << option;
        previous = y;
    }
}

TEST(DesktopCaptionInspectorTest, ReportedValueOfEveryOption)
{
    // No panel is made here; the harness only provides settings in a temporary folder.
    InspectorHarness h;
    AppSettings &s = h.settings;
    s.setCaptionFontSize(30);
    s.setCaptionWidth(68);
    s.setCaptionBackground(40);
    s.setCaptionSourceScale(80);
    s.setCaptionLineSpacing(110);
    // Halfway between two percents: 12.5 is reported as 13, so the value is rounded and not cut
    // off.
    s.setSubtitleBottom(0.125);
    s.setCaptionTextColor(QStringLiteral("yellow"));
    // One value for each row of the effect table, in the table's order: outline, its darkness,
    // shadow, its darkness, box width, box height. The loop runs over the table, so a new row
    // there needs a value here.
    const int effects[] = {5, 50, 7, 60, 20, 10};
    for (size_t i = 0; i < captionEffectTable().size(); ++i)
        s.setCaptionEffect(QString::fromLatin1(captionEffectTable()[i].key), effects[i]);
    const CaptionPresets presets = builtInCaptionPresets();
    // A value made of a number alone; text colour and preset are reported as text.
    const auto level = [](int v) { return CaptionSettingValue{std::nullopt, v}; };
    // Dragging the captions reports the same value as the position slider. The preset is empty
    // because the style set above matches none, and an offset or an unknown option yields no value
    // at all.
    const struct {
        const char *option;
        CaptionSettingValue value;
    } cases[] = {
        {"size", level(30)},
        {"width", level(68)},
        {"background", level(40)},
        {"source_size", level(80)},
        {"line_spacing", level(110)},
        {"outline", level(5)},
        {"outline_opacity", level(50)},
        {"shadow", level(7)},
        {"shadow_opacity", level(60)},
        {"box_width", level(20)},
        {"box_height", level(10)},
        {"position", level(13)},
        {"drag", level(13)},
        {"text_color", {QStringLiteral("yellow"), std::nullopt}},
        {"preset", {std::nullopt, std::nullopt}},
        {"offset", {}},
        {"anything", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(captionSettingValue(s, QString::fromLatin1(c.option), presets), c.value) << c.option;
    // With this size the style matches a built-in preset, although the position, the text colour
    // and the effects were changed too, so those do not count in the match.
    s.setCaptionFontSize(24);
    EXPECT_EQ(captionSettingValue(s, u"preset", presets),
              (CaptionSettingValue{QStringLiteral("compact"), std::nullopt}));
}

TEST(DesktopCaptionInspectorTest, EffectKeysAndVisibility)
{
    // Options are the names used in reports and keys are the names used in the settings; the table
    // has to translate between them.
    for (const CaptionEffectRow &row : captionEffectTable())
        EXPECT_EQ(captionEffectKey(QString::fromLatin1(row.option)), QLatin1String(row.key));
    // Outline and shadow start at zero here. Their own rows stay visible, or they could not be
    // raised again, while the rows that depend on them are hidden.
    CaptionStyle style;
    style.background = 0;
    EXPECT_TRUE(captionEffectVisible(style, u"outline"));
    EXPECT_TRUE(captionEffectVisible(style, u"shadow"));
    EXPECT_FALSE(captionEffectVisible(style, u"outlineOpacity"));
    EXPECT_FALSE(captionEffectVisible(style, u"shadowOpacity"));
    EXPECT_FALSE(captionEffectVisible(style, u"boxWidth"));
    EXPECT_FALSE(captionEffectVisible(style, u"boxHeight"));
    // The lowest level above zero in all three is enough to show the whole table.
    style.outline = 1;
    style.shadow = 1;
    style.background = 1;
    for (const CaptionEffectRow &row : captionEffectTable())
        EXPECT_TRUE(captionEffectVisible(style, QString::fromLatin1(row.key))) << row.key;
}

// The names of the panel's rows: the plain rows', the sliders' and the timing row's.
QList<QLabel *> rowLabels(DesktopCaptionInspector &inspector)
{
    QList<QLabel *> labels;
    for (CaptionSettingRow *row : inspector.rows())
        labels << row->label();
    // The sliders that are not in the effect table are named by hand, the others are taken from
    // the table. Every name has to belong to a slider row, since the result is used at once.
    QStringList options{u"size"_qs,        u"width"_qs,        u"position"_qs,
                        u"source_size"_qs, u"line_spacing"_qs, u"background"_qs};
    for (const CaptionEffectRow &effect : captionEffectTable())
        options << QString::fromLatin1(effect.option);
    for (const QString &option : options)
        labels << inspector.sliderRow(option)->label();
    return labels;
}

// "More styles" shows what the inspector's flag says from the first moment, with the settings or
// before they reach it (a panel is made before its inputs), and each click turns both together:
// a group left showing while the flag said closed took the next click for nothing.
TEST(DesktopCaptionInspectorTest, MoreStylesShowsWhatItsFlagSays)
{
    for (const bool withSettings : {false, true}) {
        SCOPED_TRACE(withSettings ? "with settings" : "before the settings");
        InspectorHarness h;
        // Empty inputs take away the settings as well, which is the state of a panel before it is
        // given its inputs.
        if (!withSettings)
            h.inputs = CaptionInspectorInputs{};
        DesktopCaptionInspector &inspector = h.make(360, 2400);
        auto *group = inspector.findChild<QWidget *>(QStringLiteral("more-styles-group"));
        ASSERT_TRUE(group);
        // Each pass looks first and clicks afterwards. The panel starts closed, and the four
        // clicks open and close it twice, so it is closed again when the loop ends.
        for (const bool open : {false, true, false, true}) {
            EXPECT_EQ(inspector.expanded(), open);
            EXPECT_EQ(group->isVisibleTo(&inspector), open);
            inspector.moreStylesButton()->click();
        }
        // Closing a panel that is closed already must not turn the group back on.
        inspector.setExpanded(false);
        EXPECT_FALSE(group->isVisibleTo(&inspector));
    }
}

// The source button is one line 32 high: the label's first part, cut with an ellipsis when it
// does not fit, and never wrapped; the whole label stands in small type beneath it, whole. On the
// failure screen the label is a sentence (why nothing can be translated), long in some languages:
// the line beneath says it all, so the button does not grow to say it twice.
TEST(DesktopCaptionInspectorTest, TheSourceButtonIsOneLineAndTheWholeLabelStandsBeneathIt)
{
    const QString previous = currentUiLocale();
    for (const UiLanguage &language : uiLanguages()) {
        setUiLocale(QString::fromUtf16(language.code), {});
        const QString sentence = UiText::remoteNotTranslatable();
        const QString track = QStringLiteral("Track 2 · English · SRT");
        // Two whole sentences ahead of the middle dot, so the first part is too long for the
        // button whatever the language.
        const QString longName
            = vx::tr("音频识别") + QStringLiteral(" — ") + sentence + u' ' + sentence + QStringLiteral(" · English");
        const struct {
            const char *name;
            QString label;
            QString firstPart;
        } labels[] = {
            {"a sentence", sentence, sentence},
            {"a track", track, QStringLiteral("Track 2")},
            {"a long first part", longName, longName.section(QStringLiteral(" · "), 0, 0)},
        };
        for (const auto &row : labels) {
            for (const int width : {400, 360, 300}) {
                SCOPED_TRACE(QStringLiteral("%1, %2 at %3")
                                 .arg(QString::fromUtf16(language.code), QString::fromLatin1(row.name))
                                 .arg(width)
                                 .toStdString());
                InspectorHarness h;
                h.inputs.sourceLabel = row.label;
                h.inputs.onPickSource = [] {};
                DesktopCaptionInspector &inspector = h.make(width, 2400);
                QCoreApplication::processEvents();
                // The accessor returns a more general type, while the texts compared below belong
                // to this class.
                auto *button = static_cast<inspector_parts::SourceButton *>(inspector.pickSourceButton());
                EXPECT_EQ(button->height(), 32);
                // This is the full first part as the button holds it; the text it paints may be
                // shorter and is looked at separately.
                EXPECT_EQ(button->shown(), row.firstPart);
                EXPECT_EQ(button->toolTip(), row.firstPart);
                EXPECT_TRUE(button->findChildren<QLabel *>().isEmpty()) << "nothing in the button may wrap";
                const QString painted = button->shownText();
                const QFontMetrics metrics(button->font());
                // The painted text has to leave 42 pixels of the button free, so a button 300 wide
                // has room for 258.
                EXPECT_LE(metrics.horizontalAdvance(painted), button->width() - 42) << "clear of the arrow";
                if (painted != row.firstPart) {
                    ASSERT_TRUE(painted.endsWith(QChar(0x2026))) << painted.toStdString();
                    // A joining script keeps the cut letter's form with a zero-width joiner.
                    QString kept = painted.chopped(1);
                    kept.remove(QChar(0x200D));
                    // What stays before the ellipsis has to be the beginning of the first part, so
                    // nothing is dropped from its front or middle.
                    EXPECT_TRUE(row.firstPart.startsWith(kept)) << painted.toStdString();
                }
                QLabel *beneath = inspector.sourceLabelLine();
                EXPECT_TRUE(h.visible(beneath));
                EXPECT_EQ(beneath->text(), row.label);
                // Both tops are expressed in the coordinates of the line's parent, as the button
                // may sit deeper in the layout.
                EXPECT_GT(beneath->geometry().top(), button->mapTo(beneath->parentWidget(), QPoint(0, 0)).y());
                // The line wraps, so its width alone would not show a cut. The height it needs at
                // this width has to fit in the height it was given.
                EXPECT_LE(beneath->heightForWidth(beneath->width()), beneath->height()) << "the whole label shows";
            }
        }
        // The long first part is cut at the narrowest panel in every language.
        InspectorHarness h;
        h.inputs.sourceLabel = longName;
        DesktopCaptionInspector &inspector = h.make(300, 2400);
        QCoreApplication::processEvents();
        const auto *button = static_cast<inspector_parts::SourceButton *>(inspector.pickSourceButton());
        EXPECT_TRUE(button->shownText().endsWith(QChar(0x2026)))
            << QString::fromUtf16(language.code).toStdString() << ": " << button->shownText().toStdString() << " in "
            << button->width();
    }
    setUiLocale(previous, {});
}

// Every language of the text table at a wide docked panel's width, the usual one and the
// floating panel's narrowest: no label of the panel is cut, every row open (more styles, the
// hints), and a row's name that has room in its column stands on one line. A name in a script
// without spaces may break between any two characters, so one measured by its widest unbreakable
// run alone came out one character to a line ("字/幕/语/言"), and an English one broke needlessly
// ("Subtitle / language").
TEST(DesktopCaptionInspectorTest, NoLabelIsCutInAnyLanguage)
{
    const QString previous = currentUiLocale();
    for (const UiLanguage &language : uiLanguages()) {
        setUiLocale(QString::fromUtf16(language.code), {});
        for (const int width : {400, 360, 300}) {
            SCOPED_TRACE(QStringLiteral("%1 at %2").arg(QString::fromUtf16(language.code)).arg(width).toStdString());
            // A new panel for each language and width, built after the language was switched, so
            // its labels start out in that language.
            InspectorHarness h;
            h.inputs.sourceLabel = vx::tr("音频识别");
            DesktopCaptionInspector &inspector = h.make(width, 2400);
            inspector.setExpanded(true);
            QCoreApplication::processEvents();
            // The texts are joined and compared with an empty string, so a failure prints the
            // labels that were cut.
            EXPECT_EQ(test::cutTexts(&inspector).join(u" | ").toStdString(), "");

            // Side by side a name has up to half the content width (less the row's gap and, for
            // the source language, its info button); stacked, the whole width.
            const int available = inspector.body()->viewport()->width() - 28;
            // In a viewport 360 wide, 332 are available and a name has (332 - 8) / 2 - 30 = 132
            // when side by side. Stacked, it has the full 332.
            const int room = inspector.stacked() ? available : (available - 8) / 2 - 30;
            QStringList broken;
            for (QLabel *label : rowLabels(inspector)) {
                if (!label->isVisibleTo(&inspector))
                    continue;
                const QStringList lines = test::shownLines(label);
                // Only a name that would fit on one line is reported for breaking; a longer one
                // may wrap.
                if (QFontMetrics(label->font()).horizontalAdvance(label->text()) <= room && lines.size() > 1)
                    broken << lines.join(u" / ");
            }
            EXPECT_EQ(broken.join(u" | ").toStdString(), "");
        }
    }
    setUiLocale(previous, {});
}

// A change of the UI language with the panel open: every label, button, tooltip and entry of the
// open panel reads as in a panel built in the new language, and still none is cut.
TEST(DesktopCaptionInspectorTest, AnOpenPanelFollowsAChangeOfTheUiLanguage)
{
    const QString previous = currentUiLocale();
    setUiLocale(u"en"_qs, {});
    InspectorHarness open;
    open.inputs.chosenSourceLanguage = QString();
    DesktopCaptionInspector &inspector = open.make(360, 2400);
    inspector.setExpanded(true);
    QCoreApplication::processEvents();
    // The list ends with the language the panel was built in, so the way back is checked as well.
    for (const QString &code : {u"de"_qs, u"zh-CN"_qs, u"en"_qs}) {
        SCOPED_TRACE(code.toStdString());
        setUiLocale(code, {});
        // Made after the switch, so its texts are those of the new language and serve as the
        // expected ones.
        InspectorHarness fresh;
        DesktopCaptionInspector &built = fresh.make(360, 2400);
        built.setExpanded(true);
        const QStringList wanted = test::shownTexts(&built);
        // The open panel may need the event loop to catch up, hence the wait. Its result is not
        // used, since the comparison that follows fails with both texts printed.
        test::waitUntil([&] { return test::shownTexts(&inspector) == wanted; });
        EXPECT_EQ(test::shownTexts(&inspector).join(u" | ").toStdString(), wanted.join(u" | ").toStdString());
        QCoreApplication::processEvents();
        EXPECT_EQ(test::cutTexts(&inspector).join(u" | ").toStdString(), "");
    }
    setUiLocale(previous, {});
}

// A set of choices is one Tab stop, entered on the choice that holds from either side, with the
// ring: the display modes with each mode holding, and the text colours. The arrows move the
// choice, and the stop with it.
TEST(DesktopCaptionInspectorTest, TabEntersASetOfChoicesOnTheOneThatHolds)
{
    // The rings have to be installed before the focus moves, as the checks below ask whether one
    // is shown.
    installFocusRings();
    const struct {
        const char *name;
        SubtitleMode mode;
        const char *color; // a colour chip case when set
        bool forward;
    } cases[] = {
        {"bilingual, Tab", SubtitleMode::bilingual, nullptr, true},
        {"bilingual, Shift+Tab", SubtitleMode::bilingual, nullptr, false},
        {"target only, Tab", SubtitleMode::translated, nullptr, true},
        {"target only, Shift+Tab", SubtitleMode::translated, nullptr, false},
        {"original, Tab", SubtitleMode::source, nullptr, true},
        {"original, Shift+Tab", SubtitleMode::source, nullptr, false},
        {"yellow text, Tab", SubtitleMode::bilingual, "yellow", true},
        {"white text, Shift+Tab", SubtitleMode::bilingual, "white", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InspectorHarness h;
        h.settings.setSubtitleMode(c.mode);
        if (c.color)
            h.settings.setCaptionTextColor(QString::fromLatin1(c.color));
        auto &inspector = h.make(360, 1400);
        // The colour chips stand among the further styles, and a collapsed group offers no Tab
        // stops.
        if (c.color)
            inspector.moreStylesButton()->click();
        QCoreApplication::processEvents();
        QAbstractButton *holding
            = c.color ? inspector.colorChip(QString::fromLatin1(c.color)) : inspector.modeButton(c.mode);
        // The cases depend on the chosen button being checked already, before any key is pressed.
        ASSERT_TRUE(holding && holding->isChecked());
        const QList<QAbstractButton *> set = holding->group()->buttons();
        const auto inSet = [&](QWidget *w) { return std::find(set.begin(), set.end(), w) != set.end(); };
        // The stops around the set, as Tab finds them now.
        const std::vector<QWidget *> stops = tabStopsUnder(&inspector, true);
        // Finds the first and last stops that belong to the set, which are the same widget when
        // the set is a single stop. Tab starts from the stop before the first, Shift+Tab from the
        // one after the last.
        const auto first = std::find_if(stops.begin(), stops.end(), inSet);
        ASSERT_NE(first, stops.end());
        const auto last = std::find_if(stops.rbegin(), stops.rend(), inSet);
        ASSERT_TRUE(first != stops.begin() && last != stops.rbegin());
        // The second search ran backwards, so stepping its iterator back moves forward in the
        // list: with stops A, S, B and S in the set, it gives B.
        QWidget *from = c.forward ? *std::prev(first) : *std::prev(last);
        from->setFocus(Qt::TabFocusReason);
        QTest::keyClick(from, Qt::Key_Tab, c.forward ? Qt::NoModifier : Qt::ShiftModifier);
        QWidget *focus = inspector.focusWidget();
        // The panel's own focus widget is asked for, which names the child that holds the focus
        // within it.
        EXPECT_EQ(focus, holding) << (focus ? focus->metaObject()->className() : "nothing");
        EXPECT_TRUE(focusRingShown(holding));
    }

    // Right moves the choice along; the set is entered on the new choice after that.
    InspectorHarness h;
    auto &inspector = h.make(360, 1400);
    QAbstractButton *bilingual = inspector.modeButton(SubtitleMode::bilingual);
    QAbstractButton *translated = inspector.modeButton(SubtitleMode::translated);
    const std::vector<QWidget *> stops = tabStopsUnder(&inspector, true);
    const auto at = std::find(stops.begin(), stops.end(), bilingual);
    ASSERT_TRUE(at != stops.end() && std::next(at) != stops.end());
    // The stop that follows the modes is used as a fixed point: the set is entered from it and
    // left towards it, before and after the choice moves.
    QWidget *after = *std::next(at);
    after->setFocus(Qt::TabFocusReason);
    QTest::keyClick(after, Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_EQ(inspector.focusWidget(), bilingual);
    // One arrow key has to do three things: check the next mode, store it in the settings and take
    // the focus along.
    QTest::keyClick(bilingual, Qt::Key_Right);
    EXPECT_EQ(h.settings.subtitleMode(), SubtitleMode::translated);
    EXPECT_EQ(inspector.focusWidget(), translated);
    // Tab leads out of the set and not on to the next mode, so the set is still one stop. Going
    // back then has to land on the new choice, not on the one that held when the stops were
    // listed.
    QTest::keyClick(translated, Qt::Key_Tab);
    EXPECT_EQ(inspector.focusWidget(), after);
    QTest::keyClick(after, Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(inspector.focusWidget(), translated);
    EXPECT_TRUE(focusRingShown(translated));
}

} // namespace
} // namespace vx
