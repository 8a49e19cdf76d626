#include "base/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx {

namespace {

// Builds the value from the parser's events in one pass: linear time whatever the shape. (The
// library's callback parser rescans a container each time a nested value closes, and its
// ordered objects look every new member up by a linear scan: quadratic on a large document.)
// Depth is checked as containers open, before anything deeper is built.
template<typename J>
class DomBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;
    using object_t = typename J::object_t;
    using array_t = typename J::array_t;
    static constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;

    explicit DomBuilder(J &root) : _root(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t &) { return put(value); }
    bool string(string_t &value) { return put(std::move(value)); }
    bool binary(binary_t &value) { return put(J::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(J::value_t::object); }
    bool start_array(std::size_t) { return open(J::value_t::array); }
    bool end_object()
    {
        if constexpr (kOrdered)
            mergeRepeatedNames(_stack.back().value->template get_ref<object_t &>());
        return close();
    }
    bool end_array() { return close(); }

    bool key(string_t &name)
    {
        Frame &frame = _stack.back();
        if constexpr (!kOrdered) {
            // A repeated name keeps its place and takes the later value, as the library does.
            object_t &object = frame.value->template get_ref<object_t &>();
            auto [it, inserted] = object.emplace(std::move(name), J());
            if (!inserted)
                it->second = J();
            frame.slot = &it->second;
        } else {
            // The ordered object is a vector of members: append, and settle repeated names once
            // the object is complete (no lookup per member). A child being built stays put: the
            // vector does not grow while a child is open.
            object_t &object = frame.value->template get_ref<object_t &>();
            object.emplace_back(std::move(name), J());
            frame.slot = &object.back().second;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &error)
    {
        throw JsonParseError(error.what(), position);
    }

private:
    struct Frame {
        J *value;
        J *slot = nullptr; // the member whose value comes next (objects)
    };

    // A repeated name keeps its first place and takes the last value, as the library's own
    // parser does. Names are compared by hash first, so an object without repeats (the usual
    // case) costs one sort of integers.
    static void mergeRepeatedNames(object_t &object)
    {
        if (object.size() < 2)
            return;
        std::vector<std::pair<std::size_t, std::size_t>> hashes;
        hashes.reserve(object.size());
        const std::hash<string_t> hash;
        for (std::size_t i = 0; i < object.size(); ++i)
            hashes.emplace_back(hash((object.begin() + std::ptrdiff_t(i))->first), i);
        std::sort(hashes.begin(), hashes.end());
        bool repeated = false;
        for (std::size_t i = 1; i < hashes.size() && !repeated; ++i) {
            for (std::size_t j = i; j > 0 && hashes[j - 1].first == hashes[i].first && !repeated; --j)
                repeated = (object.begin() + std::ptrdiff_t(hashes[j - 1].second))->first
                    == (object.begin() + std::ptrdiff_t(hashes[i].second))->first;
        }
        if (!repeated)
            return;
        object_t merged;
        std::unordered_map<string_t, std::size_t> seen;
        for (auto &member : object) {
            const auto [found, inserted] = seen.emplace(member.first, merged.size());
            if (inserted)
                merged.emplace_back(member.first, std::move(member.second));
            else
                (merged.begin() + std::ptrdiff_t(found->second))->second = std::move(member.second);
        }
        object.swap(merged);
    }

    template<typename V>
    J *place(V &&value)
    {
        if (_stack.empty()) {
            _root = J(std::forward<V>(value));
            return &_root;
        }
        Frame &frame = _stack.back();
        if (frame.value->is_array()) {
            array_t &array = frame.value->template get_ref<array_t &>();
            array.emplace_back(std::forward<V>(value));
            return &array.back();
        }
        *frame.slot = J(std::forward<V>(value));
        return frame.slot;
    }

    template<typename V>
    bool put(V &&value)
    {
        place(std::forward<V>(value));
        return true;
    }

    bool open(typename J::value_t type)
    {
        if (_stack.size() >= std::size_t(kJsonMaxDepth))
            throw JsonParseError("JSON nested too deeply", 0);
        // A parent's storage does not move while a child is open: the pointer stays good.
        _stack.push_back(Frame{place(type)});
        return true;
    }

    bool close()
    {
        _stack.pop_back();
        return true;
    }

    J &_root;
    std::vector<Frame> _stack;
};

template<typename J>
J parseStrict(QByteArrayView bytes)
{
    const auto *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    const auto *end = begin + bytes.size();
    // The parser validates UTF-8 inside strings; outside them any non-ASCII byte is a syntax
    // error already.
    J result;
    DomBuilder<J> builder(result);
    try {
        J::sax_parse(begin, end, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                     /*ignore_comments=*/false);
    } catch (const nlohmann::json::parse_error &e) {
        throw JsonParseError(e.what(), e.byte);
    } catch (const nlohmann::json::exception &e) {
        // A number too large for a double, and the like.
        throw JsonParseError(e.what(), 0);
    }
    return result;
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
