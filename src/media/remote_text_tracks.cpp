/*
 * Picks the Matroska or MP4 reader for a remote file from its leading bytes and runs it under a
 * read count and a deadline. readRemoteTextTracks opens the HTTP source and hands it to
 * readTextTracksFrom, which wraps it in a BudgetedByteSource. The sniff and the chosen reader go
 * through that one wrapper, so they share its counter and its deadline.
 */
#include "src/media/remote_text_tracks.h"

#include "base/with_timeout.h"
#include "src/media/mkv_text_tracks.h"
#include "src/media/mp4_text_tracks.h"

#include <QUrlQuery>

#include <chrono>

namespace vx {

RemoteTextBudget::RemoteTextBudget(QString budget)
    : std::runtime_error(("RemoteTextBudget(" + budget + ")").toStdString()), _budget(std::move(budget))
{}

BudgetedByteSource::BudgetedByteSource(ByteRangeSource &source, int64_t deadlineMs, Clock &clock, int64_t maxReads)
    : _source(source), _maxReads(maxReads), _deadlineMs(deadlineMs), _clock(clock)
{}

QCoro::Task<QByteArray> BudgetedByteSource::read(int64_t start, int64_t end)
{
    // Counted before the check, so the refused read counts too: with maxReads 160 the 161st call
    // throws and reads() then gives 161.
    ++_reads;
    if (_reads > _maxReads)
        throw RemoteTextBudget(QStringLiteral("reads"));
    // Worked out afresh for each read: the deadline is one point in time, so a read started 1000
    // ms before it gets 1000 ms, however quick the earlier ones were.
    const int64_t left = _deadlineMs - _clock.monotonicMs();
    if (left <= 0)
        throw RemoteTextBudget(QStringLiteral("deadline"));
    // The wrapped read runs on to its own end when abandoned; it owns what it needs and
    // delivers only into the time-out's shared completer, never into the reader that gave up.
    auto inner = _source.read(start, end);
    try {
        co_return co_await withTimeout(std::move(inner), std::chrono::milliseconds(left), _clock);
    } catch (const TimeoutError &) {
        throw RemoteTextBudget(QStringLiteral("deadline"));
    }
}

std::optional<QString> textTrackContainer(const QByteArray &bytes)
{
    if (bytes.size() >= 4 && bytes.startsWith(QByteArrayLiteral("\x1A\x45\xDF\xA3")))
        return QStringLiteral("mkv");
    if (bytes.size() >= 8 && bytes.mid(4, 4) == "ftyp")
        return QStringLiteral("mp4");
    return std::nullopt;
}

QUrl remoteTextExtractAddress(const QUrl &address)
{
    QUrl url = address;
    QUrlQuery query(url);
    // addQueryItem does not replace, so without this step an earlier "client" would stay beside
    // the new one.
    query.removeAllQueryItems(QStringLiteral("client"));
    query.addQueryItem(QStringLiteral("client"), QStringLiteral("extract"));
    url.setQuery(query);
    return url;
}

QCoro::Task<std::vector<EmbeddedTextTrack>> readTextTracksFrom(ByteRangeSource &source, int64_t deadlineMs,
                                                               Clock &clock)
{
    BudgetedByteSource budgeted(source, deadlineMs, clock);
    // A file shorter than the sniff length is read only up to its size; the length checks in
    // textTrackContainer then turn down what is too short for a signature.
    const QByteArray head = co_await budgeted.read(0, std::min(kRemoteTextSniffBytes, budgeted.size()));
    const auto container = textTrackContainer(head);
    if (container == QStringLiteral("mkv"))
        co_return co_await readMkvTextTracks(budgeted, kRemoteTextMaxClusters);
    if (container == QStringLiteral("mp4"))
        co_return co_await readMp4TextTracks(budgeted, kRemoteTextMaxSampleReads);
    co_return std::vector<EmbeddedTextTrack>{};
}

QCoro::Task<std::vector<EmbeddedTextTrack>> readRemoteTextTracks(QUrl address, int64_t deadlineMs,
                                                                 RuntimePolicy policy, Clock &clock,
                                                                 HttpByteRangeSource::ClientFactory makeClient)
{
    const QUrl extract = remoteTextExtractAddress(address);
    auto opening = HttpByteRangeSource::open(extract, std::move(policy), std::move(makeClient));
    std::unique_ptr<HttpByteRangeSource> source = co_await std::move(opening);
    if (!source)
        co_return std::vector<EmbeddedTextTrack>{};
    std::vector<EmbeddedTextTrack> tracks;
    // Holds the reader's failure until close() has run, so both paths close the source and the
    // caller still gets the same exception.
    std::exception_ptr failure;
    try {
        tracks = co_await readTextTracksFrom(*source, deadlineMs, clock);
    } catch (...) {
        failure = std::current_exception();
    }
    source->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return tracks;
}

} // namespace vx
