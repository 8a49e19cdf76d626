/*
 * Reduces an exception to a short name and a hash of its text. The type is found by rethrowing the
 * error; its name is demangled, freed of scopes and template arguments and cut down to ASCII
 * letters, while the text goes through a 32-bit hash. A null error is accepted throughout and
 * gives the name "Error" and an empty text.
 */
#include "src/telemetry/error_facts.h"

#include "base/exception_as.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vx {

namespace {

constexpr qsizetype kMaxErrorName = 32;
constexpr uint32_t kFnvOffsetBasis = 0x811c9dc5u;
constexpr uint32_t kFnvPrime = 16777619u;

// Gives the type lookup something to return when there is no error or its type cannot be told.
struct NoError {};

QString demangled(const char *mangled)
{
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. If it fails,
    // the mangled name is used.
    std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : mangled);
}

// "vx::detail::Foo<int>" → "Foo": the last name of the scope path, outside any template brackets.
QString unqualified(const QString &name)
{
    QString plain;
    // Counts open brackets so that nested arguments vanish whole: "a::Foo<b::Bar<int>>::Baz"
    // becomes "a::Foo::Baz" and then "Baz". A stray ">" cannot push the depth below 0, which would
    // lose the rest of the name.
    int depth = 0;
    for (QChar c : name) {
        if (c == QLatin1Char('<'))
            ++depth;
        else if (c == QLatin1Char('>'))
            depth = std::max(0, depth - 1);
        else if (depth == 0)
            plain.append(c);
    }
    const qsizetype scope = plain.lastIndexOf(QStringLiteral("::"));
    return scope >= 0 ? plain.mid(scope + 2) : plain;
}

const std::type_info *currentType()
{
    return abi::__cxa_current_exception_type();
}

} // namespace

MetricProps ErrorFacts::props() const
{
    return {{QStringLiteral("errorName"), errorName}, {QStringLiteral("errorFp"), errorFp}};
}

std::type_index errorTypeOf(const std::exception_ptr &error)
{
    if (!error)
        return std::type_index(typeid(NoError));
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        // Through the reference, typeid yields the thrown object's own type, not std::exception.
        return std::type_index(typeid(e));
    } catch (...) {
        // Reached for thrown values outside the standard hierarchy, such as an int. The current
        // type can only be asked for inside a handler.
        if (const std::type_info *type = currentType())
            return std::type_index(*type);
    }
    return std::type_index(typeid(NoError));
}

QString errorTypeNameOf(const std::exception_ptr &error)
{
    if (!error)
        return QStringLiteral("Error");
    return unqualified(demangled(errorTypeOf(error).name()));
}

QString errorTextOf(const std::exception_ptr &error)
{
    if (!error)
        return {};
    if (const auto *e = exceptionAs<std::exception>(error))
        return QString::fromUtf8(e->what());
    return errorTypeNameOf(error);
}

QString errorNameFrom(const QString &typeName)
{
    QString letters;
    for (QChar c : typeName) {
        // Explicit ranges instead of isLetter, which would let accented and other scripts' letters
        // through. "Http2Error" becomes "HttpError".
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
            letters.append(c);
    }
    if (letters.isEmpty())
        return QStringLiteral("Error");
    return letters.left(kMaxErrorName);
}

QString errorName(const std::exception_ptr &error)
{
    return errorNameFrom(errorTypeNameOf(error));
}

QString fnv1a(const QString &text)
{
    uint32_t hash = kFnvOffsetBasis;
    for (QChar unit : text) {
        // Each 16-bit unit is mixed in whole, so text beyond ASCII hashes differently from a run
        // over its UTF-8 bytes. The unsigned product wraps at 32 bits, as the algorithm needs.
        hash ^= uint32_t(unit.unicode());
        hash *= kFnvPrime;
    }
    return QString::number(hash, 16);
}

ErrorFacts errorFacts(const std::exception_ptr &error)
{
    return {errorName(error), fnv1a(errorTextOf(error))};
}

} // namespace vx
