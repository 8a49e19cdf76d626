// Waiting for a group of tasks that run side by side.
// Thread contract: the thread the tasks run on.
#pragma once

#include <QCoro/QCoroTask>

#include <vector>

namespace vx {

// Waits for every task, then rethrows the first failure: none is abandoned while another runs.
QCoro::Task<void> awaitAll(std::vector<QCoro::Task<void>> tasks);

} // namespace vx
