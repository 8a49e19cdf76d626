// Where failures that no caller catches end up: an exception escaping an event handler
// ("framework") and one escaping work started without waiting ("async"). Both go to the client
// error reporter once boot has set it; before that they are only logged.
// Thread contract: UI thread only.
#pragma once

#include <QString>

#include <exception>
#include <functional>

namespace vx {

using ClientErrorReporter = std::function<void(std::exception_ptr error, const QString &kind)>;

// Installs the engine's event-error hook and the spawn error reporter, each once per process;
// a later call does nothing (a retried boot must not stack hooks).
void installErrorHooks();
bool errorHooksInstalled();

// The reporter slot; empty until boot fills it.
void setClientErrorReporter(ClientErrorReporter reporter);
bool hasClientErrorReporter();

// The failure's own words, for a log line or a notice.
QString describeError(std::exception_ptr error);

void reportFrameworkError(std::exception_ptr error);
void reportAsyncError(std::exception_ptr error);

} // namespace vx
