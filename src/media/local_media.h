// Opening local media for the player, the audio extractor and the byte readers, and the one
// failure that says a user's file cannot be reached. Thread contract: UI thread; blocking file
// opens of a probe run on a worker thread.
#pragma once

#include "base/clock.h"
#include "base/traced_error.h"
#include "src/media/byte_range_source.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vx {

inline constexpr char kLocalMediaChannel[] = "veltrano/local_media";

// The user's file cannot be reached: reason "missing", "denied" or "timeout", and an optional
// detail ("os_" and the system's error number, or the host's message).
class LocalMediaUnavailable : public std::exception, public TracedError {
public:
    explicit LocalMediaUnavailable(QString reason, std::optional<QString> detail = std::nullopt);
    const QString &reason() const { return _reason; }
    const std::optional<QString> &detail() const { return _detail; }
    // "LocalMediaUnavailable(" reason [", " detail] ")"
    QString toString() const;
    const char *what() const noexcept override { return _what.c_str(); }

private:
    QString _reason;
    std::optional<QString> _detail;
    std::string _what;
};

// Nobody answers the content channel: the host program of this platform does not serve it.
// This is not a platform error (it carries no code), so callers pass it through.
class LocalMediaChannelMissing : public std::runtime_error {
public:
    explicit LocalMediaChannelMissing(const QString &method);
};

// An opened local medium: the address a player is given, and for a content source the host's
// descriptor. Copies share the descriptor, which is released at most once.
class LocalMediaHandle {
public:
    explicit LocalMediaHandle(QString path, std::optional<int> fd = std::nullopt);

    const QString &path() const { return _path; }
    std::optional<int> fd() const { return _state->fd; }

    // Releases a descriptor-backed handle once, after 8 s when `afterPlayer` is set (the player
    // may still read right after its disposal). Nothing for a path handle. Never fails.
    QCoro::Task<void> close(bool afterPlayer = false, Clock &clock = systemClock()) const;

private:
    struct State {
        std::optional<int> fd;
    };
    QString _path;
    std::shared_ptr<State> _state;
};

struct LocalMediaOpenOptions {
    bool probePath = false;
    std::optional<std::chrono::milliseconds> timeout;
};

// A handle for the player. A file path comes back unchanged without touching the file, unless
// `probePath` is set and the path holds no "://": then it is opened and closed first (see
// probeLocalPath). A content source fails with LocalMediaChannelMissing.
QCoro::Task<LocalMediaHandle> openLocalMedia(QString path, LocalMediaOpenOptions options = {});

// Opens the file for reading and closes it again, within `timeout` when one is given. Fails
// with LocalMediaUnavailable: "timeout"; "denied" for EACCES/EPERM (the access-denied error
// of the system); "missing" for every other error; the detail is "os_" and the errno. An open
// still hanging at the time-out is not cancelled: its descriptor is closed when it completes.
QCoro::Task<void> probeLocalPath(QString path, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// A ranged byte source over a local file; its owner closes it.
class LocalByteSource final : public ByteRangeSource {
public:
    explicit LocalByteSource(std::unique_ptr<FileByteRangeSource> file) : _file(std::move(file)) {}
    int64_t size() const override { return _file->size(); }
    QCoro::Task<QByteArray> read(int64_t start, int64_t end) override { return _file->read(start, end); }
    void close() override { _file->close(); }

private:
    std::unique_ptr<FileByteRangeSource> _file;
};

// Opens a byte source over a local file. The file system's error (FileSystemError) passes
// through; a content source fails with LocalMediaChannelMissing.
QCoro::Task<std::unique_ptr<LocalByteSource>> openLocalBytes(QString path);

// The size in bytes of a local source, or none. Never fails.
QCoro::Task<std::optional<int64_t>> localSourceSize(QString path);

namespace detail {
// How a probe opens a file, on a worker thread: a descriptor (>= 0) or -errno. Tests replace it
// to provoke what root cannot (a denied open).
using LocalFileOpen = std::function<int(const QByteArray &path)>;
// Installs `open` (an empty function restores the real open) and returns the previous one.
LocalFileOpen setLocalFileOpenForTesting(LocalFileOpen open);
// How long the UI thread waits for a probe's answer before it goes through the event loop; returns
// the previous wait. A loaded machine may start the probe's thread later than the short wait of
// the product, so tests of the quick answer give it a generous one.
std::chrono::milliseconds setProbeAnswerWaitForTesting(std::chrono::milliseconds wait);
} // namespace detail

} // namespace vx
