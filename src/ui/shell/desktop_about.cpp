/*
 * Lays out the dialog's body once, in the constructor, and afterwards redraws two parts of it: the
 * update button, which follows a busy flag, and the rating entry, which is refreshed when the auth
 * service reports a change. Both render methods read the current state, so they can be repeated
 * freely. Addresses and openers come from the services handed in, with fallbacks for the site root
 * and the external opener. The update check is a coroutine whose flag is cleared by a scope guard.
 * The free functions at the end put the body into a navigator's dialog.
 */
#include "src/ui/shell/desktop_about.h"

#include "base/spawn.h"
#include "src/auth/auth_service.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/telemetry/telemetry_context.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"
#include "src/ui/shell/release_gate.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QPushButton>
#include <QVBoxLayout>

namespace vx {

// The version alone decides whether there is a line; the build number is inserted as it is. The
// words are not translated, so a copied line reads the same in every language.
QString aboutVersionLine(const QString &version, const QString &build, bool packaged)
{
    if (version.isEmpty())
        return {};
    return QStringLiteral("Veltrano ") + version + QStringLiteral(" (") + build + QStringLiteral(") \u00B7 ")
        + (packaged ? QStringLiteral("store") : QStringLiteral("portable"));
}

namespace {

// Serves both as the layout's spacing and in the width sum that breaks the links into lines; the
// two must agree.
constexpr int kLinkSpacing = 4;

QPushButton *linkButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    setButtonRole(button, "text");
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Two overlapping sheets, drawn so it needs no icon font.
QIcon copyIcon(const QColor &color)
{
    // 32 pixels at ratio 2 give a drawing area of 16 by 16, which the coordinates below are in.
    QPixmap pixmap(32, 32);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.4));
    painter.drawRoundedRect(QRectF(5.5, 5.5, 8, 9), 1.5, 1.5);
    // The back sheet is an open line along its left and top edges. Its ends, at x 3 and y 3, stop
    // short of the front sheet, which begins at 5.5, so no stroke crosses it.
    painter.drawPolyline(
        QPolygonF({QPointF(3, 11.5), QPointF(2.5, 11.5), QPointF(2.5, 2.5), QPointF(10.5, 2.5), QPointF(10.5, 3)}));
    return QIcon(pixmap);
}

} // namespace

DesktopAbout::DesktopAbout(ShellServices services, QWidget *parent) : QWidget(parent), _services(std::move(services))
{
    setObjectName(QStringLiteral("vxDesktopAbout"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 12);
    outer->setSpacing(12);

    auto *heading = new QLabel(QString::fromLatin1("Veltrano"), this);
    heading->setObjectName(QStringLiteral("vxAboutTitle"));
    QFont font = heading->font();
    font.setPixelSize(22);
    heading->setFont(font);
    outer->addWidget(heading);

    auto *column = new QWidget(this);
    // The width is fixed because the links are broken into lines here, before any layout has run,
    // against this same constant.
    column->setFixedWidth(kAboutColumnWidth);
    auto *rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);

    // The package information is part of the build; a build without a version shows no line.
    _versionLine = aboutVersionLine(_services.appVersion, _services.buildNumber, windowsPackaged());
    _version = new QLabel(_versionLine, column);
    _version->setObjectName(QStringLiteral("vxAboutVersion"));
    // Keeps the label from guessing at markup in the version text.
    _version->setTextFormat(Qt::PlainText);
    _version->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _version->setVisible(!_versionLine.isEmpty());
    rows->addWidget(_version);
    // The name and the version are Latin text, which a label would put at the left in every
    // language: they start where reading starts, as the rest of the dialog does.
    for (QLabel *latin : {heading, _version})
        followDirection(latin, [latin] { latin->setAlignment(startAlignment(latin) | Qt::AlignVCenter); });

    _copy = linkButton(vx::tr(u"复制版本信息"), column);
    _copy->setIcon(copyIcon(currentTheme().roles().primary));
    _copy->setEnabled(!_versionLine.isEmpty());
    connect(_copy, &QPushButton::clicked, this, &DesktopAbout::copyVersion);
    // The alignment keeps the button at its own width instead of the column's; Qt mirrors it in
    // right-to-left layouts.
    rows->addWidget(_copy, 0, Qt::AlignLeft);

    _update = new QPushButton(column);
    setButtonRole(_update, "outlined");
    connect(_update, &QPushButton::clicked, this, &DesktopAbout::checkUpdates);
    rows->addWidget(_update, 0, Qt::AlignLeft);

    // Holds the rating entry's place between the update button and the links, so an entry that
    // appears later still lands there.
    _reviewSlot = new QVBoxLayout;
    _reviewSlot->setContentsMargins(0, 0, 0, 0);
    rows->addLayout(_reviewSlot);

    auto *faq = linkButton(UiText::faq(), column);
    connect(faq, &QPushButton::clicked, this, [this] { openAddress(faqUrl()); });
    auto *privacy = linkButton(UiText::privacyPolicy(), column);
    connect(privacy, &QPushButton::clicked, this, [this] { openSitePage(QStringLiteral("/privacy")); });
    auto *terms = linkButton(UiText::termsOfService(), column);
    connect(terms, &QPushButton::clicked, this, [this] { openSitePage(QStringLiteral("/terms")); });
    // The links share a line while they fit in the column and go on to the next where they do
    // not (some languages name them in long words): a link is never squeezed and cut.
    auto *links = new QVBoxLayout;
    links->setSpacing(0);
    QHBoxLayout *line = nullptr;
    int used = 0;
    for (QPushButton *link : {faq, privacy, terms}) {
        // The style must be applied before measuring, or the width could be that of an unstyled
        // button.
        link->ensurePolished();
        const int width = link->sizeHint().width();
        // With widths 150, 150 and 100, the second link fits (150 + 4 + 150 = 304), while the
        // third would reach 408, over 360, and opens a new line. A link wider than the column gets
        // a line to itself.
        if (!line || used + kLinkSpacing + width > kAboutColumnWidth) {
            if (line)
                line->addStretch(1);
            line = new QHBoxLayout;
            line->setSpacing(kLinkSpacing);
            links->addLayout(line);
            used = 0;
        } else {
            used += kLinkSpacing;
        }
        line->addWidget(link);
        used += width;
    }
    // The loop closes a line only when it opens the next, so the last one gets its stretch here.
    line->addStretch(1);
    rows->addLayout(links);
    outer->addWidget(column);

    auto *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    _close = new QPushButton(vx::tr(u"关闭"), this);
    setButtonRole(_close, "text");
    connect(_close, &QPushButton::clicked, this, [this] { closeRoute(this); });
    bottom->addWidget(_close);
    outer->addLayout(bottom);

    // Comes after the layout is built, since the two calls fill _update and _reviewSlot.
    renderUpdate();
    renderStoreReview();
    if (_services.auth)
        connect(_services.auth, &ChangeNotifier::changed, this, &DesktopAbout::renderStoreReview);
}

void DesktopAbout::copyVersion()
{
    if (!_versionLine.isEmpty())
        QGuiApplication::clipboard()->setText(_versionLine);
}

void DesktopAbout::checkUpdates()
{
    // The method is public, so the disabled button alone would not keep a second check out.
    if (_checking)
        return;
    spawn(_check());
}

QCoro::Task<void> DesktopAbout::_check()
{
    // The dialog can be closed while the check is waiting, so the guard below reaches it through a
    // pointer that turns null.
    QPointer<DesktopAbout> self = this;
    _checking = true;
    renderUpdate();
    struct Clear {
        QPointer<DesktopAbout> view;
        ~Clear()
        {
            if (view) {
                view->_checking = false;
                view->renderUpdate();
            }
        }
    } clear{self};
    // A failure still clears the flag (above) and then goes on to the error reporter.
    auto check = checkForUpdate(this, _services);
    // The task is made after the guard, so a throw on either line still resets the button.
    co_await std::move(check);
}

void DesktopAbout::renderUpdate()
{
    _update->setText(_checking ? vx::tr(u"正在检查…") : UiText::checkForUpdates());
    _update->setEnabled(!_checking);
}

// Creates, refreshes or removes the entry to match the current address. A missing provider, no
// address and an empty one all remove it.
void DesktopAbout::renderStoreReview()
{
    const std::optional<QString> address
        = _services.storeReviewEntryUrl ? _services.storeReviewEntryUrl() : std::optional<QString>();
    if (!address || address->isEmpty()) {
        delete _storeReview;
        // Reset because the next render and storeReviewEntry() both go by this pointer.
        _storeReview = nullptr;
        return;
    }
    if (!_storeReview) {
        _storeReview = new QPushButton(this);
        _storeReview->setObjectName(QString::fromLatin1(kStoreReviewEntryKey));
        setButtonRole(_storeReview, "text");
        // A button's own text has one weight: the lighter hint needs a rich-text label inside.
        auto *inside = new QHBoxLayout(_storeReview);
        inside->setContentsMargins(12, 4, 12, 4);
        auto *label = new QLabel(_storeReview);
        label->setObjectName(QStringLiteral("vxStoreReviewText"));
        label->setTextFormat(Qt::RichText);
        // Clicks pass through the label to the button beneath it.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        inside->addWidget(label);
        _reviewSlot->addWidget(_storeReview, 0, Qt::AlignLeft);
    }
    const ThemeRoles &t = currentTheme().roles();
    auto *label = _storeReview->findChild<QLabel *>(QStringLiteral("vxStoreReviewText"));
    // Refilled at each render, so the hint takes the current theme's colour. The texts are escaped
    // because the label reads HTML, and the single arg call does not expand percent signs inside
    // them.
    label->setText(QStringLiteral("<span style=\"font-weight:600\">\u2605&nbsp;%1</span>&nbsp;&nbsp;"
                                  "<span style=\"font-weight:400; color:%2\">%3</span>")
                       .arg(UiText::rateInStore().toHtmlEscaped(), t.onSurfaceVariant.name(),
                            UiText::rateInStoreHint().toHtmlEscaped()));
    // The button has no text of its own, so assistive tools get the plain words from here.
    _storeReview->setAccessibleName(UiText::rateInStore() + QStringLiteral("  ") + UiText::rateInStoreHint());
    // A push button sizes itself by its own text, which is empty here. The added 24 by 8 are the
    // inner margins on both sides: a label of 180 by 20 gives 204 by 28.
    _storeReview->setMinimumSize(label->sizeHint() + QSize(24, 8));
    // Drops the click handler of the previous render; otherwise one click after three renders
    // would open the address three times.
    _storeReview->disconnect(this);
    const QString url = *address;
    connect(_storeReview, &QPushButton::clicked, this, [this, url] {
        if (_services.openStoreReview)
            _services.openStoreReview(url);
    });
}

void DesktopAbout::openSitePage(const QString &path)
{
    QString root = _services.site.isValid() && !_services.site.isEmpty() ? _services.site.toString() : siteRoot();
    // The path brings its own leading slash, so a root ending in one or more slashes loses them
    // all first.
    while (root.endsWith(u'/'))
        root.chop(1);
    openAddress(root + path);
}

void DesktopAbout::openAddress(const QString &url)
{
    if (_services.openExternal)
        _services.openExternal(url);
    else
        openExternal(url);
}

ModalRoute *openDesktopAbout(QWidget *context, ShellServices services)
{
    Navigator *navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator)
        return nullptr;
    return openAppDialog(*navigator, new DesktopAbout(std::move(services)));
}

QCoro::Task<void> showDesktopAbout(QWidget *context, ShellServices services)
{
    ModalRoute *route = openDesktopAbout(context, std::move(services));
    if (!route)
        co_return;
    // Taken from the route before the wait; the value is dropped, as callers learn only that the
    // dialog has closed.
    const CompleterFuture<RouteResult> result = route->result();
    co_await CompleterFuture<RouteResult>(result);
}

} // namespace vx
