// The look of the captions in the caption inspector: the display mode, the preset, the size and
// width sliders, and behind "more styles" the position, the text colour and the effects. It reads
// the inspector's inputs on every click and refresh, so a new set of inputs needs no rebuild.
// Thread contract: UI thread only.
#pragma once

#include "src/store/caption_style.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace vx {

class CaptionSettingRow;
class CaptionSliderRow;
struct CaptionInspectorInputs;

class CaptionAppearanceGroup : public QWidget {
    Q_OBJECT
public:
    // `inputs` outlives the group (the inspector's own); `changed` reports a changed option.
    CaptionAppearanceGroup(const CaptionInspectorInputs &inputs, std::function<void(const QString &)> changed,
                           QWidget *parent);

    // The values follow the settings; `expanded` shows the group behind "more styles".
    void refresh(bool expanded);
    // Only the group behind "more styles" and the button's arrow: shown as `expanded` says, with
    // or without settings, so what shows never strays from the inspector's state.
    void showExpanded(bool expanded);
    // The label column the sliders need side by side when a label may take up to `bound`.
    int sliderLabelNeed(int bound) const;
    void setStacked(bool stacked, int sliderColumn);
    void restyle();

    QComboBox *presetSelect() const { return _preset; }
    QAbstractButton *moreStylesButton() const;
    QAbstractButton *modeButton(SubtitleMode mode) const;
    QAbstractButton *colorChip(const QString &color) const;
    QLabel *oneLanguageHint() const { return _oneLanguageHint; }
    CaptionSliderRow *sliderRow(const QString &option) const;
    QList<CaptionSettingRow *> rows() const { return _rows; }

signals:
    // The "more styles" button was clicked.
    void moreClicked();
    // A choice changed nothing in the settings, so the inspector shows the stored values again.
    void refreshWanted();

private:
    void buildModes(QVBoxLayout *layout);
    void buildPreset(QVBoxLayout *layout);
    void buildMore(QVBoxLayout *layout);
    void buildColors(QVBoxLayout *more);
    // `name` gives the label in the current language.
    CaptionSliderRow *addSlider(QVBoxLayout *layout, std::function<QString()> name, const QString &option, int min,
                                int max, const QString &unit, std::function<void(double)> setter);

    const CaptionInspectorInputs &_in;
    std::function<void(const QString &)> _changed;
    QButtonGroup *_modes = nullptr;
    QComboBox *_preset = nullptr;
    QLabel *_oneLanguageHint = nullptr;
    QToolButton *_more = nullptr;
    QWidget *_moreGroup = nullptr;
    QButtonGroup *_colors = nullptr;
    std::map<QString, CaptionSliderRow *> _sliders;
    QList<CaptionSettingRow *> _rows;
};

} // namespace vx
