/*
 * Follows one translation start to its outcome and turns what happens on the way into events on
 * the sink. startAttempt registers the attempt and tracks the start; timings, jumps and tab
 * changes are then only stored, and go out with a later event or in the timing summary. The first
 * caption, a failed preparation and an abandon are each guarded by a flag, so each is sent at most
 * once. A client failure before anything was submitted is held until a caption or an abandon
 * decides how it is reported. Elapsed times come from the sink's monotonic clock and stop at one
 * hour. The opened-video report at the end is independent of the attempts' state.
 */
#include "src/telemetry/translate_attempt.h"

#include "src/telemetry/caption_content.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

// Window indices are turned into media positions with this length: window 4 is reported as
// windowStart 120.
constexpr int64_t kWindowSeconds = 30;
// This cap and the next two apply only when a value is put into an event; the stored counters and
// lists keep the raw numbers.
constexpr int64_t kMaxJumpsBeforeCue = 10'000;
constexpr int64_t kMaxWindowsTimed = 28'800;
constexpr int64_t kMaxUploadKiB = 10'240;
constexpr int64_t kMaxPrefetchLeadSec = 30;

// Timing lists, each fed by one window step.
struct TimingList {
    // The property prefix, which differs from the step name for two lists: "submit" feeds
    // "uploadMs" and "wait" feeds "jobMs". The first-caption event reports the same "submit" step
    // as "submitMs".
    const char *name;
    const char *step;
};
constexpr TimingList kTimingLists[]
    = {{"extractMs", "extract"}, {"encodeMs", "encode"}, {"uploadMs", "submit"}, {"jobMs", "wait"}};
constexpr char kUploadKiB[] = "uploadKiB";

// Gives the first entry with that name. A missing step gives nothing rather than 0, so callers
// leave the property out instead of reporting a zero duration.
std::optional<int64_t> stepOf(const AttemptSteps &steps, const char *name)
{
    for (const auto &[step, ms] : steps) {
        if (step == QLatin1String(name))
            return ms;
    }
    return std::nullopt;
}

// Counts and milliseconds go into properties as 64-bit integers.
QVariant n(int64_t value)
{
    // The cast picks one QVariant constructor; int64_t is a plain long on some platforms, for
    // which the call would be ambiguous.
    return QVariant(qlonglong(value));
}

} // namespace

// Tracks of one media item share a reference: "abc.t3" and "abc.a12" both hash as "abc". Only the
// last suffix goes, because the pattern is anchored to the very end, so "abc.t3.a1" hashes as
// "abc.t3".
QString mediaRefOf(const QString &mediaId)
{
    static const QRegularExpression trackSuffix(QStringLiteral("\\.[ta][0-9]+\\z"));
    QString base = mediaId;
    base.remove(trackSuffix);
    return QString::fromLatin1(QCryptographicHash::hash(base.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// Cues are told apart by object identity, not by text, so a redraw of the same cue object doesn't
// count twice but two cues with equal text do.
bool ContentfulCounter::drawn(const CuePtr &cue, int64_t window, const CueList &windowCues)
{
    if (_reported || !cue || cue->text.trimmed().isEmpty())
        return false;
    // Progress belongs to one window: going from window 5 to 6 and back to 5 starts the count
    // again from nothing.
    if (_window != window) {
        _window = window;
        _cues.clear();
    }
    if (std::any_of(_cues.begin(), _cues.end(), [&](const CuePtr &held) { return held.get() == cue.get(); }))
        return false;
    _cues.push_back(cue);
    // If the window lacks content at the third cue, the cues stay held and the check runs again
    // when another new cue is drawn.
    if (_cues.size() >= 3 && windowHasContent(windowCues)) {
        _reported = true;
        _cues.clear();
        return true;
    }
    return false;
}

// The start time and the sink's away total are baselines that later figures are subtracted from.
// The sink is held by reference and must outlive the attempt.
TranslateAttempt::TranslateAttempt(EventSink &events, QString source, std::optional<QString> siteHost,
                                   QString attemptId)
    : _events(events)
    , _source(std::move(source))
    , _siteHost(std::move(siteHost))
    , _attemptId(std::move(attemptId))
    , _startedAt(events.clock().monotonicMs())
    , _awayAtStart(events.awayMs())
{}

int64_t TranslateAttempt::now() const
{
    return _events.clock().monotonicMs();
}

int64_t TranslateAttempt::elapsedMs() const
{
    return std::clamp<int64_t>(now() - _startedAt, 0, kMaxAttemptMs);
}

// Total time behind another tab up to `t`, including a stretch still open. Example: hidden at
// 10,000 ms with the away total at 2,000; at 25,000 ms the away total is 6,000, so the stretch
// adds 15,000 - 4,000 = 11,000.
int64_t TranslateAttempt::tabAwayAt(int64_t t) const
{
    if (!_tabHiddenAt)
        return _tabAwayTotalMs;
    int64_t hidden = t - *_tabHiddenAt;
    // Time the whole application was away meanwhile is counted there, not twice.
    const int64_t appAway = _events.awayMs() - _awayAtTabHidden;
    if (appAway > 0)
        hidden -= appAway;
    return _tabAwayTotalMs + std::max<int64_t>(0, hidden);
}

// Adds the application's away time since the start to the tab's. The clamp keeps the result from
// exceeding the attempt's own, capped, elapsed time.
int64_t TranslateAttempt::backgroundMs() const
{
    const int64_t away = (_events.awayMs() - _awayAtStart) + tabAwayAt(now());
    return std::clamp<int64_t>(away, 0, elapsedMs());
}

// Can run more than once for an attempt, since a caption or a preparation failure may still follow
// an abandon. Callers set their flag first, so a call back into the same path returns at its
// guard.
void TranslateAttempt::settle()
{
    _events.attemptSettled(this);
}

void TranslateAttempt::submitted()
{
    _submitted = true;
}

// Only the first result before any caption counts; the caption event later derives "resultToCueMs"
// from the time stored here.
void TranslateAttempt::firstResult(int64_t aheadMs)
{
    if (_firstResultMs || _firstCueShown)
        return;
    _firstResultMs = elapsedMs();
    _cueAheadMs = std::clamp<int64_t>(aheadMs, 0, kMaxAttemptMs);
}

void TranslateAttempt::firstWindowTiming(const AttemptSteps &steps, int64_t windowMs)
{
    if (_firstWindowMs)
        return;
    _firstWindowMs = elapsedMs();
    _windowMs = std::min(windowMs, kMaxAttemptMs);
    AttemptSteps capped;
    for (const auto &[step, ms] : steps)
        capped.append({step, std::min(ms, kMaxAttemptMs)});
    _firstWindowSteps = std::move(capped);
}

void TranslateAttempt::audioWindowTiming(const AttemptSteps &steps, std::optional<int64_t> uploadBytes,
                                         double prefetchLeadSeconds)
{
    // Counts every call, even one whose steps are all missing, so "windows" can be larger than the
    // number of values in a list.
    ++_windowsTimed;
    // The latest call wins: 12.6 is stored as 13 and 45 as 30, while a NaN or infinite lead clears
    // the earlier value so that no stale one is reported.
    if (std::isfinite(prefetchLeadSeconds))
        _prefetchLeadSec = std::clamp<int64_t>(int64_t(std::llround(prefetchLeadSeconds)), 0, kMaxPrefetchLeadSec);
    else
        _prefetchLeadSec.reset();
    auto add = [this](const QString &list, int64_t value) {
        std::deque<int64_t> &values = _timings[list];
        values.push_back(value);
        // Drops the oldest values, so the percentiles describe the last 200 entries of a list
        // while the window count covers the whole attempt.
        while (int(values.size()) > kAttemptTimingKeep)
            values.pop_front();
    };
    for (const TimingList &list : kTimingLists) {
        if (const std::optional<int64_t> ms = stepOf(steps, list.step))
            add(QString::fromLatin1(list.name), *ms);
    }
    // Rounds up to whole KiB: 1 and 1,024 bytes give 1, 1,025 gives 2, and a negative size gives
    // 0.
    if (uploadBytes)
        add(QString::fromLatin1(kUploadKiB), (std::max<int64_t>(0, *uploadBytes) + 1023) / 1024);
}

// A jump to window 7 makes the creation of window 7 or 8 count as caused by seeking. The jump
// isn't consumed, so both can count, but one created window adds at most one however many jumps
// match.
void TranslateAttempt::windowCreated(int64_t window)
{
    if (std::any_of(_recentJumps.begin(), _recentJumps.end(),
                    [&](int64_t jump) { return jump == window || jump == window - 1; }))
        ++_seekSubmitted;
}

void TranslateAttempt::playheadJumped(int64_t window)
{
    _recentJumps.push_back(window);
    while (int(_recentJumps.size()) > kRecentJumpsKept)
        _recentJumps.pop_front();
    if (!_firstCueShown)
        ++_jumpsBeforeCue;
}

// Only the first failure of the start phase is held. Once something was submitted, a caption was
// shown, a preparation failure was sent or another failure is already held, it is reported as a
// window failure at once.
void TranslateAttempt::clientFailed(int64_t window, const std::optional<QString> &code, const MetricProps &extractFacts,
                                    std::exception_ptr error)
{
    const std::optional<ErrorFacts> facts = error ? std::optional<ErrorFacts>(errorFacts(error)) : std::nullopt;
    if (!_submitted && !_firstCueShown && !_prepFailureSent && !_pendingFailure) {
        // The abandon has already gone out, so no later abandon would release a held failure; it
        // is sent now with the current elapsed time.
        if (_abandonSent) {
            recordPrepFailed(code, extractFacts, window, facts, std::nullopt);
        } else {
            // Whether this belongs to the start phase is known only later: a first caption makes
            // it a window failure, an abandon a failed start.
            _pendingFailure = PendingFailure{code, extractFacts, facts, elapsedMs(), window};
        }
        return;
    }
    windowFailed(window, code ? code : std::optional<QString>(QStringLiteral("window_failed")), extractFacts, facts);
}

void TranslateAttempt::windowFailed(int64_t window, const std::optional<QString> &code, const MetricProps &extractFacts,
                                    const std::optional<ErrorFacts> &facts)
{
    // Recorded before sending, so a repeated failure of the same window is dropped even if its
    // code differs.
    if (!_failedWindows.insert(window).second)
        return;
    MetricProps props = {
        {QStringLiteral("source"), _source},
        {QStringLiteral("attempt"), _attemptId},
        {QStringLiteral("code"), telemetryCode(code, QStringLiteral("window_failed"))},
        {QStringLiteral("beforeCue"), !_firstCueShown},
        {QStringLiteral("windowStart"), n(window * kWindowSeconds)},
    };
    if (_siteHost)
        props.append({QStringLiteral("siteHost"), *_siteHost});
    props.append(extractFacts);
    if (facts)
        props.append(facts->props());
    _events.track(QStringLiteral("app_window_failed"), props);
}

// Ends the start phase as failed. A given `ms` is the time of a failure held earlier; without one
// the current elapsed time is used.
void TranslateAttempt::recordPrepFailed(const std::optional<QString> &code, const MetricProps &extractFacts,
                                        int64_t window, const std::optional<ErrorFacts> &facts,
                                        std::optional<int64_t> ms)
{
    if (_firstCueShown || _prepFailureSent)
        return;
    _pendingFailure.reset();
    _prepFailureSent = true;
    settle();
    MetricProps props = {
        {QStringLiteral("source"), _source},
        {QStringLiteral("attempt"), _attemptId},
        {QStringLiteral("code"), telemetryCode(code, QStringLiteral("preparation_failed"))},
        {QStringLiteral("ms"), n(ms.value_or(elapsedMs()))},
    };
    if (_siteHost)
        props.append({QStringLiteral("siteHost"), *_siteHost});
    // The window position is sent only along with extraction details; without them the event
    // carries no "windowStart".
    if (!extractFacts.isEmpty()) {
        props.append({QStringLiteral("windowStart"), n(window * kWindowSeconds)});
        props.append(extractFacts);
    }
    if (facts)
        props.append(facts->props());
    _events.track(QStringLiteral("app_prep_failed"), props);
}

void TranslateAttempt::cueDrawn(const CuePtr &cue, bool translated, int64_t window, const CueList &windowCues)
{
    // Runs for untranslated captions too, and first, so the first-caption event precedes the
    // contentful one. Untranslated cues never reach the counter.
    firstCaption();
    if (translated && _contentful.drawn(cue, window, windowCues)) {
        _events.track(QStringLiteral("app_contentful_cue"),
                      {
                          {QStringLiteral("source"), _source},
                          {QStringLiteral("ms"), n(elapsedMs())},
                          {QStringLiteral("attempt"), _attemptId},
                          {QStringLiteral("backgroundMs"), n(backgroundMs())},
                      });
    }
}

void TranslateAttempt::firstCaption()
{
    if (_firstCueShown)
        return;
    _firstCueShown = true;
    settle();
    // Read once and reused, so the parts fit the total: with the first result at 4,000 ms and the
    // caption at 5,200, "resultToCueMs" is 1,200.
    const int64_t ms = elapsedMs();
    MetricProps props = {
        {QStringLiteral("source"), _source},
        {QStringLiteral("ms"), n(ms)},
        {QStringLiteral("attempt"), _attemptId},
        {QStringLiteral("backgroundMs"), n(backgroundMs())},
    };
    if (_firstWindowMs)
        props.append({QStringLiteral("firstWindowMs"), n(*_firstWindowMs)});
    if (_firstWaitMs) {
        std::optional<int64_t> wait;
        // The getter is supplied from outside; if it throws, only "waitMs" is left out and the
        // caption event is still sent.
        try {
            wait = _firstWaitMs();
        } catch (...) {
            wait.reset();
        }
        if (wait)
            props.append({QStringLiteral("waitMs"), n(std::clamp<int64_t>(*wait, 0, ms))});
    }
    if (_firstWindowSteps) {
        if (const std::optional<int64_t> extract = stepOf(*_firstWindowSteps, "extract"))
            props.append({QStringLiteral("extractMs"), n(*extract)});
        if (const std::optional<int64_t> submit = stepOf(*_firstWindowSteps, "submit"))
            props.append({QStringLiteral("submitMs"), n(*submit)});
    }
    if (_windowMs)
        props.append({QStringLiteral("windowMs"), n(*_windowMs)});
    if (_jumpsBeforeCue > 0)
        props.append({QStringLiteral("jumpsBeforeCue"), n(std::min(_jumpsBeforeCue, kMaxJumpsBeforeCue))});
    if (_firstResultMs)
        props.append({QStringLiteral("resultToCueMs"), n(std::clamp<int64_t>(ms - *_firstResultMs, 0, ms))});
    if (_cueAheadMs)
        props.append({QStringLiteral("cueAheadMs"), n(*_cueAheadMs)});
    _events.track(QStringLiteral("app_first_cue"), props);

    if (_pendingFailure) {
        // Emptied as it is taken, so a later abandon can't report the same failure again as a
        // failed preparation.
        const PendingFailure pending = *std::exchange(_pendingFailure, std::nullopt);
        windowFailed(pending.window, pending.code, pending.extractFacts, pending.facts);
    }
}

void TranslateAttempt::abandon(const QString &reason)
{
    // A held failure takes precedence over the abandon, which is then not sent and its `reason`
    // not used. A failure at 3,000 ms followed by leaving at 9,000 is reported with 3,000.
    if (_pendingFailure) {
        // A copy is needed: recordPrepFailed takes references and resets the held failure before
        // it reads them.
        const PendingFailure pending = *_pendingFailure;
        recordPrepFailed(pending.code, pending.extractFacts, pending.window, pending.facts, pending.ms);
        return;
    }
    if (_firstCueShown || _prepFailureSent || _abandonSent)
        return;
    _abandonSent = true;
    settle();
    MetricProps props = {
        {QStringLiteral("source"), _source},
        {QStringLiteral("attempt"), _attemptId},
        {QStringLiteral("phase"), _submitted ? QStringLiteral("wait") : QStringLiteral("prep")},
        {QStringLiteral("reason"), reason},
        {QStringLiteral("ms"), n(elapsedMs())},
    };
    if (_siteHost)
        props.append({QStringLiteral("siteHost"), *_siteHost});
    if (_abandonFacts) {
        try {
            if (const std::optional<MetricProps> facts = _abandonFacts())
                props.append(*facts);
        } catch (...) {
            // The window state is a nicety; the abandon report goes out without it.
        }
    }
    _events.track(QStringLiteral("app_translate_abandon"), props);
}

void TranslateAttempt::tabHidden()
{
    // A repeated hide keeps the first time, so the hidden stretch isn't shortened.
    if (_tabHiddenAt)
        return;
    _tabHiddenAt = now();
    _awayAtTabHidden = _events.awayMs();
}

void TranslateAttempt::tabShown()
{
    if (!_tabHiddenAt)
        return;
    // Assigned, not added, because tabAwayAt already includes the earlier total. It also reads the
    // hidden time, which therefore must be cleared afterwards.
    _tabAwayTotalMs = tabAwayAt(now());
    _tabHiddenAt.reset();
}

MetricProps TranslateAttempt::windowTimingProps() const
{
    MetricProps props;
    if (_windowsTimed == 0)
        return props;
    props.append({QStringLiteral("windows"), n(std::min(_windowsTimed, kMaxWindowsTimed))});
    if (_prefetchLeadSec)
        props.append({QStringLiteral("prefetchLeadSec"), n(*_prefetchLeadSec)});
    // Properties follow this fixed order rather than the map's alphabetical one.
    QStringList order;
    for (const TimingList &list : kTimingLists)
        order.append(QString::fromLatin1(list.name));
    order.append(QString::fromLatin1(kUploadKiB));
    for (const QString &name : order) {
        const auto it = _timings.find(name);
        if (it == _timings.end() || it->second.empty())
            continue;
        std::vector<int64_t> sorted(it->second.begin(), it->second.end());
        std::sort(sorted.begin(), sorted.end());
        const int64_t cap = name == QLatin1String(kUploadKiB) ? kMaxUploadKiB : kMaxAttemptMs;
        // The lower middle value, with no averaging: of 10, 20, 30 and 40, index (4 - 1) / 2 = 1
        // gives 20. Negative samples are reported as 0.
        props.append({name + QStringLiteral("P50"), n(std::clamp<int64_t>(sorted[(sorted.size() - 1) / 2], 0, cap))});
        props.append({name + QStringLiteral("Max"), n(std::clamp<int64_t>(sorted.back(), 0, cap))});
    }
    return props;
}

std::shared_ptr<TranslateAttempt> startAttempt(EventSink &events, const QString &source, bool automatic,
                                               const std::optional<QString> &siteHost,
                                               const std::optional<QString> &mediaId)
{
    auto attempt = std::make_shared<TranslateAttempt>(events, source, siteHost, newAttemptId());
    // The sink learns of the attempt before the start event is tracked.
    events.attemptStarted(attempt);
    MetricProps props = {
        {QStringLiteral("source"), source},
        {QStringLiteral("auto"), automatic},
        {QStringLiteral("attempt"), attempt->id()},
    };
    // The media id goes out only as its shortened hash, and the property is missing when there is
    // no id.
    if (mediaId)
        props.append({QStringLiteral("mediaRef"), mediaRefOf(*mediaId)});
    events.track(QStringLiteral("app_translate_start"), props);
    return attempt;
}

VideoOpenReport::VideoOpenReport(EventSink &events, MetricProps properties)
    : _events(events), _properties(std::move(properties))
{}

void VideoOpenReport::send(const MetricProps &extra)
{
    if (_sent)
        return;
    _sent = true;
    _signedOutAtSend = !_events.signedIn();
    MetricProps props = _properties;
    props.append(extra);
    // The merged properties are kept so that a repeat after sign-in carries `extra` as well.
    _properties = props;
    _events.track(QStringLiteral("app_video_open"), props);
}

// If nothing was sent yet, the report goes out now without extras, and a later send is ignored.
// The repeat happens at most once; a start made while still signed out leaves the flag set, so a
// later start can trigger it.
void VideoOpenReport::beforeAttempt()
{
    if (!_sent) {
        send();
        return;
    }
    if (_signedOutAtSend && _events.signedIn()) {
        _signedOutAtSend = false;
        MetricProps props = _properties;
        props.append({QStringLiteral("afterLogin"), true});
        _events.track(QStringLiteral("app_video_open"), props);
    }
}

std::shared_ptr<VideoOpenReport> videoOpen(EventSink &events, const MetricProps &properties)
{
    return std::make_shared<VideoOpenReport>(events, properties);
}

} // namespace vx
