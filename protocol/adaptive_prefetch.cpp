/*
 * Turns the processing times of recent windows into a prefetch lead in seconds. parse() checks a
 * JSON document and builds a template from it, windowDone() feeds a short history, and
 * leadSeconds() reads that history without changing it.
 */
#include "protocol/adaptive_prefetch.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vx {

namespace {

std::optional<int64_t> integerMember(const nlohmann::json &object, const char *name, int64_t lo, int64_t hi)
{
    const auto it = object.find(name);
    // Only integers written as such: the delivered document says 5, never 5.0, and a real there
    // means the document was produced by something we do not understand.
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // Unsigned values are compared as uint64_t, since one above the int64_t maximum would turn
    // negative if read as signed. A negative lo is raised to 0 first, or its cast would give a
    // huge lower bound.
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        if (v < uint64_t(std::max<int64_t>(lo, 0)) || v > uint64_t(hi))
            return std::nullopt;
        return int64_t(v);
    }
    const auto v = it->get<int64_t>();
    if (v < lo || v > hi)
        return std::nullopt;
    return v;
}

} // namespace

AdaptivePrefetch::AdaptivePrefetch(int maxLeadSec, int marginSec) : _maxLeadSec(maxLeadSec), _marginSec(marginSec)
{
    if (maxLeadSec < kMinLeadSec || maxLeadSec > kMaxLeadSec || marginSec < kMinMarginSec || marginSec > kMaxMarginSec)
        throw std::invalid_argument("adaptive prefetch lead or margin out of range");
}

std::optional<AdaptivePrefetch> AdaptivePrefetch::parse(const nlohmann::json &value)
{
    // With exactly two members required and both looked up by name below, an extra or misspelt key
    // fails the parse.
    if (!value.is_object() || value.size() != 2)
        return std::nullopt;
    const auto lead = integerMember(value, "maxLeadSec", kMinLeadSec, kMaxLeadSec);
    const auto margin = integerMember(value, "marginSec", kMinMarginSec, kMaxMarginSec);
    if (!lead || !margin)
        return std::nullopt;
    return AdaptivePrefetch(int(*lead), int(*margin));
}

void AdaptivePrefetch::windowDone(int64_t ms)
{
    if (ms < 0)
        return;
    _history.push_back(ms);
    while (_history.size() > kHistoryLength)
        _history.pop_front();
}

double AdaptivePrefetch::leadSeconds(double baseSeconds) const
{
    if (_history.empty())
        return baseSeconds;
    const int64_t slowest = *std::max_element(_history.begin(), _history.end());
    const double wanted = double(slowest) / 1000.0 + _marginSec;
    // The upper bound is raised to the base because std::clamp needs low <= high. With base 20,
    // margin 5 and maximum 30, a slowest window of 18500 ms gives 23.5, and one of 28000 ms gives
    // 33, cut to 30.
    return std::clamp(wanted, baseSeconds, std::max(baseSeconds, double(_maxLeadSec)));
}

} // namespace vx
