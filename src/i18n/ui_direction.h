// The direction each interface language is written in, which the whole window takes on.
// Safe on any thread.
#pragma once

#include <QString>

namespace vx {

// The direction a UI language (or any language tag) is written in, from the script its locale
// uses: right to left for Arabic and every other language whose script runs that way, left to
// right otherwise and for a tag no locale knows.
Qt::LayoutDirection uiLanguageDirection(const QString &code);

} // namespace vx
