// The report's parameters, periods and JSON text, without a server.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "admin/reports.h"
#include "base/json.h"

namespace ls::admin {
namespace {

// A date at midnight; the time fields keep their defaults.
storage::DateTime Day(int y, int m, int d) {
  storage::DateTime t;
  t.year = y;
  t.month = m;
  t.day = d;
  return t;
}

// The first ten characters of the storage form, the YYYY-MM-DD part, so the cases compare days
// only.
std::string Text(const storage::DateTime& d) { return d.ToStorage().substr(0, 10); }

TEST(ReportDays, DayNumbersRunThroughLeapYearsAndBack) {
  // Day 0 is 1970-01-01; 2000 has a 29 February and 2100 does not, by the century rule.
  EXPECT_EQ(DayNumber(Day(1970, 1, 1)), 0);
  EXPECT_EQ(DayNumber(Day(2000, 3, 1)) - DayNumber(Day(2000, 2, 28)), 2);  // 29 February
  EXPECT_EQ(DayNumber(Day(2100, 3, 1)) - DayNumber(Day(2100, 2, 28)), 1);  // none
  // Round-trips every day from December 1999 to February 2001, across the leap day of 2000.
  for (int64_t n = DayNumber(Day(1999, 12, 1)); n < DayNumber(Day(2001, 3, 1)); ++n)
    ASSERT_EQ(DayNumber(DayFromNumber(n)), n);
  EXPECT_EQ(Text(DayFromNumber(DayNumber(Day(2024, 12, 31)) + 1)), "2025-01-01");
}

struct ParseCase {
  const char *from, *to, *step;
  const char* want;  // "FIRST LAST STEP", or the start of the refusal
};

class ReportParameters : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ReportParameters, AreReadOrRefusedWithAReason) {
  const auto& c = GetParam();
  ReportRequest r;
  // Today is fixed at 2026-12-17, so defaulted dates come out the same on every run.
  const std::string problem = ParseReportRequest(c.from, c.to, "", c.step, Day(2026, 12, 17), r);
  const std::string got =
      problem.empty() ? Text(r.first) + " " + Text(r.last) + " " + r.step : problem;
  EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want);
}

// Without from, the period is the thirty days ending at to, which defaults to today. Without step
// it follows the length: 92 days still get day, 93 get week, 731 still get week and 732 get month.
// 1899-12-31 and 9999-01-02 are refused while 9998-12-31 is accepted, and any text that is not
// exactly YYYY-MM-DD is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportParameters,
    ::testing::Values(
        ParseCase{"", "", "", "2026-11-18 2026-12-17 day"},
        ParseCase{"", "2026-03-31", "", "2026-03-02 2026-03-31 day"},
        ParseCase{"2026-01-01", "2026-12-17", "", "2026-01-01 2026-12-17 week"},
        ParseCase{"2026-09-17", "2026-12-17", "", "2026-09-17 2026-12-17 day"},  // 92 days
        ParseCase{"2026-09-16", "2026-12-17", "", "2026-09-16 2026-12-17 week"},
        ParseCase{"2024-12-17", "2026-12-17", "", "2024-12-17 2026-12-17 week"},  // 731 days
        ParseCase{"2024-12-16", "2026-12-17", "", "2024-12-16 2026-12-17 month"},
        ParseCase{"2026-12-17", "2026-12-17", "month", "2026-12-17 2026-12-17 month"},
        ParseCase{"2024-02-29", "2024-02-29", "", "2024-02-29 2024-02-29 day"},
        ParseCase{"2025-02-29", "", "", "from: '2025-02-29' is not a date"},
        ParseCase{"2026-1-01", "", "", "from: '2026-1-01' is not a date"},
        ParseCase{"1899-12-31", "", "", "from: '1899-12-31' is not a date"},
        ParseCase{"9998-12-30", "9998-12-31", "", "9998-12-30 9998-12-31 day"},
        ParseCase{"9999-01-01", "9999-01-02", "", "to: '9999-01-02' is not a date"},
        ParseCase{"2026-01-01 ", "", "", "from: '2026-01-01 ' is not a date"},
        ParseCase{"", "17.12.2026", "", "to: '17.12.2026' is not a date"},
        ParseCase{"", "2026-12-17T00:00", "", "to: '2026-12-17T00:00' is not a date"},
        ParseCase{"2026-12-18", "2026-12-17", "", "The period ends (to 2026-12-17) before it begins (from 2026-12-18)."},
        ParseCase{"2016-12-01", "2026-12-17", "", "The period has 3669 days; a report covers at most 3660."},
        ParseCase{"", "", "Day", "step: 'Day' is not one of day, week, month."},
        ParseCase{"", "", "year", "step: 'year' is not one of day, week, month."}));

// A period of just under ten years still fits within the 3660-day limit and gets month steps by
// default.
TEST(ReportParameters, TheLongestPeriodFits) {
  ReportRequest r;
  EXPECT_EQ(ParseReportRequest("2016-12-25", "2026-12-17", "", "", Day(2026, 12, 17), r), "");
  EXPECT_EQ(r.step, "month");
}

// Each period becomes (start, end, whole), where end is the day after the period's last day.
std::vector<std::tuple<std::string, std::string, bool>> Periods(const char* from, const char* to,
                                                                 const char* step) {
  ReportRequest r;
  EXPECT_EQ(ParseReportRequest(from, to, "", step, Day(2026, 12, 17), r), "");
  std::vector<std::tuple<std::string, std::string, bool>> out;
  for (const auto& p : ReportPeriods(r)) out.emplace_back(Text(p.start), Text(p.end), p.whole);
  return out;
}

// Periods cut short at either end are not whole: 16 March is a Monday and the last day of the
// request, so it makes a one-day stub, as does Sunday 1 March at the start.
TEST(ReportPeriods, WeeksRunFromMondayAndMonthsFromTheFirstCutAtTheEnds) {
  using P = std::vector<std::tuple<std::string, std::string, bool>>;
  // 2026-03-01 is a Sunday.
  EXPECT_EQ(Periods("2026-03-01", "2026-03-16", "week"),
            (P{{"2026-03-01", "2026-03-02", false},
               {"2026-03-02", "2026-03-09", true},
               {"2026-03-09", "2026-03-16", true},
               {"2026-03-16", "2026-03-17", false}}));
  EXPECT_EQ(Periods("2024-01-15", "2024-03-31", "month"),
            (P{{"2024-01-15", "2024-02-01", false},
               {"2024-02-01", "2024-03-01", true},
               {"2024-03-01", "2024-04-01", true}}));
  // Day steps are whole in each case, across a change of year too.
  EXPECT_EQ(Periods("2025-12-31", "2026-01-01", "day"),
            (P{{"2025-12-31", "2026-01-01", true}, {"2026-01-01", "2026-01-02", true}}));
}

TEST(ReportJson, StringsAreEscapedForAScriptElement) {
  EXPECT_EQ(JsonString("PC-1"), "\"PC-1\"");
  EXPECT_EQ(JsonString("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
  EXPECT_EQ(JsonString("</script><b>&"), "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"");
  EXPECT_EQ(JsonString("\xc3\xa9l\xc3\xa8ve"), "\"\xc3\xa9l\xc3\xa8ve\"");  // UTF-8 as it is
}

}  // namespace
}  // namespace ls::admin
