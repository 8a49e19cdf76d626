// The caption timing in the caption inspector: the offset of this video's captions, with a
// number field, ±0.1 s steps and a reset. Shown only while the video is identified, since the
// offset is stored per video.
// Thread contract: UI thread only.
#pragma once

#include <QWidget>

#include <functional>

class QAbstractButton;
class QBoxLayout;
class QToolButton;

namespace vx {

class DesktopNumberField;
struct CaptionInspectorInputs;

class CaptionTimingGroup : public QWidget {
    Q_OBJECT
public:
    // `inputs` outlives the group (the inspector's own); `changed` reports a changed option.
    CaptionTimingGroup(const CaptionInspectorInputs &inputs, std::function<void(const QString &)> changed,
                       QWidget *parent);

    void refresh();
    void setStacked(bool stacked);
    void restyle();

    DesktopNumberField *offsetField() const { return _field; }
    QAbstractButton *offsetMinus() const;
    QAbstractButton *offsetPlus() const;
    QAbstractButton *offsetReset() const;

private:
    double offset() const;
    void setOffset(double seconds);
    // What the three buttons do: the offset set, and shown in the box.
    void step(double seconds);

    const CaptionInspectorInputs &_in;
    std::function<void(const QString &)> _changed;
    QBoxLayout *_row = nullptr;
    DesktopNumberField *_field = nullptr;
    QToolButton *_minus = nullptr;
    QToolButton *_plus = nullptr;
    QToolButton *_reset = nullptr;
};

} // namespace vx
