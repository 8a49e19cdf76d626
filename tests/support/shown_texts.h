// Every text a user can meet under a widget tree (label and button texts, tooltips, accessible
// names, drop-down entries, menu entries), sorted, so a screen that followed a change of the UI
// language compares equal to one built in that language.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QStringList>
#include <QWidget>

namespace vx::test {

inline QStringList shownTexts(QWidget *root)
{
    QStringList texts;
    const auto add = [&texts](const QString &text) {
        if (!text.isEmpty())
            texts << text;
    };
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *widget : widgets) {
        add(widget->toolTip());
        add(widget->accessibleName());
        if (auto *label = qobject_cast<QLabel *>(widget))
            add(label->text());
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            add(button->text());
        else if (auto *box = qobject_cast<QComboBox *>(widget))
            for (int i = 0; i < box->count(); ++i)
                add(box->itemText(i));
        else if (auto *menu = qobject_cast<QMenu *>(widget))
            for (QAction *action : menu->actions())
                add(action->text());
    }
    texts.sort();
    return texts;
}

} // namespace vx::test
