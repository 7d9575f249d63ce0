#pragma once
// The figures of the usage reports, counted by the database over
// LICENSE_ALLOCATION and DENIALS (their date indexes), and the kept figures
// of completed periods (USAGE_SUMMARY): a day, week or month that has ended
// gets no new hand-out, so what was counted for it once holds.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/database.h"

namespace ls::storage {

// Beside the five: kept figures of completed report periods.
const TableDef& UsageSummaryTable();

// Which hand-outs a report counts: all, or those of some licences (the
// licences of one product). Key() names it in USAGE_SUMMARY.
struct UsageScope {
  bool all = true;
  std::vector<int64_t> licenses;  // sorted; used when !all
  std::string Key() const;
};

struct UsageFigures {
  int64_t handOuts = 0, computers = 0, users = 0;
  bool operator==(const UsageFigures&) const = default;
};

// Hand-outs, distinct computers and distinct users in [from, to).
UsageFigures CountUsage(Connection& db, const DateTime& from, const DateTime& to,
                        const UsageScope& scope);
// The same per local day ("YYYY-MM-DD") in [from, to); days without a
// hand-out are not listed.
std::map<std::string, UsageFigures> CountUsageByDay(Connection& db, const DateTime& from,
                                                    const DateTime& to, const UsageScope& scope);
// Denials per local day in [from, to), of the scope's licences.
std::map<std::string, int64_t> CountDenialsByDay(Connection& db, const DateTime& from,
                                                 const DateTime& to, const UsageScope& scope);

// The computers (or users) with the most hand-outs in [from, to), most
// first (ties by name), and how many distinct ones there were, in one pass.
struct Ranked {
  std::string name;
  int64_t handOuts = 0;
};
struct Ranking {
  std::vector<Ranked> top;
  int64_t distinct = 0;
};
enum class RankBy { Computer, User };
Ranking RankUsage(Connection& db, RankBy by, const DateTime& from, const DateTime& to,
                  const UsageScope& scope, int limit);

// The kept figures of step ("day", "week", "month") and scope for periods
// starting in [from, to), by the period's start (DateTime::ToStorage).
std::map<std::string, UsageFigures> ReadUsageSummary(Connection& db, const std::string& step,
                                                     const UsageScope& scope, const DateTime& from,
                                                     const DateTime& to);
// The most rows USAGE_SUMMARY keeps: beyond them the oldest periods go
// (a report that needs them counts them again).
inline constexpr int64_t kUsageSummaryMaxRows = 100000;

// Keeps figures of completed periods (one transaction); a period kept
// already (another server's) is left as it is. In the same transaction the
// figures no report can read any more go: those of a set of licences that
// no product has now (a product's set changes when a licence is added,
// deleted or renamed, and its report then keys new rows), and the oldest
// beyond maxRows.
void KeepUsageSummary(Connection& db, const std::string& step, const UsageScope& scope,
                      const std::vector<std::pair<DateTime, UsageFigures>>& periods,
                      int64_t maxRows = kUsageSummaryMaxRows);

// The scope keys a report can ask for now: "*" and each product's licences
// (names compared as the reports compare them, ASCII letter case ignored).
std::set<std::string> UsableScopeKeys(Connection& db);

}  // namespace ls::storage
