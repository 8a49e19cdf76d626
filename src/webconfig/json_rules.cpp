/*
 * Supplies the small checks from which the configuration parsers are built. Each typed read tests
 * the JSON type first and reports a mismatch as nullopt or a null pointer instead of letting the
 * library throw, so callers can chain lookups and refuse a document with plain conditions.
 */
#include "src/webconfig/json_rules.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <limits>

namespace vx {

std::optional<int64_t> integerIn(const OrderedJson &value, int64_t lo, int64_t hi)
{
    // The same rule as isJsonInteger: the literal's type decides, never its value.
    if (!value.is_number_integer())
        return std::nullopt;
    int64_t n;
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        // Checked before the cast: 18446744073709551615 would otherwise turn into -1 and could
        // pass a range that includes negative numbers.
        if (u > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        n = int64_t(u);
    } else {
        n = value.get<int64_t>();
    }
    if (n < lo || n > hi)
        return std::nullopt;
    return n;
}

std::optional<double> numberOf(const OrderedJson &value)
{
    if (!value.is_number())
        return std::nullopt;
    return value.get<double>();
}

int64_t jsonByteSize(const OrderedJson &value)
{
    return toJsonBytes(value).size();
}

// An empty object passes, so callers must check required members themselves.
bool onlyKeys(const OrderedJson &object, std::initializer_list<std::string_view> names)
{
    if (!object.is_object())
        return false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (std::string_view name : names)
            known = known || it.key() == name;
        if (!known)
            return false;
    }
    return true;
}

const OrderedJson *member(const OrderedJson &object, std::string_view name)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    // The pointer refers into `object`, so it must not outlive that document or a change to it.
    return it == object.end() ? nullptr : &*it;
}

const OrderedJson *objectMember(const OrderedJson &object, std::string_view name)
{
    const OrderedJson *value = member(object, name);
    return value && value->is_object() ? value : nullptr;
}

std::optional<QString> textOf(const OrderedJson &value)
{
    if (!value.is_string())
        return std::nullopt;
    return fromStd(value.get_ref<const std::string &>());
}

std::optional<QString> textMember(const OrderedJson &object, std::string_view name)
{
    const OrderedJson *value = member(object, name);
    return value ? textOf(*value) : std::nullopt;
}

bool fullMatch(const QRegularExpression &re, const QString &text)
{
    // match() searches anywhere in the text, so the whole-text promise rests on the expression
    // having been built with anchoredRegex.
    return re.match(text).hasMatch();
}

QRegularExpression anchoredRegex(const char *pattern)
{
    QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
    re.optimize();
    return re;
}

} // namespace vx
