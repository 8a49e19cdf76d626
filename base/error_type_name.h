// The short type name of an error for metrics and events: the demangled runtime type without its
// namespaces; "none" for no error and "unknown" for a foreign throw.
#pragma once

#include <QString>

#include <exception>

namespace vx {

QString errorTypeName(const std::exception_ptr &error);

} // namespace vx
