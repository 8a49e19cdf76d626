/*
 * Decides where the picture and the caption panel stand on the player screen, and makes or deletes
 * the panel to match. A toggle flips an open flag; place() then brings the panel in line with it,
 * sets the geometry and emits placed(), and refresh() takes the same path before it rebuilds the
 * panel's content. In full screen a sheet replaces the panel, run as a coroutine and fed by the
 * same panelInputs(). The status line and the card serve one panel after another, so they are
 * parked under a hidden widget before a panel is deleted. The rest keeps the keyboard focus off
 * widgets that a floating panel covers, and hands it back when the panel closes.
 */
#include "src/ui/player/player_layout_part.h"

#include "base/spawn.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/translate/playback_source.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/kept_focus.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_caption_inspector.h"
#include "src/ui/player/desktop_shortcuts.h"
#include "src/ui/player/player_caption_services.h"
#include "src/ui/player/status_card.h"
#include "src/ui/player/subtitle_sheet.h"
#include "src/ui/player/video_layer.h"

#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

// The colours of the panel's column and its line, in the look in use.
void paintColumn(QWidget *column, QWidget *separator)
{
    // Works on a copy of the widget's palette and replaces the Window colour alone, so the other
    // colours stay as they were.
    QPalette palette = column->palette();
    palette.setColor(QPalette::Window, currentTheme().roles().surface);
    column->setPalette(palette);
    QPalette line = separator->palette();
    line.setColor(QPalette::Window, currentTheme().roles().outlineVariant);
    separator->setPalette(line);
}

// The panel's column: the look's surface, with a thin line on the picture's side while docked.
QWidget *makeColumn(QWidget *screen, QWidget **separator)
{
    auto *column = new QWidget(screen);
    column->setObjectName(QStringLiteral("caption-panel-column"));
    // The panel's drop-downs, switches and fields answer their own keys; the player has those
    // they leave alone.
    column->setProperty(kOwnKeysProperty, true);
    // A plain QWidget does not paint its palette's background by itself; without this the picture
    // or the screen would show through the column.
    column->setAutoFillBackground(true);
    *separator = new QWidget(column);
    (*separator)->setAutoFillBackground(true);
    paintColumn(column, *separator);
    // A change of look reaches an open panel at once.
    QObject::connect(&currentTheme(), &ChangeNotifier::changed, column,
                     [column, separator = *separator] { paintColumn(column, separator); });
    column->hide();
    return column;
}

} // namespace

PlayerLayoutPart::PlayerLayoutPart(PlayerScreenContext &context, VideoLayer *layer, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _panelLook(context.takePanelLookWriter())
    , _layer(layer)
    , _neighbours(std::move(neighbours))
{
    _column = makeColumn(context.screen(), &_separator);
    // The status line and card wait here, never shown, while no panel holds them.
    _parking = new QWidget(context.screen());
    _parking->hide();
    _card = new StatusCard(context.status(), _parking);
    if (_neighbours.statusLine)
        _neighbours.statusLine->setParent(_parking);
    // Filtering on the application shows a key press here before the focused widget gets it, which
    // is what lets eventFilter() prepare the tab stops before Tab moves the focus.
    qApp->installEventFilter(this);
}

PlayerLayoutPart::~PlayerLayoutPart() = default;

bool PlayerLayoutPart::panelDocked() const
{
    // Worked out from the present width at each call, so a resize alone can turn a docked panel
    // into a floating one or back.
    return _context.screen()->width() >= kPanelDockWidth;
}

bool PlayerLayoutPart::panelOpen() const
{
    // The two widths remember their own choice: a panel closed in a narrow window is open again
    // once the window is widened, if it was open there.
    return panelDocked() ? _panelOpenWide : _panelOpenNarrow;
}

bool PlayerLayoutPart::panelShown() const
{
    // Full screen hides the panel without touching the open flags, so leaving full screen brings
    // it back as it was.
    return !_context.look().fullscreen && panelOpen();
}

void PlayerLayoutPart::panelRequested(const QString &via)
{
    if (_context.disposed())
        return;
    if (_context.look().fullscreen) {
        spawn(openSubtitleSheet());
        return;
    }
    toggleDesktopPanel(via);
}

void PlayerLayoutPart::toggleDesktopPanel(const QString &via)
{
    if (_context.disposed())
        return;
    _context.control(QStringLiteral("panel_toggle"), via);
    if (panelDocked())
        _panelOpenWide = !_panelOpenWide;
    else
        _panelOpenNarrow = !_panelOpenNarrow;
    // The flag has been flipped by now, so this is true when the panel has just been opened. The
    // focus is noted before place() builds the panel, for _returnFocusFromPanel() to restore on
    // closing.
    if (panelOpen()) {
        QWidget *focus = _context.screen()->window()->focusWidget();
        _opener = focus;
        _openerRing = focusRingHeld(focus);
    }
    place();
    _context.rebuild();
}

QCoro::Task<void> PlayerLayoutPart::openSubtitleSheet()
{
    if (_context.disposed())
        return []() -> QCoro::Task<void> { co_return; }();
    // The coroutine takes a guarded pointer by value, kept in its own frame, so that it can tell
    // after its wait whether this part still exists.
    if (_context.look().fullscreen)
        return _showSheet(QPointer<PlayerLayoutPart>(this));
    // Only opens: a panel already open is left alone, where a bare toggle would close it.
    if (!panelOpen())
        toggleDesktopPanel(QStringLiteral("button"));
    return []() -> QCoro::Task<void> { co_return; }();
}

QCoro::Task<void> PlayerLayoutPart::_showSheet(QPointer<PlayerLayoutPart> self)
{
    // The flag stays set while the sheet is up, so a second request in that time ends here instead
    // of stacking another sheet.
    if (self->_panelLook->sheetOpen)
        co_return;
    PlayerScreenContext &c = self->_context;
    self->_panelLook->sheetOpen = true;
    c.rebuild();
    c.refreshOverlay();
    const QPointer<PlayerScreenContext> context(&c);
    std::function<std::shared_ptr<AnalyticsAttempt>()> attempt = [context]() -> std::shared_ptr<AnalyticsAttempt> {
        return context && context->translationFacts().attempt ? context->translationFacts().attempt->analytics
                                                              : nullptr;
    };
    // The caption services' own reporter comes first. The fallback reports through the context and
    // passes on the action and the option alone, dropping the attempt and the last two arguments.
    SheetControlReporter control;
    if (const auto &captions = c.services().captions; captions && captions->sheetControl) {
        control = captions->sheetControl;
    } else {
        control = [context](const QString &action, const std::optional<QString> &option,
                            const std::shared_ptr<AnalyticsAttempt> &, std::optional<int>, std::optional<QString>) {
            if (context)
                context->control(action, option);
        };
    }
    SubtitlePanelInputs inputs = self->panelInputs();
    // The sheet shows no status card and no status line.
    inputs.actions = nullptr;
    inputs.statusLine = nullptr;
    QCoro::Task<void> showing
        = showSubtitleSheet(QPointer<QWidget>(c.screen()), std::move(control), std::move(attempt), std::move(inputs));
    co_await std::move(showing);
    // The screen may have gone while the sheet was up, so the part's existence and the context's
    // state are both tested before a member is touched.
    if (!self || self->_context.disposed())
        co_return;
    self->_panelLook->sheetOpen = false;
    self->_context.rebuild();
    self->_context.refreshOverlay();
}

bool PlayerLayoutPart::_cardShown() const
{
    const TranslateState state = _context.translationFacts().translate;
    // Signed in, the state may still say "sign in" while the start asks for the subtitle
    // language: the sign-in card must not stand behind that question.
    if (state == TranslateState::needLogin)
        return !_context.signedIn();
    return state == TranslateState::preparing || state == TranslateState::unsupported
        || state == TranslateState::noAudio;
}

SubtitlePanelInputs PlayerLayoutPart::panelInputs()
{
    // Serves the docked or floating panel and the full screen sheet alike. The lambdas look up the
    // session, source and title when they are called, so an open panel follows later changes
    // without being made again.
    PlayerScreenContext &c = _context;
    const PlayerScreenServices &services = c.services();
    const QPointer<PlayerScreenContext> context(&c);
    const QPointer<PlayerLayoutPart> self(this);
    SubtitlePanelInputs in;
    in.settings = services.settings;
    if (const auto &captions = services.captions) {
        in.presets = captions->presets;
        in.presetsChanged = captions->presetsChanged;
        in.exportServices = captions->exportServices;
    }
    in.languageKey = c.libraryKey();
    in.onLanguageChanged = [self] {
        // Until the source is decided, a change of language starts nothing from here.
        if (!self || self->_context.disposed() || !self->_context.sourceFacts().sourceDecided)
            return;
        // Translation starts again when there is no session, or when the session's languages
        // differ from those now chosen. Changing a language and then back to the session's own
        // therefore restarts nothing, and neither does a running session if one of the two lookups
        // is not provided.
        const auto &n = self->_neighbours;
        if (!self->_context.translationFacts().session
            || (n.sessionLanguages && n.languages && n.sessionLanguages() != n.languages()))
            spawn(n.startTranslation(true));
    };
    in.turnOff = [self] {
        if (self && self->_neighbours.stopTranslation)
            self->_neighbours.stopTranslation(QStringLiteral("stop"));
    };
    // This is a toggle, so it closes only while the panel is open; called on a closed panel it
    // would open it.
    in.closePanel = [self] {
        if (self)
            self->toggleDesktopPanel(QStringLiteral("button"));
    };
    in.isOn = [context] { return context && context->translationFacts().session; };
    std::function<QCoro::Task<void>(bool)> start = _neighbours.startTranslation;
    // The inner lambda has no captures and takes what it needs as parameters. A coroutine copies
    // its parameters into its frame but not its lambda's captures, which would dangle if the
    // closure were destroyed during the wait.
    in.turnOn = [context, start]() -> QCoro::Task<std::optional<QString>> {
        return [](QPointer<PlayerScreenContext> context,
                  std::function<QCoro::Task<void>(bool)> start) -> QCoro::Task<std::optional<QString>> {
            QCoro::Task<void> starting = start(false);
            co_await std::move(starting);
            // Success is judged by whether a session exists after the start has finished, since
            // the start itself returns nothing. The caller gets a message when there is none and
            // nullopt when there is one.
            if (!context || !context->translationFacts().session)
                co_return UiText::detectingVideo();
            co_return std::nullopt;
        }(context, start);
    };
    in.canTurnOn = _neighbours.canTurnOn;
    in.sourceLabel = _neighbours.sourceLabel;
    in.sourceLanguage = [context]() -> std::optional<QString> {
        if (!context)
            return std::nullopt;
        // The language of the running session wins; the context's own value answers when there is
        // no session or the session has no language yet.
        if (context->translationFacts().session && context->translationFacts().session->srcLang())
            return context->translationFacts().session->srcLang();
        return context->actualSrcLang();
    };
    in.offsetKey = [context]() -> std::optional<QString> {
        return context ? context->sourceFacts().activeMediaId : std::nullopt;
    };
    in.refresh = c.sourceChanges();
    in.pickSource = _neighbours.pickSource;
    in.canPickSource = [context] { return context && !context->playbackBlocked(); };
    in.control = [context](const QString &action, const std::optional<QString> &option) {
        if (context)
            context->control(action, option);
    };
    in.exportSession = translationExportSessions(
        [context]() -> std::shared_ptr<TranslationSession> {
            return context ? context->translationFacts().session : nullptr;
        },
        [context]() -> std::shared_ptr<AnalyticsAttempt> {
            return context && context->translationFacts().attempt ? context->translationFacts().attempt->analytics
                                                                  : nullptr;
        });
    in.exportSource = subtitleExportSourceFor(&c.source());
    in.exportTitle = [context] {
        if (!context)
            return QString();
        // Players find a subtitle file beside its video by the video's name without its
        // extension ("clip.en.srt" beside "clip.mp4"): a local file named by its own file name
        // leaves the extension out.
        const QFileInfo file(context->source().address());
        // Only the last extension goes: "clip.mp4" gives "clip" and "talk.part1.mp4" gives
        // "talk.part1". A title that differs from the file name is returned whole, so a dot within
        // it is not taken for an extension.
        if (!context->source().page() && context->title() == file.fileName() && !file.suffix().isEmpty())
            return file.completeBaseName();
        return context->title();
    };
    in.exportFolder = [context] {
        if (!context || context->source().page())
            return QString();
        // The folder without the file name: "/films/clip.mp4" gives "/films".
        return QFileInfo(context->source().address()).absolutePath();
    };
    // Asked anew at each call, so the card comes and goes with the translation state while the
    // panel stays open.
    in.actions = [self]() -> QList<QPointer<QWidget>> {
        if (!self || !self->_cardShown())
            return {};
        return {QPointer<QWidget>(self->_card)};
    };
    in.statusLine = _neighbours.statusLine;
    return in;
}

void PlayerLayoutPart::_syncPanel()
{
    const bool want = panelShown() && !_context.disposed();
    if (want && !_panel) {
        _panel = new DesktopSubtitlePanel(panelInputs(), _column);
        // The column keeps its layout when a panel is deleted, and the next panel reuses it. The
        // cast relies on the column being given no layout other than the QVBoxLayout made here.
        auto *layout = _column->layout() ? static_cast<QVBoxLayout *>(_column->layout()) : new QVBoxLayout(_column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(_panel);
    } else if (!want && _panel) {
        // Where the focus is and whether it wears a ring must be read before the deletion, because
        // a deleted widget loses the focus and the answer with it.
        QWidget *focus = _context.screen()->window()->focusWidget();
        const bool keysInside = focus && _panel->isAncestorOf(focus);
        const bool ring = keysInside && focusRingHeld(focus);
        // The status line and the card go back to the screen, hidden, for the next panel.
        _panel->releaseViews();
        // Must come before the deletion: Qt deletes children with their parent, and the card and
        // the status line are needed again by the next panel.
        _park();
        // The member is cleared before the destructor runs, so code called back during the
        // deletion finds no panel rather than a half-destroyed one.
        delete std::exchange(_panel, nullptr);
        if (keysInside)
            _returnFocusFromPanel(ring);
    }
}

void PlayerLayoutPart::_returnFocusFromPanel(bool ring)
{
    // Deleted with the panel, the focus would be nowhere: no ring shows, and the keys fall to the
    // player. They go back to what opened the panel, as from a dialog; a panel open from the
    // start, or one whose opener has gone, hands them to the button that opens it, with the ring
    // the keys wore in the panel.
    QWidget *screen = _context.screen();
    const auto usable = [screen](QWidget *w) {
        return w && w->isEnabled() && w->window() == screen->window() && shownOrShowing(w);
    };
    // The ring follows its source: the opener gets back the one it had when the panel opened, the
    // button takes over the one from the panel, and the screen as last resort shows none.
    if (usable(_opener)) {
        giveFocus(_opener, _openerRing);
        return;
    }
    QWidget *button = _neighbours.panelButton ? _neighbours.panelButton() : nullptr;
    if (usable(button))
        giveFocus(button, ring);
    else
        giveFocus(screen, false);
}

void PlayerLayoutPart::place()
{
    QWidget *screen = _context.screen();
    if (!_layer || !screen)
        return;
    // Comes before the geometry, because the column's layout, used in the branches below, is made
    // there along with the first panel.
    _syncPanel();
    const int width = screen->width();
    const int height = screen->height();
    const bool shown = panelShown();
    // The panel stands at the end of the reading direction, beside the picture: on the right, or
    // on the left for a language written right to left. Its line faces the picture.
    const QRect whole(0, 0, width, height);
    if (!shown) {
        _column->hide();
        _layer->setGeometry(whole);
    } else if (panelDocked()) {
        // Picture and panel share the width without overlap. On a screen 1200 wide with a panel of
        // 400, the picture takes 0 to 800 and the column 800 to 1200; visualRect() mirrors both
        // for a right-to-left language.
        const int panelWidth = std::min(kPanelWidth, width);
        _layer->setGeometry(visualRect(screen, whole, QRect(0, 0, width - panelWidth, height)));
        _column->setGeometry(visualRect(screen, whole, QRect(width - panelWidth, 0, panelWidth, height)));
        _separator->setGeometry(visualRect(screen, QRect(0, 0, panelWidth, height), QRect(0, 0, 1, height)));
        _separator->show();
        // One pixel of margin on the picture's side keeps the panel's content off the separator,
        // which fills that strip.
        _column->layout()->setContentsMargins(visualMargins(screen, QMargins(1, 0, 0, 0)));
        _column->show();
    } else {
        // A floating panel is held to a share of the screen's width, rounded down, and the picture
        // keeps the whole area beneath it. With no line to make room for, the margins go back to
        // zero, since the layout may still have the docked ones.
        const int panelWidth = std::min(kPanelWidth, int(std::floor(width * kPanelFloatingShare)));
        _layer->setGeometry(whole);
        _column->setGeometry(visualRect(screen, whole, QRect(width - panelWidth, 0, panelWidth, height)));
        _separator->hide();
        _column->layout()->setContentsMargins(0, 0, 0, 0);
        _column->show();
        // Puts the column above its siblings; the picture fills the whole screen here and could
        // otherwise cover it.
        _column->raise();
    }
    // Rebuilds on a change only, and stores the new value first: if the rebuild leads back here
    // through refresh(), the second pass finds nothing changed and the two do not call each other
    // endlessly.
    if (_panelLook->panelShown != shown) {
        _panelLook->panelShown = shown;
        _context.rebuild();
    }
    // Has to follow the geometry, as what counts as covered is measured against the column's new
    // place.
    _focusOutOfSight();
    Q_EMIT placed();
}

bool PlayerLayoutPart::underPanel(const QWidget *widget) const
{
    QWidget *screen = _context.screen();
    // Only a floating panel covers anything; a docked one stands beside the picture. The column
    // and its contents are on top and so are not under it.
    if (!widget || !screen || panelDocked() || !panelShown() || !_column->isVisible() || widget == _column
        || _column->isAncestorOf(widget) || !screen->isAncestorOf(widget))
        return false;
    // The widget must be covered entirely. One that sticks out by a single pixel still counts as
    // in sight and keeps its place in the tab order.
    return _column->geometry().contains(QRect(widget->mapTo(screen, QPoint(0, 0)), widget->size()));
}

bool PlayerLayoutPart::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() && panelShown() && !panelDocked()) {
        const auto *key = static_cast<const QKeyEvent *>(event);
        const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
        // Shift is let through because it reverses the direction of Tab; with Ctrl, Alt or Meta
        // the key is not a plain move of the focus. Keys in other windows, such as dialogs, are
        // left alone too.
        if (tab && !(key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) && _context.screen()
            && static_cast<QWidget *>(watched)->window() == _context.screen()->window())
            _passOverCovered();
    }
    // The key is never swallowed: the focus still moves in Qt's usual way, only over fewer stops.
    return false;
}

void PlayerLayoutPart::_passOverCovered()
{
    // Qt offers an unaccepted key to the parent widgets in turn, so one press can come through
    // here several times. While a restore is pending, the list holds the true policies and must
    // not be added to.
    if (!_passedOver.empty())
        return;
    for (QWidget *stop : tabStopsUnder(_context.screen(), true)) {
        if (underPanel(stop) && !stop->hasFocus()) {
            _passedOver.emplace_back(stop, stop->focusPolicy());
            stop->setFocusPolicy(Qt::NoFocus);
        }
    }
    if (_passedOver.empty())
        return;
    // Back once the key has moved the focus: the pointer and the next layout find them as they
    // were.
    QTimer::singleShot(0, this, [this] {
        // The list is emptied before the loop, ready for the next key. A widget deleted meanwhile
        // is skipped, and so is one whose policy something else has changed, so that newer choice
        // stands.
        for (auto &[stop, policy] : std::exchange(_passedOver, {})) {
            if (stop && stop->focusPolicy() == Qt::NoFocus)
                stop->setFocusPolicy(policy);
        }
    });
}

void PlayerLayoutPart::_focusOutOfSight()
{
    QWidget *screen = _context.screen();
    QWidget *focus = screen ? screen->window()->focusWidget() : nullptr;
    if (!_panel || !underPanel(focus))
        return;
    // When a panel slides over the focused widget, the focus goes to the panel's first enabled
    // stop and keeps its ring. If the panel has no such stop, it stays where it is.
    const std::vector<QWidget *> stops = tabStopsUnder(_panel, false);
    const auto first = std::find_if(stops.begin(), stops.end(), [](QWidget *w) { return w->isEnabled(); });
    if (first != stops.end())
        giveFocus(*first, focusRingHeld(focus));
}

void PlayerLayoutPart::refresh()
{
    if (_context.disposed())
        return;
    // place() may make or delete the panel, so the pointer is tested only afterwards.
    place();
    if (_panel)
        _panel->rebuild();
}

void PlayerLayoutPart::_park()
{
    for (QWidget *view : {static_cast<QWidget *>(_neighbours.statusLine.data()), static_cast<QWidget *>(_card)}) {
        // Changing a widget's parent hides it in Qt, so neither view can flash up on its own on
        // the way. Either may be null, the status line because it is optional.
        if (view)
            view->setParent(_parking);
    }
}

void PlayerLayoutPart::dispose()
{
    // The panel and what it holds go with the screen's widgets; nothing is moved while the window
    // may be going too.
    if (_panel)
        _panel->freeze();
    // Clears the pointer without deleting: the panel is still a child of the column and goes with
    // it. With no panel known, later focus handling leaves it alone.
    _panel = nullptr;
}

} // namespace vx
