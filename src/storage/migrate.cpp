// CopyDatabase: every row of the five tables from one backend to the other.
#include "storage/migrate.h"

#include <limits>

#include "storage/backend.h"
#include "storage/schema.h"
#include "storage/value.h"
#include "base/error.h"

namespace ls::storage {
namespace {

using detail::Row;
using detail::Value;

constexpr int kBatch = 5000;

// The rows of one table after `afterRowid`, in rowid order, at most kBatch.
std::vector<Row> ReadBatch(Connection& c, const TableDef& t, int64_t afterRowid) {
  detail::Backend& backend = c.Engine();
  const detail::Dialect& dialect = backend.SqlDialect();
  const std::string rowid = dialect.rowidColumn;
  return backend.ReadRows("SELECT " + rowid + ", " + detail::ColumnList(t) + " FROM " + t.name +
                              " WHERE " + rowid + " > " + detail::Mark(dialect, 1) +
                              " ORDER BY " + rowid + " LIMIT " + std::to_string(kBatch),
                          {Value(afterRowid)}, t, std::string("Could not read ") + t.name);
}

int64_t CountRows(Connection& c, const TableDef& t) {
  return c.Engine().QueryInt(std::string("SELECT count(*) FROM ") + t.name,
                             "Could not count " + std::string(t.name));
}

}  // namespace

std::vector<TableCount> CopyDatabase(const Location& from, const Location& to,
                                     const std::function<void(const TableCount&)>& progress) {
  Connection source;
  source.Open(from);
  // One snapshot of the source for the whole copy, so the counts compared at
  // the end are those of the rows that were copied.
  source.Engine().BeginSnapshot();
  std::vector<TableCount> counts;
  Connection target;
  target.Create(to, [&] {
    // Create wrote the two fresh counters; the source's replace them.
    target.Execute("DELETE FROM ID_GENERATOR");
    for (const TableDef* t : AllTables()) {
      TableCount count{t->name, 0};
      int64_t after = std::numeric_limits<int64_t>::min();
      for (;;) {
        const std::vector<Row> rows = ReadBatch(source, *t, after);
        if (rows.empty()) break;
        target.Engine().CopyRows(*t, rows);
        count.rows += static_cast<int64_t>(rows.size());
        after = rows.back().rowid;
      }
      // New rows continue after the copied ones.
      target.Engine().ContinueRowIds(*t);
      const int64_t inSource = CountRows(source, *t);
      const int64_t inTarget = CountRows(target, *t);
      if (inSource != count.rows || inTarget != count.rows) {
        throw Error(std::string("The copy of ") + t->name + " does not add up: " +
                    std::to_string(inSource) + " rows in the source, " +
                    std::to_string(count.rows) + " copied, " + std::to_string(inTarget) +
                    " in the target; nothing was kept");
      }
      counts.push_back(count);
      if (progress) progress(count);
    }
  });
  target.Close();
  return counts;
}

}  // namespace ls::storage
