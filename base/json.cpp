#include "base/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
    using Member = std::pair<string_t, J>;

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
            fillObject(_stack.back());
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
            // Members gather in chunks that never move (names movable, unlike the object's const
            // ones, whose vector copies every member, value and all, each time it grows) and
            // move into the object once, at its final size, when it closes.
            frame.slot = &addMember(frame, std::move(name)).second;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &error)
    {
        throw JsonParseError(error.what(), position);
    }

private:
    using Chunk = std::vector<Member>;
    struct Frame {
        J *value;
        J *slot = nullptr; // the member whose value comes next (objects)
        std::vector<Chunk> chunks = {}; // ordered objects: the members read so far
        std::size_t count = 0;
    };

    static constexpr std::size_t kFirstChunk = 8;
    static constexpr std::size_t kLargestChunk = 1024;

    Member &addMember(Frame &frame, string_t &&name)
    {
        if (frame.chunks.empty() || frame.chunks.back().size() == frame.chunks.back().capacity()) {
            const std::size_t want
                = frame.chunks.empty() ? kFirstChunk : std::min(2 * frame.chunks.back().capacity(), kLargestChunk);
            Chunk chunk;
            if (!_spare.empty()) {
                chunk = std::move(_spare.back());
                _spare.pop_back();
            }
            chunk.reserve(want);
            frame.chunks.push_back(std::move(chunk));
        }
        ++frame.count;
        return frame.chunks.back().emplace_back(std::move(name), J());
    }

    template<typename F>
    static void eachMember(Frame &frame, F &&f)
    {
        for (Chunk &chunk : frame.chunks)
            for (Member &member : chunk)
                f(member);
    }

    static bool hasRepeatedNames(Frame &frame)
    {
        if (frame.count < 2)
            return false;
        std::vector<const string_t *> names;
        names.reserve(frame.count);
        eachMember(frame, [&](Member &member) { names.push_back(&member.first); });
        if (names.size() <= 8) {
            for (std::size_t i = 1; i < names.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (*names[i] == *names[j])
                        return true;
            return false;
        }
        // An open-addressing table of hashes: an object without repeats (the usual case) costs
        // one pass, and names are compared only when their hashes meet.
        std::size_t width = 16;
        while (width < 2 * names.size())
            width *= 2;
        std::vector<std::size_t> hashes(names.size());
        std::vector<uint32_t> table(width, 0); // member index + 1; 0 is free
        const std::hash<string_t> hash;
        for (std::size_t i = 0; i < names.size(); ++i) {
            hashes[i] = hash(*names[i]);
            for (std::size_t slot = hashes[i] & (width - 1);; slot = (slot + 1) & (width - 1)) {
                const uint32_t held = table[slot];
                if (held == 0) {
                    table[slot] = uint32_t(i + 1);
                    break;
                }
                if (hashes[held - 1] == hashes[i] && *names[held - 1] == *names[i])
                    return true;
            }
        }
        return false;
    }

    // A repeated name keeps its first place and takes the last value, as the library's own
    // parser does.
    void fillObject(Frame &frame)
    {
        object_t &object = frame.value->template get_ref<object_t &>();
        if (!hasRepeatedNames(frame)) {
            object.reserve(frame.count);
            eachMember(frame,
                       [&](Member &member) { object.emplace_back(std::move(member.first), std::move(member.second)); });
        } else {
            std::unordered_map<string_t, std::size_t> seen;
            eachMember(frame, [&](Member &member) {
                const auto [found, inserted] = seen.emplace(member.first, object.size());
                if (inserted)
                    object.emplace_back(std::move(member.first), std::move(member.second));
                else
                    (object.begin() + std::ptrdiff_t(found->second))->second = std::move(member.second);
            });
        }
        // Chunks are reused by later objects: a document of many small objects allocates once
        // per depth, not once per object.
        for (Chunk &chunk : frame.chunks) {
            chunk.clear();
            _spare.push_back(std::move(chunk));
        }
        frame.chunks.clear();
        frame.count = 0;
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
    std::vector<Chunk> _spare;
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
