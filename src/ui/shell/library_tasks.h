// The library home's translations section: one card per whole-video run of a local file, with
// its progress, its status line and a pause or resume button.
// Thread contract: UI thread only.
#pragma once

#include "src/translate/whole_video_runs.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace vx {

// What a task card shows of a preparer, read once per rebuild.
struct TaskFacts {
    WholeVideoState state = WholeVideoState::running;
    bool pausing = false; // a pause was asked for and lanes still work
    int64_t prepared = 0;
    int64_t windows = 0; // the window count of the media's duration
    int64_t gaps = 0;
    int64_t percent = 0; // of the preparer's own count, rounded down
    std::optional<double> audioEnd; // seconds: the audio could not be read from here on
};

enum class TaskButton { none, pause, resume };

TaskFacts taskFactsOf(const WholeVideoPreparer &preparer);
TaskButton taskButtonFor(const TaskFacts &facts);
QString taskStatusText(const TaskFacts &facts);
// Prepared windows over the window count, 0..1.
double taskProgress(const TaskFacts &facts);

// The runs of local files, in the registry's order (none without a registry).
std::vector<WholeVideoRunPtr> listedRuns(const WholeVideoRuns *runs);
// How many of them are running.
int runningCount(const std::vector<WholeVideoRunPtr> &runs);

class _TasksSection : public QWidget {
    Q_OBJECT
public:
    // `changed` runs after a pause or resume press (the home rebuilds at once).
    _TasksSection(int margin, std::function<void()> changed, QWidget *parent = nullptr);
    void rebuild(const std::vector<WholeVideoRunPtr> &runs);

private:
    QWidget *taskCard(const WholeVideoRunPtr &run);

    int _margin;
    std::function<void()> _changed;
    QVBoxLayout *_column;
    std::vector<QWidget *> _cards;
};

} // namespace vx
