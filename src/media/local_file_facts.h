// What a local file's first bytes and name say about it, for the report of a playback that
// failed: where it comes from, its size, the kind its header suggests and its extension.
// Thread contract: the pure functions run anywhere; localFailureFileFacts runs on the UI thread
// and reads the file on a worker thread of its own.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace vx {

// The facts never cost more than this many bytes of the file, nor more than this long.
inline constexpr int64_t kLocalFactsReadBytes = 200;
inline constexpr int64_t kLocalFactsTimeoutMs = 5000;

namespace file_facts_key {
inline constexpr char kFileOrigin[] = "fileOrigin";
inline constexpr char kSizeMiB[] = "sizeMiB";
inline constexpr char kFileHeaderKind[] = "fileHeaderKind";
inline constexpr char kFileMagic[] = "fileMagic";
inline constexpr char kFileExt[] = "fileExt";
} // namespace file_facts_key

// "fileOrigin" ("content" or "path"), then, as far as they were learnt within the time limit,
// "sizeMiB" (whole MiB, rounded up), "fileHeaderKind" and "fileMagic" (only for an "unknown"
// header with at least one byte), and "fileExt" when `container` is "other" and the name has an
// acceptable extension. Never fails: a failing or slow read only leaves its members out, and
// what it learnt before failing (the size) is kept. A read still running at the time limit
// keeps running on its worker; what it learns afterwards is not used.
QCoro::Task<MetricProps> localFailureFileFacts(QString path, QString container, Clock &clock = systemClock());

// What the first bytes of a file suggest it is: "ebml", "isobmff", "avi", "html",
// "zero_prefix", "asf", "flv", "mpeg_ps", "realmedia", "mpegts", "m2ts", "mpeg_es",
// "riff_wave", "riff_other", "ogg", "mxf", "dv", "id3", "flac", "image", "mpeg_audio",
// "archive", "qt_atom" or "unknown".
QString localHeaderKind(const QByteArray &bytes);

// The first 8 bytes in lower-case hexadecimal; only the first 4 when those are all printable
// ASCII, so a text file's magic says no more about its content than its first word.
QString localFileMagic(const QByteArray &bytes);

// The lower-cased text after the last "." of a file name, "none" when there is none (or it is
// empty), and nothing when it is not 1 to 5 letters and digits.
std::optional<QString> localRawExtension(const QString &name);

namespace detail {

// What the read step has learnt so far. The worker writes, the caller seals and reads; after
// the seal, later writes are dropped.
class LocalFileNotes {
public:
    void noteSize(int64_t size);
    void noteHead(QByteArray head);
    struct Snapshot {
        std::optional<int64_t> size;
        std::optional<QByteArray> head;
    };
    Snapshot seal();

private:
    std::mutex _mutex;
    bool _sealed = false;
    Snapshot _notes;
};

// The read step, run on a worker thread: opens the file, notes its size and its first bytes.
// Tests replace it to stand for a file system that hangs; an empty function restores the real one.
using LocalFactsRead = std::function<void(const QString &path, LocalFileNotes &notes)>;
LocalFactsRead setLocalFactsReadForTesting(LocalFactsRead read);

} // namespace detail

} // namespace vx
