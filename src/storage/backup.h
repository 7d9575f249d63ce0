#pragma once
// A consistent copy of a live database (SQLite's online backup API): a plain
// file copy of a WAL database can miss what is still in the -wal file, or
// catch a page half written.
#include <cstdint>
#include <functional>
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
//
// A restore never moves an identifier counter backwards: each ID_GENERATOR
// counter is the larger of the live and the restored one, read while dest
// takes no other writer, so no identifier handed out since the backup is
// handed out again.
struct RestoreLoss {
  // Hand-outs of the live database after the backup's (identifiers past
  // its hand-out counter), and seat holders (licence and computer) the
  // backup lacks: what the restore discards.
  int64_t handOuts = 0;
  int64_t seatHolders = 0;
  bool Any() const { return handOuts > 0 || seatHolders > 0; }
};
struct RestoreResult : BackupResult {
  bool restored = false;  // false: confirm declined, dest unchanged
  RestoreLoss loss;       // what was discarded (as counted under the lock)
  int countersKept = 0;   // ID_GENERATOR counters kept at the live value
};
// confirm gets what would be discarded, counted before anything is written;
// false leaves dest as it was. What was discarded in the end (the server may
// have handed out more meanwhile) is in the result.
RestoreResult RestoreDatabase(const std::string& source, const std::string& dest,
                              const std::function<bool(const RestoreLoss&)>& confirm);

}  // namespace ls::storage
