// The player screen's controls: the fading controls layer over the picture, the library button
// beside it, the translate chip that floats while the controls are hidden, what the controls read
// of the screen and ask of it, the picture's fit and the chosen rate, and the pointer's hover,
// which brings hidden controls back and hides the cursor while they are away.
#include "src/ui/player/player_view.h"

#include "base/spawn.h"
#include "src/ui/player/controls_fade.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/library_button.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/translate_chip.h"

#include <QApplication>
#include <QMouseEvent>

#include <cmath>

namespace vx {

namespace {

// Where the floating chip sits in the video area's top right corner.
constexpr int kFloatingChipTop = 12;
constexpr int kFloatingChipRight = 16;

std::optional<int> positiveInt(const QVariant &value)
{
    if (!value.isValid() || value.toLongLong() <= 0)
        return std::nullopt;
    return int(value.toLongLong());
}

bool realTrackId(const QString &id)
{
    return !id.isEmpty() && id != QLatin1String("auto") && id != QLatin1String("no");
}

// Watches the pointer over the video area: the area and everything in it. Watched from the
// application, because the widgets over the picture do not all track the mouse, and a move over
// one that does not is never delivered to it.
class HoverWatch final : public QObject {
public:
    HoverWatch(QWidget *area, std::function<void()> moved, std::function<void()> back, QObject *parent)
        : QObject(parent), _area(area), _moved(std::move(moved)), _back(std::move(back))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const bool move = event->type() == QEvent::MouseMove;
        const bool press = event->type() == QEvent::MouseButtonPress;
        if ((!move && !press) || !watched->isWidgetType() || !_area)
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (widget != _area && !_area->isAncestorOf(widget))
            return false;
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (move) {
            if (mouse->buttons() == Qt::NoButton)
                _moved();
            return false;
        }
        // The mouse's back button goes back from anywhere over the video, the bar and its
        // buttons included (they would otherwise take the press and drop it).
        if (mouse->button() != Qt::BackButton)
            return false;
        _back();
        return true;
    }

private:
    QPointer<QWidget> _area;
    std::function<void()> _moved;
    std::function<void()> _back;
};

} // namespace

// What the controls read of the screen and ask of it.
class PlayerView::ControlsHost final : public DesktopControlsHost {
public:
    explicit ControlsHost(PlayerView &screen) : _screen(screen) {}

    bool playing() const override { return _screen.playing(); }
    std::chrono::microseconds position() const override { return secondsToMicros(_screen._shownPosition()); }
    std::chrono::microseconds duration() const override { return secondsToMicros(_screen._duration); }
    std::optional<std::chrono::microseconds> seekPreview() const override { return _screen._seekPreview; }
    double volume() const override { return _screen._volume; }
    bool muted() const override { return _screen._muted; }
    bool captionsHidden() const override { return _screen._captionsHidden; }
    bool fullscreen() const override { return _screen._fullscreen; }
    // The caption panel does not exist yet, so it is never shown.
    bool panelShown() const override { return false; }
    double rate() const override { return _screen._rate; }
    VideoFit fit() const override { return _screen._fit; }
    QString title() const override { return _screen._title; }
    TranslateState translateState() const override { return _screen._translate; }
    std::vector<SegmentMark> seekMarks() const override { return _screen._marks; }
    QString seekHoverLabel(std::chrono::microseconds at) const override
    {
        return vx::seekHoverLabel(at, seekStatusText(bool(_screen._session), _screen._marks, at));
    }
    std::vector<AudioTrackChoice> audioTracks() const override
    {
        std::vector<AudioTrackChoice> tracks;
        for (const QVariant &entry : trackList()) {
            const QVariantMap track = entry.toMap();
            const QString id = track.value(QStringLiteral("id")).toString();
            if (track.value(QStringLiteral("type")).toString() != QLatin1String("audio") || !realTrackId(id))
                continue;
            tracks.push_back(
                {id, track.value(QStringLiteral("title")).toString(), track.value(QStringLiteral("lang")).toString()});
        }
        return tracks;
    }
    std::optional<QString> currentAudioTrack() const override
    {
        for (const QVariant &entry : trackList()) {
            const QVariantMap track = entry.toMap();
            if (track.value(QStringLiteral("type")).toString() == QLatin1String("audio")
                && track.value(QStringLiteral("selected")).toBool())
                return track.value(QStringLiteral("id")).toString();
        }
        return std::nullopt;
    }
    QString filePath() const override { return _screen._source.address(); }
    std::optional<int> videoWidth() const override { return positiveInt(last(PlayerProperty::videoWidth)); }
    std::optional<int> videoHeight() const override { return positiveInt(last(PlayerProperty::videoHeight)); }

    void playPause() override { _screen.togglePlay(); }
    void seekBy(int seconds, const QString &via) override { _screen.seekBy(seconds, via); }
    std::chrono::microseconds userSeek(std::chrono::microseconds target, const QString &via) override
    {
        return _screen._userSeek(target, via);
    }
    void setSeekPreview(std::optional<std::chrono::microseconds> target) override { _screen._setSeekPreview(target); }
    void setVolume(double volume) override { _screen.setVolume(volume, false); }
    void toggleMute() override { _screen.toggleMute(); }
    void toggleCaptions() override { _screen.toggleCaptions(); }
    void setFullscreen(bool on, const QString &via) override { _screen.setFullscreen(on, via); }
    // Nothing listens yet: the caption panel and the subtitle sheet do not exist.
    void toggleCaptionPanel() override { Q_EMIT _screen.captionPanelRequested(QStringLiteral("button")); }
    void setChosenRate(double rate) override { _screen._setChosenRate(rate); }
    void setFit(VideoFit fit) override { _screen._setFit(fit); }
    void chooseAudioTrack(const QString &id) override
    {
        // Remembering the choice per video belongs to the caption source choice, not here yet.
        if (Player *player = _screen._livePlayer())
            sendToPlayer(player->setPropertyAsync(QStringLiteral("aid"), id));
    }
    // The settings page does not exist yet.
    void openSettings() override {}
    void backToLibrary(const QString &via) override { _screen.backToLibrary(via); }
    void scheduleHide() override { _screen.scheduleHide(); }
    void control(const QString &action, const QString &option) override
    {
        _screen.control(action, option.isEmpty() ? std::nullopt : std::optional<QString>(option));
    }

private:
    QVariant last(PlayerProperty property) const
    {
        return _screen._player ? _screen._player->lastValue(property) : QVariant();
    }
    QVariantList trackList() const { return last(PlayerProperty::trackList).toList(); }

    PlayerView &_screen;
};

SeekBar *PlayerView::seekBar() const
{
    return _controls ? _controls->seekBar() : nullptr;
}

void PlayerView::_makeControls()
{
    _controlsHost = std::make_shared<ControlsHost>(*this);
    _controls = new DesktopControls(*_controlsHost);
    // The top row's chip offers sign-in or the start of translation while the controls show.
    _controls->setTranslateChip(new TranslateChip(_status));
    _fade = new ControlsFade(_controls);
    _layer->setControlsLayer(_fade);
    _library = new LibraryButton(*_controlsHost);
    _layer->setLibraryButton(_library);

    // The floating chip shows itself only with content; its holder decides whether it may.
    _chipHolder = new QWidget;
    _chipHolder->setAttribute(Qt::WA_NoSystemBackground);
    _chip = new TranslateChip(_status, _chipHolder);
    _layer->setTranslateChip(_chipHolder);
    // After the chip's own refresh, so it is placed with its new size.
    connect(_status, &PlayerStatusModel::changed, this, &PlayerView::_placeFloatingChip);

    connect(this, &PlayerView::changed, this, &PlayerView::_refreshControls);
    // The end of an open starts the auto-hide.
    connect(this, &PlayerView::opened, this, &PlayerView::scheduleHide);
    _hoverWatch = new HoverWatch(
        _layer, [this] { _onHover(); }, [this] { backToLibrary(QStringLiteral("mouse")); }, this);
    _refreshControls();
}

void PlayerView::_refreshControls()
{
    if (_disposed || !_controls)
        return;
    _controls->refresh();
    _library->refresh();
    _fade->setShown(_controlsVisible);
    // Over the picture the cursor goes with the controls.
    const bool blank = !_controlsVisible;
    if (blank != (_layer->testAttribute(Qt::WA_SetCursor) && _layer->cursor().shape() == Qt::BlankCursor)) {
        if (blank)
            _layer->setCursor(Qt::BlankCursor);
        else
            _layer->unsetCursor();
    }
    _placeFloatingChip();
}

void PlayerView::_placeFloatingChip()
{
    if (!_chipHolder || !_chip || !_layer)
        return;
    const bool show = !_controlsVisible && !_controlsHost->panelShown() && showChipWhenHidden(_status->state());
    const QSize size = _chip->sizeHint();
    _chip->setGeometry(QRect(QPoint(0, 0), size));
    _chipHolder->setGeometry(std::max(_layer->width() - size.width() - kFloatingChipRight, 0), kFloatingChipTop,
                             size.width(), size.height());
    _chipHolder->setVisible(show);
}

void PlayerView::_setSeekPreview(std::optional<std::chrono::microseconds> target)
{
    if (_disposed)
        return;
    _seekPreview = target;
    _status->update([&](PlayerStatusState &state) {
        state.seekPreview = target ? std::optional<double>(double(target->count()) / 1e6) : std::nullopt;
        state.seekStatus = target ? seekStatusText(bool(_session), _marks, *target) : std::nullopt;
    });
    _refreshControls();
}

void PlayerView::_setChosenRate(double rate)
{
    if (_disposed)
        return;
    _rate = rate;
    if (Player *player = _livePlayer())
        sendToPlayer(player->setPropertyAsync(QStringLiteral("speed"), QVariant(rate)));
    _rebuild();
}

void PlayerView::_setFit(VideoFit fit)
{
    if (_disposed)
        return;
    _fit = fit;
    // The picture is drawn by the player: contain keeps the aspect with bars, cover crops to fill
    // (pan and scan all the way), fill stretches.
    if (Player *player = _livePlayer()) {
        sendToPlayer(player->setPropertyAsync(QStringLiteral("keepaspect"),
                                              fit == VideoFit::fill ? QStringLiteral("no") : QStringLiteral("yes")));
        sendToPlayer(player->setPropertyAsync(QStringLiteral("panscan"),
                                              fit == VideoFit::cover ? QStringLiteral("1") : QStringLiteral("0")));
    }
    _rebuild();
}

void PlayerView::_onHover()
{
    if (_disposed || !isVisible())
        return;
    showControls();
}

} // namespace vx
