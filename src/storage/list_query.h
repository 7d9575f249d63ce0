#pragma once
// A list page read by the database: the rows of one table that a search, a
// filter per column and a sort select, one page at a time, and the same
// rows in chunks for an export. Every column name is checked against the
// table's definition and written from it (never from the request); every
// value is bound.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/database.h"

namespace ls::storage {

struct ListQuery {
  const TableDef* table = nullptr;
  // Only the rows whose column equals the number (a licence's hand-outs);
  // empty: every row.
  std::string equalColumn;
  int64_t equalValue = 0;
  // The search: rows where any of these columns contains the text, letters
  // compared without regard to ASCII case. Empty text: no search.
  std::vector<std::string> searchColumns;
  std::string search;
  // Per-column filters: the column contains the text (as the search).
  // A datetime column given a date (and time) in the text form the lists
  // show is matched on that day (or second).
  struct Filter {
    std::string column;
    std::string text;
    // A yes/no column: "Yes" matches 1, anything else all but 1.
    bool yesNo = false;
  };
  std::vector<Filter> filters;
  // Sorted by this column (nulls first going up), then by insertion; empty:
  // insertion order, as the lists below the threshold show their rows.
  std::string sortColumn;
  bool descending = false;
};

// How many rows the query selects; with row ids, only those after `after`
// up to `upTo` (a table that only grows is counted on from an earlier
// count, see MaxRowId).
int64_t CountListRows(Connection& connection, const ListQuery& query);
int64_t CountListRows(Connection& connection, const ListQuery& query, int64_t after, int64_t upTo);
// The highest row id of the table (0: no row). In a table whose rows are
// only ever added, rows of a later count have higher ids.
int64_t MaxRowId(Connection& connection, const TableDef& table);
// The rows from offset (0-based), at most limit of them, in the query's
// order, as an open "select *" dataset.
std::unique_ptr<Dataset> ReadListPage(Connection& connection, const ListQuery& query,
                                      int64_t offset, int64_t limit);
// The next rows of the query in insertion order after the row id `after`
// (0: from the first), at most limit: an export reads the whole result this
// way, a chunk at a time, each chunk an index seek (no growing offset).
// Dataset::RowId of the last row is where the next chunk starts.
std::unique_ptr<Dataset> ReadListChunk(Connection& connection, const ListQuery& query,
                                       int64_t after, int64_t limit);

}  // namespace ls::storage
