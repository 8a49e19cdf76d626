// The pieces the caption inspector is built of: a slider row (label, slider, number field,
// readout), a plain row (label, control) that stacks when narrow, the header switch, the source
// button, and the painted icons and small helpers they share.
// Thread contract: UI thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QFontMetrics>
#include <QIcon>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

class QBoxLayout;
class QFrame;
class QGridLayout;
class QLabel;
class QPainter;
class QPainterPath;
class QSlider;
class QToolButton;

namespace vx {

class DesktopNumberField;
struct ThemeRoles;

// The label column of slider rows standing beside their sliders.
inline constexpr int kSliderLabelColumn = 76;

// A slider with its label, number field and optional readout line.
class CaptionSliderRow : public QWidget {
    Q_OBJECT
public:
    // `setter` gets every value the slider or the field hands over; `changed` is told once per
    // change (at the end of a drag).
    CaptionSliderRow(const QString &label, QString option, int min, int max, const QString &unit,
                     std::function<void(double)> setter, std::function<void(const QString &)> changed,
                     QWidget *parent = nullptr);

    // The stored value: the field shows it as is, the slider clamped into its range.
    void setValue(double value);
    void setReadout(const std::optional<QString> &text);
    void setStacked(bool stacked);
    // The width of the label column side by side (76 unless some label needs more to stand on
    // one line, or a word of it does).
    void setLabelColumn(int width);
    // The label (and the number field's name) in the current language.
    void setLabelText(const QString &text);

    const QString &option() const { return _option; }
    QLabel *label() const { return _label; }
    QSlider *slider() const { return _slider; }
    DesktopNumberField *field() const { return _field; }
    QLabel *readout() const { return _readout; }
    bool stacked() const { return _stacked; }

private:
    void place();

    QString _option;
    std::function<void(double)> _setter;
    std::function<void(const QString &)> _changed;
    QLabel *_label;
    QSlider *_slider;
    DesktopNumberField *_field;
    QLabel *_readout;
    QGridLayout *_grid;
    bool _stacked = false;
    bool _updating = false;
    int _column;
};

// A label (with an optional accessory after it) and a control: side by side, the label taking a
// third of the width, or stacked, each on its own line.
class CaptionSettingRow : public QWidget {
    Q_OBJECT
public:
    CaptionSettingRow(const QString &label, QWidget *control, QWidget *accessory = nullptr, QWidget *parent = nullptr);
    void setStacked(bool stacked);
    bool stacked() const { return _stacked; }
    QLabel *label() const { return _label; }
    QWidget *labelPart() const { return _labelPart; }
    QWidget *control() const { return _control; }
    // The label part side by side, the accessory included: the whole label on one line when that
    // fits within `bound`, else `bound`, and never so narrow that a word of the label (a long
    // compound word in some languages) is cut.
    int labelNeed(int bound) const;
    void setLabelText(const QString &text);
    // Side by side the label part takes a third of the row, or this much when that is more.
    void setLabelColumn(int width);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void sizeLabel();

    QLabel *_label;
    QWidget *_labelPart;
    QWidget *_accessory;
    QWidget *_control;
    QBoxLayout *_box;
    bool _stacked = false;
    int _column = 0;
};

namespace inspector_parts {

// The base font at `pixels` scaled by the desktop text scale.
QFont sized(const QFont &base, int pixels, bool bold = false);
// Small, muted, wrapping.
QLabel *smallLabel(QWidget *parent);
QFrame *divider(QWidget *parent);
QComboBox *makeSelect(QWidget *parent);
// The outlined, rounded look of a drop-down over `background`: the panel's and the settings' alike.
QString selectStyleSheet(const ThemeRoles &theme, const QColor &background);
QToolButton *iconButton(QWidget *parent, const QString &tooltip);
// Entries (value, label) of a drop-down, replaced only when they differ, so a refresh that
// changes nothing never disturbs the box.
void setEntries(QComboBox *box, const QList<std::pair<QString, QString>> &entries, const QString &value);

// Icons drawn with the painter, so the look does not depend on an icon theme.
QIcon paintedIcon(int side, const std::function<void(QPainter &, const QRectF &)> &draw);
QIcon lineIcon(const QColor &color, int side, const std::function<void(QPainterPath &, double)> &shape);
// Pointing down, or along the reading direction of `direction` (right, or left right to left).
QIcon chevron(const QColor &color, bool down, Qt::LayoutDirection direction = Qt::LeftToRight);
QIcon dotIcon(const QColor &fill, const QColor &ring);

// A drop-down that draws its own arrow, so a style sheet giving it a frame keeps the arrow.
class SelectBox : public QComboBox {
public:
    explicit SelectBox(QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The on/off switch of the header.
class ToggleSwitch : public QAbstractButton {
public:
    explicit ToggleSwitch(QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The outlined button that opens the source picker: 32 high, the label's first part on one line,
// cut with an ellipsis, and a drop-down arrow. The whole label stands beneath it in the panel.
class SourceButton : public QPushButton {
public:
    explicit SourceButton(QWidget *parent);
    void setShown(const QString &text);
    const QString &shown() const { return _shown; }
    // The text as painted at the present width: whole, or cut with an ellipsis.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect textRect() const;

    QString _shown;
};

} // namespace inspector_parts

} // namespace vx
