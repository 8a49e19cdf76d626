// Which connection gives way at a listener's connection cap, decided from a description of each.
#include "net/connection_cap.h"

#include <gtest/gtest.h>

using namespace vx::net;

TEST(ConnectionCap, TheQuietestOfThoseThatHadTheirTurnGoesBeforeANewcomer)
{
    using S = ConnectionStanding;
    // Quiet times in milliseconds on either side of the 5'000 ms head time-out set in the loop
    // below.
    constexpr qint64 kFresh = 50;
    constexpr qint64 kLong = 60'000;
    struct Case {
        const char *name;
        // Each candidate gives its standing, how long it has been quiet, a stamp that is lower the
        // longer ago it was last heard, and whether it has begun sending a request.
        std::vector<CapCandidate> candidates;
        bool evictUnstarted;
        std::optional<size_t> victim;
    };
    // Past the head time-out the lowest stamp goes, whatever the standing; before it, stalled
    // readers and answered connections go ahead of newcomers, and a stream is spared. Wherever
    // somebody gives way it is the second one listed, so simply taking the first cannot pass.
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
        // When this is off, a connection that is partway through sending a request stays even
        // after 60 seconds of silence, and the choice falls on others or on nobody.
        limits.evictUnstartedAtCap = c.evictUnstarted;
        EXPECT_EQ(capVictim(c.candidates, limits), c.victim);
    }
}

TEST(ConnectionCap, PastTheirBoundTheUnheardThatWaitedLongestGiveWay)
{
    using S = ConnectionStanding;
    const auto unheard = [](quint64 stamp) { return CapCandidate{S::Newcomer, 0, stamp, false, false}; };
    // It has the lowest stamp possible here, so it would be the first to leave if connections that
    // have spoken were counted.
    const CapCandidate spoke{S::Newcomer, 0, 1, true, true};
    const CapCandidate answered{S::KeptAlive, 0, 1};
    struct Case {
        const char *name;
        std::vector<CapCandidate> candidates;
        int bound;
        // Indexes into the candidates, longest waiting first and not in listed order.
        std::vector<size_t> leaving;
    };
    // With stamps 5, 2, 9, 4 and a bound of 2, two of the four have to go: stamp 2 at index 1,
    // then stamp 4 at index 3. A bound of 0 works as 1, so of stamps 1 and 2 only the older leaves
    // and a new connection still gets its chance to speak.
    const Case cases[] = {
        {"within the bound nobody", {unheard(3), unheard(1)}, 2, {}},
        {"one past it, the longest waiting, wherever it is listed",
         {unheard(5), unheard(2), unheard(9)},
         2,
         {1}},
        {"two past it, the longest waiting first", {unheard(5), unheard(2), unheard(9), unheard(4)}, 2, {1, 3}},
        {"connections that spoke or were answered neither count nor leave, however long they wait",
         {spoke, unheard(8), answered, unheard(6)},
         2,
         {}},
        {"a bound below one still lets the newest wait", {unheard(1), unheard(2)}, 0, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpLimits limits;
        limits.maxUnheardConnections = c.bound;
        EXPECT_EQ(unheardGivingWay(c.candidates, limits), c.leaving);
    }
}
