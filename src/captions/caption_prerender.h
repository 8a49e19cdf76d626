// The caption plate of the cue that comes next, laid out and painted ahead on a worker thread,
// so that a cue change on the UI thread is only a blit. What is painted ahead and what the
// overlay paints in place come from the same steps below, so they are the same picture.
// Thread contract: CaptionPlatePrerender is used from one thread (the UI thread); its job runs on
// a worker of its own with copies of everything it needs and hands back plain values. The free
// functions are safe on any thread that owns the fonts it passes.
#pragma once

#include "protocol/cue.h"
#include "src/captions/caption_layout.h"
#include "src/captions/caption_plate.h"

#include <QFont>
#include <QThreadPool>

#include <memory>
#include <optional>
#include <vector>

namespace vx {

class Metrics;

// Everything a plate depends on apart from the cue and its page: the overlay's style, fonts,
// languages and geometry at one moment.
struct CaptionPlateFrame {
    CaptionStyle style; // as shown (a drag's values included)
    QFont font;
    // The rows' direction; automatic: each row in the direction of its own text.
    Qt::LayoutDirection direction = Qt::LeftToRight;
    QString sourceLanguage;
    QString targetLanguage;
    double pixelSize = 0;
    double viewWidth = 0;
    double minWidth = 0; // box width; 0 fits the text
    double minHeight = 0; // box height; 0 fits the text
    double margin = 0; // kept free on either side of the plate
    bool border = false;
    double devicePixelRatio = 1;
    friend bool operator==(const CaptionPlateFrame &, const CaptionPlateFrame &) = default;
};

// The steps from a cue to its plate.
CaptionLayout layOutFrameCaption(const Cue &cue, const CaptionPlateFrame &frame, Metrics *metrics);
// The widest the plate may grow for this layout.
double framePlateMaxWidth(const CaptionLayout &layout, const CaptionPlateFrame &frame);
// The style the rows are laid out with: placement and box size play no part in the text.
CaptionStyle frameTextStyle(const CaptionStyle &style);
CaptionPlateLook framePlateLook(const CaptionPlateFrame &frame, double maxWidth);

// One cue's plate as painted ahead.
struct PrerenderedPlate {
    Cue cue;
    CaptionLayout layout;
    std::vector<CaptionRow> rows; // the page painted: the one at the cue's start
    CaptionPlateLook look;
    CaptionPlatePicture picture;
};

// All steps at once, as the worker runs them; `frame.font` must not be shared with another
// thread's fonts (see CaptionPlatePrerender::request).
PrerenderedPlate renderPlateAhead(const Cue &cue, const CaptionPlateFrame &frame);

class CaptionPlatePrerender {
public:
    CaptionPlatePrerender();
    // Drops what waits and waits for a job already running (a few milliseconds at most).
    ~CaptionPlatePrerender();
    CaptionPlatePrerender(const CaptionPlatePrerender &) = delete;
    CaptionPlatePrerender &operator=(const CaptionPlatePrerender &) = delete;

    // Paints `cue` in `frame` ahead. The same request as the last one does nothing; any other
    // replaces it, and a result for the old one is never handed out.
    void request(const CuePtr &cue, const CaptionPlateFrame &frame);
    // The plate of a cue equal to `cue`, painted in a frame equal to `frame`, handed over once;
    // none when it is not ready yet or was made for something else.
    std::optional<PrerenderedPlate> take(const Cue &cue, const CaptionPlateFrame &frame);
    // Forgets anything made or asked for in a frame other than `frame` (a style or size change).
    void dropUnless(const CaptionPlateFrame &frame);
    void drop();

    // What was last asked for, while its result may still be handed out.
    const Cue *requested() const { return _cue ? _cue.get() : nullptr; }
    bool ready() const;
    // Blocks until the job of the newest request has ended; for benchmarks and tests.
    void waitForDone();

private:
    struct Slot;
    std::shared_ptr<Slot> _slot;
    CuePtr _cue;
    std::optional<CaptionPlateFrame> _frame;
    int64_t _requests = 0;
    QThreadPool _pool;
};

} // namespace vx
