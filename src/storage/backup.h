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

}  // namespace ls::storage
