// CopyDatabase: every row of the five tables from one backend to the other.
#include "storage/migrate.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>

#include "storage/pg_session.h"
#include "storage/schema.h"
#include "storage/sqlite_util.h"
#include "storage/value.h"
#include "base/error.h"

namespace ls::storage {
namespace {

using detail::Null;
using detail::Row;
using detail::Value;

constexpr int kBatch = 5000;

std::string Columns(const TableDef& t) {
  std::string names;
  for (const auto& c : t.columns) {
    if (!names.empty()) names += ", ";
    names += c.name;
  }
  return names;
}

std::string ValueText(const Value& v) {
  if (std::holds_alternative<Null>(v)) return "NULL";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return std::get<std::string>(v);
}

bool IsNumberKind(Kind k) {
  return k == Kind::Ident || k == Kind::Count || k == Kind::Counter || k == Kind::Int;
}

// The rows of one table after `afterRowid`, in rowid order, at most kBatch.
std::vector<Row> ReadBatch(Connection& c, const TableDef& t, int64_t afterRowid) {
  if (detail::PgSession* pg = c.Pg()) {
    detail::PgResult r = pg->Run("SELECT ls_rowid, " + Columns(t) + " FROM " + t.name +
                                     " WHERE ls_rowid > $1 ORDER BY ls_rowid LIMIT " +
                                     std::to_string(kBatch),
                                 {Value(afterRowid)}, std::string("Could not read ") + t.name);
    return detail::ReadPgRows(r, t, true);
  }
  const std::string what = std::string("Could not read ") + t.name;
  detail::Statement s(c.Handle(),
                      "SELECT rowid, " + Columns(t) + " FROM " + t.name +
                          " WHERE rowid > ? ORDER BY rowid LIMIT " + std::to_string(kBatch),
                      what);
  s.BindInt(1, afterRowid, what);
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    Row row;
    row.rowid = sqlite3_column_int64(s.get(), 0);
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const int col = static_cast<int>(i) + 1;
      switch (sqlite3_column_type(s.get(), col)) {
        case SQLITE_NULL:
          row.values.emplace_back(Null{});
          break;
        case SQLITE_INTEGER:
          row.values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(s.get(), col)));
          break;
        case SQLITE_FLOAT:
          row.values.emplace_back(sqlite3_column_double(s.get(), col));
          break;
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), col));
          row.values.emplace_back(
              std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s.get(), col))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) detail::Fail(c.Handle(), what);
  return rows;
}

// A number column of PostgreSQL takes whole numbers only; SQLite may hold
// anything there (another tool wrote it). Such a value stops the copy rather
// than becoming NULL.
Value ForPostgres(const TableDef& t, size_t column, const Row& row) {
  const Value& v = row.values[column];
  if (!IsNumberKind(t.columns[column].kind) || std::holds_alternative<Null>(v) ||
      std::holds_alternative<int64_t>(v)) {
    return v;
  }
  if (auto* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9.2e18) {
      return static_cast<int64_t>(*d);
    }
  } else {
    const auto& s = std::get<std::string>(v);
    int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec == std::errc() && ptr == s.data() + s.size()) return parsed;
  }
  throw Error(std::string(t.name) + " row " + std::to_string(row.rowid) + ": " +
              t.columns[column].name + " holds '" + ValueText(v) +
              "', which is no whole number; PostgreSQL's column cannot hold it");
}

void WriteRows(Connection& c, const TableDef& t, const std::vector<Row>& rows) {
  std::string marks;
  for (size_t i = 0; i <= t.columns.size(); ++i) {
    if (i) marks += ", ";
    marks += c.Pg() ? "$" + std::to_string(i + 1) : std::string("?");
  }
  if (detail::PgSession* pg = c.Pg()) {
    const std::string sql = std::string("INSERT INTO ") + t.name + " (ls_rowid, " + Columns(t) +
                            ") VALUES (" + marks + ")";
    for (const Row& row : rows) {
      std::vector<Value> params{Value(row.rowid)};
      for (size_t i = 0; i < t.columns.size(); ++i) params.push_back(ForPostgres(t, i, row));
      pg->Run(sql, params, std::string("Could not copy ") + t.name + " row " +
                               std::to_string(row.rowid));
    }
    return;
  }
  const std::string sql =
      std::string("INSERT INTO ") + t.name + " (rowid, " + Columns(t) + ") VALUES (" + marks + ")";
  const std::string what = std::string("Could not copy into ") + t.name;
  detail::Statement s(c.Handle(), sql, what);
  for (const Row& row : rows) {
    sqlite3_reset(s.get());
    s.BindInt(1, row.rowid, what);
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const int index = static_cast<int>(i) + 2;
      const Value& v = row.values[i];
      if (std::holds_alternative<Null>(v)) {
        sqlite3_bind_null(s.get(), index);
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        s.BindInt(index, *n, what);
      } else if (auto* d = std::get_if<double>(&v)) {
        sqlite3_bind_double(s.get(), index, *d);
      } else {
        s.BindText(index, std::get<std::string>(v), what);
      }
    }
    s.Run(what);
  }
}

int64_t CountRows(Connection& c, const TableDef& t) {
  const std::string sql = std::string("SELECT count(*) FROM ") + t.name;
  if (detail::PgSession* pg = c.Pg()) {
    detail::PgResult r = pg->Run(sql, {}, "Could not count " + std::string(t.name));
    return std::strtoll(r.Text(0, 0).c_str(), nullptr, 10);
  }
  const std::string what = "Could not count " + std::string(t.name);
  detail::Statement s(c.Handle(), sql, what);
  if (sqlite3_step(s.get()) != SQLITE_ROW) detail::Fail(c.Handle(), what);
  return sqlite3_column_int64(s.get(), 0);
}

}  // namespace

std::vector<TableCount> CopyDatabase(const Location& from, const Location& to,
                                     const std::function<void(const TableCount&)>& progress) {
  Connection source;
  source.Open(from);
  // One snapshot of the source for the whole copy, so the counts compared at
  // the end are those of the rows that were copied.
  if (detail::PgSession* pg = source.Pg()) {
    pg->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
             "Could not read '" + source.Path() + "'");
  } else {
    source.Execute("BEGIN");
    source.Execute("SELECT count(*) FROM ID_GENERATOR");  // takes the snapshot now
  }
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
        WriteRows(target, *t, rows);
        count.rows += static_cast<int64_t>(rows.size());
        after = rows.back().rowid;
      }
      if (detail::PgSession* pg = target.Pg()) {
        // New rows continue after the copied ones.
        pg->Run(std::string("SELECT setval(pg_get_serial_sequence('") + t->name +
                    "', 'ls_rowid'), coalesce(max(ls_rowid), 0) + 1, false) FROM " + t->name,
                {}, "Could not continue the row numbers of " + std::string(t->name));
      }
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
