/*
 * Makes an id by filling eight bytes from the system generator as two 32-bit words and writing
 * them as hex.
 */
#include "src/telemetry/event_sink.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace vx {

QString newAttemptId()
{
    QByteArray bytes(8, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(bytes.data()),
                                         reinterpret_cast<quint32 *>(bytes.data() + bytes.size()));
    return QString::fromLatin1(bytes.toHex());
}

} // namespace vx
