// Which connection gives way at a listener's connection cap, decided from a description of each.
#include "net/connection_cap.h"

#include <gtest/gtest.h>

using namespace vx::net;

TEST(ConnectionCap, TheQuietestOfThoseThatHadTheirTurnGoesBeforeANewcomer)
{
    using S = ConnectionStanding;
    constexpr qint64 kFresh = 50;
    constexpr qint64 kLong = 60'000;
    struct Case {
        const char *name;
        std::vector<CapCandidate> candidates;
        bool evictUnstarted;
        std::optional<size_t> victim;
    };
    const Case cases[] = {
        {"a reader not taking its answer before a newcomer that connected earlier",
         {{S::Newcomer, kFresh, 1}, {S::AnswerWaiting, kFresh, 2}},
         true,
         1},
        {"an answered idle connection before a newcomer that connected earlier",
         {{S::Newcomer, kFresh, 1}, {S::KeptAlive, kFresh, 2}},
         true,
         1},
        {"one that was answered and is sending on before a newcomer",
         {{S::Newcomer, kFresh, 1}, {S::KeptAlive, kFresh, 2, true}},
         true,
         1},
        {"a newcomer mid-head gives way only after those",
         {{S::Newcomer, kFresh, 1, true}, {S::AnswerWaiting, kFresh, 5}},
         true,
         1},
        {"of two newcomers, the one that came first",
         {{S::Newcomer, kFresh, 2, true}, {S::Newcomer, kFresh, 1}},
         true,
         1},
        {"of two stalled readers, the one quiet for longer",
         {{S::AnswerWaiting, kFresh, 4}, {S::AnswerWaiting, kFresh, 3}},
         true,
         1},
        {"a newcomer silent past the head time-out before a reader stalled for less",
         {{S::AnswerWaiting, kFresh, 1}, {S::Newcomer, kLong, 2}},
         true,
         1},
        {"a reader stalled past the head time-out before an answered idle one that is quiet for less",
         {{S::KeptAlive, kFresh, 1}, {S::AnswerWaiting, kLong, 2}},
         true,
         1},
        {"among the long silent, the quietest", {{S::AnswerWaiting, kLong, 7}, {S::KeptAlive, kLong, 6}}, true, 1},
        {"a stream the peer is taking keeps its place",
         {{S::StreamWaiting, kFresh, 1}, {S::Newcomer, kFresh, 2}},
         true,
         1},
        {"a stream paused past the head time-out gives way",
         {{S::Newcomer, kFresh, 1}, {S::StreamWaiting, kLong, 2}},
         true,
         1},
        {"a connection at work never gives way", {{S::AtWork, kLong, 1}}, true, std::nullopt},
        {"a head still arriving stays on an ordinary listener", {{S::Newcomer, kLong, 1, true}}, false, std::nullopt},
        {"an ordinary listener still lets a stalled reader go",
         {{S::KeptAlive, kLong, 1, true}, {S::AnswerWaiting, kFresh, 2}},
         false,
         1},
        {"nobody at all", {}, true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpLimits limits;
        limits.headTimeoutMs = 5'000;
        limits.evictUnstartedAtCap = c.evictUnstarted;
        EXPECT_EQ(capVictim(c.candidates, limits), c.victim);
    }
}
