#include "storage/backup.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "storage/database.h"
#include "storage/sqlite_util.h"
#include "support/error.h"

namespace ls::storage {
namespace fs = std::filesystem;
namespace {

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
  if (fs::exists(fs::symlink_status(partial, ec)))
    throw Error(what + ": '" + partial + "' is in the way (left by an earlier attempt?)");
  std::FILE* file = std::fopen(partial.c_str(), "wx");
  if (!file) throw Error(what + ": " + std::strerror(errno));
  std::fclose(file);
  Destination to(partial);
  // The copy holds the password digests: owner only, before anything is in it.
  fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
  if (ec) throw Error(what + ": " + ec.message());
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

}  // namespace ls::storage
