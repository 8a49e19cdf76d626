// Ranged byte sources: read [start, end) of a resource asynchronously; the local-file kind.
// Thread contract: a source is used from one thread with an event loop (normally the UI thread).
// FileByteRangeSource does its disk reads on a pool worker, so a slow disk never stalls the
// caller; a read in flight keeps the descriptor alive even when close() runs meanwhile.
#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vx {

// A file-system failure of the platform (open, stat or read). `osError` is the errno value,
// `operation` one of "open", "stat", "read".
class FileSystemError : public std::runtime_error {
public:
    FileSystemError(std::string operation, QString path, int osError);
    const std::string &operation() const { return _operation; }
    const QString &path() const { return _path; }
    int osError() const { return _osError; }

private:
    std::string _operation;
    QString _path;
    int _osError;
};

class ByteRangeSource {
public:
    virtual ~ByteRangeSource() = default;

    // Length of the resource in bytes.
    virtual int64_t size() const = 0;
    // The bytes [start, end); fewer when the resource ends early. Throws std::invalid_argument
    // for start < 0 or end < start; the source's own errors otherwise.
    virtual QCoro::Task<QByteArray> read(int64_t start, int64_t end) = 0;
    // Releases the resource; later reads fail. Calling it twice is harmless.
    virtual void close() = 0;
};

// A local file mapped read-only: a view costs no copy, and only the pages a reader touches (and
// the kernel's read-around of them) come from disk. Meant for one read on a worker thread; the
// views are valid while the mapping lives. A file that shrinks meanwhile would make the next touch
// of a lost page a bus error: such a touch reads zeros instead, and intact() turns false, so the
// reader can throw away what it read rather than the process dying.
class MappedFileBytes {
public:
    // Null when no guard slot is free (the caller reads without a mapping then).
    static std::shared_ptr<const MappedFileBytes> guarded(const char *data, int64_t size);
    MappedFileBytes(const char *data, int64_t size, int slot) : _data(data), _size(size), _slot(slot) {}
    ~MappedFileBytes();
    // False once a page was found gone: the file shrank under the mapping.
    bool intact() const;
    MappedFileBytes(const MappedFileBytes &) = delete;
    MappedFileBytes &operator=(const MappedFileBytes &) = delete;

    int64_t size() const { return _size; }
    // [start, end) cut to the size, as a view into the mapping (no copy).
    QByteArray view(int64_t start, int64_t end) const;
    // Unmaps the whole pages inside [start, end) from this process; the page cache keeps them, so
    // a later touch brings them back without a disk read. Views stay valid. Without it every page
    // a walk over a large file touched would stay resident until the mapping goes.
    void release(int64_t start, int64_t end) const;

private:
    const char *_data;
    int64_t _size;
    int _slot;
};

class FileByteRangeSource final : public ByteRangeSource {
public:
    // Opens `path` read-only and takes its length once: a regular file or a block device. Throws
    // FileSystemError (ESPIPE for pipes, sockets and character devices, EISDIR for a folder).
    static std::unique_ptr<FileByteRangeSource> open(const QString &path);

    ~FileByteRangeSource() override;

    int64_t size() const override { return _size; }
    // Reads until the whole range arrived or the file ended (short reads and EINTR are retried).
    // Never reads past the length taken at open, so the allocation is bounded by the file.
    // Throws FileSystemError (EBADF after close, or the read's errno).
    QCoro::Task<QByteArray> read(int64_t start, int64_t end) override;
    void close() override;

    const QString &path() const { return _path; }

    // The blocking read itself, for callers already on a worker thread (and for tests).
    QByteArray readBlocking(int64_t start, int64_t end) const;
    // The file mapped for blocking reads on a worker thread; null when it cannot be mapped (an
    // empty file, a closed source, or a refusal by the system): read with readBlocking then.
    std::shared_ptr<const MappedFileBytes> mapBlocking() const;

    struct Descriptor;

private:
    FileByteRangeSource(QString path, std::shared_ptr<Descriptor> fd, int64_t size);

    QString _path;
    std::shared_ptr<Descriptor> _fd;
    int64_t _size = 0;
};

} // namespace vx

namespace vx::detail {

// One positional read: fills up to `length` bytes at `offset`, returns the count (0 at the end
// of the file) or -1 with errno set, like pread(2).
using PositionalRead = long (*)(void *context, char *buffer, long length, int64_t offset);

// Repeats `read` until `length` bytes arrived or it returns 0; EINTR is retried. Returns the
// number of bytes read, or -errno on a failure.
int64_t readFully(PositionalRead read, void *context, char *buffer, int64_t length, int64_t offset);

} // namespace vx::detail
