/*
 * Checks a one-shot stopwatch on an injected clock: gated() stores the current moment, take()
 * returns the milliseconds since then and forgets it, and clear() forgets it unmeasured.
 */
#include "src/auth/login_resume.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(LoginResume, MeasuresOnceAndClampsToAnHour)
{
    int64_t now = 1'700'000'000'000;
    LoginResume resume([&now] { return now; });
    EXPECT_EQ(resume.take(), std::nullopt);
    EXPECT_EQ(resume.gated(), now);
    EXPECT_EQ(resume.take(), 0);
    EXPECT_EQ(resume.take(), std::nullopt);

    resume.gated();
    now += 42'000;
    EXPECT_EQ(resume.take(), 42'000);

    resume.gated();
    // Five hours are 18,000,000 ms, which take() cuts to 3,600,000.
    now += 5 * 3600'000;
    EXPECT_EQ(resume.take(), 3600'000);

    // A clock set back never gives a negative time.
    resume.gated();
    now -= 60'000;
    EXPECT_EQ(resume.take(), 0);

    resume.gated();
    resume.clear();
    EXPECT_EQ(resume.take(), std::nullopt);
}

} // namespace
} // namespace vx
