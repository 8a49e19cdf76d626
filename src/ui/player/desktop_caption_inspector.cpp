/*
 * Builds the caption settings panel and keeps it in step with the host: a header with the
 * translation switch, a scrolling body of setting rows, and a footer for the host's export
 * controls. The host's state and callbacks sit in _in; user actions go out through those
 * callbacks, and refresh copies _in back into the widgets when inputs, settings or language
 * change. The constructor must build header and body before it calls refreshViews, refresh and
 * restyle, which use the widgets made there. Text and width both affect the layout, so a full
 * refresh ends in updateStacking, which resizes also call.
 */
#include "src/ui/player/desktop_caption_inspector.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/store/languages.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/text_fit.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/caption_appearance_group.h"
#include "src/ui/player/caption_inspector_parts.h"
#include "src/ui/player/caption_timing_group.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/desktop_number_field.h"
#include "src/ui/player/desktop_shortcuts.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace vx {

namespace {

using namespace inspector_parts;

constexpr int kStackBelow = 300;
// Also subtracted in updateStacking to find the width left for the rows, so the body's side
// margins must keep using it.
constexpr int kBodyMargin = 14;

// Names the namespace's tr in full: inside a QObject class a bare tr() would resolve to the
// class's own static function.
QString text(const char *key)
{
    return vx::tr(key);
}

} // namespace

DesktopCaptionInspector::DesktopCaptionInspector(CaptionInspectorInputs inputs, QWidget *parent)
    : QWidget(parent), _in(std::move(inputs))
{
    // The player's shortcut filter leaves alone every key typed in here.
    setProperty(kCaptionInspectorProperty, true);
    setObjectName(QStringLiteral("caption-inspector"));
    setFocusPolicy(Qt::TabFocus);
    setAutoFillBackground(true);
    setFont(sized(font(), 13));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildHeader(column);
    _body = new QScrollArea(this);
    // The content takes the viewport's width and has no sideways scroll bar, which is why
    // updateStacking has to make the rows fit.
    _body->setWidgetResizable(true);
    _body->setFrameShape(QFrame::NoFrame);
    _body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The viewport can narrow when the vertical scroll bar appears, without any resize of the
    // panel itself, so it is watched separately.
    _body->viewport()->installEventFilter(this);
    column->addWidget(_body, 1);
    buildBody();
    column->addWidget(divider(this));
    _footer = new QWidget(this);
    _footer->setObjectName(QStringLiteral("inspector-footer"));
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
    mirrorMargins(header, row, QMargins(kBodyMargin, 10, 8, 10));
    row->setSpacing(8);
    auto *icon = new QLabel(header);
    icon->setObjectName(QStringLiteral("header-icon"));
    icon->setFixedSize(20, 20);
    auto *title = new QLabel(header);
    title->setObjectName(QStringLiteral("header-title"));
    title->setFont(sized(font(), 15, true));
    followLanguage(title, [title] { title->setText(text("AI 字幕")); });
    _switch = new ToggleSwitch(header);
    _switch->setObjectName(QStringLiteral("translate-switch"));
    // setChecked does not emit clicked, so putting the switch back here does not call the host
    // again.
    connect(_switch, &QAbstractButton::clicked, this, [this](bool on) {
        if (_in.onTranslate)
            _in.onTranslate(on);
        // The switch shows what the host says, not what was clicked.
        _switch->setChecked(_in.translating);
    });
    _close = iconButton(header, QString());
    _close->setObjectName(QStringLiteral("close"));
    followLanguage(_close, [close = _close] { close->setToolTip(text("关闭")); });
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
    column->addWidget(divider(this));
}

// The name is a function, not a string, so that the label can be fetched again in a new language.
// The row is a child of _content, which must exist by now, and joins _rows, through which
// updateStacking later sets its label column and stacking.
CaptionSettingRow *DesktopCaptionInspector::addRow(QVBoxLayout *layout, std::function<QString()> name, QWidget *control,
                                                   QWidget *accessory)
{
    auto *row = new CaptionSettingRow(QString(), control, accessory, _content);
    followLanguage(row, [row, name = std::move(name)] { row->setLabelText(name()); });
    _rows << row;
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
    // activated fires for the user's choices only, so refilling the list in refreshLanguages does
    // not report a language back to the host. The item's data is the language code, not the label
    // on show.
    connect(_target, &QComboBox::activated, this, [this](int index) {
        if (_in.onTargetLanguage)
            _in.onTargetLanguage(_target->itemData(index).toString());
    });
    addRow(layout, &UiText::subtitleLanguage, _target);

    _source = makeSelect(_content);
    _source->setObjectName(QStringLiteral("source-language"));
    connect(_source, &QComboBox::activated, this, [this](int index) {
        if (_in.onSourceLanguage)
            _in.onSourceLanguage(_source->itemData(index).toString());
    });
    _info = iconButton(_content, QString());
    followLanguage(_info, [info = _info] { info->setToolTip(UiText::autoDetectHint()); });
    _info->setObjectName(QStringLiteral("auto-detect-info"));
    _info->setFixedSize(22, 22);
    _info->setIconSize(QSize(16, 16));
    // Only the wish is flipped here; refresh shows the hint when automatic detection is chosen as
    // well, so the wish outlasts a spell with a fixed language.
    connect(_info, &QToolButton::clicked, this, [this] {
        _autoHintShown = !_autoHintShown;
        refresh();
    });
    addRow(layout, &UiText::sourceLanguage, _source, _info);

    _autoHint = smallLabel(_content);
    followLanguage(_autoHint, [hint = _autoHint] { hint->setText(UiText::autoDetectHint()); });
    layout->addWidget(_autoHint);
    _sameHint = smallLabel(_content);
    followLanguage(_sameHint, [hint = _sameHint] { hint->setText(UiText::sameLanguageHint()); });
    layout->addWidget(_sameHint);

    _pickSource = new SourceButton(_content);
    _pickSource->setObjectName(QStringLiteral("pick-source"));
    connect(_pickSource, &QPushButton::clicked, this, [this] {
        if (_in.onPickSource)
            _in.onPickSource();
    });
    addRow(layout, &UiText::translationSource, _pickSource);
    _sourceLine = smallLabel(_content);
    layout->addWidget(_sourceLine);

    const auto changedOption = [this](const QString &option) { changed(option); };
    _appearance = new CaptionAppearanceGroup(_in, changedOption, _content);
    // The group only reports the click. _expanded is held here and handed back to the group
    // through refresh, so the two agree.
    connect(_appearance, &CaptionAppearanceGroup::moreClicked, this, [this] { setExpanded(!_expanded); });
    connect(_appearance, &CaptionAppearanceGroup::refreshWanted, this, [this] { refresh(); });
    layout->addWidget(_appearance);
    _timing = new CaptionTimingGroup(_in, changedOption, _content);
    layout->addWidget(_timing);

    _extrasLayout = new QVBoxLayout;
    _extrasLayout->setContentsMargins(0, 0, 0, 0);
    _extrasLayout->setSpacing(10);
    layout->addLayout(_extrasLayout);
    layout->addStretch();
    _body->setWidget(_content);
}

// Tells the host which option was changed, not its new value. Without a control callback nothing
// is sent.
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
    // Closing shortens the content, so the view goes back to the top instead of staying at an
    // offset chosen for the longer one.
    if (!expanded)
        _body->verticalScrollBar()->setValue(0);
}

void DesktopCaptionInspector::setInputs(CaptionInspectorInputs inputs)
{
    // The connection is remade only for a different settings object; connecting on each call would
    // run refresh several times per change. The comparison must come before the move below, which
    // replaces the old pointer.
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
    return _appearance->modeButton(mode);
}

QAbstractButton *DesktopCaptionInspector::colorChip(const QString &color) const
{
    return _appearance->colorChip(color);
}

CaptionSliderRow *DesktopCaptionInspector::sliderRow(const QString &option) const
{
    return _appearance->sliderRow(option);
}

QComboBox *DesktopCaptionInspector::presetSelect() const
{
    return _appearance->presetSelect();
}

QAbstractButton *DesktopCaptionInspector::moreStylesButton() const
{
    return _appearance->moreStylesButton();
}

QLabel *DesktopCaptionInspector::oneLanguageHint() const
{
    return _appearance->oneLanguageHint();
}

// The panel's own rows come first, then the appearance group's. The timing group's are not
// included; updateStacking passes the stacked state to that group directly.
QList<CaptionSettingRow *> DesktopCaptionInspector::rows() const
{
    return _rows + _appearance->rows();
}

QWidget *DesktopCaptionInspector::timingGroup() const
{
    return _timing;
}

DesktopNumberField *DesktopCaptionInspector::offsetField() const
{
    return _timing->offsetField();
}

QAbstractButton *DesktopCaptionInspector::offsetMinus() const
{
    return _timing->offsetMinus();
}

QAbstractButton *DesktopCaptionInspector::offsetPlus() const
{
    return _timing->offsetPlus();
}

QAbstractButton *DesktopCaptionInspector::offsetReset() const
{
    return _timing->offsetReset();
}

// Stacks when the rows have less than 300 pixels or when 14 times the text scale exceeds 18: a
// scale of 1.25 gives 17.5 and stays side by side, 1.3 gives 18.2 and stacks.
bool DesktopCaptionInspector::stackControls(int available, double textScale)
{
    return available < kStackBelow || 14 * textScale > 18;
}

// The views the host hands in (status line, extras, export controls) are placed, not owned:
// a view that is no longer among the inputs goes back to nobody.
void DesktopCaptionInspector::refreshViews()
{
    const auto keepOnly = [](QVBoxLayout *layout, const QList<QWidget *> &wanted, QWidget *skip) {
        // Walks backwards because removing an item shifts the ones after it. A dropped view is
        // hidden and left without a parent, so the panel will not delete it. skip protects
        // _message, which shares the status layout but belongs to the panel.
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
    // Added only when not yet placed, so repeated calls leave it where it is. Its visibility is
    // left to refresh, since a message may take its place.
    if (_in.statusLine && _statusLayout->indexOf(_in.statusLine) < 0)
        _statusLayout->addWidget(_in.statusLine);

    QList<QWidget *> extras;
    for (const auto &extra : _in.extras)
        if (extra)
            extras << extra.data();
    keepOnly(_extrasLayout, extras, nullptr);
    // Extras already placed keep their position and new ones go to the end. show() is needed
    // because a view dropped earlier was hidden on its way out.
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
    // A click anywhere in the panel, the views just placed included, leaves the keys with the
    // player; Tab still walks through every control.
    focusControlsByTabOnly(this);
}

void DesktopCaptionInspector::refreshLanguages()
{
    QList<std::pair<QString, QString>> targets;
    // Tracks whether the current language is among the listed ones. If it is not, it gets an entry
    // of its own at the end, so the select can still show what is in force.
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
    // Before the settings are known too: a group left to show by default while the flag says
    // closed would swallow the next click on "more styles".
    _appearance->showExpanded(_expanded);
    // Without settings the rest stays as it was, including the layout.
    if (!_in.settings)
        return;
    {
        // Holds back the switch's signals while it is set from the host's state, so the update
        // does not look like a user's change.
        const QSignalBlocker block(_switch);
        _switch->setChecked(_in.translating);
    }
    _switch->setEnabled(bool(_in.onTranslate));

    // A message and the status line exclude each other: the line shows only while there is no
    // message.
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
        // The button shows the part before the first separator and the line below it the full
        // label: "English · file" gives "English" on the button. A label without the separator is
        // shown whole.
        const qsizetype cut = _in.sourceLabel->indexOf(QStringLiteral(" \u00B7 "));
        static_cast<inspector_parts::SourceButton *>(_pickSource)
            ->setShown(cut < 0 ? *_in.sourceLabel : _in.sourceLabel->left(cut));
        _pickSource->setEnabled(bool(_in.onPickSource));
        _sourceLine->setText(*_in.sourceLabel);
    } else {
        static_cast<inspector_parts::SourceButton *>(_pickSource)->setShown(UiText::checkingSources());
        _pickSource->setEnabled(false);
        _sourceLine->clear();
    }
    _sourceLine->setVisible(_in.sourceLabel.has_value());

    _appearance->refresh(_expanded);
    _timing->refresh();
    updateStacking();
}

void DesktopCaptionInspector::updateStacking()
{
    // A resize can arrive while the constructor is still building, before the timing group exists;
    // there is nothing to lay out until then.
    if (!_timing)
        return;
    const int available = _body->viewport()->width() - 2 * kBodyMargin;
    // One label column for every row: a label that fits in half the width stands on one line (a
    // label without spaces may otherwise break between any two characters), and a long compound
    // word is never cut. When a word needs more than half, the labels go above their controls.
    const int bound = (available - 8) / 2;
    // With a viewport 360 wide, 332 are available and the bound is 162: a widest need of 150
    // becomes the column of these rows, while 170 puts the labels above their controls.
    int column = 0;
    for (CaptionSettingRow *row : rows())
        column = std::max(column, row->labelNeed(bound));
    const int sliderColumn = _appearance->sliderLabelNeed(bound);
    // Any of three causes stacks the whole panel: little width, large text, or a label in either
    // column that needs more than half.
    _stacked = stackControls(available, desktopTextScale()) || std::max(column, sliderColumn) > bound;
    for (CaptionSettingRow *row : rows())
        row->setLabelColumn(column);
    for (CaptionSettingRow *row : _rows)
        row->setStacked(_stacked);
    _appearance->setStacked(_stacked, sliderColumn);
    _timing->setStacked(_stacked);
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

// The queued calls run once control is back in the event loop, and Qt drops them if the panel is
// destroyed first.
void DesktopCaptionInspector::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The labels name themselves as the event passes on to them, after this; the texts made on
    // refresh (entries, readouts) and the label column follow once they have.
    if (event->type() == QEvent::LanguageChange)
        QMetaObject::invokeMethod(this, &DesktopCaptionInspector::refresh, Qt::QueuedConnection);
    // The arrow of "More styles" points on in the new direction.
    if (event->type() == QEvent::LayoutDirectionChange)
        QMetaObject::invokeMethod(this, &DesktopCaptionInspector::refresh, Qt::QueuedConnection);
}

void DesktopCaptionInspector::keyPressEvent(QKeyEvent *event)
{
    // Escape reaches here only when nothing inside wanted it (a field with an edit reverts first).
    if (event->key() == Qt::Key_Escape) {
        // Accepted even when the host gave no onClose, so Escape does not travel on to the parent
        // widget.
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
    // Writes the alpha too, as #AARRGGBB, so translucent theme colours survive in the style sheet.
    const auto hex = [](QColor c) { return c.name(QColor::HexArgb); };
    QColor selected = theme.secondaryContainer;
    // %1 to %8 are filled in the order of the arg list, so a new colour belongs at the end of it
    // with the next number. The selectStyleSheet text is joined on after arg has run, so nothing
    // in it is taken for a placeholder. The selectors in square brackets match dynamic properties,
    // whose names and values must agree with those set on the widgets.
    setStyleSheet(
        QStringLiteral(
            "#caption-inspector, #inspector-header, #inspector-body, #inspector-footer { background: %1; }"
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
            "QToolButton:hover { background: %8; }")
            .arg(hex(theme.surfaceContainerLow), hex(theme.onSurface), hex(theme.onSurfaceVariant),
                 hex(theme.outlineVariant), hex(theme.outline), hex(selected), hex(theme.onSecondaryContainer),
                 hex(theme.surfaceContainerHighest))
        + selectStyleSheet(theme, theme.surfaceContainerLow));

    if (auto *icon = findChild<QLabel *>(QStringLiteral("header-icon"))) {
        // 40 pixels at a ratio of 2 make 20 logical units, the label's fixed size; the painter's
        // box below is in those units. A new pixmap has undefined content, so it is cleared before
        // drawing.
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
    // Unlike the cross, the stem and dot use fixed coordinates that suit a box of 16, with x = 8
    // as its middle; another icon size would need new numbers. The round cap is what turns the
    // single point into a dot.
    _info->setIcon(paintedIcon(16, [&theme](QPainter &p, const QRectF &box) {
        p.setPen(QPen(theme.onSurfaceVariant, 1.4));
        p.drawEllipse(box.adjusted(1.5, 1.5, -1.5, -1.5));
        p.setPen(QPen(theme.onSurfaceVariant, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8, 7.2), QPointF(8, 11.5));
        p.drawPoint(QPointF(8, 4.8));
    }));
    _appearance->restyle();
    _timing->restyle();
}

} // namespace vx
