#include "src/ui/player/caption_timing_group.h"

#include "src/i18n/tr.h"
#include "src/store/app_settings.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/caption_inspector_parts.h"
#include "src/ui/player/desktop_caption_inspector.h"
#include "src/ui/player/desktop_number_field.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <utility>

namespace vx {

using namespace inspector_parts;

CaptionTimingGroup::CaptionTimingGroup(const CaptionInspectorInputs &inputs,
                                       std::function<void(const QString &)> changed, QWidget *parent)
    : QWidget(parent), _in(inputs), _changed(std::move(changed))
{
    setObjectName(QStringLiteral("timing"));
    auto *group = new QVBoxLayout(this);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(8);
    group->addWidget(divider(this));

    auto *rowWidget = new QWidget(this);
    _row = new QBoxLayout(QBoxLayout::LeftToRight, rowWidget);
    _row->setContentsMargins(0, 0, 0, 0);
    _row->setSpacing(8);
    auto *label = new QLabel(rowWidget);
    label->setWordWrap(true);
    _row->addWidget(label, 1);
    auto *controls = new QWidget(rowWidget);
    auto *controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(4);
    // U+2212 for the minus: the tooltip reads as a number, not a hyphen.
    _minus = iconButton(controls, QStringLiteral("\u22120.1 s"));
    _minus->setObjectName(QStringLiteral("offset-minus"));
    _field = new DesktopNumberField(
        0, -10, 10, 0.1, QStringLiteral("s"), vx::tr("字幕时间"), [this](double v) { setOffset(v); }, controls);
    _plus = iconButton(controls, QStringLiteral("+0.1 s"));
    _plus->setObjectName(QStringLiteral("offset-plus"));
    _reset = iconButton(controls, QString());
    _reset->setObjectName(QStringLiteral("offset-reset"));
    followLanguage(this, [this, label] {
        label->setText(vx::tr("字幕时间"));
        _field->setLabel(vx::tr("字幕时间"));
        _reset->setToolTip(vx::tr("重置"));
    });
    connect(_minus, &QToolButton::clicked, this, [this] { step(offset() - 0.1); });
    connect(_plus, &QToolButton::clicked, this, [this] { step(offset() + 0.1); });
    connect(_reset, &QToolButton::clicked, this, [this] { step(0); });
    controlRow->addWidget(_minus, 0, Qt::AlignTop);
    controlRow->addWidget(_field, 0, Qt::AlignTop);
    controlRow->addWidget(_plus, 0, Qt::AlignTop);
    controlRow->addWidget(_reset, 0, Qt::AlignTop);
    _row->addWidget(controls, 0, Qt::AlignLeft);
    group->addWidget(rowWidget);
    auto *hint = smallLabel(this);
    followLanguage(hint, [hint] { hint->setText(vx::tr("正值让字幕推后")); });
    group->addWidget(hint);
}

double CaptionTimingGroup::offset() const
{
    return _in.settings ? _in.settings->captionTimeOffset(_in.offsetKey) : 0;
}

void CaptionTimingGroup::setOffset(double seconds)
{
    if (!_in.settings || !_in.offsetKey)
        return;
    _in.settings->setCaptionTimeOffset(*_in.offsetKey, seconds);
    _changed(QStringLiteral("offset"));
}

void CaptionTimingGroup::step(double seconds)
{
    setOffset(seconds);
    // The buttons take no focus from the box: what is being typed there gives way to the offset
    // the button applied, or it would be taken over it when the box is left.
    _field->setValue(offset());
    _field->restore();
    refresh();
}

void CaptionTimingGroup::refresh()
{
    setVisible(_in.offsetKey.has_value());
    const double seconds = offset();
    _field->setValue(seconds);
    const std::pair<QToolButton *, bool> buttons[] = {
        {_minus, seconds > -10}, {_plus, seconds < 10}, {_reset, seconds != 0}};
    for (const auto &[button, enabled] : buttons) {
        // The reset that did its work, or a step that reached the end, disables itself: the focus
        // goes to the offset it set, ring and all, not on to whatever comes next in the panel.
        if (!enabled && button->window()->focusWidget() == button)
            giveFocus(_field->box(), focusRingHeld(button));
        button->setEnabled(enabled);
    }
}

void CaptionTimingGroup::setStacked(bool stacked)
{
    _row->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
}

void CaptionTimingGroup::restyle()
{
    const ThemeRoles &theme = currentTheme().roles();
    QColor faint = theme.onSurface;
    faint.setAlphaF(0.38f);
    // The style's own greying of a light glyph on the dark look hardly differs from the glyph: a
    // disabled button (the reset at 0, a step at its end) draws in the faint ink instead.
    const auto inks = [&theme, &faint](const std::function<QIcon(const QColor &)> &draw) {
        QIcon icon = draw(theme.onSurface);
        icon.addPixmap(draw(faint).pixmap(QSize(16, 16), 2.0), QIcon::Disabled);
        return icon;
    };
    const auto glyph = [](bool plus) {
        return [plus](const QColor &ink) {
            return lineIcon(ink, 16, [plus](QPainterPath &path, double s) {
                path.moveTo(s * 0.25, s * 0.5);
                path.lineTo(s * 0.75, s * 0.5);
                if (plus) {
                    path.moveTo(s * 0.5, s * 0.25);
                    path.lineTo(s * 0.5, s * 0.75);
                }
            });
        };
    };
    _minus->setIcon(inks(glyph(false)));
    _plus->setIcon(inks(glyph(true)));
    _reset->setIcon(inks([](const QColor &ink) {
        return paintedIcon(16, [ink](QPainter &p, const QRectF &) {
            QPen pen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            p.setPen(pen);
            p.drawArc(QRectF(3, 3, 10, 10), 90 * 16, 270 * 16);
            QPainterPath head;
            head.moveTo(8, 0.8);
            head.lineTo(10.2, 3);
            head.lineTo(8, 5.2);
            p.drawPath(head);
        });
    }));
}

QAbstractButton *CaptionTimingGroup::offsetMinus() const
{
    return _minus;
}

QAbstractButton *CaptionTimingGroup::offsetPlus() const
{
    return _plus;
}

QAbstractButton *CaptionTimingGroup::offsetReset() const
{
    return _reset;
}

} // namespace vx
