/*
 * Holds the runs in insertion order and funnels their changes into one pass, sync(), which tells
 * attached screens the state, reports finished runs while in the background and keeps the host's
 * progress display current. Preparer notifications, adding, removing and lifecycle changes all
 * lead there. remove() is the common way out, for replacement, route conflicts and pruning alike,
 * and it disposes the preparer. A run counts as idle when no screen is attached and its preparer
 * has no start in progress; prune() limits how many of these stay.
 */
#include "src/translate/whole_video_runs.h"

#include "src/i18n/ui_text.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>

namespace vx {

// An absent source language and an empty one give the same key: kind "k", media "m1", target "de"
// and no source make "k|m1|de|".
QString wholeVideoKey(const QString &kind, const QString &mediaId, const std::optional<QString> &srcLang,
                      const QString &tgtLang)
{
    return QStringList{kind, mediaId, tgtLang, srcLang.value_or(QString())}.join(QLatin1Char('|'));
}

WholeVideoRun::WholeVideoRun(QString key, std::shared_ptr<WholeVideoPreparer> preparer, QString title,
                             QString localPath, QString routeGroup, QString routeMaterial)
    : key(std::move(key))
    , preparer(std::move(preparer))
    , title(std::move(title))
    , localPath(std::move(localPath))
    , routeGroup(std::move(routeGroup))
    , routeMaterial(std::move(routeMaterial))
{}

WholeVideoRuns::WholeVideoRuns(WholeVideoBackgroundHost &host, QObject *parent) : QObject(parent), _host(host)
{}

// Ends the listening only: no preparer is disposed and no screen is told.
WholeVideoRuns::~WholeVideoRuns()
{
    for (const WholeVideoRunPtr &run : _runs)
        QObject::disconnect(run->_listening);
}

std::vector<WholeVideoRunPtr> WholeVideoRuns::runs() const
{
    return _runs;
}

std::vector<WholeVideoRunPtr>::iterator WholeVideoRuns::find(const QString &key)
{
    return std::find_if(_runs.begin(), _runs.end(), [&](const WholeVideoRunPtr &run) { return run->key == key; });
}

WholeVideoRunPtr WholeVideoRuns::operator[](const QString &key) const
{
    const auto it
        = std::find_if(_runs.begin(), _runs.end(), [&](const WholeVideoRunPtr &run) { return run->key == key; });
    return it == _runs.end() ? nullptr : *it;
}

WholeVideoRunPtr WholeVideoRuns::add(WholeVideoRunPtr run)
{
    // Must come before the insertion, as it removes by key and would otherwise take out the new
    // run.
    remove(run->key);
    _runs.push_back(run);
    run->_listening = connect(run->preparer.get(), &ChangeNotifier::changed, this, [this] { sync(); });
    _host.requestNotifications();
    // A run added before its start and without a screen counts as idle here too. It is last in the
    // list and pruning takes the oldest first, so it is kept.
    prune();
    sync();
    return run;
}

void WholeVideoRuns::remove(const QString &key)
{
    const auto it = find(key);
    if (it == _runs.end())
        return;
    // This strong reference keeps the run alive past the erase, and with it `key`, which may refer
    // to the run's own field.
    const WholeVideoRunPtr run = *it;
    _runs.erase(it);
    QObject::disconnect(run->_listening);
    // The run is already out of the list and its attachments are emptied before any callback, so a
    // screen that calls detach() from here finds nothing and is not told twice.
    const std::vector<WholeVideoRun::Attachment> attachments = std::exchange(run->_attachments, {});
    for (const WholeVideoRun::Attachment &attachment : attachments) {
        if (attachment.onRunning)
            attachment.onRunning(false);
        if (attachment.onRemoved)
            attachment.onRemoved();
    }
    run->preparer->dispose();
    sync();
}

WholeVideoRunPtr WholeVideoRuns::attach(const QString &key, const void *screen, std::function<void(bool)> onRunning,
                                        std::function<void()> onRemoved, QString tab)
{
    const auto it = find(key);
    if (it == _runs.end())
        return nullptr;
    const WholeVideoRunPtr run = *it;
    WholeVideoRun::Attachment attachment{screen, std::move(onRunning), std::move(onRemoved), std::move(tab)};
    auto &list = run->_attachments;
    const auto same = std::find_if(list.begin(), list.end(), [&](const auto &a) { return a.screen == screen; });
    // A replaced attachment is dropped without a call to its old callbacks, and it keeps its place
    // in the order.
    if (same != list.end())
        *same = attachment;
    else
        list.push_back(attachment);
    // The screen learns the state at once instead of waiting for the next change.
    if (attachment.onRunning)
        attachment.onRunning(run->preparer->state() == WholeVideoState::running);
    return run;
}

void WholeVideoRuns::detach(const QString &key, const void *screen)
{
    const auto it = find(key);
    if (it == _runs.end())
        return;
    auto &list = (*it)->_attachments;
    const auto same = std::find_if(list.begin(), list.end(), [&](const auto &a) { return a.screen == screen; });
    if (same == list.end())
        return;
    // Copied first because the erase destroys the element; onRemoved is not called, since the run
    // itself stays registered.
    const WholeVideoRun::Attachment removed = *same;
    list.erase(same);
    if (removed.onRunning)
        removed.onRunning(false);
    prune();
}

void WholeVideoRuns::stopConflictingRoute(const QString &group, const QString &material)
{
    // Walks a copy because remove() erases from _runs.
    for (const WholeVideoRunPtr &run : std::vector<WholeVideoRunPtr>(_runs)) {
        if (run->routeGroup == group && run->routeMaterial != material)
            remove(run->key);
    }
}

void WholeVideoRuns::didChangeAppLifecycleState(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        _foreground = true;
        break;
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended:
        if (!_foreground)
            return;
        _foreground = false;
        break;
    // Losing focus alone does not count as background, so _foreground keeps its value.
    case Qt::ApplicationInactive:
        break;
    }
    sync();
}

void WholeVideoRuns::sync()
{
    int idle = 0;
    std::vector<WholeVideoRunPtr> working;
    // A callback may add or remove runs: walk a copy.
    for (const WholeVideoRunPtr &run : std::vector<WholeVideoRunPtr>(_runs)) {
        const WholeVideoPreparer &preparer = *run->preparer;
        const WholeVideoState state = preparer.state();
        for (const WholeVideoRun::Attachment &attachment : std::vector<WholeVideoRun::Attachment>(run->_attachments))
            if (attachment.onRunning)
                attachment.onRunning(state == WholeVideoState::running);
        if (!preparer.running() && run->_attachments.empty())
            ++idle;
        if (preparer.running())
            working.push_back(run);
        // Needs a running state seen by an earlier pass, so a run that had already finished when
        // added is not reported, and storing the state below keeps a finish from being reported
        // twice.
        if (!_foreground && run->_lastState == WholeVideoState::running
            && (state == WholeVideoState::done || state == WholeVideoState::stopped)) {
            const QString text = state == WholeVideoState::done ? UiText::wholeVideoDoneText(preparer)
                                                                : UiText::wholeVideoStopNotice(preparer);
            _host.result(UiText::wholeVideo(), text, run->title);
        }
        run->_lastState = state;
    }

    // The flag keeps a burst of notifications from queuing more than one prune.
    if (idle > kWholeVideoIdleRunsKept && !_pruneScheduled) {
        _pruneScheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { prune(); }, Qt::QueuedConnection);
    }

    if (!working.empty()) {
        // The most recently added working run stands for all; with three working, the notice gets
        // 2 as the number of others.
        const WholeVideoRunPtr &last = working.back();
        const WholeVideoPreparer &preparer = *last->preparer;
        const QString notice = UiText::wholeVideoNotice(preparer, int64_t(working.size()) - 1);
        // Rounded down, so 0.999 shows as 99 and 100 appears only at a full fraction.
        const auto percent = int64_t(std::floor(preparer.fraction() * 100.0));
        const QString text = QStringList{last->title, notice, QString::number(percent),
                                         preparer.pausing() ? QStringLiteral("true") : QStringLiteral("false")}
                                 .join(QLatin1Char('|'));
        // The joined text serves as a fingerprint: the host is called only when the title, notice,
        // percentage or pausing flag has changed.
        if (text != _lastProgress) {
            _lastProgress = text;
            const bool wasShown = _progressShown;
            _progressShown = true;
            const std::optional<QString> action
                = preparer.pausing() ? std::nullopt : std::optional<QString>(UiText::pauseShort());
            const bool shown = _host.progress(UiText::wholeVideo(), action, percent, notice, last->title);
            // A refusal clears the flag only if nothing was shown before; otherwise it stays set,
            // so that stop() still reaches the host once no run works.
            if (!shown && !wasShown)
                _progressShown = false;
        }
    } else if (_progressShown) {
        _progressShown = false;
        _lastProgress.reset();
        _host.stop();
    }
}

void WholeVideoRuns::prune()
{
    _pruneScheduled = false;
    // Keys are gathered first because remove() changes _runs. With ten idle runs and eight kept,
    // the loop removes indexes 0 and 1, the two oldest, and ends at 10 - 2 = 8.
    std::vector<QString> idle;
    for (const WholeVideoRunPtr &run : _runs)
        if (run->_attachments.empty() && !run->preparer->running())
            idle.push_back(run->key);
    for (size_t i = 0; idle.size() - i > size_t(kWholeVideoIdleRunsKept); ++i)
        remove(idle[i]);
}

} // namespace vx
