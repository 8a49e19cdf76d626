#include "src/ui/player/desktop_controls.h"

#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/i18n/ui_text.h"
#include "src/media/local_media.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/control_icons.h"
#include "src/ui/player/file_info.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/speed_menu.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

constexpr int kIconSize = 24;
constexpr int kPlayIconSize = 30;
constexpr int kCentrePlaySize = 72;
constexpr int kTextPx = 13;
constexpr int kTitlePx = 16;
constexpr int kEdge = 12; // the rows' distance from the sides
constexpr int kTopRowTop = 8;
constexpr int kSeekBarTop = 4; // within the bar
constexpr int kShadeTop = 104; // how far the shade reaches down from the top
constexpr int kShadeAboveBar = 72; // how far it reaches up above the bar

// The area behind the bottom bar: a click that misses the bar's controls stays there instead of
// reaching the picture (where it would pause or, doubled, switch full screen).
class BarArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent *event) override { event->accept(); }
};

// The large play sign in the middle while the video does not play; clicks pass to the picture.
class CentrePlay : public QWidget {
public:
    explicit CentrePlay(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    void setScale(double scale)
    {
        const int side = int(std::lround(kCentrePlaySize * scale));
        setFixedSize(side, side);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        paintShadowedControlIcon(p, QRectF(rect()), ControlIcon::play);
    }
};

QString withHint(const QString &text, const char *hint)
{
    return text + QStringLiteral(" (") + QString::fromUtf8(hint) + u')';
}

// The button's tooltip (with its key) and accessible name, in the current language.
void nameButton(QAbstractButton *button, QString (*label)(), const char *hint)
{
    followLanguage(button, [button, label, hint] {
        button->setToolTip(withHint(label(), hint));
        button->setAccessibleName(label());
    });
}

int scaled(int size, double scale)
{
    return int(std::lround(size * scale));
}

QString sliderStyle(double scale)
{
    const int groove = std::max(2, scaled(3, scale));
    // The handle is as high as it is wide, so its corners make a disc: the groove plus the
    // margins on both sides must give the handle's width exactly.
    const int margin = std::max(3, (scaled(12, scale) - groove + 1) / 2);
    const int handle = groove + 2 * margin;
    return QStringLiteral("QSlider { background: transparent; }"
                          "QSlider::groove:horizontal { height: %1px; background: #4dffffff; border-radius: %2px; }"
                          "QSlider::sub-page:horizontal { background: #ffffff; border-radius: %2px; }"
                          "QSlider::add-page:horizontal { background: #4dffffff; border-radius: %2px; }"
                          "QSlider::handle:horizontal { width: %3px; margin: -%4px 0px; border-radius: %5px;"
                          " background: #ffffff; }")
        .arg(groove)
        .arg(groove / 2)
        .arg(handle)
        .arg(margin)
        .arg(handle / 2);
}

} // namespace

double controlScale(bool fullscreen, int width)
{
    return fullscreen && width >= kLargeControlsMinWidth ? kLargeControlScale : 1.0;
}

int desktopBarHeight(bool fullscreen, int width)
{
    return int(std::lround(kDesktopBarHeight * controlScale(fullscreen, width)));
}

bool showsSeekButtons(int width)
{
    return width >= kSeekButtonsMinWidth;
}

bool showsVolumeSlider(int width)
{
    return width >= kVolumeSliderMinWidth;
}

bool topRowChipShown(TranslateState translate, bool panelShown)
{
    return !panelShown && (translate == TranslateState::needLogin || translate == TranslateState::off);
}

ControlsText::ControlsText(int pixelSize, bool elide, QWidget *parent)
    : QWidget(parent), _pixelSize(pixelSize), _elide(elide)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(elide ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ControlsText::setText(const QString &text)
{
    if (text == _text)
        return;
    const bool widthChanged
        = QFontMetrics(textFont()).horizontalAdvance(text) != QFontMetrics(textFont()).horizontalAdvance(_text);
    _text = text;
    setAccessibleName(text);
    if (widthChanged)
        updateGeometry();
    update();
}

void ControlsText::setScale(double scale)
{
    if (scale == _scale)
        return;
    _scale = scale;
    updateGeometry();
    update();
}

QFont ControlsText::textFont() const
{
    QFont font = this->font();
    font.setPixelSize(scaled(_pixelSize, _scale));
    if (_elide)
        font.setWeight(QFont::Medium);
    return font;
}

QString ControlsText::shownText() const
{
    if (!_elide)
        return _text;
    return QFontMetrics(textFont()).elidedText(_text, Qt::ElideRight, width());
}

QSize ControlsText::sizeHint() const
{
    const QFontMetrics metrics(textFont());
    // Two spare pixels: the shadow sits one pixel below and right of the text.
    return {metrics.horizontalAdvance(_text) + 2, metrics.height() + 2};
}

QSize ControlsText::minimumSizeHint() const
{
    if (!_elide)
        return sizeHint();
    const QFontMetrics metrics(textFont());
    return {metrics.horizontalAdvance(QStringLiteral("…")) * 3, metrics.height() + 2};
}

void ControlsText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(textFont());
    // From where reading starts, whatever script the title is in.
    paintShadowedText(p, QRectF(rect()), Qt::AlignVCenter | startAlignment(this) | Qt::TextSingleLine, shownText());
}

DesktopControls::DesktopControls(DesktopControlsHost &host, QWidget *parent) : QWidget(parent), _host(host)
{
    setAttribute(Qt::WA_NoSystemBackground);

    // Top row: exit and title (full screen only), the translate chip, the more menu.
    _top = new QWidget(this);
    auto *top = new QHBoxLayout(_top);
    top->setContentsMargins(0, 0, 0, 0);
    _exit = iconButton(_top, kIconSize, [this] { _host.setFullscreen(false, QStringLiteral("button")); });
    _exit->setIcon(ControlIcon::back);
    nameButton(_exit, &UiText::exitFullscreen, "Esc");
    _title = new ControlsText(kTitlePx, true, _top);
    _chipSlot = new QWidget(_top);
    auto *chipRow = new QHBoxLayout(_chipSlot);
    chipRow->setContentsMargins(0, 0, 0, 0);
    _more = new MoreMenuButton([this](const QString &value) { chooseMore(value); }, _top);
    top->addWidget(_exit);
    top->addWidget(_title, 1);
    // Takes the free space while the title is hidden, so the chip stays beside the menu.
    top->addStretch(0);
    top->addWidget(_chipSlot);
    top->addWidget(_more);
    _chipSlot->hide();

    _centre = new CentrePlay(this);

    // Bottom bar: the seek bar over the row of buttons.
    _bottom = new BarArea(this);
    _seekBar = new SeekBar(_bottom);
    // Time runs left to right on the bar in every language, as on most players; the rest of the
    // bar follows the reading direction.
    _seekBar->setLayoutDirection(Qt::LeftToRight);
    _seekBar->setAccentColor(currentTheme().roles().primary);
    _seekBar->setSeek([this](std::chrono::microseconds target) {
        QPointer<DesktopControls> self(this);
        _host.userSeek(target, QStringLiteral("bar"));
        if (self)
            _host.scheduleHide();
    });
    _seekBar->setChanging([this](std::optional<std::chrono::microseconds> at) { _host.setSeekPreview(at); });
    _seekBar->setHoverLabel([this](std::chrono::microseconds at) { return _host.seekHoverLabel(at); });

    _row = new QWidget(_bottom);
    QWidget *rowWidget = _row;
    auto *row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    _play = iconButton(rowWidget, kPlayIconSize, [this] { _host.playPause(); });
    nameButton(_play, &UiText::playPause, "Space");
    _back10 = iconButton(rowWidget, kIconSize, [this] { _host.seekBy(-10, QStringLiteral("button")); });
    _back10->setIcon(ControlIcon::replay10);
    nameButton(_back10, &UiText::seekTen, "←");
    _forward10 = iconButton(rowWidget, kIconSize, [this] { _host.seekBy(10, QStringLiteral("button")); });
    _forward10->setIcon(ControlIcon::forward10);
    nameButton(_forward10, &UiText::seekTen, "→");
    _mute = iconButton(rowWidget, kIconSize, [this] { _host.toggleMute(); });
    nameButton(_mute, &UiText::mute, "M");
    _volume = new QSlider(Qt::Horizontal, rowWidget);
    _volume->setRange(0, 100);
    // Tab reaches it; a click leaves the keys with the player.
    _volume->setFocusPolicy(Qt::TabFocus);
    // Louder to the right, as time runs on the seek bar above it; the style sheet's filled part
    // would also stand on the wrong side of the knob in a right-to-left slider.
    _volume->setLayoutDirection(Qt::LeftToRight);
    _volume->setCursor(Qt::PointingHandCursor);
    connect(_volume, &QSlider::valueChanged, this, [this](int value) {
        if (_settingVolume)
            return;
        QPointer<DesktopControls> self(this);
        _host.setVolume(value);
        if (self)
            _host.scheduleHide();
    });
    _time = new ControlsText(kTextPx, false, rowWidget);
    _time->setObjectName(QStringLiteral("vxControlsTime"));
    _captions = iconButton(rowWidget, kIconSize, [this] { _host.toggleCaptions(); });
    _speed = new SpeedMenuButton([this](double rate) { applySpeed(rate); }, rowWidget);
    _panel = iconButton(rowWidget, kIconSize, [this] { _host.toggleCaptionPanel(); });
    nameButton(_panel, &UiText::translationPanel, "T");
    _fullscreen = iconButton(rowWidget, kIconSize,
                             [this] { _host.setFullscreen(!_host.fullscreen(), QStringLiteral("button")); });

    row->addWidget(_play);
    row->addWidget(_back10);
    row->addWidget(_forward10);
    // The row mirrors right to left, but the two seek buttons keep the seek bar's order: back on
    // the left, forward on the right, as the arrow keys are.
    followDirection(rowWidget, [row, back = _back10, forward = _forward10, rowWidget] {
        const int at = std::min(row->indexOf(back), row->indexOf(forward));
        row->removeWidget(back);
        row->removeWidget(forward);
        const bool mirrored = rowWidget->isRightToLeft();
        row->insertWidget(at, mirrored ? forward : back);
        row->insertWidget(at + 1, mirrored ? back : forward);
    });
    row->addWidget(_mute);
    row->addWidget(_volume);
    row->addSpacing(8);
    row->addWidget(_time);
    row->addStretch(1);
    row->addWidget(_captions);
    row->addWidget(_speed);
    row->addWidget(_panel);
    row->addWidget(_fullscreen);

    // The tooltips that change with the state are made on refresh.
    followLanguage(this, [this] { refresh(); });
}

DesktopControls::~DesktopControls() = default;

ControlButton *DesktopControls::iconButton(QWidget *parent, int size, std::function<void()> action)
{
    auto *button = new ControlButton(ControlIcon::play, size, parent);
    connect(button, &QAbstractButton::clicked, this, [this, action = std::move(action)] {
        // The action may take the screen down (leaving it); then there is nothing to hide.
        QPointer<DesktopControls> self(this);
        action();
        if (self)
            _host.scheduleHide();
    });
    return button;
}

int DesktopControls::barHeight() const
{
    return desktopBarHeight(_host.fullscreen(), width());
}

void DesktopControls::setTranslateChip(QWidget *chip)
{
    if (chip == _chip)
        return;
    if (_chip && _chip->parentWidget() == _chipSlot)
        _chip->setParent(nullptr);
    _chip = chip;
    if (_chip) {
        _chipSlot->layout()->addWidget(_chip);
        // Laid in after the row was built, it joined the focus chain at the end, past full
        // screen: Tab reaches it where it reads, between the exit and the more menu.
        QWidget::setTabOrder(_exit, _chip);
        QWidget::setTabOrder(_chip, _more);
    }
    refresh();
}

void DesktopControls::applyScale(double scale)
{
    if (scale == _scale)
        return;
    _scale = scale;
    for (ControlButton *button : {_exit, static_cast<ControlButton *>(_more), _play, _back10, _forward10, _mute,
                                  _captions, _panel, _fullscreen})
        button->setScale(scale);
    _title->setScale(scale);
    _time->setScale(scale);
    _speed->setScale(scale);
    static_cast<CentrePlay *>(_centre)->setScale(scale);
    _volume->setFixedSize(scaled(kVolumeSliderWidth, scale), scaled(24, scale));
    _volume->setStyleSheet(sliderStyle(scale));
    _top->layout()->setSpacing(scaled(8, scale));
    _row->layout()->setSpacing(scaled(2, scale));
}

void DesktopControls::refresh()
{
    const int w = width();
    const bool fullscreen = _host.fullscreen();
    applyScale(controlScale(fullscreen, w));

    // Top row.
    _exit->setVisible(fullscreen);
    _title->setVisible(fullscreen);
    _title->setText(fullscreen ? _host.title() : QString());
    _chipSlot->setVisible(_chip && topRowChipShown(_host.translateState(), _host.panelShown()));
    const bool canPlay = _host.canPlay();
    _more->setAudioTrackCount(_host.audioTracks().size());
    _more->setPlayable(canPlay);

    // Middle.
    const bool playing = _host.playing();
    _centre->setVisible(canPlay && !playing);

    // Bottom row. Over a file that cannot play, only the caption panel's button stays.
    for (QWidget *part :
         std::initializer_list<QWidget *>{_seekBar, _play, _mute, _time, _captions, _speed, _fullscreen})
        part->setVisible(canPlay);
    _play->setIcon(playing ? ControlIcon::pause : ControlIcon::play);
    _back10->setVisible(canPlay && showsSeekButtons(w));
    _forward10->setVisible(canPlay && showsSeekButtons(w));
    const bool muted = _host.muted();
    const double volume = std::clamp(_host.volume(), 0.0, 100.0);
    _mute->setIcon(muted || volume <= 0 ? ControlIcon::muted : ControlIcon::volume);
    _volume->setVisible(canPlay && showsVolumeSlider(w));
    const int sliderValue = muted ? 0 : int(std::lround(volume));
    if (_volume->value() != sliderValue) {
        _settingVolume = true;
        _volume->setValue(sliderValue);
        _settingVolume = false;
    }
    _volume->setAccessibleName(UiText::volume() + u' ' + QString::number(sliderValue) + u'%');
    const std::chrono::microseconds duration = _host.duration();
    const std::chrono::microseconds position = _host.seekPreview().value_or(_host.position());
    _time->setText(positionOfDuration(formatDuration(position), formatDuration(duration)));
    const bool captionsHidden = _host.captionsHidden();
    _captions->setIcon(captionsHidden ? ControlIcon::captionsOff : ControlIcon::captions);
    const QString captionsLabel = captionsHidden ? UiText::showCaptions() : UiText::hideCaptions();
    _captions->setToolTip(withHint(captionsLabel, "C"));
    _captions->setAccessibleName(captionsLabel);
    _speed->setRate(_host.rate());
    _panel->setIcon(_host.panelShown() ? ControlIcon::sidePanelOpen : ControlIcon::sidePanel);
    _fullscreen->setIcon(fullscreen ? ControlIcon::exitFullscreen : ControlIcon::enterFullscreen);
    const QString fullscreenLabel = fullscreen ? UiText::exitFullscreen() : UiText::fullscreen();
    _fullscreen->setToolTip(withHint(fullscreenLabel, fullscreen ? "Esc" : "F"));
    _fullscreen->setAccessibleName(fullscreenLabel);

    _seekBar->setDuration(duration);
    if (!_seekBar->dragging())
        _seekBar->setPosition(position);
    _seekBar->setMarks(_host.seekMarks());

    placeParts();
}

void DesktopControls::placeParts()
{
    const int w = width(), h = height();
    const double s = _scale;
    const int edge = scaled(kEdge, s);
    const int rowHeight = _more->sizeHint().height();
    _top->setGeometry(edge, scaled(kTopRowTop, s), std::max(0, w - 2 * edge), rowHeight);
    _centre->move((w - _centre->width()) / 2, (h - _centre->height()) / 2);

    const int bar = barHeight();
    _bottom->setGeometry(0, h - bar, w, bar);
    const int seekTop = scaled(kSeekBarTop, s);
    // The bar's track lines up with the signs of the buttons under it.
    const int seekLeft = edge + scaled(8, s);
    _seekBar->setGeometry(seekLeft, seekTop, std::max(0, w - 2 * seekLeft), kSeekBarHeight);
    const int rowTop = seekTop + kSeekBarHeight;
    _row->setGeometry(edge, rowTop, std::max(0, w - 2 * edge), std::max(0, bar - rowTop - scaled(6, s)));
}

void DesktopControls::paintEvent(QPaintEvent *)
{
    // The shade: dark at the top and bottom edges, clear in the middle, so white signs stay
    // readable over a bright picture.
    QPainter p(this);
    const int w = width(), h = height();
    const double topReach = kShadeTop * _scale;
    QLinearGradient top(0, 0, 0, topReach);
    top.setColorAt(0, QColor(0, 0, 0, 140));
    top.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRectF(0, 0, w, topReach), top);
    const double bottomStart = std::max(0.0, h - barHeight() - kShadeAboveBar * _scale);
    QLinearGradient bottom(0, bottomStart, 0, h);
    bottom.setColorAt(0, QColor(0, 0, 0, 0));
    bottom.setColorAt(0.45, QColor(0, 0, 0, 120));
    bottom.setColorAt(1, QColor(0, 0, 0, 200));
    p.fillRect(QRectF(0, bottomStart, w, h - bottomStart), bottom);
}

void DesktopControls::resizeEvent(QResizeEvent *)
{
    refresh();
}

void DesktopControls::applySpeed(double rate)
{
    QPointer<DesktopControls> self(this);
    _host.control(QStringLiteral("speed"), speedOption(rate));
    if (self)
        _host.setChosenRate(rate);
}

void DesktopControls::applyFit(VideoFit fit)
{
    QPointer<DesktopControls> self(this);
    _host.control(QStringLiteral("aspect"), fitOption(fit));
    if (self)
        _host.setFit(fit);
}

void DesktopControls::chooseMore(const QString &value)
{
    QPointer<DesktopControls> self(this);
    if (value == u"info") {
        _host.control(QStringLiteral("file_info"));
        if (self)
            showFileInfo();
    } else if (value == u"aspect") {
        openMore(PlayerSheetPart::aspect);
    } else if (value == u"audio") {
        openMore(PlayerSheetPart::audio);
    } else if (value == u"settings") {
        _host.control(QStringLiteral("app_settings"));
        if (self)
            _host.openSettings();
    }
}

void DesktopControls::openMore(PlayerSheetPart part)
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator)
        return;
    QPointer<DesktopControls> self(this);
    PlayerMoreSheetOptions options;
    options.part = part;
    options.rate = _host.rate();
    options.fit = _host.fit();
    options.tracks = _host.audioTracks();
    options.currentTrack = _host.currentAudioTrack();
    options.onSpeed = [self](double rate) {
        if (self)
            self->applySpeed(rate);
    };
    options.onFit = [self](VideoFit fit) {
        if (self)
            self->applyFit(fit);
    };
    options.onAudio = [self](const QString &id) {
        if (self)
            self->_host.chooseAudioTrack(id);
    };
    // Its choices act on this screen's player: it goes with the screen.
    openPlayerMoreSheet(*navigator, std::move(options))->setOwner(this);
}

void DesktopControls::showFileInfo()
{
    spawn(_showFileInfo(this));
}

QCoro::Task<void> DesktopControls::_showFileInfo(QPointer<DesktopControls> self)
{
    if (!self)
        co_return;
    const QString path = self->_host.filePath();
    // A copy: the lookup must outlive the wait even when the layer does not.
    const SizeLookup lookup = self->_sizeLookup;
    std::optional<int64_t> size;
    try {
        QCoro::Task<std::optional<int64_t>> reading = lookup ? lookup(path) : localSourceSize(path);
        size = co_await std::move(reading);
    } catch (...) {
        size.reset(); // an unreadable size only leaves its row out
    }
    if (!self)
        co_return;
    FileInfoFacts facts;
    facts.path = path;
    facts.sizeBytes = size;
    facts.duration = self->_host.duration();
    facts.width = self->_host.videoWidth();
    facts.height = self->_host.videoHeight();
    Navigator *navigator = Navigator::of(self.data());
    if (!navigator)
        co_return;
    openFileInfoSheet(*navigator, fileInfoRows(facts))->setOwner(self.data());
}

} // namespace vx
