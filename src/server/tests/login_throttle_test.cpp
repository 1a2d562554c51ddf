// Tests of the per-address slowing of failed logins.
#include "server/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::milliseconds;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, DelayDoublesFromTheThirdFailureUpToEightTimesTheFirst) {
    struct Case {
        int failures, first;
        long long ms;
    } cases[] = {
        {0, 250, 0},    {1, 250, 0},    {2, 250, 0},    {3, 250, 250},    {4, 250, 500},
        {5, 250, 1000}, {6, 250, 2000}, {7, 250, 2000}, {500, 250, 2000}, {3, 10, 10},
        {9, 10, 80},    {3, 0, 0},      {9, -5, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(LoginThrottle::delayAfter(c.failures, c.first).count(), c.ms)
            << c.failures << " failures, first delay " << c.first;
    }
}

// A turn that needs no waiting: not after the moment it was handed out.
bool isNow(Clock::time_point turn) {
    return turn <= Clock::now();
}

// The turns are time points: the test checks them against the clock read
// around each call, so nothing depends on how fast the machine is.
TEST(LoginThrottle, TurnsOfOneAddressWaitAndOtherAddressesDoNot) {
    LoginThrottle throttle;
    const int first = 1000;
    Clock::time_point beforeThird;
    for (int i = 1; i <= 3; i++) {
        EXPECT_TRUE(isNow(throttle.turn("10.0.0.1", first))) << "attempt " << i;
        beforeThird = Clock::now();
        EXPECT_EQ(throttle.failed("10.0.0.1", first), i);
    }
    // Two attempts at once on two connections: turns one delay apart.
    Clock::time_point a = throttle.turn("10.0.0.1", first);
    Clock::time_point b = throttle.turn("10.0.0.1", first);
    EXPECT_GE(a - beforeThird, milliseconds(first));
    EXPECT_GE(b - a, milliseconds(first));
    // Another address is not held up by the first one's failures.
    EXPECT_TRUE(isNow(throttle.turn("10.0.0.2", first)));
    EXPECT_EQ(throttle.failed("10.0.0.2", first), 1);

    // The fourth failure doubles the wait; a success starts afresh.
    Clock::time_point beforeFourth = Clock::now();
    EXPECT_EQ(throttle.failed("10.0.0.1", first), 4);
    EXPECT_GE(throttle.turn("10.0.0.1", first) - beforeFourth, milliseconds(2 * first));
    throttle.succeeded("10.0.0.1");
    EXPECT_TRUE(isNow(throttle.turn("10.0.0.1", first)));
    EXPECT_EQ(throttle.failed("10.0.0.1", first), 1);
}

}  // namespace
