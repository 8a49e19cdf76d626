#include "src/i18n/ui_direction.h"

#include <QLocale>

namespace vx {

Qt::LayoutDirection uiLanguageDirection(const QString &code)
{
    // QLocale reads "pt-BR" and "pt_BR" alike; a tag it does not know gives the C locale, which
    // is written left to right.
    const QLocale locale(code);
    return locale.textDirection() == Qt::RightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
}

} // namespace vx
