/*
 * Turns what happens to the opened file into two reports: one on the open, sent once, and one on
 * playback, sampled by a ticker. openBegan starts both, fileLoaded sets the ticker up, and the
 * player's pause and end signals switch it on and off. A beat samples the playback and then gives
 * the failure watch its turn; completed and stop close the playback report. The live report is
 * also published through the context until it ends.
 */
#include "src/ui/player/player_reports_part.h"

#include "src/telemetry/telemetry_context.h"
#include "src/ui/player/playback_failures.h"

#include <QTimer>

namespace vx {

namespace {

// The player's state as the playback report tells it when nothing was played.
MetricProps stallFactsOf(const LocalStallState &state)
{
    LocalStallInput input;
    input.audio = state.hasAudio;
    input.buffering = state.buffering;
    input.completed = state.completed;
    input.error = state.errorCategory;
    input.foreground = state.foreground;
    input.hwdec = state.hwdec.value_or(QString());
    input.position = state.positionSec;
    input.open = state.durationKnown;
    input.playing = state.playing;
    input.video = state.hasVideo;
    return localStallFacts(input);
}

} // namespace

PlayerReportsPart::PlayerReportsPart(PlayerScreenContext &context, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _report(context.takePlaybackReportWriter())
    , _neighbours(std::move(neighbours))
{}

PlayerReportsPart::~PlayerReportsPart() = default;

void PlayerReportsPart::openBegan(const MetricProps &props)
{
    _openReport = _context.services().reports->videoOpen(props);
    _startPlayback();
    _openReportTimer = new QTimer(this);
    _openReportTimer->setSingleShot(true);
    connect(_openReportTimer, &QTimer::timeout, this, [this] { sendOpenReport(); });
    _openReportTimer->start(kOpenReportDelay);
}

void PlayerReportsPart::sendOpenReport(const MetricProps &facts)
{
    if (_openReportTimer)
        _openReportTimer->stop();
    // The facts and the timeout race to send; moving the report out leaves _openReport null, so
    // the later of the two finds nothing to send.
    if (auto report = std::move(_openReport))
        report->send(facts);
}

void PlayerReportsPart::fileLoaded()
{
    // The signals are connected only when the ticker is made, so loading another file does not
    // connect them a second time.
    if (!_ticker) {
        _ticker = _context.makeTimer();
        if (PlayerFacade *player = _context.player()) {
            connect(player, &PlayerFacade::pausedChanged, this, &PlayerReportsPart::_updateTicker);
            connect(player, &PlayerFacade::endReachedChanged, this, &PlayerReportsPart::_updateTicker);
        }
    }
    _stopped = false;
    _updateTicker();
}

void PlayerReportsPart::_updateTicker()
{
    PlayerFacade *player = _context.livePlayer();
    if (!_ticker || _stopped || !player)
        return;
    // Paused or at the end nothing moves: the samples would all say the same, and a stall needs
    // playback going on. The trackers count pairs of playing samples, so the beat that saw the
    // pause is all they need of it.
    const bool want = !player->paused() && !player->endReached();
    // Acts only on a change, so one pause gives one closing beat: when the end is reached while
    // already paused, the ticker is idle and no further sample is taken.
    if (want == _ticker->isActive())
        return;
    if (!want) {
        _ticker->stop();
        _beat();
        return;
    }
    _ticker->start(
        std::chrono::duration_cast<std::chrono::milliseconds>(_context.policy().duration(policy::app::tickMs)),
        [this] { _beat(); });
}

void PlayerReportsPart::_beat()
{
    PlayerFacade *player = _context.livePlayer();
    if (!player)
        return;
    // After a report has ended, playback that goes on gets a new one, as when a completed video is
    // played again. The end check keeps a beat at the end from opening one.
    if (!_playback && _context.playing() && !player->endReached())
        _startPlayback();
    PlaybackFailures *failures = _context.failures();
    if (failures && player->duration().value_or(0) > 0)
        failures->durationSeen();
    if (_playback)
        _playback->sample(_sample(_context.position(), std::nullopt));
    if (failures)
        failures->readHwdecWhileStalled();
}

void PlayerReportsPart::_startPlayback()
{
    // The report keeps these closures, so they hold a guarded pointer: once this part is gone they
    // answer with nothing.
    const QPointer<PlayerReportsPart> self(this);
    PlaybackSampler sampler = [self]() -> std::optional<PlaybackSample> {
        if (!self || self->_context.disposed())
            return std::nullopt;
        return self->_sample(self->_context.position(), std::nullopt);
    };
    _playback = _context.services().reports->startPlayback(QStringLiteral("local"), _context.options().via,
                                                           std::move(sampler));
    if (!_playback)
        return;
    *_report = _playback.get();
    _playback->markPosition(_context.position());
    _playback->setStallFacts([self]() -> MetricProps {
        if (!self || !self->_context.failures())
            return {};
        return stallFactsOf(self->_context.failures()->localStallState());
    });
}

// The shared pointer is cleared before the report is moved out, so the context never offers a
// report that is being destroyed. The move also lets the first reason win: stop right after
// completed finds no report and sends no "leave".
void PlayerReportsPart::_endPlayback(const QString &reason)
{
    *_report = nullptr;
    if (auto report = std::move(_playback))
        report->end(reason, _sample(_context.position(), reason == QLatin1String("completed")));
}

// A given `ended` overrides the player's flag: completed passes true even if the player has not
// raised it yet, "leave" passes false even at the end. Ticks pass none and take the flag.
PlaybackSample PlayerReportsPart::_sample(double playhead, std::optional<bool> ended) const
{
    PlayerFacade *player = _context.player();
    PlaybackSample sample;
    sample.foreground = _context.visibleNow();
    sample.playing = _context.playing();
    sample.translating = _neighbours.translating && _neighbours.translating();
    sample.ended = ended.value_or(player && player->endReached());
    sample.position = playhead;
    sample.rate = player ? player->speed().value_or(1.0) : 1.0;
    return sample;
}

void PlayerReportsPart::beforeAttempt()
{
    if (_openReport)
        _openReport->beforeAttempt();
}

void PlayerReportsPart::attemptStarted()
{
    if (_playback)
        _playback->translationStarted();
}

void PlayerReportsPart::markPosition(double seconds)
{
    if (_playback)
        _playback->markPosition(seconds);
}

void PlayerReportsPart::completed()
{
    _endPlayback(QStringLiteral("completed"));
}

void PlayerReportsPart::stop()
{
    // Set so that a later pause or end signal cannot start the ticker again; fileLoaded clears it.
    _stopped = true;
    if (_ticker)
        _ticker->stop();
    _endPlayback(QStringLiteral("leave"));
}

} // namespace vx
