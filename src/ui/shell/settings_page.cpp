/*
 * Builds the settings screen as a fixed navigation column beside a scroll area whose entries are
 * thrown away and made anew on each change. Handlers write to the settings or start a sign-in; the
 * change notifications come back through scheduleRebuild, and rebuild creates the entries again
 * from the stored state, so rows are not updated in place. buildEntries returns one flat list,
 * which rebuild splits into panes by its header labels. Pickers are coroutines that await a sheet
 * and check that the page still exists before they write. The same page can stand alone or inside
 * a dialog.
 */
#include "src/ui/shell/settings_page.h"

#include "base/spawn.h"
#include "src/auth/auth_service.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/store/caption_style.h"
#include "src/store/languages.h"
#include "src/telemetry/analytics.h"
#include "src/ui/account/account_page.h"
#include "src/ui/account/account_tile.h"
#include "src/ui/account/sign_in.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/kept_focus.h"
#include "src/ui/kit/language_pickers.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/caption_inspector_parts.h"
#include "src/ui/shell/desktop_about.h"
#include "src/ui/shell/desktop_shortcut_offer.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <utility>

namespace vx {

QString appearanceLabel(const QString &value)
{
    // Any value other than these two, the empty one included, is labelled dark, which agrees with
    // the row _pickAppearance marks when nothing is stored.
    if (value == u"light")
        return UiText::appearanceLight();
    if (value == u"system")
        return UiText::followSystem();
    return UiText::appearanceDark();
}

namespace {

// Holds a choice's code apart from its label, since the label of the current row also carries a
// check mark.
constexpr int kCodeRole = Qt::UserRole + 1;

QString generalText()
{
    return vx::tr(u"通用");
}

// Serves as the navigation name, as the header's text and as the key rebuild compares headers
// with, so the three have to come from this one function.
QString subtitlesText()
{
    return vx::tr(u"字幕");
}

// One row of a pane: a title, an optional line under it, and at its end a chevron or a
// control. The whole row is the tap target when it has an action.
class EntryRow : public QWidget {
public:
    EntryRow(const char *key, const QString &title, const QString &subtitle, std::function<void()> onTap,
             QWidget *trailing = nullptr, bool chevron = false)
        : _onTap(std::move(onTap))
    {
        setObjectName(QString::fromLatin1(key));
        setAttribute(Qt::WA_Hover);
        // A row without an action takes no focus and shows no hand cursor; its trailing control,
        // if any, is then the thing to operate.
        if (_onTap) {
            setCursor(Qt::PointingHandCursor);
            setFocusPolicy(Qt::StrongFocus);
            // The row's highlight is square.
            setFocusShape(this, 0);
        }
        setAccessibleName(title);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 10, 16, 10);
        row->setSpacing(12);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *heading = new QLabel(title, this);
        // Plain text keeps titles from being read as markup, as QLabel would otherwise guess from
        // their content.
        heading->setTextFormat(Qt::PlainText);
        texts->addWidget(heading);
        if (!subtitle.isEmpty()) {
            auto *under = new QLabel(subtitle, this);
            under->setObjectName(QStringLiteral("vxEntrySubtitle"));
            under->setTextFormat(Qt::PlainText);
            // The colour is fixed when the row is built. A theme change reaches it because the
            // page then builds its rows anew.
            under->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().roles().onSurfaceVariant.name()));
            texts->addWidget(under);
        }
        row->addLayout(texts, 1);
        if (trailing) {
            // Controls are created without a parent and belong to the row from here on, so they
            // are deleted with it.
            trailing->setParent(this);
            row->addWidget(trailing, 0, Qt::AlignVCenter);
        }
        if (chevron) {
            auto *mark = new QLabel(QStringLiteral("\u203A"), this);
            QFont font = mark->font();
            font.setPixelSize(20);
            mark->setFont(font);
            mark->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().roles().onSurfaceVariant.name()));
            row->addWidget(mark, 0, Qt::AlignVCenter);
        }
    }

    QString subtitle() const
    {
        // Found by object name, because the label exists only when the row was given a subtitle;
        // otherwise the answer is empty.
        auto *under = findChild<QLabel *>(QStringLiteral("vxEntrySubtitle"));
        return under ? under->text() : QString();
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Qt sends the release to the widget that was pressed, even when the pointer has moved
        // away, so the check of the rectangle lets the user cancel by dragging off the row.
        if (_onTap && isEnabled() && rect().contains(event->position().toPoint()))
            _onTap();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        // Other keys go to the base class, which leaves them unaccepted, so they travel on to the
        // parents; Escape and Tab depend on this.
        if (_onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space))
            _onTap();
        else
            QWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        // Rows without an action and disabled rows show no highlight. Focus is stronger than
        // hover, with an alpha of 30 against 18 out of 255, and wins when both apply.
        if (!_onTap || !isEnabled() || (!underMouse() && !hasFocus()))
            return;
        QPainter painter(this);
        QColor hover = currentTheme().roles().onSurface;
        hover.setAlpha(hasFocus() ? 30 : 18);
        painter.fillRect(rect(), hover);
    }

private:
    std::function<void()> _onTap;
};

// The small turning arc at the end of the sign-in entry while a sign-in runs.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget *parent = nullptr) : QWidget(parent)
    {
        setObjectName(QString::fromLatin1(settings_entry::signInSpinner));
        setFixedSize(18, 18);
        setAccessibleName(vx::tr(u"正在登录…"));
        // A child of the spinner, so the timer stops when a rebuild deletes the row. Steps of 30
        // degrees every 80 ms make a full turn in 12 steps, or 960 ms.
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            _angle = (_angle + 30) % 360;
            update();
        });
        timer->start(80);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(currentTheme().roles().primary, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt measures arcs in sixteenths of a degree, counterclockwise. The negated start
        // therefore turns the arc clockwise: an angle of 30 starts at -480, and the span of 4320
        // is three quarters of a circle. The rectangle's inset leaves room for the pen inside the
        // 18-pixel widget.
        painter.drawArc(QRectF(2, 2, 14, 14), -_angle * 16, 270 * 16);
    }

private:
    int _angle = 0;
};

// A picker's list: one row per choice, the current one checked; a click, Enter or Space closes
// the picker with that row's code.
QWidget *choiceList(const std::vector<std::pair<QString, QString>> &choices, const QString &current)
{
    auto *holder = new QWidget;
    auto *layout = new QVBoxLayout(holder);
    mirrorMargins(holder, layout, QMargins(24, 0, 8, 8));
    auto *list = new QListWidget(holder);
    list->setFrameShape(QFrame::NoFrame);
    list->setObjectName(QStringLiteral("vxChoiceList"));
    // Stays -1 when the stored value matches none of the choices, and no row is then marked.
    int currentRow = -1;
    for (const auto &[code, label] : choices) {
        const bool marked = code == current;
        auto *item = new QListWidgetItem(label + (marked ? QStringLiteral("  \u2713") : QString()));
        item->setData(kCodeRole, code);
        // Gives assistive technology the state that the check mark and the colour show to the eye.
        item->setData(Qt::AccessibleDescriptionRole, marked ? QStringLiteral("checked") : QString());
        item->setSizeHint(QSize(0, 40));
        if (marked) {
            item->setForeground(currentTheme().roles().primary);
            // Read before the item is added, when the count equals the index the item is about to
            // get: with two rows already in the list, the third is row 2.
            currentRow = list->count();
        }
        list->addItem(item);
    }
    layout->addWidget(list);
    // Room for at most eight rows of 40 pixels plus 16: three choices give 136, while ten give 336
    // and leave the rest to scrolling.
    holder->setMinimumHeight(std::min<int>(int(choices.size()), 8) * 40 + 16);
    // The route closes with the stored code and not the visible text, so callers can write the
    // result straight to the settings.
    makePickerList(list, currentRow,
                   [holder](QListWidgetItem *item) { closeRoute(holder, item->data(kCodeRole).toString()); });
    return holder;
}

} // namespace

// The frame, the navigation buttons and the scroll area are made once here and survive rebuilds;
// only the entries inside the scroll area are replaced. The title and button texts are left out,
// as the closing rebuild fills them in.
SettingsPage::SettingsPage(ShellServices services, bool inDialog, QWidget *parent)
    : QWidget(parent), _services(std::move(services)), _inDialog(inDialog)
{
    setObjectName(QStringLiteral("vxSettingsPage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *bar = new QHBoxLayout;
    mirrorMargins(this, bar, QMargins(20, 8, 8, 8));
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("vxSettingsTitle"));
    QFont font = _title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::Medium);
    _title->setFont(font);
    bar->addWidget(_title, 1);
    // Outside a dialog there is no route of its own to close, so the button is not made;
    // renderNavigation tests for it before naming it.
    if (_inDialog) {
        auto *close = new QPushButton(QStringLiteral("\u2715"), this);
        close->setObjectName(QStringLiteral("vxSettingsClose"));
        _close = close;
        setButtonRole(close, "text");
        close->setFixedSize(40, 40);
        connect(close, &QPushButton::clicked, this, [this] { closeRoute(this); });
        bar->addWidget(close);
    }
    outer->addLayout(bar);

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    auto *navigation = new QWidget(this);
    _navigationColumn = navigation;
    navigation->setFixedWidth(kSettingsNavigationWidth);
    auto *navColumn = new QVBoxLayout(navigation);
    navColumn->setContentsMargins(8, 4, 8, 8);
    navColumn->setSpacing(2);
    // The first three indices are cast to SettingsPane, so the button order has to follow the
    // enum's values and the names in renderNavigation. The fourth, About, has no pane and opens a
    // dialog instead.
    for (int i = 0; i < 4; ++i) {
        auto *button = new QPushButton(navigation);
        button->setObjectName(QStringLiteral("vxSettingsNav%1").arg(i));
        button->setCursor(Qt::PointingHandCursor);
        // The pill's corners, from the style sheet below.
        setFocusShape(button, 8);
        if (i < 3)
            connect(button, &QPushButton::clicked, this, [this, i] { selectPane(SettingsPane(i)); });
        else
            connect(button, &QPushButton::clicked, this, &SettingsPage::_openAbout);
        navColumn->addWidget(button);
        _navigation.push_back(button);
    }
    navColumn->addStretch(1);
    body->addWidget(navigation);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::VLine);
    line->setForegroundRole(QPalette::Mid);
    body->addWidget(line);
    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    // Not a stop of its own: Tab goes into it, and it scrolls to what Tab reaches.
    _scroll->setFocusPolicy(Qt::NoFocus);
    // The dialog's own surface shows through, in both looks.
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _scroll->viewport()->setAutoFillBackground(false);
    body->addWidget(_scroll, 1);
    outer->addLayout(body, 1);

    // Settings and sign-in service are both optional. Their changes, like the theme's, go through
    // the delayed rebuild, because they may be raised by an entry that a rebuild deletes.
    if (_services.settings)
        connect(_services.settings, &ChangeNotifier::changed, this, &SettingsPage::scheduleRebuild);
    if (_services.auth)
        connect(_services.auth, &ChangeNotifier::changed, this, &SettingsPage::scheduleRebuild);
    connect(&currentTheme(), &ChangeNotifier::changed, this, &SettingsPage::scheduleRebuild);
    rebuild();
}

void SettingsPage::selectPane(SettingsPane pane)
{
    // Choosing the current pane again keeps its entries and scroll position. The direct rebuild
    // below is possible because a navigation button is not among the widgets it deletes.
    if (_pane == pane)
        return;
    _pane = pane;
    rebuild();
}

QWidget *SettingsPage::entry(const char *key) const
{
    const QString name = QString::fromLatin1(key);
    // Searches the entries of the current pane only, so the key of an entry in another pane gives
    // null.
    for (QWidget *shown : _shown) {
        if (shown->objectName() == name)
            return shown;
    }
    return nullptr;
}

QWidget *SettingsPage::navigationButton(int index) const
{
    // The lower bound is tested before the cast, since a negative index would become a huge
    // unsigned one.
    return index >= 0 && index < int(_navigation.size()) ? _navigation[size_t(index)] : nullptr;
}

void SettingsPage::renderNavigation()
{
    // The frame is named again on every rebuild, so a change of the UI language reaches the title
    // and the navigation as well as the entries.
    _title->setText(UiText::settings());
    if (_close) {
        _close->setToolTip(vx::tr(u"关闭"));
        _close->setAccessibleName(vx::tr(u"关闭"));
    }
    // In the order of the buttons made in the constructor; a new button needs its name at the same
    // position here.
    const QString names[] = {generalText(), subtitlesText(), UiText::account(), UiText::about()};
    for (int i = 0; i < int(_navigation.size()) && i < 4; ++i)
        _navigation[size_t(i)]->setText(names[i]);
    const ThemeRoles &t = currentTheme().roles();
    for (int i = 0; i < int(_navigation.size()); ++i) {
        // The selected look is written into each button's own style sheet, so all of them are
        // restyled on every call, the previously selected one included.
        const bool selected = i == int(_pane);
        _navigation[size_t(i)]->setStyleSheet(
            QStringLiteral("QPushButton { text-align: left; padding: 8px 12px; border: none; border-radius: 8px;"
                           " background: %1; color: %2; font-weight: %3; }"
                           " QPushButton:hover { background: %4; }")
                .arg(selected ? t.secondaryContainer.name() : QStringLiteral("transparent"),
                     selected ? t.onSecondaryContainer.name() : t.onSurface.name(),
                     selected ? QStringLiteral("600") : QStringLiteral("400"), t.surfaceContainerHighest.name()));
        _navigation[size_t(i)]->setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
        // Opened from the keyboard, the dialog stands on the pane it shows, ring and all.
        _navigation[size_t(i)]->setProperty(kFocusOnOpenProperty, selected);
    }
    // The column widens for a language whose names do not fit (they are single words or phrases
    // a button cannot wrap).
    int column = kSettingsNavigationWidth;
    const QMargins margins = _navigationColumn->layout()->contentsMargins();
    // Measured after the texts and the style are set, as the bold weight and the padding count in
    // the hint. A hint of 200 needs 200 + 8 + 8 = 216. The search starts from the standard width
    // on each call, so the column narrows again after a change to a shorter language.
    for (QPushButton *button : _navigation)
        column = std::max(column, button->sizeHint().width() + margins.left() + margins.right());
    _navigationColumn->setFixedWidth(column);
}

void SettingsPage::scheduleRebuild()
{
    // Rebuilt from the event loop: the notification may come from inside an entry's own handler,
    // which must not be deleted under it.
    if (_rebuildPending)
        return;
    // Several changes before the timer fires share one rebuild: a write that tells both settings
    // and theme listeners still builds the entries once.
    _rebuildPending = true;
    // The page is the timer's context object, so a page destroyed in the meantime is not rebuilt.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the rebuild, so a change raised while it runs can schedule another one
        // instead of being dropped.
        _rebuildPending = false;
        rebuild();
    });
}

QWidget *SettingsPage::header(const QString &text)
{
    auto *label = new QLabel(text);
    label->setObjectName(text);
    // rebuild recognises a header by this property and compares its text to choose the pane;
    // without it the label would count as an ordinary entry of the pane before it.
    label->setProperty("vxSettingsHeader", text);
    label->setContentsMargins(16, 12, 16, 4);
    QFont font = label->font();
    font.setPixelSize(12);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().roles().secondary.name()));
    return label;
}

std::vector<QWidget *> SettingsPage::buildEntries()
{
    // The order here decides the panes: an entry belongs to the last header before it. The widgets
    // have no parent yet, and rebuild either places or deletes each of them. A missing settings
    // object still gives a full list, with default values shown.
    std::vector<QWidget *> built;
    AppSettings *settings = _services.settings;
    // Handlers capture this weak pointer rather than the page itself and do nothing once the page
    // is gone.
    QPointer<SettingsPage> self = this;

    built.push_back(new EntryRow(settings_entry::uiLanguage, UiText::uiLanguage(), _uiLanguageLabel(),
                                 [self] { if (self) spawn(self->_pickUiLanguage()); }, nullptr, true));
    built.push_back(new EntryRow(settings_entry::appearance, UiText::appearance(),
                                 appearanceLabel(settings ? settings->appearance() : QString()),
                                 [self] { if (self) spawn(self->_pickAppearance()); }, nullptr, true));
    auto *tile = new DesktopShortcutTile(_services.messenger);
    tile->setObjectName(QString::fromLatin1(settings_entry::desktopShortcut));
    built.push_back(tile);

    built.push_back(header(UiText::account()));
    AuthService *auth = _services.auth;
    if (auth && auth->isSignedIn()) {
        auto *tile = new AccountTile(auth->account(), [self] { if (self) self->_openAccount(); });
        tile->setObjectName(QString::fromLatin1(settings_entry::account));
        built.push_back(tile);
    } else {
        // While a sign-in runs, the row gets an empty action and a spinner and is disabled, so it
        // cannot start a second one. The service's next change replaces it with the account tile
        // or with a usable row.
        const bool signingIn = auth && auth->loggingIn();
        auto *row = new EntryRow(settings_entry::signIn, UiText::signIn(), UiText::signInHint(),
                                 signingIn ? std::function<void()>() : [self] { if (self) spawn(self->_signIn()); },
                                 signingIn ? new Spinner : nullptr);
        row->setEnabled(!signingIn);
        built.push_back(row);
    }

    built.push_back(header(subtitlesText()));
    const QString target = settings ? settings->targetLanguage() : QString();
    built.push_back(new EntryRow(settings_entry::targetLanguage, UiText::subtitleLanguage(), languageLabel(target),
                                 [self] { if (self) spawn(self->_pickTargetLanguage()); }, nullptr, true));
    auto *modes = new inspector_parts::SelectBox(nullptr);
    modes->setObjectName(QStringLiteral("vxCaptionModeBox"));
    // The caption panel's drop-down look, not the platform's square box.
    modes->setStyleSheet(inspector_parts::selectStyleSheet(currentTheme().roles(), Qt::transparent));
    modes->setFixedHeight(32);
    const std::pair<SubtitleMode, QString> modeChoices[] = {{SubtitleMode::bilingual, UiText::modeBilingual()},
                                                            {SubtitleMode::translated, UiText::modeTranslated()},
                                                            {SubtitleMode::source, UiText::modeSource()}};
    const SubtitleMode mode = settings ? settings->subtitleMode() : SubtitleMode::bilingual;
    for (const auto &[value, label] : modeChoices) {
        // The mode's name travels as item data, and _setSubtitleMode turns it back into the mode,
        // so the translated label plays no part in what is stored.
        modes->addItem(label, subtitleModeName(value));
        if (value == mode)
            modes->setCurrentIndex(modes->count() - 1);
    }
    // Qt emits activated for the user's choices and not for setCurrentIndex, so selecting the
    // stored mode above is not taken for a change.
    connect(modes, &QComboBox::activated, this,
            [self, modes](int index) { if (self) self->_setSubtitleMode(modes->itemData(index).toString()); });
    built.push_back(new EntryRow(settings_entry::captionMode, vx::tr(u"显示方式"), {}, {}, modes));
    auto *toggle = new inspector_parts::ToggleSwitch(nullptr);
    toggle->setObjectName(QStringLiteral("vxAutoTranslateSwitch"));
    // Set before the signal is connected, so showing the stored value neither writes it back nor
    // reports it to the analytics.
    toggle->setChecked(settings ? settings->autoTranslate() : true);
    toggle->setAccessibleName(UiText::autoTranslate());
    connect(toggle, &QAbstractButton::toggled, this, [self](bool on) { if (self) self->_setAutoTranslate(on); });
    built.push_back(new EntryRow(settings_entry::autoTranslate, UiText::autoTranslate(), {}, {}, toggle));
    return built;
}

void SettingsPage::rebuild()
{
    renderNavigation();
    // The entries are made anew, the focused one among them: the focus goes to the entry made in
    // its place (or to the pane's navigation entry), so it stays inside the dialog and the keys,
    // Escape first, keep working.
    const KeptFocus kept = keepFocus(_shown);
    // Entries for all panes are built each time and those outside the current one are deleted
    // below, which keeps the division into panes in this one place.
    std::vector<QWidget *> all = buildEntries();
    // Dealt into panes by their headers: everything before the first header is General.
    int current = int(SettingsPane::general);
    auto *list = new QWidget;
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(8, 4, 8, 16);
    column->setSpacing(2);
    _shown.clear();
    for (QWidget *entry : all) {
        const QVariant headerText = entry->property("vxSettingsHeader");
        // The pane changes before the header itself is dealt, so a header stands at the top of its
        // own pane. With the account pane selected, the language, appearance and shortcut entries
        // are deleted, the account header and the entry after it are kept, and the subtitles
        // header ends the pane.
        if (headerText.isValid()) {
            if (headerText.toString() == UiText::account())
                current = int(SettingsPane::account);
            else if (headerText.toString() == subtitlesText())
                current = int(SettingsPane::subtitles);
        }
        if (current == int(_pane)) {
            column->addWidget(entry);
            _shown.push_back(entry);
        } else {
            // Deleted at once, as the entry was made moments ago and has no parent that would do
            // it.
            delete entry;
        }
    }
    column->addStretch(1);
    // Setting a new widget makes the scroll area destroy the one it holds, so the old list is
    // taken out first and lives until the focus has moved.
    QWidget *old = _scroll->takeWidget();
    _scroll->setWidget(list);
    // The scroll area fills its widget's background, which makes the widget count as opaque: the
    // route's dimming and the dialog's surface then leave its area out, and whatever lies beneath
    // the dialog shows through at full strength. The dialog's surface is meant to show here.
    list->setAutoFillBackground(false);
    // An entry that went (signed in, the sign-in row became the account tile) leaves the focus
    // with the pane's own navigation entry.
    if (!restoreFocus(kept, _shown) && kept.kept())
        giveFocus(navigationButton(int(_pane)), kept.ring);
    // Only once the focus has left it, so it does not wander through the dialog on the way.
    retire(old);
}

QString SettingsPage::_uiLanguageLabel() const
{
    const QString locale = currentUiLocale();
    // The locale's code stands in when it matches no listed language, so the label is not left
    // blank.
    QString name = locale;
    for (const UiLanguage &language : uiLanguages()) {
        if (QStringView(language.code) == locale)
            name = QString::fromUtf16(language.nativeName);
    }
    const QString stored = _services.settings ? _services.settings->uiLanguage() : QString();
    // An empty setting means the system's language is followed, and the label then also names the
    // one in effect: with English active it reads as the follow-system text, a middle dot and
    // "English".
    if (stored.isEmpty())
        return UiText::followSystem() + QStringLiteral(" \u00B7 ") + name;
    return name;
}

QCoro::Task<void> SettingsPage::_pickUiLanguage()
{
    QPointer<SettingsPage> self = this;
    Navigator *navigator = Navigator::of(this);
    if (!navigator || !_services.settings)
        co_return;
    // The empty code stands for following the system. It is a real choice and is told apart from a
    // closed sheet by whether there is a result, not by whether the text is empty.
    std::vector<std::pair<QString, QString>> choices{{QString(), UiText::followSystem()}};
    for (const UiLanguage &language : uiLanguages())
        choices.emplace_back(QString::fromUtf16(language.code), QString::fromUtf16(language.nativeName));
    auto picking = showAdaptiveSheet(*navigator, choiceList(choices, _services.settings->uiLanguage()),
                                     UiText::uiLanguage());
    const RouteResult chosen = co_await std::move(picking);
    // The page may have been destroyed while the sheet was open, so the weak pointer is tested
    // before the settings are reached through a member.
    if (!self || !chosen)
        co_return;
    _services.settings->setUiLanguage(chosen->toString());
}

QCoro::Task<void> SettingsPage::_pickAppearance()
{
    QPointer<SettingsPage> self = this;
    Navigator *navigator = Navigator::of(this);
    if (!navigator || !_services.settings)
        co_return;
    const QString stored = _services.settings->appearance();
    const std::vector<std::pair<QString, QString>> choices{{QStringLiteral("dark"), UiText::appearanceDark()},
                                                           {QStringLiteral("light"), UiText::appearanceLight()},
                                                           {QStringLiteral("system"), UiText::followSystem()}};
    // With nothing stored, the dark row is marked, the same default the entry's label shows.
    auto picking = showAdaptiveSheet(*navigator, choiceList(choices, stored.isEmpty() ? QStringLiteral("dark") : stored),
                                     UiText::appearance());
    const RouteResult chosen = co_await std::move(picking);
    if (!self || !chosen)
        co_return;
    _services.settings->setAppearance(chosen->toString());
}

QCoro::Task<void> SettingsPage::_pickTargetLanguage()
{
    QPointer<SettingsPage> self = this;
    Navigator *navigator = Navigator::of(this);
    if (!navigator || !_services.settings)
        co_return;
    const QString current = _services.settings->targetLanguage();
    auto picking = pickLanguage(*navigator, current, UiText::subtitleLanguage());
    const std::optional<QString> chosen = co_await std::move(picking);
    // Choosing the language already in use counts as no change: it is neither reported nor
    // written.
    if (!self || !chosen || *chosen == current)
        co_return;
    if (_services.analytics) {
        ControlReport report;
        report.action = QStringLiteral("language_change");
        report.option = QStringLiteral("target");
        _services.analytics->control(report);
    }
    _services.settings->setTargetLanguage(*chosen);
}

void SettingsPage::_setAutoTranslate(bool value)
{
    // Without this test, a toggle to the value already stored would be reported as a user's
    // change.
    if (!_services.settings || _services.settings->autoTranslate() == value)
        return;
    if (_services.analytics) {
        ControlReport report;
        report.action = value ? QStringLiteral("auto_translate_on") : QStringLiteral("auto_translate_off");
        _services.analytics->control(report);
    }
    _services.settings->setAutoTranslate(value);
}

void SettingsPage::_setSubtitleMode(const QString &name)
{
    if (!_services.settings)
        return;
    // No choice writes the current mode again, which still tells every listener.
    const SubtitleMode mode = subtitleModeFromName(name).value_or(_services.settings->subtitleMode());
    _services.settings->setSubtitleMode(mode);
}

QCoro::Task<void> SettingsPage::_signIn()
{
    QPointer<SettingsPage> self = this;
    if (!_services.auth)
        co_return;
    auto signingIn = signIn(this, *_services.auth);
    const LoginOutcome outcome = co_await std::move(signingIn);
    // The sign-in can take a while. If the page has been closed or hidden by then, its outcome is
    // not announced over whatever the user is looking at now.
    if (!self || !self->isVisible())
        co_return;
    // Just these two outcomes bring a notice; any other ends quietly, and a successful sign-in
    // shows itself when the service's change rebuilds the entries.
    if (outcome == LoginOutcome::invalid || outcome == LoginOutcome::failed) {
        if (Navigator *navigator = Navigator::of(this))
            navigator->showNotice(UiText::signInFailed());
    }
}

void SettingsPage::_openAccount()
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator || !_services.auth)
        return;
    // Copied to a local so that the sink captures the analytics and not the page, which may be
    // closed while the account screen still reports events. Without analytics the sink stays
    // empty.
    Analytics *analytics = _services.analytics;
    AccountEventSink track;
    if (analytics)
        track = [analytics](const QString &name, const MetricProps &props) { analytics->track(name, props); };
    // The account screen is a page of the navigator, which lies under every dialog: the settings
    // dialog steps aside so the screen is what the user sees.
    if (_inDialog)
        closeRoute(this);
    openAccountPage(navigator, *_services.auth, std::move(track));
}

void SettingsPage::_openAbout()
{
    // The selected pane stays as it is underneath.
    spawn(showDesktopAbout(this, _services));
}

ModalRoute *openDesktopSettings(QWidget *context, ShellServices services)
{
    // A null context, or one outside a navigator, gives null, which callers have to test; the page
    // is not created in that case.
    Navigator *navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator)
        return nullptr;
    return openDesktopPage(*navigator, new SettingsPage(std::move(services), true));
}

QCoro::Task<void> showDesktopSettings(QWidget *context, ShellServices services)
{
    ModalRoute *route = openDesktopSettings(context, std::move(services));
    // With no navigator there is nothing to wait for, and the task completes at once.
    if (!route)
        co_return;
    // The future is copied out of the route before the wait, so the route pointer is not used
    // again after the dialog has closed.
    const CompleterFuture<RouteResult> result = route->result();
    co_await CompleterFuture<RouteResult>(result);
}

} // namespace vx
