/*
 * Turns a cue into its plate picture in three steps, each skipped while its key equals the last
 * one: page layout, the rows at the given time, the painted picture. paint() drives them in that
 * order, since each step's key is built from the result before it. A plate made ahead enters
 * through layOut() and can replace all three steps.
 */
#include "src/captions/caption_plate_cache.h"

#include "base/metrics.h"

namespace vx {

CaptionPlateCache::CaptionPlateCache(Metrics *metrics) : _metrics(metrics)
{}

std::optional<PrerenderedPlate> CaptionPlateCache::layOut(const CuePtr &cue, const CaptionPlateFrame &frame)
{
    const CaptionStyle &style = frame.style;
    // Other frame values, such as the plate's background or minWidth, leave the layout alone;
    // paint() picks them up through maxWidth and the look.
    LayoutKey key{cue,
                  style.mode,
                  style.width,
                  style.fontSize,
                  style.lineSpacing,
                  style.sourceScale,
                  frame.pixelSize,
                  frame.viewWidth,
                  frame.font,
                  frame.direction,
                  frame.sourceLanguage,
                  frame.targetLanguage};
    if (_layoutKey && *_layoutKey == key)
        return std::nullopt;
    std::optional<PrerenderedPlate> ahead = _prerender.take(*cue, frame);
    if (ahead) {
        // Only the layout is moved out; rows, look and picture stay in the returned plate for
        // paint() to compare.
        _layout = std::move(ahead->layout);
        // The worker records nothing; a layout that fell back is recorded here.
        if (_layout->unpagedChars && _metrics) {
            _metrics->mark(QString::fromLatin1(kCaptionLayoutFallbackMetric),
                           {{QStringLiteral("mode"), subtitleModeName(style.mode)},
                            {QStringLiteral("chars"), *_layout->unpagedChars}});
        }
    } else {
        _layout = layOutFrameCaption(*cue, frame, _metrics.data());
    }
    _layoutKey = std::move(key);
    ++_layoutCount;
    return ahead;
}

const CaptionPlatePicture &CaptionPlateCache::paint(const CuePtr &cue, const CaptionPlateFrame &frame,
                                                    double captionTime)
{
    const double px = frame.pixelSize;
    std::optional<PrerenderedPlate> ahead = layOut(cue, frame);
    const double maxWidth = framePlateMaxWidth(*_layout, frame);
    // With pixelSize 40 and maxWidth 800 the rows wrap at 800 - 2 * 0.7 * 40 = 744.
    TextKey textKey{
        _layout->at(captionTime), frameTextStyle(frame.style), px, maxWidth - 2 * kPlatePaddingX * px, frame.font,
        frame.direction};
    if (!_textKey || !(*_textKey == textKey)) {
        _textKey = std::move(textKey);
        _textLaid = false;
        // The number stands for the rows in _pictureKey, so a new one outdates the picture.
        ++_textGeneration;
    }
    const CaptionPlateLook look = framePlateLook(frame, maxWidth);
    if (_pictureKey && _pictureKey->first == _textGeneration && _pictureKey->second == look)
        return _picture;
    // The worker painted the page at the cue's start; if captionTime already falls on another
    // page, only its layout is used.
    if (ahead && ahead->rows == _textKey->rows && ahead->look == look) {
        // Painted ahead from the same steps: the cue change is only the blit.
        _picture = std::move(ahead->picture);
        ++_prerenderedCount;
    } else {
        // Still unset after a plate painted ahead, so a later look change lays the rows out here
        // first.
        if (!_textLaid) {
            _text = layOutPlateText(_textKey->rows, _textKey->style, _textKey->font, px, _textKey->maxTextWidth,
                                    _textKey->direction);
            _textLaid = true;
        }
        _picture = paintCaptionPlate(_text, look);
    }
    _pictureKey = std::pair{_textGeneration, look};
    return _picture;
}

void CaptionPlateCache::hide()
{
    _picture = {};
    // Were the key kept, the next paint() could match it and return the emptied picture.
    _pictureKey.reset();
}

void CaptionPlateCache::forget()
{
    _layoutKey.reset();
    _layout.reset();
    _textKey.reset();
    hide();
}

void CaptionPlateCache::paintAhead(const CuePtr &next, const CaptionPlateFrame &frame)
{
    _prerender.request(next, frame);
}

void CaptionPlateCache::dropStaleAhead(const CaptionPlateFrame &frame)
{
    _prerender.dropUnless(frame);
}

} // namespace vx
