// vxdev subcommands: each takes its arguments and prints JSON to standard output.
#pragma once

#include <QStringList>

#include <functional>
#include <map>

namespace vx::dev {

using Command = std::function<int(const QStringList &args)>;

// Subcommands register themselves from their own files so adding one touches no shared code.
std::map<QString, Command> &commands();

struct Register {
    Register(const char *name, Command command) { commands()[QString::fromUtf8(name)] = std::move(command); }
};

// Prints one compact JSON document (a line) to standard output.
void printJson(const QByteArray &json);

} // namespace vx::dev
