// The small number box beside the caption sliders and in the timing row: hands its owner a
// value only when the typed text is a number in range that fits the step, shows an error until
// the text is mended or reverted, and steps the owner's value with the arrow keys. Enter on an
// accepted value ends the edit: a field reached with the keyboard keeps the keys and its ring, one
// clicked into hands them back to whatever holds it.
// Thread contract: UI thread only.
#pragma once

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace vx {

// Qt 6.4 has no desktop text-scale setting; this factor (1.0) stands in for it wherever the
// caption tools size themselves by the text scale, and tests set it.
double desktopTextScale();
void setDesktopTextScale(double scale);

// A decimal number: optional sign, digits with an optional fraction and exponent, white space
// around it. Nothing else: no "NaN", "Infinity", hexadecimal or digit groups.
std::optional<double> parseDecimalNumber(QStringView text);

class DesktopNumberField;

// The box itself: the text centred, the unit painted at its right end inside the frame.
class NumberFieldBox : public QLineEdit {
    Q_OBJECT
public:
    explicit NumberFieldBox(DesktopNumberField *field);
    void setUnit(const QString &unit);
    const QString &unit() const { return _unit; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    DesktopNumberField *_field;
    QString _unit;
};

class DesktopNumberField : public QWidget {
    Q_OBJECT
public:
    DesktopNumberField(double value, double min, double max, double step, QString unit, QString label,
                       std::function<void(double)> onChanged, QWidget *parent = nullptr);

    // The owner's value changed (elsewhere, a slider drag, a clamped write). The text follows
    // only while the box has no focus: what the user is typing is never replaced.
    void setValue(double value);
    double value() const { return _value; }
    double min() const { return _min; }
    double max() const { return _max; }
    double step() const { return _step; }
    const QString &label() const { return _label; }
    // The name the box's tooltip gives (the row's label in the current language).
    void setLabel(const QString &label);

    QString text() const;
    double committed() const { return _committed; }
    bool invalid() const { return _invalid; }
    NumberFieldBox *box() const { return _box; }
    // The range under the box while the text is refused; hidden otherwise.
    QLabel *errorLabel() const { return _error; }

    // A whole number for a step of 1 or more, else exactly one decimal.
    QString format(double x) const;
    // Takes the text: Enter and focus loss. False when the text was refused.
    bool commit();
    // The owner's value back in the box, the error gone.
    void restore();
    // The key handling of the box; true when the key was consumed.
    bool handleKey(QKeyEvent *event);

    // 66 (76 with a fraction) scaled by the text scale, within twice that.
    int boxWidth() const;

private:
    void setText(const QString &text);
    void setInvalid(bool invalid);
    // Gives the focus to the nearest holder that takes a click's focus; none: it stays.
    void handBackFocus();
    void restyle();

    double _value;
    double _min;
    double _max;
    double _step;
    QString _label;
    std::function<void(double)> _onChanged;
    double _committed;
    bool _invalid = false;
    NumberFieldBox *_box;
    QLabel *_error;
};

} // namespace vx
