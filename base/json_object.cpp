/*
 * Moves a list of members into one ordered object, using a hash index from name to position so
 * that a repeated name is found without a scan.
 */
#include "base/json_object.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace vx {

OrderedJson orderedObject(OrderedMembers members)
{
    OrderedJson result = OrderedJson::object();
    OrderedJson::object_t &object = result.get_ref<OrderedJson::object_t &>();
    // Reserved up front, so the names the index points into never move.
    object.reserve(members.size());
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(members.size());
    for (auto &[name, value] : members) {
        if (const auto found = index.find(name); found != index.end()) {
            (object.begin() + std::ptrdiff_t(found->second))->second = std::move(value);
            continue;
        }
        object.emplace_back(std::move(name), std::move(value));
        // The key must view the name stored in the object, since `name` was moved from above.
        index.emplace(object.back().first, object.size() - 1);
    }
    return result;
}

} // namespace vx
