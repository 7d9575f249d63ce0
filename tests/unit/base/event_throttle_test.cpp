// The event throttle: one entry per key and interval, the count of the ones
// held back, and a bounded table under many distinct keys.
#include "base/event_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace ls {
namespace {

using namespace std::chrono_literals;
using Clock = EventThrottle::Clock;

TEST(EventThrottleTest, OnePerKeyAndIntervalWithTheCountHeldBack) {
  EventThrottle throttle(60s);
  const Clock::time_point t0{};
  EXPECT_EQ(throttle.Admit("disk full", t0), 0u);
  EXPECT_EQ(throttle.Admit("disk full", t0 + 1s), std::nullopt);
  EXPECT_EQ(throttle.Admit("disk full", t0 + 59s), std::nullopt);
  EXPECT_EQ(throttle.Admit("locked", t0 + 2s), 0u);  // another key is not held back
  EXPECT_EQ(throttle.Admit("disk full", t0 + 60s), 2u);
  EXPECT_EQ(throttle.Admit("disk full", t0 + 121s), 0u);
}

TEST(EventThrottleTest, ManyDistinctKeysStayBounded) {
  EventThrottle throttle(60s, 4);
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(throttle.Admit("k" + std::to_string(i), t0), 0u);
  EXPECT_EQ(throttle.Admit("k4", t0 + 1s), std::nullopt);  // table full of recent keys
  EXPECT_EQ(throttle.Admit("k4", t0 + 61s), 0u);           // the old ones were forgotten
}

}  // namespace
}  // namespace ls
