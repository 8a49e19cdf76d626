/*
 * Shows the sheet in which the user picks a source, and hands back the index of the chosen row.
 * Each selectable row becomes a button that remembers its place in the given list; a click closes
 * the sheet's route with that number, and the waiting coroutine turns the route's result into the
 * answer. The buttons paint just their highlight, while child labels show the signs and texts on
 * top of it.
 */
#include "src/ui/player/player_caption_services.h"

#include "src/i18n/ui_text.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/status_icons.h"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

namespace vx {

namespace {

// Side length in logical pixels, used for the sign at the start of a row and the check mark at its
// end.
constexpr int kRowIcon = 20;

// A sign drawn in one colour, like every other sign of the player.
template<typename Paint>
QPixmap monochrome(qreal ratio, Paint paint)
{
    // The pixmap is sized in device pixels but drawn in logical ones: at a ratio of 1.5 it is 30
    // by 30 pixels, while paint still works in a 20 by 20 box. The ratio must be set before the
    // painter starts, and the fill is needed because a new pixmap has undefined contents.
    QPixmap pixmap(QSize(kRowIcon, kRowIcon) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(painter, QRectF(0, 0, kRowIcon, kRowIcon));
    return pixmap;
}

// One choosable row: an optional sign, the title with its second line, and a check mark at the
// end of the source in use.
class SourceRowButton final : public QAbstractButton {
public:
    SourceRowButton(const SourcePickerRow &row, QWidget *parent) : QAbstractButton(parent)
    {
        const ThemeRoles &theme = currentTheme().roles();
        // Not painted, since paintEvent draws no text; it gives assistive tools the button's name.
        // The visible title is a label of its own because it has to wrap.
        setText(row.title);
        setObjectName(row.current ? QStringLiteral("vxSourceRowCurrent") : QStringLiteral("vxSourceRow"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setEnabled(row.enabled);
        // The check mark is just a picture, so the state is also given in words for screen
        // readers.
        setAccessibleDescription(row.current ? QStringLiteral("selected") : QString());
        const qreal ratio = devicePixelRatioF();
        QColor ink = theme.onSurface;
        if (!row.enabled)
            ink.setAlphaF(0.38f);
        auto *line = new QHBoxLayout(this);
        line->setContentsMargins(12, 8, 12, 8);
        line->setSpacing(12);
        auto *sign = new QLabel(this);
        // The label keeps its size even without a sign, so titles line up across rows. The check
        // label below does the same at the other end.
        sign->setFixedSize(kRowIcon, kRowIcon);
        if (row.icon == SourcePickerRow::Icon::file) {
            sign->setPixmap(monochrome(
                ratio, [&](QPainter &p, const QRectF &box) { paintStatusIcon(p, box, StatusIcon::document, ink); }));
        }
        line->addWidget(sign, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *title = new QLabel(row.title, this);
        title->setObjectName(QStringLiteral("vxSourceRowTitle"));
        title->setWordWrap(true);
        // Titles may contain characters that look like markup; they are shown literally.
        title->setTextFormat(Qt::PlainText);
        if (row.current) {
            QFont strong = title->font();
            strong.setWeight(QFont::DemiBold);
            title->setFont(strong);
        }
        texts->addWidget(title);
        if (row.subtitle) {
            auto *second = new QLabel(*row.subtitle, this);
            second->setWordWrap(true);
            second->setTextFormat(Qt::PlainText);
            // Uses another palette role than the title, so the ink set at the end of this
            // constructor does not recolour the second line.
            second->setForegroundRole(QPalette::PlaceholderText);
            texts->addWidget(second);
        }
        line->addLayout(texts, 1);
        auto *check = new QLabel(this);
        check->setObjectName(QStringLiteral("vxSourceRowCheck"));
        check->setFixedSize(kRowIcon, kRowIcon);
        if (row.current) {
            check->setPixmap(monochrome(ratio, [&](QPainter &p, const QRectF &box) {
                paintControlIcon(p, box, ControlIcon::check, theme.primary);
            }));
        }
        line->addWidget(check, 0, Qt::AlignVCenter);
        // Sends clicks and hovering over the labels to the button itself. It must come after the
        // last label is created, because the search finds just the children that exist by now.
        for (QLabel *label : findChildren<QLabel *>())
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        QPalette colours = palette();
        // Sets the colour for all palette groups, so a disabled row shows the fainter ink chosen
        // above instead of the style's own disabled colour. The title label inherits it.
        colours.setColor(QPalette::WindowText, ink);
        setPalette(colours);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // A row at rest or disabled has no background. Children are painted after their parent, so
        // the highlight lies beneath the labels.
        if (!isEnabled() || !(underMouse() || isDown() || hasFocus()))
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(currentTheme().roles().surfaceContainerHighest);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
    void enterEvent(QEnterEvent *event) override
    {
        QAbstractButton::enterEvent(event);
        // The highlight depends on underMouse, so the row has to be repainted when the pointer
        // enters, and again when it leaves.
        update();
    }
    void leaveEvent(QEvent *event) override
    {
        QAbstractButton::leaveEvent(event);
        update();
    }
};

} // namespace

// Completes with the position in rows, or with none when there is no navigator or the sheet closes
// without a choice. The rows are taken by value, so they stay alive in the coroutine while it
// waits.
QCoro::Task<std::optional<int>> showSourcePickerSheet(QWidget *screen, std::vector<SourcePickerRow> rows)
{
    Navigator *navigator = screen ? Navigator::of(screen) : nullptr;
    if (!navigator)
        co_return std::nullopt;
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("vxSourcePicker"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(8, 0, 8, 8);
    layout->setSpacing(2);
    SourceRowButton *opensOn = nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        const SourcePickerRow &row = rows[i];
        if (row.icon == SourcePickerRow::Icon::info) {
            // Information only: it says why the source differs from the remembered one.
            auto *info = new QLabel(row.title, content);
            info->setWordWrap(true);
            QFont small = info->font();
            small.setPointSizeF(small.pointSizeF() * 0.9);
            info->setFont(small);
            info->setContentsMargins(12, 6, 12, 6);
            layout->addWidget(info);
            continue;
        }
        auto *button = new SourceRowButton(row, content);
        // The rows read as a list: Up and Down move among them.
        button->setAutoExclusive(true);
        // The sheet opens on the source in use (the first row that can be chosen while none is).
        if (row.enabled && (row.current || !opensOn))
            opensOn = button;
        // Counts information rows too, so the answer fits the caller's list: with an information
        // row first, a click on the next row gives 1. The click handler takes its own copy of the
        // number.
        const int index = int(i);
        QObject::connect(button, &QAbstractButton::clicked, content, [content, index] { closeRoute(content, index); });
        layout->addWidget(button);
    }
    // Stays null when no row is enabled. Otherwise the first enabled row holds the place until an
    // enabled current row replaces it: with A and B enabled and B in use, B gets the focus.
    if (opensOn)
        opensOn->setProperty(kFocusOnOpenProperty, true);
    // Named like the panel's row that opens it.
    ModalRoute *route = openAdaptiveSheet(*navigator, content, UiText::translationSource());
    route->setOwner(screen);
    CompleterFuture<RouteResult> closed = route->result();
    const RouteResult result = co_await closed;
    // A sheet dismissed without a choice carries no number. Returning none keeps that apart from
    // 0, which is the first row.
    if (!result || !result->canConvert<int>())
        co_return std::nullopt;
    co_return result->toInt();
}

} // namespace vx
