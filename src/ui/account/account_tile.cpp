/*
 * Turns an account into an avatar letter and a title, and taps or keys into one notification. The
 * constructor and later updates both go through setAccount, which derives the avatar text and lets
 * retranslate rebuild title, tooltip and label. The full title is kept apart from the label, whose
 * text is cut again on each resize. Input handlers change the hover and press flags or end in tap;
 * paintEvent reads the flags, the focus and the theme.
 */
#include "src/ui/account/account_tile.h"

#include "src/i18n/tr.h"
#include "src/ui/account/account_icons.h"
#include "src/ui/kit/theme.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>

namespace vx {

namespace {

// Used by the layout margin and by paintEvent, so the text starts clear of the circle, at 16 + 40
// + 16 = 72 pixels.
constexpr int kAvatarRadius = 20;
constexpr int kTileHeight = 64;

} // namespace

QString accountAvatarText(const std::optional<QString> &email)
{
    if (!email || email->isEmpty())
        return QStringLiteral("?");
    // The layout's own notion of a character, so "é" written as e + accent stays one letter.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, *email);
    finder.toStart();
    // The boundary is an index in UTF-16 units: for e + accent + v it is 2, so both units are
    // kept. Without a boundary the result is -1 and one unit is taken.
    const qsizetype end = finder.toNextBoundary();
    const QString first = email->left(end > 0 ? end : 1);
    return first.toUpper();
}

QString accountTitleText(const std::optional<AccountInfo> &account)
{
    if (account && account->email && !account->email->isEmpty())
        return *account->email;
    return vx::tr(u"已登录");
}

AccountTile::AccountTile(std::optional<AccountInfo> account, std::function<void()> onTap, QWidget *parent)
    : QWidget(parent), _onTap(std::move(onTap))
{
    setObjectName(QStringLiteral("account-tile"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(kTileHeight);
    auto *row = new QHBoxLayout(this);
    // The avatar is painted in the left margin.
    row->setContentsMargins(16 + 2 * kAvatarRadius + 16, 8, 16, 8);
    row->setSpacing(12);
    _titleLabel = new QLabel(this);
    _titleLabel->setObjectName(QStringLiteral("account-tile-title"));
    _titleLabel->setTextFormat(Qt::PlainText);
    _titleLabel->setMinimumWidth(40);
    // The label ignores the width of its text, so a long address cannot widen the tile; elide fits
    // the text to the width given.
    _titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(_titleLabel, 1);
    _chevron = new AccountIcon(AccountIcon::Shape::chevron, 20, this);
    row->addWidget(_chevron);
    connect(&currentTheme(), &ChangeNotifier::changed, this, qOverload<>(&QWidget::update));
    // Comes last because it writes to the title label created above.
    setAccount(std::move(account));
}

void AccountTile::setAccount(std::optional<AccountInfo> account)
{
    _account = std::move(account);
    _avatarText = accountAvatarText(_account ? _account->email : std::nullopt);
    retranslate();
}

void AccountTile::retranslate()
{
    _title = accountTitleText(_account);
    setToolTip(_title);
    elide();
    update();
}

QSize AccountTile::sizeHint() const
{
    return {360, kTileHeight};
}

void AccountTile::elide()
{
    const int width = _titleLabel->width();
    // Cuts from the whole title, not from the label's text, so letters return when the tile grows.
    _titleLabel->setText(width > 0 ? _titleLabel->fontMetrics().elidedText(_title, Qt::ElideRight, width) : _title);
}

void AccountTile::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    elide();
}

void AccountTile::paintEvent(QPaintEvent *)
{
    const ThemeRoles &t = currentTheme().roles();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (_hovered || _pressed || hasFocus()) {
        QColor wash = t.onSurface;
        wash.setAlphaF(_pressed ? 0.12 : 0.06);
        painter.fillRect(rect(), wash);
    }
    // Centred vertically: at a height of 64 the circle starts at (64 - 40) / 2 = 12.
    const QRectF avatar(16, (height() - 2 * kAvatarRadius) / 2.0, 2 * kAvatarRadius, 2 * kAvatarRadius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(t.primaryContainer);
    painter.drawEllipse(avatar);
    QFont font = this->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(t.onPrimaryContainer);
    painter.drawText(avatar, Qt::AlignCenter, _avatarText);
}

void AccountTile::tap()
{
    // The signal goes out before the callback, which may be empty.
    Q_EMIT tapped();
    if (_onTap)
        _onTap();
}

void AccountTile::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        _pressed = true;
        update();
    }
}

void AccountTile::mouseReleaseEvent(QMouseEvent *event)
{
    // Read before it is cleared: a tap needs a left press that began here and a release inside the
    // tile, so dragging out cancels it.
    const bool wasPressed = _pressed;
    _pressed = false;
    update();
    if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
}

void AccountTile::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        tap();
        return;
    default:
        // Other keys go to the base class, which leaves them to the parent.
        QWidget::keyPressEvent(event);
    }
}

void AccountTile::enterEvent(QEnterEvent *event)
{
    _hovered = true;
    update();
    QWidget::enterEvent(event);
}

void AccountTile::leaveEvent(QEvent *event)
{
    _hovered = false;
    update();
    QWidget::leaveEvent(event);
}

} // namespace vx
