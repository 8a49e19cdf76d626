// What telemetry may say about an error: its type name (letters only, at most 32) and a
// fingerprint of its text, never the text itself. Pure; safe on any thread.
#pragma once

#include "base/metrics.h"

#include <QString>

#include <exception>
#include <optional>
#include <typeindex>

namespace vx {

struct ErrorFacts {
    QString errorName;
    QString errorFp;

    // {"errorName", "errorFp"}
    MetricProps props() const;
    friend bool operator==(const ErrorFacts &, const ErrorFacts &) = default;
};

// The demangled name of the error's runtime type without its namespaces or template
// arguments ("VxApiException", "runtime_error"); "Error" when there is no error.
QString errorTypeNameOf(const std::exception_ptr &error);
// The error's text form: what() of a standard exception, else its type name.
QString errorTextOf(const std::exception_ptr &error);
// The runtime type of the error (a placeholder type for no error).
std::type_index errorTypeOf(const std::exception_ptr &error);

// Every character that is not an ASCII letter removed, "Error" when nothing is left, at most
// 32 characters.
QString errorNameFrom(const QString &typeName);
QString errorName(const std::exception_ptr &error);
// 32-bit FNV-1a over the UTF-16 code units of `text`, in lower-case hexadecimal without
// leading zeros.
QString fnv1a(const QString &text);
ErrorFacts errorFacts(const std::exception_ptr &error);

} // namespace vx
