#pragma once
// Internal to storage: the SQLite file behind a Connection, and small RAII
// helpers over SQLite's C API for the SQLite backend's sources.
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/backend.h"
#include "base/error.h"

namespace ls::storage::detail {

// Raises "<what>: <SQLite's message>" for the connection's last failure.
[[noreturn]] inline void Fail(sqlite3* db, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : "out of memory";
  throw DatabaseError(message, db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
}

// Runs SQL text without parameters; fails with "<what>: <SQLite's message>".
void Exec(sqlite3* db, const std::string& sql, const std::string& what);

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql, std::string_view what) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      Fail(db, what);
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  void BindText(int position, std::string_view value, std::string_view what) {
    Check(sqlite3_bind_text(stmt_, position, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT),
          what);
  }
  void BindInt(int position, sqlite3_int64 value, std::string_view what) {
    Check(sqlite3_bind_int64(stmt_, position, value), what);
  }
  // Runs to completion, ignoring rows.
  void Run(std::string_view what) {
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      sqlite3_reset(stmt_);
      Fail(db_, what);
    }
  }

 private:
  void Check(int rc, std::string_view what) {
    if (rc != SQLITE_OK) Fail(db_, what);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement from SqliteBackend::Cached, reset and cleared when it goes, so
// the next user starts afresh (and no read stays open on the file).
class CachedStatement {
 public:
  explicit CachedStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~CachedStatement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// Registers LS_NOCASE on the connection: ICU's root collation at secondary
// strength, so letter case is ignored for every script ("ÉCOLE" = "école")
// while accents still count ("e" != "é").
void RegisterNocaseCollation(sqlite3* db);

// Binds a stored value; SQLite's result code.
int BindValue(sqlite3_stmt* stmt, int index, const Value& value);
// The value in a result column, as SQLite typed it.
Value ColumnValue(sqlite3_stmt* stmt, int column);

class SqliteBackend : public Backend {
 public:
  // Opens an existing file (see Connection::Open and OpenForReading).
  static std::unique_ptr<SqliteBackend> Open(const std::string& path, int busyTimeoutMs,
                                             bool forReading);
  // Makes the new, empty file (see Connection::Create) and opens it.
  static std::unique_ptr<SqliteBackend> Create(const std::string& path, int busyTimeoutMs);
  ~SqliteBackend() override;

  Location::Backend Kind() const override { return Location::Backend::Sqlite; }
  const Dialect& SqlDialect() const override;
  const std::string& Describe() const override { return path_; }
  void SetLockTimeout(int milliseconds) override;

  void CreateTables() override;
  void Created() override { RememberFiles(); }
  void DiscardCreated() noexcept override;

  bool TransactionOpen() const override;
  bool InTransaction() const override { return TransactionOpen(); }
  bool RolledBack(bool nested) const override;
  void Begin(const std::string& what) override;
  void Savepoint(const std::string& what) override;
  void Commit(const std::string& what) override;
  void ReleaseSavepoint(const std::string& what) override;
  void Rollback() noexcept override;
  void RollbackToSavepoint() noexcept override;

  std::unique_ptr<RowQuery> PrepareRows(const std::string& sql, const TableDef& table) override;
  WriteResult Write(const std::string& sql, const Params& params, const std::string& what) override;
  void Execute(std::string_view sql, const std::vector<Value>& params,
               const std::string& what) override;
  int64_t Change(std::string_view sql, const std::vector<Value>& params,
                 const std::string& what) override;
  int64_t QueryInt(const std::string& sql, const std::string& what) override;
  int64_t QueryInt(std::string_view sql, const std::vector<Value>& params,
                   const std::string& what) override;
  std::vector<Row> ReadRows(const std::string& sql, const std::vector<Value>& params,
                            const TableDef& table, const std::string& what) override;
  void Ping(const std::string& what) override;

  int64_t DataVersion() override;
  int64_t TotalChanges() const override;
  void FillMissingKeys() override;

  Connection::FileChange CheckFile() const override;
  bool AloneOnFile() const override { return alone_; }
  bool LeavePath(Connection::FileChange change) override;

  void BeginSnapshot() override;
  void CopyRows(const TableDef& table, const std::vector<Row>& rows) override;

  int64_t BackUpInto(const std::string& file, const std::string& what) override;
  void CopyBackup(const std::string& backup, const std::string& copy,
                  const std::string& what) override;
  int64_t RestoreFrom(Backend& source, const std::string& what,
                      const std::function<void()>& locked) override;
  void QuickCheck(const std::string& what) override;
  void WatchCancel(std::shared_ptr<CancelToken> token) override;

 private:
  SqliteBackend(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* Db() const;
  // The statement for this text, prepared once and kept while the
  // connection stays open (preparing costs more than running the small
  // statements of a licence request). The caller binds, steps and must reset
  // it before anyone else uses it (CachedStatement does).
  sqlite3_stmt* Cached(std::string_view sql, std::string_view what);
  // Runs a cached statement that returns no rows.
  void RunCached(std::string_view sql, std::string_view what);
  void ForgetCached();
  void CloseDatabase();

  struct FileId {
    uint64_t device = 0, file = 0;
    bool operator==(const FileId&) const = default;
  };
  static std::optional<FileId> IdOf(const std::string& path);
  void RememberFiles();

  sqlite3* db_;
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> cached_;
  // The open database file and its -wal file as they were opened.
  std::optional<FileId> fileId_, logId_, shmId_;
  // Opened with the file locked for itself (no room for the WAL index).
  bool alone_ = false;
  std::shared_ptr<CancelToken> cancel_;  // read by the progress handler
};

}  // namespace ls::storage::detail
