// The signed-in account as one row of the settings page: a round avatar with the first letter
// of the e-mail address, the address itself, and a chevron; a tap opens the account screen.
// Thread contract: UI thread only.
#pragma once

#include "src/auth/account_info.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace vx {

class AccountIcon;

// The avatar's text: the first user-perceived character of `email` in upper case (a letter
// made of several code points stays whole), or "?" when there is no address.
QString accountAvatarText(const std::optional<QString> &email);
// The tile's and the identity row's title: the address, or "已登录" in the UI language.
QString accountTitleText(const std::optional<AccountInfo> &account);

class AccountTile : public QWidget {
    Q_OBJECT
public:
    AccountTile(std::optional<AccountInfo> account, std::function<void()> onTap, QWidget *parent = nullptr);

    void setAccount(std::optional<AccountInfo> account);
    const std::optional<AccountInfo> &account() const { return _account; }
    QString avatarText() const { return _avatarText; }
    // The whole title (the label may show it shortened with an ellipsis).
    QString titleText() const { return _title; }
    // Reads the title again in the current UI language.
    void retranslate();

    QSize sizeHint() const override;

Q_SIGNALS:
    void tapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void elide();
    void tap();

    std::optional<AccountInfo> _account;
    std::function<void()> _onTap;
    QString _avatarText;
    QString _title;
    QLabel *_titleLabel;
    AccountIcon *_chevron;
    bool _pressed = false;
    bool _hovered = false;
};

} // namespace vx
