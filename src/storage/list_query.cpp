#include "storage/list_query.h"

#include "base/text.h"
#include "storage/backend.h"

namespace ls::storage {
namespace {

// The column's name as the table defines it; refuses any other text.
const char* ColumnOf(const TableDef& table, const std::string& column) {
  const ColumnDef* c = table.Find(column);
  if (!c || c->kind == Kind::Key) throw Error("The list has no column '" + column + "'.");
  return c->name;
}

// A LIKE pattern that finds text anywhere, its wildcards taken literally.
std::string ContainsPattern(std::string_view text) {
  std::string p = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  p += '%';
  return p;
}

struct Where {
  std::string sql;
  std::vector<std::string> texts;  // bound in order after the equal value
};

// The column contains the bound pattern (ASCII letter case ignored; both
// engines fold the same letters: PostgreSQL's columns are "C"). Numbers are
// searched in their digits.
std::string Contains(const ColumnDef& column, bool likeIgnoresCase) {
  const bool text = column.kind == Kind::Text || column.kind == Kind::DateTime ||
                    column.kind == Kind::LongText;
  std::string value = text ? std::string(column.name)
                           : std::string("CAST(") + column.name + " AS TEXT)";
  if (!likeIgnoresCase) value = "lower(" + value + ")";
  return value + " LIKE ? ESCAPE '\\'";
}

// Whether a search text can occur in a column of that kind at all: digits
// only in a number, digits and date marks in a date. A search for a name
// then reads no number or date of a million rows.
bool Searchable(Kind kind, std::string_view text) {
  const auto only = [text](std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
  };
  switch (kind) {
    case Kind::Ident:
    case Kind::Count:
    case Kind::Int:
      return only("0123456789");
    case Kind::Counter:
      return only("0123456789.-");
    case Kind::DateTime:
      return only("0123456789-: .");
    default:
      return true;
  }
}

Where WhereOf(const ListQuery& q, bool likeIgnoresCase) {
  const TableDef& t = *q.table;
  Where w;
  std::vector<std::string> parts;
  if (!q.equalColumn.empty()) parts.push_back(std::string(ColumnOf(t, q.equalColumn)) + "=?");
  if (!q.search.empty() && !q.searchColumns.empty()) {
    std::string any;
    for (const auto& name : q.searchColumns) {
      const ColumnDef& c = *t.Find(ColumnOf(t, name));
      if (!Searchable(c.kind, q.search)) continue;
      any += any.empty() ? "(" : " OR ";
      any += Contains(c, likeIgnoresCase);
      w.texts.push_back(ContainsPattern(q.search));
    }
    // A text no column can hold: no row.
    parts.push_back(any.empty() ? std::string("1=0") : any + ")");
  }
  for (const auto& f : q.filters) {
    const char* column = ColumnOf(t, f.column);
    if (f.yesNo) {
      parts.push_back(AsciiIEquals(f.text, "Yes")
                          ? std::string(column) + "=1"
                          : std::string("(") + column + " IS NULL OR " + column + "<>1)");
      continue;
    }
    if (f.text.empty()) continue;
    if (t.Find(f.column)->kind == Kind::DateTime) {
      if (const auto d = DateTime::Parse(f.text)) {
        // The stored form starts with the date and time the list showed.
        const std::string stored = d->ToStorage();
        parts.push_back(std::string(column) + " LIKE ? ESCAPE '\\'");
        w.texts.push_back((d->IsMidnight() ? stored.substr(0, 10) : stored.substr(0, 19)) + "%");
        continue;
      }
    }
    parts.push_back(Contains(*t.Find(column), likeIgnoresCase));
    w.texts.push_back(ContainsPattern(f.text));
  }
  for (size_t i = 0; i < parts.size(); ++i) w.sql += (i ? " AND " : " WHERE ") + parts[i];
  return w;
}

void Bind(Dataset& ds, const ListQuery& q, const Where& w) {
  int n = 1;
  if (!q.equalColumn.empty()) ds.BindInt(n++, q.equalValue);
  for (const auto& text : w.texts) ds.BindText(n++, text);
}

const char* RowidOf(Connection& c) { return c.Engine().SqlDialect().rowidColumn; }
bool LikeIgnoresCase(Connection& c) { return c.Engine().SqlDialect().likeIgnoresCase; }

}  // namespace

int64_t CountListRows(Connection& connection, const ListQuery& query) {
  const Where w = WhereOf(query, LikeIgnoresCase(connection));
  std::vector<Connection::Param> params;
  if (!query.equalColumn.empty()) params.emplace_back(query.equalValue);
  for (const auto& text : w.texts) params.emplace_back(text);
  return connection.QueryInt(std::string("select count(*) from ") + query.table->name + w.sql,
                             params);
}

int64_t CountListRows(Connection& connection, const ListQuery& query, int64_t after,
                      int64_t upTo) {
  Where w = WhereOf(query, LikeIgnoresCase(connection));
  const std::string rowid = RowidOf(connection);
  w.sql += (w.sql.empty() ? " WHERE " : " AND ") + rowid + ">" + std::to_string(after) + " AND " +
           rowid + "<=" + std::to_string(upTo);
  std::vector<Connection::Param> params;
  if (!query.equalColumn.empty()) params.emplace_back(query.equalValue);
  for (const auto& text : w.texts) params.emplace_back(text);
  return connection.QueryInt(std::string("select count(*) from ") + query.table->name + w.sql,
                             params);
}

int64_t MaxRowId(Connection& connection, const TableDef& table) {
  return connection.QueryInt(std::string("select coalesce(max(") + RowidOf(connection) + "), 0) from " +
                                 table.name,
                             {});
}

std::unique_ptr<Dataset> ReadListPage(Connection& connection, const ListQuery& query,
                                      int64_t offset, int64_t limit) {
  const Where w = WhereOf(query, LikeIgnoresCase(connection));
  const std::string rowid = RowidOf(connection);
  const char* dir = query.descending ? " DESC" : " ASC";
  std::string order = " ORDER BY ";
  if (!query.sortColumn.empty()) {
    // SQLite's own order of nulls, said out loud so PostgreSQL keeps it too.
    order += std::string(ColumnOf(*query.table, query.sortColumn)) + dir +
             (query.descending ? " NULLS LAST, " : " NULLS FIRST, ");
  }
  order += rowid + dir;
  auto ds = std::make_unique<Dataset>(
      connection, *query.table,
      std::string("select * from ") + query.table->name + w.sql + order + " LIMIT " +
          std::to_string(limit < 0 ? 0 : limit) + " OFFSET " + std::to_string(offset < 0 ? 0 : offset));
  Bind(*ds, query, w);
  ds->Open();
  return ds;
}

std::unique_ptr<Dataset> ReadListChunk(Connection& connection, const ListQuery& query,
                                       int64_t after, int64_t limit) {
  Where w = WhereOf(query, LikeIgnoresCase(connection));
  const std::string rowid = RowidOf(connection);
  w.sql += (w.sql.empty() ? " WHERE " : " AND ") + rowid + ">" + std::to_string(after);
  auto ds = std::make_unique<Dataset>(connection, *query.table,
                                      std::string("select * from ") + query.table->name + w.sql +
                                          " ORDER BY " + rowid + " LIMIT " + std::to_string(limit));
  Bind(*ds, query, w);
  ds->Open();
  return ds;
}

}  // namespace ls::storage
