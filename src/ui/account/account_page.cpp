/*
 * Shows the account screen and opens it on a navigator as a page tagged with a route name. The
 * content is not updated in place: each change the auth service signals, and each crossing of the
 * two-column width, makes build() assemble new sections from the account as it stands and swap
 * them into the scroll area. A refresh only asks the service to load again and runs the indicator;
 * it touches no content itself. When a build finds nobody signed in, it leaves the content empty
 * and schedules the closing of the tagged pages on top of the navigator.
 */
#include "src/ui/account/account_page.h"

#include "base/spawn.h"
#include "src/auth/auth_service.h"
#include "src/i18n/tr.h"
#include "src/ui/account/account_icons.h"
#include "src/ui/account/account_tile.h"
#include "src/ui/account/acquisition_survey.h"
#include "src/ui/account/store_review_entry.h"
#include "src/messages/acquisition.h"
#include "src/messages/review_prompt.h"
#include "src/ui/kit/busy_focus.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/stray_escape.h"
#include "src/ui/kit/theme.h"

#include <QEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace vx {

namespace {

// The dynamic property that carries a page's route name; accountRoute writes it and routeNameOf
// reads it, so both must use this one key.
constexpr char kRouteNameProperty[] = "vxRouteName";
constexpr int kBannerRadius = 12;
constexpr int kBlockGap = 20;
constexpr int kWideWidth = 1040;
constexpr int kLeftColumnWidth = 400;
constexpr int kNarrowWidth = 600;
// Wheel steps past the top that count as a pull (three notches): reaching the top while
// scrolling up must not refresh by accident.
constexpr int kOverscrollToRefresh = 360;

QLabel *mutedLabel(const QString &text, QWidget *parent)
{
    return accountMutedLabel(text, parent);
}

// A rounded card in one colour; the banner's shape.
class ColouredCard : public QWidget {
public:
    // The colour is a function, called at each paint, so the card holds no copy of a theme colour
    // that could go out of date.
    ColouredCard(int radius, std::function<QColor()> colour, QWidget *parent)
        : QWidget(parent), _radius(radius), _colour(std::move(colour))
    {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), _radius, _radius);
        painter.fillPath(path, _colour());
    }

private:
    int _radius;
    std::function<QColor()> _colour;
};

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    // A QFrame without a frame shape draws nothing of its own; the line is the widget's
    // background, filled from the Window colour set below.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, currentTheme().roles().outlineVariant);
    line->setPalette(palette);
    return line;
}

} // namespace

// Builds a page and tags it as an account page, which is what scheduleClose looks for when it
// decides how far to pop. An empty builder, or one that returns null, gives null.
QWidget *accountRoute(const std::function<QWidget *()> &builder)
{
    QWidget *page = builder ? builder() : nullptr;
    if (page)
        page->setProperty(kRouteNameProperty, QString::fromLatin1(kAccountRouteName));
    return page;
}

QString routeNameOf(const QWidget *page)
{
    // A null or untagged page gives an empty string, which matches no route name and so ends the
    // loop in scheduleClose.
    return page ? page->property(kRouteNameProperty).toString() : QString();
}

void openAccountPage(QWidget *context, AuthService &auth, AccountEventSink track)
{
    // Looked up before the page is made: without a navigator there would be nobody to hand the new
    // page to.
    Navigator *navigator = Navigator::of(context);
    if (!navigator)
        return;
    // Capturing by reference works because accountRoute calls the builder before it returns; the
    // sink is moved out of the parameter once.
    QWidget *page = accountRoute([&] { return new AccountPage(auth, std::move(track)); });
    navigator->push(page);
}

QString accountDeletionUrl()
{
    return siteRoot() + QStringLiteral("/accounts#delete");
}

// Asks first, then sends the user to the website; nothing is deleted here. The context comes as a
// QPointer by value because the coroutine may start with, or outlive, a page that is gone.
QCoro::Task<void> confirmDeleteAccount(QPointer<QWidget> context)
{
    Navigator *navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator)
        co_return;
    // From here on the dialog hangs on the navigator and the context is not used again, so the
    // page that asked may go while the question is open.
    QPointer<Navigator> nav(navigator);
    std::vector<std::pair<AppDialogAction, RouteResult>> actions;
    actions.push_back({AppDialogAction{vx::tr(u"取消"), {}, false, false}, QVariant(false)});
    actions.push_back({AppDialogAction{vx::tr(u"前往删除"), {}, true, true}, QVariant(true)});
    auto asked = showChoiceDialog(QPointer<QWidget>(nav.data()), vx::tr(u"删除账号"),
                                  vx::tr(u"删除账号会永久删除你的账户、点数和个人数据，不能恢复。将在官网的账户页面完成。"),
                                  std::move(actions));
    const RouteResult answer = co_await std::move(asked);
    // An empty answer counts as a refusal, the same as the cancel button's false.
    if (answer && answer->toBool())
        openExternal(accountDeletionUrl());
}

// --- AccountPage --------------------------------------------------------------------------

AccountPage::AccountPage(AuthService &auth, AccountEventSink track, QWidget *parent)
    : QWidget(parent), _auth(&auth), _track(std::move(track))
{
    setObjectName(QStringLiteral("account-page"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _scaffold = new AccountScaffold(vx::tr(u"账户"), nullptr, this);
    layout->addWidget(_scaffold);
    _refreshButton = new QPushButton(vx::tr(u"刷新"), this);
    _refreshButton->setObjectName(QStringLiteral("account-refresh"));
    setButtonRole(_refreshButton, "text");
    // The button goes through pullToRefresh, not straight to refresh, so it shares the guard
    // against a second refresh while one is running.
    connect(_refreshButton, &QPushButton::clicked, this, &AccountPage::pullToRefresh);
    _scaffold->addAction(_refreshButton);
    connect(_scaffold, &AccountScaffold::backRequested, this, &AccountPage::goBack);
    // Escape goes back from the page also where the keys stand outside it, while the page is on
    // top of its navigator with no dialog over it (a dialog takes its own Escape).
    new StrayEscape(this, [this] {
        const Navigator *navigator = Navigator::of(this);
        return navigator && navigator->currentPage() == this && navigator->modalRoutes().empty();
    }, [this] { goBack(); });

    auto *body = new QWidget(this);
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    _indicator = new QProgressBar(body);
    _indicator->setObjectName(QStringLiteral("account-refresh-indicator"));
    // Equal minimum and maximum make Qt show a busy bar without a percentage, since the length of
    // a refresh is not known.
    _indicator->setRange(0, 0);
    _indicator->setTextVisible(false);
    _indicator->setFixedHeight(3);
    _indicator->hide();
    bodyColumn->addWidget(_indicator);
    _scroll = new QScrollArea(body);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    // Not a stop of its own: Tab goes into it, and it scrolls to what Tab reaches.
    _scroll->setFocusPolicy(Qt::NoFocus);
    // Wheel events of a scroll area arrive at its viewport, so the filter that detects the pull
    // has to sit there and not on the page.
    _scroll->viewport()->installEventFilter(this);
    bodyColumn->addWidget(_scroll, 1);
    _scaffold->setBody(body);
    // The page opens on its first control, the one that stays as the body is built anew.
    _scaffold->backButton()->setProperty(kFocusOnOpenProperty, true);

    connect(_auth, &ChangeNotifier::changed, this, &AccountPage::build);
    // Must be set before the first build, which reads it to choose the layout; resizeEvent then
    // corrects the choice once the page has its real width.
    _twoColumns = wantsTwoColumns();
    build();
    // The screen asks for a fresh account as it opens; what is known shows meanwhile.
    spawn(refresh(QPointer<AccountPage>(this)));
}

AccountPage::~AccountPage() = default;

void AccountPage::goBack()
{
    // Pops only while this page is on top. A second request, arriving when the page has already
    // left or is covered by another page, would otherwise pop the wrong one.
    if (Navigator *navigator = Navigator::of(this); navigator && navigator->currentPage() == this)
        navigator->pop();
}

void AccountPage::keyPressEvent(QKeyEvent *event)
{
    // Inside the page the key travels up from the focused control and ends here, unless a control
    // on the way takes it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        goBack();
        return;
    }
    // Escape together with a modifier counts as any other key here and goes on to the base class.
    QWidget::keyPressEvent(event);
}

bool AccountPage::wantsTwoColumns() const
{
    return width() >= kAccountTwoColumnWidth;
}

// Static and given a QPointer, because the page can be destroyed while the request is under way; a
// coroutine running on `this` would then resume on a dead object. Nothing of the page may be
// touched after the wait before `self` is checked again.
QCoro::Task<void> AccountPage::refresh(QPointer<AccountPage> self)
{
    if (!self || !self->_auth)
        co_return;
    // A count and not a flag, so that overlapping refreshes keep the indicator: with two running,
    // the first to end takes it from 2 to 1 and changes nothing, and the second reaches 0 and
    // restores the button.
    ++self->_refreshing;
    self->_indicator->show();
    // Disabled while it refreshes: the focus waits over the button instead of moving on.
    BusyFocus focus(self->_refreshButton);
    self->_refreshButton->setEnabled(false);
    QPointer<AuthService> auth = self->_auth;
    auto running = auth->refreshAccount();
    co_await std::move(running);
    if (!self)
        co_return;
    if (--self->_refreshing == 0) {
        self->_indicator->hide();
        self->_refreshButton->setEnabled(true);
    }
}

void AccountPage::pullToRefresh()
{
    // The retry buttons and the wheel stay usable during a refresh, so a repeated request is
    // dropped here and not queued.
    if (_refreshing > 0)
        return;
    spawn(refresh(QPointer<AccountPage>(this)));
}

void AccountPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Rebuilds only when the threshold is crossed. Rebuilding at every resize event would throw
    // away and remake all the controls continuously while the window is dragged.
    if (wantsTwoColumns() != _twoColumns) {
        _twoColumns = wantsTwoColumns();
        build();
    }
}

// Adds up upward wheel steps made while the view already stands at the top. This filter runs
// before the scroll area handles the event, so the step that brings the view to the top still sees
// the old position and does not count. With the usual 120 per notch, the sum goes 120, 240, 360,
// and the third notch refreshes. The event is passed on in every case, so scrolling itself is
// unchanged.
bool AccountPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _scroll->viewport() && event->type() == QEvent::Wheel) {
        auto *wheel = static_cast<QWheelEvent *>(event);
        const int dy = wheel->angleDelta().y();
        if (dy > 0 && _scroll->verticalScrollBar()->value() == _scroll->verticalScrollBar()->minimum()) {
            _overscroll += dy;
            if (_overscroll >= kOverscrollToRefresh) {
                _overscroll = 0;
                pullToRefresh();
            }
        } else {
            // A step down, a purely sideways one, or one made away from the top starts the count
            // again, so only an unbroken pull adds up.
            _overscroll = 0;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void AccountPage::scheduleClose()
{
    // build() can run several times while signed out, once per change signalled; one closing is
    // enough.
    if (_closeScheduled)
        return;
    _closeScheduled = true;
    // At the end of this turn of the event loop: whoever signed out finishes first, and the
    // screen leaves only if it is still shown.
    QPointer<AccountPage> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        Navigator *navigator = Navigator::of(self);
        if (!navigator)
            return;
        // Pops every account page lying on top, not just this one, and stops at the first page
        // with another name. The loop uses only the navigator, because this page may be gone after
        // the first pop.
        while (routeNameOf(navigator->currentPage()) == QLatin1String(kAccountRouteName)) {
            // A refused pop leaves the same page on top, so without this exit the loop would never
            // end.
            if (!navigator->pop())
                break;
        }
    });
}

// takeWidget gives the old content back to the caller. Without it, setWidget would delete that
// content at once, possibly in the middle of a click handler belonging to one of its rows.
void AccountPage::replaceContent(QWidget *content)
{
    // A row's handler may be what rebuilt the screen (sign-out): the old content goes later.
    if (QWidget *old = _scroll->takeWidget())
        old->deleteLater();
    _scroll->setWidget(content);
}

void AccountPage::build()
{
    if (!_auth)
        return;
    QWidget *content = new QWidget;
    content->setObjectName(QStringLiteral("account-content"));
    // The sections below assume a signed-in user, so this case is settled before any of them is
    // made.
    if (!_auth->isSignedIn()) {
        _scaffold->setTitle(QString());
        replaceContent(content);
        scheduleClose();
        return;
    }
    // The title and the refresh button lie outside the replaced content, so their texts are set
    // again with each build; the title may also have been emptied by a signed-out one.
    _scaffold->setTitle(vx::tr(u"账户"));
    _refreshButton->setText(vx::tr(u"刷新"));
    auto *outer = new QHBoxLayout(content);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(0);
    outer->addStretch(1);
    // The sections are made without a parent and get one when a layout takes them in; a null means
    // there is nothing to show. Both layouts below must place each of them, or a section left out
    // would have no owner.
    QWidget *banner = staleBanner();
    QWidget *identity = identityRow();
    QWidget *failure = loadFailureSection();
    QWidget *rows = rowsSection();
    QWidget *actions = actionsSection();
    auto addAll = [](QVBoxLayout *column, std::initializer_list<QWidget *> blocks) {
        for (QWidget *block : blocks)
            if (block)
                column->addWidget(block);
    };
    // At the full width of 1040, the left column takes its fixed 400 and the gap 20, which leaves
    // 620 for the rows on the right.
    if (_twoColumns) {
        auto *frame = new QWidget(content);
        frame->setObjectName(QStringLiteral("account-columns"));
        frame->setMaximumWidth(kWideWidth);
        auto *columns = new QHBoxLayout(frame);
        columns->setContentsMargins(0, 0, 0, 0);
        columns->setSpacing(kBlockGap);
        auto *left = new QWidget(frame);
        left->setObjectName(QStringLiteral("account-left-column"));
        left->setFixedWidth(kLeftColumnWidth);
        auto *leftColumn = new QVBoxLayout(left);
        leftColumn->setContentsMargins(0, 0, 0, 0);
        leftColumn->setSpacing(kBlockGap);
        addAll(leftColumn, {banner, identity, failure, actions});
        leftColumn->addStretch(1);
        auto *right = new QWidget(frame);
        right->setObjectName(QStringLiteral("account-right-column"));
        auto *rightColumn = new QVBoxLayout(right);
        rightColumn->setContentsMargins(0, 0, 0, 0);
        rightColumn->setSpacing(kBlockGap);
        // When there are no rows the right column stays, empty, and the left one keeps its width
        // and place.
        addAll(rightColumn, {rows});
        rightColumn->addStretch(1);
        columns->addWidget(left, 0, Qt::AlignTop);
        columns->addWidget(right, 1);
        outer->addWidget(frame, 100);
    } else {
        auto *frame = new QWidget(content);
        frame->setObjectName(QStringLiteral("account-column"));
        frame->setMaximumWidth(kNarrowWidth);
        auto *column = new QVBoxLayout(frame);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(kBlockGap);
        addAll(column, {banner, identity, failure, rows, actions});
        column->addStretch(1);
        // The weight of 100 against 1 on either side gives a narrow window almost wholly to the
        // frame: of 500 px it gets about 490. Once the frame reaches its maximum, the two
        // stretches share the rest and centre it: of 1000 px, 600 go to the frame and 200 to each
        // side.
        outer->addWidget(frame, 100);
    }
    outer->addStretch(1);
    replaceContent(content);
}

QWidget *AccountPage::staleBanner()
{
    // The banner names the time of the data below it, so staleness alone is not enough; there must
    // also be a refresh time to quote.
    if (!_auth->accountStale() || !_auth->accountRefreshedAt())
        return nullptr;
    const ThemeRoles &t = currentTheme().roles();
    auto *card = new ColouredCard(kBannerRadius, [] { return currentTheme().roles().errorContainer; }, nullptr);
    card->setObjectName(QStringLiteral("account-stale-banner"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(16, 8, 8, 8);
    row->setSpacing(12);
    auto *icon = new AccountIcon(AccountIcon::Shape::wifiOff, 20, card);
    icon->setColor(t.onErrorContainer);
    row->addWidget(icon);
    const QLocale locale(currentUiLocale());
    // Converted to local time before the time of day is taken: a refresh at 14:05 UTC reads as
    // 15:05 in a zone one hour ahead. The format follows the language of the interface, not that
    // of the system.
    const QString time = locale.toString(_auth->accountRefreshedAt()->toLocalTime().time(), QLocale::ShortFormat);
    auto *text = new QLabel(vx::tr(u"暂时连不上，下面是 {0} 的数据", {time}), card);
    text->setObjectName(QStringLiteral("account-stale-text"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, t.onErrorContainer);
    text->setPalette(palette);
    row->addWidget(text, 1);
    auto *retry = new QPushButton(vx::tr(u"重试"), card);
    retry->setObjectName(QStringLiteral("account-stale-retry"));
    setButtonRole(retry, "text");
    connect(retry, &QPushButton::clicked, this, &AccountPage::pullToRefresh);
    row->addWidget(retry);
    return card;
}

QWidget *AccountPage::identityRow()
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("account-identity"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(12);
    auto *icon = new AccountIcon(AccountIcon::Shape::person, 24, row);
    layout->addWidget(icon);
    // The account may still be unknown here, since this row is built for any signed-in state;
    // accountTitleText receives the optional as it is.
    auto *label = new QLabel(accountTitleText(_auth->account()), row);
    label->setObjectName(QStringLiteral("account-identity-text"));
    // The text comes from account data. In Qt's automatic mode, a name that looks like HTML would
    // be rendered as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = label->font();
    font.setPixelSize(16);
    label->setFont(font);
    layout->addWidget(label, 1);
    return row;
}

QWidget *AccountPage::loadFailureSection()
{
    // Only for a load that failed with no account to show. With an older account at hand the page
    // keeps showing that one, and staleness is left to the banner.
    if (_auth->account() || !_auth->accountStale())
        return nullptr;
    auto *inner = new QWidget;
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto *text = new QLabel(vx::tr(u"账户信息加载失败，请重试"), inner);
    text->setObjectName(QStringLiteral("account-load-failed-text"));
    text->setWordWrap(true);
    column->addWidget(text);
    auto *retry = new AccountButton(vx::tr(u"重试"), [this] { pullToRefresh(); }, false, inner);
    retry->setObjectName(QStringLiteral("account-load-failed-retry"));
    column->addWidget(retry, 0, Qt::AlignLeft);
    auto *section = new AccountSection(inner, 16);
    section->setObjectName(QStringLiteral("account-load-failed"));
    return section;
}

void AccountPage::showSurvey()
{
    // Checked again at the click: the account the row was built from may have gone since then.
    if (!_auth || !_auth->account())
        return;
    // The survey goes on after this function returns, so it shares ownership of the API object.
    auto api = std::make_shared<AcquisitionApi>(*_auth, kAcquisitionTimeout);
    spawn(showAcquisitionSurvey(QPointer<QWidget>(this), api, _auth->account()->acquisition, _track,
                                QString::fromLatin1(kAcquisitionFromAccount)));
}

QWidget *AccountPage::rowsSection()
{
    std::vector<AccountActionRowSpec> specs;
    const std::optional<AccountInfo> &account = _auth->account();
    // The row depends on the account having an acquisition record, not on an answer in it. A
    // missing source and a source without a label both show the "not filled in" text.
    if (account && account->acquisition) {
        const std::optional<QString> &source = account->acquisition->source;
        const std::optional<QString> label = source ? acquisitionSourceLabel(*source) : std::nullopt;
        specs.push_back({vx::tr(u"你最早在哪里了解到 Veltrano？"), [this] { showSurvey(); }, false, false,
                         label.value_or(vx::tr(u"未填写")), std::nullopt, QStringLiteral("account-acquisition")});
    }
    if (const std::optional<QString> link = currentStoreReviewEntryUrl(account)) {
        AccountEventSink track = _track;
        // The handler keeps its own copies of the link and the sink, because `link` ends with this
        // block while the row can be clicked much later.
        specs.push_back({vx::tr(u"在商店评价"), [url = *link, track] { openStoreReview(url, track); }, false, true,
                         std::nullopt, vx::tr(u"给我们加个油"), QStringLiteral("store-review-entry")});
    }
    if (specs.empty())
        return nullptr; // nothing to offer: no empty card
    auto *inner = new QWidget;
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (size_t i = 0; i < specs.size(); ++i) {
        // A line goes before each row but the first, so two rows get one line and a single row
        // gets none.
        if (i > 0)
            column->addWidget(divider(inner));
        column->addWidget(new AccountActionRow(std::move(specs[i]), inner));
    }
    auto *section = new AccountSection(inner, 0);
    section->setObjectName(QStringLiteral("account-rows"));
    return section;
}

QWidget *AccountPage::actionsSection()
{
    auto *inner = new QWidget;
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The handler holds the service and not the page: signing out leads to a build that discards
    // this very row, and the service itself may be gone by the time of a click.
    QPointer<AuthService> auth = _auth;
    column->addWidget(new AccountActionRow(
        {vx::tr(u"退出登录"),
         [auth] {
             if (auth)
                 spawn(auth->logout());
         },
         false, false, std::nullopt, std::nullopt, QStringLiteral("account-sign-out")},
        inner));
    column->addWidget(divider(inner));
    // Passed on as a QPointer, so that a page closed in the meantime reaches confirmDeleteAccount
    // as null, and it then ends without asking.
    QPointer<QWidget> self(this);
    column->addWidget(new AccountActionRow({vx::tr(u"删除账号"), [self] { spawn(confirmDeleteAccount(self)); }, true,
                                            false, std::nullopt, std::nullopt, QStringLiteral("account-delete")},
                                           inner));
    auto *section = new AccountSection(inner, 0);
    section->setObjectName(QStringLiteral("account-actions"));
    return section;
}

} // namespace vx
