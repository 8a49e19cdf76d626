// The account screen: who is signed in, a warning when the account could not be refreshed, the
// acquisition survey and the store rating when they apply, sign-out and the way to the web page
// that deletes the account. A full page on the navigator that closes itself after a sign-out,
// wherever the sign-out came from. Its building blocks are here too.
// Thread contract: UI thread only.
#pragma once

#include "base/metrics.h"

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

// A page with a title bar (back button, title, trailing actions) over its body.
class AccountScaffold : public QWidget {
    Q_OBJECT
public:
    AccountScaffold(const QString &title, QWidget *body, QWidget *parent = nullptr);
    void setTitle(const QString &title);
    QString title() const;
    void setBody(QWidget *body);
    QWidget *body() const { return _body; }
    // Widgets at the end of the title bar.
    void addAction(QWidget *action);
    QPushButton *backButton() const { return _back; }

Q_SIGNALS:
    void backRequested();

private:
    QLabel *_title;
    QPushButton *_back;
    QWidget *_actions;
    QVBoxLayout *_column;
    QWidget *_body = nullptr;
};

// A card with rounded corners in the raised surface colour that clips its child.
class AccountSection : public QWidget {
    Q_OBJECT
public:
    AccountSection(QWidget *child, int spacing = 0, QWidget *parent = nullptr);
    QWidget *child() const { return _child; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *_child;
};

struct AccountActionRowSpec {
    QString title;
    std::function<void()> handler; // none: the row is drawn disabled
    bool destructive = false;
    bool external = false;
    std::optional<QString> secondLine;
    std::optional<QString> note;
    std::optional<QString> key; // object name, for tests and tools
};

// A row at least 56 high: title (and note), an optional second line, a chevron or an
// outward arrow.
class AccountActionRow : public QWidget {
    Q_OBJECT
public:
    explicit AccountActionRow(AccountActionRowSpec spec, QWidget *parent = nullptr);
    const AccountActionRowSpec &spec() const { return _spec; }
    // What the title line reads (title and note).
    QString titleLine() const;
    QString secondLine() const;
    bool hasIcon() const { return _icon != nullptr; }
    void activate();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    AccountActionRowSpec _spec;
    QLabel *_title;
    QLabel *_second = nullptr;
    AccountIcon *_icon = nullptr;
    bool _pressed = false;
    bool _hovered = false;
};

// A filled button when primary, else a text button; at least 48 wide and 50 high.
class AccountButton : public QPushButton {
    Q_OBJECT
public:
    AccountButton(const QString &label, std::function<void()> handler, bool primary = false,
                  QWidget *parent = nullptr);
    bool isPrimary() const { return _primary; }

private:
    bool _primary;
};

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

protected:
    void resizeEvent(QResizeEvent *event) override;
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
