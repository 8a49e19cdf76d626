#include "src/ui/kit/follow_language.h"

#include <QEvent>
#include <QWidget>

namespace vx {

namespace {

// Watches its parent for the language-change event. A filter rather than a subclass, so any
// widget (a stock label, a menu) can take part.
class LanguageFollower final : public QObject {
public:
    LanguageFollower(QWidget *owner, std::function<void()> name) : QObject(owner), _name(std::move(name))
    {
        owner->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::LanguageChange)
            _name();
        return false;
    }

private:
    std::function<void()> _name;
};

} // namespace

void followLanguage(QWidget *owner, std::function<void()> name)
{
    name();
    new LanguageFollower(owner, std::move(name));
}

} // namespace vx
