#include "src/ui/player/desktop_number_field.h"

#include "base/ecma_text.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

double gTextScale = 1.0;

// The en dash between the two bounds.
constexpr QChar kRangeDash(u'\u2013');

// A real number as the plain form writes it: "16.0", "-10.0", "0.1".
QString plainReal(double x)
{
    if (std::isfinite(x) && x == std::floor(x) && std::abs(x) < 1e15)
        return QString::number(x, 'f', 1);
    return QString::number(x, 'g', QLocale::FloatingPointShortest);
}

} // namespace

double desktopTextScale()
{
    return gTextScale;
}

void setDesktopTextScale(double scale)
{
    gTextScale = scale > 0 ? scale : 1.0;
}

std::optional<double> parseDecimalNumber(QStringView text)
{
    static const QRegularExpression grammar(
        QStringLiteral("^[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
    const QString core = ecma::trimmed(text).toString();
    if (!grammar.match(core).hasMatch())
        return std::nullopt;
    bool ok = false;
    // toDouble reads in the C locale whatever the user's locale is; the grammar already refused
    // everything it would take beyond plain decimals.
    const double value = core.toDouble(&ok);
    if (!ok && !std::isinf(value))
        return std::nullopt;
    return value;
}

// --- the box ---

NumberFieldBox::NumberFieldBox(DesktopNumberField *field) : QLineEdit(field), _field(field)
{
    setAlignment(Qt::AlignCenter);
    setInputMethodHints(Qt::ImhFormattedNumbersOnly | Qt::ImhPreferNumbers);
    // The ring follows the box's corners, over its own focus border.
    setFocusShape(this, 6);
    // A number and its unit read left to right in every language; the room kept for the unit and
    // the unit itself then stay on the same side.
    setLayoutDirection(Qt::LeftToRight);
}

void NumberFieldBox::setUnit(const QString &unit)
{
    _unit = unit;
    const int reserve = unit.isEmpty() ? 0 : fontMetrics().horizontalAdvance(unit) + 4;
    setTextMargins(reserve ? 2 : 0, 0, reserve, 0);
    update();
}

void NumberFieldBox::keyPressEvent(QKeyEvent *event)
{
    if (_field->handleKey(event))
        return;
    if (event->key() == Qt::Key_Escape) {
        // Nothing is being edited: the key belongs to whoever holds the field.
        event->ignore();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void NumberFieldBox::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    _field->commit();
}

void NumberFieldBox::paintEvent(QPaintEvent *event)
{
    QLineEdit::paintEvent(event);
    if (_unit.isEmpty())
        return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.setFont(font());
    const QRect area = rect().adjusted(0, 0, -6, 0);
    // A painter takes the application's direction, not the box's: without the absolute side the
    // unit would stand left of the number in a right-to-left interface, out of the room kept for it.
    painter.drawText(area, Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter, _unit);
}

// --- the field ---

DesktopNumberField::DesktopNumberField(double value, double min, double max, double step, QString unit, QString label,
                                       std::function<void(double)> onChanged, QWidget *parent)
    : QWidget(parent)
    , _value(value)
    , _min(min)
    , _max(max)
    , _step(step)
    , _label(std::move(label))
    , _onChanged(std::move(onChanged))
    , _committed(value)
    , _box(new NumberFieldBox(this))
    , _error(new QLabel(this))
{
    // Two fields with different labels never share anything, also not their identity.
    setObjectName(QStringLiteral("number-") + _label);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(_box);
    layout->addWidget(_error);
    QFont small = font();
    small.setPixelSize(std::max(10, int(std::lround(13 * desktopTextScale()))));
    _box->setFont(small);
    _error->setFont(small);
    _error->setAlignment(Qt::AlignCenter);
    _error->setText(format(_min) + kRangeDash + format(_max));
    _error->hide();
    _box->setUnit(unit);
    _box->setFixedWidth(boxWidth());
    _box->setFixedHeight(28);
    setFixedWidth(boxWidth());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _box->setText(format(value));
    connect(_box, &QLineEdit::returnPressed, this, [this] {
        // A value taken ends the edit. Reached with the keyboard, the field keeps the keys and its
        // ring: the user goes on from here, not from the player many Tabs away. Clicked into, the
        // keys go back to whatever holds the field, as a click beside it would do (the player's
        // keys work again). A refused text stays to be mended.
        if (commit() && !focusRingShown(_box))
            handBackFocus();
    });
    connect(&currentTheme(), &ThemeNotifier::changed, this, [this] { restyle(); });
    restyle();
}

int DesktopNumberField::boxWidth() const
{
    const int base = _step >= 1 ? 66 : 76;
    return std::clamp(int(std::lround(base * desktopTextScale())), base, base * 2);
}

QString DesktopNumberField::text() const
{
    return _box->text();
}

QString DesktopNumberField::format(double x) const
{
    if (_step >= 1)
        return QString::number(std::llround(x));
    QString text = QString::number(x, 'f', 1);
    if (text == QLatin1String("-0.0"))
        text = QStringLiteral("0.0");
    return text;
}

void DesktopNumberField::setValue(double value)
{
    if (value == _value)
        return;
    _value = value;
    _committed = value;
    if (!_box->hasFocus()) {
        setText(format(value));
        setInvalid(false);
    }
}

bool DesktopNumberField::commit()
{
    if (!_invalid && text() == format(_committed))
        return true;
    const std::optional<double> number = parseDecimalNumber(text());
    const bool accepted = number && std::isfinite(*number) && *number >= _min && *number <= _max
        && (_step < 1 || *number == std::floor(*number));
    if (!accepted) {
        // The text stays as typed, to be mended or reverted with Escape.
        setInvalid(true);
        return false;
    }
    const double value = double(std::llround(*number / _step)) * _step;
    _committed = value;
    setText(format(value));
    setInvalid(false);
    if (_onChanged)
        _onChanged(value);
    return true;
}

void DesktopNumberField::restore()
{
    setText(format(_value));
    setInvalid(false);
}

bool DesktopNumberField::handleKey(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        if (!_invalid && text() == format(_value))
            return false;
        restore();
        event->accept();
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down: {
        event->accept();
        if (_value < _min || _value > _max)
            return true;
        const double next = std::clamp(event->key() == Qt::Key_Up ? _value + _step : _value - _step, _min, _max);
        _committed = next;
        setText(format(next));
        setInvalid(false);
        if (_onChanged)
            _onChanged(next);
        return true;
    }
    default:
        return false;
    }
}

void DesktopNumberField::handBackFocus()
{
    for (QWidget *holder = parentWidget(); holder; holder = holder->parentWidget()) {
        if (holder->isEnabled() && (holder->focusPolicy() & Qt::ClickFocus)) {
            holder->setFocus(Qt::OtherFocusReason);
            return;
        }
        if (holder->isWindow())
            return;
    }
}

void DesktopNumberField::setText(const QString &text)
{
    if (_box->text() != text)
        _box->setText(text);
}

void DesktopNumberField::setLabel(const QString &label)
{
    _label = label;
    if (!_invalid)
        _box->setToolTip(_label);
}

void DesktopNumberField::setInvalid(bool invalid)
{
    if (_invalid == invalid)
        return;
    _invalid = invalid;
    restyle();
}

void DesktopNumberField::restyle()
{
    const ThemeRoles &theme = currentTheme().roles();
    const QColor border = _invalid ? theme.error : theme.outlineVariant;
    _box->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 0 2px;"
                                       " background: %2; color: %3; }"
                                       "QLineEdit:focus { border: %4px solid %5; }")
                            .arg(border.name(QColor::HexArgb), theme.surfaceContainerHighest.name(QColor::HexArgb),
                                 theme.onSurface.name(QColor::HexArgb))
                            .arg(_invalid ? 1 : 2)
                            .arg((_invalid ? theme.error : theme.primary).name(QColor::HexArgb)));
    // A rule of its own: the panel's style sheet gives every label one colour, and a style sheet
    // wins over a palette.
    _error->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(theme.error.name(QColor::HexArgb)));
    _error->setVisible(_invalid);
    _box->setToolTip(_invalid ? plainReal(_min) + kRangeDash + plainReal(_max) : _label);
}

} // namespace vx
