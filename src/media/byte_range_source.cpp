#include "src/media/byte_range_source.h"

#include "base/local_path.h"
#include "base/worker.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {

FileSystemError::FileSystemError(std::string operation, QString path, int osError)
    : std::runtime_error(operation + " failed (" + std::to_string(osError) + "): " + std::strerror(osError))
    , _operation(std::move(operation))
    , _path(std::move(path))
    , _osError(osError)
{}

// The descriptor outlives the source while a worker still reads from it; close() only stops
// new reads and the last holder releases the descriptor.
struct FileByteRangeSource::Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

namespace detail {

int64_t readFully(PositionalRead read, void *context, char *buffer, int64_t length, int64_t offset)
{
    int64_t done = 0;
    while (done < length) {
        // Keep single requests well inside what one read(2) accepts.
        const long chunk = long(std::min<int64_t>(length - done, int64_t(1) << 30));
        const long got = read(context, buffer + done, chunk, offset + done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -int64_t(errno ? errno : EIO);
        }
        if (got == 0)
            break;
        done += std::min<int64_t>(got, chunk);
    }
    return done;
}

} // namespace detail

namespace {

long preadThunk(void *context, char *buffer, long length, int64_t offset)
{
    return long(::pread(*static_cast<int *>(context), buffer, size_t(length), off_t(offset)));
}

QByteArray readRange(const FileByteRangeSource::Descriptor &fd, const QString &path, int64_t size, int64_t start,
                     int64_t end)
{
    const int64_t want = std::max<int64_t>(0, std::min(end, size) - start);
    QByteArray bytes;
    if (want == 0)
        return bytes;
    bytes.resize(qsizetype(want));
    int raw = fd.fd;
    const int64_t got = detail::readFully(&preadThunk, &raw, bytes.data(), want, start);
    if (got < 0)
        throw FileSystemError("read", path, int(-got));
    bytes.truncate(qsizetype(got));
    return bytes;
}

// File reads get their own small pool: a read must not queue behind window encodes, which can
// keep every thread of the global pool busy for half a second.
QThreadPool &readPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

void checkRange(int64_t start, int64_t end)
{
    if (start < 0 || end < start)
        throw std::invalid_argument("byte range must satisfy 0 <= start <= end");
}

} // namespace

std::unique_ptr<FileByteRangeSource> FileByteRangeSource::open(const QString &path)
{
    const QByteArray native = localPathBytes(path);
    int fd;
    // O_NONBLOCK: opening a named pipe would otherwise wait for a writer, on the caller's thread.
    do {
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw FileSystemError("open", path, errno);
    auto holder = std::make_shared<Descriptor>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw FileSystemError("stat", path, errno);
    if (S_ISDIR(info.st_mode))
        throw FileSystemError("open", path, EISDIR);
    int64_t size = int64_t(info.st_size);
    if (S_ISBLK(info.st_mode)) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0)
            throw FileSystemError("stat", path, errno);
        size = int64_t(end);
    } else if (!S_ISREG(info.st_mode)) {
        // Pipes, sockets and character devices have no ranges to read.
        throw FileSystemError("open", path, ESPIPE);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::unique_ptr<FileByteRangeSource>(new FileByteRangeSource(path, std::move(holder), size));
}

namespace {

// Live mappings, read by the bus-error handler: plain atomics, since a signal handler may take no lock.
struct MappingSlot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> damaged{false};
};
constexpr int kMappingSlots = 32;
MappingSlot g_mappings[kMappingSlots];
struct sigaction g_previousBusHandler;
uintptr_t g_pageSize = 4096;

void passOnBusError(int signal, siginfo_t *info, void *context)
{
    if ((g_previousBusHandler.sa_flags & SA_SIGINFO) && g_previousBusHandler.sa_sigaction) {
        g_previousBusHandler.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previousBusHandler.sa_handler != SIG_DFL && g_previousBusHandler.sa_handler != SIG_IGN) {
        g_previousBusHandler.sa_handler(signal);
        return;
    }
    // Not one of our pages: the ordinary fatal end, as if this handler were not there.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void onBusError(int signal, siginfo_t *info, void *context)
{
    const uintptr_t address = uintptr_t(info->si_addr);
    for (MappingSlot &slot : g_mappings) {
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= slot.end.load(std::memory_order_acquire))
            continue;
        // The file lost this page: put a zero page in its place and let the read go on.
        void *page = reinterpret_cast<void *>(address & ~(g_pageSize - 1));
        if (::mmap(page, size_t(g_pageSize), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            slot.damaged.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    passOnBusError(signal, info, context);
}

void installBusErrorGuard()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_pageSize = uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previousBusHandler);
    });
}

} // namespace

std::shared_ptr<const MappedFileBytes> MappedFileBytes::guarded(const char *data, int64_t size)
{
    installBusErrorGuard();
    for (int i = 0; i < kMappingSlots; ++i) {
        MappingSlot &slot = g_mappings[i];
        uintptr_t free = 0;
        // A freed slot has end 0 already, so the range is empty until it is whole again.
        if (slot.begin.compare_exchange_strong(free, uintptr_t(data), std::memory_order_acq_rel)) {
            slot.damaged.store(false, std::memory_order_release);
            slot.end.store(uintptr_t(data) + uintptr_t(size), std::memory_order_release);
            return std::make_shared<const MappedFileBytes>(data, size, i);
        }
    }
    return nullptr;
}

MappedFileBytes::~MappedFileBytes()
{
    // The slot goes first: once unmapped, the addresses may be handed to another mapping whose
    // bus errors must not be taken for this one's.
    MappingSlot &slot = g_mappings[_slot];
    slot.end.store(0, std::memory_order_release);
    slot.begin.store(0, std::memory_order_release);
    ::munmap(const_cast<char *>(_data), size_t(_size));
}

bool MappedFileBytes::intact() const
{
    return !g_mappings[_slot].damaged.load(std::memory_order_acquire);
}

QByteArray MappedFileBytes::view(int64_t start, int64_t end) const
{
    if (start < 0 || end < start)
        throw std::invalid_argument("byte range must satisfy 0 <= start <= end");
    const int64_t from = std::min(start, _size);
    const int64_t to = std::min(end, _size);
    return QByteArray::fromRawData(_data + from, qsizetype(to - from));
}

std::shared_ptr<const MappedFileBytes> FileByteRangeSource::mapBlocking() const
{
    if (!_fd || _size <= 0 || uint64_t(_size) > uint64_t(std::numeric_limits<size_t>::max()))
        return nullptr;
    void *data = ::mmap(nullptr, size_t(_size), PROT_READ, MAP_PRIVATE, _fd->fd, 0);
    if (data == MAP_FAILED)
        return nullptr;
    // The kernel's ordinary read-around, not random-access advice: a walk from cluster header to
    // cluster header moves forward through the file, and on a cold file one fault per page (the
    // random advice) measured twice as slow as letting each fault bring its neighbours.
    ::posix_madvise(data, size_t(_size), POSIX_MADV_NORMAL);
    auto mapped = MappedFileBytes::guarded(static_cast<const char *>(data), _size);
    if (!mapped)
        ::munmap(data, size_t(_size));
    return mapped;
}

FileByteRangeSource::FileByteRangeSource(QString path, std::shared_ptr<Descriptor> fd, int64_t size)
    : _path(std::move(path)), _fd(std::move(fd)), _size(size)
{}

FileByteRangeSource::~FileByteRangeSource() = default;

void FileByteRangeSource::close()
{
    _fd.reset();
}

QByteArray FileByteRangeSource::readBlocking(int64_t start, int64_t end) const
{
    checkRange(start, end);
    if (!_fd)
        throw FileSystemError("read", _path, EBADF);
    return readRange(*_fd, _path, _size, start, end);
}

QCoro::Task<QByteArray> FileByteRangeSource::read(int64_t start, int64_t end)
{
    checkRange(start, end);
    if (!_fd)
        throw FileSystemError("read", _path, EBADF);
    // The worker gets its own reference to the descriptor, the path and the bounds: nothing it
    // touches belongs to this object, which may be closed or gone before the read ends.
    std::shared_ptr<Descriptor> fd = _fd;
    const QString path = _path;
    const int64_t size = _size;
    QFuture<QByteArray> future = QtConcurrent::run(
        &readPool(), [fd, path, size, start, end] { return readRange(*fd, path, size, start, end); });
    co_return co_await awaitWorker(std::move(future));
}

} // namespace vx
