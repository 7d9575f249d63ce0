// Connection, Transaction, Store: the SQLite file, its transactions, the
// server's datasets, NextId and the direct deletes.
#include "storage/database.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "platform/accounts.h"
#include "platform/platform.h"
#include "storage/collation.h"
#include "storage/pg_session.h"
#include "storage/schema.h"
#include "storage/sqlite_util.h"
#include "base/error.h"
#include "base/int_conv.h"
#include "base/metrics.h"
#include "support/settings.h"
#include "base/text.h"

namespace ls::storage {
namespace fs = std::filesystem;
namespace {

void Exec(sqlite3* db, const std::string& sql, const std::string& what) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = what + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    throw Error(text);
  }
}

// Settings every connection gets, on open and on create.
void Configure(sqlite3* db, int busyTimeoutMs, const std::string& what) {
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyTimeoutMs);
  detail::RegisterNocaseCollation(db);
  // WAL: readers never block the writer; FULL: an acknowledged commit is on disk.
  Exec(db, "PRAGMA journal_mode=WAL", what);
  Exec(db, "PRAGMA synchronous=FULL", what);
}

void CheckTables(sqlite3* db, const std::string& path) {
  const std::string what = "Could not open the database '" + path + "'";
  detail::Statement s(db, "SELECT name FROM sqlite_master WHERE type='table'", what);
  std::set<std::string> names;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (name) names.insert(AsciiUpper(name));
  }
  if (rc != SQLITE_DONE) detail::Fail(db, what);
  for (const TableDef* t : AllTables()) {
    if (!names.count(t->name)) {
      throw Error("The database '" + path + "' has no table " + t->name);
    }
  }
}

bool HasColumn(sqlite3* db, const std::string& table, const std::string& column,
               const std::string& what) {
  detail::Statement s(db, "SELECT name FROM pragma_table_info(?)", what);
  s.BindText(1, table, what);
  int rc;
  bool found = false;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (name && AsciiIEquals(name, column)) found = true;
  }
  if (rc != SQLITE_DONE) detail::Fail(db, what);
  return found;
}

// Gives every row without a key (written by another program, or before the
// key columns existed) its key; with `rekey`, also the rows whose key came
// from another ICU collation version. Runs inside the caller's transaction.
void FillKeys(sqlite3* db, bool rekey, const std::string& what) {
  const std::string& version = detail::KeyVersion();
  for (const TableDef* t : AllTables()) {
    for (const auto& c : t->columns) {
      if (c.kind != Kind::Key) continue;
      const std::string table = t->name, key = c.name, source = c.keyOf;
      std::string select = "SELECT _rowid_, " + source + " FROM " + table + " WHERE " + key +
                           " IS NULL";
      if (rekey) select += " OR substr(" + key + ", 1, ?) IS NOT ?";
      std::vector<std::pair<int64_t, std::string>> rows;
      {
        detail::Statement s(db, select, what);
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
        if (rc != SQLITE_DONE) detail::Fail(db, what);
      }
      if (rows.empty()) continue;
      detail::Statement u(db, "UPDATE " + table + " SET " + key + " = ? WHERE _rowid_ = ?", what);
      for (const auto& [rowid, text] : rows) {
        u.BindText(1, NocaseKey(text), what);
        u.BindInt(2, rowid, what);
        u.Run(what);
        sqlite3_reset(u.get());
      }
    }
  }
}

bool HasObject(sqlite3* db, const std::string& name, const std::string& what) {
  detail::Statement s(db, "SELECT 1 FROM sqlite_master WHERE name = ?", what);
  s.BindText(1, name, what);
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) detail::Fail(db, what);
  return rc == SQLITE_ROW;
}

// Whether the file lacks a key column, its index or trigger, or has a row
// whose key is missing or from another ICU version. Reads only.
bool KeysNeedWork(sqlite3* db, const std::string& what) {
  const std::string& version = detail::KeyVersion();
  for (const TableDef* t : AllTables()) {
    for (const auto& c : t->columns) {
      if (c.kind != Kind::Key) continue;
      const std::string table = t->name, key = c.name;
      if (!HasColumn(db, table, key, what) || !HasObject(db, table + "_" + key, what) ||
          !HasObject(db, table + "_" + key + "_STALE", what)) {
        return true;
      }
      detail::Statement s(db,
                          "SELECT 1 FROM " + table + " WHERE " + c.keyOf + " IS NOT NULL AND (" +
                              key + " IS NULL OR substr(" + key + ", 1, ?) IS NOT ?) LIMIT 1",
                          what);
      s.BindInt(1, static_cast<sqlite3_int64>(version.size()), what);
      s.BindText(2, version, what);
      const int rc = sqlite3_step(s.get());
      if (rc == SQLITE_ROW) return true;
      if (rc != SQLITE_DONE) detail::Fail(db, what);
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

void RemoveDatabaseFiles(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
}

}  // namespace

// --- Connection -------------------------------------------------------------

std::string NocaseKey(std::string_view text) { return detail::NocaseKey(text); }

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

namespace {
// Refuses a path that cannot be reached as "Could not find file" only when
// nothing is there: a folder the account may not open is named as such.
void CheckReachable(const std::string& path, const std::string& what) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::exists(status)) return;
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    const std::string problem = platform::DatabaseAccessProblem(path);
    throw Error(what + ": " + (problem.empty() ? ec.message() : problem) +
                "; give the database and its folder to the account the server runs as");
  }
  throw Error("Could not find file '" + path + "'.");
}
}  // namespace

Connection::Connection() = default;
Connection::~Connection() { Close(); }

void Connection::Open(const Location& location) {
  if (location.backend == Location::Backend::Postgres) return OpenPostgres(location.target);
  Open(location.target);
}

void Connection::OpenForReading(const Location& location) {
  if (location.backend == Location::Backend::Postgres) {
    OpenPostgres(location.target);
    pg_->Exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY",
              "Could not open '" + path_ + "' for reading");
    return;
  }
  Close();
  const std::string& path = location.target;
  const std::string what = "Could not open the database '" + path + "' for reading";
  CheckReachable(path, what);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw Error(what + ": " + message);
  }
  try {
    // Not Configure: the journal mode is the server connection's to set.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMs_);
    detail::RegisterNocaseCollation(db);
    Exec(db, "PRAGMA query_only=1", what);
    CheckTables(db, path);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  db_ = db;
  path_ = path;
  ++generation_;
}

void Connection::Create(const Location& location, const std::function<void()>& populate) {
  if (location.backend == Location::Backend::Postgres) {
    return CreatePostgres(location.target, populate);
  }
  Create(location.target, populate);
}

void Connection::OpenPostgres(const std::string& conninfo) {
  Close();
  auto session = std::make_unique<detail::PgSession>(conninfo, busyTimeoutMs_);
  session->CheckTables();
  path_ = session->Describe();
  pg_ = std::move(session);
  ++generation_;
}

void Connection::CreatePostgres(const std::string& conninfo,
                                const std::function<void()>& populate) {
  Close();
  auto session = std::make_unique<detail::PgSession>(conninfo, busyTimeoutMs_);
  const std::string what = "Could not create the tables in '" + session->Describe() + "'";
  if (session->HasAnyTable()) {
    throw Error(what + ": the database already has tables of a licensing server");
  }
  path_ = session->Describe();
  pg_ = std::move(session);
  ++generation_;
  try {
    // PostgreSQL's DDL is transactional: a failure leaves no table behind.
    Transaction transaction(*this);
    pg_->Exec(detail::PgSchemaSql(), what);
    pg_->Exec("INSERT INTO ID_GENERATOR (ID, ID_TYPE) VALUES (0, 10000), (0, 40000)", what);
    if (populate) populate();
    transaction.Commit();
  } catch (...) {
    Close();
    throw;
  }
}

void Connection::Open(const std::string& path) {
  Close();
  const std::string what = "Could not open the database '" + path + "'";
  CheckReachable(path, what);
  std::error_code ec;
  if (fs::is_directory(fs::status(path, ec))) {
    throw Error("Could not open the database '" + path + "': it is a folder");
  }
  // SQLite would open a file it may only read as read-only and fail on the
  // first write, or say just "unable to open database file": name the
  // account and the file instead, so the owner can be put right.
  if (const std::string problem = platform::DatabaseAccessProblem(path); !problem.empty()) {
    throw Error(what + ": " + problem +
                "; give the database and its folder to the account the server runs as");
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw Error(what + ": " + message);
  }
  try {
    // The tables are looked for before anything is written (WAL mode is a
    // write): a file that another program has only begun to write (an empty
    // one, say) must not be made into a database of ours.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMs_);
    CheckTables(db, path);
    Configure(db, busyTimeoutMs_, what);
    EnsureKeys(db, path);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  db_ = db;
  path_ = path;
  ++generation_;
  RememberFiles();
}

void Connection::Create(const std::string& path, const std::function<void()>& populate) {
  Close();
  const std::string what = "Could not create the database '" + path + "'";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) throw Error(what + ": the file already exists");
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) throw Error("Could not create the folder '" + parent.string() + "': " + ec.message());
  }
  // Create the file exclusively and empty (SQLite takes an empty file as an
  // empty database), and restrict it before anything is written into it.
  std::FILE* file = std::fopen(path.c_str(), "wx");
  if (!file) throw Error(what + ": " + std::strerror(errno));
  std::fclose(file);
  try {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    if (ec) throw Error(what + ": " + ec.message());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw Error(what + ": " + message);
    }
    db_ = db;
    path_ = path;
    ++generation_;
    Configure(db, busyTimeoutMs_, what);
    Transaction transaction(*this);
    Exec(db, SchemaSql(), what);
    // The two identifier counters, both at 0 (values scaled by 10,000).
    Exec(db, "INSERT INTO ID_GENERATOR (ID, ID_TYPE) VALUES (0, 10000), (0, 40000)", what);
    if (populate) populate();
    transaction.Commit();
    RememberFiles();
  } catch (...) {
    Close();
    RemoveDatabaseFiles(path);
    throw;
  }
}

void Connection::Close() {
  ForgetCached();
  if (pg_) {
    pg_.reset();
    ++generation_;
  }
  if (!db_) return;
  // v2: statements a dataset still holds keep the handle alive until they go.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  fileId_.reset();
  logId_.reset();
  shmId_.reset();
  ++generation_;
}

bool Connection::IsOpen() const { return db_ != nullptr || pg_ != nullptr; }

bool Connection::InTransaction() const {
  // Over PostgreSQL a failed statement leaves the transaction unusable until
  // it is rolled back (to a savepoint): that counts as lost, as SQLite's own
  // rollback of a whole transaction does.
  if (pg_) return pg_->Ok() && pg_->InTransaction() && !pg_->TransactionFailed();
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

int64_t Connection::DataVersion() {
  if (pg_) {
    // PostgreSQL keeps no such number, and other servers write all the time.
    // Nothing needs it there: the lookups use the collation's indexes and
    // find rows without a key, the schema's trigger empties a stale key, and
    // the reply cache checks every reply against the row it reads.
    return 0;
  }
  if (!db_) throw Error("The database is not connected");
  const std::string what = "Could not read the data version of '" + path_ + "'";
  detail::CachedStatement s(Cached("PRAGMA data_version", what));
  if (sqlite3_step(s.get()) != SQLITE_ROW) detail::Fail(db_, what);
  return sqlite3_column_int64(s.get(), 0);
}

int64_t Connection::TotalChanges() const {
  if (pg_ || !db_) return -1;
  return sqlite3_total_changes64(db_);
}

void Connection::FillMissingKeys() {
  const std::string what = "Could not fill in the lookup keys of '" + path_ + "'";
  if (pg_) {
    for (const TableDef* t : AllTables()) {
      for (const auto& c : t->columns) {
        if (c.kind != Kind::Key) continue;
        detail::PgResult rows = pg_->Run(std::string("SELECT ls_rowid, ") + c.keyOf + " FROM " +
                                             t->name + " WHERE " + c.name + " IS NULL AND " +
                                             c.keyOf + " IS NOT NULL",
                                         {}, what);
        const std::string update =
            std::string("UPDATE ") + t->name + " SET " + c.name + "=$1 WHERE ls_rowid=$2";
        for (int i = 0; i < rows.Rows(); ++i) {
          pg_->Run(update,
                   {detail::Value(NocaseKey(rows.Text(i, 1))),
                    detail::Value(static_cast<int64_t>(std::strtoll(rows.Text(i, 0).c_str(), nullptr, 10)))},
                   what);
        }
      }
    }
    return;
  }
  if (!db_) throw Error("The database is not connected");
  FillKeys(db_, false, what);
}

std::optional<Connection::FileId> Connection::IdOf(const std::string& path) {
  const platform::FileStamp stamp = platform::StatFile(path);
  if (!stamp.found) return std::nullopt;
  return FileId{stamp.device, stamp.file};
}

void Connection::RememberFiles() {
  fileId_ = IdOf(path_);
  // In WAL mode SQLite opened the -wal by the first read; a file SQLite could
  // not put in WAL mode has none, and nothing to check.
  logId_ = IdOf(path_ + "-wal");
  shmId_ = IdOf(path_ + "-shm");
  // SQLite compares the file it holds with the path's: should the file have
  // been swapped between its open and the stat above, the next check finds
  // it replaced.
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
    fileId_ = FileId{};
}

Connection::FileChange Connection::CheckFile() const {
  if (!db_ || !fileId_) return FileChange::None;
  const std::optional<FileId> now = IdOf(path_);
  if (!now) return FileChange::Removed;
  if (*now != *fileId_) return FileChange::Replaced;
  if (logId_ && IdOf(path_ + "-wal") != logId_) return FileChange::LogRemoved;
  return FileChange::None;
}

void Connection::CloseLeavingPath(bool sideFilesToo) {
  // SQLite deletes the -wal and -shm by name when its last connection
  // closes; the files at those names may by now belong to another file (or
  // another program), so this connection leaves them alone and removes only
  // what is still its own.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  const std::optional<FileId> log = logId_, shm = shmId_;
  Close();
  if (!sideFilesToo) return;
  std::error_code ec;
  if (log && IdOf(path_ + "-wal") == log) fs::remove(path_ + "-wal", ec);
  if (shm && IdOf(path_ + "-shm") == shm) fs::remove(path_ + "-shm", ec);
}

bool Connection::FollowPath(FileChange change) {
  if (!db_) return true;
  const std::string path = path_;
  const auto warn = [](const std::string& text) {
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Warning, 0, 0, text);
  };
  switch (change) {
    case FileChange::None:
      return true;
    case FileChange::LogRemoved: {
      // The open -wal is still whole, only nobody else sees it: write it
      // into the database (which is still the file at the path) and empty
      // it, so the next writer starts a new log at the path.
      int frames = 0, copied = 0;
      if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied) !=
          SQLITE_OK) {
        throw DatabaseError("The -wal file of the database '" + path +
                                "' was removed by another program, and what it holds could "
                                "not yet be written into the database: " +
                                sqlite3_errmsg(db_),
                            sqlite3_extended_errcode(db_));
      }
      CloseLeavingPath(false);
      Open(path);
      warn("The -wal file of the database '" + path +
           "' was removed by another program; what it held is now in the database, "
           "and the server opened the database again.");
      return true;
    }
    case FileChange::Replaced:
      CloseLeavingPath(true);
      warn("The database '" + path +
           "' was replaced by another program while the server ran; the server now works "
           "on the file at that place (lsctl restore puts a backup in place without this).");
      Open(path);
      return false;
    case FileChange::Removed:
      CloseLeavingPath(true);
      throw Error("Could not find file '" + path + "'.");
  }
  return true;
}

void Connection::Ping() {
  const std::string what = "The database '" + path_ + "' does not answer";
  if (pg_) {
    pg_->Run("SELECT count(*) FROM ID_GENERATOR", {}, what, !pg_->InTransaction());
    return;
  }
  if (!db_) throw Error("The database is not connected");
  detail::Statement s(db_, "SELECT count(*) FROM ID_GENERATOR", what);
  if (sqlite3_step(s.get()) != SQLITE_ROW) detail::Fail(db_, what);
}

sqlite3* Connection::Handle() const { return db_; }

namespace {
// The texts a connection runs again and again are few (the transactions'
// and the datasets' posts); past this, whatever is rare starts over.
constexpr size_t kMaxCachedStatements = 64;
}  // namespace

sqlite3_stmt* Connection::Cached(std::string_view sql, std::string_view what) {
  if (!db_) throw Error("The database is not connected");
  const std::string key(sql);
  if (auto it = cached_.find(key); it != cached_.end()) return it->second;
  if (cached_.size() >= kMaxCachedStatements) ForgetCached();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    detail::Fail(db_, what);
  }
  cached_.emplace(key, stmt);
  return stmt;
}

void Connection::RunCached(std::string_view sql, std::string_view what) {
  detail::CachedStatement s(Cached(sql, what));
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) detail::Fail(db_, what);
}

void Connection::ForgetCached() {
  for (auto& [text, stmt] : cached_) sqlite3_finalize(stmt);
  cached_.clear();
}

void Connection::SetBusyTimeout(int milliseconds) {
  busyTimeoutMs_ = milliseconds;
  if (db_) sqlite3_busy_timeout(db_, milliseconds);
  if (pg_) pg_->SetLockTimeout(milliseconds);
}

void Connection::Execute(std::string_view sql, const std::vector<std::string>& textParams) {
  const std::string what = "Could not run \"" + std::string(sql) + "\"";
  if (pg_) {
    std::vector<detail::Value> params(textParams.begin(), textParams.end());
    pg_->Run(detail::TranslatePlaceholders(sql, nullptr), params, what);
    return;
  }
  if (!db_) throw Error("The database is not connected");
  detail::Statement s(db_, sql, what);
  for (size_t i = 0; i < textParams.size(); ++i) {
    s.BindText(static_cast<int>(i + 1), textParams[i], what);
  }
  s.Run(what);
}

void Connection::ExecuteInt(std::string_view sql, int64_t param) {
  const std::string what = "Could not run \"" + std::string(sql) + "\"";
  if (pg_) {
    pg_->Run(detail::TranslatePlaceholders(sql, nullptr), {detail::Value(param)}, what);
    return;
  }
  if (!db_) throw Error("The database is not connected");
  detail::Statement s(db_, sql, what);
  s.BindInt(1, param, what);
  s.Run(what);
}

// --- Transaction ------------------------------------------------------------

namespace {
// The advisory lock every PostgreSQL transaction takes first ("LS" and 1).
constexpr int64_t kWriterLock = 0x4C530001;
}  // namespace

Transaction::Transaction(Connection& connection) : connection_(connection) {
  if (detail::PgSession* pg = connection_.Pg()) {
    // READ COMMITTED with row locks: the datasets lock what they read (FOR
    // UPDATE), so the transaction sees and writes the latest committed rows.
    nested_ = pg->InTransaction();
    const std::string what = "Could not start a transaction on '" + connection_.Path() + "'";
    pg->Exec(nested_ ? "SAVEPOINT ls_nested" : "BEGIN", what, !nested_);
    if (!nested_) {
      // One writing transaction at a time across all servers, as SQLite's
      // BEGIN IMMEDIATE has one writer: a transaction may hold many rows
      // (a group of requests), and two servers taking them in different
      // orders would otherwise deadlock. The rows a transaction reads are
      // also locked (Dataset), against writes made outside a transaction.
      try {
        pg->Exec("SELECT pg_advisory_xact_lock(" + std::to_string(kWriterLock) + ")", what);
      } catch (...) {
        // No destructor runs for this object: end the transaction here.
        try {
          pg->Exec("ROLLBACK", what);
        } catch (const std::exception&) {
        }
        throw;
      }
    }
    return;
  }
  sqlite3* db = connection_.Handle();
  if (!db) throw Error("The database is not connected");
  nested_ = sqlite3_get_autocommit(db) == 0;
  connection_.RunCached(nested_ ? "SAVEPOINT ls_nested" : "BEGIN IMMEDIATE",
                        "Could not start a transaction on '" + connection_.Path() + "'");
}

void Transaction::Commit() {
  if (done_) return;
  if (detail::PgSession* pg = connection_.Pg()) {
    if (pg->TransactionFailed() || !pg->InTransaction()) {
      // A statement failed: PostgreSQL would turn COMMIT into a rollback.
      throw Error("Could not commit on '" + connection_.Path() +
                  "': the transaction was rolled back");
    }
    if (nested_) {
      pg->Exec("RELEASE SAVEPOINT ls_nested", "Could not commit on '" + connection_.Path() + "'");
    } else {
      const metrics::Timer timer(metrics::ObserveCommit);
      pg->Exec("COMMIT", "Could not commit on '" + connection_.Path() + "'");
    }
    done_ = true;
    return;
  }
  sqlite3* db = connection_.Handle();
  if (!db) throw Error("The database is not connected");
  if (!nested_ && sqlite3_get_autocommit(db) != 0) {
    // SQLite already rolled the transaction back after an error.
    done_ = true;
    throw Error("Could not commit on '" + connection_.Path() + "': the transaction was rolled back");
  }
  if (nested_) {
    connection_.RunCached("RELEASE ls_nested", "Could not commit on '" + connection_.Path() + "'");
  } else {
    const metrics::Timer timer(metrics::ObserveCommit);
    connection_.RunCached("COMMIT", "Could not commit on '" + connection_.Path() + "'");
  }
  done_ = true;
}

Transaction::~Transaction() {
  if (done_) return;
  if (detail::PgSession* pg = connection_.Pg()) {
    if (!pg->Ok() || !pg->InTransaction()) return;
    try {
      pg->Exec(nested_ ? "ROLLBACK TO SAVEPOINT ls_nested; RELEASE SAVEPOINT ls_nested"
                       : "ROLLBACK",
               "Could not roll back");
    } catch (const std::exception&) {
      // The server ends a transaction whose connection is gone by itself.
    }
    return;
  }
  sqlite3* db = connection_.Handle();
  if (!db || sqlite3_get_autocommit(db) != 0) return;
  if (nested_) {
    sqlite3_exec(db, "ROLLBACK TO ls_nested; RELEASE ls_nested", nullptr, nullptr, nullptr);
  } else {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// --- Store ------------------------------------------------------------------

Store::Store()
    : adsLICENSES(adc, LicensesTable(), "select * from LICENSES"),
      adsLICENSE(adc, LicensesTable(), "select * from LICENSES where LICENSE_ID=:id"),
      adsLICENSE_ALLOCATION(adc, LicenseAllocationTable(),
                            "select * from LICENSE_ALLOCATION where LICENSE_ID=:id"),
      adsCOMPUTERS(adc, ComputersTable(), "select * from COMPUTERS"),
      // The key finds the candidates through its index (rows without a key
      // too, see NocaseKey); the name decides.
      adsCOMPUTER(adc, ComputersTable(),
                  "select * from COMPUTERS where COMPUTER_NAME=:id COLLATE LS_NOCASE and "
                  "(COMPUTER_NAME_KEY=:key or COMPUTER_NAME_KEY is null)"),
      adsUSERS(adc, UsersTable(), "select * from USERS"),
      adsUSER(adc, UsersTable(), "select * from USERS where USER_ID=:id"),
      adsGetUser(adc, UsersTable(),
                 "select * from USERS where USER_DISABLED=0 and "
                 "USER_NAME=:USER_NAME COLLATE LS_NOCASE"),
      adsGetLicense(adc, LicensesTable(),
                    "select * from LICENSES \r\nwhere PRODUCT_NAME=:PRODUCT_NAME COLLATE "
                    "LS_NOCASE and\r\nVALID_TO>=:VALID_TO and (PRODUCT_NAME_KEY=:PRODUCT_NAME_KEY "
                    "or PRODUCT_NAME_KEY is null)"),
      adsGetId(adc, IdGeneratorTable(), "select * from ID_GENERATOR"),
      adsNewHandOut(adc, LicenseAllocationTable(),
                    "select * from LICENSE_ALLOCATION where LICENSE_ID=:id and 0=1") {
  adsCOMPUTER.DeriveKey(":key", 1);
  adsGetLicense.DeriveKey(":PRODUCT_NAME_KEY", ":PRODUCT_NAME");
  // A computer's first request creates its row once across several servers.
  adsCOMPUTER.SerializeByKey(1);
}

Store::~Store() = default;

int32_t Store::NextId(int32_t idType) {
  adsGetId.Close();
  // The type is our own constant, never request text; stored scaled by 10,000.
  adsGetId.SetSql("select * from ID_GENERATOR where ID_TYPE=" +
                  std::to_string(int64_t{idType} * 10000));
  {
    // Read, increment and post under the write lock, so no other program
    // can take the same value in between.
    Transaction transaction(adc);
    adsGetId.Open();
    if (adsGetId.IsEmpty()) {
      adsGetId.Close();
      throw Error("No identifier counter of type " + std::to_string(idType) + " in ID_GENERATOR");
    }
    adsGetId.Edit();
    const int64_t scaled = adsGetId.AsScaled("ID");
    if (scaled > std::numeric_limits<int64_t>::max() - 10000) {
      throw Error("The identifier counter of type " + std::to_string(idType) +
                  " cannot be advanced any further");
    }
    adsGetId.SetScaled("ID", scaled + 10000);
    adsGetId.Post();
    transaction.Commit();
  }
  // From here on the new value is consumed, even when it is no identifier.
  struct CloseAfter {
    Dataset& dataset;
    ~CloseAfter() { dataset.Close(); }
  } closeAfter{adsGetId};
  return StrToInt(ScaledToText(adsGetId.AsScaled("ID")));
}

void Store::DeleteLicense(int32_t licenseId) {
  adc.ExecuteInt("delete from LICENSES where LICENSE_ID=?", licenseId);
}

void Store::DeleteComputer(std::string_view computerName) {
  adc.Execute(
      "delete from COMPUTERS where COMPUTER_NAME=? COLLATE LS_NOCASE and "
      "(COMPUTER_NAME_KEY=? or COMPUTER_NAME_KEY is null)",
      {std::string(computerName), NocaseKey(computerName)});
}

void Store::DeleteUser(int32_t userId) {
  adc.ExecuteInt("delete from USERS where USER_ID=?", userId);
}

std::string Location::Describe() const {
  return backend == Backend::Postgres ? detail::DescribeConninfo(target) : target;
}

Location ConfiguredLocation() {
  const std::string conninfo = settings::GetString("database", "postgres", "");
  if (!conninfo.empty()) return Location::Postgres(conninfo);
  return Location::Sqlite(DefaultDatabasePath());
}

bool LooksLikeConninfo(std::string_view text) {
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) return true;
  // libpq's "key=value" form starts with a keyword and '='; a path never
  // starts that way unless a file name has '=' and no '/' before it.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const size_t start = i;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
  while (i < text.size() && text[i] == ' ') ++i;
  return i > start && i < text.size() && text[i] == '=';
}

std::string DefaultDatabasePath() {
  return platform::SpecialFolderPath(platform::kCommonDocuments) +
         "/Kestrix/LicensingServer/LS.db";
}

}  // namespace ls::storage
