#include "tests/support/loopback_port.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace vx::test {

namespace {

// The ports tests may take: above the well-known ones, below the kernel's ephemeral range when
// there is room there, else above it.
std::pair<int, int> candidatePorts()
{
    constexpr int kLowest = 20000;
    int ephemeralLow = 32768;
    int ephemeralHigh = 60999;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> bounds = range.readAll().simplified().split(' ');
        if (bounds.size() == 2) {
            ephemeralLow = bounds[0].toInt();
            ephemeralHigh = bounds[1].toInt();
        }
    }
    if (ephemeralLow - kLowest >= 1000)
        return {kLowest, ephemeralLow - 1};
    if (65535 - ephemeralHigh >= 1000)
        return {ephemeralHigh + 1, 65535};
    return {kLowest, 65535};
}

bool freeOn(const QHostAddress &address, quint16 port)
{
    QTcpServer probe;
    if (probe.listen(address, port))
        return true;
    // A machine without IPv6 loopback has nothing there to collide with.
    return address.protocol() == QAbstractSocket::IPv6Protocol
        && (probe.serverError() == QAbstractSocket::UnsupportedSocketOperationError
            || probe.serverError() == QAbstractSocket::SocketAddressNotAvailableError);
}

} // namespace

quint16 reserveLoopbackPort()
{
    const auto [first, last] = candidatePorts();
    const int count = last - first + 1;
    const QString folder = QDir::tempPath() + QStringLiteral("/vx-test-ports");
    QDir().mkpath(folder);
    // Processes starting together begin their search at different places.
    const int offset = int((quint64(getpid()) * 7919u) % quint64(count));
    for (int i = 0; i < count; ++i) {
        const auto port = quint16(first + (offset + i) % count);
        const QByteArray lockPath = QFile::encodeName(folder + QLatin1Char('/') + QString::number(port));
        const int fd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        if (freeOn(QHostAddress(QHostAddress::LocalHost), port)
            && freeOn(QHostAddress(QHostAddress::LocalHostIPv6), port)) {
            // Held, and so claimed, until the process ends.
            return port;
        }
        close(fd);
    }
    return 0;
}

} // namespace vx::test
