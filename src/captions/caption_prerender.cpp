#include "src/captions/caption_prerender.h"

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <algorithm>

namespace vx {

CaptionLayout layOutFrameCaption(const Cue &cue, const CaptionPlateFrame &frame, Metrics *metrics)
{
    return layoutCaption(cue, frame.style, frame.direction, frame.font, 1.0, frame.sourceLanguage, frame.viewWidth,
                         frame.pixelSize, frame.targetLanguage, metrics);
}

double framePlateMaxWidth(const CaptionLayout &layout, const CaptionPlateFrame &frame)
{
    return std::min(std::max(layout.plateWidth, frame.minWidth), std::max(0.0, frame.viewWidth - 2 * frame.margin));
}

CaptionStyle frameTextStyle(const CaptionStyle &style)
{
    CaptionStyle out = style;
    out.bottom = 0;
    out.offsetX = 0;
    out.boxWidth = 0;
    out.boxHeight = 0;
    return out;
}

CaptionPlateLook framePlateLook(const CaptionPlateFrame &frame, double maxWidth)
{
    return CaptionPlateLook{frame.pixelSize, frame.style.background, maxWidth,      frame.minWidth,
                            frame.minHeight, frame.border,           frame.devicePixelRatio};
}

PrerenderedPlate renderPlateAhead(const Cue &cue, const CaptionPlateFrame &frame)
{
    PrerenderedPlate out;
    out.cue = cue;
    out.layout = layOutFrameCaption(cue, frame, nullptr);
    const double maxWidth = framePlateMaxWidth(out.layout, frame);
    out.rows = out.layout.at(cue.start);
    const CaptionPlateText text
        = layOutPlateText(out.rows, frameTextStyle(frame.style), frame.font, frame.pixelSize,
                          maxWidth - 2 * kPlatePaddingX * frame.pixelSize, frame.direction);
    out.look = framePlateLook(frame, maxWidth);
    out.picture = paintCaptionPlate(text, out.look);
    return out;
}

namespace {

// A font of its own for the worker. Copies of a QFont share one private part, and each thread
// that lays text out with it swaps the engines cached there for its own: two threads on one
// shared part would race. Changing the families detaches the copy; the engines are left behind.
QFont detachedFont(const QFont &font)
{
    QFont own = font;
    QStringList families = font.families();
    own.setFamilies(families + QStringList{QStringLiteral("vx-detach")});
    own.setFamilies(families);
    return own;
}

} // namespace

struct CaptionPlatePrerender::Slot {
    QMutex mutex;
    int generation = 0; // of the request whose result may be kept
    std::optional<PrerenderedPlate> result;
    int64_t lastEnded = 0; // the newest request whose job has ended
    QWaitCondition ended;
};

CaptionPlatePrerender::CaptionPlatePrerender() : _slot(std::make_shared<Slot>())
{
    // One worker: only the latest request matters, and older ones are dropped before they start.
    _pool.setMaxThreadCount(1);
}

CaptionPlatePrerender::~CaptionPlatePrerender()
{
    drop();
    _pool.clear();
    _pool.waitForDone();
}

void CaptionPlatePrerender::request(const CuePtr &cue, const CaptionPlateFrame &frame)
{
    if (!cue)
        return;
    if (_cue && *_cue == *cue && _frame && *_frame == frame)
        return;
    drop();
    _cue = cue;
    _frame = frame;
    int generation = 0;
    {
        QMutexLocker lock(&_slot->mutex);
        generation = _slot->generation;
    }
    const int64_t id = ++_requests;
    _pool.clear(); // a job not started yet is for an older request
    CaptionPlateFrame own = frame;
    own.font = detachedFont(frame.font);
    _pool.start([slot = _slot, generation, id, cue = *cue, frame = std::move(own)]() mutable {
        bool current = false;
        {
            QMutexLocker lock(&slot->mutex);
            current = slot->generation == generation;
        }
        std::optional<PrerenderedPlate> plate;
        if (current) // the worker's fonts stay here; what leaves is plain values and the picture
            plate = renderPlateAhead(cue, frame);
        QMutexLocker lock(&slot->mutex);
        if (plate && slot->generation == generation)
            slot->result = std::move(plate);
        slot->lastEnded = std::max(slot->lastEnded, id);
        slot->ended.wakeAll();
    });
}

std::optional<PrerenderedPlate> CaptionPlatePrerender::take(const Cue &cue, const CaptionPlateFrame &frame)
{
    if (!_cue || !(*_cue == cue) || !_frame || !(*_frame == frame))
        return std::nullopt;
    QMutexLocker lock(&_slot->mutex);
    if (!_slot->result)
        return std::nullopt;
    std::optional<PrerenderedPlate> out = std::move(_slot->result);
    _slot->result.reset();
    ++_slot->generation;
    lock.unlock();
    _cue.reset();
    _frame.reset();
    return out;
}

void CaptionPlatePrerender::dropUnless(const CaptionPlateFrame &frame)
{
    if (_frame && !(*_frame == frame))
        drop();
}

void CaptionPlatePrerender::drop()
{
    _cue.reset();
    _frame.reset();
    QMutexLocker lock(&_slot->mutex);
    ++_slot->generation;
    _slot->result.reset();
}

bool CaptionPlatePrerender::ready() const
{
    if (!_cue)
        return false;
    QMutexLocker lock(&_slot->mutex);
    return _slot->result.has_value();
}

void CaptionPlatePrerender::waitForDone()
{
    // Not the pool's own wait, which would also end its thread.
    QMutexLocker lock(&_slot->mutex);
    while (_slot->lastEnded < _requests)
        _slot->ended.wait(&_slot->mutex);
}

} // namespace vx
