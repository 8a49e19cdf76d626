#include "src/ui/player/subtitle_sheet.h"

#include "base/completer.h"
#include "src/i18n/tr.h"
#include "src/store/app_settings.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_caption_inspector.h"
#include "src/ui/player/desktop_shortcuts.h"

#include <QKeySequence>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vx {

namespace {

QPointer<ModalRoute> gLastRoute;

// The sheet's surface: the high surface container at 96 %, the left corners rounded.
class SheetSurface : public QWidget {
public:
    explicit SheetSurface(QWidget *parent = nullptr) : QWidget(parent) { setAttribute(Qt::WA_StyledBackground, false); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ThemeRoles &roles = currentTheme().roles();
        QColor fill = roles.surfaceContainerHigh.isValid() ? roles.surfaceContainerHigh : roles.surface;
        fill.setAlphaF(float(kSubtitleSheetOpacity));
        const double r = kSubtitleSheetRadius;
        const QRectF box = rect();
        QPainterPath path;
        path.moveTo(box.right() + 1, box.top());
        path.lineTo(box.left() + r, box.top());
        path.arcTo(QRectF(box.left(), box.top(), 2 * r, 2 * r), 90, 90);
        path.lineTo(box.left(), box.bottom() + 1 - r);
        path.arcTo(QRectF(box.left(), box.bottom() + 1 - 2 * r, 2 * r, 2 * r), 180, 90);
        path.lineTo(box.right() + 1, box.bottom() + 1);
        path.closeSubpath();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Rounded on the side that faces the picture: the left, or the right right to left.
        if (isRightToLeft()) {
            painter.translate(width(), 0);
            painter.scale(-1, 1);
        }
        painter.fillPath(path, fill);
    }
};

// The content of a sheet that T closes; the content takes the focus when shown. It holds the keys
// for its controls as a barrier does, and is no control itself: Tab passes it by, and no ring
// marks it.
class CloseOnKey : public QWidget {
public:
    CloseOnKey(QWidget *child) : _child(child)
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(child);
        setFocusPolicy(Qt::ClickFocus);
        setProperty(kNoFocusRingProperty, true);
        auto *shortcut = new QShortcut(QKeySequence(Qt::Key_T), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { closeRoute(this); });
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        setFocus(Qt::OtherFocusReason);
    }

private:
    QPointer<QWidget> _child;
};

} // namespace

QWidget *closeOnKey(QWidget *, QWidget *child)
{
    return new CloseOnKey(child);
}

ModalRoute *openSubtitleSheetRoute()
{
    return gLastRoute && !gLastRoute->isClosed() ? gLastRoute.data() : nullptr;
}

QCoro::Task<void> showSubtitleSheet(QPointer<QWidget> context, SheetControlReporter control,
                                    std::function<std::shared_ptr<AnalyticsAttempt>()> attempt,
                                    SubtitlePanelInputs panel, std::function<bool()> canTurnOn,
                                    std::function<std::optional<QString>()> status)
{
    Navigator *navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator)
        co_return;
    const auto currentAttempt = [attempt] { return attempt ? attempt() : std::shared_ptr<AnalyticsAttempt>(); };
    if (control)
        control(QStringLiteral("settings_open"), std::nullopt, currentAttempt(), std::nullopt, std::nullopt);

    auto *surface = new SheetSurface;
    auto *layout = new QVBoxLayout(surface);
    layout->setContentsMargins(0, kSubtitleSheetTop, 0, 0);
    QWidget *wrapped = nullptr;
    if (canTurnOn)
        panel.canTurnOn = std::move(canTurnOn);
    if (status)
        panel.status = std::move(status);
    AppSettings *settings = panel.settings;
    std::function<CaptionPresets()> presets = panel.presets;
    panel.control
        = [control, currentAttempt, settings, presets](const QString &action, const std::optional<QString> &option) {
              if (!control)
                  return;
              std::optional<int> level;
              std::optional<QString> choice;
              if (action == QLatin1String("caption_setting") && option && settings) {
                  const CaptionSettingValue value
                      = captionSettingValue(*settings, *option, presets ? presets() : builtInCaptionPresets());
                  level = value.level;
                  choice = value.choice;
              }
              control(action, option, currentAttempt(), level, choice);
          };
    // The close asks the route; the route may already be going.
    QPointer<QWidget> surfaceGuard(surface);
    panel.closePanel = [surfaceGuard] {
        if (surfaceGuard)
            closeRoute(surfaceGuard);
    };
    auto *content = new DesktopSubtitlePanel(std::move(panel));
    wrapped = closeOnKey(context, content);
    layout->addWidget(wrapped);

    // The sheet slides in from one sheet width outside the window to its place, at the window's
    // end edge (the left one right to left), where the caption panel stands outside full screen.
    auto offset = std::make_shared<double>(kSubtitleSheetWidth);
    const QPointer<Navigator> host(navigator);
    const ModalRoute::Placement placement = [offset, host](QSize area, QSize) {
        const int width = std::min(kSubtitleSheetWidth, area.width());
        const QRect atEnd(area.width() - width + int(*offset), 0, width, area.height());
        return host ? visualRect(host, QRect(QPoint(), area), atEnd) : atEnd;
    };
    ModalRoute *route = navigator->showModal(surface, placement, true);
    route->setAccessibleName(vx::tr("字幕"));
    // The panel works on this screen's captions and player: it goes with the screen.
    route->setOwner(context);
    gLastRoute = route;
    auto *slide = new QVariantAnimation(route);
    slide->setStartValue(double(kSubtitleSheetWidth));
    slide->setEndValue(0.0);
    slide->setDuration(kSubtitleSheetSlideMs);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<ModalRoute> routeGuard(route);
    QObject::connect(slide, &QVariantAnimation::valueChanged, route, [offset, routeGuard](const QVariant &value) {
        *offset = value.toDouble();
        if (routeGuard)
            routeGuard->place();
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
    // Tab reads the sheet as the docked panel reads: header, body, footer, controls only.
    focusControlsByTabOnly(wrapped);
    wrapped->setFocus(Qt::OtherFocusReason);

    CompleterFuture<RouteResult> closed = route->result();
    co_await closed;
}

} // namespace vx
