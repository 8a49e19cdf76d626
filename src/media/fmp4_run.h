// The cursor's runs of fragments and its island failure, shared by the walking and the planning
// halves of the cursor; not part of its interface.
#pragma once

#include "src/media/fmp4_cursor.h"

namespace vx {

namespace fmp4 {

uint32_t u32(QByteArrayView b, int64_t at);
uint64_t u64(QByteArrayView b, int64_t at);
uint32_t u24(QByteArrayView b, int64_t at);
// True when `length` bytes from `at` lie inside `b`.
bool fits(QByteArrayView b, int64_t at, int64_t length);

// An island stopped following the fragments before it. Thrown only by island steps and always
// caught inside the cursor: the planner drops the island instead of failing the plan.
struct _IslandBroken {};

} // namespace fmp4

struct Fmp4Cursor::_Run {
    struct Pending {
        int64_t end = 0;
        _Moof moof;
        int64_t start = 0;
    };

    _Run(int64_t position, bool strict) : strict(strict), position(position) {}

    bool strict = false;
    std::vector<Fmp4Fragment> fragments;
    int64_t position = 0;
    bool ended = false;
    std::optional<Pending> pending;
    int64_t lastBoxSize = 0;
    int64_t stepBytes = 0;

    const Fmp4Fragment *firstAudio() const
    {
        for (const Fmp4Fragment &f : fragments)
            if (f.hasAudio())
                return &f;
        return nullptr;
    }
    const Fmp4Fragment *lastAudio() const
    {
        for (auto it = fragments.rbegin(); it != fragments.rend(); ++it)
            if (it->hasAudio())
                return &*it;
        return nullptr;
    }
};

} // namespace vx
