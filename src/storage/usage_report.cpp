// The usage reports' queries. Every figure is an aggregate the database
// computes over an index range of REQUEST_DATE (DENIAL_DATE); what comes
// back is one row per day or per name in the result, never the hand-outs.
#include "storage/usage_report.h"

#include <algorithm>
#include <string>
#include <utility>

#include "storage/backend.h"
#include "storage/schema.h"
#include "base/text.h"
#include "storage/records.h"

namespace ls::storage {
namespace {

// The shape of the aggregate rows (not a table: the names are the columns'
// aliases in the queries below).
const TableDef& ResultRow() {
  static const TableDef t{"USAGE_REPORT",
                          {{"NAME", Kind::Text, 250},
                           {"N", Kind::Count},
                           {"C", Kind::Count},
                           {"U", Kind::Count},
                           {"TOTAL", Kind::Count}}};
  return t;
}

// " AND +LICENSE_ID IN (?,...)" for a scope of some licences; a scope of no
// licence selects nothing. The ids are bound, never written into the text.
// The unary plus (a no-op in both engines) keeps SQLite's planner on the
// time index: through the licence index a week of a big licence would read
// every hand-out the licence ever had.
std::string ScopeCondition(const UsageScope& scope) {
  if (scope.all) return {};
  if (scope.licenses.empty()) return " AND 0=1";
  std::string sql = " AND +LICENSE_ID IN (";
  for (size_t i = 0; i < scope.licenses.size(); ++i) sql += i == 0 ? "?" : ",?";
  return sql + ")";
}

// Binds from, to and the scope's licences from position 1 on; the next
// free position.
int BindRange(Dataset& ds, const DateTime& from, const DateTime& to, const UsageScope& scope) {
  int position = 1;
  ds.BindDateTime(position++, from);
  ds.BindDateTime(position++, to);
  if (!scope.all)
    for (const int64_t id : scope.licenses) ds.BindInt(position++, id);
  return position;
}

UsageFigures FiguresOf(const Dataset& ds) {
  return {ds.AsInt("N"), ds.AsInt("C"), ds.AsInt("U")};
}

}  // namespace

const TableDef& UsageSummaryTable() {
  static const TableDef t{"USAGE_SUMMARY",
                          {{"STEP", Kind::Text, 5},
                           {"PERIOD_START", Kind::DateTime},
                           {"SCOPE", Kind::LongText},
                           {"HANDOUTS", Kind::Count},
                           {"COMPUTERS", Kind::Count},
                           {"USERS", Kind::Count}}};
  return t;
}

std::string UsageScope::Key() const {
  if (all) return "*";
  std::string key;
  for (const int64_t id : licenses) {
    if (!key.empty()) key += ',';
    key += std::to_string(id);
  }
  return key;
}

UsageFigures CountUsage(Connection& db, const DateTime& from, const DateTime& to,
                        const UsageScope& scope) {
  Dataset ds(db, ResultRow(),
             "select count(*) as N, count(distinct COMPUTER_NAME) as C, "
             "count(distinct OS_USER) as U from LICENSE_ALLOCATION "
             "where REQUEST_DATE>=? and REQUEST_DATE<?" + ScopeCondition(scope));
  BindRange(ds, from, to, scope);
  ds.Open();
  const UsageFigures figures = ds.IsEmpty() ? UsageFigures{} : FiguresOf(ds);
  ds.Close();
  return figures;
}

std::map<std::string, UsageFigures> CountUsageByDay(Connection& db, const DateTime& from,
                                                    const DateTime& to, const UsageScope& scope) {
  // The stored text begins with the local date: its first ten characters
  // are the day, in both engines.
  Dataset ds(db, ResultRow(),
             "select substr(REQUEST_DATE, 1, 10) as NAME, count(*) as N, "
             "count(distinct COMPUTER_NAME) as C, count(distinct OS_USER) as U "
             "from LICENSE_ALLOCATION where REQUEST_DATE>=? and REQUEST_DATE<?" +
                 ScopeCondition(scope) + " group by substr(REQUEST_DATE, 1, 10)");
  BindRange(ds, from, to, scope);
  ds.Open();
  std::map<std::string, UsageFigures> days;
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) days[ds.AsText("NAME")] = FiguresOf(ds);
  ds.Close();
  return days;
}

std::map<std::string, int64_t> CountDenialsByDay(Connection& db, const DateTime& from,
                                                 const DateTime& to, const UsageScope& scope) {
  Dataset ds(db, ResultRow(),
             "select substr(DENIAL_DATE, 1, 10) as NAME, count(*) as N from DENIALS "
             "where DENIAL_DATE>=? and DENIAL_DATE<?" + ScopeCondition(scope) +
                 " group by substr(DENIAL_DATE, 1, 10)");
  BindRange(ds, from, to, scope);
  ds.Open();
  std::map<std::string, int64_t> days;
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) days[ds.AsText("NAME")] = ds.AsInt("N");
  ds.Close();
  return days;
}

Ranking RankUsage(Connection& db, RankBy by, const DateTime& from, const DateTime& to,
                  const UsageScope& scope, int limit) {
  // Fixed column names only: nothing of the request reaches the text.
  const std::string column = by == RankBy::Computer ? col::kComputerName : col::kOsUser;
  // The count of groups over the whole grouping (the window runs before the
  // limit) gives the distinct names in the same pass as the top ones.
  Dataset ds(db, ResultRow(),
             "select NAME, N, count(*) over () as TOTAL from (select " + column +
                 " as NAME, count(*) as N from LICENSE_ALLOCATION "
                 "where REQUEST_DATE>=? and REQUEST_DATE<? and " + column + " is not null" +
                 ScopeCondition(scope) + " group by " + column +
                 ") g order by N desc, NAME limit ?");
  const int position = BindRange(ds, from, to, scope);
  ds.BindInt(position, limit);
  ds.Open();
  Ranking ranking;
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
    ranking.distinct = ds.AsInt("TOTAL");
    ranking.top.push_back({ds.AsText("NAME"), ds.AsInt("N")});
  }
  ds.Close();
  return ranking;
}

std::map<std::string, UsageFigures> ReadUsageSummary(Connection& db, const std::string& step,
                                                     const UsageScope& scope, const DateTime& from,
                                                     const DateTime& to) {
  Dataset ds(db, UsageSummaryTable(),
             "select * from USAGE_SUMMARY where STEP=? and SCOPE=? and PERIOD_START>=? and "
             "PERIOD_START<?");
  ds.BindText(1, step);
  ds.BindText(2, scope.Key());
  ds.BindDateTime(3, from);
  ds.BindDateTime(4, to);
  ds.Open();
  std::map<std::string, UsageFigures> kept;
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
    const auto start = ds.AsDateTime("PERIOD_START");
    if (!start) continue;
    // Two servers over one database may both have kept a period: the
    // figures are the same, the first row counts.
    kept.try_emplace(start->ToStorage(), UsageFigures{ds.AsInt("HANDOUTS"), ds.AsInt("COMPUTERS"),
                                                      ds.AsInt("USERS")});
  }
  ds.Close();
  return kept;
}

std::set<std::string> UsableScopeKeys(Connection& db) {
  std::map<std::string, UsageScope> products;
  // Two columns, not "*": inside the keeping transaction a PostgreSQL read
  // of whole rows would lock every licence until it commits.
  Dataset ds(db, LicensesTable(),
             Sql({"select ", col::kLicenseId, ", ", col::kProductName, " from ", tbl::kLicenses}));
  ds.Open();
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
    const std::string product = ds.AsText(col::kProductName);
    if (product.empty()) continue;
    UsageScope& scope = products[AsciiUpper(product)];
    scope.all = false;
    scope.licenses.push_back(ds.AsInt(col::kLicenseId));
  }
  ds.Close();
  std::set<std::string> keys{UsageScope{}.Key()};
  for (auto& [name, scope] : products) {
    std::sort(scope.licenses.begin(), scope.licenses.end());
    scope.licenses.erase(std::unique(scope.licenses.begin(), scope.licenses.end()),
                         scope.licenses.end());
    keys.insert(scope.Key());
  }
  return keys;
}

namespace {

// The rows of scopes no report can ask for, and the oldest beyond maxRows.
void PurgeUsageSummary(Connection& db, int64_t maxRows) {
  const std::set<std::string> usable = UsableScopeKeys(db);
  std::vector<std::string> unusable;
  {
    Dataset ds(db, UsageSummaryTable(), "select distinct SCOPE from USAGE_SUMMARY");
    ds.Open();
    for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
      std::string key = ds.AsText("SCOPE");
      if (!usable.contains(key)) unusable.push_back(std::move(key));
    }
    ds.Close();
  }
  for (const std::string& key : unusable)
    db.Change("delete from USAGE_SUMMARY where SCOPE=?", {key});
  const int64_t rows = db.QueryInt("select count(*) from USAGE_SUMMARY", {});
  if (rows <= maxRows) return;
  const std::string rowid = db.Engine().SqlDialect().rowidColumn;
  db.Change("delete from USAGE_SUMMARY where " + rowid + " in (select " + rowid +
                " from USAGE_SUMMARY order by PERIOD_START, " + rowid + " limit ?)",
            {rows - maxRows});
}

}  // namespace

void KeepUsageSummary(Connection& db, const std::string& step, const UsageScope& scope,
                      const std::vector<std::pair<DateTime, UsageFigures>>& periods,
                      int64_t maxRows) {
  if (periods.empty()) return;
  const std::string key = scope.Key();
  Transaction tx(db);
  Dataset ds(db, UsageSummaryTable(), "select * from USAGE_SUMMARY where 0=1");
  for (const auto& [start, figures] : periods) {
    if (db.QueryInt("select count(*) from USAGE_SUMMARY where STEP=? and SCOPE=? and "
                    "PERIOD_START=?",
                    {step, key, start.ToStorage()}) > 0)
      continue;
    ds.Close();
    ds.Open();
    ds.Insert();
    ds.SetText("STEP", step);
    ds.SetDateTime("PERIOD_START", start);
    ds.SetText("SCOPE", key);
    ds.SetInt("HANDOUTS", figures.handOuts);
    ds.SetInt("COMPUTERS", figures.computers);
    ds.SetInt("USERS", figures.users);
    ds.Post();
  }
  ds.Close();
  PurgeUsageSummary(db, maxRows);
  tx.Commit();
}

}  // namespace ls::storage
