// A prefetch lead that grows with the processing times of the last few windows of one session.
// Not shared: each session works on its own `fresh()` copy of the delivered template.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace vx {

class AdaptivePrefetch {
public:
    static constexpr int kMinLeadSec = 20;
    static constexpr int kMaxLeadSec = 30;
    static constexpr int kMinMarginSec = 0;
    static constexpr int kMaxMarginSec = 20;
    static constexpr size_t kHistoryLength = 3;

    // Throws std::invalid_argument when a value lies outside its range above.
    AdaptivePrefetch(int maxLeadSec, int marginSec);

    // An object of exactly "maxLeadSec" (integer 20..30) and "marginSec" (integer 0..20); anything
    // else, reals written as 5.0 included, gives nothing and the fixed lead applies.
    static std::optional<AdaptivePrefetch> parse(const nlohmann::json &value);

    // A copy with an empty history.
    AdaptivePrefetch fresh() const { return AdaptivePrefetch(_maxLeadSec, _marginSec); }

    // Records one finished window's processing time; negative times are ignored.
    void windowDone(int64_t ms);

    // The base lead with an empty history; otherwise the slowest recent window plus the margin,
    // kept between the base and max(base, maxLeadSec).
    double leadSeconds(double baseSeconds) const;

    int maxLeadSec() const { return _maxLeadSec; }
    int marginSec() const { return _marginSec; }
    const std::deque<int64_t> &history() const { return _history; } // oldest first

private:
    int _maxLeadSec;
    int _marginSec;
    std::deque<int64_t> _history;
};

} // namespace vx
