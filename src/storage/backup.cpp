#include "storage/backup.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "storage/database.h"
#include "storage/sqlite_util.h"
#include "base/error.h"

namespace ls::storage {
namespace fs = std::filesystem;
namespace {

// A new, empty file that only its owner may read: the copies hold the
// password digests. One left by an earlier attempt is in the way, not reused.
void CreatePrivateFile(const std::string& what, const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec)))
    throw Error(what + ": '" + path + "' is in the way (left by an earlier attempt?)");
  std::FILE* file = std::fopen(path.c_str(), "wx");
  if (!file) throw Error(what + ": " + path + ": " + std::strerror(errno));
  std::fclose(file);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(path, ec);
    throw Error(what + ": " + why);
  }
}

// The destination connection; closed (and the partial file removed) unless
// the copy is kept.
class Destination {
 public:
  explicit Destination(std::string path) : path_(std::move(path)) {}
  ~Destination() {
    sqlite3_close_v2(db_);
    if (!kept_) {
      std::error_code ec;
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path_ + suffix, ec);
    }
  }
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  sqlite3*& db() { return db_; }
  void Close() {
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) throw Error("Could not close the copy '" + path_ + "'");
  }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  bool kept_ = false;
};

void Exec(sqlite3* db, const char* sql, const std::string& what) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = what + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    throw Error(text);
  }
}

}  // namespace

BackupResult BackupDatabase(const std::string& source, const std::string& dest) {
  const std::string what = "Could not back up '" + source + "' to '" + dest + "'";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dest, ec))) throw Error(what + ": the file already exists");
  const fs::path parent = fs::path(dest).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec))
    throw Error(what + ": the folder '" + parent.string() + "' does not exist");

  Connection from;
  from.Open(source);

  // Written under a temporary name beside dest and renamed at the end, so dest
  // never names half a copy.
  const std::string partial = dest + ".partial";
  CreatePrivateFile(what, partial);
  Destination to(partial);
  if (sqlite3_open_v2(partial.c_str(), &to.db(), SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    detail::Fail(to.db(), what);

  sqlite3_backup* backup = sqlite3_backup_init(to.db(), "main", from.Handle(), "main");
  if (!backup) detail::Fail(to.db(), what);
  // All pages in one step: one read transaction on the source, so the copy is
  // one consistent state, while the server goes on writing into its WAL.
  int rc;
  do {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  BackupResult result;
  result.pages = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw Error(what + ": " + sqlite3_errstr(rc));
  from.Close();

  // One file that can be copied on its own; the server turns WAL on again
  // when it opens a restored copy.
  Exec(to.db(), "PRAGMA journal_mode=DELETE", what);
  {
    detail::Statement check(to.db(), "PRAGMA quick_check", what);
    if (sqlite3_step(check.get()) != SQLITE_ROW)
      detail::Fail(to.db(), what);
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    if (!verdict || std::strcmp(verdict, "ok") != 0)
      throw Error(what + ": the copy failed its check: " + (verdict ? verdict : "?"));
  }
  to.Close();
  fs::rename(partial, dest, ec);
  if (ec) throw Error(what + ": " + ec.message());
  to.Keep();
  result.bytes = static_cast<int64_t>(fs::file_size(dest, ec));
  return result;
}

namespace {

// Runs a backup from one open database into another in one step (one
// consistent read of the source, one transaction on the destination),
// waiting while another connection writes; the number of pages copied.
int64_t CopyPages(sqlite3* to, sqlite3* from, const std::string& what) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (!backup) detail::Fail(to, what);
  int rc;
  int busy = 0;
  do {
    rc = sqlite3_backup_step(backup, -1);
    // Each try already waited for the connection's busy timeout.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (++busy > 12) break;
      sqlite3_sleep(50);
    }
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  const int64_t pages = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(backup);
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
  detail::Statement s(db, "PRAGMA page_size", what);
  if (sqlite3_step(s.get()) != SQLITE_ROW) detail::Fail(db, what);
  return sqlite3_column_int(s.get(), 0);
}

void QuickCheck(sqlite3* db, const std::string& what) {
  detail::Statement check(db, "PRAGMA quick_check", what);
  if (sqlite3_step(check.get()) != SQLITE_ROW) detail::Fail(db, what);
  const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  if (!verdict || std::strcmp(verdict, "ok") != 0)
    throw Error(what + ": it failed SQLite's check: " + (verdict ? verdict : "?"));
}

// The temporary copy of the backup; removed with its side files when done.
struct Scratch {
  std::string path;
  ~Scratch() {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
  }
};

}  // namespace

BackupResult RestoreDatabase(const std::string& source, const std::string& dest) {
  const std::string what = "Could not restore '" + dest + "' from '" + source + "'";
  std::error_code ec;
  if (!fs::exists(fs::status(dest, ec)))
    throw Error(what + ": there is no database at '" + dest +
                "' (lsctl init-db makes one; restore then writes into it)");
  if (!fs::exists(fs::status(source, ec))) throw Error("Could not find file '" + source + "'.");

  // The destination as the server opens it, first: a file that is no
  // database of ours is refused before anything is copied.
  Connection to;
  to.Open(dest);

  // The backup is copied as it is into a scratch file, which gets what the
  // server needs (the lookup keys, the destination's page size) there.
  const std::string scratchPath = dest + ".restoring";
  CreatePrivateFile(what, scratchPath);
  Scratch scratch{scratchPath};
  {
    sqlite3* from = nullptr;
    sqlite3* copy = nullptr;
    struct CloseBoth {
      sqlite3*& a;
      sqlite3*& b;
      ~CloseBoth() {
        sqlite3_close_v2(a);
        sqlite3_close_v2(b);
      }
    } closeBoth{from, copy};
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      detail::Fail(from, what);
    if (sqlite3_open_v2(scratchPath.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      detail::Fail(copy, what);
    CopyPages(copy, from, what);
    Exec(copy, "PRAGMA journal_mode=DELETE", what);
    QuickCheck(copy, what + ": the backup");
    // A database in WAL mode keeps its page size: the copy takes it on.
    const int pageSize = PageSize(to.Handle(), what);
    if (PageSize(copy, what) != pageSize) {
      Exec(copy, ("PRAGMA page_size=" + std::to_string(pageSize)).c_str(), what);
      Exec(copy, "VACUUM", what);
    }
  }
  Connection ready;
  try {
    ready.Open(scratchPath);  // checks the tables, adds the lookup keys
  } catch (const std::exception& e) {
    throw Error(what + ": " + e.what());
  }
  BackupResult result;
  result.pages = CopyPages(to.Handle(), ready.Handle(), what);
  ready.Close();
  QuickCheck(to.Handle(), what + ": the restored database");
  to.Close();
  result.bytes = static_cast<int64_t>(fs::file_size(dest, ec));
  return result;
}

}  // namespace ls::storage
