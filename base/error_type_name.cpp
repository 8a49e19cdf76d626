/*
 * Turns a held exception into a short label by demangling its runtime type and cutting the
 * qualifiers, so vx::HttpAborted reads "HttpAborted".
 */
#include "base/error_type_name.h"

#include "base/exception_as.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace vx {
namespace {

QString demangled(const std::type_info &type)
{
    int status = 0;
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString text = status == 0 && name ? QString::fromLatin1(name) : QString::fromLatin1(type.name());
    // The demangler allocates the name with malloc; `text` already holds a copy, and freeing null
    // is harmless.
    std::free(name);
    // The namespace says nothing a reader of the metric needs.
    const qsizetype colon = text.lastIndexOf(QLatin1String("::"));
    return colon >= 0 ? text.mid(colon + 2) : text;
}

} // namespace

QString errorTypeName(const std::exception_ptr &error)
{
    if (!error)
        return QStringLiteral("none");
    // std::exception is polymorphic, so typeid sees the derived type thrown.
    if (const auto *e = exceptionAs<std::exception>(error))
        return demangled(typeid(*e));
    return QStringLiteral("unknown");
}

} // namespace vx
