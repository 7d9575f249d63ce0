#pragma once
// The usage reports: the page (reports.html) and the figures behind it
// (/api/v1/reports/usage), counted by the database per day, week or month.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_context.h"
#include "storage/database.h"

namespace ls::admin {

// The longest period a report covers, in days (ten years).
inline constexpr int kMaxReportDays = 3660;
// How many computers and users the top lists name.
inline constexpr int kReportTopCount = 10;

// Days since 1970-01-01 of a date (its time ignored), and back (midnight).
int64_t DayNumber(const storage::DateTime& day);
storage::DateTime DayFromNumber(int64_t days);

// What the query asked for, checked: the days from first to last
// (midnights, last included), the product ("" for all) and the step.
struct ReportRequest {
  storage::DateTime first, last;
  std::string product;
  std::string step;  // "day", "week" or "month"
};
// Reads from, to (YYYY-MM-DD; to defaults to today, from to 29 days before
// to), product and step (day, week, month; by default by the period's
// length). Returns the reason for a refusal (the 400 reply's message), or
// empty text with out filled.
std::string ParseReportRequest(std::string_view from, std::string_view to, std::string_view product,
                               std::string_view step, const storage::DateTime& today,
                               ReportRequest& out);
// The step a period of that many days is shown in when none is asked for.
std::string DefaultStep(int64_t days);

// One bar of a report: [start, end) at midnights; whole when it is a
// complete calendar week (from Monday) or month, or a day, rather than cut
// by the period's first or last day.
struct ReportPeriod {
  storage::DateTime start, end;
  bool whole = true;
};
std::vector<ReportPeriod> ReportPeriods(const ReportRequest& request);

void ServeReportsPage(server::RequestContext& ctx);
void ServeUsageReport(server::RequestContext& ctx);

}  // namespace ls::admin
