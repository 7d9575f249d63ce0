// The import of an Access database: check the file against the five tables,
// then create the target as init-db does and insert every row through the
// datasets, in one transaction.
#include "storage/import_access.h"

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/platform.h"
#include "storage/access_file.h"
#include "storage/database.h"
#include "storage/migrate.h"
#include "storage/schema.h"

namespace ls::storage {
namespace {

using access::AccessFile;
using access::Cell;
using access::ColumnInfo;
using access::Converted;
using access::TableInfo;

constexpr int64_t kProgressEvery = 500;  // rows

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Every table and column the server needs, and the types they come in;
// refuses with one message naming all that is missing or unusable.
std::vector<std::string> Ignored(const AccessFile& file);

void CheckLayout(const AccessFile& file, const std::string& path) {
  std::vector<std::string> missing, unusable;
  for (const TableDef* t : BaseTables()) {
    const TableInfo* theirs = file.FindTable(t->name);
    if (!theirs) {
      missing.push_back(std::string("table ") + t->name);
      continue;
    }
    for (const ColumnDef& c : t->columns) {
      if (c.kind == Kind::Key) continue;  // ours, filled from its text column
      const ColumnInfo* col = theirs->Find(c.name);
      if (!col) {
        missing.push_back(std::string("column ") + t->name + "." + c.name);
      } else if (const std::string why = access::TypeMismatch(c, *col); !why.empty()) {
        unusable.push_back(std::string(t->name) + "." + c.name + " (" + why + ")");
      }
    }
  }
  if (missing.empty() && unusable.empty()) return;
  std::string message = "The Access database '" + path + "' cannot be imported:";
  if (!missing.empty()) message += " it lacks " + Join(missing, ", ") + ";";
  if (!unusable.empty()) message += " the server cannot use " + Join(unusable, ", ") + ";";
  message.pop_back();
  // A table or column renamed by hand shows up here.
  if (const auto extra = Ignored(file); !extra.empty()) {
    message += " (the file has " + Join(extra, ", ") + ", which the server does not use)";
  }
  throw Error(message);
}

std::vector<std::string> Ignored(const AccessFile& file) {
  std::vector<std::string> ignored;
  for (const TableInfo& theirs : file.Tables()) {
    const TableDef* ours = nullptr;
    for (const TableDef* t : BaseTables()) {
      if (AsciiIEquals(t->name, theirs.name)) ours = t;
    }
    if (!ours) {
      ignored.push_back("table " + theirs.name);
      continue;
    }
    for (const ColumnInfo& c : theirs.columns) {
      const ColumnDef* mine = ours->Find(c.name);
      if (!mine || mine->kind == Kind::Key) ignored.push_back("column " + theirs.name + "." + c.name);
    }
  }
  return ignored;
}

// The number of rows the target holds in the table, read back through a
// dataset over the whole table.
int64_t RowsIn(Connection& connection, const TableDef& table) {
  Dataset all(connection, table, std::string("select * from ") + table.name);
  all.Open();
  int64_t n = 0;
  if (!all.IsEmpty()) {
    for (all.First(); !all.Eof(); all.Next()) ++n;
  }
  all.Close();
  return n;
}

struct TablePlan {
  const TableDef* ours;
  const TableInfo* theirs;
  // For each column of theirs: our column, or nullptr (ignored).
  std::vector<const ColumnDef*> target;
};

void ImportTable(AccessFile& file, Connection& connection, const TablePlan& plan,
                 AccessImportResult& result,
                 const std::function<void(const AccessImportProgress&)>& progress) {
  const TableDef& t = *plan.ours;
  const TableInfo& theirs = *plan.theirs;
  Dataset insert(connection, t, std::string("select * from ") + t.name + " where 0=1");
  insert.Open();
  AccessImportProgress state{t.name, 0, theirs.rows, false};
  std::map<std::string, int64_t> cut;  // column: values cut to its length
  AccessFile::Rows rows(file, theirs);
  std::vector<Cell> row;
  while (rows.Next(row)) {
    insert.Insert();
    for (size_t i = 0; i < row.size(); ++i) {
      const ColumnDef* c = plan.target[i];
      if (!c) continue;
      Converted v;
      try {
        v = access::ConvertCell(*c, theirs.columns[i], row[i]);
      } catch (const Error& e) {
        throw Error("Could not import " + std::string(t.name) + " row " +
                    std::to_string(state.rows + 1) + ", column " + c->name + ": " + e.what());
      }
      switch (v.what) {
        case Converted::What::Null:
          break;  // a new row's columns are empty
        case Converted::What::Integer:
          insert.SetInt(c->name, v.integer);
          break;
        case Converted::What::Scaled:
          insert.SetScaled(c->name, v.integer);
          break;
        case Converted::What::Text:
          if (c->kind == Kind::Text && Utf8Length(v.text) > static_cast<size_t>(c->size)) {
            ++cut[c->name];
          }
          insert.SetText(c->name, v.text);
          break;
        case Converted::What::DateTime:
          insert.SetDateTime(c->name, v.dateTime);
          break;
      }
    }
    insert.Post();
    ++state.rows;
    if (progress && state.rows % kProgressEvery == 0) progress(state);
  }
  insert.Close();
  for (const auto& [column, n] : cut) {
    result.notes.push_back(std::string(t.name) + "." + column + ": " + std::to_string(n) +
                           " text(s) longer than the column's " +
                           std::to_string(t.Find(column)->size) + " characters, cut");
  }
  const int64_t inTarget = RowsIn(connection, t);
  if (inTarget != theirs.rows || state.rows != theirs.rows) {
    throw Error("Could not import " + std::string(t.name) + ": the file counts " +
                std::to_string(theirs.rows) + " rows, " + std::to_string(state.rows) +
                " could be read and the target holds " + std::to_string(inTarget));
  }
  result.counts.push_back({t.name, theirs.rows, inTarget});
  state.done = true;
  if (progress) progress(state);
}

}  // namespace

bool LooksLikeAccessDatabase(const std::string& path) { return AccessFile::Recognise(path); }

namespace {

// The old server's counters are Currency values, which can run past what
// the identifiers of their type may be here: refused with the file, before
// a server would fail to create a licence or user with them.
void CheckImportedCounters(Connection& connection) {
  for (const int32_t type : {1, 4}) {
    const int64_t scaled = connection.QueryInt(
        "SELECT coalesce(max(ID), 0) FROM ID_GENERATOR WHERE ID_TYPE = ?", {int64_t{type} * 10000});
    if (scaled <= LargestId(type) * 10000) continue;
    throw Error("ID_GENERATOR: the counter of type " + std::to_string(type) + " (" +
                (type == 1 ? "hand-outs" : "licences and users") + ") is " +
                ScaledToText(scaled) + ", past " + std::to_string(LargestId(type)) +
                ", the largest identifier of its type; nothing was imported");
  }
}

AccessImportResult ImportInto(const std::string& accessPath, const Location& to,
                              const std::function<void(const AccessImportProgress&)>& progress) {
  AccessFile file(accessPath);
  CheckLayout(file, accessPath);
  AccessImportResult result;
  result.format = file.FormatName();
  result.ignored = Ignored(file);
  std::vector<TablePlan> plans;
  for (const TableDef* t : BaseTables()) {
    TablePlan plan{t, file.FindTable(t->name), {}};
    for (const ColumnInfo& c : plan.theirs->columns) {
      const ColumnDef* mine = t->Find(c.name);
      plan.target.push_back(mine && mine->kind != Kind::Key ? mine : nullptr);
    }
    plans.push_back(std::move(plan));
  }
  Connection connection;
  // Create refuses an existing file or a database with the server's tables,
  // and runs this in its transaction: a failure leaves no target behind.
  connection.Create(to, [&] {
    // The counters come from the file, not init-db's two rows at 0.
    connection.Execute("DELETE FROM ID_GENERATOR");
    for (const TablePlan& plan : plans) ImportTable(file, connection, plan, result, progress);
    CheckImportedCounters(connection);
  });
  connection.Close();
  return result;
}

// A scratch SQLite file that is removed with its journals however the
// import ends.
class ScratchDatabase {
 public:
  ScratchDatabase() {
    unsigned char random[8];
    platform::SecureRandom(random, sizeof random);
    path_ = platform::TemporaryFolder() + "/lsctl-import-" + HexLower(random, sizeof random) + ".db";
  }
  ~ScratchDatabase() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) platform::RemoveFile(path_ + suffix);
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

AccessImportResult ImportAccessDatabase(
    const std::string& accessPath, const Location& to,
    const std::function<void(const AccessImportProgress&)>& progress) {
  if (to.backend == Location::Backend::Sqlite) return ImportInto(accessPath, to, progress);
  // Into PostgreSQL through a scratch file and the copy of lsctl migrate,
  // which sends many rows per statement: row by row, each a round trip, an
  // import ran at a third of the speed.
  ScratchDatabase scratch;
  AccessImportResult result = ImportInto(accessPath, Location::Sqlite(scratch.Path()), progress);
  const std::vector<TableCount> copied = CopyDatabase(Location::Sqlite(scratch.Path()), to, {});
  for (AccessImportResult::Count& count : result.counts) {
    for (const TableCount& c : copied)
      if (c.table == count.table) count.inTarget = c.rows;
  }
  return result;
}

}  // namespace ls::storage
