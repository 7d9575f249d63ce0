#pragma once
// A consistent copy of a live database (SQLite's online backup API): a plain
// file copy of a WAL database can miss what is still in the -wal file, or
// catch a page half written.
#include <cstdint>
#include <string>

namespace ls::storage {

struct BackupResult {
  int64_t pages = 0;
  int64_t bytes = 0;
};

// Copies the database at source (opened as the server opens it) to a new
// file dest, readable by its owner only, as one self-contained file (rollback
// journal mode, no -wal beside it) that passed SQLite's quick check. Refuses
// an existing dest; leaves nothing behind on failure.
BackupResult BackupDatabase(const std::string& source, const std::string& dest);

// Puts the backup at source in place of the content of the database dest,
// with the same online backup API into dest's own file: connections that
// have dest open (a running server) see the restored data as another
// program's commit, on the same file and -wal, so nothing they commit later
// is lost and no log is applied to the wrong file. dest must exist (its
// owner and mode stay); source must be a database of ours and is not
// changed (an older one gets the lookup keys in a temporary copy beside
// dest). What dest held is replaced as a whole, in one transaction.
BackupResult RestoreDatabase(const std::string& source, const std::string& dest);

}  // namespace ls::storage
