// The caption inspector: the content of the caption side panel. A fixed header (the translate
// switch, close), a scrolling body with every caption setting a viewer changes while watching,
// and a footer with the export controls. Every value is read from the settings on each refresh
// and written through their setters; the widgets are kept and updated in place, so a refresh
// never takes the focus or the text from a number field being edited.
// Thread contract: UI thread only.
#pragma once

#include "src/store/caption_style.h"
#include "src/ui/player/caption_effects.h"
#include "src/ui/player/caption_inspector_parts.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vx {

class AppSettings;
class CaptionAppearanceGroup;
class CaptionTimingGroup;
class DesktopNumberField;

struct CaptionInspectorInputs {
    AppSettings *settings = nullptr;
    CaptionPresets presets = builtInCaptionPresets();
    QString targetLanguage;
    std::optional<QString> sourceLanguage; // of the running session, else the detected one
    std::optional<QString> sourceLabel; // none while the sources are being checked
    std::optional<QString> offsetKey; // none while the video is not identified
    std::optional<QString> message; // shown at the top in place of the status line
    QString chosenSourceLanguage; // "" means automatic detection
    std::function<void(const QString &code)> onTargetLanguage;
    std::function<void(const QString &code)> onSourceLanguage;
    std::function<void(const QString &action, const std::optional<QString> &option)> control;
    bool translating = false;
    std::function<void(bool on)> onTranslate; // empty: the switch is disabled
    std::function<void()> onClose;
    std::function<void()> onPickSource;
    QPointer<QWidget> exportControls;
    QPointer<QWidget> statusLine;
    QList<QPointer<QWidget>> extras;
};

class DesktopCaptionInspector : public QWidget {
    Q_OBJECT
public:
    explicit DesktopCaptionInspector(CaptionInspectorInputs inputs, QWidget *parent = nullptr);
    ~DesktopCaptionInspector() override;

    // The panel's next set of inputs; the widgets stay, their values follow.
    void setInputs(CaptionInspectorInputs inputs);
    const CaptionInspectorInputs &inputs() const { return _in; }

    // Reports control("caption_setting", option).
    void changed(const QString &option);

    // Whether the styles behind "more styles" show: this flag alone decides it. It belongs to this
    // inspector, starts closed and lasts through its rebuilds.
    bool expanded() const { return _expanded; }
    void setExpanded(bool expanded);
    bool autoHintShown() const { return _autoHintShown; }
    // Rows stack below 300 wide or when the text scale makes 14 pt larger than 18 pt.
    bool stacked() const { return _stacked; }
    static bool stackControls(int available, double textScale);

    QScrollArea *body() const { return _body; }
    QComboBox *targetSelect() const { return _target; }
    QComboBox *sourceSelect() const { return _source; }
    QComboBox *presetSelect() const;
    QAbstractButton *translateSwitch() const { return _switch; }
    QAbstractButton *closeButton() const { return _close; }
    QAbstractButton *infoButton() const { return _info; }
    QAbstractButton *moreStylesButton() const;
    QPushButton *pickSourceButton() const { return _pickSource; }
    QAbstractButton *modeButton(SubtitleMode mode) const;
    QAbstractButton *colorChip(const QString &color) const;
    QLabel *statusMessage() const { return _message; }
    QLabel *autoHint() const { return _autoHint; }
    QLabel *sameLanguageHint() const { return _sameHint; }
    QLabel *sourceLabelLine() const { return _sourceLine; }
    QLabel *oneLanguageHint() const;
    // The slider row of an option ("size", "width", "position", "source_size", "line_spacing",
    // "background" and the six effect options).
    CaptionSliderRow *sliderRow(const QString &option) const;
    QList<CaptionSettingRow *> rows() const;
    QWidget *timingGroup() const;
    DesktopNumberField *offsetField() const;
    QAbstractButton *offsetMinus() const;
    QAbstractButton *offsetPlus() const;
    QAbstractButton *offsetReset() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildHeader(QVBoxLayout *column);
    void buildBody();
    // `name` gives the row's label in the current language.
    CaptionSettingRow *addRow(QVBoxLayout *layout, std::function<QString()> name, QWidget *control,
                              QWidget *accessory = nullptr);
    void refresh();
    void refreshLanguages();
    void refreshViews();
    void updateStacking();
    void restyle();

    CaptionInspectorInputs _in;
    bool _expanded = false;
    bool _autoHintShown = false;
    bool _stacked = false;

    QAbstractButton *_switch = nullptr;
    QToolButton *_close = nullptr;
    QScrollArea *_body = nullptr;
    QWidget *_content = nullptr;
    QWidget *_footer = nullptr;
    QVBoxLayout *_footerLayout = nullptr;
    QVBoxLayout *_statusLayout = nullptr;
    QVBoxLayout *_extrasLayout = nullptr;
    QLabel *_message = nullptr;
    QComboBox *_target = nullptr;
    QComboBox *_source = nullptr;
    QToolButton *_info = nullptr;
    QLabel *_autoHint = nullptr;
    QLabel *_sameHint = nullptr;
    QPushButton *_pickSource = nullptr;
    QLabel *_sourceLine = nullptr;
    CaptionAppearanceGroup *_appearance = nullptr;
    CaptionTimingGroup *_timing = nullptr;
    QList<CaptionSettingRow *> _rows;
};

} // namespace vx
