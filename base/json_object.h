// Building ordered JSON objects from many members. Pure functions; safe on any thread.
#pragma once

#include "base/json.h"

#include <string>
#include <utility>
#include <vector>

namespace vx {

using OrderedMembers = std::vector<std::pair<std::string, OrderedJson>>;

// One ordered object from its members, in linear time. A name given again keeps its first place
// and takes the last value, as `object[name] = value` member by member would (but that scans
// the object for every member: quadratic on a large one).
OrderedJson orderedObject(OrderedMembers members);

} // namespace vx
