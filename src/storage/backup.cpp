// lsctl backup and restore: the files around the copy (in the way, private,
// renamed into place, removed on failure); the engine copies the pages.
#include "storage/backup.h"

#include "platform/platform.h"
#include "storage/backend.h"
#include "storage/database.h"
#include "base/error.h"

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

BackupResult RestoreDatabase(const std::string& source, const std::string& dest) {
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
  BackupResult result;
  result.pages = to.Engine().RestoreFrom(ready.Engine(), what);
  ready.Close();
  to.Engine().QuickCheck(what + ": the restored database");
  to.Close();
  result.bytes = FileSize(dest);
  return result;
}

}  // namespace ls::storage
