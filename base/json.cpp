#include "base/json.h"

#include <nlohmann/json.hpp>

namespace vx {

namespace {

template<typename J>
J parseStrict(QByteArrayView bytes)
{
    const auto *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    const auto *end = begin + bytes.size();
    // The parser validates UTF-8 inside strings; outside them any non-ASCII byte is a syntax
    // error already. The callback refuses deep nesting before it is built.
    typename J::parser_callback_t depthGuard = [](int depth, nlohmann::json::parse_event_t, J &) {
        if (depth > kJsonMaxDepth)
            throw JsonParseError("JSON nested too deeply", 0);
        return true;
    };
    try {
        return J::parse(begin, end, depthGuard, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::parse_error &e) {
        throw JsonParseError(e.what(), e.byte);
    } catch (const nlohmann::json::exception &e) {
        // A number too large for a double, and the like.
        throw JsonParseError(e.what(), 0);
    }
}

} // namespace

Json parseJson(QByteArrayView bytes)
{
    return parseStrict<Json>(bytes);
}

OrderedJson parseOrderedJson(QByteArrayView bytes)
{
    return parseStrict<OrderedJson>(bytes);
}

std::optional<Json> tryParseJson(QByteArrayView bytes)
{
    try {
        return parseJson(bytes);
    } catch (const JsonParseError &) {
        return std::nullopt;
    }
}

QByteArray toJsonBytes(const Json &value)
{
    // Replace, not throw: a stored string with broken UTF-8 must not take the writer down.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QByteArray toJsonBytes(const OrderedJson &value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string toStd(const QString &text)
{
    return text.toStdString();
}

QString fromStd(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

namespace {

const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

std::optional<QString> jsonString(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return fromStd(value->get_ref<const std::string &>());
}

std::optional<bool> jsonBool(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

std::optional<int64_t> jsonInteger(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<uint64_t>();
        if (u > uint64_t(INT64_MAX))
            return std::nullopt;
        return int64_t(u);
    }
    if (value->is_number_integer())
        return value->get<int64_t>();
    return std::nullopt;
}

std::optional<double> jsonNumber(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

bool isJsonInteger(const Json &value)
{
    return value.is_number_integer();
}

bool isJsonReal(const Json &value)
{
    return value.is_number_float();
}

} // namespace vx
