/*
 * Turns timed player samples into waiting, stall and playback totals for one translated viewing
 * and sends them as app_viewing events. Samples go through fold, which pairs each with the one
 * before it; only a pair that counts at both ends reaches countPair, where the time between them
 * is added up. seekIssued and cueDrawn arrive between samples and steer the seek flags that fold
 * and countPair read. Totals run for the whole viewing and are not reset by a send, so a later
 * event includes what an earlier one reported. After end, samples, seeks and cues are ignored.
 */
#include "src/telemetry/viewing_tracker.h"

#include "src/telemetry/translate_attempt.h"

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

constexpr int64_t kMaxMs = 86'400'000;
constexpr int64_t kMaxCount = 10'000;
constexpr int64_t kMaxCues = 1'000'000;
// A cue drawn this close before the seek target still counts as recovery: for a target of 120 s, a
// position of 119 s qualifies and 118.9 s does not.
constexpr double kRecoveryLeadSeconds = 1;

const QString kFirst = QStringLiteral("first");
const QString kSeek = QStringLiteral("seek");
const QString kPlay = QStringLiteral("play");

// Keeps a reported duration between zero and 24 hours; the running totals themselves are not
// capped.
int64_t clampMs(int64_t ms)
{
    return std::clamp<int64_t>(ms, 0, kMaxMs);
}

bool counts(const ViewingSample &s)
{
    return s.foreground && s.playing && s.captionsOn && !s.ended;
}

} // namespace

// Creates the tracker, registers it as a live report and lets the attempt read its first wait. The
// tracker owns a reference to the attempt, so the callback holds the tracker weakly; a strong
// capture would have the two keep each other alive.
std::shared_ptr<ViewingTracker> startViewing(EventSink &events, std::shared_ptr<TranslateAttempt> attempt)
{
    auto tracker = std::make_shared<ViewingTracker>(events, attempt);
    events.reportStarted(LiveReportKind::viewing, tracker);
    if (attempt) {
        // The attempt's abandon report carries the first wait while this report is live.
        std::weak_ptr<ViewingTracker> weak = tracker;
        attempt->setFirstWaitMs([weak]() -> std::optional<int64_t> {
            const auto viewing = weak.lock();
            if (!viewing || viewing->ended())
                return std::nullopt;
            return viewing->firstWaitMs();
        });
    }
    return tracker;
}

ViewingTracker::ViewingTracker(EventSink &events, std::shared_ptr<TranslateAttempt> attempt)
    : _events(events), _attempt(std::move(attempt)), _startedAt(now())
{}

std::optional<QString> ViewingTracker::attemptId() const
{
    if (!_attempt)
        return std::nullopt;
    return _attempt->id();
}

int64_t ViewingTracker::now() const
{
    return _events.clock().monotonicMs();
}

// A compact fingerprint of the main totals, kept from the last send and handed to the periodic
// schedule beside the current one. The separator keeps neighbouring numbers apart, so 1 and 12
// cannot read like 11 and 2.
QString ViewingTracker::totalsText() const
{
    return QStringList{QString::number(_eligibleMs), QString::number(_waitMs), QString::number(_stallMs),
                       QString::number(reportSeconds(_playedSeconds)), QString::number(reportSeconds(_captionSeconds)),
                       QString::number(_seeks), QString::number(_seekRecovered), QString::number(_cues)}
        .join(QLatin1Char(':'));
}

void ViewingTracker::fold(const ViewingSample &sample)
{
    const int64_t t = now();
    // The history moves on before any early return, so a sample ignored during a seek still
    // becomes the start of the next pair.
    const auto [former, formerAt] = _previous.advance(sample, t);

    bool lands = false;
    if (_seekIssued) {
        const double toTarget = std::abs(sample.position - _seekTarget);
        // Landing needs the position to be near the target and also nearer to it than to the
        // origin. On a short seek from 100 to 101, a sample at 100.2 is 0.8 from the target but
        // 0.2 from the origin, so it does not count as landed.
        lands = toTarget <= kSeekLandingSeconds && toTarget < std::abs(sample.position - _seekFrom);
        if (lands) {
            _seekLanded = true;
            if (sample.readyWithCaptions() || sample.noSpeech())
                _seeking = false;
        }
    }
    // While a seek is pending, samples may still show the old position. The one that lands, or the
    // first after the ignore time, clears the flag but is not counted either, because its pair
    // spans the jump.
    if (_seekPending) {
        if (!lands && t - _seekAt < kSeekIgnoreMs)
            return;
        _seekPending = false;
        return;
    }

    const int64_t d = former ? t - formerAt : 0;
    // A first sample, a clock that did not advance, an overlong gap or an end that does not count
    // adds no time and breaks the current wait streak.
    if (!former || d <= 0 || d > kPairMaxGapMs || !counts(*former) || !counts(sample)) {
        _playWaitStreak = 0;
        return;
    }
    countPair(*former, sample, d, t);
}

void ViewingTracker::countPair(const ViewingSample &former, const ViewingSample &sample, int64_t d, int64_t t)
{
    _eligibleMs += d;
    // Cleared before the wait is sorted into a bucket, so once the window is ready or has no
    // speech, later waits count as ordinary play.
    if (sample.readyWithCaptions() || sample.noSpeech())
        _seeking = false;

    // Both ends must lack captions, so the interval in which they arrive is not counted as
    // waiting.
    const bool waiting = former.missing() && sample.missing();
    if (waiting) {
        _waitMs += d;
        if (!_firstCueSeen)
            _firstWaitMs += d;
        else if (_seeking)
            _seekWaitMs += d;
        // The first bucket takes precedence: a seek made before any cue was drawn still adds to
        // the first wait.
        const QString &bucket = !_firstCueSeen ? kFirst : _seeking ? kSeek : kPlay;
        const QString phase = sample.phase.value_or(QStringLiteral("none"));
        auto &totals = _waitByPhase[bucket];
        auto it = std::find_if(totals.begin(), totals.end(), [&](const auto &entry) { return entry.first == phase; });
        if (it == totals.end())
            totals.emplace_back(phase, d);
        else
            it->second += d;
    }
    if (waiting && _firstCueSeen && !_seeking)
        _playWaitStreak += d;
    else
        _playWaitStreak = 0;
    // Only waits during ordinary play build the streak. Pairs of 400 and 600 ms in a row give
    // 1000; a ready sample then restarts it at zero.
    _maxWaitMs = std::max(_maxWaitMs, _playWaitStreak);

    if (former.buffering && sample.buffering && former.position == sample.position)
        _stallMs += d;

    const double advance = sample.position - former.position;
    // An advance across a window border counts only if both windows have the same caption
    // readiness, since otherwise it could not be assigned to one state.
    const bool sameWindow = former.windowIndex == sample.windowIndex
        || (former.readyWithCaptions() == sample.readyWithCaptions() && former.noSpeech() == sample.noSpeech());
    const double rate = std::isfinite(sample.rate) ? std::clamp(sample.rate, 1.0, 4.0) : 1.0;
    // Half a second of slack absorbs coarse positions, while larger jumps are left out. At rate 2
    // over 1000 ms, an advance of up to 2.5 s counts as played.
    if (advance > 0 && advance <= rate * double(d) / 1000 + 0.5 && sameWindow) {
        _playedSeconds += advance;
        if (former.readyWithCaptions() && sample.readyWithCaptions())
            _captionSeconds += advance;
    }

    if (_periodic.due(_playedSeconds, t, totalsText(), _lastTotals))
        send(QStringLiteral("periodic"));
}

// Starts a new recovery measurement, replacing one still open; the earlier seek then stays in the
// seek count without ever being recovered. A seek to the current position counts as landed at
// once, because fold could never see it come nearer to the target than to the origin.
void ViewingTracker::seekIssued(int64_t windowIndex, double target, double from)
{
    if (_ended)
        return;
    ++_seeks;
    _playWaitStreak = 0;
    _seeking = true;
    _seekIssued = true;
    _seekFrom = from;
    _seekTarget = target;
    _seekTargetWindow = windowIndex;
    _seekAt = now();
    _recoveryStart = _seekAt;
    _seekLanded = target == from;
    _seekPending = !_seekLanded;
}

void ViewingTracker::cueDrawn(const CuePtr &cue, bool captionsOn, int64_t windowIndex, double position)
{
    if (_ended || !captionsOn)
        return;
    _firstCueSeen = true;
    // Before landing, a drawn cue may belong to the old position, so it does not end the seek
    // wait.
    if (_seekLanded)
        _seeking = false;
    // Only consecutive draws of one cue are merged: drawing A, A, B, A counts three cues.
    if (cue != _lastDrawnCue) {
        ++_cues;
        _lastDrawnCue = cue;
    }
    // The following window is accepted too, so a seek to the end of a window can recover with a
    // cue past the border. Resetting the start afterwards lets each seek recover at most once.
    if (_recoveryStart && _seekLanded && position >= _seekTarget - kRecoveryLeadSeconds
        && (windowIndex == _seekTargetWindow || windowIndex == _seekTargetWindow + 1)) {
        ++_seekRecovered;
        _seekRecoveryMs += now() - *_recoveryStart;
        _recoveryStart.reset();
    }
}

// The order of the tests sets the precedence: switched-off captions win over everything, and a
// showing cue wins over the window phase. The result "gap" means a ready window between cues,
// whereas the window phase named gap is reported as "failed".
QString ViewingTracker::captionState() const
{
    if (!_previous.last())
        return QStringLiteral("waiting");
    const ViewingSample &s = *_previous.last();
    if (!s.captionsOn)
        return QStringLiteral("source_mode");
    if (s.cueShowing)
        return QStringLiteral("showing");
    if (s.readyWithCaptions())
        return QStringLiteral("gap");
    if (s.noSpeech())
        return QStringLiteral("no_speech");
    if (s.phase == QLatin1String(viewing_phase::kFailed) || s.phase == QLatin1String(viewing_phase::kGap))
        return QStringLiteral("failed");
    return QStringLiteral("waiting");
}

QString ViewingTracker::playbackState() const
{
    if (!_previous.last())
        return QStringLiteral("paused");
    if (_previous.last()->ended)
        return QStringLiteral("ended");
    if (!_previous.last()->playing)
        return QStringLiteral("paused");
    if (_previous.last()->buffering)
        return QStringLiteral("buffering");
    return QStringLiteral("playing");
}

std::optional<QString> ViewingTracker::waitPhase(const QString &bucket) const
{
    const auto it = _waitByPhase.find(bucket);
    if (it == _waitByPhase.end() || it->second.empty())
        return std::nullopt;
    // max_element returns the first of equal maxima, and the totals stand in order of arrival:
    // failed 400 followed by gap 400 gives failed.
    const auto best = std::max_element(it->second.begin(), it->second.end(),
                                       [](const auto &a, const auto &b) { return a.second < b.second; });
    return best->first;
}

void ViewingTracker::background()
{
    if (_ended)
        return;
    if (_sampleProvider) {
        // A fresh sample brings the totals up to this moment before they are sent; folding it may
        // itself send a periodic event first.
        if (const auto s = _sampleProvider())
            fold(*s);
    }
    send(QStringLiteral("background"));
}

void ViewingTracker::end(const QString &reason)
{
    if (_ended)
        return;
    send(QStringLiteral("end"), reason);
    _ended = true;
    _events.reportEnded(this);
}

void ViewingTracker::endWith(const QString &reason, const std::optional<ViewingSample> &last)
{
    if (_ended)
        return;
    // fold does not check for an ended viewing itself, hence the check above. The last sample must
    // be folded before end sends the final totals.
    if (last)
        fold(*last);
    end(reason);
}

void ViewingTracker::send(const QString &trigger, const std::optional<QString> &endReason)
{
    // Recorded for every trigger, so the next periodic check is given the totals of the latest
    // event, whatever caused it.
    _lastTotals = totalsText();
    MetricProps props{{QStringLiteral("source"), _attempt->source().value_or(QString())},
                      {QStringLiteral("attempt"), _attempt->id()},
                      {QStringLiteral("trigger"), trigger}};
    if (endReason)
        props.append({QStringLiteral("endReason"), *endReason});
    const auto ms = [&](const char *key, int64_t value) { props.append({QLatin1String(key), qint64(clampMs(value))}); };
    ms("elapsedMs", now() - _startedAt);
    ms("eligibleMs", _eligibleMs);
    ms("waitMs", _waitMs);
    ms("stallMs", _stallMs);
    ms("maxWaitMs", _maxWaitMs);
    ms("firstWaitMs", _firstWaitMs);
    ms("seekWaitMs", _seekWaitMs);
    const std::pair<const char *, const QString *> buckets[]
        = {{"firstWaitPhase", &kFirst}, {"seekWaitPhase", &kSeek}, {"playWaitPhase", &kPlay}};
    // A bucket in which no wait was counted has no phase, and its key is left out of the event.
    for (const auto &[key, bucket] : buckets) {
        if (const auto phase = waitPhase(*bucket))
            props.append({QLatin1String(key), *phase});
    }
    props.append({QStringLiteral("playedSeconds"), qint64(reportSeconds(_playedSeconds))});
    props.append({QStringLiteral("captionSeconds"), qint64(reportSeconds(_captionSeconds))});
    props.append({QStringLiteral("seeks"), qint64(std::clamp<int64_t>(_seeks, 0, kMaxCount))});
    props.append({QStringLiteral("seekRecovered"), qint64(std::clamp<int64_t>(_seekRecovered, 0, kMaxCount))});
    ms("seekRecoveryMs", _seekRecoveryMs);
    if (_attempt->seekSubmitted() > 0)
        props.append(
            {QStringLiteral("seekCharged"), qint64(std::clamp<int64_t>(_attempt->seekSubmitted(), 0, kMaxCount))});
    props.append({QStringLiteral("cues"), qint64(std::clamp<int64_t>(_cues, 0, kMaxCues))});
    props.append({QStringLiteral("caption"), captionState()});
    props.append({QStringLiteral("playback"), playbackState()});
    props.append(_attempt->windowTimingProps());
    _events.track(QStringLiteral("app_viewing"), props);
}

} // namespace vx
