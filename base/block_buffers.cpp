#include "base/block_buffers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#ifdef __linux__
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace vx {

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qsizetype wholeHugePages(qsizetype capacity)
{
    return (capacity + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

// Faults in the first `size` bytes of room of an empty buffer, so that whoever fills it does not.
void faultIn(QByteArray &bytes, qsizetype size)
{
#ifdef __linux__
    void *start = const_cast<char *>(bytes.constData());
    if (::madvise(start, size_t(size), MADV_POPULATE_WRITE) == 0)
        return;
#endif
    // A kernel without populating madvise: a byte written in every page does it.
    bytes.resize(size);
    char *data = bytes.data();
    for (qsizetype at = 0; at < size; at += 4096)
        data[at] = 0;
    bytes.resize(0);
}

// The platform client's transport thread reads every body into pieces of its own (up to its
// read-ahead, 256 KiB) that the reading thread frees. With the allocator's starting thresholds
// those pieces are mapped alone or, once the threshold has moved past them, the top of the
// transport thread's heap is trimmed past half a MiB free: either way their memory goes back to
// the system and is faulted in, zeroed, at a later read, a quarter of a stream's bytes. The
// thresholds are set where the allocator would move them itself at most (mapped alone from
// 32 MiB), with 8 MiB free kept at the top of a heap, from the start.
void keepTransferMemory()
{
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    });
#endif
}

} // namespace

QByteArray hugePageBacked(qsizetype capacity)
{
    QByteArray bytes;
#ifdef __linux__
    bytes.reserve(capacity + kHugePageBytes);
    const auto start = quintptr(bytes.constData());
    const quintptr first = (start + quintptr(kHugePageBytes) - 1) & ~quintptr(kHugePageBytes - 1);
    // Marked before any byte of it is touched: a page touched first is a small one.
    (void)::madvise(reinterpret_cast<void *>(first), quintptr(capacity) & ~quintptr(kHugePageBytes - 1), MADV_HUGEPAGE);
    // Dropping bytes at the front only moves the start within the allocation.
    const auto skip = qsizetype(first - start);
    if (skip > 0) {
        bytes.resize(skip + 1);
        bytes.remove(0, skip);
        bytes.resize(0);
    }
#else
    bytes.reserve(capacity);
#endif
    return bytes;
}

BlockBuffers::BlockBuffers(qsizetype readyBytes, int idleMs, int threads)
    : _readyBytes(readyBytes), _idleMs(idleMs), _threadCount(threads)
{}

int BlockBuffers::target() const
{
    return _size > 0 ? int(std::max<qsizetype>(_readyBytes / _size, 1)) : 0;
}

BlockBuffers::~BlockBuffers()
{
    {
        const std::lock_guard lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    for (std::thread &thread : _threads)
        thread.join();
}

std::shared_ptr<BlockBuffers> BlockBuffers::shared()
{
    static std::mutex mutex;
    static std::weak_ptr<BlockBuffers> current;
    const std::lock_guard lock(mutex);
    auto pool = current.lock();
    if (!pool) {
        keepTransferMemory();
        // Zeroing fresh memory is the slow part of a first stream of blocks (in a virtual machine
        // the host backs each page as well): two threads keep up with a fast upstream.
        pool = std::make_shared<BlockBuffers>(8 * 1024 * 1024, 5000, 2);
        current = pool;
    }
    return pool;
}

QByteArray BlockBuffers::take(qsizetype capacity)
{
#ifdef __linux__
    if (capacity >= kHugePageBytes) {
        const qsizetype size = wholeHugePages(capacity);
        std::vector<QByteArray> stale;
        std::optional<QByteArray> ready;
        {
            const std::lock_guard lock(_mutex);
            _lastTakeMs = nowMs();
            if (size != _size) {
                stale.swap(_ready);
                _size = size;
            }
            if (!_ready.empty()) {
                ready = std::move(_ready.back());
                _ready.pop_back();
            }
            while (int(_threads.size()) < _threadCount)
                _threads.emplace_back([this] { run(); });
        }
        _wake.notify_all();
        if (ready)
            return std::move(*ready);
        return hugePageBacked(size);
    }
#endif
    QByteArray bytes;
    bytes.reserve(capacity);
    return bytes;
}

bool BlockBuffers::fits(const QByteArray &bytes) const
{
    // What hugePageBacked made for this size: aligned, with the room of the size and no more than
    // the alignment's slack beyond it.
    return _size > 0 && quintptr(bytes.constData()) % quintptr(kHugePageBytes) == 0
        && bytes.capacity() >= _size + kHugePageBytes && bytes.capacity() < _size + 2 * kHugePageBytes;
}

void BlockBuffers::give(QByteArray bytes)
{
#ifdef __linux__
    if (!bytes.isDetached())
        return;
    {
        const std::lock_guard lock(_mutex);
        if (!fits(bytes) || int(_ready.size()) >= target())
            return;
        // Emptied in place: the room stays, the old bytes are out of reach.
        bytes.resize(0);
        _ready.push_back(std::move(bytes));
    }
#else
    Q_UNUSED(bytes);
#endif
}

int BlockBuffers::readyCount() const
{
    const std::lock_guard lock(_mutex);
    return int(_ready.size());
}

void BlockBuffers::run()
{
    std::unique_lock lock(_mutex);
    while (!_stop) {
        if (_size > 0 && int(_ready.size()) + _making < target()) {
            const qsizetype size = _size;
            ++_making;
            lock.unlock();
            QByteArray made = hugePageBacked(size);
            faultIn(made, size);
            lock.lock();
            --_making;
            if (size == _size && int(_ready.size()) < target())
                _ready.push_back(std::move(made));
            continue;
        }
        if (_ready.empty() || _making > 0) {
            _wake.wait(lock);
            continue;
        }
        // Memory held ready for a stream of blocks that stopped is given back.
        const int64_t idleFor = nowMs() - _lastTakeMs;
        if (idleFor >= _idleMs) {
            std::vector<QByteArray> idle;
            idle.swap(_ready);
            _size = 0;
            lock.unlock();
            idle.clear();
            lock.lock();
            continue;
        }
        _wake.wait_for(lock, std::chrono::milliseconds(_idleMs - idleFor));
    }
}

} // namespace vx
