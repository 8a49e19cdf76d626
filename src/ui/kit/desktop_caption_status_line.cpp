/*
 * Shows or hides one row made of a label and a button according to the last call of setStatus.
 * That call stores the error flag and the callback, fills both widgets, and ends in restyle, which
 * turns the flag into the text colour. A theme change runs restyle again by itself, so the flag
 * has to be kept between calls.
 */
#include "src/ui/kit/desktop_caption_status_line.h"

#include "src/ui/kit/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace vx {

DesktopCaptionStatusLine::DesktopCaptionStatusLine(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(8);
    _label = new QLabel(this);
    _label->setWordWrap(true);
    _label->setTextFormat(Qt::PlainText);
    QFont font = _label->font();
    font.setPixelSize(12);
    _label->setFont(font);
    // At most two lines.
    _label->setMaximumHeight(_label->fontMetrics().lineSpacing() * 2);
    _action = new QPushButton(this);
    // The line sits in the player, whose keys (Space, the arrows) must not go to this button.
    _action->setFocusPolicy(Qt::NoFocus);
    _action->setFont(font);
    setButtonRole(_action, "outlined");
    row->addWidget(_label, 1);
    row->addWidget(_action);
    // Connected once for the life of the widget: a click reads the callback current at that
    // moment, so setStatus can swap it without reconnecting. An empty callback is skipped, since
    // calling an empty std::function throws.
    connect(_action, &QPushButton::clicked, this, [this] {
        if (_callback)
            _callback();
    });
    connect(&currentTheme(), &ChangeNotifier::changed, this, &DesktopCaptionStatusLine::restyle);
    // Starts hidden: with neither text nor action label, setStatus calls setVisible(false), and
    // showing the parent later does not bring the row up.
    setStatus(std::nullopt, false, std::nullopt, {});
}

void DesktopCaptionStatusLine::setStatus(const std::optional<QString> &text, bool error,
                                         const std::optional<QString> &actionLabel, std::function<void()> action)
{
    _error = error;
    _callback = std::move(action);
    _label->setText(text.value_or(QString()));
    _action->setText(actionLabel.value_or(QString()));
    _action->setVisible(actionLabel.has_value());
    setVisible(text.has_value() || actionLabel.has_value());
    restyle();
}

void DesktopCaptionStatusLine::restyle()
{
    const ThemeRoles &t = currentTheme().roles();
    QPalette palette = _label->palette();
    palette.setColor(QPalette::WindowText, _error ? t.error : t.onSurface);
    _label->setPalette(palette);
}

} // namespace vx
