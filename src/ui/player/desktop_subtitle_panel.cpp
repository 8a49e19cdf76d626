#include "src/ui/player/desktop_subtitle_panel.h"

#include "base/spawn.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/ui/kit/busy_focus.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/player/desktop_caption_inspector.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace vx {

namespace {

constexpr char kWheelGuarded[] = "vxWheelGuarded";

// A wheel over a value that is not being edited scrolls the panel: the event goes on to the
// widgets around it (the scroll area), so scrolling down the panel never changes a choice that
// passes under the pointer. A focused value takes the wheel as usual, but for a closed drop-down,
// which the application never lets the wheel step (installFocusRings).
class WheelGuard final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel || !watched->isWidgetType() || static_cast<QWidget *>(watched)->hasFocus())
            return false;
        event->ignore();
        return true;
    }
};

} // namespace

DesktopSubtitlePanel::DesktopSubtitlePanel(SubtitlePanelInputs inputs, QWidget *parent)
    : QWidget(parent), _in(std::move(inputs))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (_in.exportServices) {
        _export = new SubtitleExportControls(
            *_in.exportServices, _in.exportSession, _in.exportSource,
            _in.exportTitle ? _in.exportTitle : [] { return QString(); }, this);
        if (_in.exportFolder)
            _export->setFolder(_in.exportFolder);
    }
    _parked = new QWidget(this);
    _parked->hide();
    _lineHolder = new QWidget(this);
    auto *lineLayout = new QVBoxLayout(_lineHolder);
    lineLayout->setContentsMargins(0, 0, 0, 0);
    if (_in.statusLine) {
        _hostViews << _in.statusLine;
        lineLayout->addWidget(_in.statusLine);
    }
    _actionsHolder = new QWidget(this);
    auto *actionsLayout = new QVBoxLayout(_actionsHolder);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    actionsLayout->setSpacing(10);
    // "More styles" is the inspector's own: a panel made anew (after full screen, or as the
    // subtitle sheet) starts with it closed.
    _inspector = new DesktopCaptionInspector(CaptionInspectorInputs{}, this);
    layout->addWidget(_inspector);
    if (_in.settings)
        connect(_in.settings, &ChangeNotifier::changed, this, &DesktopSubtitlePanel::rebuild);
    if (_in.presetsChanged)
        connect(_in.presetsChanged, &ChangeNotifier::changed, this, &DesktopSubtitlePanel::rebuild);
    if (_in.refresh)
        connect(_in.refresh, &ChangeNotifier::changed, this, &DesktopSubtitlePanel::rebuild);
    rebuild();
}

void DesktopSubtitlePanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The host's texts (status, source label) are read again in the new language, once the
    // change has gone through to every widget.
    if (event->type() == QEvent::LanguageChange)
        QMetaObject::invokeMethod(this, &DesktopSubtitlePanel::rebuild, Qt::QueuedConnection);
}

// The host's views that are still here go with the panel: a host that keeps them takes them back
// with releaseViews first (reparenting while the window itself is being destroyed is not safe).
DesktopSubtitlePanel::~DesktopSubtitlePanel() = default;

void DesktopSubtitlePanel::releaseViews()
{
    _in.statusLine = nullptr;
    _in.actions = nullptr;
    for (const QPointer<QWidget> &view : std::as_const(_hostViews)) {
        if (view) {
            view->hide();
            view->setParent(nullptr);
        }
    }
    _hostViews.clear();
}

std::optional<bool> DesktopSubtitlePanel::_placeViews()
{
    QList<QPointer<QWidget>> wanted;
    if (_in.actions)
        wanted = _in.actions();
    std::optional<bool> focusParked;
    auto *layout = static_cast<QVBoxLayout *>(_actionsHolder->layout());
    for (int i = layout->count() - 1; i >= 0; --i) {
        QWidget *view = layout->itemAt(i)->widget();
        if (view && !wanted.contains(QPointer<QWidget>(view))) {
            // The window's own focus widget: the browser of a sign-in may still be in front.
            QWidget *focus = window()->focusWidget();
            if (focus && (focus == view || view->isAncestorOf(focus)))
                focusParked = focusRingHeld(focus);
            layout->removeWidget(view);
            view->setParent(_parked);
        }
    }
    for (const QPointer<QWidget> &view : std::as_const(wanted)) {
        if (!view || layout->indexOf(view) >= 0)
            continue;
        if (!_hostViews.contains(view))
            _hostViews << view;
        layout->addWidget(view);
        view->show();
    }
    return focusParked;
}

void DesktopSubtitlePanel::freeze()
{
    for (QObject *source : {static_cast<QObject *>(_in.settings), static_cast<QObject *>(_in.presetsChanged.data()),
                            static_cast<QObject *>(_in.refresh.data())}) {
        if (source)
            disconnect(source, nullptr, this, nullptr);
    }
    _frozen = true;
}

void DesktopSubtitlePanel::rebuild()
{
    if (!_inspector || _frozen)
        return;
    const bool on = _in.isOn && _in.isOn();
    CaptionInspectorInputs in;
    in.settings = _in.settings;
    if (_in.presets)
        in.presets = _in.presets();
    in.targetLanguage = _in.settings ? _in.settings->targetLanguage() : QString();
    in.sourceLanguage = _in.sourceLanguage ? _in.sourceLanguage() : std::nullopt;
    in.chosenSourceLanguage = _in.settings ? _in.settings->sourceLanguageFor(_in.languageKey) : QString();
    in.translating = _starting ? true : _notice ? false : on;
    const QPointer<DesktopSubtitlePanel> self(this);
    const auto toggler = [self](bool wanted) {
        if (self)
            self->toggle(wanted);
    };
    if (!_starting && (on || !_in.canTurnOn || _in.canTurnOn()))
        in.onTranslate = toggler;
    if (_notice)
        in.message = _notice;
    else if (_starting)
        in.message = UiText::detectingVideo();
    else if (on && _in.status)
        in.message = _in.status();
    // The inspector hides the status line while it shows a message: a notice or the switch-on.
    in.statusLine = _in.statusLine ? _lineHolder : nullptr;
    in.sourceLabel = _in.sourceLabel ? _in.sourceLabel() : std::nullopt;
    if (!_in.canPickSource || _in.canPickSource())
        in.onPickSource = _in.pickSource;
    in.offsetKey = _in.offsetKey ? _in.offsetKey() : std::nullopt;
    in.control = [self](const QString &action, const std::optional<QString> &option) {
        if (self && self->_in.control)
            self->_in.control(action, option);
    };
    in.onTargetLanguage = [self](const QString &code) {
        if (self)
            self->changeTargetLanguage(code);
    };
    in.onSourceLanguage = [self](const QString &code) {
        if (self)
            self->changeSourceLanguage(code);
    };
    in.onClose = _in.closePanel;
    in.exportControls = _export;
    const std::optional<bool> focusParked = _placeViews();
    in.extras = {QPointer<QWidget>(_actionsHolder)};
    _inspector->setInputs(std::move(in));
    // A view that goes with the focus (the sign-in card, once signed in) leaves it to the
    // toolkit's next stop, below it; the translate switch, enabled by the same change, is what the
    // view led to: the keyboard goes on from there, and so does a question the start asks next.
    if (focusParked && _inspector->translateSwitch()->isEnabled())
        giveFocus(_inspector->translateSwitch(), *focusParked);
    if (_export)
        _export->refresh();
    guardWheel();
}

void DesktopSubtitlePanel::guardWheel()
{
    if (!_wheelGuard)
        _wheelGuard = new WheelGuard(this);
    QList<QWidget *> values;
    for (QComboBox *box : findChildren<QComboBox *>())
        values << box;
    for (QAbstractSlider *slider : findChildren<QAbstractSlider *>())
        values << slider;
    for (QAbstractSpinBox *spin : findChildren<QAbstractSpinBox *>())
        values << spin;
    for (QWidget *value : std::as_const(values)) {
        if (value->property(kWheelGuarded).toBool() || qobject_cast<QScrollBar *>(value))
            continue;
        value->setProperty(kWheelGuarded, true);
        // A wheel would otherwise focus the value first, and then change it.
        if ((value->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
            value->setFocusPolicy(Qt::StrongFocus);
        value->installEventFilter(_wheelGuard);
    }
}

void DesktopSubtitlePanel::toggle(bool on)
{
    if (_starting)
        return;
    if (on) {
        if (_in.canTurnOn && !_in.canTurnOn())
            return;
        // The switch is disabled while it starts, which may ask a question first (the language of
        // the first translation): the focus waits over it and comes back when the start is done.
        _switchFocus = std::make_unique<BusyFocus>(_inspector->translateSwitch());
        _starting = true;
        _notice.reset();
        rebuild();
        spawn(_switchOn(QPointer<DesktopSubtitlePanel>(this)));
        return;
    }
    if (_in.control)
        _in.control(QStringLiteral("translate_stop"), std::nullopt);
    if (_in.turnOff)
        _in.turnOff();
    rebuild();
}

QCoro::Task<void> DesktopSubtitlePanel::_switchOn(QPointer<DesktopSubtitlePanel> self)
{
    std::optional<QString> notice;
    try {
        // The action is copied out: the panel may go while it runs.
        std::function<QCoro::Task<std::optional<QString>>()> turnOn = self->_in.turnOn;
        if (turnOn) {
            QCoro::Task<std::optional<QString>> starting = turnOn();
            notice = co_await std::move(starting);
        }
    } catch (...) {
        // Whatever went wrong, the switch comes back and says to try again in a moment.
        notice = UiText::detectingVideo();
    }
    if (!self || self->_frozen)
        co_return;
    self->_starting = false;
    self->_notice = std::move(notice);
    self->rebuild();
    self->_switchFocus.reset();
}

void DesktopSubtitlePanel::changeTargetLanguage(const QString &code)
{
    AppSettings *settings = _in.settings;
    if (!settings || code == settings->targetLanguage())
        return;
    if (_in.control)
        _in.control(QStringLiteral("language_change"), QStringLiteral("target"));
    settings->setTargetLanguage(code);
    if (_in.onLanguageChanged)
        _in.onLanguageChanged();
}

void DesktopSubtitlePanel::changeSourceLanguage(const QString &code)
{
    AppSettings *settings = _in.settings;
    if (!settings || code == settings->sourceLanguageFor(_in.languageKey))
        return;
    if (_in.control)
        _in.control(QStringLiteral("language_change"), QStringLiteral("source"));
    // The empty code (automatic detection) removes the video's entry.
    settings->setSourceLanguageFor(_in.languageKey, code);
    if (_in.onLanguageChanged)
        _in.onLanguageChanged();
}

} // namespace vx
