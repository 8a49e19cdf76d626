// A set of choices the keyboard meets as one stop, as it meets radio buttons: Tab and Shift+Tab
// enter an exclusive button group on its current choice, and the arrows move among its members,
// choosing as they go.
// Thread contract: UI thread only.
#pragma once

class QButtonGroup;
class QWidget;

namespace vx {

// Keeps the one Tab stop of `group` on its checked member (its first enabled member while none
// is checked), whichever way Tab comes in and whatever made the choice (a click, an arrow, a
// setting changed elsewhere). The stop takes the focus the way the screen has it take the focus
// (the members' policy as given); the other members are reached by the arrows and chosen by a click.
void tabStopOnChoice(QButtonGroup *group);

// True for a member of an exclusive button group: a screen that orders its Tab stops keeps every
// member in its place among them, since any one of them may be the stop next.
bool choiceInSet(const QWidget *widget);

} // namespace vx
