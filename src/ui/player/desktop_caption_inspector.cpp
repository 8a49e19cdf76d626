#include "src/ui/player/desktop_caption_inspector.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/store/languages.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/caption_inspector_parts.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/desktop_number_field.h"
#include "src/ui/player/desktop_shortcuts.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QIcon>
#include <QPixmap>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOptionButton>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

using namespace inspector_parts;

constexpr CaptionEffectRow kEffects[] = {
    {"outline", "描边粗细", "outline"},
    {"outlineOpacity", "描边深浅", "outline_opacity"},
    {"shadow", "阴影大小", "shadow"},
    {"shadowOpacity", "阴影深浅", "shadow_opacity"},
    {"boxWidth", "字幕背景宽度", "box_width"},
    {"boxHeight", "字幕背景高度", "box_height"},
};

constexpr int kStackBelow = 300;
constexpr int kBodyMargin = 14;
const QColor kYellowDot = QColor::fromRgba(0xFFFFE14D);

QString text(const char *key)
{
    return vx::tr(key);
}

QString modeName(SubtitleMode mode)
{
    return subtitleModeName(mode);
}

QString presetLabel(const QString &name)
{
    if (name == QLatin1String("default"))
        return text("默认");
    if (name == QLatin1String("compact"))
        return text("紧凑");
    if (name == QLatin1String("large"))
        return text("大字");
    return name;
}

} // namespace

// --- the effect table and the reported values ---

std::span<const CaptionEffectRow> captionEffectTable()
{
    return kEffects;
}

QString captionEffectKey(QStringView option)
{
    for (const CaptionEffectRow &row : kEffects)
        if (option == QLatin1String(row.option))
            return QString::fromLatin1(row.key);
    return {};
}

bool captionEffectVisible(const CaptionStyle &style, QStringView key)
{
    if (key == QLatin1String("outlineOpacity"))
        return style.outline > 0;
    if (key == QLatin1String("shadowOpacity"))
        return style.shadow > 0;
    if (key == QLatin1String("boxWidth") || key == QLatin1String("boxHeight"))
        return style.background > 0;
    return true;
}

CaptionSettingValue captionSettingValue(const AppSettings &settings, QStringView option, const CaptionPresets &presets)
{
    if (option == QLatin1String("size"))
        return {std::nullopt, settings.captionFontSize()};
    if (option == QLatin1String("width"))
        return {std::nullopt, settings.captionWidth()};
    if (option == QLatin1String("background"))
        return {std::nullopt, settings.captionBackground()};
    if (option == QLatin1String("source_size"))
        return {std::nullopt, settings.captionSourceScale()};
    if (option == QLatin1String("line_spacing"))
        return {std::nullopt, settings.captionLineSpacing()};
    if (const QString key = captionEffectKey(option); !key.isEmpty())
        return {std::nullopt, settings.captionEffect(key)};
    if (option == QLatin1String("position") || option == QLatin1String("drag"))
        return {std::nullopt, int(std::lround(settings.subtitleBottom() * 100))};
    if (option == QLatin1String("text_color"))
        return {settings.captionTextColor(), std::nullopt};
    if (option == QLatin1String("preset"))
        return {matchingCaptionPreset(settings.captionStyle(), presets), std::nullopt};
    return {};
}

// --- the inspector ---

DesktopCaptionInspector::DesktopCaptionInspector(CaptionInspectorInputs inputs, QWidget *parent)
    : QWidget(parent), _in(std::move(inputs))
{
    // The player's shortcut filter leaves alone every key typed in here.
    setProperty(kCaptionInspectorProperty, true);
    setObjectName(QStringLiteral("caption-inspector"));
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    setFont(sized(font(), 13));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildHeader(column);
    _body = new QScrollArea(this);
    _body->setWidgetResizable(true);
    _body->setFrameShape(QFrame::NoFrame);
    _body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _body->viewport()->installEventFilter(this);
    column->addWidget(_body, 1);
    buildBody();
    auto *footerLine = divider(this);
    _dividers << footerLine;
    column->addWidget(footerLine);
    _footer = new QWidget(this);
    _footerLayout = new QVBoxLayout(_footer);
    _footerLayout->setContentsMargins(kBodyMargin, 10, kBodyMargin, 12);
    column->addWidget(_footer);

    if (_in.settings)
        connect(_in.settings, &ChangeNotifier::changed, this, [this] { refresh(); });
    connect(&currentTheme(), &ThemeNotifier::changed, this, [this] { restyle(); });
    refreshViews();
    refresh();
    restyle();
}

DesktopCaptionInspector::~DesktopCaptionInspector() = default;

void DesktopCaptionInspector::buildHeader(QVBoxLayout *column)
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("inspector-header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(kBodyMargin, 10, 8, 10);
    row->setSpacing(8);
    auto *icon = new QLabel(header);
    icon->setObjectName(QStringLiteral("header-icon"));
    icon->setFixedSize(20, 20);
    auto *title = new QLabel(text("AI 字幕"), header);
    title->setFont(sized(font(), 15, true));
    _switch = new ToggleSwitch(header);
    _switch->setObjectName(QStringLiteral("translate-switch"));
    connect(_switch, &QAbstractButton::clicked, this, [this](bool on) {
        if (_in.onTranslate)
            _in.onTranslate(on);
        // The switch shows what the host says, not what was clicked.
        _switch->setChecked(_in.translating);
    });
    _close = iconButton(header, text("关闭"));
    _close->setObjectName(QStringLiteral("close"));
    connect(_close, &QToolButton::clicked, this, [this] {
        if (_in.onClose)
            _in.onClose();
    });
    row->addWidget(icon);
    row->addWidget(title);
    row->addStretch();
    row->addWidget(_switch);
    row->addWidget(_close);
    column->addWidget(header);
    auto *line = divider(this);
    _dividers << line;
    column->addWidget(line);
}

CaptionSettingRow *DesktopCaptionInspector::addRow(QVBoxLayout *layout, const QString &label, QWidget *control,
                                            QWidget *accessory)
{
    auto *row = new CaptionSettingRow(label, control, accessory, _content);
    _rows << row;
    layout->addWidget(row);
    return row;
}

CaptionSliderRow *DesktopCaptionInspector::addSlider(QVBoxLayout *layout, const QString &label, const QString &option,
                                                     int min, int max, const QString &unit,
                                                     std::function<void(double)> setter)
{
    auto *row = new CaptionSliderRow(label, option, min, max, unit, std::move(setter),
                                     [this](const QString &o) { changed(o); }, _content);
    _sliders[option] = row;
    layout->addWidget(row);
    return row;
}

void DesktopCaptionInspector::buildBody()
{
    _content = new QWidget;
    _content->setObjectName(QStringLiteral("inspector-body"));
    auto *layout = new QVBoxLayout(_content);
    layout->setContentsMargins(kBodyMargin, 12, kBodyMargin, 16);
    layout->setSpacing(10);

    _statusLayout = new QVBoxLayout;
    _statusLayout->setContentsMargins(0, 0, 0, 0);
    _message = smallLabel(_content);
    _statusLayout->addWidget(_message);
    layout->addLayout(_statusLayout);

    _target = makeSelect(_content);
    _target->setObjectName(QStringLiteral("target-language"));
    connect(_target, &QComboBox::activated, this, [this](int index) {
        if (_in.onTargetLanguage)
            _in.onTargetLanguage(_target->itemData(index).toString());
    });
    addRow(layout, UiText::subtitleLanguage(), _target);

    _source = makeSelect(_content);
    _source->setObjectName(QStringLiteral("source-language"));
    connect(_source, &QComboBox::activated, this, [this](int index) {
        if (_in.onSourceLanguage)
            _in.onSourceLanguage(_source->itemData(index).toString());
    });
    _info = iconButton(_content, UiText::autoDetectHint());
    _info->setObjectName(QStringLiteral("auto-detect-info"));
    _info->setFixedSize(22, 22);
    _info->setIconSize(QSize(16, 16));
    connect(_info, &QToolButton::clicked, this, [this] {
        _autoHintShown = !_autoHintShown;
        refresh();
    });
    addRow(layout, UiText::sourceLanguage(), _source, _info);

    _autoHint = smallLabel(_content);
    _autoHint->setText(UiText::autoDetectHint());
    layout->addWidget(_autoHint);
    _sameHint = smallLabel(_content);
    _sameHint->setText(UiText::sameLanguageHint());
    layout->addWidget(_sameHint);

    _pickSource = new SourceButton(_content);
    _pickSource->setObjectName(QStringLiteral("pick-source"));
    connect(_pickSource, &QPushButton::clicked, this, [this] {
        if (_in.onPickSource)
            _in.onPickSource();
    });
    addRow(layout, UiText::translationSource(), _pickSource);
    _sourceLine = smallLabel(_content);
    layout->addWidget(_sourceLine);

    buildAppearance(layout);
    buildTiming(layout);
    alignSliderLabels();

    _extrasLayout = new QVBoxLayout;
    _extrasLayout->setContentsMargins(0, 0, 0, 0);
    _extrasLayout->setSpacing(10);
    layout->addLayout(_extrasLayout);
    layout->addStretch();
    _body->setWidget(_content);
}

void DesktopCaptionInspector::buildAppearance(QVBoxLayout *layout)
{
    AppSettings *settings = _in.settings;
    auto *line = divider(_content);
    _dividers << line;
    layout->addWidget(line);
    auto *displayLabel = new QLabel(text("显示方式"), _content);
    layout->addWidget(displayLabel);

    auto *segments = new QWidget(_content);
    segments->setObjectName(QStringLiteral("display-mode"));
    auto *segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    _modes = new QButtonGroup(this);
    _modes->setExclusive(true);
    const std::pair<SubtitleMode, const char *> modes[] = {
        {SubtitleMode::bilingual, "双语"}, {SubtitleMode::translated, "译文"}, {SubtitleMode::source, "原文"}};
    int position = 0;
    for (const auto &[mode, label] : modes) {
        auto *button = new QPushButton(text(label), segments);
        button->setCheckable(true);
        button->setFixedHeight(32);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setProperty("vxSegment", position == 0 ? "first" : position == 2 ? "last" : "middle");
        _modes->addButton(button, int(mode));
        segmentRow->addWidget(button);
        ++position;
    }
    connect(_modes, &QButtonGroup::idClicked, this, [this](int id) {
        const auto mode = SubtitleMode(id);
        if (_in.control)
            _in.control(QStringLiteral("display_mode_change"), modeName(mode));
        if (_in.settings)
            _in.settings->setSubtitleMode(mode);
    });
    layout->addWidget(segments);

    _preset = makeSelect(_content);
    _preset->setObjectName(QStringLiteral("preset"));
    connect(_preset, &QComboBox::activated, this, [this](int index) {
        const QString name = _preset->itemData(index).toString();
        for (const auto &[presetName, preset] : _in.presets) {
            if (presetName == name && _in.settings) {
                _in.settings->applyCaptionPreset(preset);
                changed(QStringLiteral("preset"));
                return;
            }
        }
        // "Custom" names no preset: nothing to apply.
        refresh();
    });
    addRow(layout, text("预设"), _preset);

    addSlider(layout, UiText::subtitleSize(), QStringLiteral("size"), 16, 48, QString(),
              [settings](double v) { settings->setCaptionFontSize(int(std::lround(v))); });
    addSlider(layout, text("字幕宽度"), QStringLiteral("width"), 40, 90, QStringLiteral("%"),
              [settings](double v) { settings->setCaptionWidth(int(std::lround(v))); });
    _oneLanguageHint = smallLabel(_content);
    _oneLanguageHint->setText(text("单语时每屏最多 2 行，长句分屏"));
    layout->addWidget(_oneLanguageHint);

    _more = new QToolButton(_content);
    _more->setObjectName(QStringLiteral("more-styles"));
    _more->setText(text("更多样式"));
    _more->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _more->setAutoRaise(true);
    _more->setIconSize(QSize(14, 14));
    connect(_more, &QToolButton::clicked, this, [this] { setExpanded(!_expanded); });
    layout->addWidget(_more, 0, Qt::AlignLeft);

    _moreGroup = new QWidget(_content);
    _moreGroup->setObjectName(QStringLiteral("more-styles-group"));
    auto *more = new QVBoxLayout(_moreGroup);
    more->setContentsMargins(0, 0, 0, 0);
    more->setSpacing(10);
    layout->addWidget(_moreGroup);

    // The stored margin may lie above the slider's end (a dragged caption); the slider stops
    // there while the field shows what is stored.
    addSlider(more, UiText::subtitlePosition(), QStringLiteral("position"), 2, 60, QStringLiteral("%"),
              [settings](double v) { settings->setSubtitleBottom(v / 100); });
    addSlider(more, UiText::sourceSize(), QStringLiteral("source_size"), 55, 100, QStringLiteral("%"),
              [settings](double v) { settings->setCaptionSourceScale(int(std::lround(v))); });
    addSlider(more, text("行间距"), QStringLiteral("line_spacing"), 85, 130, QStringLiteral("%"),
              [settings](double v) { settings->setCaptionLineSpacing(int(std::lround(v))); });

    auto *chips = new QWidget(_content);
    chips->setObjectName(QStringLiteral("text-color"));
    auto *chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(8);
    _colors = new QButtonGroup(this);
    _colors->setExclusive(true);
    for (const auto &[value, label] : {std::pair{"white", "白色"}, std::pair{"yellow", "黄色"}}) {
        auto *chip = new QPushButton(text(label), chips);
        chip->setObjectName(QStringLiteral("chip-") + QLatin1String(value));
        chip->setCheckable(true);
        chip->setFixedHeight(30);
        chip->setProperty("vxChoiceChip", true);
        chip->setIconSize(QSize(12, 12));
        _colors->addButton(chip);
        chipRow->addWidget(chip);
        connect(chip, &QPushButton::clicked, this, [this, value = QString::fromLatin1(value)] {
            if (!_in.settings)
                return;
            _in.settings->setCaptionTextColor(value);
            changed(QStringLiteral("text_color"));
        });
    }
    chipRow->addStretch();
    auto *colorRow = new CaptionSettingRow(text("文字颜色"), chips, nullptr, _content);
    _rows << colorRow;
    more->addWidget(colorRow);

    for (const CaptionEffectRow &effect : kEffects) {
        if (QLatin1String(effect.key) == QLatin1String("boxWidth")) {
            addSlider(more, text("背景"), QStringLiteral("background"), 0, 100, QStringLiteral("%"),
                      [settings](double v) { settings->setCaptionBackground(int(std::lround(v))); });
        }
        const auto range = captionEffect(QString::fromLatin1(effect.key));
        const QString key = QString::fromLatin1(effect.key);
        addSlider(more, text(effect.label), QString::fromLatin1(effect.option), range->minimum, range->maximum,
                  QStringLiteral("%"),
                  [settings, key](double v) { settings->setCaptionEffect(key, int(std::lround(v))); });
    }
}

void DesktopCaptionInspector::buildTiming(QVBoxLayout *layout)
{
    _timing = new QWidget(_content);
    _timing->setObjectName(QStringLiteral("timing"));
    auto *group = new QVBoxLayout(_timing);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(8);
    auto *line = divider(_timing);
    _dividers << line;
    group->addWidget(line);

    auto *rowWidget = new QWidget(_timing);
    _timingRow = new QBoxLayout(QBoxLayout::LeftToRight, rowWidget);
    _timingRow->setContentsMargins(0, 0, 0, 0);
    _timingRow->setSpacing(8);
    auto *label = new QLabel(text("字幕时间"), rowWidget);
    label->setWordWrap(true);
    _timingRow->addWidget(label, 1);
    auto *controls = new QWidget(rowWidget);
    auto *controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(4);
    // U+2212 for the minus: the tooltip reads as a number, not a hyphen.
    _minus = iconButton(controls, QStringLiteral("\u22120.1 s"));
    _minus->setObjectName(QStringLiteral("offset-minus"));
    _offsetField = new DesktopNumberField(0, -10, 10, 0.1, QStringLiteral("s"), text("字幕时间"),
                                          [this](double v) { setOffset(v); }, controls);
    _plus = iconButton(controls, QStringLiteral("+0.1 s"));
    _plus->setObjectName(QStringLiteral("offset-plus"));
    _reset = iconButton(controls, text("重置"));
    _reset->setObjectName(QStringLiteral("offset-reset"));
    connect(_minus, &QToolButton::clicked, this, [this] { setOffset(offset() - 0.1); });
    connect(_plus, &QToolButton::clicked, this, [this] { setOffset(offset() + 0.1); });
    connect(_reset, &QToolButton::clicked, this, [this] { setOffset(0); });
    controlRow->addWidget(_minus, 0, Qt::AlignTop);
    controlRow->addWidget(_offsetField, 0, Qt::AlignTop);
    controlRow->addWidget(_plus, 0, Qt::AlignTop);
    controlRow->addWidget(_reset, 0, Qt::AlignTop);
    _timingRow->addWidget(controls, 0, Qt::AlignLeft);
    group->addWidget(rowWidget);
    auto *hint = smallLabel(_timing);
    hint->setText(text("正值让字幕推后"));
    group->addWidget(hint);
    layout->addWidget(_timing);
}

// A label wraps between words but cannot break one: the shared column grows to the longest word
// of any slider label (a long compound word in some languages), so no label is cut and the
// sliders still start in one line.
void DesktopCaptionInspector::alignSliderLabels()
{
    int column = kSliderLabelColumn;
    for (const auto &[option, row] : _sliders) {
        const QFontMetrics metrics(row->label()->font());
        for (const QString &word : row->label()->text().split(u' ', Qt::SkipEmptyParts))
            column = std::max(column, metrics.horizontalAdvance(word) + 2);
    }
    column = std::min(column, 2 * kSliderLabelColumn);
    for (const auto &[option, row] : _sliders)
        row->setLabelColumn(column);
}

double DesktopCaptionInspector::offset() const
{
    return _in.settings ? _in.settings->captionTimeOffset(_in.offsetKey) : 0;
}

void DesktopCaptionInspector::setOffset(double seconds)
{
    if (!_in.settings || !_in.offsetKey)
        return;
    _in.settings->setCaptionTimeOffset(*_in.offsetKey, seconds);
    changed(QStringLiteral("offset"));
}

void DesktopCaptionInspector::changed(const QString &option)
{
    if (_in.control)
        _in.control(QStringLiteral("caption_setting"), option);
}

void DesktopCaptionInspector::setExpanded(bool expanded)
{
    if (expanded == _expanded)
        return;
    _expanded = expanded;
    refresh();
    if (!expanded)
        _body->verticalScrollBar()->setValue(0);
}

void DesktopCaptionInspector::setInputs(CaptionInspectorInputs inputs)
{
    if (inputs.settings != _in.settings) {
        if (_in.settings)
            disconnect(_in.settings, nullptr, this, nullptr);
        if (inputs.settings)
            connect(inputs.settings, &ChangeNotifier::changed, this, [this] { refresh(); });
    }
    _in = std::move(inputs);
    refreshViews();
    refresh();
}

QAbstractButton *DesktopCaptionInspector::modeButton(SubtitleMode mode) const
{
    return _modes->button(int(mode));
}

QAbstractButton *DesktopCaptionInspector::colorChip(const QString &color) const
{
    return findChild<QAbstractButton *>(QStringLiteral("chip-") + color);
}

CaptionSliderRow *DesktopCaptionInspector::sliderRow(const QString &option) const
{
    const auto it = _sliders.find(option);
    return it == _sliders.end() ? nullptr : it->second;
}

bool DesktopCaptionInspector::stackControls(int available, double textScale)
{
    return available < kStackBelow || 14 * textScale > 18;
}

// The views the host hands in (status line, extras, export controls) are placed, not owned:
// a view that is no longer among the inputs goes back to nobody.
void DesktopCaptionInspector::refreshViews()
{
    const auto keepOnly = [](QVBoxLayout *layout, const QList<QWidget *> &wanted, QWidget *skip) {
        for (int i = layout->count() - 1; i >= 0; --i) {
            QWidget *w = layout->itemAt(i)->widget();
            if (w && w != skip && !wanted.contains(w)) {
                layout->removeWidget(w);
                w->hide();
                w->setParent(nullptr);
            }
        }
    };
    QList<QWidget *> status;
    if (_in.statusLine)
        status << _in.statusLine.data();
    keepOnly(_statusLayout, status, _message);
    if (_in.statusLine && _statusLayout->indexOf(_in.statusLine) < 0)
        _statusLayout->addWidget(_in.statusLine);

    QList<QWidget *> extras;
    for (const auto &extra : _in.extras)
        if (extra)
            extras << extra.data();
    keepOnly(_extrasLayout, extras, nullptr);
    for (QWidget *extra : extras) {
        if (_extrasLayout->indexOf(extra) < 0)
            _extrasLayout->addWidget(extra);
        extra->show();
    }

    QList<QWidget *> footer;
    if (_in.exportControls)
        footer << _in.exportControls.data();
    keepOnly(_footerLayout, footer, nullptr);
    if (_in.exportControls && _footerLayout->indexOf(_in.exportControls) < 0)
        _footerLayout->addWidget(_in.exportControls);
    if (_in.exportControls)
        _in.exportControls->show();
}

void DesktopCaptionInspector::refreshLanguages()
{
    QList<std::pair<QString, QString>> targets;
    bool known = false;
    for (const Language &language : targetLanguages()) {
        const QString code = QString::fromUtf8(language.code);
        targets.append({code, QString::fromUtf8(language.label)});
        known = known || code == _in.targetLanguage;
    }
    if (!known)
        targets.append({_in.targetLanguage, languageLabel(_in.targetLanguage)});
    setEntries(_target, targets, _in.targetLanguage);

    QList<std::pair<QString, QString>> sources{{QString(), text("自动识别")}};
    known = _in.chosenSourceLanguage.isEmpty();
    for (const Language &language : sourceLanguages()) {
        const QString code = QString::fromUtf8(language.code);
        sources.append({code, QString::fromUtf8(language.label)});
        known = known || code == _in.chosenSourceLanguage;
    }
    if (!known)
        sources.append({_in.chosenSourceLanguage, sourceLanguageLabel(_in.chosenSourceLanguage)});
    setEntries(_source, sources, _in.chosenSourceLanguage);
}

void DesktopCaptionInspector::refresh()
{
    if (!_in.settings)
        return;
    AppSettings &settings = *_in.settings;
    const CaptionStyle style = settings.captionStyle();

    {
        const QSignalBlocker block(_switch);
        _switch->setChecked(_in.translating);
    }
    _switch->setEnabled(bool(_in.onTranslate));

    _message->setText(_in.message.value_or(QString()));
    _message->setVisible(_in.message.has_value());
    if (_in.statusLine)
        _in.statusLine->setVisible(!_in.message.has_value());

    refreshLanguages();
    const bool automatic = _in.chosenSourceLanguage.isEmpty();
    _info->setVisible(automatic);
    _autoHint->setVisible(_autoHintShown && automatic);
    _sameHint->setVisible(sameLanguagePair(_in.chosenSourceLanguage, _in.targetLanguage));

    if (_in.sourceLabel) {
        const qsizetype cut = _in.sourceLabel->indexOf(QStringLiteral(" \u00B7 "));
        static_cast<inspector_parts::SourceButton *>(_pickSource)->setShown(cut < 0 ? *_in.sourceLabel : _in.sourceLabel->left(cut));
        _pickSource->setEnabled(true);
        _sourceLine->setText(*_in.sourceLabel);
    } else {
        static_cast<inspector_parts::SourceButton *>(_pickSource)->setShown(UiText::checkingSources());
        _pickSource->setEnabled(false);
        _sourceLine->clear();
    }
    _sourceLine->setVisible(_in.sourceLabel.has_value());

    // Appearance.
    if (QAbstractButton *mode = _modes->button(int(style.mode)); mode && !mode->isChecked())
        mode->setChecked(true);
    const std::optional<QString> matching = matchingCaptionPreset(style, _in.presets);
    QList<std::pair<QString, QString>> presets;
    for (const auto &[name, preset] : _in.presets)
        presets.append({name, presetLabel(name)});
    if (!matching)
        presets.append({QStringLiteral("custom"), text("自定义")});
    setEntries(_preset, presets, matching.value_or(QStringLiteral("custom")));

    sliderRow(QStringLiteral("size"))->setValue(style.fontSize);
    CaptionSliderRow *width = sliderRow(QStringLiteral("width"));
    width->setValue(style.width);
    const QString shownSource = _in.sourceLanguage.value_or(_in.chosenSourceLanguage);
    const bool wide = captionWideFor(style.mode, shownSource, _in.targetLanguage);
    const int chars = captionLineChars(style.fontSize, wide, style.width);
    width->setReadout(vx::tr(wide ? "{0}% · 约 {1} 字/行" : "{0}% · 约 {1} 字符/行", {style.width, chars}));
    _oneLanguageHint->setVisible(style.mode != SubtitleMode::bilingual);

    const ThemeRoles &theme = currentTheme().roles();
    _more->setIcon(chevron(theme.onSurface, _expanded));
    _moreGroup->setVisible(_expanded);
    sliderRow(QStringLiteral("position"))->setValue(settings.subtitleBottom() * 100);
    CaptionSliderRow *sourceSize = sliderRow(QStringLiteral("source_size"));
    sourceSize->setValue(style.sourceScale);
    sourceSize->setVisible(style.mode == SubtitleMode::bilingual);
    sliderRow(QStringLiteral("line_spacing"))->setValue(style.lineSpacing);
    for (QAbstractButton *chip : _colors->buttons()) {
        const bool selected = chip->objectName() == QStringLiteral("chip-") + style.textColor;
        if (chip->isChecked() != selected)
            chip->setChecked(selected);
    }
    sliderRow(QStringLiteral("background"))->setValue(style.background);
    for (const CaptionEffectRow &effect : kEffects) {
        CaptionSliderRow *row = sliderRow(QString::fromLatin1(effect.option));
        const int value = settings.captionEffect(QString::fromLatin1(effect.key));
        row->setValue(value);
        const QString readout = captionRangeText(QString::fromLatin1(effect.key), value);
        row->setReadout(readout == QString::number(value) + u'%' ? std::nullopt : std::optional(readout));
        row->setVisible(captionEffectVisible(style, QString::fromLatin1(effect.key)));
    }

    // Timing.
    _timing->setVisible(_in.offsetKey.has_value());
    const double seconds = offset();
    _offsetField->setValue(seconds);
    _minus->setEnabled(seconds > -10);
    _plus->setEnabled(seconds < 10);
    _reset->setEnabled(seconds != 0);

    updateStacking();
}

void DesktopCaptionInspector::updateStacking()
{
    if (!_timingRow)
        return;
    const int available = _body->viewport()->width() - 2 * kBodyMargin;
    _stacked = stackControls(available, desktopTextScale());
    for (CaptionSettingRow *row : _rows)
        row->setStacked(_stacked);
    for (auto &[option, row] : _sliders)
        row->setStacked(_stacked);
    _timingRow->setDirection(_stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
}

bool DesktopCaptionInspector::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _body->viewport() && event->type() == QEvent::Resize)
        updateStacking();
    return QWidget::eventFilter(watched, event);
}

void DesktopCaptionInspector::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateStacking();
}

void DesktopCaptionInspector::keyPressEvent(QKeyEvent *event)
{
    // Escape reaches here only when nothing inside wanted it (a field with an edit reverts first).
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        if (_in.onClose)
            _in.onClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DesktopCaptionInspector::restyle()
{
    const ThemeRoles &theme = currentTheme().roles();
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, theme.surfaceContainerLow);
    palette.setColor(QPalette::WindowText, theme.onSurface);
    setPalette(palette);
    const auto hex = [](QColor c) { return c.name(QColor::HexArgb); };
    QColor selected = theme.secondaryContainer;
    setStyleSheet(QStringLiteral(
                      "#caption-inspector, #inspector-body { background: %1; }"
                      "QLabel { color: %2; background: transparent; }"
                      "QLabel[vxMuted=\"true\"] { color: %3; }"
                      "QFrame[vxDivider=\"true\"] { background: %4; border: none; }"
                      "QPushButton[vxSegment] { border: 1px solid %5; background: transparent; color: %2;"
                      " padding: 0 6px; border-radius: 0; }"
                      "QPushButton[vxSegment=\"first\"] { border-top-left-radius: 16px; border-bottom-left-radius: 16px; }"
                      "QPushButton[vxSegment=\"last\"] { border-top-right-radius: 16px; border-bottom-right-radius: 16px; }"
                      "QPushButton[vxSegment]:checked { background: %6; color: %7; }"
                      "QPushButton[vxChoiceChip=\"true\"] { border: 1px solid %5; border-radius: 8px; padding: 0 12px;"
                      " background: transparent; color: %2; }"
                      "QPushButton[vxChoiceChip=\"true\"]:checked { background: %6; color: %7; border-color: %6; }"
                      "#pick-source { border: 1px solid %5; border-radius: 8px; background: transparent; }"
                      "#pick-source:disabled { border-color: %4; }"
                      "QToolButton { color: %2; border: none; border-radius: 14px; }"
                      "QToolButton:hover { background: %8; }"
                      "QComboBox { border: 1px solid %5; border-radius: 8px; padding: 0 8px; color: %2; background: %1; }"
                      "QComboBox::drop-down { border: none; width: 24px; }")
                      .arg(hex(theme.surfaceContainerLow), hex(theme.onSurface), hex(theme.onSurfaceVariant),
                           hex(theme.outlineVariant), hex(theme.outline), hex(selected),
                           hex(theme.onSecondaryContainer), hex(theme.surfaceContainerHighest)));

    if (auto *icon = findChild<QLabel *>(QStringLiteral("header-icon"))) {
        QPixmap pixmap(40, 40);
        pixmap.setDevicePixelRatio(2);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paintControlIcon(painter, QRectF(0, 0, 20, 20), ControlIcon::captions, theme.primary);
        painter.end();
        icon->setPixmap(pixmap);
    }
    _close->setIcon(lineIcon(theme.onSurfaceVariant, 16, [](QPainterPath &path, double s) {
        path.moveTo(s * 0.28, s * 0.28);
        path.lineTo(s * 0.72, s * 0.72);
        path.moveTo(s * 0.72, s * 0.28);
        path.lineTo(s * 0.28, s * 0.72);
    }));
    _info->setIcon(paintedIcon(16, [&theme](QPainter &p, const QRectF &box) {
        p.setPen(QPen(theme.onSurfaceVariant, 1.4));
        p.drawEllipse(box.adjusted(1.5, 1.5, -1.5, -1.5));
        p.setPen(QPen(theme.onSurfaceVariant, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8, 7.2), QPointF(8, 11.5));
        p.drawPoint(QPointF(8, 4.8));
    }));
    const auto glyph = [&theme](const QString &shape) {
        return lineIcon(theme.onSurface, 16, [shape](QPainterPath &path, double s) {
            path.moveTo(s * 0.25, s * 0.5);
            path.lineTo(s * 0.75, s * 0.5);
            if (shape == QLatin1String("plus")) {
                path.moveTo(s * 0.5, s * 0.25);
                path.lineTo(s * 0.5, s * 0.75);
            }
        });
    };
    _minus->setIcon(glyph(QStringLiteral("minus")));
    _plus->setIcon(glyph(QStringLiteral("plus")));
    _reset->setIcon(paintedIcon(16, [&theme](QPainter &p, const QRectF &) {
        QPen pen(theme.onSurface, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.drawArc(QRectF(3, 3, 10, 10), 90 * 16, 270 * 16);
        QPainterPath head;
        head.moveTo(8, 0.8);
        head.lineTo(10.2, 3);
        head.lineTo(8, 5.2);
        p.drawPath(head);
    }));
    for (QAbstractButton *chip : _colors->buttons()) {
        const bool yellow = chip->objectName() == QLatin1String("chip-yellow");
        chip->setIcon(dotIcon(yellow ? kYellowDot : QColor(Qt::white), theme.outline));
    }
}

} // namespace vx
