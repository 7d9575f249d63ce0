#pragma once
// lsctl migrate from the old Windows server's Access database (LS.mdb) into a
// new SQLite file or an empty PostgreSQL database.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/database.h"

namespace ls::storage {

// Whether the file is an Access database, by its content (whatever its
// name). Every build answers, also one without the import.
bool LooksLikeAccessDatabase(const std::string& path);

struct AccessImportProgress {
  std::string table;
  int64_t rows = 0;   // imported so far
  int64_t total = 0;  // the table's rows in the file
  bool done = false;  // the table is complete
};

struct AccessImportResult {
  std::string format;  // "Jet 4 (Access 2000-2003)"
  // Per table: the rows the file counts and the rows the target holds
  // (equal, or the import fails).
  struct Count {
    std::string table;
    int64_t inFile = 0, inTarget = 0;
  };
  std::vector<Count> counts;
  // Tables and columns of the file the server does not use ("PRINT_LOG",
  // "USERS.FAX"), left out of the import.
  std::vector<std::string> ignored;
  // Values the target keeps otherwise than the file did (texts cut to the
  // column's length), one line per table and column.
  std::vector<std::string> notes;
};

// Reads the five tables of the Access file and writes them into the new
// target with init-db's tables, the rows in the file's order, the key
// columns filled as the server fills them, and ID_GENERATOR as the file
// has it (so NextId continues after it). Before anything is written, a
// table or column the server needs that the file lacks, or holds in a type
// that cannot carry the column's values, is refused, naming it. An existing
// target file, or a PostgreSQL database with the server's tables, is
// refused; everything is written in one transaction, so a failure leaves no
// target behind. progress is called every few hundred rows and when a table
// is done. Raises ls::Error.
AccessImportResult ImportAccessDatabase(const std::string& accessPath, const Location& to,
                                        const std::function<void(const AccessImportProgress&)>& progress);

}  // namespace ls::storage
