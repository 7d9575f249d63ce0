// When a licence's end is told: the thresholds, the one reached, the seconds
// between stored times, and the next moment of the daily summary.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "licensing/alert_events.h"
#include "platform/platform.h"

namespace ls::licensing {
namespace {

using storage::DateTime;

// The cases show the setting first, then 7 and 1 only where they lie below it, so a setting of 7
// or 1 is not repeated.
TEST(ExpiryThresholdsTest, TheSettingThenSevenAndOneBelowIt) {
  EXPECT_EQ(ExpiryThresholds(30), (std::vector<int>{30, 7, 1}));
  EXPECT_EQ(ExpiryThresholds(7), (std::vector<int>{7, 1}));
  EXPECT_EQ(ExpiryThresholds(3), (std::vector<int>{3, 1}));
  EXPECT_EQ(ExpiryThresholds(1), (std::vector<int>{1}));
}

struct ReachedCase {
  int64_t secondsLeft;
  std::optional<int> reached;
};

class ReachedThresholdTest : public ::testing::TestWithParam<ReachedCase> {};

// Traced: 8 days left exceeds 7 but not 30, so 30 is reached; zero seconds left still reaches 1.
TEST_P(ReachedThresholdTest, TheSmallestThresholdNotExceeded) {
  EXPECT_EQ(ReachedThreshold({30, 7, 1}, GetParam().secondsLeft), GetParam().reached);
}

constexpr int64_t kDay = 86400;
// Thresholds count in whole days against seconds left: exactly 30*kDay reaches 30, while one
// second more reaches none.
INSTANTIATE_TEST_SUITE_P(Alerts, ReachedThresholdTest,
                         ::testing::Values(ReachedCase{31 * kDay, std::nullopt},
                                           ReachedCase{30 * kDay + 1, std::nullopt},
                                           ReachedCase{30 * kDay, 30}, ReachedCase{8 * kDay, 30},
                                           ReachedCase{7 * kDay, 7}, ReachedCase{2 * kDay, 7},
                                           ReachedCase{kDay, 1}, ReachedCase{1, 1},
                                           ReachedCase{0, 1}));

// 2024 is a leap year, so 28 February 23:00 to 1 March 23:00 is two days; the last case shows an
// earlier second argument gives a negative result.
TEST(SecondsBetweenTest, AcrossMonthsYearsAndLeapDays) {
  const DateTime a{2024, 2, 28, 23, 0, 0, 0};
  EXPECT_EQ(SecondsBetween(a, DateTime{2024, 3, 1, 23, 0, 0, 0}), 2 * kDay);
  EXPECT_EQ(SecondsBetween(DateTime{2026, 12, 31, 12, 0, 0, 0}, DateTime{2027, 1, 1, 0, 0, 1, 0}),
            12 * 3600 + 1);
  EXPECT_EQ(SecondsBetween(DateTime{2027, 1, 1, 0, 0, 0, 0}, DateTime{2026, 12, 31, 0, 0, 0, 0}),
            -kDay);
}

TEST(NextDailyMomentTest, TheNextLocalHourAndMinuteWithinADay) {
  const auto now = platform::WallClockNow();
  for (int minute : {0, 59, 450, 1439}) {
    const auto next = NextDailyMoment(now, minute);
    EXPECT_GT(next, now) << minute;
    // The bound is 25 hours rather than 24, leaving room for a local day longer than 24 hours,
    // such as across a clock change.
    EXPECT_LE(next - now, std::chrono::hours(25)) << minute;
    const std::tm tm = platform::LocalTime(std::chrono::system_clock::to_time_t(next));
    // Minutes since local midnight: 450 is 07:30 and 1439 is 23:59.
    EXPECT_EQ(tm.tm_hour * 60 + tm.tm_min, minute);
    EXPECT_EQ(tm.tm_sec, 0);
  }
}

}  // namespace
}  // namespace ls::licensing
