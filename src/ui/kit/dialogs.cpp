/*
 * Builds the dialogs' widgets and shows them as modal routes. Each open function wraps its content
 * in a rounded surface and hands the navigator a function that turns the available area, and where
 * it matters the content's size hint, into a centred rectangle. The show functions open the same
 * routes and then await the result, which suspends the calling coroutine. The choice dialog builds
 * on the alert dialog, with buttons that close the route with a value.
 */
#include "src/ui/kit/dialogs.h"

#include "base/spawn.h"
#include "platform/desktop_opener/desktop_opener.h"
#include "src/i18n/tr.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace vx {

int adaptiveSheetMaxHeight(int windowHeight)
{
    // A window 500 high gives 404, one 300 high gives the floor of 240 and one 1000 high the
    // ceiling of 600.
    return std::clamp(windowHeight - 96, 240, 600);
}

int desktopPageHeight(int windowHeight)
{
    // A window 600 high gives 536; from 704 up the height stays at 640.
    return std::clamp(windowHeight - 64, 320, 640);
}

DialogSurface::DialogSurface(QWidget *parent) : QWidget(parent)
{
    // paintEvent reads the colour afresh, so a repaint is enough to follow a theme change.
    // qOverload picks the update() without arguments.
    connect(&currentTheme(), &ChangeNotifier::changed, this, qOverload<>(&QWidget::update));
}

void DialogSurface::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kDialogCornerRadius, kDialogCornerRadius);
    painter.fillPath(path, currentTheme().roles().surfaceContainerHigh);
}

void DialogSurface::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Children never paint over the rounded corners.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kDialogCornerRadius, kDialogCornerRadius);
    // A mask does not follow the widget's size, so it is rebuilt at every resize. It consists of
    // whole pixels, hence the conversion to an integer polygon; the smooth edge comes from the
    // antialiased fill in paintEvent.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

AppAlertDialog::AppAlertDialog(const std::optional<QString> &title, const QString &content,
                               std::vector<AppDialogAction> actions, QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    if (title) {
        auto *heading = new QLabel(*title, this);
        QFont font = heading->font();
        font.setPixelSize(22);
        heading->setFont(font);
        heading->setWordWrap(true);
        column->addWidget(heading);
    }
    auto *body = new QLabel(content, this);
    body->setWordWrap(true);
    body->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(body);
    auto *row = new QHBoxLayout;
    // The stretch comes before the buttons and takes the spare width, which pushes them to the end
    // of the row.
    row->addStretch(1);
    row->setSpacing(8);
    for (AppDialogAction &action : actions) {
        auto *button = new QPushButton(action.label, this);
        setButtonRole(button, action.primary ? (action.destructive ? "destructive" : "filled") : "text");
        // The callback is moved out of the constructor's own vector into the connection. A click
        // does nothing beyond it: an action without a callback leaves the dialog open, and one
        // that should close it has to do so itself.
        connect(button, &QPushButton::clicked, this, [callback = std::move(action.onPressed)] {
            if (callback)
                callback();
        });
        row->addWidget(button);
        _buttons.push_back(button);
    }
    column->addLayout(row);
    setMinimumWidth(280);
    setMaximumWidth(560);
}

namespace {

QRect centred(QSize area, QSize size)
{
    return QRect(QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2), size);
}

DialogSurface *surfaceAround(QWidget *content)
{
    auto *surface = new DialogSurface;
    auto *layout = new QVBoxLayout(surface);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    return surface;
}

} // namespace

ModalRoute *openAppDialog(Navigator &navigator, QWidget *dialog)
{
    return navigator.showModal(surfaceAround(dialog), [](QSize area, QSize hint) {
        // std::clamp needs its bounds in order, so the upper one is held at 280 or more: an area
        // 300 wide would otherwise give 252. A hint of 700 in an area 1000 wide gives 560.
        const int width = std::clamp(hint.width(), 280, std::max(280, std::min(560, area.width() - 48)));
        return centred(area, QSize(width, std::min(hint.height(), std::max(0, area.height() - 48))));
    });
}

ModalRoute *openAdaptiveSheet(Navigator &navigator, QWidget *content, const std::optional<QString> &title)
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(0);
    auto *header = new QHBoxLayout;
    mirrorMargins(column, header, QMargins(24, 8, 12, 8));
    auto *heading = new QLabel(title.value_or(QString()), column);
    QFont font = heading->font();
    font.setPixelSize(16);
    font.setWeight(QFont::Medium);
    heading->setFont(font);
    // QLabel guesses the format by default; this shows a title that contains markup characters as
    // it is written.
    heading->setTextFormat(Qt::PlainText);
    auto *close = new QPushButton(QStringLiteral("\u2715"), column);
    close->setObjectName(QStringLiteral("vxSheetClose"));
    close->setToolTip(vx::tr(u"关闭"));
    close->setAccessibleName(vx::tr(u"关闭"));
    setButtonRole(close, "text");
    close->setFixedSize(40, 40);
    header->addWidget(heading, 1);
    header->addWidget(close);
    layout->addLayout(header);
    layout->addWidget(content, 1);
    auto *surface = surfaceAround(column);
    // The surface is also the context object, so the connection ends when the surface is
    // destroyed.
    QObject::connect(close, &QPushButton::clicked, surface, [surface] { closeRoute(surface); });
    return navigator.showModal(surface, [](QSize area, QSize hint) {
        // Leaves 16 free on either side once the area is too narrow for the full width: 400 gives
        // 368. The height follows the content up to its limit.
        const int width = std::min(kSheetWidth, std::max(0, area.width() - 32));
        const int height = std::min(hint.height(), adaptiveSheetMaxHeight(area.height()));
        return centred(area, QSize(width, height));
    });
}

ModalRoute *openDesktopPage(Navigator &navigator, QWidget *page)
{
    // The size hint is ignored, so the page keeps its size whatever it shows. An area 620 wide
    // gives 620 - 64 = 556.
    return navigator.showModal(surfaceAround(page), [](QSize area, QSize) {
        const int width = std::min(kDesktopPageWidth, std::max(0, area.width() - 2 * kDesktopPageMargin));
        const int height = desktopPageHeight(area.height());
        return centred(area, QSize(width, height));
    });
}

QCoro::Task<RouteResult> showAppDialog(Navigator &navigator, QWidget *dialog)
{
    // A QCoro task starts running when it is called, so the route is opened before the first
    // suspension. The future is taken from it here as well, and neither `navigator` nor the route
    // is used after the wait.
    const CompleterFuture<RouteResult> result = openAppDialog(navigator, dialog)->result();
    co_return co_await CompleterFuture<RouteResult>(result);
}

QCoro::Task<RouteResult> showChoiceDialog(QPointer<QWidget> view, std::optional<QString> title, QString text,
                                          std::vector<std::pair<AppDialogAction, RouteResult>> actions)
{
    Navigator *navigator = view ? Navigator::of(view) : nullptr;
    if (!navigator)
        co_return std::nullopt;
    // The buttons' callbacks are made before the dialog exists, so they share a pointer that is
    // filled in once it does. The QPointer inside turns null with the dialog, and a late click
    // then closes nothing.
    auto dialogRef = std::make_shared<QPointer<QWidget>>();
    std::vector<AppDialogAction> buttons;
    for (auto &[action, value] : actions) {
        AppDialogAction button = action;
        // Replaces the caller's own onPressed, which therefore does not run; the label and the
        // look are kept.
        button.onPressed = [dialogRef, value] {
            if (*dialogRef)
                closeRoute(*dialogRef, value);
        };
        buttons.push_back(std::move(button));
    }
    auto *dialog = new AppAlertDialog(title, text, std::move(buttons));
    *dialogRef = dialog;
    co_return co_await showAppDialog(*navigator, dialog);
}

QCoro::Task<RouteResult> showAdaptiveSheet(Navigator &navigator, QWidget *content, const std::optional<QString> &title)
{
    const CompleterFuture<RouteResult> result = openAdaptiveSheet(navigator, content, title)->result();
    co_return co_await CompleterFuture<RouteResult>(result);
}

QCoro::Task<void> showDesktopPage(Navigator &navigator, QWidget *page)
{
    const CompleterFuture<RouteResult> result = openDesktopPage(navigator, page)->result();
    co_await CompleterFuture<RouteResult>(result);
}

void openExternal(const QString &url)
{
    const QUrl parsed(url);
    // Text that does not parse as an address starts nothing.
    if (!parsed.isValid())
        return;
    // Through our own start of the desktop's opener rather than QDesktopServices, which would hand
    // it this process's environment as it is now. A refusal is ignored, as the callers show
    // nothing for it.
    spawn(openWithDesktopOpener(parsed));
}

} // namespace vx
