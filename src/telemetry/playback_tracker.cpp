/*
 * Measures how much of a playback was really played and sends running totals as app_playback
 * events. fold compares each sample with the one before it, adds the position advance when the
 * pair is plausible, and lets the periodic schedule decide whether to send. seekIssued suspends
 * that counting until the position has landed or a time limit passes. background and end fold one
 * more sample where they have one and then send, and end also closes the tracker's report.
 */
#include "src/telemetry/playback_tracker.h"

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

constexpr int64_t kMaxElapsedMs = 86'400'000;
constexpr int64_t kMaxSeconds = 86'400;
constexpr int64_t kMaxSeeks = 10'000;
constexpr int64_t kLandingSettleMs = 750;

// Both samples of a pair must pass this for the time between them to count.
bool counts(const PlaybackSample &s)
{
    return s.foreground && s.playing && !s.ended;
}

} // namespace

int64_t reportSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        return 0;
    // The inner clamp keeps the double within range for the cast, the outer one sets the final
    // bounds: 12.9 gives 12, -0.5 gives 0 and 100000 gives 86400.
    return std::clamp<int64_t>(int64_t(std::floor(std::clamp(seconds, -1.0, double(kMaxSeconds) + 1))), 0,
                               kMaxSeconds);
}

bool PeriodicSchedule::due(double playedSeconds, int64_t nowMs, const QString &totals, const QString &lastTotals)
{
    if (!_started) {
        if (playedSeconds < kPeriodicFirstSeconds)
            return false;
        _started = true;
        _lastAt = nowMs;
        return true;
    }
    if (nowMs - _lastAt < kPeriodicEveryMs)
        return false;
    // The period restarts even when the totals are unchanged, so a stalled player is compared
    // again only after another full period.
    _lastAt = nowMs;
    return totals != lastTotals;
}

MetricProps localStallFacts(const LocalStallInput &in)
{
    // The order decides when several flags are set: a player that is both playing and buffering is
    // reported as buffering.
    QString state;
    if (!in.open)
        state = QStringLiteral("closed");
    else if (in.completed)
        state = QStringLiteral("ended");
    else if (in.buffering)
        state = QStringLiteral("buffering");
    else if (in.playing)
        state = QStringLiteral("playing");
    else
        state = QStringLiteral("paused");
    MetricProps facts{{QStringLiteral("stallState"), state},
                      {QStringLiteral("stallVideo"), in.video},
                      {QStringLiteral("stallAudio"), in.audio}};
    if (!in.hwdec.isEmpty()) {
        static const QStringList named{QStringLiteral("no"), QStringLiteral("mediacodec"),
                                       QStringLiteral("mediacodec-copy"), QStringLiteral("videotoolbox")};
        facts.append({QStringLiteral("stallHwdec"), named.contains(in.hwdec) ? in.hwdec : QStringLiteral("other")});
    }
    if (in.error)
        facts.append({QStringLiteral("stallError"), *in.error});
    facts.append({QStringLiteral("stallPositionSec"), qint64(reportSeconds(in.position))});
    facts.append({QStringLiteral("stallForeground"), in.foreground});
    return facts;
}

std::shared_ptr<PlaybackTracker> startPlayback(EventSink &events, const QString &source,
                                               const std::optional<QString> &via)
{
    auto tracker = std::make_shared<PlaybackTracker>(events, source, via);
    events.reportStarted(LiveReportKind::playback, tracker);
    return tracker;
}

// Members are initialised in declaration order, so _events must stay declared before _startedAt,
// which calls now(), and _startedAt before _anchorAt.
PlaybackTracker::PlaybackTracker(EventSink &events, QString source, std::optional<QString> via)
    : _events(events)
    , _source(std::move(source))
    , _via(std::move(via))
    , _open(newAttemptId())
    , _startedAt(now())
    , _anchorAt(_startedAt)
{
}

int64_t PlaybackTracker::now() const
{
    return _events.clock().monotonicMs();
}

// Seconds are rounded down here, so going from 12.2 to 12.9 played seconds does not count as a
// change for the periodic report.
QString PlaybackTracker::totalsText() const
{
    return QStringLiteral("%1:%2:%3:%4")
        .arg(reportSeconds(_played))
        .arg(reportSeconds(_translatedSeconds))
        .arg(_seeks)
        .arg(_translated ? QStringLiteral("true") : QStringLiteral("false"));
}

void PlaybackTracker::fold(const PlaybackSample &sample)
{
    const int64_t t = now();
    // Done ahead of every early return, so samples ignored during a seek still take their place as
    // the former one.
    const auto [former, formerAt] = _previous.advance(sample, t);

    if (sample.translating)
        _translated = true;

    if (_seekPending) {
        const double toTarget = std::abs(sample.position - _seekTarget);
        // Being near the target is not enough for a short seek: going from 10 to 11, a sample
        // still at 10.1 is closer to the start and has not landed.
        if (!_seekLanded && toTarget <= kSeekLandingSeconds && toTarget < std::abs(sample.position - _seekFrom))
            _seekLanded = true;
        // The settling time runs from the seek call, not from the landing. A seek that never lands
        // is given up after kSeekIgnoreMs.
        const bool settled = _seekLanded && t - _seekAt >= kLandingSettleMs;
        if (!settled && t - _seekAt < kSeekIgnoreMs)
            return;
        // The sample that settles the seek only opens the next pair.
        _seekPending = false;
        return;
    }

    if (!former)
        return;
    const int64_t elapsed = t - formerAt;
    if (elapsed < 1 || elapsed > kPairMaxGapMs || !counts(*former) || !counts(sample))
        return;

    const double advance = sample.position - former->position;
    const double rate = std::isfinite(sample.rate) ? std::clamp(sample.rate, 1.0, 4.0) : 1.0;
    // Advance beyond what the rate allows is a jump, not play: at rate 1, 1000 ms between samples
    // admit at most 1.5 s. Rates below 1 are treated as 1.
    if (advance > 0 && advance <= rate * double(elapsed) / 1000 + 0.5) {
        _played += advance;
        _anchorPosition = sample.position;
        _anchorAt = t;
        _anchorRate = rate;
        if (former->translating && sample.translating)
            _translatedSeconds += advance;
    }

    if (_periodic.due(_played, t, totalsText(), _lastTotals))
        send(QStringLiteral("periodic"));
}

void PlaybackTracker::translationStarted()
{
    if (!_ended)
        _translated = true;
}

void PlaybackTracker::seekIssued(double target, double from)
{
    if (_ended)
        return;
    ++_seeks;
    markPosition(target);
    _seekTarget = target;
    _seekFrom = from;
    _seekAt = now();
    // A seek to the same position never waits, since no sample could be nearer to the target than
    // to the start.
    _seekPending = target != from;
    _seekLanded = false;
}

void PlaybackTracker::markPosition(double position)
{
    if (_ended || !std::isfinite(position) || position < 0)
        return;
    // endedEarly measures from this anchor, so moving it on a seek keeps the jump itself from
    // looking like an early end.
    _anchorPosition = position;
    _anchorAt = now();
}

bool PlaybackTracker::endedEarly(double position) const
{
    if (_ended || !std::isfinite(position) || position <= 0)
        return false;
    const double distance = position - _anchorPosition;
    // With the anchor at 100 and rate 1, an end at 112 is early after 4 s (12 exceeds both 10 and
    // 7) but not after 20 s, when 23 is allowed.
    return distance > 10 && distance > _anchorRate * double(now() - _anchorAt) / 1000 + 3;
}

void PlaybackTracker::background()
{
    if (_ended)
        return;
    if (_sampleProvider) {
        if (const auto s = _sampleProvider())
            fold(*s);
    }
    send(QStringLiteral("background"));
}

void PlaybackTracker::end(const QString &reason, const PlaybackSample &last)
{
    if (_ended)
        return;
    // The last sample is folded first so that the end event includes it. _ended is set before the
    // sink is told, so a repeated end from there returns at once.
    fold(last);
    send(QStringLiteral("end"), reason);
    _ended = true;
    _events.reportEnded(this);
    _events.sendNow();
}

void PlaybackTracker::send(const QString &trigger, const std::optional<QString> &endReason)
{
    // Remembered for every trigger, so a periodic report is skipped if a background event already
    // carried the same totals.
    _lastTotals = totalsText();
    const int64_t played = reportSeconds(_played);
    MetricProps props{{QStringLiteral("source"), _source}, {QStringLiteral("open"), _open}};
    if (_via)
        props.append({QStringLiteral("via"), *_via});
    props.append({QStringLiteral("trigger"), trigger});
    if (endReason)
        props.append({QStringLiteral("endReason"), *endReason});
    props.append({QStringLiteral("elapsedMs"), qint64(std::clamp<int64_t>(now() - _startedAt, 0, kMaxElapsedMs))});
    props.append({QStringLiteral("playedSeconds"), qint64(played)});
    props.append({QStringLiteral("translatedSeconds"),
                  qint64(_translated ? std::min(reportSeconds(_translatedSeconds), played) : 0)});
    props.append({QStringLiteral("seeks"), qint64(std::clamp<int64_t>(_seeks, 0, kMaxSeeks))});
    props.append({QStringLiteral("translated"), _translated});
    // played is in whole seconds, so a local playback that ran for 0.9 s still carries the stall
    // facts.
    if (played == 0 && _source == QLatin1String("local") && _stallFactsProvider)
        props.append(_stallFactsProvider());
    _events.track(QStringLiteral("app_playback"), props);
}

} // namespace vx
