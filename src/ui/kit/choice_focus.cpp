#include "src/ui/kit/choice_focus.h"

#include <QAbstractButton>
#include <QButtonGroup>

namespace vx {

namespace {

// Follows the group's choice and moves the stop with it. Qt's own buttons keep the stop on the
// member that last had the focus, so a set first entered with Shift+Tab, or chosen elsewhere
// since, would be entered on a member that is not the choice.
class ChoiceStop final : public QObject {
public:
    explicit ChoiceStop(QButtonGroup *group) : QObject(group), _group(group)
    {
        const QList<QAbstractButton *> buttons = group->buttons();
        if (!buttons.isEmpty())
            _policy = buttons.front()->focusPolicy();
        connect(group, &QButtonGroup::buttonToggled, this, [this](QAbstractButton *, bool on) {
            if (on)
                settle();
        });
        settle();
    }

    void settle()
    {
        const QList<QAbstractButton *> buttons = _group->buttons();
        QAbstractButton *stop = _group->checkedButton();
        for (auto it = buttons.begin(); !stop && it != buttons.end(); ++it) {
            if ((*it)->isEnabled())
                stop = *it;
        }
        // The stop's policy is the one its screen gave the members since (a panel that takes the
        // focus by Tab alone turns it so): it passes on to the new stop as it is.
        for (QAbstractButton *button : buttons) {
            if (button->focusPolicy() & Qt::TabFocus) {
                _policy = button->focusPolicy();
                break;
            }
        }
        for (QAbstractButton *button : buttons)
            button->setFocusPolicy(button == stop ? _policy : Qt::NoFocus);
    }

private:
    QButtonGroup *_group;
    Qt::FocusPolicy _policy = Qt::StrongFocus;
};

} // namespace

void tabStopOnChoice(QButtonGroup *group)
{
    if (group && group->exclusive() && !group->findChild<ChoiceStop *>(QString(), Qt::FindDirectChildrenOnly))
        new ChoiceStop(group);
}

bool choiceInSet(const QWidget *widget)
{
    const auto *button = qobject_cast<const QAbstractButton *>(widget);
    return button && button->group() && button->group()->exclusive();
}

} // namespace vx
