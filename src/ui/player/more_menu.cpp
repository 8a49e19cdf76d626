/*
 * Offers the player's further choices in two forms: a button with a drop-down menu, and a sheet
 * with parts for speed, picture fit and audio track. The menu reports a short string through one
 * callback, and uses the track count and playable state just to decide which entries show. The
 * sheet is built once from its options and does not follow later changes. A click on one of its
 * choices runs the matching callback and then closes the sheet.
 */
#include "src/ui/player/more_menu.h"

#include "src/i18n/tr.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/speed_menu.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace vx {

namespace {

constexpr int kSheetPad = 24;
constexpr int kChipHeight = 36;
constexpr int kRatesPerRow = 4;

// One style sheet serves both kinds of button, told apart by the dynamic properties vxChip and
// vxTrack. Colours are read from the theme at the time of the call, so a finished string does not
// follow a theme change.
QString chipStyle()
{
    const ThemeRoles &t = currentTheme().roles();
    // Written with alpha, since the plain colour name would drop the hover colour's 0.08 opacity.
    auto c = [](const QColor &color) { return color.name(QColor::HexArgb); };
    QColor hover = t.onSurface;
    hover.setAlphaF(0.08);
    // The first arg call fills %1 to %4; each later call fills the lowest number left, so chip
    // height becomes %5, the checked text colour %6 and the track row height %7. The order of the
    // calls must match.
    return QStringLiteral("QPushButton[vxChip=\"true\"] { background: transparent; color: %1; border: 1px solid %2;"
                          " border-radius: 8px; padding: 0px 14px; min-height: %5px; max-height: %5px; }"
                          "QPushButton[vxChip=\"true\"]:hover { background: %3; }"
                          "QPushButton[vxChip=\"true\"]:checked { background: %4; color: %6; border-color: %4; }"
                          "QPushButton[vxTrack=\"true\"] { background: transparent; color: %1; border: none;"
                          " border-radius: 8px; padding: 0px 12px; text-align: left; min-height: %7px; }"
                          "QPushButton[vxTrack=\"true\"]:hover { background: %3; }")
        .arg(c(t.onSurface), c(t.outlineVariant), c(hover), c(t.secondaryContainer))
        .arg(kChipHeight)
        .arg(c(t.onSecondaryContainer))
        .arg(kMenuItemHeight);
}

QLabel *partHeading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(13);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().roles().onSurfaceVariant);
    label->setPalette(palette);
    return label;
}

QPushButton *chip(const QString &text, bool selected, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    // Set before the button is first shown: the style sheet's property selectors are evaluated
    // when the widget is polished, and a later change would need a new polish.
    button->setProperty("vxChip", true);
    button->setCheckable(true);
    button->setChecked(selected);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A track that is not current gets a transparent icon of the same size, so the names line up. The
// pixmap is 40 pixels at ratio 2, which makes 20 by 20 units to paint in.
QIcon trackCheck(bool current)
{
    QPixmap pixmap(40, 40);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    if (current) {
        QPainter p(&pixmap);
        paintControlIcon(p, QRectF(0, 0, 20, 20), ControlIcon::check, currentTheme().roles().primary);
    }
    return QIcon(pixmap);
}

} // namespace

// Title "Director" with language "en" gives "Director · en". Parts made of spaces alone count as
// missing, and with neither part an id of 2 gives "Track 2".
QString audioTrackLabel(const AudioTrackChoice &track)
{
    QStringList parts;
    if (!track.title.trimmed().isEmpty())
        parts << track.title.trimmed();
    if (!track.language.trimmed().isEmpty())
        parts << track.language.trimmed();
    if (parts.isEmpty())
        return QStringLiteral("Track ") + track.id;
    return parts.join(QStringLiteral(" · "));
}

// The strings do not match the enum names: cover becomes "fill", while VideoFit::fill becomes
// "stretch".
QString fitOption(VideoFit fit)
{
    switch (fit) {
    case VideoFit::cover:
        return QStringLiteral("fill");
    case VideoFit::fill:
        return QStringLiteral("stretch");
    case VideoFit::contain:
        break;
    }
    return QStringLiteral("fit");
}

MoreMenuButton::MoreMenuButton(std::function<void(const QString &)> choose, QWidget *parent)
    : ControlButton(ControlIcon::more, 24, parent), _choose(std::move(choose)), _menu(newControlsMenu(this))
{
    followLanguage(this, [this] {
        setToolTip(vx::tr(u"更多"));
        setAccessibleName(vx::tr(u"更多"));
    });
    // Labels stay untranslated here, so each language change looks them up afresh from the source
    // text.
    const std::pair<const char16_t *, const char *> items[]
        = {{u"文件信息", "info"}, {u"画面", "aspect"}, {u"音轨", "audio"}, {u"设置", "settings"}};
    for (const auto &[label, value] : items) {
        QAction *action = _menu->addAction(QString());
        followLanguage(_menu, [action, label] { action->setText(vx::tr(label)); });
        const QString v = QString::fromLatin1(value);
        action->setData(v);
        connect(action, &QAction::triggered, this, [this, v] {
            if (_choose)
                _choose(v);
        });
        // Remembers the two entries whose visibility varies. showItems uses both pointers
        // unchecked, so it must not run before this loop has met both values.
        if (v == u"aspect")
            _aspect = action;
        else if (v == u"audio")
            _audio = action;
    }
    showItems();
    connect(this, &QAbstractButton::clicked, this, &MoreMenuButton::openMenu);
}

void MoreMenuButton::setAudioTrackCount(size_t count)
{
    _audioTracks = count;
    showItems();
}

void MoreMenuButton::setPlayable(bool playable)
{
    _playable = playable;
    showItems();
}

// Both setters end here, so the order in which they are called does not matter. A single audio
// track leaves nothing to choose, and an unplayable file hides both entries even with two tracks.
void MoreMenuButton::showItems()
{
    _aspect->setVisible(_playable);
    _audio->setVisible(_playable && _audioTracks > 1);
}

// Reads each action's own visible flag, which holds whether or not the menu is open.
QStringList MoreMenuButton::shownValues() const
{
    QStringList values;
    for (QAction *action : _menu->actions()) {
        if (action->isVisible())
            values << action->data().toString();
    }
    return values;
}

void MoreMenuButton::openMenu()
{
    // Under the button, its outer edge lined up with the button's: the button sits in the top
    // corner where reading ends (top right, or top left right to left).
    const QSize size = _menu->sizeHint();
    // A button 40 wide with a menu 160 wide gives x = -120, so their right edges meet; right to
    // left, x = 0 lines up the left edges.
    _menu->popup(mapToGlobal(QPoint(isRightToLeft() ? 0 : width() - size.width(), height() + 4)));
}

QString playerMoreSheetTitle(std::optional<PlayerSheetPart> part)
{
    if (!part)
        return vx::tr(u"更多");
    switch (*part) {
    case PlayerSheetPart::speed:
        return vx::tr(u"播放速度");
    case PlayerSheetPart::aspect:
        return vx::tr(u"画面");
    case PlayerSheetPart::audio:
        break;
    }
    return vx::tr(u"音轨");
}

PlayerMoreSheet::PlayerMoreSheet(PlayerMoreSheetOptions options, QWidget *parent)
    : QWidget(parent), _options(std::move(options))
{
    setStyleSheet(chipStyle());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kSheetPad, 4, kSheetPad, kSheetPad);
    column->setSpacing(10);
    // Without a chosen part the sheet shows all of them, each under a heading. A single part gets
    // no heading, because the sheet's title already names it.
    const bool all = !_options.part.has_value();
    auto wants = [&](PlayerSheetPart part) { return all || _options.part == part; };

    if (wants(PlayerSheetPart::speed)) {
        if (all)
            column->addWidget(partHeading(vx::tr(u"播放速度"), this));
        // Seven rates do not fit one row of the sheet: four to a row.
        auto *grid = new QGridLayout;
        grid->setSpacing(8);
        for (const double rate : kPlaybackRates) {
            // Compared exactly, so a current rate that is not among kPlaybackRates leaves all the
            // chips unchecked.
            QPushButton *button = chip(rateLabel(rate), rate == _options.rate, this);
            connect(button, &QPushButton::clicked, this, [this, rate] {
                pick([this, rate] {
                    if (_options.onSpeed)
                        _options.onSpeed(rate);
                });
            });
            // Taken before the button is appended, so it is the new button's index: the sixth rate
            // has index 5 and goes to row 1, column 1.
            const int at = int(_rates.size());
            grid->addWidget(button, at / kRatesPerRow, at % kRatesPerRow);
            _rates.push_back(button);
        }
        // The empty column after the last chip takes the spare width, so the chips stay together
        // at the leading side.
        grid->setColumnStretch(kRatesPerRow, 1);
        column->addLayout(grid);
    }
    if (wants(PlayerSheetPart::aspect)) {
        if (all)
            column->addWidget(partHeading(vx::tr(u"画面"), this));
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        const std::pair<VideoFit, const char16_t *> fits[]
            = {{VideoFit::contain, u"适应"}, {VideoFit::cover, u"裁剪填满"}, {VideoFit::fill, u"拉伸"}};
        for (const auto &[fit, label] : fits) {
            QPushButton *button = chip(vx::tr(label), fit == _options.fit, this);
            connect(button, &QPushButton::clicked, this, [this, fit] {
                pick([this, fit] {
                    if (_options.onFit)
                        _options.onFit(fit);
                });
            });
            row->addWidget(button);
            _fits.push_back(button);
        }
        row->addStretch(1);
        column->addLayout(row);
    }
    // With fewer than two tracks nothing is added, even when the sheet was opened for audio alone.
    if (wants(PlayerSheetPart::audio) && _options.tracks.size() > 1) {
        if (all)
            column->addWidget(partHeading(vx::tr(u"音轨"), this));
        for (const AudioTrackChoice &track : _options.tracks) {
            const bool current = _options.currentTrack == track.id;
            auto *button = new QPushButton(trackCheck(current), audioTrackLabel(track), this);
            button->setProperty("vxTrack", true);
            button->setIconSize(QSize(20, 20));
            button->setCursor(Qt::PointingHandCursor);
            const QString id = track.id;
            connect(button, &QPushButton::clicked, this, [this, id] {
                pick([this, id] {
                    if (_options.onAudio)
                        _options.onAudio(id);
                });
            });
            column->addWidget(button);
            _tracks.push_back(button);
        }
    }
    column->addStretch(1);
}

// The click handlers test their option callback inside `call`, so a choice without a callback
// still closes the sheet.
void PlayerMoreSheet::pick(const std::function<void()> &call)
{
    // The callback may rebuild the screen; the sheet closes either way, from the event loop.
    QPointer<PlayerMoreSheet> self(this);
    // This may destroy the sheet, so afterwards just the local guard is consulted and no member is
    // touched.
    call();
    if (self)
        closeRoute(self);
}

ModalRoute *openPlayerMoreSheet(Navigator &navigator, PlayerMoreSheetOptions options)
{
    // Read before the options are moved into the sheet on the next line.
    const QString title = playerMoreSheetTitle(options.part);
    return openAdaptiveSheet(navigator, new PlayerMoreSheet(std::move(options)), title);
}

} // namespace vx
