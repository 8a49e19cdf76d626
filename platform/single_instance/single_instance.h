// One running instance per user session: a lock file held for the life of the first
// instance, and a local socket its main window listens on once it can take forwarded
// launches. A later start finds that socket, sends one tagged message and reads back one
// result value.
// Thread contract: the object lives on the UI thread. claim(), findMainWindow() and
// sendMessage() block their caller (they run before any event loop); the listening side is
// driven by the event loop and never blocks it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace vx {

// The names the marks are made from; the lock and the socket live in a private directory.
inline constexpr char kSingleInstanceMutexName[] = "Local\\Veltrano.App.SingleInstance";
inline constexpr char kMainWindowPropertyName[] = "Veltrano.MainWindow";
// Larger messages are refused on both ends: a command line never comes near this.
inline constexpr qsizetype kMaxInstanceMessageBytes = 4 * 1024 * 1024;
// Launch messages being received at once, and the bytes they may hold together. Any program of
// the user can connect: past the first limit the oldest unfinished message is dropped (a fresh
// start gets through), past the second the message that would exceed it.
inline constexpr int kMaxInstanceConnections = 8;
inline constexpr qsizetype kMaxInstanceBytesHeld = 8 * 1024 * 1024;

struct SingleInstanceTiming {
    int searchPasses = 50;
    std::chrono::milliseconds passInterval{100};
    std::chrono::milliseconds sendTimeout{5000};
    // A peer that stops sending mid-message is dropped after this long.
    std::chrono::milliseconds receiveTimeout{5000};
};

// A connection to the running instance's main window.
class InstanceConnection {
public:
    explicit InstanceConnection(int fd) : _fd(fd) {}
    InstanceConnection(InstanceConnection &&other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    InstanceConnection &operator=(InstanceConnection &&other) noexcept;
    InstanceConnection(const InstanceConnection &) = delete;
    InstanceConnection &operator=(const InstanceConnection &) = delete;
    ~InstanceConnection();
    int fd() const { return _fd; }

private:
    int _fd = -1;
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        first, // this process holds the lock
        running, // another live process holds it
        unavailable, // no private directory or lock could be made
    };

    // The result a message handler answers with; 0 means "not taken".
    using MessageHandler = std::function<quint32(quint32 tag, const QByteArray &payload)>;

    explicit SingleInstance(QString directory = defaultDirectory(), SingleInstanceTiming timing = {},
                            QObject *parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/veltrano, else <temp>/veltrano-<uid>.
    static QString defaultDirectory();
    static QString lockFilePath(const QString &directory);
    static QString socketPath(const QString &directory);
    QString directory() const { return _directory; }

    // Takes the lock when nobody holds it. A lock left by a process that died is taken
    // over, and the socket it left behind is removed. Kept until this object is destroyed.
    Claim claim();
    bool holdsLock() const { return _lock && _lock->isLocked(); }

    // Looks for a listening main window: up to searchPasses attempts, passInterval apart
    // (also after the last miss).
    std::optional<InstanceConnection> findMainWindow();
    // Sends one message and waits for its result value, at most sendTimeout. nullopt when
    // the message cannot be sent or no result arrives in time.
    std::optional<quint32> sendMessage(InstanceConnection &connection, quint32 tag, QByteArrayView payload);

    // Starts answering later starts. Only the lock holder listens, so a second instance
    // never takes the socket of the first. False when not listening.
    bool listen(MessageHandler handler);
    bool isListening() const;
    // Stops answering and removes the socket; the lock stays held.
    void stopListening();
    // Launch messages being received now, and the bytes they hold.
    int connectionCount() const;
    qsizetype bytesHeld() const;

    struct Incoming;

private:
    void accept();
    void serve(QLocalSocket *socket);
    void drop(const std::shared_ptr<Incoming> &incoming);

    QString _directory;
    SingleInstanceTiming _timing;
    bool _directoryReady = false;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer *_server = nullptr;
    MessageHandler _handler;
    // Oldest first.
    std::vector<std::shared_ptr<Incoming>> _incoming;
};

} // namespace vx
