// What both backends share: the statements built for a dialect, and which
// backend a location opens.
#include "storage/backend.h"

#include <cctype>

#include "storage/pg_backend.h"
#include "storage/sqlite_backend.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::storage::detail {

// For n = 3 the Numbered dialect gives "$3"; the Question dialect gives "?" whatever n is.
std::string Mark(const Dialect& dialect, int n) {
  return dialect.marks == Dialect::Marks::Numbered ? "$" + std::to_string(n) : std::string("?");
}

std::string ColumnList(const TableDef& table) {
  std::string names;
  for (const auto& c : table.columns) {
    if (!names.empty()) names += ", ";
    names += c.name;
  }
  return names;
}

// Marks are counted from 1 in the order of cols. For example, cols {0, 2} of columns A, B, C in
// the Numbered dialect give "INSERT INTO T (A, C) VALUES ($1, $2)", and " RETURNING " plus the
// rowid column is added when insertReturnsRowid is set.
std::string InsertSql(const TableDef& table, const std::vector<size_t>& cols,
                      const Dialect& dialect) {
  std::string text = std::string("INSERT INTO ") + table.name;
  if (cols.empty()) {
    text += " DEFAULT VALUES";
  } else {
    std::string names, marks;
    int count = 0;
    for (size_t c : cols) {
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += table.columns[c].name;
      marks += Mark(dialect, ++count);
    }
    text += " (" + names + ") VALUES (" + marks + ")";
  }
  if (dialect.insertReturnsRowid) text += std::string(" RETURNING ") + dialect.rowidColumn;
  return text;
}

// The row id's mark comes one past the last column's mark: with two columns this gives "A=$1, B=$2
// WHERE <rowid>=$3".
std::string UpdateSql(const TableDef& table, const std::vector<size_t>& cols,
                      const Dialect& dialect) {
  std::string text = std::string("UPDATE ") + table.name + " SET ";
  int count = 0;
  for (size_t k = 0; k < cols.size(); ++k) {
    if (k) text += ", ";
    text += std::string(table.columns[cols[k]].name) + "=" + Mark(dialect, ++count);
  }
  text += std::string(" WHERE ") + dialect.rowidColumn + "=" + Mark(dialect, ++count);
  return text;
}

// Matches "select" in any letter case after leading whitespace, then at least one whitespace, then
// "*". So "  SELECT * from T" returns 8, while "select*" and "selection" give npos.
size_t StarSelectEnd(std::string_view sql) {
  size_t p = 0;
  while (p < sql.size() && std::isspace(static_cast<unsigned char>(sql[p]))) ++p;
  // p is never past sql.size(), so the subtraction cannot wrap, and substr never reads past the
  // end.
  if (sql.size() - p < 6 || !AsciiIEquals(sql.substr(p, 6), "select")) return std::string::npos;
  size_t q = p + 6;
  if (q >= sql.size() || !std::isspace(static_cast<unsigned char>(sql[q]))) return std::string::npos;
  while (q < sql.size() && std::isspace(static_cast<unsigned char>(sql[q]))) ++q;
  if (q >= sql.size() || sql[q] != '*') return std::string::npos;
  // Returns the offset right after "select" rather than the position of "*", so the row id can be
  // inserted before the whitespace.
  return p + 6;
}

namespace {
// Being [[noreturn]] lets the int64_t-returning defaults below end without a return statement.
[[noreturn]] void NoFileCopy(const std::string& what) {
  throw Error(what + ": only a SQLite file is copied this way; PostgreSQL has its own tools");
}
}  // namespace

// Each of these base versions always raises, with the caller's `what` as the message prefix.
int64_t Backend::BackUpInto(const std::string&, const std::string& what) { NoFileCopy(what); }
void Backend::CopyBackup(const std::string&, const std::string&, const std::string& what) {
  NoFileCopy(what);
}
int64_t Backend::RestoreFrom(Backend&, const std::string& what, const std::function<void()>&) {
  NoFileCopy(what);
}
void Backend::QuickCheck(const std::string& what) { NoFileCopy(what); }

// Any location whose backend is not Postgres is opened as a SQLite file at location.target.
std::unique_ptr<Backend> OpenBackend(const Location& location, int lockTimeoutMs, bool forReading) {
  if (location.backend == Location::Backend::Postgres)
    return OpenPgBackend(location.target, lockTimeoutMs, forReading);
  return SqliteBackend::Open(location.target, lockTimeoutMs, forReading);
}

std::unique_ptr<Backend> CreateBackend(const Location& location, int lockTimeoutMs) {
  if (location.backend == Location::Backend::Postgres)
    return CreatePgBackend(location.target, lockTimeoutMs);
  return SqliteBackend::Create(location.target, lockTimeoutMs);
}

}  // namespace ls::storage::detail
