#pragma once
// Copying an installation's data between a SQLite file and a PostgreSQL
// database (lsctl migrate).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/database.h"

namespace ls::storage {

struct TableCount {
  std::string table;
  int64_t rows = 0;
};

// Creates the target (a new file, or the tables in an empty PostgreSQL
// database) and copies every row of the five tables into it, values and row
// order unchanged, in one transaction on the target and from one snapshot of
// the source. Before committing, the target's row count of each table must
// equal the source's; otherwise, or on any other failure, nothing is left of
// the target. A value the target cannot hold (text in a number column of a
// PostgreSQL table, a text longer than its column) fails naming table, row
// and column. progress is told each table's count as it is done.
std::vector<TableCount> CopyDatabase(const Location& from, const Location& to,
                                     const std::function<void(const TableCount&)>& progress);

}  // namespace ls::storage
