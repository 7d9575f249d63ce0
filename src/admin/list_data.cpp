/*
 * Serves the console's big lists page by page: a list page whose row count passes the paging
 * threshold gets an empty table, and the browser fetches its rows from the JSON handler. QueryOf
 * turns the request's search, sort, order and filter into one storage query. That query feeds the
 * console's JSON rows, the strict read API and a streamed CSV export. The JSON handlers check
 * their parameters and the depth of an unindexed sort, read the database state, and then build the
 * answer outside the lock, with totals kept in ListTotals. The export takes its query and data
 * location, releases the lock, and has the page builder produce chunk after chunk from a store of
 * its own.
 */
#include "admin/list_data.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "admin/console_state.h"
#include "base/error.h"
#include "base/int_conv.h"
#include "base/json.h"
#include "base/text.h"
#include "server/database_service.h"
#include "server/page_builder.h"
#include "server/render.h"
#include "storage/list_query.h"
#include "support/settings.h"

namespace ls::admin {
namespace {

// Rows per chunk of an export: some 150 KB of CSV, one index seek each.
constexpr int64_t kExportChunkRows = 2000;
// Rows per page of the API (and of the console's JSON) at most.
constexpr int64_t kMaxPageRows = 1000;
// Used when "limit" is absent: 100 rows per page.
constexpr int64_t kDefaultPageRows = 100;

// What the total of a query depends on (not its sort, not the page).
std::string TotalKey(const storage::ListQuery& q) {
  // The parts are joined with NUL bytes so that different splits, such as "ab"+"c" and "a"+"bc",
  // cannot give the same key. Sort and page are left out, so every page and order of one filtered
  // list shares a single kept total.
  std::string key = std::string(q.table->name) + '\0' + q.equalColumn + '\0' +
                    std::to_string(q.equalValue) + '\0' + q.search;
  for (const auto& f : q.filters)
    key += '\0' + f.column + '\0' + f.text + (f.yesNo ? "\1" : "\2");
  return key;
}

// The query's total: kept when the database is as it was then; for a table
// the server only adds to, the kept total plus the rows added since, while
// no other program wrote (the same data version) and the connection is the
// same. state: read under RequestLock before this count.
int64_t TotalOf(ListTotals& totals, storage::Store& data, const PagedList& list,
                const storage::ListQuery& q, const std::optional<server::DatabaseState>& state) {
  // Without a database state there is nothing to compare a kept total with, so the rows are
  // counted every time and nothing is kept.
  if (!state) return storage::CountListRows(data.adc, q);
  std::string key = TotalKey(q);
  const auto kept = totals.Find(key);
  // The database is exactly as it was when the total was kept, so the same query still has the
  // same count.
  if (kept && kept->state == *state) return kept->total;
  // A table that can lose or change rows is recounted in full; upTo stays 0 because it is never
  // counted onwards.
  if (!list.appendOnly) {
    const int64_t total = storage::CountListRows(data.adc, q);
    totals.Keep({std::move(key), *state, total, 0});
    return total;
  }
  // The highest row id first, then the rows up to it: a row added between
  // the two is left to the next count, which starts after that id.
  const int64_t upTo = storage::MaxRowId(data.adc, *q.table);
  // Counting onwards is sound only when no other program wrote (same generation and data version),
  // the connection's changes only grew, and the kept id is not past today's highest. Example: kept
  // 500 rows up to id 800, highest id now 850: the total is 500 plus the matching rows after 800
  // up to 850.
  const bool onwards = kept && kept->state.generation == state->generation &&
                       kept->state.dataVersion == state->dataVersion &&
                       kept->state.changes <= state->changes && kept->upTo <= upTo;
  const int64_t total = onwards ? kept->total + storage::CountListRows(data.adc, q, kept->upTo, upTo)
                                : storage::CountListRows(data.adc, q, 0, upTo);
  totals.Keep({std::move(key), *state, total, upTo});
  return total;
}

// Linear search by data-field. nullptr means the list has no such field, which QueryOf either
// ignores or reports as an error.
const ListColumn* FieldOf(const PagedList& list, std::string_view field) {
  for (const auto& c : list.columns)
    if (field == c.field) return &c;
  return nullptr;
}

// The four references HtmlEscape writes, read back: the console's filter
// lists offer the values as the rows showed them.
std::string HtmlUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      bool done = false;
      for (const auto& [ref, ch] : {std::pair<std::string_view, char>{"&amp;", '&'},
                                    {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}}) {
        if (text.substr(i, ref.size()) == ref) {
          out += ch;
          // Moves i onto the reference's last character so that the loop's ++i lands just after
          // it. For "&lt;x" at i=0, '<' is written, i becomes 3, and the next pass reads 'x'.
          // Other references, such as "&nbsp;", are copied as they stand.
          i += ref.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += text[i];
  }
  return out;
}

std::string CellText(const storage::Dataset& ds, const ListColumn& c) {
  // Only a non-null value of exactly 1 reads "Yes"; null and every other number read "No".
  if (c.yesNo) return !ds.IsNull(c.column) && ds.AsInt(c.column) == 1 ? "Yes" : "No";
  return ds.AsText(c.column);
}

std::optional<int64_t> IdOf(const server::HttpRequest& request, const PagedList& list) {
  if (!list.idColumn) return std::nullopt;
  const std::string text = request.Param("id");
  // A list whose id is optional shows all rows when "id" is absent. A list that needs an id passes
  // even an empty text on to ParamToInt.
  if (text.empty() && list.idOptional) return std::nullopt;
  return ParamToInt(text);
}

// A whole number of a request, or fallback when it has none; nullopt when
// it is no number.
std::optional<int64_t> NumberParam(const server::HttpRequest& request, const char* name,
                                   int64_t fallback) {
  const std::string text = request.Param(name);
  if (text.empty()) return fallback;
  // Only digits are accepted, so signs are refused and n is never negative. Thirteen or more
  // digits are refused, so n stays below 10^12 and cannot overflow.
  if (text.size() > 12) return std::nullopt;
  int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// For example, name "license_usage", ext ".json" and id 7 give "license_usage.json?id=7".
std::string UrlOf(const PagedList& list, const char* ext, std::optional<int64_t> id) {
  std::string url = std::string(list.name) + ext;
  if (id) url += "?id=" + std::to_string(*id);
  return url;
}

// The table's opening as every list has it, fetching its rows from url:
// the browser's own export (which would fetch every row) and the switch
// that turns paging off give way to the server's export.
std::string PagedTableStart(std::string start, const std::string& url, const std::string& csv) {
  // Replaces only the first occurrence and leaves the text unchanged when the marker is absent.
  const auto replace = [&start](std::string_view from, std::string_view to) {
    const size_t at = start.find(from);
    if (at != std::string::npos) start.replace(at, from.size(), to);
  };
  replace("data-show-export=\"true\"", "data-show-export=\"false\"");
  replace("data-show-pagination-switch=\"true\"", "data-show-pagination-switch=\"false\"");
  // The new attributes go right after "<table ", so the first table tag gets server-side paging,
  // the rows URL and the export URL, all HTML-escaped.
  replace("<table ", "<table data-side-pagination=\"server\" data-url=\"" + server::HtmlEscape(url) +
                         "\" data-ls-export-url=\"" + server::HtmlEscape(csv) + "\" ");
  return start;
}

// The column the row comes before/after the computed column.
bool ComputedAfter(const std::optional<ComputedColumn>& computed, const ListColumn& c) {
  // The computed column is placed right after the column whose field equals its "after" field.
  return computed && std::string_view(c.field) == computed->after;
}

// The whole result of a list for its export, a chunk at a time, on the
// page builder's thread only; the store is its own, opened on first use.
struct ExportState {
  storage::Location location;
  storage::ListQuery query;
  const PagedList* list;
  std::unique_ptr<storage::Store> reader;
  std::optional<ComputedColumn> computed;
  // Row id of the last row written; the next chunk reads the rows after it, so no chunk needs an
  // offset.
  int64_t after = 0;
  // started: the header line has been sent. done: a short chunk was read, and every later call
  // returns an empty string.
  bool started = false, done = false;

  std::string Next() {
    if (done) return {};
    // The reader is opened on the first call, on the builder's thread. The computed column is made
    // from that reader, so it exists only from then on.
    if (!reader) {
      reader = server::Database::OpenReader(location);
      if (list->computed) computed = list->computed(*reader);
    }
    std::string out;
    if (!started) {
      started = true;
      // The byte order mark tells spreadsheets the file is UTF-8.
      out = "\xEF\xBB\xBF";
      bool first = true;
      for (const auto& c : list->columns) {
        if (!first) out += ',';
        first = false;
        // Captions count as text, so the formula guard applies to them as well.
        AppendCsvField(out, c.caption, true);
        if (ComputedAfter(computed, c)) {
          out += ',';
          AppendCsvField(out, computed->caption, true);
        }
      }
      out += "\r\n";
    }
    const auto ds = storage::ReadListChunk(reader->adc, query, after, kExportChunkRows);
    int64_t rows = 0;
    const storage::TableDef& table = list->table();
    for (ds->First(); !ds->IsEmpty() && !ds->Eof(); ds->Next()) {
      ++rows;
      bool first = true;
      for (const auto& c : list->columns) {
        if (!first) out += ',';
        first = false;
        const auto* def = table.Find(c.column);
        // The formula guard applies only to text-kind columns that are not yes/no, so a number
        // such as -5 is written as it is.
        AppendCsvField(out, CellText(*ds, c), !c.yesNo && def && def->kind == storage::Kind::Text);
        if (ComputedAfter(computed, c)) {
          out += ',';
          AppendCsvField(out, computed->text(*ds), false);
        }
      }
      out += "\r\n";
      after = ds->RowId();
    }
    // A full chunk means more rows may follow. With exactly 4,000 rows, the third call reads none,
    // sets done and returns an empty string. Resetting the reader closes the store once the export
    // ends.
    if (rows < kExportChunkRows) {
      done = true;
      reader.reset();
    }
    return out;
  }
};

// A value for the API: numbers as numbers, dates in ISO form, null for an
// empty column.
void AppendApiValue(std::string& out, const storage::Dataset& ds, const ListColumn& c,
                    const storage::TableDef& table) {
  // Yes/no columns become JSON booleans; a null value counts as false.
  if (c.yesNo) {
    out += !ds.IsNull(c.column) && ds.AsInt(c.column) == 1 ? "true" : "false";
    return;
  }
  if (ds.IsNull(c.column)) {
    out += "null";
    return;
  }
  const auto* def = table.Find(c.column);
  // A column missing from the table's definition is written as a JSON string.
  switch (def ? def->kind : storage::Kind::Text) {
    case storage::Kind::Ident:
    case storage::Kind::Count:
    case storage::Kind::Int:
      out += std::to_string(ds.AsInt(c.column));
      return;
    case storage::Kind::DateTime: {
      const auto d = ds.AsDateTime(c.column);
      if (!d) {
        out += "null";
        return;
      }
      char buf[40];
      // The date goes out already quoted, as a JSON string, for example "2024-01-05T09:03:07.250".
      std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03d\"", d->year, d->month,
                    d->day, d->hour, d->minute, d->second, d->millisecond);
      out += buf;
      return;
    }
    default:
      AppendJsonString(out, ds.AsText(c.column));
  }
}

void SetJson(server::HttpResponse& response, std::string body) {
  response.contentType = "application/json";
  response.charset = "UTF-8";
  response.SetContentText(std::move(body));
}

// With strict (the API), an unknown sort or filter field, a bad order or a malformed filter throws
// Error. Without strict (the console), unknown fields are skipped and filter texts are
// HTML-unescaped. Search covers every column except the yes/no ones.
storage::ListQuery QueryOf(const server::HttpRequest& request, const PagedList& list,
                           std::optional<int64_t> id, bool strict) {
  storage::ListQuery q;
  q.table = &list.table();
  if (list.idColumn && id) {
    q.equalColumn = list.idColumn;
    q.equalValue = *id;
  }
  for (const auto& c : list.columns)
    if (!c.yesNo) q.searchColumns.emplace_back(c.column);
  q.search = request.Param("search");
  const std::string sort = request.Param("sort");
  if (!sort.empty()) {
    const ListColumn* c = FieldOf(list, sort);
    if (c) {
      q.sortColumn = c->column;
    } else if (strict) {
      throw Error("The list cannot be sorted by '" + sort + "'.");
    }
  }
  const std::string order = request.Param("order");
  // Only "desc", in any case, sorts descending. Without strict, any other value sorts ascending.
  q.descending = AsciiIEquals(order, "desc");
  if (strict && !order.empty() && !q.descending && !AsciiIEquals(order, "asc"))
    throw Error("order is asc or desc.");
  const std::string filter = request.Param("filter");
  if (!filter.empty()) {
    const auto members = ParseFlatJsonObject(filter, strict);
    if (!members)
      throw Error(strict ? "The filter is not a JSON object of texts, each column named once."
                         : "The filter is not a JSON object of texts.");
    for (const auto& [field, text] : *members) {
      const ListColumn* c = FieldOf(list, field);
      if (!c) {
        if (strict) throw Error("The list has no column '" + field + "' to filter.");
        continue;
      }
      // An empty filter text does not narrow the query.
      if (text.empty()) continue;
      // The console's filter lists offer the values as the escaped cells showed them, so their
      // text is unescaped before it is compared with the stored values.
      q.filters.push_back({c->column, strict ? text : HtmlUnescape(text), c->yesNo});
    }
  }
  return q;
}

// Why the page cannot be read at that depth ("" when it can): a sort
// without an index costs a read and sort of every row up to the page's end,
// so one request deep into a million rows would hold a builder for seconds.
std::string DeepSortRefusal(const server::RequestContext& ctx, const PagedList& list,
                            const storage::ListQuery& q, int64_t offset, int64_t limit, bool api) {
  const int64_t most = ctx.Settings.console.unindexedSortRows;
  // No sort, or a page that ends within the limit, is always allowed. For example, with a limit of
  // 100000, offset 99950 and limit 100 end at 100050 and are checked further.
  if (q.sortColumn.empty() || offset + limit <= most) return {};
  const ListColumn* sorted = nullptr;
  for (const auto& c : list.columns)
    if (q.sortColumn == c.column) sorted = &c;
  // A sort column that is not among the list's columns is not refused.
  if (!sorted) return {};
  for (const char* field : list.indexedSorts)
    if (std::string_view(field) == sorted->field) return {};
  std::string limitText = std::to_string(most);
  // Inserts thousands separators from the right: "1000000" becomes "1000,000" and then
  // "1,000,000". The loop stops once three or fewer digits are left.
  for (size_t at = limitText.size(); at > 3; at -= 3) limitText.insert(at - 3, ",");
  // The API message names the storage column; the console's message names the caption its user
  // sees.
  if (api)
    return "Sorted by " + q.sortColumn + ", offset plus limit may not pass " + limitText +
           " rows: sort by a column with an index or none, sort the other way, or narrow the "
           "rows with search or filter.";
  return "Sorted by " + std::string(sorted->caption) + ", only the first " + limitText +
         " rows can be shown. Sort the other way round, sort by another column, or search or "
         "filter to narrow the list.";
}

}  // namespace

// Returns a copy, so the entry can be used after the lock is released. A lookup does not move the
// entry forward.
std::optional<ListTotals::Entry> ListTotals::Find(const std::string& key) {
  const std::lock_guard<std::mutex> guard(lock_);
  for (const auto& e : entries_)
    if (e.key == key) return e;
  return std::nullopt;
}

void ListTotals::Keep(Entry entry) {
  const std::lock_guard<std::mutex> guard(lock_);
  // Any older entry with the same key is replaced. The newest entry goes to the front, and the
  // 65th, the one kept longest ago, is dropped.
  std::erase_if(entries_, [&entry](const Entry& e) { return e.key == entry.key; });
  entries_.push_front(std::move(entry));
  if (entries_.size() > 64) entries_.pop_back();
}

void AppendCsvField(std::string& out, std::string_view value, bool text) {
  // Only values marked as text are guarded. A leading tab or carriage return also counts as a
  // formula start.
  const bool formula = text && !value.empty() &&
                       (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@' ||
                        value[0] == '\t' || value[0] == '\r');
  const bool quote = formula || value.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out += value;
    return;
  }
  out += '"';
  // The apostrophe goes inside the quotes, and quotes are doubled: =SUM("a") becomes
  // "'=SUM(""a"")".
  if (formula) out += '\'';
  for (const char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

bool RenderPagedTableIfBig(server::RequestContext& page, storage::Store& data,
                           const PagedList& list, std::optional<int64_t> id) {
  const int64_t threshold = page.Settings.console.pagingThreshold;
  // A threshold of 0 turns paging off, so every list renders its rows on the page.
  if (threshold == 0) return false;
  storage::ListQuery q;
  q.table = &list.table();
  if (list.idColumn && id) {
    q.equalColumn = list.idColumn;
    q.equalValue = *id;
  }
  // The count ignores search and filter, so it covers the whole list or the rows of one id. A list
  // with exactly threshold rows still renders in full.
  if (storage::CountListRows(data.adc, q) <= threshold) return false;
  std::string& html = page.TableHtml;
  // Both URLs carry the id, so the fetched rows and the export stay on the same rows as the page.
  html = PagedTableStart(page.TableStart, UrlOf(list, ".json", id), UrlOf(list, ".csv", id));
  const auto computed = list.computed ? list.computed(data) : std::nullopt;
  for (const auto& c : list.columns) {
    html += server::HeaderCell(c.field, c.caption);
    if (ComputedAfter(computed, c)) html += server::HeaderCell(computed->field, computed->caption);
  }
  // Lists with row links get a header cell for the toolbar that each row's JSON fills in.
  if (!list.links.empty()) html += server::kToolbarHeaderCell;
  html += "</tr></thead><tbody></tbody></table>";
  server::ReplacePlaceholder("#table#", html, page);
  return true;
}

void ServeListRows(server::RequestContext& ctx, ConsoleState& console, const PagedList& list) {
  const auto id = IdOf(ctx.Request, list);
  storage::ListQuery q = QueryOf(ctx.Request, list, id, false);
  const int64_t offset = NumberParam(ctx.Request, "offset", 0).value_or(0);
  // Lenient paging: a missing or non-numeric value falls back to its default, and limit is clamped
  // to 1..1000. For example, "limit=5000" gives 1000 rows and "limit=abc" gives 100.
  const int64_t limit =
      std::clamp<int64_t>(NumberParam(ctx.Request, "limit", kDefaultPageRows).value_or(kDefaultPageRows),
                          1, kMaxPageRows);
  if (const auto refusal = DeepSortRefusal(ctx, list, q, offset, limit, false); !refusal.empty())
    return ApiError(ctx, 400, refusal);
  // Read under RequestLock: what the server's connection has seen.
  const auto state = DatabaseStateOf(ctx);
  server::BuildOutsideLock(ctx, [q = std::move(q), offset, limit, &list, state,
                                totals = console.Totals](
                                    server::RequestContext& page, storage::Store& data) {
    // The total and the page are read in the builder's store, after the state was taken under the
    // lock.
    const int64_t total = TotalOf(*totals, data, list, q, state);
    const auto ds = storage::ReadListPage(data.adc, q, offset, limit);
    const auto computed = list.computed ? list.computed(data) : std::nullopt;
    std::string out = "{\"total\":" + std::to_string(total) + ",\"rows\":[";
    bool firstRow = true;
    for (ds->First(); !ds->IsEmpty() && !ds->Eof(); ds->Next()) {
      out += firstRow ? "{" : ",{";
      firstRow = false;
      bool first = true;
      for (const auto& c : list.columns) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, c.field);
        out += ':';
        // The table puts the values in as markup: escaped as the page's cells are.
        AppendJsonString(out, server::HtmlEscape(CellText(*ds, c)));
        if (ComputedAfter(computed, c)) {
          out += ',';
          AppendJsonString(out, computed->field);
          out += ':';
          AppendJsonString(out, server::HtmlEscape(computed->text(*ds)));
        }
      }
      if (!list.links.empty()) {
        // The menu of each row is every link's opening, the row's id and the link's closing, in
        // the order of list.links.
        std::string menu = server::RowMenuOpen();
        const std::string rowId = list.rowId(*ds);
        for (const auto& link : list.links) {
          menu += link.opening;
          menu += rowId;
          menu += link.closing;
        }
        menu += server::kRowMenuClose;
        out += ",\"toolbar\":";
        AppendJsonString(out, menu);
      }
      out += '}';
    }
    out += "]}";
    SetJson(page.Response, std::move(out));
  });
}

void ServeListExport(server::RequestContext& ctx, const PagedList& list) {
  const auto id = IdOf(ctx.Request, list);
  // Shared between the pieces callback and every job it posts, so the query and reader outlive
  // this handler.
  auto state = std::make_shared<ExportState>();
  state->query = QueryOf(ctx.Request, list, id, false);
  state->location = ctx.Database.DataLocation();
  state->list = &list;
  // Nothing of the server's connection is used from here on.
  if (ctx.Lock && ctx.Lock->owns_lock()) ctx.Lock->unlock();
  server::PageBuilder* builder = ctx.Pages;
  auto& response = ctx.Response;
  response.contentType = "text/csv";
  response.charset = "UTF-8";
  response.headers.emplace_back("Content-Disposition",
                                std::string("attachment; filename=\"") + list.name + ".csv\"");
  // Each call makes one chunk. With no page builder the chunk is made on the caller's thread; when
  // Post refuses the job, the sink gets an empty, failed piece.
  response.pieces = [state, builder, caller = ctx.UserName](server::HttpResponse::PieceSink sink) {
    auto job = [state, sink] {
      std::string piece;
      bool ok = true;
      try {
        piece = state->Next();
      } catch (const std::exception&) {
        ok = false;
      }
      sink(std::move(piece), ok);
    };
    if (!builder) return job();
    if (!builder->Post(caller, job)) sink({}, false);
  };
}

void ApiError(server::RequestContext& ctx, int status, const std::string& message) {
  ctx.Response.status = status;
  SetJson(ctx.Response, "{\"error\":" + JsonString(message) + "}");
}

void ServeApiList(server::RequestContext& ctx, ConsoleState& console, const PagedList& list,
                  std::optional<int64_t> id) {
  // Strict paging: missing values default to 0 and 100, but a non-numeric or out-of-range value is
  // answered with 400 instead of being adjusted.
  const auto offset = NumberParam(ctx.Request, "offset", 0);
  const auto limit = NumberParam(ctx.Request, "limit", kDefaultPageRows);
  if (!offset) return ApiError(ctx, 400, "offset is a whole number from 0.");
  if (!limit || *limit < 1 || *limit > kMaxPageRows)
    return ApiError(ctx, 400, "limit is a whole number from 1 to 1000.");
  storage::ListQuery q;
  try {
    q = QueryOf(ctx.Request, list, id, true);
  } catch (const std::exception& e) {
    // QueryOf's errors carry texts meant for the caller, and they are sent back as the 400
    // message.
    return ApiError(ctx, 400, e.what());
  }
  if (const auto refusal = DeepSortRefusal(ctx, list, q, *offset, *limit, true); !refusal.empty())
    return ApiError(ctx, 400, refusal);
  const auto state = DatabaseStateOf(ctx);
  server::BuildOutsideLock(ctx, [q = std::move(q), offset = *offset, limit = *limit, &list, state,
                                totals = console.Totals](
                                    server::RequestContext& page, storage::Store& data) {
    const int64_t total = TotalOf(*totals, data, list, q, state);
    const auto ds = storage::ReadListPage(data.adc, q, offset, limit);
    const storage::TableDef& table = list.table();
    std::string out = "{\"total\":" + std::to_string(total) + ",\"offset\":" +
                      std::to_string(offset) + ",\"limit\":" + std::to_string(limit) +
                      ",\"rows\":[";
    bool firstRow = true;
    for (ds->First(); !ds->IsEmpty() && !ds->Eof(); ds->Next()) {
      out += firstRow ? "{" : ",{";
      firstRow = false;
      bool first = true;
      for (const auto& c : list.columns) {
        if (!first) out += ',';
        first = false;
        // The API keys rows by storage column name, not by data-field, with typed values. It adds
        // no computed column, no toolbar and no HTML escaping.
        AppendJsonString(out, c.column);
        out += ':';
        AppendApiValue(out, *ds, c, table);
      }
      out += '}';
    }
    out += "]}";
    SetJson(page.Response, std::move(out));
  });
}

}  // namespace ls::admin
