/*
 * Builds the rows, buttons, drop-downs and painted icons of a settings panel that must work at
 * narrow widths, scaled text and in both reading directions. A slider row keeps a slider and a
 * number field on one setting: user input goes to the setter first and then to the change report,
 * while setValue updates the display without calling back through the slider. Both row types can
 * switch between side by side and stacked, and each recomputes its label sizes when that changes.
 * The custom-painted controls take their colours at paint time and place their parts by reading
 * direction.
 */
#include "src/ui/player/caption_inspector_parts.h"

#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/language_pickers.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/text_fit.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_number_field.h"
#include "src/ui/player/desktop_shortcuts.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSlider>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextBoundaryFinder>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace vx {

namespace inspector_parts {

QFont sized(const QFont &base, int pixels, bool bold)
{
    QFont font = base;
    // The scaled size is rounded and never falls below 9 pixels: 12 at a scale of 1.5 gives 18,
    // and at 0.5 it gives 9 instead of 6.
    font.setPixelSize(std::max(9, int(std::lround(pixels * desktopTextScale()))));
    font.setBold(bold);
    return font;
}

QLabel *smallLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFont(sized(label->font(), 12));
    label->setWordWrap(true);
    label->setProperty("vxMuted", true);
    return label;
}

QIcon paintedIcon(int side, const std::function<void(QPainter &, const QRectF &)> &draw)
{
    // The pixmap has twice the side in pixels and a device pixel ratio of 2, so `draw` works in
    // logical units: for a side of 14 it sees a 14 × 14 box backed by 28 × 28 pixels. The ratio
    // has to be set before the painter opens, or the drawing would fill just a quarter.
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, QRectF(0, 0, side, side));
    return QIcon(pixmap);
}

QIcon lineIcon(const QColor &color, int side, const std::function<void(QPainterPath &, double)> &shape)
{
    return paintedIcon(side, [&](QPainter &p, const QRectF &box) {
        // The line is 1.6 logical units wide whatever the icon's side, since the shape scales its
        // own coordinates and the pen does not.
        QPen pen(color, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        QPainterPath path;
        shape(path, box.width());
        p.drawPath(path);
    });
}

QIcon chevron(const QColor &color, bool down, Qt::LayoutDirection direction)
{
    const bool mirrored = direction == Qt::RightToLeft;
    return lineIcon(color, 14, [down, mirrored](QPainterPath &path, double s) {
        if (down) {
            path.moveTo(s * 0.25, s * 0.38);
            path.lineTo(s * 0.5, s * 0.64);
            path.lineTo(s * 0.75, s * 0.38);
        } else {
            // Towards where the line of reading goes on.
            const auto x = [s, mirrored](double at) { return s * (mirrored ? 1 - at : at); };
            // Mirroring turns a fraction into its complement: the ends move from 0.38 to 0.62 and
            // the tip from 0.64 to 0.36, so the arrow points left.
            path.moveTo(x(0.38), s * 0.25);
            path.lineTo(x(0.64), s * 0.5);
            path.lineTo(x(0.38), s * 0.75);
        }
    });
}

QIcon dotIcon(const QColor &fill, const QColor &ring)
{
    return paintedIcon(12, [&](QPainter &p, const QRectF &box) {
        p.setPen(QPen(ring, 1));
        p.setBrush(fill);
        // The inset of 1 leaves room for the ring's pen, half of which lies outside the ellipse's
        // edge.
        p.drawEllipse(box.adjusted(1, 1, -1, -1));
    });
}

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(40, 22);
    // The track paintEvent draws.
    setFocusShape(this, 10, QMargins(1, 1, 1, 1));
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    const ThemeRoles &theme = currentTheme().roles();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor track = isChecked() ? theme.primary : theme.surfaceContainerHighest;
    QColor knob = isChecked() ? theme.onPrimary : theme.outline;
    if (!isEnabled()) {
        track.setAlphaF(0.38f);
        knob.setAlphaF(0.38f);
    }
    // In the fixed 40 × 22 size the track is 38 × 20 from (1, 1) and the knob is 12 across. That
    // leaves 4 on each side of it: the knob starts at x 23 on the right, or at 5 on the left.
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(isChecked() ? Qt::NoPen : QPen(theme.outline, 1.5));
    p.setBrush(track);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const double d = r.height() - 8;
    // On at the end of the reading direction: the right, or the left right to left.
    const bool atRight = isChecked() != isRightToLeft();
    const double x = atRight ? r.right() - 4 - d : r.left() + 4;
    p.setPen(Qt::NoPen);
    p.setBrush(knob);
    p.drawEllipse(QRectF(x, r.top() + 4, d, d));
}

namespace {

// The room around the source button's text: the arrow stands in the margin where reading ends.
constexpr QMargins kSourceTextMargins(12, 0, 30, 0);
constexpr int kSourceButtonHeight = 32;

} // namespace

SourceButton::SourceButton(QWidget *parent) : QPushButton(parent)
{
    setFixedHeight(kSourceButtonHeight);
    // It reads as a drop-down (the source in use and a chevron): the keys that open one open its
    // sheet.
    setProperty(kDropDownButtonProperty, true);
}

// Besides the painted text, this sets the tooltip and the accessible name, so the full text stays
// available when the painted one is cut. The button's own QPushButton text is left alone, since
// paintEvent draws the stored text itself.
void SourceButton::setShown(const QString &text)
{
    if (text == _shown)
        return;
    _shown = text;
    setToolTip(text);
    setAccessibleName(text);
    update();
}

QRect SourceButton::textRect() const
{
    // The margins are given for left to right, and visualRect swaps them for right to left. At a
    // width of 120 the text gets 78 pixels, starting at x 12, or at x 30 when mirrored.
    return visualRect(this, rect(), rect().marginsRemoved(kSourceTextMargins));
}

QString SourceButton::shownText() const
{
    return fontMetrics().elidedText(_shown, Qt::ElideRight, textRect().width());
}

QSize SourceButton::sizeHint() const
{
    // Both hints are constants independent of the text, so a long source name is elided instead of
    // widening the panel.
    return {120, kSourceButtonHeight};
}

QSize SourceButton::minimumSizeHint() const
{
    return {48, kSourceButtonHeight};
}

void SourceButton::paintEvent(QPaintEvent *event)
{
    // The base class draws the frame and its states first; the text and the arrow then go on top.
    QPushButton::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ink = currentTheme().roles().onSurface;
    if (!isEnabled())
        ink.setAlphaF(0.38f);
    p.setPen(ink);
    p.setFont(font());
    // From where reading starts, whatever script the source's name is in.
    p.drawText(textRect(), Qt::AlignVCenter | Qt::TextSingleLine | startAlignment(this), shownText());
    chevron(ink, true).paint(&p, visualRect(this, rect(), QRect(width() - 24, (height() - 14) / 2, 14, 14)));
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setProperty("vxDivider", true);
    return line;
}

// Entries of a drop-down, replaced only when they differ, so an open list or a kept choice is
// never disturbed by a refresh that changes nothing.
void setEntries(QComboBox *box, const QList<std::pair<QString, QString>> &entries, const QString &value)
{
    bool same = box->count() == entries.size();
    for (int i = 0; same && i < entries.size(); ++i)
        same = box->itemData(i).toString() == entries[i].first && box->itemText(i) == entries[i].second;
    // Signals stay blocked while the list is rebuilt and the index set, so showing a stored value
    // is not taken for a choice by the user.
    const QSignalBlocker block(box);
    if (!same) {
        box->clear();
        for (const auto &[code, label] : entries)
            box->addItem(label, code);
    }
    // findData gives -1 for a value that is not in the list, which leaves the box without a
    // selection.
    box->setCurrentIndex(box->findData(value));
}

SelectBox::SelectBox(QWidget *parent) : QComboBox(parent)
{
    // The open list answers the keys as the language pickers do, and shows where they stand.
    makePickerSelect(this);
}

void SelectBox::paintEvent(QPaintEvent *)
{
    {
        // The box and its text without the style's own arrow: where no style sheet hides that
        // arrow, the box would otherwise show two.
        QStylePainter box(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        option.subControls &= ~QStyle::SC_ComboBoxArrow;
        box.drawComplexControl(QStyle::CC_ComboBox, option);
        box.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
    QPainter painter(this);
    QColor ink = palette().color(QPalette::WindowText);
    if (!isEnabled())
        ink.setAlphaF(0.38f);
    chevron(ink, true).paint(&painter, visualRect(this, rect(), QRect(width() - 22, (height() - 14) / 2, 14, 14)));
}

QComboBox *makeSelect(QWidget *parent)
{
    auto *box = new SelectBox(parent);
    // The width hint comes from the minimum of 4 characters and not from the longest entry, so a
    // long label cannot force the row wide.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(4);
    box->setFixedHeight(32);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return box;
}

QString selectStyleSheet(const ThemeRoles &theme, const QColor &background)
{
    return QStringLiteral("QComboBox { border: 1px solid %1; border-radius: 8px; padding: 0 8px; color: %2;"
                          " background: %3; }"
                          "QComboBox::drop-down { border: none; width: 24px; }")
        .arg(theme.outline.name(QColor::HexArgb), theme.onSurface.name(QColor::HexArgb),
             background.name(QColor::HexArgb));
}

QToolButton *iconButton(QWidget *parent, const QString &tooltip)
{
    auto *button = new QToolButton(parent);
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setFixedSize(28, 28);
    button->setIconSize(QSize(16, 16));
    // A radius of 14 on the 28 × 28 button makes the focus shape a circle.
    setFocusShape(button, 14);
    return button;
}

} // namespace inspector_parts

using namespace inspector_parts;

// --- slider row ---

CaptionSliderRow::CaptionSliderRow(const QString &label, QString option, int min, int max, const QString &unit,
                                   std::function<void(double)> setter, std::function<void(const QString &)> changed,
                                   QWidget *parent)
    : QWidget(parent)
    , _option(std::move(option))
    , _setter(std::move(setter))
    , _changed(std::move(changed))
    , _label(new QLabel(label, this))
    , _slider(new QSlider(Qt::Horizontal, this))
    , _readout(smallLabel(this))
    , _grid(new QGridLayout(this))
    , _column(kSliderLabelColumn)
{
    setObjectName(QStringLiteral("slider-") + _option);
    _label->setWordWrap(true);
    _slider->setRange(min, max);
    _slider->setSingleStep(1);
    // A page step is a tenth of the range in whole numbers, and at least 1: a range of 0 to 100
    // steps by 10, one of 0 to 5 by 1 where the division alone would give 0.
    _slider->setPageStep(std::max(1, (max - min) / 10));
    _slider->setMinimumWidth(60);
    // The field starts at `min` until setValue supplies the stored value. Its callback stores
    // first and reports second, because a report may read the setting back.
    _field = new DesktopNumberField(
        min, min, max, 1, unit, label,
        [this](double value) {
            _setter(value);
            _changed(_option);
        },
        this);
    connect(_slider, &QSlider::valueChanged, this, [this](int value) {
        // Changes made by setValue stop here; they are neither stored nor reported.
        if (_updating)
            return;
        _setter(value);
        // A drag reports once, at its end; a click or a key is a whole change at once.
        if (!_slider->isSliderDown())
            _changed(_option);
    });
    connect(_slider, &QSlider::sliderReleased, this, [this] { _changed(_option); });
    _readout->hide();
    _grid->setContentsMargins(0, 0, 0, 0);
    _grid->setHorizontalSpacing(8);
    _grid->setVerticalSpacing(4);
    place();
}

void CaptionSliderRow::setValue(double value)
{
    // The guard matters most for values outside the slider's range. With a range of 0 to 30 and a
    // stored 37.6, the slider goes to 30 while the field gets 37.6; without the flag the slider's
    // signal would store the clamped 30 over it.
    _updating = true;
    _slider->setValue(std::clamp(int(std::lround(value)), _slider->minimum(), _slider->maximum()));
    _updating = false;
    _field->setValue(value);
}

void CaptionSliderRow::setReadout(const std::optional<QString> &text)
{
    _readout->setText(text.value_or(QString()));
    _readout->setVisible(text.has_value());
}

void CaptionSliderRow::setLabelText(const QString &text)
{
    _label->setText(text);
    _field->setLabel(text);
}

void CaptionSliderRow::setStacked(bool stacked)
{
    if (stacked == _stacked)
        return;
    _stacked = stacked;
    place();
}

void CaptionSliderRow::setLabelColumn(int width)
{
    if (width == _column)
        return;
    // When stacked, the width is just remembered, and place() applies it once the row goes side by
    // side again.
    _column = width;
    if (!_stacked)
        _label->setFixedWidth(_column);
}

void CaptionSliderRow::place()
{
    // removeWidget takes the widgets out of the grid but leaves them children of this row, so they
    // can be added again at new cells.
    for (QWidget *w : {static_cast<QWidget *>(_label), static_cast<QWidget *>(_slider), static_cast<QWidget *>(_field),
                       static_cast<QWidget *>(_readout)})
        _grid->removeWidget(w);
    // A grid keeps its column stretches after its widgets are gone, so those of the previous
    // arrangement are cleared before one column is chosen to grow.
    _grid->setColumnStretch(0, 0);
    _grid->setColumnStretch(1, 0);
    _grid->setColumnStretch(2, 0);
    if (_stacked) {
        // Undoes setFixedWidth from the side-by-side form, which sets both the minimum and the
        // maximum.
        _label->setMinimumWidth(0);
        _label->setMaximumWidth(QWIDGETSIZE_MAX);
        _grid->addWidget(_label, 0, 0, 1, 2);
        _grid->addWidget(_slider, 1, 0);
        _grid->addWidget(_field, 1, 1, Qt::AlignTop);
        _grid->addWidget(_readout, 2, 0, 1, 2);
        _grid->setColumnStretch(0, 1);
    } else {
        _label->setFixedWidth(_column);
        _grid->addWidget(_label, 0, 0, Qt::AlignVCenter);
        _grid->addWidget(_slider, 0, 1);
        _grid->addWidget(_field, 0, 2, Qt::AlignTop);
        _grid->addWidget(_readout, 1, 1, 1, 2);
        _grid->setColumnStretch(1, 1);
    }
}

// --- plain row ---

CaptionSettingRow::CaptionSettingRow(const QString &label, QWidget *control, QWidget *accessory, QWidget *parent)
    : QWidget(parent)
    , _label(new QLabel(label))
    , _labelPart(new QWidget(this))
    , _accessory(accessory)
    , _control(control)
{
    // Installing the layout on the label part makes that part the parent of the label and the
    // accessory when they are added, so they are owned although the label was created without a
    // parent.
    auto *labelLine = new QHBoxLayout(_labelPart);
    labelLine->setContentsMargins(0, 0, 0, 0);
    labelLine->setSpacing(4);
    _label->setWordWrap(true);
    labelLine->addWidget(_label);
    if (accessory) {
        labelLine->addWidget(accessory);
        // The row's control is its first stop, as in every other row: Tab from the row above
        // lands on the drop-down, where Down opens the list. Reached first, the ⓘ's small ring
        // beside the row read as the drop-down's, and Down on it only moved the focus on.
        _labelPart->setProperty(kTabAfterItsLineProperty, true);
    }
    // The stretch takes up the spare width, which keeps the accessory right after the label
    // instead of at the far edge.
    labelLine->addStretch();
    _box = new QBoxLayout(QBoxLayout::LeftToRight, this);
    _box->setContentsMargins(0, 0, 0, 0);
    _box->setSpacing(8);
    _box->addWidget(_labelPart);
    control->setParent(this);
    _box->addWidget(control, 1);
    sizeLabel();
}

void CaptionSettingRow::setStacked(bool stacked)
{
    if (stacked == _stacked)
        return;
    _stacked = stacked;
    _box->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    _box->setSpacing(stacked ? 6 : 8);
    // Turning the box round need not resize the row, so the sizes are recomputed here and not left
    // to resizeEvent.
    sizeLabel();
}

void CaptionSettingRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    sizeLabel();
}

int CaptionSettingRow::labelNeed(int bound) const
{
    // Measured in the font the label is shown in, which the style sheet may still change.
    _label->ensurePolished();
    // The 4 is the spacing of the label line. An accessory 28 wide therefore takes 32 in all.
    const int accessory = _accessory ? 4 + _accessory->sizeHint().width() : 0;
    // The same 2 spare pixels are taken off the bound and added back to the result. With a bound
    // of 120 and 32 for the accessory, the text is measured within 86; a measured 60.3 gives 61 +
    // 2 + 32 = 95.
    return int(std::ceil(labelWidthWithin(_label->text(), QFontMetricsF(_label->font()), bound - accessory - 2))) + 2
        + accessory;
}

void CaptionSettingRow::setLabelText(const QString &text)
{
    _label->setText(text);
    sizeLabel();
}

void CaptionSettingRow::setLabelColumn(int width)
{
    if (width == _column)
        return;
    _column = width;
    sizeLabel();
}

void CaptionSettingRow::sizeLabel()
{
    int part = width();
    if (_stacked) {
        _labelPart->setMinimumWidth(0);
        _labelPart->setMaximumWidth(QWIDGETSIZE_MAX);
    } else {
        // The 8 is the box's spacing. A row 308 wide gives its label part 100, or 120 if the
        // column asks for 120. The 0 keeps the width valid while the row is narrower than its
        // spacing.
        part = std::max({0, (width() - 8) / 3, _column});
        _labelPart->setFixedWidth(part);
    }
    // The label hugs its text for the accessory after it, on one line where the part has room
    // for that, and is never narrower than its longest word.
    const int accessory = _accessory ? 4 + _accessory->sizeHint().width() : 0;
    const int label
        = int(std::ceil(labelWidthWithin(_label->text(), QFontMetricsF(_label->font()), part - accessory - 2))) + 2;
    // The minimum is capped by what the accessory leaves free, so the label cannot push it out of
    // the part: with a part of 100 and 32 for the accessory it is at most 68.
    _label->setMinimumWidth(std::max(0, std::min(label, part - accessory)));
}

} // namespace vx
