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

std::string Contains(const char* column) {
  // CAST: numbers are searched in their digits; lower(): ASCII letter case
  // (both engines fold the same letters: PostgreSQL's columns are "C").
  return std::string("lower(CAST(") + column + " AS TEXT)) LIKE ? ESCAPE '\\'";
}

Where WhereOf(const ListQuery& q) {
  const TableDef& t = *q.table;
  Where w;
  std::vector<std::string> parts;
  if (!q.equalColumn.empty()) parts.push_back(std::string(ColumnOf(t, q.equalColumn)) + "=?");
  if (!q.search.empty() && !q.searchColumns.empty()) {
    std::string any = "(";
    for (size_t i = 0; i < q.searchColumns.size(); ++i) {
      if (i) any += " OR ";
      any += Contains(ColumnOf(t, q.searchColumns[i]));
      w.texts.push_back(ContainsPattern(q.search));
    }
    parts.push_back(any + ")");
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
    parts.push_back(Contains(column));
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

}  // namespace

int64_t CountListRows(Connection& connection, const ListQuery& query) {
  const Where w = WhereOf(query);
  std::vector<Connection::Param> params;
  if (!query.equalColumn.empty()) params.emplace_back(query.equalValue);
  for (const auto& text : w.texts) params.emplace_back(text);
  return connection.QueryInt(std::string("select count(*) from ") + query.table->name + w.sql,
                             params);
}

std::unique_ptr<Dataset> ReadListPage(Connection& connection, const ListQuery& query,
                                      int64_t offset, int64_t limit) {
  const Where w = WhereOf(query);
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
  Where w = WhereOf(query);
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
