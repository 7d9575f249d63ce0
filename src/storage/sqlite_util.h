#pragma once
// Small RAII helpers over the SQLite C API, shared by the storage sources.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "storage/database.h"
#include "base/error.h"

namespace ls::storage::detail {

// Raises "<what>: <SQLite's message>" for the connection's last failure.
[[noreturn]] inline void Fail(sqlite3* db, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : "out of memory";
  throw DatabaseError(message, db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
}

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

// A statement from Connection::Cached, reset and cleared when it goes, so the
// next user starts afresh (and no read stays open on the file).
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

}  // namespace ls::storage::detail
