// The one serial writer of state files. The UI thread hands over what a file should hold (or a
// small job that makes and writes it); a worker thread of the writer's own does the disk work,
// fsyncs included, one job at a time, in the order the jobs were handed over.
// Thread contract: any thread may queue and wait; jobs run on the writer's thread only.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

template<typename T>
class QPromise;

namespace vx {

class StateFileWriter {
public:
    // Returns whether the file holds what it should; runs on the writer's thread.
    using Job = std::function<bool()>;
    // `latestWins`: the job makes the whole file, so a job for the same file that is still
    // waiting is replaced by the newer one (its callers get the newer job's outcome).
    // `keepEach`: every job runs (appends to a log).
    enum class Queueing { keepEach, latestWins };

    // The process's writer; what is queued at exit is still written.
    static StateFileWriter &instance();

    StateFileWriter();
    // Runs every queued job, then stops the thread.
    ~StateFileWriter();
    StateFileWriter(const StateFileWriter &) = delete;
    StateFileWriter &operator=(const StateFileWriter &) = delete;

    // Replaces `file` with `bytes` atomically (writeFileAtomically); the future says whether it
    // was saved. A failed save is reported on the debug console as every save failure is.
    QFuture<bool> write(const QString &file, QByteArray bytes);
    // Queues `job` for `file`. A job that throws counts as a failed write.
    QFuture<bool> run(const QString &file, Job job, Queueing queueing = Queueing::keepEach);

    // Blocks until nothing is queued or running for `file` (a reader about to open it) or for
    // any file. Never called on the writer's thread.
    void waitForFile(const QString &file);
    void waitForIdle();

    // True on the writer's thread (for checks and tests).
    static bool onWriterThread();

private:
    struct Entry {
        QString file;
        Job job;
        bool latestWins = false;
        std::vector<std::shared_ptr<QPromise<bool>>> promises;
    };

    void loop();
    bool busyWith(const QString *file) const;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _settled;
    std::deque<Entry> _queue;
    std::vector<QString> _running; // the file of the job running now (zero or one)
    bool _stopping = false;
    std::thread _thread;
};

} // namespace vx
