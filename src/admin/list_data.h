#pragma once
// The big lists read page by page: above [console] paging_threshold rows a
// list page sends its table without rows and bootstrap-table fetches them
// from the list's JSON document (search, sort and column filters done by
// the database); its export is streamed by the server. The read API for
// scripts answers from the same lists.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "admin/page_support.h"
#include "server/request_context.h"
#include "storage/database.h"

namespace ls::admin {

class ConsoleState;

// The totals of the lists' queries with the state of the database they
// were counted in (SQLite: DatabaseStateOf) and the table's highest row id
// then: paging on through a list of a million rows counts it once while
// nothing was written, and a table the server only adds to is counted on
// from there while only the server wrote. The console's state keeps them
// (ConsoleState::Totals); any thread.
class ListTotals {
 public:
  struct Entry {
    std::string key;
    server::DatabaseState state;
    int64_t total = 0, upTo = 0;
  };
  std::optional<Entry> Find(const std::string& key);
  // The latest 64 queries' totals are kept.
  void Keep(Entry entry);

 private:
  std::mutex lock_;
  std::deque<Entry> entries_;
};

// One list as the pages and the API see it.
struct PagedList {
  const char* name;  // "license_usage": the page is NAME.html, rows NAME.json, export NAME.csv
  const storage::TableDef& (*table)();
  std::span<const ListColumn> columns;
  std::span<const RowLink> links{};
  std::string (*rowId)(const storage::Dataset&) = nullptr;
  // The rows of one licence: this column equals the "id" parameter.
  const char* idColumn = nullptr;
  // Without an "id" every row (the denials of all licences).
  bool idOptional = false;
  // A column made from the row (the licences' seats), or none.
  std::optional<ComputedColumn> (*computed)(storage::Store&) = nullptr;
  // The server only ever adds rows to the table (the hand-outs): a total is
  // counted on from the rows it had.
  bool appendOnly = false;
  // The columns (data-fields) whose sort walks an index. A sort by any
  // other column reads and sorts the rows, at a cost that grows with the
  // offset: such pages end at [console] unindexed_sort_rows.
  std::span<const char* const> indexedSorts{};
};

const PagedList& LicenseList();
const PagedList& LicenseUsageList();
const PagedList& ComputerList();
const PagedList& UserList();
const PagedList& DenialList();

// For a list page being built (outside the lock): when the list holds more
// rows than [console] paging_threshold (0: never), puts the table without
// rows, fetched from the server, in place of "#table#" and returns true;
// otherwise false (the page
// renders its rows as always). id: the "id" parameter, if the list has one.
bool RenderPagedTableIfBig(server::RequestContext& page, storage::Store& data,
                           const PagedList& list, std::optional<int64_t> id);

// The handlers of NAME.json and NAME.csv for the console's lists. Both
// take "search", "sort" (a data-field), "order" ("desc"), "filter"
// (bootstrap-table's {"field": "text"}), NAME.json also "offset" and "limit"
// (at most 1,000); a sort or filter by a field the list lacks is ignored.
// A page past [console] unindexed_sort_rows of a sort without an index is answered 400
// with {"error": "..."}, which the page shows.
void ServeListRows(server::RequestContext& ctx, ConsoleState& console, const PagedList& list);
void ServeListExport(server::RequestContext& ctx, const PagedList& list);

// One page of the list as the API answers it: {"total", "offset", "limit",
// "rows"} with the columns' plain values (numbers as numbers, dates as
// "YYYY-MM-DDTHH:MM:SS.mmm"), JSON only; an unknown column or a parameter
// out of range is answered 400.
void ServeApiList(server::RequestContext& ctx, ConsoleState& console, const PagedList& list,
                  std::optional<int64_t> id);

// Answers a request of the API with status and {"error": message}.
void ApiError(server::RequestContext& ctx, int status, const std::string& message);

// CSV (RFC 4180) of one value: quoted when it holds a comma, quote or line
// break; a text that a spreadsheet would take for a formula (starting with
// "=", "+", "-", "@", a tab or a carriage return) gets a leading "'".
void AppendCsvField(std::string& out, std::string_view value, bool text);

}  // namespace ls::admin
