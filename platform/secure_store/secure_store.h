// The per-user secret store: a few named secrets (the session token) kept by the desktop's
// keyring over the Secret Service. Never a clear-text file: when no keyring answers, secrets
// live in this process's memory for the run and the store says so once.
// Thread contract: made and used on the UI thread; operations are tasks on its event loop. The
// keyring itself is asked on a thread of its own, and its answers come back to the UI thread.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>

namespace vx {

// The keyring refused or failed an operation that it did answer (access denied, a write
// that did not stick). `code` names the kind for reports; the keyring's own text is not kept.
class SecureStoreError : public std::runtime_error {
public:
    explicit SecureStoreError(QString code)
        : std::runtime_error("secure store failed: " + code.toStdString()), code(std::move(code))
    {}
    QString code;
};

class SecureStore {
public:
    virtual ~SecureStore() = default;
    // The secret under `key`, or none when nothing is stored. Throws SecureStoreError.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removing a key that holds nothing succeeds.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// How long one keyring call may take before the keyring counts as not answering: a locked
// keyring on a machine without a desktop would otherwise wait for a prompt nobody sees.
inline constexpr std::chrono::milliseconds kKeyringCallTimeout{10000};

// The secure store over QtKeychain (Secret Service). Entries live under the service name of
// the application, so every program of the product shares them. When the keyring is not there
// (no session bus, no Secret Service, no collection, no answer in time) or will not keep a
// secret, the store turns to memory for the rest of the run; a read the keyring refuses and a
// delete it cannot do fail with SecureStoreError. A keyring that answers after its time-out
// keeps nothing: a write it completes late is deleted again, and a removal while memory-only is
// also sent to the keyring.
class KeychainSecureStore : public QObject, public SecureStore {
    Q_OBJECT
public:
    explicit KeychainSecureStore(QString serviceName = QString(),
                                 std::chrono::milliseconds callTimeout = kKeyringCallTimeout,
                                 QObject *parent = nullptr);
    ~KeychainSecureStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    const QString &serviceName() const { return _serviceName; }
    // No keyring answered: from then on, for this run, secrets are kept in memory only.
    bool isMemoryOnly() const { return _memoryOnly; }

Q_SIGNALS:
    // Emitted once, when the store falls back to memory for the run.
    void memoryOnlyStarted();
    // A keyring delete made while memory-only (a sign-out, a late write taken back) was answered.
    void keyringCleanedUp();

private:
    struct Outcome;
    QCoro::Task<Outcome> runJob(int kind, QString key, QString value);
    void fallBackToMemory();

    QString _serviceName;
    std::chrono::milliseconds _callTimeout;
    bool _memoryOnly = false;
    std::map<QString, QString> _memory;
};

} // namespace vx
