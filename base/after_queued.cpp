/*
 * Wraps the work in a one-use QObject, a child of the context, and posts it a low-priority event
 * of its own type, whose handler runs the work.
 */
#include "base/after_queued.h"

#include <QCoreApplication>
#include <QEvent>

#include <utility>

namespace vx {

namespace {

class QueuedWork final : public QObject {
public:
    QueuedWork(std::function<void()> work, QObject *parent) : QObject(parent), _work(std::move(work)) {}

    static QEvent::Type eventType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != eventType())
            return QObject::event(event);
        // Moved into a local so that the running function survives if the work deletes the context
        // and, with it, this child.
        std::function<void()> work = std::exchange(_work, nullptr);
        deleteLater();
        if (work)
            work();
        return true;
    }

private:
    std::function<void()> _work;
};

} // namespace

void afterQueuedWork(QObject *context, std::function<void()> work)
{
    auto *queued = new QueuedWork(std::move(work), context);
    QCoreApplication::postEvent(queued, new QEvent(QueuedWork::eventType()), Qt::LowEventPriority);
}

} // namespace vx
