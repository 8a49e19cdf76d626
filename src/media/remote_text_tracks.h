// The subtitle tracks inside a progressive media file on a server, read with ranged requests
// instead of a download: the container is sniffed from its first bytes, and a budget of reads
// and a deadline keep a slow or huge file from holding up the start of translation.
// Thread contract: one asynchronous operation on the caller's event loop (the UI thread); the
// read counter is touched only there.
#pragma once

#include "base/clock.h"
#include "protocol/runtime_policy.h"
#include "src/media/byte_range_source.h"
#include "src/media/http_byte_range_source.h"
#include "src/media/track_material.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>
#include <vector>

namespace vx {

inline constexpr int64_t kRemoteTextMaxReads = 160;
inline constexpr int64_t kRemoteTextMaxClusters = 40;
inline constexpr int64_t kRemoteTextMaxSampleReads = 144;
// Enough for either container's signature.
inline constexpr int64_t kRemoteTextSniffBytes = 12;

// A budget of the remote read ran out: `budget` is "reads" or "deadline".
class RemoteTextBudget : public std::runtime_error {
public:
    explicit RemoteTextBudget(QString budget);
    const QString &budget() const { return _budget; }

private:
    QString _budget;
};

// Limits another source: at most `maxReads` reads, none started after the deadline, and a read
// still running at the deadline abandoned (it finishes on its own, delivering nowhere). Never
// closed itself: whoever opened the wrapped source closes it.
class BudgetedByteSource final : public ByteRangeSource {
public:
    // `deadlineMs` is on `clock`'s monotonic scale.
    BudgetedByteSource(ByteRangeSource &source, int64_t deadlineMs, Clock &clock,
                       int64_t maxReads = kRemoteTextMaxReads);

    int64_t size() const override { return _source.size(); }
    // Throws RemoteTextBudget ("reads" for the read past maxReads, "deadline"), or the wrapped
    // source's errors.
    QCoro::Task<QByteArray> read(int64_t start, int64_t end) override;
    void close() override {}

    int64_t reads() const { return _reads; }

private:
    ByteRangeSource &_source;
    int64_t _maxReads;
    int64_t _deadlineMs;
    Clock &_clock;
    int64_t _reads = 0;
};

// "mkv" for the EBML magic 1A 45 DF A3, "mp4" for "ftyp" at bytes 4 to 7, none otherwise.
std::optional<QString> textTrackContainer(const QByteArray &bytes);

// The address the ranged reads go to: the same with the query parameter "client" set to
// "extract" (replacing one already there; the other parameters stay).
QUrl remoteTextExtractAddress(const QUrl &address);

// The text tracks of an opened source (the caller closes it), read within the budget of
// kRemoteTextMaxReads reads (the sniff included) and the deadline. Empty for a container that
// is neither Matroska nor MP4. Throws RemoteTextBudget, the readers' MediaFormatError, or the
// source's errors.
QCoro::Task<std::vector<EmbeddedTextTrack>> readTextTracksFrom(ByteRangeSource &source, int64_t deadlineMs,
                                                               Clock &clock = systemClock());

// The same for a file on a server: opens an HttpByteRangeSource on the extract address and
// closes it again in every case. Empty when the server answers no ranged probe. Failures as
// readTextTracksFrom, plus HttpRangeNotHonoured, MediaReadTimeout and the client's errors.
QCoro::Task<std::vector<EmbeddedTextTrack>> readRemoteTextTracks(QUrl address, int64_t deadlineMs,
                                                                 RuntimePolicy policy, Clock &clock = systemClock(),
                                                                 HttpByteRangeSource::ClientFactory makeClient = {});

} // namespace vx
