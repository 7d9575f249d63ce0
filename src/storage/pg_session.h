#pragma once
// Internal to storage: one libpq connection, its prepared statements, the
// placeholder translation and the PostgreSQL schema.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_token.h"
#include "storage/value.h"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace ls::storage {
struct TableDef;
}

namespace ls::storage::detail {

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r) : r_(r) {}
  ~PgResult();
  PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  pg_result* get() const { return r_; }
  int Rows() const;
  int Columns() const;
  bool IsNull(int row, int column) const;
  std::string Text(int row, int column) const;
  std::string ColumnName(int column) const;
  int64_t Affected() const;  // rows an INSERT/UPDATE/DELETE touched

 private:
  pg_result* r_ = nullptr;
};

// A parameter as sent: text, or NULL.
using PgParam = std::optional<std::string>;

class PgSession {
 public:
  // Connects; fails with "Could not connect to the PostgreSQL database
  // '<server>': <libpq's message>". The password never appears in a message.
  PgSession(const std::string& conninfo, int lockTimeoutMs);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // "host=... port=... dbname=... user=...", for messages and the event log.
  const std::string& Describe() const { return describe_; }
  bool Ok() const;
  // Inside BEGIN ... COMMIT (also when a statement there failed).
  bool InTransaction() const;
  bool TransactionFailed() const;
  void SetLockTimeout(int milliseconds);
  // Changes when the session connected again, so cached statement
  // descriptions of the earlier server process are dropped.
  uint64_t Generation() const { return generation_; }

  // Commands without parameters (may be several, separated by ';').
  // retryable: the command changes nothing when it fails (BEGIN, a read), so
  // a connection the server dropped meanwhile is made again and it is re-run.
  void Exec(const std::string& sql, std::string_view what, bool retryable = false);
  // One statement with "$n" placeholders, prepared once per text on this
  // session. The parameters are converted to the types the server infers
  // for them (ConvertParam), as SQLite compares a text with a number.
  PgResult Run(const std::string& sql, const std::vector<Value>& params, std::string_view what,
               bool retryable = false);
  // Fails naming the first of the five tables the database lacks.
  void CheckTables();
  // Whether any of the five tables exists (init-db and migrate refuse).
  bool HasAnyTable();
  // Adds the tables a database made by an older server lacks (see
  // SCHEMA_VERSION), in one transaction under the writer lock.
  void EnsureSchema();
  // A cancel of the token sends the server a cancel request for the
  // statement running then; no statement starts after it.
  void WatchCancel(std::shared_ptr<CancelToken> token);

 private:
  struct Prepared {
    std::string name;
    std::vector<unsigned> types;
  };
  const Prepared& Prepare(const std::string& sql, std::string_view what);
  [[noreturn]] void Fail(pg_result* result, std::string_view what);
  void Reconnect();
  void Configure();
  // The token's hook for this connection's server process (again after a
  // reconnect), or none.
  void ArmCancel();
  void DisarmCancel();
  void ThrowIfCancelled(std::string_view what) const;

  pg_conn* conn_ = nullptr;
  std::shared_ptr<CancelToken> cancelToken_;
  pg_cancel* cancel_ = nullptr;
  std::string describe_;
  int lockTimeoutMs_;
  uint64_t generation_ = 1;
  std::map<std::string, Prepared> prepared_;
  int nextStatement_ = 0;
};

// "?" and ":name" placeholders to "$n", numbered as SQLite numbers them (a
// name used twice keeps its first number). names[n-1] is the name of $n,
// without its colon, or empty for "?".
std::string TranslatePlaceholders(std::string_view sql, std::vector<std::string>* names);

// The text a connection string describes, without its password.
std::string DescribeConninfo(const std::string& conninfo);

// The advisory lock every writing PostgreSQL transaction takes first ("LS" and 1).
inline constexpr int64_t kPgWriterLock = 0x4C530001;

// The five tables, their indexes and the case-insensitive collation, and the
// added tables (PgAddedTablesSql).
std::string PgSchemaSql();
// The added tables with their indexes and key triggers (IF NOT EXISTS, OR
// REPLACE), and SCHEMA_VERSION at kSchemaVersion.
std::string PgAddedTablesSql();

// The rows of a result as a dataset holds them: the table's columns found by
// name and typed by their kinds; with withRowid, result column 0 is ls_rowid.
std::vector<Row> ReadPgRows(const PgResult& result, const TableDef& table, bool withRowid);

}  // namespace ls::storage::detail
