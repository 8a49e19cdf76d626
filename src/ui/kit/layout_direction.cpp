#include "src/ui/kit/layout_direction.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_direction.h"
#include "src/ui/kit/toolkit_translations.h"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QWidget>

namespace vx {

namespace {

// Watches its parent for the direction change. A filter rather than a subclass, so any widget (a
// stock menu, a plain holder) can take part.
class DirectionFollower final : public QObject {
public:
    DirectionFollower(QWidget *owner, std::function<void()> place) : QObject(owner), _place(std::move(place))
    {
        owner->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::LayoutDirectionChange)
            _place();
        return false;
    }

private:
    std::function<void()> _place;
};

// Holds back the application's language-change announcements while it lives, and makes one as it
// goes when any was held. Qt announces a change on every translator installed or removed, and
// the text table on every change of language: the application heard one switch up to three
// times, and whatever listens to it with it (the windows' own events Qt merges).
class OneLanguageChange final : public QObject {
public:
    OneLanguageChange()
    {
        if (qApp)
            qApp->installEventFilter(this);
    }
    ~OneLanguageChange() override
    {
        if (!qApp)
            return;
        qApp->removeEventFilter(this);
        if (_held) {
            QEvent changed(QEvent::LanguageChange);
            QCoreApplication::sendEvent(qApp, &changed);
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != qApp || event->type() != QEvent::LanguageChange)
            return false;
        _held = true;
        return true;
    }

private:
    bool _held = false;
};

} // namespace

QString applyUiLanguage(const QString &setting, const QString &systemTag)
{
    // Set explicitly, Qt no longer derives the direction from its translators on a language
    // change (our texts come from the text table, which no translator knows).
    const Qt::LayoutDirection before = QGuiApplication::layoutDirection();
    QGuiApplication::setLayoutDirection(uiLanguageDirection(normalizeUiLocale(setting, systemTag)));
    // What is painted by hand mirrors only when painted again; a widget that kept its place would
    // otherwise keep its old picture.
    if (QGuiApplication::layoutDirection() != before) {
        for (QWidget *window : QApplication::topLevelWidgets())
            window->update();
    }
    // One switch is one announcement, however many translations it swaps.
    const OneLanguageChange once;
    const QString code = setUiLocale(setting, systemTag);
    // The toolkit's own labels (the file dialogs') follow, after the direction is ours.
    useToolkitTranslations(code);
    return code;
}

void followDirection(QWidget *owner, std::function<void()> place)
{
    place();
    new DirectionFollower(owner, std::move(place));
}

QMargins visualMargins(const QWidget *widget, const QMargins &margins)
{
    if (!widget || !widget->isRightToLeft())
        return margins;
    return {margins.right(), margins.top(), margins.left(), margins.bottom()};
}

void mirrorMargins(QWidget *owner, QLayout *layout, const QMargins &margins)
{
    const QPointer<QLayout> kept(layout);
    followDirection(owner, [owner, kept, margins] {
        if (kept)
            kept->setContentsMargins(visualMargins(owner, margins));
    });
}

QRect visualRect(const QWidget *widget, const QRect &within, const QRect &rect)
{
    if (!widget || !widget->isRightToLeft())
        return rect;
    return QRect(within.left() + within.right() - rect.right(), rect.top(), rect.width(), rect.height());
}

QRectF visualRect(const QWidget *widget, const QRectF &within, const QRectF &rect)
{
    if (!widget || !widget->isRightToLeft())
        return rect;
    return QRectF(within.left() + within.right() - rect.right(), rect.top(), rect.width(), rect.height());
}

Qt::Alignment startAlignment(const QWidget *widget)
{
    return (widget && widget->isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute;
}

} // namespace vx
