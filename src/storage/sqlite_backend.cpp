// SqliteBackend: the SQLite file behind a Connection: opening and creating
// it, its lookup keys, transactions, statements and the datasets' queries.
#include "storage/sqlite_backend.h"

#include <set>

#include "platform/accounts.h"
#include "platform/platform.h"
#include "storage/collation.h"
#include "storage/schema.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::storage {

std::string FailureWord(const std::exception& failure) {
  const auto* database = dynamic_cast<const DatabaseError*>(&failure);
  switch (database ? database->Code() & 0xFF : 0) {
    case SQLITE_FULL:
      return "disk full";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "locked";
    default:
      return "cannot be written";
  }
}

namespace detail {
namespace {

int Compare(void* context, int lengthA, const void* a, int lengthB, const void* b) {
  return static_cast<const platform::NocaseCollator*>(context)->Compare(
      std::string_view(static_cast<const char*>(a), static_cast<size_t>(lengthA)),
      std::string_view(static_cast<const char*>(b), static_cast<size_t>(lengthB)));
}

void Destroy(void* context) { delete static_cast<platform::NocaseCollator*>(context); }

// Settings every connection gets, on open and on create.
void Configure(sqlite3* db, int busyTimeoutMs, const std::string& what) {
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyTimeoutMs);
  RegisterNocaseCollation(db);
  // WAL: readers never block the writer; FULL: an acknowledged commit is on disk.
  Exec(db, "PRAGMA journal_mode=WAL", what);
  Exec(db, "PRAGMA synchronous=FULL", what);
}

void CheckTables(sqlite3* db, const std::string& path) {
  const std::string what = "Could not open the database '" + path + "'";
  Statement s(db, "SELECT name FROM sqlite_master WHERE type='table'", what);
  std::set<std::string> names;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (name) names.insert(AsciiUpper(name));
  }
  if (rc != SQLITE_DONE) Fail(db, what);
  // The added tables come at start-up when missing (EnsureSchema).
  for (const TableDef* t : BaseTables()) {
    if (!names.count(t->name)) {
      throw Error("The database '" + path + "' has no table " + t->name);
    }
  }
}

bool HasColumn(sqlite3* db, const std::string& table, const std::string& column,
               const std::string& what) {
  Statement s(db, "SELECT name FROM pragma_table_info(?)", what);
  s.BindText(1, table, what);
  int rc;
  bool found = false;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (name && AsciiIEquals(name, column)) found = true;
  }
  if (rc != SQLITE_DONE) Fail(db, what);
  return found;
}

bool HasObject(sqlite3* db, const std::string& name, const std::string& what) {
  Statement s(db, "SELECT 1 FROM sqlite_master WHERE name = ?", what);
  s.BindText(1, name, what);
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(db, what);
  return rc == SQLITE_ROW;
}

// Gives every row without a key (written by another program, or before the
// key columns existed) its key; with `rekey`, also the rows whose key came
// from another ICU collation version. Runs inside the caller's transaction.
void FillKeys(sqlite3* db, bool rekey, const std::string& what) {
  const std::string& version = KeyVersion();
  for (const TableDef* t : AllTables()) {
    if (!HasObject(db, t->name, what)) continue;  // an added table not made yet
    for (const auto& c : t->columns) {
      if (c.kind != Kind::Key) continue;
      const std::string table = t->name, key = c.name, source = c.keyOf;
      std::string select = "SELECT _rowid_, " + source + " FROM " + table + " WHERE " + key +
                           " IS NULL";
      if (rekey) select += " OR substr(" + key + ", 1, ?) IS NOT ?";
      std::vector<std::pair<int64_t, std::string>> rows;
      {
        Statement s(db, select, what);
        if (rekey) {
          s.BindInt(1, static_cast<sqlite3_int64>(version.size()), what);
          s.BindText(2, version, what);
        }
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
          if (sqlite3_column_type(s.get(), 1) == SQLITE_NULL) continue;
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
          rows.emplace_back(sqlite3_column_int64(s.get(), 0),
                            std::string(text, static_cast<size_t>(sqlite3_column_bytes(s.get(), 1))));
        }
        if (rc != SQLITE_DONE) Fail(db, what);
      }
      if (rows.empty()) continue;
      Statement u(db, "UPDATE " + table + " SET " + key + " = ? WHERE _rowid_ = ?", what);
      for (const auto& [rowid, text] : rows) {
        u.BindText(1, NocaseKey(text), what);
        u.BindInt(2, rowid, what);
        u.Run(what);
        sqlite3_reset(u.get());
      }
    }
  }
}


// Whether the file lacks a key column, its index or trigger, or has a row
// whose key is missing or from another ICU version. Reads only.
bool KeysNeedWork(sqlite3* db, const std::string& what) {
  const std::string& version = KeyVersion();
  for (const TableDef* t : AllTables()) {
    if (!HasObject(db, t->name, what)) continue;  // an added table not made yet
    for (const auto& c : t->columns) {
      if (c.kind != Kind::Key) continue;
      const std::string table = t->name, key = c.name;
      if (!HasColumn(db, table, key, what) || !HasObject(db, table + "_" + key, what) ||
          !HasObject(db, table + "_" + key + "_STALE", what)) {
        return true;
      }
      Statement s(db,
                  "SELECT 1 FROM " + table + " WHERE " + c.keyOf + " IS NOT NULL AND (" + key +
                      " IS NULL OR substr(" + key + ", 1, ?) IS NOT ?) LIMIT 1",
                  what);
      s.BindInt(1, static_cast<sqlite3_int64>(version.size()), what);
      s.BindText(2, version, what);
      const int rc = sqlite3_step(s.get());
      if (rc == SQLITE_ROW) return true;
      if (rc != SQLITE_DONE) Fail(db, what);
    }
  }
  return false;
}

// A database made before the key columns existed gets them, with their
// indexes and triggers; every row gets its key. Writes only when something
// is missing, so opening a file that is in order (a backup's source, say)
// takes no write lock.
void EnsureKeys(sqlite3* db, const std::string& path) {
  const std::string what = "Could not prepare the database '" + path + "' for its lookups";
  if (!KeysNeedWork(db, what)) return;
  if (sqlite3_db_readonly(db, "main") == 1) {
    // Rows without a key are found all the same; a file without the key
    // columns cannot be searched, and cannot get them.
    for (const TableDef* t : AllTables()) {
      if (!HasObject(db, t->name, what)) continue;
      for (const auto& c : t->columns) {
        if (c.kind == Kind::Key && !HasColumn(db, t->name, c.name, what)) {
          throw Error(what + ": the file is read-only and has no column " + t->name + "." +
                      c.name);
        }
      }
    }
    return;
  }
  Exec(db, "BEGIN IMMEDIATE", what);
  try {
    for (const TableDef* t : AllTables()) {
      if (!HasObject(db, t->name, what)) continue;
      for (const auto& c : t->columns) {
        if (c.kind == Kind::Key && !HasColumn(db, t->name, c.name, what)) {
          Exec(db, std::string("ALTER TABLE ") + t->name + " ADD COLUMN " + c.name + " TEXT", what);
        }
      }
    }
    Exec(db, KeySchemaSql(), what);
    FillKeys(db, true, what);
    Exec(db, "COMMIT", what);
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The number SCHEMA_VERSION holds: 1 for a file made before the table was.
int64_t SchemaVersion(sqlite3* db, const std::string& what) {
  if (!HasObject(db, "SCHEMA_VERSION", what)) return 1;
  Statement s(db, "SELECT max(VERSION) FROM SCHEMA_VERSION", what);
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) Fail(db, what);
  return sqlite3_column_type(s.get(), 0) == SQLITE_NULL ? 1 : sqlite3_column_int64(s.get(), 0);
}

// A database made by an older server gets the tables added since, empty,
// in one transaction; nothing it holds changes. Reads only when it is up to
// date (or newer: a later server made it, and what it added stays). Runs
// before EnsureKeys, which gives the new tables their key indexes.
void EnsureSchema(sqlite3* db, const std::string& path) {
  const std::string what = "Could not bring the database '" + path + "' up to date";
  if (SchemaVersion(db, what) >= kSchemaVersion) return;
  // A read-only file keeps what it has; only what reads the added tables fails.
  if (sqlite3_db_readonly(db, "main") == 1) return;
  Exec(db, "BEGIN IMMEDIATE", what);
  try {
    // Another server may have done it while this one waited for the lock.
    if (SchemaVersion(db, what) < kSchemaVersion) Exec(db, AddedTablesSql(), what);
    Exec(db, "COMMIT", what);
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void RemoveDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) platform::RemoveFile(path + suffix);
}

// Refuses a path that cannot be reached as "Could not find file" only when
// nothing is there: a folder the account may not open is named as such.
void CheckReachable(const std::string& path, const platform::PathProbe& probe,
                    const std::string& what) {
  if (probe.exists) return;
  if (!probe.failure.empty()) {
    const std::string problem = platform::DatabaseAccessProblem(path);
    throw Error(what + ": " + (problem.empty() ? probe.failure : problem) +
                "; give the database and its folder to the account the server runs as");
  }
  throw Error("Could not find file '" + path + "'.");
}

sqlite3* OpenHandle(const std::string& path, int flags, const std::string& what) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw Error(what + ": " + message);
  }
  return db;
}

// The texts a connection runs again and again are few (the transactions'
// and the datasets' posts); past this, whatever is rare starts over.
constexpr size_t kMaxCachedStatements = 64;

// A dataset's query: prepared once, bound and stepped at each Open.
class SqliteRowQuery : public RowQuery {
 public:
  SqliteRowQuery(sqlite3* db, const std::string& sql, const TableDef& table) : table_(table) {
    const size_t star = StarSelectEnd(sql);
    hasRowid_ = star != std::string::npos;
    const std::string text =
        hasRowid_ ? sql.substr(0, star) + " _rowid_ AS " + kRowidAlias + "," + sql.substr(star) : sql;
    if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      stmt_ = nullptr;
      Fail(db, "Could not prepare the query of " + std::string(table.name));
    }
    const int count = sqlite3_column_count(stmt_);
    resultToColumn_.assign(static_cast<size_t>(count), -1);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      if (!name || (hasRowid_ && i == 0)) continue;
      for (size_t c = 0; c < table.columns.size(); ++c) {
        if (AsciiIEquals(table.columns[c].name, name)) {
          resultToColumn_[static_cast<size_t>(i)] = static_cast<int>(c);
          break;
        }
      }
    }
  }
  // Statements keep a closed connection's handle alive until they go (v2).
  ~SqliteRowQuery() override { sqlite3_finalize(stmt_); }

  int ParameterCount() const override { return sqlite3_bind_parameter_count(stmt_); }
  int ParameterIndex(const std::string& name) const override {
    return sqlite3_bind_parameter_index(stmt_, name.c_str());
  }
  bool HasRowid() const override { return hasRowid_; }

  std::vector<Row> Read(const Params& params, int /*serializeOn*/) override {
    // SQLite needs no lock per key: a transaction holds the file's write lock.
    sqlite3* db = sqlite3_db_handle(stmt_);
    sqlite3_clear_bindings(stmt_);
    for (size_t i = 0; i < params.size(); ++i) {
      if (!params[i]) continue;
      if (BindValue(stmt_, static_cast<int>(i + 1), *params[i]) != SQLITE_OK)
        Fail(db, std::string("Dataset over ") + table_.name + ": could not bind");
    }
    std::vector<Row> result;
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
      Row row;
      row.values.assign(table_.columns.size(), Null{});
      if (hasRowid_) row.rowid = sqlite3_column_int64(stmt_, 0);
      for (size_t i = 0; i < resultToColumn_.size(); ++i) {
        if (resultToColumn_[i] >= 0) {
          row.values[static_cast<size_t>(resultToColumn_[i])] =
              ColumnValue(stmt_, static_cast<int>(i));
        }
      }
      result.push_back(std::move(row));
    }
    // Reset at once: an open dataset holds no read lock on the file.
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE) Fail(db, "Could not read " + std::string(table_.name));
    return result;
  }

 private:
  const TableDef& table_;
  sqlite3_stmt* stmt_ = nullptr;
  bool hasRowid_ = false;
  std::vector<int> resultToColumn_;  // result column -> table column, -1: none
};

}  // namespace

void Exec(sqlite3* db, const std::string& sql, const std::string& what) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = what + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    throw Error(text);
  }
}

void RegisterNocaseCollation(sqlite3* db) {
  auto collator = std::make_unique<platform::NocaseCollator>();
  // SQLite does not call Destroy when the registration fails: the collator
  // is ours until it succeeds.
  if (sqlite3_create_collation_v2(db, "LS_NOCASE", SQLITE_UTF8, collator.get(), Compare,
                                  Destroy) != SQLITE_OK)
    throw Error(std::string("Could not register the text collation: ") + sqlite3_errmsg(db));
  collator.release();
}

int BindValue(sqlite3_stmt* stmt, int index, const Value& v) {
  if (std::holds_alternative<Null>(v)) return sqlite3_bind_null(stmt, index);
  if (auto* i = std::get_if<int64_t>(&v)) return sqlite3_bind_int64(stmt, index, *i);
  if (auto* d = std::get_if<double>(&v)) return sqlite3_bind_double(stmt, index, *d);
  const auto& s = std::get<std::string>(v);
  return sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

Value ColumnValue(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      return Null{};
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, i);
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
    }
  }
}

// --- opening and creating ---------------------------------------------------

std::unique_ptr<SqliteBackend> SqliteBackend::Open(const std::string& path, int busyTimeoutMs,
                                                   bool forReading) {
  const platform::PathProbe probe = platform::ProbePath(path);
  if (forReading) {
    const std::string what = "Could not open the database '" + path + "' for reading";
    CheckReachable(path, probe, what);
    sqlite3* db = OpenHandle(path, SQLITE_OPEN_READWRITE, what);
    try {
      // Not Configure: the journal mode is the server connection's to set.
      sqlite3_extended_result_codes(db, 1);
      sqlite3_busy_timeout(db, busyTimeoutMs);
      RegisterNocaseCollation(db);
      Exec(db, "PRAGMA query_only=1", what);
      CheckTables(db, path);
    } catch (...) {
      sqlite3_close_v2(db);
      throw;
    }
    return std::unique_ptr<SqliteBackend>(new SqliteBackend(db, path));
  }
  const std::string what = "Could not open the database '" + path + "'";
  CheckReachable(path, probe, what);
  if (probe.folder) throw Error("Could not open the database '" + path + "': it is a folder");
  // SQLite would open a file it may only read as read-only and fail on the
  // first write, or say just "unable to open database file": name the
  // account and the file instead, so the owner can be put right.
  if (const std::string problem = platform::DatabaseAccessProblem(path); !problem.empty()) {
    throw Error(what + ": " + problem +
                "; give the database and its folder to the account the server runs as");
  }
  const auto open = [&](bool alone) {
    sqlite3* db = OpenHandle(path, SQLITE_OPEN_READWRITE, what);
    try {
      sqlite3_extended_result_codes(db, 1);
      sqlite3_busy_timeout(db, busyTimeoutMs);
      // Before the first read: the WAL index then lives in this process's
      // memory instead of the -shm file, and the file is this connection's
      // alone (SQLite keeps it so while the journal mode is WAL).
      if (alone) Exec(db, "PRAGMA locking_mode=EXCLUSIVE", what);
      // The tables are looked for before anything is written (WAL mode is a
      // write): a file that another program has only begun to write (an
      // empty one, say) must not be made into a database of ours.
      CheckTables(db, path);
      Configure(db, busyTimeoutMs, what);
      EnsureSchema(db, path);
      EnsureKeys(db, path);
    } catch (...) {
      sqlite3_close_v2(db);
      throw;
    }
    return db;
  };
  sqlite3* db = nullptr;
  bool alone = false;
  try {
    db = open(false);
  } catch (const DatabaseError& e) {
    // The first connection of a WAL database makes its -shm (the WAL
    // index) and must grow it; on a full disk that fails although the file
    // itself reads. Opened for this server alone, the console still admits
    // its administrators (the sign-in only reads) until there is room again.
    if (e.Code() != SQLITE_IOERR_SHMSIZE) throw;
    db = open(true);
    alone = true;
  }
  std::unique_ptr<SqliteBackend> backend(new SqliteBackend(db, path));
  backend->alone_ = alone;
  backend->RememberFiles();
  return backend;
}

std::unique_ptr<SqliteBackend> SqliteBackend::Create(const std::string& path, int busyTimeoutMs) {
  const std::string what = "Could not create the database '" + path + "'";
  if (platform::PathExists(path)) throw Error(what + ": the file already exists");
  const std::string parent = platform::ParentFolder(path);
  if (!parent.empty()) {
    std::string failure;
    if (!platform::CreateFolders(parent, failure))
      throw Error("Could not create the folder '" + parent + "': " + failure);
  }
  // Create the file exclusively and empty (SQLite takes an empty file as an
  // empty database), and restrict it before anything is written into it.
  std::string failure;
  switch (platform::CreateNewPrivateFile(path, failure)) {
    case platform::NewFile::Created:
      break;
    case platform::NewFile::NotCreated:
      throw Error(what + ": " + failure);
    case platform::NewFile::NotRestricted:
      RemoveDatabaseFiles(path);
      throw Error(what + ": " + failure);
  }
  std::unique_ptr<SqliteBackend> backend;
  try {
    backend.reset(new SqliteBackend(OpenHandle(path, SQLITE_OPEN_READWRITE, what), path));
    Configure(backend->db_, busyTimeoutMs, what);
  } catch (...) {
    backend.reset();
    RemoveDatabaseFiles(path);
    throw;
  }
  return backend;
}

SqliteBackend::~SqliteBackend() { CloseDatabase(); }

void SqliteBackend::WatchCancel(std::shared_ptr<CancelToken> token) {
  cancel_ = std::move(token);
  // Every thousand steps of the virtual machine: a statement of a million
  // rows ends within a millisecond or so of the cancel, with SQLITE_INTERRUPT.
  sqlite3_progress_handler(
      Db(), cancel_ ? 1000 : 0,
      [](void* token) { return static_cast<CancelToken*>(token)->Cancelled() ? 1 : 0; },
      cancel_.get());
}

void SqliteBackend::CloseDatabase() {
  ForgetCached();
  if (!db_) return;
  // v2: statements a dataset still holds keep the handle alive until they go.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  fileId_.reset();
  logId_.reset();
  shmId_.reset();
}

const Dialect& SqliteBackend::SqlDialect() const {
  static const Dialect dialect{Dialect::Marks::Question, "_rowid_", false, true};
  return dialect;
}

void SqliteBackend::SetLockTimeout(int milliseconds) {
  if (db_) sqlite3_busy_timeout(db_, milliseconds);
}

void SqliteBackend::CreateTables() {
  const std::string what = "Could not create the database '" + path_ + "'";
  Exec(Db(), SchemaSql(), what);
  // The two identifier counters, both at 0 (values scaled by 10,000).
  Exec(db_, "INSERT INTO ID_GENERATOR (ID, ID_TYPE) VALUES (0, 10000), (0, 40000)", what);
}

void SqliteBackend::DiscardCreated() noexcept {
  CloseDatabase();
  RemoveDatabaseFiles(path_);
}

sqlite3* SqliteBackend::Db() const {
  if (!db_) throw Error("The database is not connected");
  return db_;
}

// --- transactions -----------------------------------------------------------

bool SqliteBackend::TransactionOpen() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool SqliteBackend::RolledBack(bool nested) const {
  // SQLite rolls a whole transaction back by itself after some errors.
  return !nested && sqlite3_get_autocommit(Db()) != 0;
}

void SqliteBackend::Begin(const std::string& what) { RunCached("BEGIN IMMEDIATE", what); }
void SqliteBackend::Savepoint(const std::string& what) { RunCached("SAVEPOINT ls_nested", what); }
void SqliteBackend::Commit(const std::string& what) { RunCached("COMMIT", what); }
void SqliteBackend::ReleaseSavepoint(const std::string& what) { RunCached("RELEASE ls_nested", what); }

void SqliteBackend::Rollback() noexcept {
  if (!db_ || sqlite3_get_autocommit(db_) != 0) return;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteBackend::RollbackToSavepoint() noexcept {
  if (!db_ || sqlite3_get_autocommit(db_) != 0) return;
  sqlite3_exec(db_, "ROLLBACK TO ls_nested; RELEASE ls_nested", nullptr, nullptr, nullptr);
}

// --- statements -------------------------------------------------------------

sqlite3_stmt* SqliteBackend::Cached(std::string_view sql, std::string_view what) {
  sqlite3* db = Db();
  const std::string key(sql);
  if (auto it = cached_.find(key); it != cached_.end()) return it->second;
  if (cached_.size() >= kMaxCachedStatements) ForgetCached();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    Fail(db, what);
  }
  cached_.emplace(key, stmt);
  return stmt;
}

void SqliteBackend::RunCached(std::string_view sql, std::string_view what) {
  CachedStatement s(Cached(sql, what));
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) Fail(db_, what);
}

void SqliteBackend::ForgetCached() {
  for (auto& [text, stmt] : cached_) sqlite3_finalize(stmt);
  cached_.clear();
}

std::unique_ptr<RowQuery> SqliteBackend::PrepareRows(const std::string& sql, const TableDef& table) {
  return std::make_unique<SqliteRowQuery>(Db(), sql, table);
}

WriteResult SqliteBackend::Write(const std::string& sql, const Params& params,
                                 const std::string& what) {
  sqlite3* db = Db();
  CachedStatement s(Cached(sql, what));
  sqlite3_stmt* st = s.get();
  for (size_t i = 0; i < params.size(); ++i) {
    const int rc = params[i] ? BindValue(st, static_cast<int>(i + 1), *params[i])
                             : sqlite3_bind_null(st, static_cast<int>(i + 1));
    if (rc != SQLITE_OK) Fail(db, what);
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) Fail(db, what);
  return {sqlite3_changes(db), sqlite3_last_insert_rowid(db)};
}

void SqliteBackend::Execute(std::string_view sql, const std::vector<Value>& params,
                            const std::string& what) {
  Statement s(Db(), sql, what);
  for (size_t i = 0; i < params.size(); ++i) {
    const int position = static_cast<int>(i + 1);
    if (auto* n = std::get_if<int64_t>(&params[i])) {
      s.BindInt(position, *n, what);
    } else if (auto* text = std::get_if<std::string>(&params[i])) {
      s.BindText(position, *text, what);
    } else if (BindValue(s.get(), position, params[i]) != SQLITE_OK) {
      Fail(db_, what);
    }
  }
  s.Run(what);
}

int64_t SqliteBackend::QueryInt(const std::string& sql, const std::string& what) {
  Statement s(Db(), sql, what);
  if (sqlite3_step(s.get()) != SQLITE_ROW) Fail(db_, what);
  return sqlite3_column_int64(s.get(), 0);
}

int64_t SqliteBackend::Change(std::string_view sql, const std::vector<Value>& params,
                              const std::string& what) {
  CachedStatement s(Cached(sql, what));
  for (size_t i = 0; i < params.size(); ++i) {
    if (BindValue(s.get(), static_cast<int>(i + 1), params[i]) != SQLITE_OK) Fail(db_, what);
  }
  if (sqlite3_step(s.get()) != SQLITE_DONE) Fail(db_, what);
  return sqlite3_changes64(db_);
}

int64_t SqliteBackend::QueryInt(std::string_view sql, const std::vector<Value>& params,
                                const std::string& what) {
  // Kept prepared: the licence endpoint counts seats with it.
  CachedStatement s(Cached(sql, what));
  for (size_t i = 0; i < params.size(); ++i) {
    if (BindValue(s.get(), static_cast<int>(i + 1), params[i]) != SQLITE_OK) Fail(db_, what);
  }
  if (sqlite3_step(s.get()) != SQLITE_ROW) Fail(db_, what);
  return sqlite3_column_int64(s.get(), 0);
}

std::vector<Row> SqliteBackend::ReadRows(const std::string& sql, const std::vector<Value>& params,
                                         const TableDef& table, const std::string& what) {
  Statement s(Db(), sql, what);
  for (size_t i = 0; i < params.size(); ++i) {
    if (BindValue(s.get(), static_cast<int>(i + 1), params[i]) != SQLITE_OK) Fail(db_, what);
  }
  const int count = sqlite3_column_count(s.get());
  std::vector<int> toColumn(static_cast<size_t>(count), -1);
  for (int i = 1; i < count; ++i) {
    const char* name = sqlite3_column_name(s.get(), i);
    for (size_t c = 0; name && c < table.columns.size(); ++c) {
      if (AsciiIEquals(table.columns[c].name, name)) {
        toColumn[static_cast<size_t>(i)] = static_cast<int>(c);
        break;
      }
    }
  }
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    Row row;
    row.rowid = sqlite3_column_int64(s.get(), 0);
    row.values.assign(table.columns.size(), Null{});
    for (int i = 1; i < count; ++i) {
      const int c = toColumn[static_cast<size_t>(i)];
      if (c >= 0) row.values[static_cast<size_t>(c)] = ColumnValue(s.get(), i);
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) Fail(db_, what);
  return rows;
}

void SqliteBackend::Ping(const std::string& what) {
  Statement s(Db(), "SELECT count(*) FROM ID_GENERATOR", what);
  if (sqlite3_step(s.get()) != SQLITE_ROW) Fail(db_, what);
}

int64_t SqliteBackend::DataVersion() {
  Db();
  const std::string what = "Could not read the data version of '" + path_ + "'";
  CachedStatement s(Cached("PRAGMA data_version", what));
  if (sqlite3_step(s.get()) != SQLITE_ROW) Fail(db_, what);
  return sqlite3_column_int64(s.get(), 0);
}

int64_t SqliteBackend::TotalChanges() const { return db_ ? sqlite3_total_changes64(db_) : -1; }

void SqliteBackend::FillMissingKeys() {
  const std::string what = "Could not fill in the lookup keys of '" + path_ + "'";
  FillKeys(Db(), false, what);
}

// --- copying (lsctl migrate) ------------------------------------------------

void SqliteBackend::BeginSnapshot() {
  Execute("BEGIN", {}, "Could not run \"BEGIN\"");
  // Takes the snapshot now.
  Execute("SELECT count(*) FROM ID_GENERATOR", {},
          "Could not run \"SELECT count(*) FROM ID_GENERATOR\"");
}

void SqliteBackend::CopyRows(const TableDef& t, const std::vector<Row>& rows) {
  std::string marks;
  for (size_t i = 0; i <= t.columns.size(); ++i) marks += i ? ", ?" : "?";
  const std::string sql =
      std::string("INSERT INTO ") + t.name + " (rowid, " + ColumnList(t) + ") VALUES (" + marks + ")";
  const std::string what = std::string("Could not copy into ") + t.name;
  Statement s(Db(), sql, what);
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

}  // namespace detail
}  // namespace ls::storage
