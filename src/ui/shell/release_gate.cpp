/*
 * Swaps the desktop shell for a blocking page while the release service reports a required update,
 * and otherwise works through dialogs one at a time. A change of the service, or the first turn of
 * the event loop, enters _onRelease, which sets the visible page and then either clears the routes
 * above the gate or spawns _prompt. _prompt keeps passes from overlapping, and _promptPass awaits
 * the update dialog before the announcements. The manual check reuses that update dialog, and the
 * dialog and the blocking page both reach the browser through startUpdate. Widgets are held by
 * QPointer across awaits, since they can be destroyed while a dialog is open.
 */
#include "src/ui/shell/release_gate.h"

#include "base/after_queued.h"
#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/release/release_service.h"
#include "src/store/preferences_store.h"
#include "src/telemetry/analytics.h"
#include "src/telemetry/telemetry_context.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace vx {

namespace {

constexpr int kForcedPageWidth = 420;
constexpr int kBrandMarkSize = 64;
constexpr int kUpdateButtonHeight = 52;

// Times come from the injected clock when there is one, so the prompt schedule can run on a clock
// other than the system's.
int64_t localNowMs(const ShellServices &services)
{
    return (services.clock ? *services.clock : systemClock()).nowMs();
}

// An opener supplied in the services takes precedence over the shared openExternal function.
void open(const ShellServices &services, const QString &url)
{
    if (services.openExternal)
        services.openExternal(url);
    else
        openExternal(url);
}

void track(const ShellServices &services, const QString &name, const MetricProps &props)
{
    if (services.analytics)
        services.analytics->track(name, props);
}

void replaceNotice(QWidget *context, const QString &text)
{
    // A null context, or one outside a navigator, shows nothing. The notice on screen is hidden
    // first, so the answer to a repeated check takes its place.
    if (Navigator *navigator = context ? Navigator::of(context) : nullptr) {
        navigator->hideNotice();
        navigator->showNotice(text);
    }
}

// The note for the UI language, else English, else the first; empty without notes.
QString releaseNote(const LanguageTexts &notes)
{
    if (notes.empty())
        return {};
    const QString ui = currentUiLocale();
    // Tags are compared whole, ignoring case. For the UI locale "zh-TW" the search tries "zh-TW",
    // then "zh", then "en"; a note tagged "zh-CN" matches none of these and can only be returned
    // by being first in the list.
    for (const QString &want : {ui, ui.section(QLatin1Char('-'), 0, 0), QStringLiteral("en")}) {
        for (const auto &[tag, text] : notes) {
            if (tag.compare(want, Qt::CaseInsensitive) == 0)
                return text;
        }
    }
    return notes.front().second;
}

} // namespace

QString updateTargetVersion(const ReleaseService &releases)
{
    // The minimum version counts only together with the upgrade flag and when it is not empty;
    // otherwise the latest platform release is named, even if a minimum is known.
    if (releases.upgradeFlag() && releases.minimumVersion() && !releases.minimumVersion()->isEmpty())
        return *releases.minimumVersion();
    if (const auto &platform = releases.release().platformRelease)
        return platform->latest;
    return {};
}

void startUpdate(const ShellServices &services, bool required, const std::optional<QString> &failureCode)
{
    const QString target = services.releases ? updateTargetVersion(*services.releases) : QString();
    MetricProps props{{QStringLiteral("targetVersion"), target}, {QStringLiteral("required"), required}};
    // The two extra properties are sent only for an update started from a failure, so their
    // absence marks an ordinary click.
    if (failureCode) {
        props.append({QStringLiteral("trigger"), QStringLiteral("failure")});
        props.append({QStringLiteral("code"), *failureCode});
    }
    track(services, QStringLiteral("update_notice_download_click"), props);
    // A missing service, a missing platform release and an empty release address all leave this
    // empty, and the site address then takes its place.
    QString address;
    if (services.releases && services.releases->release().platformRelease)
        address = services.releases->release().platformRelease->url;
    if (address.isEmpty())
        address = services.site.toString();
    open(services, downloadPageWithSource(address, services.site));
}

QCoro::Task<void> showOptionalUpdate(QWidget *context, ShellServices services)
{
    // The context widget may be destroyed while the dialog is open, so it is held weakly; the
    // services were taken by value and live in the coroutine's own frame.
    QPointer<QWidget> view = context;
    const QString target = services.releases ? updateTargetVersion(*services.releases) : QString();
    track(services, QStringLiteral("update_notice_shown"),
          {{QStringLiteral("targetVersion"), target}, {QStringLiteral("required"), false}});
    const QString note = services.releases ? releaseNote(services.releases->release().notes) : QString();
    std::vector<std::pair<AppDialogAction, RouteResult>> actions{{{UiText::later(), {}, false}, QVariant(false)},
                                                                 {{UiText::updateNow(), {}, true}, QVariant(true)}};
    auto dialog = showChoiceDialog(view, UiText::newVersion(target), note, std::move(actions));
    const RouteResult result = co_await std::move(dialog);
    // Closing the dialog without a choice gives no result and counts like "later": both fall
    // through to the ignored event. Accepting after the context has gone opens nothing and is not
    // reported as ignored.
    if (result && result->toBool()) {
        if (view)
            startUpdate(services, false);
        co_return;
    }
    track(services, QStringLiteral("update_notice_ignored"), {{QStringLiteral("targetVersion"), target}});
}

QCoro::Task<void> checkForUpdate(QWidget *context, ShellServices services)
{
    QPointer<QWidget> view = context;
    ReleaseService *releases = services.releases;
    if (!releases)
        co_return;
    // The manual mark covers just the refresh. It is taken off on the throwing path and again
    // before the check of the view, so neither a failure nor a closed window leaves it set.
    releases->setManualCheck(true);
    bool fresh = false;
    try {
        fresh = co_await releases->refresh(std::chrono::milliseconds(0));
    } catch (...) {
        releases->setManualCheck(false);
        throw;
    }
    releases->setManualCheck(false);
    if (!view)
        co_return;
    // Without a fresh answer the need is not consulted, because it would rest on older data and
    // could report "up to date" after a failed check.
    if (!fresh) {
        replaceNotice(view, UiText::updateCheckFailed());
        co_return;
    }
    switch (releases->need()) {
    case UpdateNeed::none:
        replaceNotice(view, UiText::upToDate());
        break;
    case UpdateNeed::optional: {
        auto dialog = showOptionalUpdate(view, services);
        co_await std::move(dialog);
        break;
    }
    case UpdateNeed::required:
        break; // the gate shows the forced page
    }
}

// ---------------------------------------------------------------- forced page

ForcedUpdatePage::ForcedUpdatePage(ShellServices services, QWidget *parent)
    : QWidget(parent)
    , _services(std::move(services))
{
    setObjectName(QStringLiteral("forced-update"));
    auto *column = new QWidget;
    column->setMaximumWidth(kForcedPageWidth);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *layout = new QVBoxLayout(column);
    layout->setSpacing(16);
    layout->addWidget(new BrandMark(kBrandMarkSize), 0, Qt::AlignHCenter);
    _heading = new QLabel;
    _heading->setAlignment(Qt::AlignCenter);
    _heading->setWordWrap(true);
    QFont headingFont = _heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
    headingFont.setBold(true);
    _heading->setFont(headingFont);
    _detail = new QLabel;
    _detail->setAlignment(Qt::AlignCenter);
    _detail->setWordWrap(true);
    _update = new QPushButton;
    _update->setObjectName(QStringLiteral("forced-update-button"));
    _update->setMinimumHeight(kUpdateButtonHeight);
    setButtonRole(_update, "filled");
    layout->addWidget(_heading);
    layout->addWidget(_detail);
    layout->addSpacing(8);
    layout->addWidget(_update);
    connect(_update, &QPushButton::clicked, this, [this] { startUpdate(_services, true); });

    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(column, 1);
    row->addStretch();
    auto *outer = new QVBoxLayout(this);
    outer->addStretch();
    outer->addLayout(row);
    outer->addStretch();
    // The labels and the button get their texts here, so this has to come after all three have
    // been created.
    refresh();
}

QString ForcedUpdatePage::detailText() const
{
    const QString target = _services.releases ? updateTargetVersion(*_services.releases) : QString();
    return UiText::updateRequiredDetail(_services.appVersion, target);
}

void ForcedUpdatePage::refresh()
{
    _heading->setText(UiText::updateRequired());
    _detail->setText(detailText());
    _update->setText(UiText::updateNow());
}

// ---------------------------------------------------------------- gate

ReleaseGate::ReleaseGate(ShellServices services, QWidget *child, QWidget *parent)
    : QWidget(parent)
    , _services(std::move(services))
    , _child(child)
    , _forced(new ForcedUpdatePage(_services))
{
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    // The child may be null, in which case the forced page is the stack's only widget. The layout
    // makes the widgets added to it children of the gate, which then owns them.
    if (_child)
        _stack->addWidget(_child);
    _stack->addWidget(_forced);

    QPointer<ReleaseGate> self(this);
    if (_services.observeForeground) {
        // The callback holds the gate weakly and does nothing once it is gone. Coming back
        // refreshes with the service's default age limit, unlike the zero passed at the start, and
        // each service is optional on its own.
        _stopObserving = _services.observeForeground([self](bool foreground) {
            if (!self)
                return;
            if (foreground) {
                if (self->_services.releases)
                    spawn(self->_services.releases->refresh());
                if (self->_services.analytics)
                    self->_services.analytics->foregrounded();
            } else if (self->_services.analytics) {
                spawn(self->_services.analytics->backgrounded());
            }
        });
    }
    if (_services.releases) {
        connect(_services.releases, &ChangeNotifier::changed, this, &ReleaseGate::_onRelease);
        // Asked once what the start queued before it (the launch file's opening) has run: the
        // first request brings up the network and TLS stack.
        QPointer<ReleaseService> releases = _services.releases;
        afterQueuedWork(this, [releases] {
            if (releases)
                spawn(releases->refresh(std::chrono::milliseconds(0)));
        });
    }
    // Chooses the page at once from what the service already knows, so a version known to be
    // refused does not show the shell first.
    _rebuild();
    // After the first frame, so the dialogs open over a laid-out window.
    QTimer::singleShot(0, this, &ReleaseGate::_onRelease);
}

ReleaseGate::~ReleaseGate()
{
    // Empty when the services offered no foreground observer.
    if (_stopObserving)
        _stopObserving();
}

bool ReleaseGate::showsForcedPage() const
{
    return _stack->currentWidget() == _forced;
}

void ReleaseGate::_rebuild()
{
    const bool required = _services.releases && _services.releases->need() == UpdateNeed::required;
    // The target version can change while the page exists, so its texts are rewritten before it is
    // brought to the front.
    if (required)
        _forced->refresh();
    // Without a child the forced page stays current even when no update is required, since the
    // stack has nothing else to show.
    _stack->setCurrentWidget(required || !_child ? static_cast<QWidget *>(_forced) : _child);
}

void ReleaseGate::_onRelease()
{
    _rebuild();
    if (!_services.releases)
        return;
    // Each change of the service comes through here, so _prompt is spawned often; its own guard
    // turns overlapping calls into one later pass.
    if (_services.releases->need() != UpdateNeed::required) {
        spawn(_prompt());
        return;
    }
    // The flag is not reset, so further changes while the version is refused do not report the
    // page again.
    if (_forcedTracked)
        return;
    _closeRoutesAbove();
    _forcedTracked = true;
    track(_services, QStringLiteral("update_notice_shown"),
          {{QStringLiteral("targetVersion"), updateTargetVersion(*_services.releases)},
           {QStringLiteral("required"), true}});
}

void ReleaseGate::_closeRoutesAbove()
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator)
        return;
    // Modal routes and pages both lie over the gate and would cover the forced page. The dialogs
    // are closed first, then pages are popped until the navigator has none left to give up.
    for (ModalRoute *route : navigator->modalRoutes())
        route->close();
    while (navigator->pop()) {
    }
}

QCoro::Task<void> ReleaseGate::_prompt()
{
    // A call during a running pass leaves a mark instead of opening a second dialog over the
    // first. Three changes during one dialog set the same flag and lead to one more pass, not
    // three.
    if (_prompting) {
        _rerun = true;
        co_return;
    }
    QPointer<ReleaseGate> self(this);
    std::exception_ptr failure;
    for (;;) {
        self->_prompting = true;
        try {
            auto pass = self->_promptPass();
            co_await std::move(pass);
        } catch (...) {
            // The exception is kept rather than let through, so that _prompting is cleared before
            // it is thrown again; otherwise later calls would only set _rerun and no prompt would
            // open.
            failure = std::current_exception();
        }
        // The gate may have been destroyed during the pass, and its flags went with it.
        if (!self)
            break;
        self->_prompting = false;
        if (failure || !self->_rerun)
            break;
        self->_rerun = false;
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ReleaseGate::_promptPass()
{
    QPointer<ReleaseGate> self(this);
    ReleaseService *releases = _services.releases;
    const ShellServices services = _services;
    // Read once, so the update schedule and the announcements are judged against the same moment
    // however long the dialog stays open.
    const int64_t now = localNowMs(services);
    if (releases->optionalPromptDueAt(now)) {
        // Recorded before the dialog opens, so the prompt counts as made even if the gate is gone
        // when the dialog closes.
        releases->markOptionalPrompted(now);
        auto dialog = showOptionalUpdate(this, services);
        co_await std::move(dialog);
    }
    if (!self)
        co_return;
    const std::vector<Announcement> due = releases->due(now);
    for (const Announcement &announcement : due) {
        // Checked before each announcement, because the previous dialog's await may have ended
        // with the gate destroyed or with this version newly refused.
        if (!self || releases->need() == UpdateNeed::required)
            break;
        // An announcement can still be due on the next pass, and passes follow each change of the
        // service; this set limits it to one showing per gate.
        if (self->_shownThisRun.contains(announcement.id))
            continue;
        self->_shownThisRun.insert(announcement.id);
        // Only once-only announcements are remembered in the preferences, and before the dialog
        // opens; others can return with a later gate. A QSet has no fixed order, so the list is
        // sorted and the same ids are stored the same way.
        if (announcement.onceOnly && services.preferences) {
            QSet<QString> seen = releases->seenAnnouncements();
            seen.insert(announcement.id);
            QStringList list(seen.begin(), seen.end());
            list.sort();
            services.preferences->setStringList(QString::fromLatin1(releasekeys::kSeenAnnouncements), list);
        }
        track(services, QStringLiteral("app_announcement"),
              {{QStringLiteral("id"), announcement.id}, {QStringLiteral("action"), QStringLiteral("shown")}});
        std::vector<std::pair<AppDialogAction, RouteResult>> actions{{{UiText::gotIt(), {}, false}, QVariant(false)}};
        if (announcement.actionUrl)
            actions.push_back({{UiText::view(), {}, true}, QVariant(true)});
        auto dialog = showChoiceDialog(self.data(), std::nullopt, announcement.textFor(currentUiLocale()),
                                       std::move(actions));
        const RouteResult result = co_await std::move(dialog);
        // Closing the dialog without a button gives no result and is reported as "dismiss", like
        // the "got it" button.
        const bool clicked = result && result->toBool();
        track(services, QStringLiteral("app_announcement"),
              {{QStringLiteral("id"), announcement.id},
               {QStringLiteral("action"), clicked ? QStringLiteral("click") : QStringLiteral("dismiss")}});
        if (clicked && announcement.actionUrl)
            open(services, *announcement.actionUrl);
    }
}

} // namespace vx
