// The program's start: one instance per user session, the engine with the application
// library from data/, and the main window.
#pragma once

#include "host/launch_arguments.h"

namespace vx {

class SingleInstance;

// Returns 0 after a normal run or after handing the arguments to the running instance, 1
// when the main window (or the application in it) cannot be started.
int HostMain(int argc, char **argv);

// True: this process carries on and opens its own window (it is the first instance, the
// marks cannot be made, or the running instance could not be reached or did not take the
// arguments). False: the running instance took them and this process ends. `arguments` come as
// the entry resolved them, relative file names already absolute.
bool ForwardToRunningInstance(SingleInstance &instance, const LaunchArguments &arguments);

} // namespace vx
