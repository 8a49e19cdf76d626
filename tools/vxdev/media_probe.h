// The media duration as the player reads it, for subcommands that need the window grid.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace vx::dev {

QCoro::Task<std::optional<double>> probeDuration(QString file);

} // namespace vx::dev
