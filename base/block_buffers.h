// Buffers for large bodies gathered in one piece (the media gateway's blocks). Fresh memory is
// faulted in, and zeroed by the kernel, on first touch: for a stream of blocks that costs more
// than the bytes' copy, and it stalls the thread that reads them. The pool keeps a few buffers
// of the size asked last ready, faulted in by a thread of its own, and takes back the buffers of
// blocks that were let go, so a steady stream of blocks reuses memory it already has.
// Thread contract: take and give from any thread; the pool's thread only makes buffers.
#pragma once

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {

// Large buffers start on a huge-page boundary and come in whole huge pages.
inline constexpr qsizetype kHugePageBytes = 2 * 1024 * 1024;

// An empty byte array with room for `capacity` bytes that starts on a huge-page boundary, every
// whole huge page of it marked for huge pages before any byte is touched (on Linux; elsewhere a
// plain reserve). Faulting a large body in one small page at a time costs more than its copy.
QByteArray hugePageBacked(qsizetype capacity);

class BlockBuffers {
public:
    // `readyBytes`: the memory kept faulted in ahead of need, in buffers of the size asked last
    // (at least one), and the most taken back; `idleMs`: after this long without a take, the
    // ready buffers are let go; `threads`: the threads that make buffers ready (none: the pool
    // only keeps what is given back).
    explicit BlockBuffers(qsizetype readyBytes = 8 * 1024 * 1024, int idleMs = 5000, int threads = 2);
    ~BlockBuffers();
    BlockBuffers(const BlockBuffers &) = delete;
    BlockBuffers &operator=(const BlockBuffers &) = delete;

    // The pool the process shares while anyone holds it.
    static std::shared_ptr<BlockBuffers> shared();

    // An empty byte array with room for at least `capacity` bytes. From kHugePageBytes on it is
    // huge-page backed, in a size rounded up to whole huge pages, and ready memory when the pool
    // has some of that size; a smaller one is a plain reserve.
    QByteArray take(qsizetype capacity);
    // Takes back a buffer that `take` handed out, once nobody else holds it, for a later take
    // of its size. Its bytes are never shown again: a taken buffer is empty.
    void give(QByteArray bytes);

    // Buffers ready now, for tests.
    int readyCount() const;

private:
    void run();
    bool fits(const QByteArray &bytes) const;
    int target() const;

    const qsizetype _readyBytes;
    const int _idleMs;
    const int _threadCount;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    // The size of the buffers made and kept: the last large size asked for.
    qsizetype _size = 0;
    std::vector<QByteArray> _ready;
    int64_t _lastTakeMs = 0;
    // Buffers being made now.
    int _making = 0;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

} // namespace vx
