// The building blocks of the account page: its scaffold (title bar and body), rounded
// sections, action rows and buttons.
// Thread contract: UI thread only.
#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace vx {

class AccountIcon;

// A label in the muted text colour, plain text.
QLabel *accountMutedLabel(const QString &text, QWidget *parent);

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

} // namespace vx
