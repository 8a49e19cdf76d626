// Texts that follow the UI language while a screen is open. A change of the UI language reaches
// every widget as Qt's language-change event; a widget whose texts were set once when it was
// built names itself again through the function it registered here.
// Thread contract: UI thread only.
#pragma once

#include <functional>

class QWidget;

namespace vx {

// Calls `name` now and again after every change of the UI language, for as long as `owner`
// lives. `name` sets texts, tooltips and accessible names from the text table; it must not
// delete `owner`.
void followLanguage(QWidget *owner, std::function<void()> name);

} // namespace vx
