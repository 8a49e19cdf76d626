#include "platform/single_instance/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vx {

namespace {

// Frame on the socket, both directions big-endian so the tag reads "VX0L" in the stream:
//   request: tag (4 bytes), payload length (4 bytes), payload
//   answer:  result value (4 bytes)
constexpr qsizetype kHeaderBytes = 8;
constexpr qsizetype kAnswerBytes = 4;

QString nameAfter(const char *name)
{
    // "Local\..." names a per-session object; the private directory already is per user.
    QString text = QString::fromLatin1(name);
    const qsizetype slash = text.lastIndexOf(QLatin1Char('\\'));
    return slash >= 0 ? text.mid(slash + 1) : text;
}

// A directory only this user can enter: made with mode 0700, or an existing one that we
// own and can tighten. Anything else (another owner, a symlink) is refused.
bool preparePrivateDirectory(const QString &directory)
{
    const QByteArray path = QFile::encodeName(directory);
    if (path.isEmpty())
        return false;
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}

bool waitFor(int fd, short events, const QDeadlineTimer &deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

InstanceConnection &InstanceConnection::operator=(InstanceConnection &&other) noexcept
{
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

InstanceConnection::~InstanceConnection()
{
    if (_fd >= 0)
        ::close(_fd);
}

SingleInstance::SingleInstance(QString directory, SingleInstanceTiming timing, QObject *parent)
    : QObject(parent), _directory(std::move(directory)), _timing(timing)
{
    _directoryReady = preparePrivateDirectory(_directory);
}

SingleInstance::~SingleInstance()
{
    // The socket goes before the lock, so no later start finds a socket without an owner.
    if (_server)
        _server->close();
}

QString SingleInstance::defaultDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return runtime + QStringLiteral("/veltrano");
    return QDir::tempPath() + QStringLiteral("/veltrano-") + QString::number(::geteuid());
}

QString SingleInstance::lockFilePath(const QString &directory)
{
    return directory + QLatin1Char('/') + nameAfter(kSingleInstanceMutexName) + QStringLiteral(".lock");
}

QString SingleInstance::socketPath(const QString &directory)
{
    return directory + QLatin1Char('/') + nameAfter(kMainWindowPropertyName);
}

SingleInstance::Claim SingleInstance::claim()
{
    if (holdsLock())
        return Claim::first;
    if (!_directoryReady)
        return Claim::unavailable;
    _lock = std::make_unique<QLockFile>(lockFilePath(_directory));
    // The lock is held for the whole run: age says nothing, only a dead owner makes it stale.
    _lock->setStaleLockTime(0);
    if (_lock->tryLock(0)) {
        QLocalServer::removeServer(socketPath(_directory));
        return Claim::first;
    }
    const auto error = _lock->error();
    _lock.reset();
    return error == QLockFile::LockFailedError ? Claim::running : Claim::unavailable;
}

std::optional<InstanceConnection> SingleInstance::findMainWindow()
{
    const QByteArray path = QFile::encodeName(socketPath(_directory));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!_directoryReady || path.size() >= qsizetype(sizeof(address.sun_path)))
        return std::nullopt;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));

    for (int pass = 0; pass < _timing.searchPasses; ++pass) {
        // Non-blocking: a listener whose queue is full counts as a miss instead of hanging us.
        InstanceConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (connection.fd() < 0)
            return std::nullopt;
        if (::connect(connection.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0)
            return connection;
        QThread::msleep(std::uint64_t(_timing.passInterval.count()));
    }
    return std::nullopt;
}

std::optional<quint32> SingleInstance::sendMessage(InstanceConnection &connection, quint32 tag, QByteArrayView payload)
{
    if (connection.fd() < 0 || payload.size() > kMaxInstanceMessageBytes)
        return std::nullopt;
    QByteArray frame(kHeaderBytes, Qt::Uninitialized);
    qToBigEndian<quint32>(tag, frame.data());
    qToBigEndian<quint32>(quint32(payload.size()), frame.data() + 4);
    frame.append(payload.data(), payload.size());

    const QDeadlineTimer deadline(_timing.sendTimeout);
    qsizetype sent = 0;
    while (sent < frame.size()) {
        const ssize_t n
            = ::send(connection.fd(), frame.constData() + sent, std::size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(connection.fd(), POLLOUT, deadline))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }

    char answer[kAnswerBytes];
    qsizetype received = 0;
    while (received < kAnswerBytes) {
        const ssize_t n = ::recv(connection.fd(), answer + received, std::size_t(kAnswerBytes - received), 0);
        if (n > 0) {
            received += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(connection.fd(), POLLIN, deadline))
                return std::nullopt;
        } else {
            return std::nullopt; // closed without an answer
        }
    }
    return qFromBigEndian<quint32>(answer);
}

bool SingleInstance::listen(MessageHandler handler)
{
    if (_server && _server->isListening())
        return true;
    if (!holdsLock())
        return false;
    _handler = std::move(handler);
    if (!_server) {
        _server = new QLocalServer(this);
        _server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    }
    if (!_server->listen(socketPath(_directory))) {
        qWarning("single instance: cannot listen on %s: %s", qUtf8Printable(socketPath(_directory)),
                 qUtf8Printable(_server->errorString()));
        return false;
    }
    return true;
}

bool SingleInstance::isListening() const
{
    return _server && _server->isListening();
}

void SingleInstance::stopListening()
{
    _handler = {};
    if (_server)
        _server->close();
}

struct SingleInstance::Incoming {
    QPointer<QLocalSocket> socket;
    QByteArray header;
    QByteArray payload;
    qint64 length = -1;
    bool answered = false;
    qsizetype held() const { return header.size() + payload.size(); }
};

int SingleInstance::connectionCount() const
{
    return int(_incoming.size());
}

qsizetype SingleInstance::bytesHeld() const
{
    qsizetype total = 0;
    for (const auto &incoming : _incoming)
        total += incoming->held();
    return total;
}

void SingleInstance::drop(const std::shared_ptr<Incoming> &incoming)
{
    std::erase(_incoming, incoming);
    // Given back at once, not when the socket object goes.
    incoming->header = QByteArray();
    incoming->payload = QByteArray();
    if (QLocalSocket *socket = incoming->socket) {
        if (!incoming->answered)
            socket->abort();
        socket->deleteLater();
    }
}

void SingleInstance::accept()
{
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        if (int(_incoming.size()) >= kMaxInstanceConnections) {
            auto oldest = std::find_if(_incoming.begin(), _incoming.end(),
                                       [](const auto &incoming) { return !incoming->answered; });
            drop(oldest != _incoming.end() ? *oldest : _incoming.front());
        }
        serve(socket);
    }
}

void SingleInstance::serve(QLocalSocket *socket)
{
    // Qt stops reading from the kernel at this size, so a peer cannot make us buffer more
    // than one bounded chunk ahead of what the frame asks for.
    socket->setReadBufferSize(64 * 1024);
    auto incoming = std::make_shared<Incoming>();
    incoming->socket = socket;
    _incoming.push_back(incoming);
    std::weak_ptr<Incoming> weak = incoming;
    connect(socket, &QLocalSocket::disconnected, this, [this, weak] {
        if (auto gone = weak.lock())
            drop(gone);
    });
    // A peer that stops sending mid-message, or never reads the answer, is dropped.
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, weak] {
        if (auto late = weak.lock())
            drop(late);
    });
    timer->start(_timing.receiveTimeout);

    auto answer = [socket](Incoming &message, quint32 result) {
        message.answered = true;
        message.header = QByteArray();
        message.payload = QByteArray();
        char bytes[kAnswerBytes];
        qToBigEndian<quint32>(result, bytes);
        socket->write(bytes, kAnswerBytes);
        socket->disconnectFromServer(); // after the answer is written
    };

    connect(socket, &QLocalSocket::readyRead, this, [this, socket, weak, answer] {
        const auto frame = weak.lock();
        if (!frame || frame->answered)
            return;
        if (frame->length < 0) {
            frame->header += socket->read(kHeaderBytes - frame->header.size());
            if (frame->header.size() < kHeaderBytes)
                return;
            frame->length = qFromBigEndian<quint32>(frame->header.constData() + 4);
            if (frame->length > kMaxInstanceMessageBytes) {
                answer(*frame, 0);
                return;
            }
        }
        const qsizetype room = kMaxInstanceBytesHeld - bytesHeld();
        const qint64 wanted = std::min<qint64>(frame->length - frame->payload.size(), socket->bytesAvailable());
        if (wanted > room) {
            drop(frame);
            return;
        }
        frame->payload += socket->read(frame->length - frame->payload.size());
        if (frame->payload.size() < frame->length)
            return;
        const quint32 tag = qFromBigEndian<quint32>(frame->header.constData());
        const QByteArray payload = std::exchange(frame->payload, QByteArray());
        quint32 result = 0;
        // A copy: the handler may stop the listening, which clears _handler under it.
        if (const MessageHandler handler = _handler) {
            try {
                result = handler(tag, payload);
            } catch (...) {
                result = 0;
            }
        }
        answer(*frame, result);
    });
    // Bytes may have arrived before the connection was handed to us.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(socket, &QLocalSocket::readyRead, Qt::QueuedConnection);
}

} // namespace vx
