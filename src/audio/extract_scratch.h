// The folder where extraction sessions write their PCM files, chosen once at start.
// Thread contract: made on the UI thread at start; the folder object lives for the process.
#pragma once

#include "base/clock.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vx {

using EnvironmentEntries = QList<std::pair<QString, QString>>;

inline constexpr char kScratchPcmPrefix[] = "vx-pcm-";
inline constexpr char kScratchProbePrefix[] = "vx-probe-";
inline constexpr char kScratchTempPrefix[] = "vx-audio-";
inline constexpr int64_t kScratchStaleMicros = 3'600'000'000;

// A scratch folder in use. A folder made in the temporary folder for this start is private to
// the user (0700), locked while this object lives so no other start removes it, and removed
// (with the PCM files left in it) when the object goes.
class ExtractScratch {
public:
    ~ExtractScratch();
    ExtractScratch(const ExtractScratch &) = delete;
    ExtractScratch &operator=(const ExtractScratch &) = delete;

    const QString &path() const { return _path; }
    // True for the per-start folder inside the temporary folder.
    bool perStart() const { return _lockFd >= 0; }

private:
    friend std::unique_ptr<ExtractScratch> makeScratch(QString path, int lockFd);
    ExtractScratch(QString path, int lockFd) : _path(std::move(path)), _lockFd(lockFd) {}

    QString _path;
    int _lockFd = -1;
};

// One PCM file a native session writes into the scratch folder. The file is removed when its
// owner lets go of it (or calls remove()); moving hands that duty on, to whatever must outlive the
// run that made it. Removal failures are ignored: the folder's own cleanup takes what is left.
class ScratchPcmFile {
public:
    ScratchPcmFile() = default;
    explicit ScratchPcmFile(QString path) : _path(std::move(path)) {}
    ScratchPcmFile(ScratchPcmFile &&other) noexcept;
    ScratchPcmFile &operator=(ScratchPcmFile &&other) noexcept;
    ~ScratchPcmFile() { remove(); }

    // Empty once removed or moved from.
    const QString &path() const { return _path; }
    void remove();

private:
    QString _path;
};

// Whether every UTF-16 code unit of the path is printable ASCII (32 … 126).
bool narrowPathSafe(const QString &path);

// The value of the first entry whose name equals `name` ignoring case and whose value is not
// empty; none otherwise.
std::optional<QString> environmentRoot(const EnvironmentEntries &environment, const QString &name);

// temp; then ProgramData and PUBLIC each followed by the fixed Veltrano\vx-audio folder, when set.
QStringList windowsScratchCandidates(const QString &temp, const EnvironmentEntries &environment);

// Chooses the folder: a new private folder in the temporary folder when its path is narrow-safe,
// else a fixed folder (cleaned of stale files and probed for writing), else a new folder in the
// temporary folder all the same; only that last resort can fail (FileSystemError). Before making
// a new temporary folder, the folders of earlier starts that no live process holds are removed.
std::unique_ptr<ExtractScratch> windowsExtractScratch();
std::unique_ptr<ExtractScratch> windowsExtractScratch(const QString &temp, const EnvironmentEntries &environment,
                                                      Clock &clock = systemClock());

// Deletes the "vx-pcm-" and "vx-probe-" files of one folder that are more than an hour older than
// `nowMicros`; never enters sub-folders; never fails.
void removeStaleScratch(const QString &folder, int64_t nowMicros);

// Removes the "vx-audio-" folders in `temp` that belong to this user, are not `keep`, and are not
// held by a running process (their lock is free, or they have none and are over an hour old).
// Only scratch files and the lock are deleted; a folder holding anything else stays. Returns the
// number of folders removed; never fails.
int removeAbandonedScratchFolders(const QString &temp, const QString &keep, int64_t nowMicros);

} // namespace vx
