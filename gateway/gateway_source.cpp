/*
 * Decides when a source's fetches may run and when the source must pause or stop. A fetch takes a
 * place through acquire and gives it back through release, which hands it straight to a waiting
 * fetch. admit holds fetches back during a pause and lets one through as the probe, and noteStatus
 * feeds each answer into that state, ending in expire when refusals persist. Latency samples steer
 * the hedging delay and run length, while learned timelines and numbered playback asks tell
 * whether a player has left the path being fetched ahead.
 */
#include "gateway/gateway_source.h"

#include "base/spawn.h"

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

bool isRefusal(int status)
{
    return status == 403 || status == 410 || status == 429;
}

} // namespace

// A block size of zero or less from the options is raised to 1.
GatewaySource::GatewaySource(GatewaySourceOptions options, Clock &clock)
    : id(std::move(options.id))
    , policy(std::move(options.policy))
    , transport(std::move(options.transport))
    , blockSize(std::max<int64_t>(1, options.blockSize))
    , refusalPause(options.refusalPause)
    , onExpired(std::move(options.onExpired))
    , expireBeforePlayback(options.expireBeforePlayback)
    , diagnostics(clock)
    , _clock(clock)
{}

void FetchReaders::add(std::function<bool()> present)
{
    if (!present)
        return;
    // A reader that went away never comes back: its look is of no more use.
    std::erase_if(_readers, [](const auto &reader) { return !reader(); });
    _readers.push_back(std::move(present));
    // Stays set when readers are later pruned, so that "all have left" can be told from "nobody
    // was ever named".
    _named = true;
}

bool FetchReaders::left() const
{
    // none_of is true for an empty list, hence the check of `_named`: a fetch that named no reader
    // must not count as deserted.
    return _named && std::none_of(_readers.begin(), _readers.end(), [](const auto &reader) { return reader(); });
}

QCoro::Task<void> GatewaySource::acquire(GatewayStats &stats, bool urgent, std::shared_ptr<FetchReaders> readers)
{
    if (active >= kSourceFetchLimit) {
        auto queued = std::make_shared<Queued>(Queued{{}, std::move(readers), urgent});
        _queue.push_back(queued);
        if (queued->readers)
            spawn(watchQueued(_clock, queued));
        // The place is handed over by release(): `active` already counts this fetch.
        const auto turn = queued->turn.future();
        // Throws when the fetch was let go while it waited. The caller then holds no place and
        // must not call release().
        co_await CompleterFuture<void>(turn);
    } else {
        ++active;
    }
    stats.maxConcurrentUpstream = std::max<int64_t>(stats.maxConcurrentUpstream, active);
}

// Static and given the entry by shared pointer, so it does not hold the source itself; the entry
// stays valid even after it has left the queue.
QCoro::Task<void> GatewaySource::watchQueued(Clock &clock, std::shared_ptr<Queued> queued)
{
    int readerless = 0;
    while (!queued->turn.isCompleted()) {
        co_await clock.sleep(kReaderLookMs);
        if (queued->turn.isCompleted())
            co_return;
        // A single look that finds a reader starts the count afresh, so the two empty looks must
        // follow each other.
        readerless = queued->readers->left() ? readerless + 1 : 0;
        // Its entry leaves the queue at the next release.
        if (readerless >= 2)
            queued->turn.completeError(fetchAbandoned());
    }
}

// A place handed to a waiting fetch leaves `active` unchanged; the count drops when nobody is left
// to take it. Lowering it on a handover would let more fetches run than the limit.
void GatewaySource::release()
{
    // Fetches let go while they waited are gone; one whose readers have all left by now is let go
    // rather than sent: it loses no more than its turn if a reader comes back for it.
    std::erase_if(_queue, [](const std::shared_ptr<Queued> &queued) {
        if (queued->turn.isCompleted())
            return true;
        if (queued->readers && queued->readers->left()) {
            queued->turn.completeError(fetchAbandoned());
            return true;
        }
        return false;
    });
    // The first urgent fetch takes the place, or, when none waits, the first normal one.
    auto next = std::find_if(_queue.begin(), _queue.end(), [](const auto &queued) { return queued->urgent; });
    if (next == _queue.end())
        next = _queue.begin();
    if (next == _queue.end()) {
        --active;
        return;
    }
    // This copy keeps the entry alive once erase() has dropped the queue's own pointer, as its
    // turn is still to be completed.
    const std::shared_ptr<Queued> taken = *next;
    _queue.erase(next);
    taken->turn.complete();
}

// Each wait is followed by a fresh look at all the state, because the source may have been
// stopped, resumed or paused again in the meantime.
QCoro::Task<bool> GatewaySource::admit()
{
    for (;;) {
        if (status)
            throw UpstreamException(QStringLiteral("upstream refused (source stopped)"), status);
        if (!pausedUntil)
            co_return false;
        const int64_t now = _clock.monotonicMs();
        if (now >= *pausedUntil) {
            // The first fetch past the pause becomes the probe and the rest wait for it. Whoever
            // gets true must see to it that settleProbe() is reached, or those behind it wait on.
            if (!_probe) {
                _probe.emplace();
                co_return true;
            }
            auto settled = _probe->future();
            co_await settled;
            continue;
        }
        co_await _clock.sleep(*pausedUntil - now);
    }
}

void GatewaySource::settleProbe()
{
    if (!_probe)
        return;
    // Cleared before it is completed, so that a fetch woken by it finds no probe and can become
    // the next one.
    Completer<void> probe = *_probe;
    _probe.reset();
    probe.complete();
}

// With a pause of 5000 ms, a 403 at 20000 sets `pausedUntil` to 25000. The probe sent after that
// either clears the pause with a 200 or 206, or stops the source with another refusal.
bool GatewaySource::noteStatus(int answer, bool probe)
{
    if (answer == 200 || answer == 206) {
        succeeded = true;
        strikes = 0;
        pausedUntil.reset();
        if (probe)
            settleProbe();
        return false;
    }
    // A refusal counts once the source has succeeded before and while it is not yet stopped. Any
    // other one falls through to the end and adds no strike.
    if (isRefusal(answer) && succeeded && !status) {
        // Before playback is confirmed, a source with this option doesn't sit out the pause: the
        // first refusal stops it.
        if (expireBeforePlayback && !playbackConfirmed && refusalPause.count() > 0) {
            refused = true;
            settleProbe();
            expire(answer);
            return true;
        }
        if (refusalPause.count() != 0) {
            refused = true;
            if (probe) {
                settleProbe();
                expire(answer);
                return true;
            }
            // Refusals from fetches that were already running don't push the end of the pause
            // further out.
            if (!pausedUntil)
                pausedUntil = _clock.monotonicMs() + refusalPause.count();
            return false;
        }
        // Without a configured pause, a 429 neither adds a strike nor clears those already
        // counted.
        if (answer == 429)
            return false;
        // Strikes need not follow each other directly: a 404 or 500 between them leaves the count
        // alone, and a 200 or 206 resets it.
        if (++strikes >= 3) {
            expire(answer);
            return true;
        }
        return false;
    }
    // A probe that met some other answer, such as a 500, still ends the pause; otherwise the
    // fetches waiting on it would stay blocked.
    if (probe) {
        pausedUntil.reset();
        settleProbe();
    }
    return false;
}

void GatewaySource::expire(int answer)
{
    // Set before the waiters are woken, since admit() reads it to fail them.
    status = answer;
    pausedUntil.reset();
    // Fetches waiting on a probe look again and meet the stop.
    settleProbe();
    if (onExpired)
        onExpired(playhead, answer);
}

// There must be at least one sample; the callers check. For an even count it takes the upper
// middle: 10, 20, 30, 40 gives 30.
double GatewaySource::medianLatency() const
{
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

std::chrono::microseconds GatewaySource::hedgeDelay(std::chrono::microseconds hedgeMs) const
{
    if (latencies.empty()) {
        const double ratio = policy.number(policy::app::hedgeInitialRatio);
        return std::chrono::microseconds(int64_t(std::ceil(double(hedgeMs.count()) * ratio)));
    }
    // Samples are in milliseconds, the result in microseconds. A median of 80 ms and a ratio of
    // 1.5 give 120000, which wins over a `hedgeMs` of 50 ms but yields to one of 200 ms.
    const double micros = std::ceil(medianLatency() * policy.number(policy::app::hedgeRatio) * 1000.0);
    return std::max(hedgeMs, std::chrono::microseconds(int64_t(micros)));
}

void GatewaySource::recordMs(double ms)
{
    latencies.push_back(ms);
    // With zero samples to keep, the list ends up empty again and hedgeDelay stays with its
    // initial ratio.
    const auto keep = size_t(std::max<int64_t>(0, policy.count(policy::app::hedgeSamples)));
    while (latencies.size() > keep)
        latencies.erase(latencies.begin());
}

// How many blocks take about as long to transfer as one typical latency: a median of 90 ms over 30
// ms per block gives 3. Without samples or a positive `runLatency` it is 1, and a cap below 1
// counts as 1.
int64_t GatewaySource::runBlocks(std::chrono::microseconds runLatency, int64_t cap) const
{
    if (latencies.empty() || runLatency.count() <= 0)
        return 1;
    const double runMs = double(runLatency.count()) / 1000.0;
    const auto blocks = int64_t(std::llround(medianLatency() / runMs));
    return std::clamp<int64_t>(blocks, 1, std::max<int64_t>(cap, 1));
}

int64_t GatewaySource::bump(const QString &client)
{
    const int64_t next = generation(client) + 1;
    generations.insert(client, next);
    return next;
}

int64_t GatewaySource::notePlaybackAsk(const QString &segment)
{
    _playbackAsks.emplace_back(++_playbackAskCount, segment);
    while (_playbackAsks.size() > size_t(kRecentPlaybackAsks))
        _playbackAsks.pop_front();
    return _playbackAskCount;
}

bool GatewaySource::askedOffPath(int64_t since, const QString &segment, const std::vector<QString> &path) const
{
    // More asks since than are kept: the player has surely moved on.
    if (!_playbackAsks.empty() && _playbackAsks.front().first > since + 1)
        return true;
    const auto timeline = std::find_if(_timelines.begin(), _timelines.end(), [&segment](const auto &playlist) {
        return std::find(playlist.second.begin(), playlist.second.end(), segment) != playlist.second.end();
    });
    for (const auto &[number, asked] : _playbackAsks) {
        // If no known playlist holds `segment`, an ask cannot be put down to another playlist, and
        // any later one outside `path` counts as moving on.
        if (number <= since || std::find(path.begin(), path.end(), asked) != path.end())
            continue;
        // Another playlist's segment (the audio beside the video, say) is no step away.
        if (timeline == _timelines.end()
            || std::find(timeline->second.begin(), timeline->second.end(), asked) != timeline->second.end())
            return true;
    }
    return false;
}

void GatewaySource::learnTimeline(const QString &playlist, const std::vector<std::pair<QString, double>> &segments)
{
    const auto forget = [this](const std::vector<QString> &addresses) {
        for (const QString &address : addresses) {
            segmentStarts.remove(address);
            nextSegment.remove(address);
        }
    };
    const auto same = std::find_if(_timelines.begin(), _timelines.end(),
                                   [&playlist](const auto &timeline) { return timeline.first == playlist; });
    if (same != _timelines.end()) {
        // The old entries go before the new ones are inserted, so segments that dropped out of the
        // playlist leave no stale start or successor behind.
        forget(same->second);
        _timelines.erase(same);
    }
    while (_timelines.size() >= size_t(kTimelinePlaylists)) {
        forget(_timelines.front().second);
        _timelines.pop_front();
    }
    std::vector<QString> addresses;
    addresses.reserve(segments.size());
    for (const auto &[address, start] : segments) {
        segmentStarts.insert(address, start);
        // Links each segment to the one after it; the last gets no successor, which ends a walk
        // along `nextSegment`.
        if (!addresses.empty())
            nextSegment.insert(addresses.back(), address);
        addresses.push_back(address);
    }
    _timelines.emplace_back(playlist, std::move(addresses));
}

} // namespace vx
