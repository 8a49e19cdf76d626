/*
 * Stores both names in QCoreApplication's static state, so no application instance is needed.
 */
#include "base/app_identity.h"

#include <QCoreApplication>

namespace vx {

void applyApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
}

} // namespace vx
