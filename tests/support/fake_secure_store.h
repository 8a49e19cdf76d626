// An in-memory secure store for tests: every call can be held for a while (real time) or
// held until released, and made to fail. Records the order of the calls.
// Thread contract: the test thread.
#pragma once

#include "base/completer.h"
#include "platform/secure_store/secure_store.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace vx::test {

class FakeSecureStore final : public SecureStore {
public:
    std::map<QString, QString> entries;
    // Calls as "read:<key>", "write:<key>=<value>", "remove:<key>", when they start.
    std::vector<QString> calls;
    int latencyMs = 0;
    bool failReads = false;
    bool failWrites = false;
    bool failRemoves = false;
    // While set, every call waits until release() (in call order).
    bool holdCalls = false;

    void release()
    {
        holdCalls = false;
        auto waiting = std::exchange(_held, {});
        for (auto &gate : waiting)
            gate.complete();
    }
    int heldCalls() const { return int(_held.size()); }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        calls.push_back(QStringLiteral("read:") + key);
        co_await pause();
        if (failReads)
            throw SecureStoreError(QStringLiteral("read_denied"));
        const auto found = entries.find(key);
        if (found == entries.end())
            co_return std::nullopt;
        co_return found->second;
    }

    QCoro::Task<void> write(QString key, QString value) override
    {
        calls.push_back(QStringLiteral("write:") + key + QLatin1Char('=') + value);
        co_await pause();
        if (failWrites)
            throw SecureStoreError(QStringLiteral("write_denied"));
        entries[key] = value;
    }

    QCoro::Task<void> remove(QString key) override
    {
        calls.push_back(QStringLiteral("remove:") + key);
        co_await pause();
        if (failRemoves)
            throw SecureStoreError(QStringLiteral("delete_failed"));
        entries.erase(key);
    }

private:
    QCoro::Task<void> pause()
    {
        if (holdCalls) {
            Completer<void> gate;
            _held.push_back(gate);
            co_await gate.future();
        }
        if (latencyMs > 0) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(latencyMs);
            co_await timer;
        }
    }

    std::deque<Completer<void>> _held;
};

} // namespace vx::test
