/*
 * Keeps disk work off the calling threads: callers put entries in a queue guarded by _mutex, and
 * one thread takes them from the front, runs them and finishes their futures. _wake tells that
 * thread of new work or of stopping; _settled tells blocked waiters that a job has ended. A file
 * stays busy from queueing until its futures are finished, so a waiter wakes to find both done.
 */
#include "base/state_file_writer.h"

#include "base/atomic_file.h"

#include <QDebug>
#include <QFileInfo>
#include <QPromise>

#include <algorithm>
#include <exception>

#include <pthread.h>

namespace vx {

namespace {

thread_local bool t_onWriterThread = false;

void settle(std::vector<std::shared_ptr<QPromise<bool>>> &promises, bool outcome)
{
    for (auto &promise : promises) {
        promise->addResult(outcome);
        promise->finish();
    }
}

} // namespace

StateFileWriter &StateFileWriter::instance()
{
    static StateFileWriter writer;
    return writer;
}

StateFileWriter::StateFileWriter()
{
    // Started in the body, when the mutex, conditions and queue that loop() uses are already
    // built.
    _thread = std::thread([this] { loop(); });
}

StateFileWriter::~StateFileWriter()
{
    {
        std::lock_guard lock(_mutex);
        // Set under the lock, or the worker could test its condition, miss the notify and sleep
        // on, and join() would never return.
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

bool StateFileWriter::onWriterThread()
{
    return t_onWriterThread;
}

QFuture<bool> StateFileWriter::write(const QString &file, QByteArray bytes)
{
    return run(
        file, [file, bytes = std::move(bytes)] { return writeFileAtomically(file, bytes); }, Queueing::latestWins);
}

QFuture<bool> StateFileWriter::run(const QString &file, Job job, Queueing queueing)
{
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    const bool latestWins = queueing == Queueing::latestWins;
    {
        std::lock_guard lock(_mutex);
        // The last job queued for this file: when it also makes the whole file and has not
        // started, only the newest content matters and takes its place. Nothing of this file
        // lies between the two, so the file's order is kept.
        auto last = std::find_if(_queue.rbegin(), _queue.rend(), [&](const Entry &entry) { return entry.file == file; });
        // With a whole-file write and then an append queued for one file, a second whole-file
        // write finds the append last and goes to the back: three jobs run.
        if (latestWins && last != _queue.rend() && last->latestWins) {
            last->job = std::move(job);
            last->promises.push_back(std::move(promise));
        } else {
            _queue.push_back(Entry{file, std::move(job), latestWins, {std::move(promise)}});
        }
    }
    _wake.notify_one();
    return future;
}

bool StateFileWriter::busyWith(const QString *file) const
{
    // The caller holds _mutex; null asks about any file.
    if (!file)
        return !_queue.empty() || !_running.empty();
    const auto same = [file](const QString &other) { return other == *file; };
    return std::any_of(_running.begin(), _running.end(), same)
        || std::any_of(_queue.begin(), _queue.end(), [&](const Entry &entry) { return same(entry.file); });
}

void StateFileWriter::waitForFile(const QString &file)
{
    // A job that waited here for its own file would deadlock: _running is cleared only after the
    // job returns.
    if (onWriterThread())
        return;
    std::unique_lock lock(_mutex);
    _settled.wait(lock, [&] { return !busyWith(&file); });
}

void StateFileWriter::waitForIdle()
{
    if (onWriterThread())
        return;
    std::unique_lock lock(_mutex);
    _settled.wait(lock, [&] { return !busyWith(nullptr); });
}

void StateFileWriter::loop()
{
    t_onWriterThread = true;
    pthread_setname_np(pthread_self(), "vx-state-writer");
    while (true) {
        Entry entry;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [&] { return _stopping || !_queue.empty(); });
            if (_queue.empty())
                return; // stopping, and everything handed over is written
            entry = std::move(_queue.front());
            _queue.pop_front();
            // Under the same lock as the pop, so no waiter sees the file neither queued nor
            // running.
            _running.push_back(entry.file);
        }
        bool outcome = false;
        try {
            outcome = entry.job();
        } catch (const std::exception &e) {
            qDebug().noquote() << QStringLiteral("save %1 failed: - %2")
                                      .arg(QFileInfo(entry.file).fileName(), QString::fromLocal8Bit(e.what()));
        } catch (...) {
            qDebug().noquote() << QStringLiteral("save %1 failed: - unknown error").arg(QFileInfo(entry.file).fileName());
        }
        // Outside the lock, since finishing a promise can run a continuation that queues another
        // job and takes _mutex.
        settle(entry.promises, outcome);
        {
            std::lock_guard lock(_mutex);
            _running.clear();
        }
        _settled.notify_all();
    }
}

} // namespace vx
