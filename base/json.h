// The JSON facade: one strict parser and typed readers that keep integers and reals apart.
// Pure functions; safe on any thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vx {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Text that is not one well-formed JSON value in UTF-8. `offset` is the byte where reading
// stopped (0 when unknown).
class JsonParseError : public std::runtime_error {
public:
    JsonParseError(const std::string &message, std::size_t offset) : std::runtime_error(message), offset(offset) {}
    std::size_t offset;
};

// Nesting deeper than this is refused: nothing we read is deep, and unbounded depth is a
// stack risk for whoever walks the value.
inline constexpr int kJsonMaxDepth = 256;

// Strict: valid UTF-8, exactly one value (surrounding white space allowed), depth-limited.
// Integers stay integers (5) and reals stay reals (5.0).
Json parseJson(QByteArrayView bytes);
OrderedJson parseOrderedJson(QByteArrayView bytes);
// The same, but nothing instead of an error.
std::optional<Json> tryParseJson(QByteArrayView bytes);

// Compact UTF-8 text (no blanks). Reals always carry a fraction or exponent (1.0, not 1).
QByteArray toJsonBytes(const Json &value);
QByteArray toJsonBytes(const OrderedJson &value);

std::string toStd(const QString &text);
QString fromStd(std::string_view utf8);

// Typed reads of one member of an object. Each gives nothing when `object` is not an
// object, the member is missing, or it has another type.
std::optional<QString> jsonString(const Json &object, std::string_view key);
std::optional<bool> jsonBool(const Json &object, std::string_view key);
// Only a JSON integer that fits in 64 signed bits; 5.0 is not an integer here.
std::optional<int64_t> jsonInteger(const Json &object, std::string_view key);
// Any JSON number, integer or real.
std::optional<double> jsonNumber(const Json &object, std::string_view key);

bool isJsonInteger(const Json &value);
bool isJsonReal(const Json &value);

} // namespace vx
