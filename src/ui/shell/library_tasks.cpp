/*
 * Turns whole-video translation runs into a column of cards with a title, a progress bar, a status
 * line and at times a pause or resume button. Each rebuild copies a preparer's state into a
 * TaskFacts, and the button, text and bar are worked out from that copy alone, so one card's parts
 * agree with each other. A card does not follow its run: it shows the moment it was built, and a
 * press calls back to the owner so that it can rebuild. The list passed in must hold no null run
 * or preparer, which listedRuns ensures.
 */
#include "src/ui/shell/library_tasks.h"

#include "protocol/window_grid.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"
#include "src/ui/shell/shell_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vx {

namespace {

// A thin bar in the accent colour over a faint track.
class TaskBar : public QWidget {
public:
    // The value is clamped here once, so painting can multiply it by the width without drawing
    // past the track.
    TaskBar(double value, QWidget *parent) : QWidget(parent), _value(std::clamp(value, 0.0, 1.0))
    {
        setFixedHeight(4);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Read at each paint, so a repaint after a theme change picks up the new colours.
        const ThemeRoles &t = currentTheme().roles();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(t.outlineVariant);
        // Radius 2 is half the fixed height of 4, which makes the ends round. The filled part is
        // painted over this track: at value 0.25 and width 200 it covers 50 pixels.
        painter.drawRoundedRect(rect(), 2, 2);
        painter.setBrush(t.primary);
        // Fills from where reading starts, as a progress bar does.
        painter.drawRoundedRect(visualRect(this, QRectF(rect()), QRectF(0, 0, width() * _value, height())), 2, 2);
    }

private:
    double _value;
};

} // namespace

TaskFacts taskFactsOf(const WholeVideoPreparer &preparer)
{
    TaskFacts facts;
    facts.state = preparer.state();
    facts.pausing = preparer.pausing();
    facts.prepared = preparer.prepared();
    facts.windows = windowCountForDuration(preparer.duration());
    facts.gaps = preparer.gaps();
    // Rounding down keeps 100 for a fraction that has reached 1: 0.999 gives 99.
    facts.percent = int64_t(std::floor(std::clamp(preparer.fraction(), 0.0, 1.0) * 100.0));
    facts.audioEnd = preparer.audioEnd();
    return facts;
}

// A running preparer that is already pausing gets no button, since the pause has been asked for
// and has not yet taken effect. Stopped and done runs get none either.
TaskButton taskButtonFor(const TaskFacts &facts)
{
    if (facts.state == WholeVideoState::running)
        return facts.pausing ? TaskButton::none : TaskButton::pause;
    if (facts.state == WholeVideoState::paused)
        return TaskButton::resume;
    return TaskButton::none;
}

QString taskStatusText(const TaskFacts &facts)
{
    switch (facts.state) {
    case WholeVideoState::done:
        // An early end of the audio is told before any gaps, so a run with both shows only where
        // the audio ended. The position is cut to whole seconds and never negative: 754.9 becomes
        // 754.
        if (facts.audioEnd) {
            const auto whole = std::chrono::seconds(int64_t(std::max(0.0, std::floor(*facts.audioEnd))));
            return vx::tr(u"已翻译到 {0}，之后读不出这个文件的音频，可能没下载完整或已损坏",
                          {formatDuration(whole)});
        }
        if (facts.gaps == 0)
            return vx::tr(u"整片字幕已翻译完成");
        return vx::tr(u"整片字幕已翻译完成，{0} 段没有翻出", {facts.gaps});
    case WholeVideoState::stopped:
        return vx::tr(u"提前翻译已停止");
    case WholeVideoState::paused:
        // A paused run must say so: its progress line alone reads like one still working.
        if (!facts.pausing)
            return vx::tr(u"提前翻译已暂停 {0}%", {facts.percent});
        // Paused while still pausing leaves the switch and shares the pausing line below with a
        // running preparer.
        break;
    case WholeVideoState::running:
        break;
    }
    if (facts.pausing)
        return vx::tr(u"整片 {0}% · 做完这一段后暂停", {facts.percent});
    return vx::tr(u"整片 {0}% · 已完成 {1}/{2} 段", {facts.percent, facts.prepared, facts.windows});
}

double taskProgress(const TaskFacts &facts)
{
    // No windows means no progress, which also keeps the division from having a zero divisor. With
    // 3 of 12 windows prepared the result is 0.25; this is a separate measure from the percent in
    // the status text.
    if (facts.windows <= 0)
        return 0;
    return std::clamp(double(facts.prepared) / double(facts.windows), 0.0, 1.0);
}

std::vector<WholeVideoRunPtr> listedRuns(const WholeVideoRuns *runs)
{
    std::vector<WholeVideoRunPtr> listed;
    if (!runs)
        return listed;
    for (const WholeVideoRunPtr &run : runs->runs()) {
        // Cards and runningCount dereference the preparer without a check, so entries lacking one
        // are dropped here, along with runs that have no local path.
        if (run && run->preparer && !run->localPath.isEmpty())
            listed.push_back(run);
    }
    return listed;
}

int runningCount(const std::vector<WholeVideoRunPtr> &runs)
{
    // A run that is pausing still counts while its state is running.
    return int(std::count_if(runs.begin(), runs.end(),
                             [](const WholeVideoRunPtr &run) { return run->preparer->state() == WholeVideoState::running; }));
}

_TasksSection::_TasksSection(int margin, std::function<void()> changed, QWidget *parent)
    : QWidget(parent), _margin(margin), _changed(std::move(changed))
{
    setObjectName(QStringLiteral("vxTasks"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(margin, 24, margin, 24);
    _column->setSpacing(12);
}

void _TasksSection::rebuild(const std::vector<WholeVideoRunPtr> &runs)
{
    // takeAt hands over the layout item but not its widget, so both are released here. The widget
    // goes through deleteLater because a rebuild can start from a click on a button inside one of
    // these cards, and that button must outlive its own signal. The closing stretch is an item
    // without a widget.
    while (QLayoutItem *item = _column->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    _cards.clear();
    auto *heading = new QLabel(vx::tr(u"翻译任务"), this);
    QFont font = heading->font();
    font.setPixelSize(20);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    _column->addWidget(heading);
    if (runs.empty()) {
        auto *none = new QLabel(vx::tr(u"没有进行中的整片翻译"), this);
        none->setObjectName(QStringLiteral("vxNoTasks"));
        none->setForegroundRole(QPalette::PlaceholderText);
        _column->addWidget(none);
    }
    for (const WholeVideoRunPtr &run : runs) {
        QWidget *card = taskCard(run);
        _cards.push_back(card);
        _column->addWidget(card);
    }
    // Takes up the spare height so the cards stay at the top.
    _column->addStretch(1);
}

QWidget *_TasksSection::taskCard(const WholeVideoRunPtr &run)
{
    const TaskFacts facts = taskFactsOf(*run->preparer);
    auto *card = new QWidget(this);
    card->setObjectName(QStringLiteral("vxTaskCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    const ThemeRoles &t = currentTheme().roles();
    // The id selector keeps the background and border on the card itself; a bare rule would reach
    // its labels too.
    card->setStyleSheet(QStringLiteral("#vxTaskCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(t.surfaceContainer.name(), t.outlineVariant.name()));
    auto *row = new QHBoxLayout(card);
    mirrorMargins(card, row, QMargins(16, 12, 12, 12));
    row->setSpacing(12);
    auto *column = new QVBoxLayout;
    column->setSpacing(6);
    auto *title = new QLabel(card);
    title->setObjectName(QStringLiteral("vxTaskTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(14);
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    // Measured after the font is set, so the cut at 560 pixels fits the size in use. The tooltip
    // keeps the full title.
    title->setText(title->fontMetrics().elidedText(run->title, Qt::ElideRight, 560));
    title->setToolTip(run->title);
    column->addWidget(title);
    column->addWidget(new TaskBar(taskProgress(facts), card));
    auto *status = new QLabel(taskStatusText(facts), card);
    status->setObjectName(QStringLiteral("vxTaskStatus"));
    status->setForegroundRole(QPalette::PlaceholderText);
    status->setWordWrap(true);
    column->addWidget(status);
    row->addLayout(column, 1);

    const TaskButton button = taskButtonFor(facts);
    if (button != TaskButton::none) {
        auto *press = new QToolButton(card);
        const bool pause = button == TaskButton::pause;
        press->setObjectName(pause ? QStringLiteral("vxTaskPause") : QStringLiteral("vxTaskResume"));
        press->setToolTip(pause ? vx::tr(u"暂停提前翻译") : vx::tr(u"继续提前翻译"));
        press->setIcon(shellIcon(pause ? ShellIcon::pause : ShellIcon::resume, t.onSurface, 20));
        press->setIconSize(QSize(20, 20));
        press->setFixedSize(36, 36);
        press->setAutoRaise(true);
        // Held weakly so that a card does not keep a finished run's preparer alive. If it has gone
        // by the time of the click, only the callback runs.
        std::weak_ptr<WholeVideoPreparer> preparer = run->preparer;
        QPointer<_TasksSection> self(this);
        connect(press, &QToolButton::clicked, this, [self, preparer, pause] {
            if (auto live = preparer.lock()) {
                if (pause)
                    live->pause();
                else
                    live->resume();
            }
            // Checked again after the pause or resume call, in case that call led to the section
            // being destroyed.
            if (self && self->_changed)
                self->_changed();
        });
        row->addWidget(press, 0, Qt::AlignVCenter);
    }
    return card;
}

} // namespace vx
