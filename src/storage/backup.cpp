// lsctl backup and restore: the files around the copy (in the way, private,
// renamed into place, removed on failure); the engine copies the pages.
#include "storage/backup.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "storage/backend.h"
#include "storage/database.h"
#include "storage/value.h"
#include "base/error.h"
#include "storage/records.h"

namespace ls::storage {
namespace {

// A new, empty file that only its owner may read: the copies hold the
// password digests. One left by an earlier attempt is in the way, not reused.
void CreatePrivateFile(const std::string& what, const std::string& path) {
  if (platform::PathExists(path))
    throw Error(what + ": '" + path + "' is in the way (left by an earlier attempt?)");
  std::string failure;
  switch (platform::CreateNewPrivateFile(path, failure)) {
    case platform::NewFile::Created:
      return;
    case platform::NewFile::NotCreated:
      throw Error(what + ": " + path + ": " + failure);
    case platform::NewFile::NotRestricted:
      throw Error(what + ": " + failure);
  }
}

// A copy being made, removed with its side files unless it is kept.
struct Scratch {
  std::string path;
  bool kept = false;
  ~Scratch() {
    if (kept) return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) platform::RemoveFile(path + suffix);
  }
};

using detail::Row;
using detail::Value;

// Every row of a small table (ID_GENERATOR, SEAT_HOLDERS).
std::vector<Row> AllRows(Connection& c, const TableDef& t, const std::string& what) {
  return c.Engine().ReadRows(std::string("SELECT ") + c.Engine().SqlDialect().rowidColumn + ", " +
                                 detail::ColumnList(t) + " FROM " + t.name,
                             {}, t, what);
}

size_t ColumnAt(const TableDef& t, std::string_view name) {
  return static_cast<size_t>(t.Find(name) - t.columns.data());
}
int64_t IntOf(const Value& v) {
  const int64_t* n = std::get_if<int64_t>(&v);
  return n ? *n : 0;
}
std::string TextOf(const Value& v) {
  const std::string* s = std::get_if<std::string>(&v);
  return s ? *s : std::string();
}

// The counters by type, both scaled as stored.
std::map<int64_t, int64_t> Counters(Connection& c, const std::string& what) {
  const TableDef& t = IdGeneratorTable();
  const size_t id = ColumnAt(t, col::kId), type = ColumnAt(t, col::kIdType);
  std::map<int64_t, int64_t> counters;
  for (const Row& row : AllRows(c, t, what)) {
    auto [at, added] = counters.emplace(IntOf(row.values[type]), IntOf(row.values[id]));
    if (!added) at->second = std::max(at->second, IntOf(row.values[id]));
  }
  return counters;
}

// What replacing live by backup would discard (see RestoreLoss).
RestoreLoss LossOf(Connection& live, Connection& backup, const std::string& what) {
  RestoreLoss loss;
  const auto counters = Counters(backup, what);
  const auto handOuts = counters.find(10000);
  const int64_t last = handOuts == counters.end() ? 0 : handOuts->second / 10000;
  loss.handOuts = live.QueryInt(
      "SELECT count(*) FROM LICENSE_ALLOCATION WHERE LICENSE_ALOCATION_ID > ?", {last});
  const TableDef& seats = SeatHoldersTable();
  const size_t licence = ColumnAt(seats, col::kLicenseId),
               computer = ColumnAt(seats, col::kComputerName);
  std::set<std::pair<int64_t, std::string>> kept;
  for (const Row& row : AllRows(backup, seats, what))
    kept.emplace(IntOf(row.values[licence]), TextOf(row.values[computer]));
  for (const Row& row : AllRows(live, seats, what))
    if (!kept.contains({IntOf(row.values[licence]), TextOf(row.values[computer])}))
      ++loss.seatHolders;
  return loss;
}

// Raises the backup's counters to the live ones where those are larger (a
// type the backup lacks gets the live row); how many it changed.
int KeepLiveCounters(Connection& live, Connection& backup, const std::string& what) {
  const auto restored = Counters(backup, what);
  int changed = 0;
  for (const auto& [type, id] : Counters(live, what)) {
    const auto at = restored.find(type);
    if (at != restored.end() && at->second >= id) continue;
    if (at == restored.end()) {
      backup.Change("INSERT INTO ID_GENERATOR (ID_TYPE, ID) VALUES (?, ?)", {type, id});
    } else {
      backup.Change("UPDATE ID_GENERATOR SET ID = ? WHERE ID_TYPE = ?", {id, type});
    }
    ++changed;
  }
  return changed;
}

int64_t FileSize(const std::string& path) {
  const platform::FileStamp stamp = platform::StatFile(path);
  return stamp.found ? static_cast<int64_t>(stamp.size) : -1;
}

}  // namespace

BackupResult BackupDatabase(const std::string& source, const std::string& dest) {
  const std::string what = "Could not back up '" + source + "' to '" + dest + "'";
  if (platform::PathExists(dest)) throw Error(what + ": the file already exists");
  const std::string parent = platform::ParentFolder(dest);
  if (!parent.empty() && !platform::ProbePath(parent).folder)
    throw Error(what + ": the folder '" + parent + "' does not exist");

  // The file as the server opens it: a PostgreSQL database has no file here.
  Connection from;
  from.Open(source);

  // Written under a temporary name beside dest and renamed at the end, so dest
  // never names half a copy.
  const std::string partial = dest + ".partial";
  CreatePrivateFile(what, partial);
  Scratch copy{partial};
  BackupResult result;
  result.pages = from.Engine().BackUpInto(partial, what);
  from.Close();
  std::string failure;
  if (!platform::RenameFile(partial, dest, failure)) throw Error(what + ": " + failure);
  copy.kept = true;
  result.bytes = FileSize(dest);
  return result;
}

RestoreResult RestoreDatabase(const std::string& source, const std::string& dest,
                              const std::function<bool(const RestoreLoss&)>& confirm) {
  const std::string what = "Could not restore '" + dest + "' from '" + source + "'";
  if (!platform::ProbePath(dest).exists)
    throw Error(what + ": there is no database at '" + dest +
                "' (lsctl init-db makes one; restore then writes into it)");
  if (!platform::ProbePath(source).exists) throw Error("Could not find file '" + source + "'.");

  // The destination as the server opens it, first: a file that is no
  // database of ours is refused before anything is copied.
  Connection to;
  to.Open(dest);

  // The backup is copied as it is into a scratch file, which gets what the
  // server needs (the lookup keys, the destination's page size) there.
  const std::string scratchPath = dest + ".restoring";
  CreatePrivateFile(what, scratchPath);
  Scratch scratch{scratchPath};
  to.Engine().CopyBackup(source, scratchPath, what);
  Connection ready;
  try {
    ready.Open(scratchPath);  // checks the tables, adds the lookup keys
  } catch (const std::exception& e) {
    throw Error(what + ": " + e.what());
  }
  // A second connection to dest reads what the restore replaces: `to` is
  // the copy's own, and may not be used while it runs.
  Connection live;
  live.Open(dest);
  RestoreResult result;
  if (!confirm(LossOf(live, ready, what))) return result;
  result.pages = to.Engine().RestoreFrom(ready.Engine(), what, [&] {
    // No writer can come in between from here on: what is read now is
    // exactly what the copy replaces.
    result.loss = LossOf(live, ready, what);
    result.countersKept = KeepLiveCounters(live, ready, what);
  });
  result.restored = true;
  live.Close();
  ready.Close();
  to.Engine().QuickCheck(what + ": the restored database");
  to.Close();
  result.bytes = FileSize(dest);
  return result;
}

}  // namespace ls::storage
