// Translated cues of finished windows kept on disk, one file per media, caption source and
// language pair, so captions once made can be shown again without the service.
// Thread contract: UI thread only. Reads are synchronous; writes and the folder's pruning are
// handed to the state-file writer, which runs them in order on its own thread.
#pragma once

#include "base/clock.h"
#include "protocol/cue.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx {

// "asr" or "track:<id>", the media id, the source language or "auto", the target language,
// joined by "|".
QString offlineCaptionKey(const QString &mediaId, const std::optional<QString> &srcLang, const QString &tgtLang,
                          const std::optional<QString> &trackId);

// A service failure that says the service could not be reached (no HTTP status; "network_error"
// or "request_timeout"): the moment to show stored cues instead.
bool isOfflineError(const std::exception &error);
bool isOfflineError(const std::exception_ptr &error);

inline constexpr int64_t kOfflineFlushDelayMs = 2000;
inline constexpr int64_t kOfflineFolderLimitBytes = 100LL * 1024 * 1024;
inline constexpr int64_t kOfflinePruneAfterBytes = 1024 * 1024;
// A key's file bigger than this is not ours to read; it counts as empty.
inline constexpr qint64 kOfflineMaxFileBytes = 64LL * 1024 * 1024;

class OfflineCaptions {
public:
    // The store over "offline-captions" in the application-support folder. Reads nothing and
    // creates no folder yet.
    static QCoro::Task<std::shared_ptr<OfflineCaptions>> load();

    explicit OfflineCaptions(QString folder, Clock &clock = systemClock());
    ~OfflineCaptions();
    OfflineCaptions(const OfflineCaptions &) = delete;
    OfflineCaptions &operator=(const OfflineCaptions &) = delete;

    const QString &folder() const { return _folder; }
    // "<folder>/<sha256 of the key's UTF-8, lower-case hex>.json"
    QString fileFor(const QString &key) const;

    // Replaces one window's cues (an empty list means: translated, no speech) and writes them
    // within 2 s of the first unwritten change.
    void save(const QString &key, int64_t windowIndex, const CueList &cues);
    // Nothing when that window was never stored.
    std::optional<CueList> window(const QString &key, int64_t windowIndex);
    // Hands every changed key to the state-file writer now; prunes the folder on the first
    // flush of the process and after each further mebibyte written.
    void flush();
    // Any state but active (the window went to the background, the application is closing)
    // writes pending cues at once.
    void didChangeAppLifecycleState(Qt::ApplicationState state);

    bool hasPendingFlush() const { return _pendingTimer != 0; }

private:
    struct Windows {
        // In the order the windows were first stored or read.
        std::vector<std::pair<int64_t, CueList>> list;
    };
    struct Alive {
        OfflineCaptions *owner;
    };

    Windows &entryFor(const QString &key);
    Windows readFile(const QString &key) const;
    QByteArray encode(const QString &key, const Windows &windows) const;
    // On the writer's thread: removes the oldest files past the folder's limit, never one of
    // `protectedPaths`; returns the absolute paths removed.
    static std::vector<QString> pruneFolder(const QString &folder, const std::vector<QString> &protectedPaths);
    void forgetRemoved(const std::vector<QString> &removedPaths);
    static QCoro::Task<void> flushLater(std::shared_ptr<Alive> alive, Clock &clock, uint64_t timer);

    QString _folder;
    Clock &_clock;
    std::unordered_map<QString, Windows> _keys;
    std::vector<QString> _changed; // in the order the keys first changed
    uint64_t _pendingTimer = 0; // 0: none
    uint64_t _nextTimer = 0;
    bool _pruned = false;
    int64_t _bytesSincePrune = 0;
    std::shared_ptr<Alive> _alive;
};

} // namespace vx
