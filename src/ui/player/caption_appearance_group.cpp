/*
 * Builds the caption appearance controls of the inspector and keeps them in step with the
 * settings. The constructor only creates widgets; refresh() fills in the values, restyle() paints
 * the colour dots, and setStacked() lays out the rows. A user's change is written straight to the
 * settings by the control's handler, while refresh() carries values the other way. Slider rows are
 * found again by their option string, and colour chips by their object name, so those strings must
 * agree between the building code and refresh().
 */
#include "src/ui/player/caption_appearance_group.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/ui/kit/choice_focus.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/text_fit.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/caption_effects.h"
#include "src/ui/player/caption_inspector_parts.h"
#include "src/ui/player/desktop_caption_inspector.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

using namespace inspector_parts;

// The value is read as alpha, red, green, blue: FF is full opacity, then 255, 225, 77. fromRgba
// keeps the alpha byte, which the plain QRgb constructor would ignore.
const QColor kYellowDot = QColor::fromRgba(0xFFFFE14D);

// In the widget's own methods a bare tr would find QObject::tr instead of the text table's
// function, hence this helper. It gives the text for the language at the time of the call, so
// labels call it inside a followLanguage callback rather than keep its result.
QString text(const char *key)
{
    return vx::tr(key);
}

// Each rule both clears the corners rounded on one side and rounds those on the other; without the
// zeros a segment would be round at both ends. The 16px radius is half of the buttons' 32px
// height, which makes the end a half circle.
QString swappedSegmentEnds()
{
    return QStringLiteral("QPushButton[vxSegment=\"first\"] { border-top-left-radius: 0; border-bottom-left-radius: 0;"
                          " border-top-right-radius: 16px; border-bottom-right-radius: 16px; }"
                          "QPushButton[vxSegment=\"last\"] { border-top-right-radius: 0; border-bottom-right-radius: 0;"
                          " border-top-left-radius: 16px; border-bottom-left-radius: 16px; }");
}

} // namespace

// `changed` receives the option name of the control that was altered. No value is shown until the
// owner calls refresh(), and the chips have no dots until restyle().
CaptionAppearanceGroup::CaptionAppearanceGroup(const CaptionInspectorInputs &inputs,
                                               std::function<void(const QString &)> changed, QWidget *parent)
    : QWidget(parent), _in(inputs), _changed(std::move(changed))
{
    setObjectName(QStringLiteral("appearance"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(divider(this));
    auto *modeLabel = new QLabel(this);
    followLanguage(modeLabel, [modeLabel] { modeLabel->setText(text("显示方式")); });
    layout->addWidget(modeLabel);
    buildModes(layout);
    buildPreset(layout);

    // The setters read the settings when they run: the inspector may get its inputs (the
    // settings among them) only after it was made.
    addSlider(layout, &UiText::subtitleSize, QStringLiteral("size"), 16, 48, QString(), [this](double v) {
        // lround takes the nearest whole size: 24.6 is stored as 25, where a bare cast to int
        // would give 24.
        if (_in.settings)
            _in.settings->setCaptionFontSize(int(std::lround(v)));
    });
    addSlider(
        layout, [] { return text("字幕宽度"); }, QStringLiteral("width"), 40, 90, QStringLiteral("%"),
        [this](double v) {
            if (_in.settings)
                _in.settings->setCaptionWidth(int(std::lround(v)));
        });
    // Created for all modes; refresh() shows it only in the one-language ones.
    _oneLanguageHint = smallLabel(this);
    followLanguage(_oneLanguageHint,
                   [hint = _oneLanguageHint] { hint->setText(text("单语时每屏最多 2 行，长句分屏")); });
    layout->addWidget(_oneLanguageHint);

    buildMore(layout);
}

// The enum value of each mode serves as its button's id, so a click turns straight back into a
// mode, and refresh() and modeButton() find the button without a table of their own.
void CaptionAppearanceGroup::buildModes(QVBoxLayout *layout)
{
    auto *segments = new QWidget(this);
    segments->setObjectName(QStringLiteral("display-mode"));
    auto *segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    _modes = new QButtonGroup(this);
    _modes->setExclusive(true);
    const std::pair<SubtitleMode, const char *> modes[]
        = {{SubtitleMode::bilingual, "双语"}, {SubtitleMode::translated, "译文"}, {SubtitleMode::source, "原文"}};
    int position = 0;
    for (const auto &[mode, label] : modes) {
        auto *button = new QPushButton(segments);
        followLanguage(button, [button, label] { button->setText(text(label)); });
        button->setCheckable(true);
        button->setFixedHeight(32);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The 2 is the last index of the three modes above. A fourth mode needs it changed, or the
        // rounded end would land on the third button.
        button->setProperty("vxSegment", position == 0 ? "first" : position == 2 ? "last" : "middle");
        // An id of -1 would make the group pick its own, so no mode may have that value.
        _modes->addButton(button, int(mode));
        segmentRow->addWidget(button);
        ++position;
    }
    // The panel's style rounds the outer ends of the first segment on the left and of the last on
    // the right; right to left the first stands at the right, and the rounded ends swap.
    followDirection(segments, [segments] {
        // An empty sheet drops the swap and lets the panel's rounding show again when the
        // direction returns to left to right.
        segments->setStyleSheet(segments->isRightToLeft() ? swappedSegmentEnds() : QString());
    });
    // Tab enters the modes on the one that holds, from either side.
    tabStopOnChoice(_modes);
    // idClicked comes from clicks, not from setChecked(), so refresh() can move the mark without
    // writing back. It also comes for a click on the mode already chosen, which is then reported
    // and stored again.
    connect(_modes, &QButtonGroup::idClicked, this, [this](int id) {
        const auto mode = SubtitleMode(id);
        // Reported before the setting is written, so the handler still finds the previous mode in
        // the settings.
        if (_in.control)
            _in.control(QStringLiteral("display_mode_change"), subtitleModeName(mode));
        if (_in.settings)
            _in.settings->setSubtitleMode(mode);
    });
    layout->addWidget(segments);
}

void CaptionAppearanceGroup::buildPreset(QVBoxLayout *layout)
{
    _preset = makeSelect(this);
    _preset->setObjectName(QStringLiteral("preset"));
    // activated comes only from the user's choice, so refilling the list in refresh() does not
    // apply a preset.
    connect(_preset, &QComboBox::activated, this, [this](int index) {
        const QString name = _preset->itemData(index).toString();
        // Matched by the entry's stored name rather than its index, as the list may hold a
        // "custom" entry that _in.presets lacks.
        for (const auto &[presetName, preset] : _in.presets) {
            // With no settings a named preset fails this test too and ends in the same refresh
            // request as "custom". _changed is called only after a preset was really applied.
            if (presetName == name && _in.settings) {
                _in.settings->applyCaptionPreset(preset);
                _changed(QStringLiteral("preset"));
                return;
            }
        }
        // "Custom" names no preset: nothing to apply.
        emit refreshWanted();
    });
    auto *row = new CaptionSettingRow(QString(), _preset, nullptr, this);
    followLanguage(row, [row] { row->setLabelText(text("预设")); });
    // _rows holds the rows without a slider, so that setStacked() reaches them; slider rows are
    // kept in _sliders instead.
    _rows << row;
    layout->addWidget(row);
}

void CaptionAppearanceGroup::buildMore(QVBoxLayout *layout)
{
    _more = new QToolButton(this);
    _more->setObjectName(QStringLiteral("more-styles"));
    followLanguage(_more, [more = _more] { more->setText(text("更多样式")); });
    _more->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _more->setAutoRaise(true);
    _more->setIconSize(QSize(14, 14));
    // The click only passes on moreClicked; the group does not open itself. The open state comes
    // back as the argument of refresh() or showExpanded().
    connect(_more, &QToolButton::clicked, this, &CaptionAppearanceGroup::moreClicked);
    layout->addWidget(_more, 0, Qt::AlignLeft);

    _moreGroup = new QWidget(this);
    _moreGroup->setObjectName(QStringLiteral("more-styles-group"));
    auto *more = new QVBoxLayout(_moreGroup);
    more->setContentsMargins(0, 0, 0, 0);
    more->setSpacing(10);
    layout->addWidget(_moreGroup);

    // The stored margin may lie above the slider's end (a dragged caption); the slider stops
    // there while the field shows what is stored.
    addSlider(more, &UiText::subtitlePosition, QStringLiteral("position"), 2, 60, QStringLiteral("%"),
              [this](double v) {
                  // The setting is a fraction while the slider works in percent: 12 is stored as
                  // 0.12, and refresh() multiplies by 100 again. Nothing is rounded here, unlike
                  // in the whole-number settings.
                  if (_in.settings)
                      _in.settings->setSubtitleBottom(v / 100);
              });
    addSlider(more, &UiText::sourceSize, QStringLiteral("source_size"), 55, 100, QStringLiteral("%"), [this](double v) {
        if (_in.settings)
            _in.settings->setCaptionSourceScale(int(std::lround(v)));
    });
    addSlider(
        more, [] { return text("行间距"); }, QStringLiteral("line_spacing"), 85, 130, QStringLiteral("%"),
        [this](double v) {
            if (_in.settings)
                _in.settings->setCaptionLineSpacing(int(std::lround(v)));
        });
    buildColors(more);

    // The effect sliders follow the table's order, with the background slider put in just before
    // boxWidth. That entry must stay in the table: the background row is made nowhere else, and
    // refresh() uses it without a check.
    for (const CaptionEffectRow &effect : captionEffectTable()) {
        if (QLatin1String(effect.key) == QLatin1String("boxWidth")) {
            addSlider(
                more, [] { return text("背景"); }, QStringLiteral("background"), 0, 100, QStringLiteral("%"),
                [this](double v) {
                    if (_in.settings)
                        _in.settings->setCaptionBackground(int(std::lround(v)));
                });
        }
        // The range is used unchecked, so each key in the table must be one that captionEffect()
        // knows.
        const auto range = captionEffect(QString::fromLatin1(effect.key));
        const QString key = QString::fromLatin1(effect.key);
        // Two names are in play: `option` identifies the row in _sliders, `key` the stored
        // setting. refresh() uses them the same way, so swapping them would leave it looking for a
        // row that does not exist.
        addSlider(
            more, [label = effect.label] { return text(label); }, QString::fromLatin1(effect.option), range->minimum,
            range->maximum, QStringLiteral("%"),
            [this, key](double v) {
                if (_in.settings)
                    _in.settings->setCaptionEffect(key, int(std::lround(v)));
            });
    }
}

void CaptionAppearanceGroup::buildColors(QVBoxLayout *more)
{
    auto *chips = new QWidget(this);
    chips->setObjectName(QStringLiteral("text-color"));
    auto *chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(8);
    _colors = new QButtonGroup(this);
    _colors->setExclusive(true);
    for (const auto &[value, label] : {std::pair{"white", "白色"}, std::pair{"yellow", "黄色"}}) {
        auto *chip = new QPushButton(chips);
        followLanguage(chip, [chip, label] { chip->setText(text(label)); });
        // This name is the chip's identity: refresh() compares it with the style's text colour,
        // restyle() picks the dot by it and colorChip() searches for it. The part after "chip-"
        // must equal the stored value.
        chip->setObjectName(QStringLiteral("chip-") + QLatin1String(value));
        chip->setCheckable(true);
        chip->setFixedHeight(30);
        chip->setProperty("vxChoiceChip", true);
        chip->setIconSize(QSize(12, 12));
        _colors->addButton(chip);
        chipRow->addWidget(chip);
        // The value is captured as its own QString, so the handler does not depend on the loop
        // variable. Without settings it returns before _changed, so a colour that was not stored
        // is not announced.
        connect(chip, &QPushButton::clicked, this, [this, value = QString::fromLatin1(value)] {
            if (!_in.settings)
                return;
            _in.settings->setCaptionTextColor(value);
            _changed(QStringLiteral("text_color"));
        });
    }
    tabStopOnChoice(_colors);
    chipRow->addStretch();
    auto *colorRow = new CaptionSettingRow(QString(), chips, nullptr, this);
    followLanguage(colorRow, [colorRow] { colorRow->setLabelText(text("文字颜色")); });
    _rows << colorRow;
    more->addWidget(colorRow);
}

// The label comes as a function so that it can be read anew when the language changes. `option`
// must be unique: a second row with the same one would replace the first in _sliders, and the
// first would no longer get values or layout.
CaptionSliderRow *CaptionAppearanceGroup::addSlider(QVBoxLayout *layout, std::function<QString()> name,
                                                    const QString &option, int min, int max, const QString &unit,
                                                    std::function<void(double)> setter)
{
    // name() must be called here, before the next statement moves the function away; calling an
    // empty std::function throws.
    auto *row = new CaptionSliderRow(
        name(), option, min, max, unit, std::move(setter), [this](const QString &o) { _changed(o); }, this);
    followLanguage(row, [row, name = std::move(name)] { row->setLabelText(name()); });
    _sliders[option] = row;
    layout->addWidget(row);
    return row;
}

// One label column for the sliders, so they all start in one line: wide enough for every label
// that fits within `bound` to stand on one line, and for the longest word of any label.
int CaptionAppearanceGroup::sliderLabelNeed(int bound) const
{
    // The shared constant is the least width, so short labels in one language do not narrow the
    // column below it.
    int column = kSliderLabelColumn;
    // Hidden rows count as well, so the column need not shift when the further styles open or an
    // effect appears.
    for (const auto &[option, row] : _sliders) {
        // Measured in the font the label is shown in, which the style sheet may still change.
        row->label()->ensurePolished();
        const QFontMetricsF metrics(row->label()->font());
        // Two pixels are held back from the bound and added again as slack. With a bound of 120,
        // labels are fitted to 118; one 97.3 wide rounds up to 98 and asks for 100.
        column = std::max(column, int(std::ceil(labelWidthWithin(row->label()->text(), metrics, bound - 2))) + 2);
    }
    return column;
}

// The chevron is drawn in the current text colour and layout direction, and restyle() does not
// redraw it, so a change of either shows only after another call here.
void CaptionAppearanceGroup::showExpanded(bool expanded)
{
    _more->setIcon(chevron(currentTheme().roles().onSurface, expanded, layoutDirection()));
    _moreGroup->setVisible(expanded);
}

// Carries the settings into the controls. The open state is applied first because it needs no
// settings; everything after it does.
void CaptionAppearanceGroup::refresh(bool expanded)
{
    showExpanded(expanded);
    if (!_in.settings)
        return;
    const AppSettings &settings = *_in.settings;
    const CaptionStyle style = settings.captionStyle();
    // Checking the new mode is enough, as the exclusive group clears the old one. A mode with no
    // button leaves the mark where it was.
    if (QAbstractButton *mode = _modes->button(int(style.mode)); mode && !mode->isChecked())
        mode->setChecked(true);
    // "Custom" is offered only while the style matches no preset, and is then the selected entry.
    // Once a preset matches, it leaves the list.
    const std::optional<QString> matching = matchingCaptionPreset(style, _in.presets);
    QList<std::pair<QString, QString>> presets;
    for (const auto &[name, preset] : _in.presets)
        presets.append({name, captionPresetLabel(name)});
    if (!matching)
        presets.append({QStringLiteral("custom"), text("自定义")});
    setEntries(_preset, presets, matching.value_or(QStringLiteral("custom")));

    // sliderRow() returns null for an unknown option and the result is used directly, so the
    // strings here must be those given to addSlider().
    sliderRow(QStringLiteral("size"))->setValue(style.fontSize);
    CaptionSliderRow *width = sliderRow(QStringLiteral("width"));
    width->setValue(style.width);
    // The chosen source language stands in while no actual one is set; the script width and the
    // character count below depend on it.
    const QString shownSource = _in.sourceLanguage.value_or(_in.chosenSourceLanguage);
    const bool wide = captionWideFor(style.mode, shownSource, _in.targetLanguage);
    // The count depends on font size, mode and languages as well as on width, so the readout is
    // made anew at each refresh even if the width slider has not moved. With a width of 70 and a
    // count of 18 it shows 70% and about 18 per line.
    const int chars = captionLineChars(style.fontSize, wide, style.width);
    width->setReadout(vx::tr(wide ? "{0}% · 约 {1} 字/行" : "{0}% · 约 {1} 字符/行", {style.width, chars}));
    _oneLanguageHint->setVisible(style.mode != SubtitleMode::bilingual);

    sliderRow(QStringLiteral("position"))->setValue(settings.subtitleBottom() * 100);
    CaptionSliderRow *sourceSize = sliderRow(QStringLiteral("source_size"));
    sourceSize->setValue(style.sourceScale);
    // The source scale sizes the second language's line against the translation, so the row is
    // shown only when both are on screen.
    sourceSize->setVisible(style.mode == SubtitleMode::bilingual);
    sliderRow(QStringLiteral("line_spacing"))->setValue(style.lineSpacing);
    // An exclusive group refuses to uncheck its checked button, so the mark moves by checking the
    // new one. From white to yellow, the call on white changes nothing, and checking yellow then
    // clears white.
    for (QAbstractButton *chip : _colors->buttons()) {
        const bool selected = chip->objectName() == QStringLiteral("chip-") + style.textColor;
        if (chip->isChecked() != selected)
            chip->setChecked(selected);
    }
    sliderRow(QStringLiteral("background"))->setValue(style.background);
    for (const CaptionEffectRow &effect : captionEffectTable()) {
        CaptionSliderRow *row = sliderRow(QString::fromLatin1(effect.option));
        const int value = settings.captionEffect(QString::fromLatin1(effect.key));
        row->setValue(value);
        const QString readout = captionRangeText(QString::fromLatin1(effect.key), value);
        // A range text equal to the plain percentage is passed as no readout: for 40, "40%" gives
        // nullopt. Any other text replaces the row's own readout.
        row->setReadout(readout == QString::number(value) + u'%' ? std::nullopt : std::optional(readout));
        // Visibility is judged from the whole style, so changing one setting can show or hide the
        // row of another.
        row->setVisible(captionEffectVisible(style, QString::fromLatin1(effect.key)));
    }
}

// All sliders get the same column, hidden ones included, so they are already aligned when they
// appear.
void CaptionAppearanceGroup::setStacked(bool stacked, int sliderColumn)
{
    for (CaptionSettingRow *row : _rows)
        row->setStacked(stacked);
    for (auto &[option, row] : _sliders) {
        row->setLabelColumn(sliderColumn);
        row->setStacked(stacked);
    }
}

// The dots are painted icons that a style sheet cannot recolour, so this must run after each theme
// change. Only the outline follows the theme; the fill stays the caption colour in both looks.
void CaptionAppearanceGroup::restyle()
{
    const ThemeRoles &theme = currentTheme().roles();
    for (QAbstractButton *chip : _colors->buttons()) {
        const bool yellow = chip->objectName() == QLatin1String("chip-yellow");
        chip->setIcon(dotIcon(yellow ? kYellowDot : QColor(Qt::white), theme.outline));
    }
}

QAbstractButton *CaptionAppearanceGroup::moreStylesButton() const
{
    return _more;
}

// Null if no button was added for the mode.
QAbstractButton *CaptionAppearanceGroup::modeButton(SubtitleMode mode) const
{
    return _modes->button(int(mode));
}

// findChild searches the whole subtree, so it reaches the chips inside the further styles even
// while they are hidden; an unknown colour gives null.
QAbstractButton *CaptionAppearanceGroup::colorChip(const QString &color) const
{
    return findChild<QAbstractButton *>(QStringLiteral("chip-") + color);
}

CaptionSliderRow *CaptionAppearanceGroup::sliderRow(const QString &option) const
{
    const auto it = _sliders.find(option);
    return it == _sliders.end() ? nullptr : it->second;
}

} // namespace vx
