// The account screen: who is signed in, a warning when the account could not be refreshed, the
// acquisition survey and the store rating when they apply, sign-out and the way to the web page
// that deletes the account. A full page on the navigator that closes itself after a sign-out,
// wherever the sign-out came from. Its building blocks are here too.
// Thread contract: UI thread only.
#pragma once

#include "base/metrics.h"
#include "src/ui/account/account_widgets.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;

namespace vx {

class AccountIcon;
class AuthService;

inline constexpr char kAccountRouteName[] = "/account/surface";
// From this width the screen stands in two columns.
inline constexpr int kAccountTwoColumnWidth = 840;

// Where a screen sends its product events (the analytics' track); may be empty.
using AccountEventSink = std::function<void(const QString &name, const MetricProps &props)>;

// Pushes the account screen on the navigator `context` stands in and returns at once; nothing
// happens when it stands in none.
void openAccountPage(QWidget *context, AuthService &auth, AccountEventSink track = {});
// Builds a page with `builder` and names its route "/account/surface".
QWidget *accountRoute(const std::function<QWidget *()> &builder);
// The route name a page was pushed under (empty for an unnamed page).
QString routeNameOf(const QWidget *page);

// The website's page where an account is deleted: the site's "/accounts" with "#delete".
QString accountDeletionUrl();
// Asks first; only a confirmed answer opens the deletion page in the browser. Done when the
// dialog is closed (at once when `context` is gone).
QCoro::Task<void> confirmDeleteAccount(QPointer<QWidget> context);

class AccountPage : public QWidget {
    Q_OBJECT
public:
    AccountPage(AuthService &auth, AccountEventSink track = {}, QWidget *parent = nullptr);
    ~AccountPage() override;

    AccountScaffold *scaffold() const { return _scaffold; }
    // Whether the content stands in two columns (the width at the last build).
    bool twoColumns() const { return _twoColumns; }
    bool refreshing() const { return _refreshing > 0; }
    // How many times this screen arranged its own closing (at most once).
    int closesScheduled() const { return _closeScheduled ? 1 : 0; }
    // Pull to refresh: refreshes the account; the indicator spins until it is done.
    void pullToRefresh();

    // Goes back as the title bar's arrow does: the page leaves its navigator when it is on top.
    void goBack();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QCoro::Task<void> refresh(QPointer<AccountPage> self);
    void build();
    void replaceContent(QWidget *content);
    void scheduleClose();
    void showSurvey();
    QWidget *staleBanner();
    QWidget *identityRow();
    QWidget *loadFailureSection();
    QWidget *rowsSection();
    QWidget *actionsSection();
    bool wantsTwoColumns() const;

    QPointer<AuthService> _auth;
    AccountEventSink _track;
    AccountScaffold *_scaffold;
    QProgressBar *_indicator;
    QPushButton *_refreshButton;
    QScrollArea *_scroll;
    bool _closeScheduled = false;
    bool _twoColumns = false;
    int _refreshing = 0;
    int _overscroll = 0;
};

} // namespace vx
