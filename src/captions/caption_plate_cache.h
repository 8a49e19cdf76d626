// The picture of the cue on screen, kept between repaints, and the next cue's painted ahead.
// The screen asks for the plate several times a second while nothing changes: the cue is laid
// out again only when the cue object, its text style, fonts, languages or the width changed; its
// rows again only when the page shown or the fonts changed; the picture painted again only when
// the rows or the plate's look changed. A cue whose plate the worker painted ahead takes that
// picture, made from the same steps, so a cue change is only a blit.
// Thread contract: UI thread only (Qt's text layout and font engines); the prerender's worker
// runs on copies.
#pragma once

#include "protocol/cue.h"
#include "src/captions/caption_layout.h"
#include "src/captions/caption_plate.h"
#include "src/captions/caption_prerender.h"

#include <QPointer>

#include <optional>
#include <utility>
#include <vector>

namespace vx {

class Metrics;

class CaptionPlateCache {
public:
    // `metrics` records a cue that had to be shown unpaged (a caption the page search could not
    // place).
    explicit CaptionPlateCache(Metrics *metrics = nullptr);

    // The picture of `cue` at caption time `captionTime` (seconds), painted in `frame`.
    const CaptionPlatePicture &paint(const CuePtr &cue, const CaptionPlateFrame &frame, double captionTime);
    // No plate shows for now; the cue's layout and rows are kept for when it shows again.
    void hide();
    // No cue is shown: nothing about the last one is kept.
    void forget();

    // Paints `next` ahead in `frame`, the frame it would be painted in now.
    void paintAhead(const CuePtr &next, const CaptionPlateFrame &frame);
    // Forgets what was painted ahead in a frame other than `frame` (a style, size or language
    // change).
    void dropStaleAhead(const CaptionPlateFrame &frame);

    // The picture as painted last (null while none shows).
    const CaptionPlatePicture &picture() const { return _picture; }
    // How often a cue has been laid out.
    int layoutCount() const { return _layoutCount; }
    // How many cue changes found their plate painted ahead and took it.
    int prerenderedCount() const { return _prerenderedCount; }
    CaptionPlatePrerender &prerender() { return _prerender; }

private:
    struct LayoutKey {
        CuePtr cue; // by identity: an equal cue that is another object is laid out again
        SubtitleMode mode{};
        int width = 0;
        int fontSize = 0;
        int lineSpacing = 0;
        int sourceScale = 0;
        double pixelSize = 0;
        double availableWidth = 0;
        QFont font;
        Qt::LayoutDirection direction{};
        QString sourceLanguage;
        QString targetLanguage;
        bool operator==(const LayoutKey &) const = default;
    };
    struct TextKey {
        std::vector<CaptionRow> rows;
        CaptionStyle style;
        double pixelSize = 0;
        double maxTextWidth = 0;
        QFont font;
        Qt::LayoutDirection direction{};
        bool operator==(const TextKey &) const = default;
    };

    // Lays `cue` out when the key changed; the plate painted ahead for it, when there is one.
    std::optional<PrerenderedPlate> layOut(const CuePtr &cue, const CaptionPlateFrame &frame);

    QPointer<Metrics> _metrics;
    std::optional<LayoutKey> _layoutKey;
    std::optional<CaptionLayout> _layout;
    int _layoutCount = 0;
    std::optional<TextKey> _textKey;
    CaptionPlateText _text;
    bool _textLaid = false; // _text matches _textKey (a plate painted ahead brings none)
    int _textGeneration = 0;
    std::optional<std::pair<int, CaptionPlateLook>> _pictureKey;
    CaptionPlatePicture _picture;
    CaptionPlatePrerender _prerender;
    int _prerenderedCount = 0;
};

} // namespace vx
