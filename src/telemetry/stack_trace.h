// Stack traces for error reports: raw return addresses taken where an error is thrown (our
// error types) or caught (anything else), resolved to functions, files and lines from the
// debug information only when a report is sent.
// Text form, innermost entry first, one per line:
//   "#0 vx::Foo::bar() at /src/telemetry/foo.cpp:42"   (an entry without a file has no " at ")
// Thread contract: any thread.
#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <vector>

namespace vx {

using RawStack = std::vector<void *>;

// The stack of the caller of this function.
RawStack captureStackHere();
// Where the error was thrown when it is one of ours; else empty.
RawStack throwSiteStack(const std::exception_ptr &error);
// Resolves addresses to the text form; the frames of the capture itself and the constructors
// of the error are left out at the start.
QString resolveStack(const RawStack &stack);

// Whether a source path lies in the application's own code (not the toolkit, the libraries or
// the system).
bool isOwnSourcePath(const QString &path);

// "file.cpp:42" (or "file.cpp:42:7") of the innermost entry in our own code, else of the
// innermost entry of any code that names a file and a line; none when no entry does.
std::optional<QString> errorFrame(const QString &stack);

} // namespace vx
