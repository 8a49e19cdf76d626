#include "platform/secure_store/secure_store.h"

#include "base/app_identity.h"
#include "base/completer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtGlobal>

#include <qt6keychain/keychain.h>

#include <functional>
#include <memory>
#include <utility>

namespace vx {

namespace {

enum JobKind { kRead, kWrite, kRemove };

// The one thread every keyring job of the process runs on. Finding the keyring can block for a
// long while (loading the Secret Service client, looking for a session bus, starting a bus
// launcher when there is none, waiting on the keyring's answers); none of that may hold the UI.
// The keyring library keeps process-wide state for the thread that first used it, so it is
// always the same thread. Stopped when the application object goes; a thread still stuck in a
// call the keyring never answers is left to the end of the process rather than holding the exit.
struct KeyringThread {
    QThread *thread = nullptr;
    // Lives on the keyring thread: work is posted to it.
    QObject *context = nullptr;
};

KeyringThread &keyringThreadSlot()
{
    static KeyringThread slot;
    return slot;
}

void stopKeyringThread()
{
    KeyringThread stopping = std::exchange(keyringThreadSlot(), KeyringThread{});
    if (!stopping.thread)
        return;
    // Deferred deletions still run when the thread finishes.
    stopping.context->deleteLater();
    stopping.thread->quit();
    if (stopping.thread->wait(QDeadlineTimer(2000)))
        delete stopping.thread;
}

// Runs `work` on the keyring thread, started on first use.
void onKeyringThread(std::function<void()> work)
{
    KeyringThread &slot = keyringThreadSlot();
    if (!slot.thread) {
        slot.thread = new QThread;
        slot.thread->setObjectName(QStringLiteral("vx-keyring"));
        slot.context = new QObject;
        slot.context->moveToThread(slot.thread);
        slot.thread->start();
        qAddPostRoutine(stopKeyringThread);
    }
    QMetaObject::invokeMethod(slot.context, std::move(work), Qt::QueuedConnection);
}

// Runs `answer` on the thread that made `relay`, and deletes the relay with it. Called on the
// keyring thread.
void postAnswer(QObject *relay, std::function<void()> answer)
{
    QMetaObject::invokeMethod(
        relay,
        [relay, answer = std::move(answer)] {
            answer();
            delete relay;
        },
        Qt::QueuedConnection);
}

// Deletes `key` from the keyring whenever it answers; nothing waits for it. `store` (when still
// there) hears when the keyring answered.
void deleteFromKeyring(QPointer<KeychainSecureStore> store, const QString &service, const QString &key)
{
    auto *relay = new QObject;
    onKeyringThread([relay, store, service, key] {
        auto *job = new QKeychain::DeletePasswordJob(service);
        job->setInsecureFallback(false);
        job->setAutoDelete(true);
        job->setKey(key);
        QObject::connect(job, &QKeychain::Job::finished, job, [relay, store](QKeychain::Job *) {
            postAnswer(relay, [store] {
                if (store)
                    Q_EMIT store->keyringCleanedUp();
            });
        });
        job->start();
    });
}

void takeBackLateWrite(QPointer<KeychainSecureStore> store, const QString &service, const QString &key)
{
    qWarning("secure store: the keyring kept a secret after its time-out; removing it again");
    deleteFromKeyring(std::move(store), service, key);
}

} // namespace

struct KeychainSecureStore::Outcome {
    // No keyring answered (none on the bus, no collection, no answer in time).
    bool unavailable = false;
    QKeychain::Error error = QKeychain::NoError;
    QString text;
};

KeychainSecureStore::KeychainSecureStore(QString serviceName, std::chrono::milliseconds callTimeout, QObject *parent)
    : QObject(parent)
    , _serviceName(serviceName.isEmpty() ? QString::fromLatin1(kApplicationName) : std::move(serviceName))
    , _callTimeout(callTimeout)
{}

KeychainSecureStore::~KeychainSecureStore() = default;

QCoro::Task<KeychainSecureStore::Outcome> KeychainSecureStore::runJob(int kind, QString key, QString value)
{
    Completer<Outcome> done;
    // Set when the time-out answered for the keyring: the job keeps running, and a write it
    // makes after that must not stay behind in a keyring this run no longer uses.
    auto timedOut = std::make_shared<bool>(false);
    QPointer<KeychainSecureStore> self(this);
    const QString service = _serviceName;
    // The job is made, runs and answers on the keyring thread; what it found is read there (the
    // job deletes itself afterwards) and comes back to this thread, where the waiting and the
    // time-out live.
    auto *relay = new QObject;
    auto answer = [relay, done, timedOut, self, service, kind, key](Outcome outcome) {
        postAnswer(relay, [done, timedOut, self, service, kind, key, outcome]() mutable {
            if (*timedOut) {
                if (kind == kWrite && outcome.error == QKeychain::NoError)
                    takeBackLateWrite(self, service, key);
                return;
            }
            done.complete(std::move(outcome));
        });
    };
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [done, timedOut]() mutable {
        *timedOut = true;
        done.complete(Outcome{true});
    });
    timer->start(_callTimeout);
    onKeyringThread([kind, service, key, value, answer] {
        QKeychain::Job *job = nullptr;
        switch (kind) {
        case kRead:
            job = new QKeychain::ReadPasswordJob(service);
            break;
        case kWrite: {
            auto *write = new QKeychain::WritePasswordJob(service);
            write->setTextData(value);
            job = write;
            break;
        }
        default:
            job = new QKeychain::DeletePasswordJob(service);
            break;
        }
        // A secret never goes to a clear-text file, whatever the keyring's state.
        job->setInsecureFallback(false);
        job->setAutoDelete(true);
        job->setKey(key);
        QObject::connect(job, &QKeychain::Job::finished, job, [answer](QKeychain::Job *finished) {
            Outcome outcome;
            outcome.error = finished->error();
            if (outcome.error == QKeychain::NoError) {
                if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                    outcome.text = read->textData();
            }
            answer(std::move(outcome));
        });
        job->start();
    });
    Outcome outcome = co_await done.future();
    timer->stop();
    switch (outcome.error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError:
        // What the Secret Service client reports when there is no session bus, no keyring
        // daemon, or a keyring without any collection to keep secrets in.
        outcome.unavailable = true;
        break;
    default:
        break;
    }
    co_return outcome;
}

void KeychainSecureStore::fallBackToMemory()
{
    if (_memoryOnly)
        return;
    _memoryOnly = true;
    qWarning("secure store: no keyring answered; the sign-in is kept in memory for this run only");
    Q_EMIT memoryOnlyStarted();
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    if (!_memoryOnly) {
        QPointer<KeychainSecureStore> self(this);
        auto job = runJob(kRead, key, QString());
        const Outcome outcome = co_await std::move(job);
        if (!self)
            co_return std::nullopt;
        if (!outcome.unavailable) {
            if (outcome.error == QKeychain::NoError)
                co_return outcome.text;
            if (outcome.error == QKeychain::EntryNotFound)
                co_return std::nullopt;
            throw SecureStoreError(QStringLiteral("read_denied"));
        }
        fallBackToMemory();
    }
    const auto found = _memory.find(key);
    if (found == _memory.end())
        co_return std::nullopt;
    co_return found->second;
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    if (!_memoryOnly) {
        QPointer<KeychainSecureStore> self(this);
        auto job = runJob(kWrite, key, value);
        const Outcome outcome = co_await std::move(job);
        if (!self)
            throw SecureStoreError(QStringLiteral("gone"));
        if (!outcome.unavailable && outcome.error == QKeychain::NoError)
            co_return;
        // A keyring that answers but will not keep the secret (no collection to keep it in, a
        // prompt that cannot be shown or was refused) is no keyring for this run: the user's
        // sign-in is kept in memory rather than lost, and never in a file.
        fallBackToMemory();
    }
    _memory[key] = value;
}

QCoro::Task<void> KeychainSecureStore::remove(QString key)
{
    _memory.erase(key);
    if (_memoryOnly) {
        // A keyring that stopped answering may still hold the secret (from an earlier run, or a
        // write that landed late): it goes there too, whenever the keyring answers.
        deleteFromKeyring(this, _serviceName, key);
        co_return;
    }
    QPointer<KeychainSecureStore> self(this);
    auto job = runJob(kRemove, key, QString());
    const Outcome outcome = co_await std::move(job);
    if (!self)
        co_return;
    if (outcome.unavailable) {
        fallBackToMemory();
        co_return;
    }
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        throw SecureStoreError(QStringLiteral("delete_failed"));
}

} // namespace vx
