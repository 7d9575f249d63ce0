#pragma once
// Internal to storage: what a Connection asks of its database engine. One
// implementation per engine (sqlite_backend.cpp, pg_backend.cpp); the
// connection, its transactions, the datasets, NextId and lsctl migrate speak
// only this interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"
#include "storage/value.h"

namespace ls::storage::detail {

// How an engine writes the statements built for it.
struct Dialect {
  enum class Marks { Question, Numbered };  // "?" (SQLite) or "$1" (PostgreSQL)
  Marks marks;
  // The column that identifies a row: SQLite's rowid, or ls_rowid.
  const char* rowidColumn;
  // An INSERT returns the new row's id as its one row (RETURNING).
  bool insertReturnsRowid;
  // LIKE ignores ASCII letter case (SQLite's default); otherwise a
  // search compares lower() of both sides.
  bool likeIgnoresCase = false;
};

// The INSERT of the columns `cols` of table (DEFAULT VALUES when none), or
// the UPDATE of them by row id; parameters are numbered in the order of
// cols, then the row id of an update.
std::string InsertSql(const TableDef& table, const std::vector<size_t>& cols, const Dialect& dialect);
std::string UpdateSql(const TableDef& table, const std::vector<size_t>& cols, const Dialect& dialect);

// The marker of parameter n (1-based) in the dialect.
std::string Mark(const Dialect& dialect, int n);
// The table's column names, separated by ", ".
std::string ColumnList(const TableDef& table);

// The alias under which a dataset's "select *" fetches each row's id.
inline constexpr const char* kRowidAlias = "ls_rowid_";

// Where the "*" of a "select * ..." text is to be preceded by the row id:
// the offset just after "select", or npos when the text is no such select.
size_t StarSelectEnd(std::string_view sql);

// A parameter as bound: nullptr is NULL.
using Params = std::vector<const Value*>;

// The prepared query of one dataset on one open backend. It belongs to the
// backend it came from: a dataset prepares again when the connection's
// Generation changed.
class RowQuery {
 public:
  virtual ~RowQuery() = default;
  // Parameters the text has (the highest number).
  virtual int ParameterCount() const = 0;
  // The number of a named parameter, as the engine names it (0: none).
  virtual int ParameterIndex(const std::string& name) const = 0;
  // "select *": each row's id is read too, and the rows can be updated.
  virtual bool HasRowid() const = 0;
  // Runs the query with params (one per parameter) and reads every row, the
  // table's columns found by name. serializeOn (1-based; 0: none) names the
  // parameter whose text this transaction first waits for (SerializeByKey).
  virtual std::vector<Row> Read(const Params& params, int serializeOn) = 0;
};

struct WriteResult {
  int64_t affected = 0;  // rows the statement inserted or changed
  int64_t rowid = 0;     // the inserted row's id
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Location::Backend Kind() const = 0;
  virtual const Dialect& SqlDialect() const = 0;
  // The file's path, or the PostgreSQL server and database (no password).
  virtual const std::string& Describe() const = 0;
  virtual void SetLockTimeout(int milliseconds) = 0;

  // --- creating --------------------------------------------------------
  // The five tables and the two ID_GENERATOR rows, in the open transaction.
  virtual void CreateTables() = 0;
  // After the creating transaction committed.
  virtual void Created() {}
  // After creating failed: lets go of what was made (a new file is removed).
  virtual void DiscardCreated() noexcept {}

  // --- transactions ------------------------------------------------------
  // A transaction is open, a failed one too: a new one becomes a savepoint.
  virtual bool TransactionOpen() const = 0;
  // A transaction is open and can still commit (Connection::InTransaction).
  virtual bool InTransaction() const = 0;
  // The open transaction (nested: its savepoint) was rolled back by the
  // engine after an error and cannot commit.
  virtual bool RolledBack(bool nested) const = 0;
  virtual void Begin(const std::string& what) = 0;
  virtual void Savepoint(const std::string& what) = 0;
  virtual void Commit(const std::string& what) = 0;
  virtual void ReleaseSavepoint(const std::string& what) = 0;
  // Both leave alone a transaction that is no longer open, and never raise.
  virtual void Rollback() noexcept = 0;
  virtual void RollbackToSavepoint() noexcept = 0;

  // --- statements --------------------------------------------------------
  virtual std::unique_ptr<RowQuery> PrepareRows(const std::string& sql, const TableDef& table) = 0;
  // One INSERT or UPDATE with parameters in the dialect's marks (a dataset's
  // Post); kept prepared while the connection stays open.
  virtual WriteResult Write(const std::string& sql, const Params& params,
                            const std::string& what) = 0;
  // A statement with "?" placeholders and no rows.
  virtual void Execute(std::string_view sql, const std::vector<Value>& params,
                       const std::string& what) = 0;
  // An UPDATE or DELETE with "?" placeholders that a request runs again and
  // again (kept prepared); returns the rows it touched.
  virtual int64_t Change(std::string_view sql, const std::vector<Value>& params,
                         const std::string& what) = 0;
  // The integer in the first column of the one row sql gives.
  virtual int64_t QueryInt(const std::string& sql, const std::string& what) = 0;
  // The same for a statement with "?" placeholders (a count by key).
  virtual int64_t QueryInt(std::string_view sql, const std::vector<Value>& params,
                           const std::string& what) = 0;
  // The rows sql gives: result column 0 is the row id, the others are the
  // table's columns by name; sql has the dialect's marks.
  virtual std::vector<Row> ReadRows(const std::string& sql, const std::vector<Value>& params,
                                    const TableDef& table, const std::string& what) = 0;
  virtual void Ping(const std::string& what) = 0;

  // --- what the connection reports ---------------------------------------
  // See Connection::DataVersion and TotalChanges.
  virtual int64_t DataVersion() = 0;
  virtual int64_t TotalChanges() const = 0;
  // Gives the rows that have no key theirs (inside a transaction).
  virtual void FillMissingKeys() = 0;

  // --- the file under the connection (SQLite; nothing for PostgreSQL) ---
  virtual Connection::FileChange CheckFile() const { return Connection::FileChange::None; }
  // Lets go of the files at the path after CheckFile found `change`
  // (LogRemoved: after writing the -wal into the database); the connection
  // then opens the path again. False: the backend has no files.
  virtual bool LeavePath(Connection::FileChange) { return false; }
  // Whether the file was opened for this connection alone (SQLite, on a disk
  // too full for the WAL index): other connections cannot open it meanwhile.
  virtual bool AloneOnFile() const { return false; }

  // --- copying (lsctl migrate) -------------------------------------------
  // Starts one read-only snapshot for every later read.
  virtual void BeginSnapshot() = 0;
  // Inserts rows with their row ids as they are.
  virtual void CopyRows(const TableDef& table, const std::vector<Row>& rows) = 0;
  // New rows get ids after the copied ones.
  virtual void ContinueRowIds(const TableDef&) {}

  // --- online backup (a SQLite file; PostgreSQL has its own tools) -------
  // Writes every page of this database into the new, empty file `file`, in
  // one consistent read, as a file of its own (rollback journal, no -wal)
  // that passed SQLite's quick check; the pages copied.
  virtual int64_t BackUpInto(const std::string& file, const std::string& what);
  // Makes the file `copy` (new, empty) a checked copy of the backup file
  // `backup` with this database's page size.
  virtual void CopyBackup(const std::string& backup, const std::string& copy,
                          const std::string& what);
  // Replaces this database's content with `source`'s (a database of the
  // same engine) in one transaction; the pages copied. `locked` runs once
  // this database takes no other writer and before anything is copied:
  // what it reads here is what the copy replaces, and what it writes into
  // `source` through source's own connection is copied too.
  virtual int64_t RestoreFrom(Backend& source, const std::string& what,
                              const std::function<void()>& locked);
  // SQLite's quick check of the database; raises naming what it found.
  virtual void QuickCheck(const std::string& what);
  // From now on a statement fails once the token is cancelled, and one
  // running then is broken off.
  virtual void WatchCancel(std::shared_ptr<CancelToken> token) = 0;
};

// Opens the location's database; forReading: see Connection::OpenForReading.
std::unique_ptr<Backend> OpenBackend(const Location& location, int lockTimeoutMs, bool forReading);
// Makes the new database (a new file, or a PostgreSQL database without our
// tables) and opens it; CreateTables then fills it.
std::unique_ptr<Backend> CreateBackend(const Location& location, int lockTimeoutMs);

}  // namespace ls::storage::detail
