// SqliteBackend and the file under it: noticing that another program
// removed or replaced it, and the online backup API of lsctl backup and
// restore.
#include <cstring>
#include <functional>
#include <utility>

#include "platform/platform.h"
#include "storage/sqlite_backend.h"
#include "base/error.h"

namespace ls::storage::detail {
namespace {

// An open handle of a file that is no database of ours yet (a copy being
// made); closed when it goes.
struct Handle {
  sqlite3* db = nullptr;
  ~Handle() { sqlite3_close_v2(db); }
};

void CheckVerdict(sqlite3* db, const std::string& what, const char* failed) {
  Statement check(db, "PRAGMA quick_check", what);
  if (sqlite3_step(check.get()) != SQLITE_ROW) Fail(db, what);
  const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  if (!verdict || std::strcmp(verdict, "ok") != 0)
    throw Error(what + failed + (verdict ? verdict : "?"));
}

// Runs a backup from one open database into another in one step (one
// consistent read of the source, one transaction on the destination),
// waiting while another connection writes; the number of pages copied.
// `locked` (if any) runs once the destination's write lock is taken, before
// a page is copied: a step of no pages takes the lock and keeps it until the
// copy is done.
int64_t CopyPages(sqlite3* to, sqlite3* from, const std::string& what,
                  const std::function<void()>& locked = {}) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (!backup) Fail(to, what);
  // Finished however this ends: a copy left unfinished rolls back.
  struct Finish {
    sqlite3_backup* backup;
    ~Finish() {
      if (backup) sqlite3_backup_finish(backup);
    }
  } finish{backup};
  const auto step = [&](int pages) {
    int rc;
    int busy = 0;
    do {
      rc = sqlite3_backup_step(backup, pages);
      // Each try already waited for the connection's busy timeout.
      if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (++busy > 12) break;
        sqlite3_sleep(50);
      }
    } while (rc == SQLITE_BUSY || rc == SQLITE_LOCKED || (pages < 0 && rc == SQLITE_OK));
    return rc;
  };
  int rc = SQLITE_OK;
  if (locked) {
    rc = step(0);
    if (rc == SQLITE_OK) locked();
  }
  if (rc == SQLITE_OK) rc = step(-1);
  const int64_t pages = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(std::exchange(finish.backup, nullptr));
  if (rc != SQLITE_DONE) {
    throw DatabaseError(what + ": " +
                            (rc == SQLITE_BUSY || rc == SQLITE_LOCKED
                                 ? std::string("the database stayed locked by another program")
                                 : std::string(sqlite3_errstr(rc))),
                        rc);
  }
  return pages;
}

int PageSize(sqlite3* db, const std::string& what) {
  Statement s(db, "PRAGMA page_size", what);
  if (sqlite3_step(s.get()) != SQLITE_ROW) Fail(db, what);
  return sqlite3_column_int(s.get(), 0);
}

}  // namespace

// --- the file at the path ---------------------------------------------------

std::optional<SqliteBackend::FileId> SqliteBackend::IdOf(const std::string& path) {
  const platform::FileStamp stamp = platform::StatFile(path);
  if (!stamp.found) return std::nullopt;
  return FileId{stamp.device, stamp.file};
}

void SqliteBackend::RememberFiles() {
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

Connection::FileChange SqliteBackend::CheckFile() const {
  using FileChange = Connection::FileChange;
  if (!db_ || !fileId_) return FileChange::None;
  const std::optional<FileId> now = IdOf(path_);
  if (!now) return FileChange::Removed;
  if (*now != *fileId_) return FileChange::Replaced;
  if (logId_ && IdOf(path_ + "-wal") != logId_) return FileChange::LogRemoved;
  return FileChange::None;
}

bool SqliteBackend::LeavePath(Connection::FileChange change) {
  if (!db_) return false;
  if (change == Connection::FileChange::LogRemoved) {
    // The open -wal is still whole, only nobody else sees it: write it
    // into the database (which is still the file at the path) and empty
    // it, so the next writer starts a new log at the path.
    int frames = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied) !=
        SQLITE_OK) {
      throw DatabaseError("The -wal file of the database '" + path_ +
                              "' was removed by another program, and what it holds could "
                              "not yet be written into the database: " +
                              sqlite3_errmsg(db_),
                          sqlite3_extended_errcode(db_));
    }
  }
  // SQLite deletes the -wal and -shm by name when its last connection
  // closes; the files at those names may by now belong to another file (or
  // another program), so this connection leaves them alone and removes only
  // what is still its own. A log that was written into the database stays.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  const std::optional<FileId> log = logId_, shm = shmId_;
  CloseDatabase();
  if (change == Connection::FileChange::LogRemoved) return true;
  if (log && IdOf(path_ + "-wal") == log) platform::RemoveFile(path_ + "-wal");
  if (shm && IdOf(path_ + "-shm") == shm) platform::RemoveFile(path_ + "-shm");
  return true;
}

// --- online backup ----------------------------------------------------------

int64_t SqliteBackend::BackUpInto(const std::string& file, const std::string& what) {
  Handle to;
  if (sqlite3_open_v2(file.c_str(), &to.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    Fail(to.db, what);
  sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", Db(), "main");
  if (!backup) Fail(to.db, what);
  // All pages in one step: one read transaction on the source, so the copy is
  // one consistent state, while the server goes on writing into its WAL.
  int rc;
  do {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  const int64_t pages = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw Error(what + ": " + sqlite3_errstr(rc));

  // One file that can be copied on its own; the server turns WAL on again
  // when it opens a restored copy.
  Exec(to.db, "PRAGMA journal_mode=DELETE", what);
  CheckVerdict(to.db, what, ": the copy failed its check: ");
  const int closed = sqlite3_close(to.db);
  to.db = nullptr;
  if (closed != SQLITE_OK) throw Error("Could not close the copy '" + file + "'");
  return pages;
}

void SqliteBackend::CopyBackup(const std::string& backup, const std::string& copy,
                               const std::string& what) {
  Handle from, to;
  if (sqlite3_open_v2(backup.c_str(), &from.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    Fail(from.db, what);
  if (sqlite3_open_v2(copy.c_str(), &to.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    Fail(to.db, what);
  CopyPages(to.db, from.db, what);
  Exec(to.db, "PRAGMA journal_mode=DELETE", what);
  CheckVerdict(to.db, what + ": the backup", ": it failed SQLite's check: ");
  // A database in WAL mode keeps its page size: the copy takes it on.
  const int pageSize = PageSize(Db(), what);
  if (PageSize(to.db, what) != pageSize) {
    Exec(to.db, "PRAGMA page_size=" + std::to_string(pageSize), what);
    Exec(to.db, "VACUUM", what);
  }
}

int64_t SqliteBackend::RestoreFrom(Backend& source, const std::string& what,
                                   const std::function<void()>& locked) {
  if (source.Kind() != Location::Backend::Sqlite) return Backend::RestoreFrom(source, what, locked);
  return CopyPages(Db(), static_cast<SqliteBackend&>(source).Db(), what, locked);
}

void SqliteBackend::QuickCheck(const std::string& what) {
  CheckVerdict(Db(), what, ": it failed SQLite's check: ");
}

}  // namespace ls::storage::detail
