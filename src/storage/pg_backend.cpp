// PgBackend: a PostgreSQL database shared by several servers, behind a
// Connection: its transactions (one writer at a time across all servers),
// the datasets' queries with their row locks, and lsctl migrate's copies.
#include "storage/pg_backend.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "storage/collation.h"
#include "storage/pg_session.h"
#include "storage/schema.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::storage::detail {
namespace {

// The advisory lock every PostgreSQL transaction takes first ("LS" and 1).
constexpr int64_t kWriterLock = kPgWriterLock;
// Rows per INSERT of a copy (lsctl migrate), and parameters at most: libpq
// takes a statement's parameter description (4 bytes a parameter) only up
// to 30,000 bytes and drops the connection beyond, so wide tables send fewer
// rows at a time.
constexpr size_t kCopyBatchRows = 500;
constexpr size_t kCopyBatchParameters = 7000;

std::string ValueText(const Value& v) {
  if (std::holds_alternative<Null>(v)) return "NULL";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return std::get<std::string>(v);
}

bool IsNumberKind(Kind k) {
  return k == Kind::Ident || k == Kind::Count || k == Kind::Counter || k == Kind::Int;
}

// A number column of PostgreSQL takes whole numbers only; SQLite may hold
// anything there (another tool wrote it). Such a value stops the copy rather
// than becoming NULL.
Value ForPostgres(const TableDef& t, size_t column, const Row& row) {
  const Value& v = row.values[column];
  if (!IsNumberKind(t.columns[column].kind) || std::holds_alternative<Null>(v) ||
      std::holds_alternative<int64_t>(v)) {
    return v;
  }
  if (auto* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9.2e18) {
      return static_cast<int64_t>(*d);
    }
  } else {
    const auto& s = std::get<std::string>(v);
    int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec == std::errc() && ptr == s.data() + s.size()) return parsed;
  }
  throw Error(std::string(t.name) + " row " + std::to_string(row.rowid) + ": " +
              t.columns[column].name + " holds '" + ValueText(v) +
              "', which is no whole number; PostgreSQL's column cannot hold it");
}

std::vector<Value> Values(const Params& params) {
  std::vector<Value> values;
  values.reserve(params.size());
  for (const Value* p : params) values.push_back(p ? *p : Value(Null{}));
  return values;
}

class PgBackend : public Backend {
 public:
  PgBackend(const std::string& conninfo, int lockTimeoutMs) : session_(conninfo, lockTimeoutMs) {}

  PgSession& Session() { return session_; }
  void WatchCancel(std::shared_ptr<CancelToken> token) override {
    session_.WatchCancel(std::move(token));
  }

  Location::Backend Kind() const override { return Location::Backend::Postgres; }
  const Dialect& SqlDialect() const override {
    static const Dialect dialect{Dialect::Marks::Numbered, "ls_rowid", true, false};
    return dialect;
  }
  const std::string& Describe() const override { return session_.Describe(); }
  void SetLockTimeout(int milliseconds) override { session_.SetLockTimeout(milliseconds); }

  void CreateTables() override {
    const std::string what = "Could not create the tables in '" + session_.Describe() + "'";
    // PostgreSQL's DDL is transactional: a failure leaves no table behind.
    session_.Exec(PgSchemaSql(), what);
    session_.Exec("INSERT INTO ID_GENERATOR (ID, ID_TYPE) VALUES (0, 10000), (0, 40000)", what);
  }

  bool TransactionOpen() const override { return session_.InTransaction(); }
  bool InTransaction() const override {
    // A failed statement leaves the transaction unusable until it is rolled
    // back (to a savepoint): that counts as lost, as SQLite's own rollback
    // of a whole transaction does.
    return session_.Ok() && session_.InTransaction() && !session_.TransactionFailed();
  }
  bool RolledBack(bool) const override {
    // A statement failed: PostgreSQL would turn COMMIT into a rollback.
    return session_.TransactionFailed() || !session_.InTransaction();
  }
  void Begin(const std::string& what) override {
    // READ COMMITTED with row locks: the datasets lock what they read (FOR
    // UPDATE), so the transaction sees and writes the latest committed rows.
    session_.Exec("BEGIN", what, true);
    // One writing transaction at a time across all servers, as SQLite's
    // BEGIN IMMEDIATE has one writer: a transaction may hold many rows (a
    // group of requests), and two servers taking them in different orders
    // would otherwise deadlock. The rows a transaction reads are also locked
    // (Dataset), against writes made outside a transaction.
    try {
      session_.Exec("SELECT pg_advisory_xact_lock(" + std::to_string(kWriterLock) + ")", what);
    } catch (...) {
      // The Transaction is not made: end the transaction here.
      try {
        session_.Exec("ROLLBACK", what);
      } catch (const std::exception&) {
      }
      throw;
    }
  }
  void Savepoint(const std::string& what) override { session_.Exec("SAVEPOINT ls_nested", what); }
  void Commit(const std::string& what) override { session_.Exec("COMMIT", what); }
  void ReleaseSavepoint(const std::string& what) override {
    session_.Exec("RELEASE SAVEPOINT ls_nested", what);
  }
  void Rollback() noexcept override { RollBack("ROLLBACK"); }
  void RollbackToSavepoint() noexcept override {
    RollBack("ROLLBACK TO SAVEPOINT ls_nested; RELEASE SAVEPOINT ls_nested");
  }

  std::unique_ptr<RowQuery> PrepareRows(const std::string& sql, const TableDef& table) override;

  WriteResult Write(const std::string& sql, const Params& params, const std::string& what) override {
    PgResult result = session_.Run(sql, Values(params), what);
    const int64_t id =
        result.Rows() == 1 ? std::strtoll(result.Text(0, 0).c_str(), nullptr, 10) : 0;
    return {result.Affected(), id};
  }
  void Execute(std::string_view sql, const std::vector<Value>& params,
               const std::string& what) override {
    session_.Run(TranslatePlaceholders(sql, nullptr), params, what);
  }
  int64_t Change(std::string_view sql, const std::vector<Value>& params,
                 const std::string& what) override {
    return session_.Run(TranslatePlaceholders(sql, nullptr), params, what).Affected();
  }
  int64_t QueryInt(const std::string& sql, const std::string& what) override {
    PgResult r = session_.Run(sql, {}, what);
    return std::strtoll(r.Text(0, 0).c_str(), nullptr, 10);
  }
  int64_t QueryInt(std::string_view sql, const std::vector<Value>& params,
                   const std::string& what) override {
    PgResult r = session_.Run(TranslatePlaceholders(sql, nullptr), params, what);
    return std::strtoll(r.Text(0, 0).c_str(), nullptr, 10);
  }
  std::vector<Row> ReadRows(const std::string& sql, const std::vector<Value>& params,
                            const TableDef& table, const std::string& what) override {
    return ReadPgRows(session_.Run(sql, params, what), table, true);
  }
  void Ping(const std::string& what) override {
    session_.Run("SELECT count(*) FROM ID_GENERATOR", {}, what, !session_.InTransaction());
  }

  int64_t DataVersion() override {
    // PostgreSQL keeps no such number, and other servers write all the time.
    // Nothing needs it there: the lookups use the collation's indexes and
    // find rows without a key, the schema's trigger empties a stale key, and
    // the reply cache checks every reply against the row it reads.
    return 0;
  }
  // Other servers write unseen.
  int64_t TotalChanges() const override { return -1; }
  void FillMissingKeys() override;

  void BeginSnapshot() override {
    session_.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                  "Could not read '" + session_.Describe() + "'");
  }
  // Many rows per INSERT: one round trip per row made a copy into a server
  // on another host take minutes. A batch the server refuses is rolled back
  // to its savepoint and sent again row by row, so the failure still names
  // its row.
  void CopyRows(const TableDef& t, const std::vector<Row>& rows) override {
    const size_t width = t.columns.size() + 1;
    const size_t perBatch = std::max<size_t>(1, std::min<size_t>(kCopyBatchRows, kCopyBatchParameters / width));
    const std::string head = std::string("INSERT INTO ") + t.name + " (ls_rowid, " + ColumnList(t) +
                             ") VALUES ";
    const auto rowMarks = [width](size_t first) {
      std::string marks = "(";
      for (size_t i = 0; i < width; ++i) {
        if (i) marks += ", ";
        marks += "$" + std::to_string(first + i + 1);
      }
      return marks + ")";
    };
    const auto paramsOf = [&t](const Row& row, std::vector<Value>& params) {
      params.emplace_back(row.rowid);
      for (size_t i = 0; i < t.columns.size(); ++i) params.push_back(ForPostgres(t, i, row));
    };
    const auto copyOne = [&](const Row& row) {
      std::vector<Value> params;
      paramsOf(row, params);
      session_.Run(head + rowMarks(0), params,
                   std::string("Could not copy ") + t.name + " row " + std::to_string(row.rowid));
    };
    std::string fullSql;
    for (size_t from = 0; from < rows.size(); from += perBatch) {
      const size_t count = std::min(perBatch, rows.size() - from);
      if (count == 1) {
        copyOne(rows[from]);
        continue;
      }
      std::vector<Value> params;
      params.reserve(count * width);
      for (size_t r = 0; r < count; ++r) paramsOf(rows[from + r], params);
      std::string sql;
      if (count == perBatch && !fullSql.empty()) {
        sql = fullSql;
      } else {
        sql = head;
        for (size_t r = 0; r < count; ++r) sql += (r ? ", " : "") + rowMarks(r * width);
        if (count == perBatch) fullSql = sql;
      }
      session_.Exec("SAVEPOINT ls_copy", "Could not copy " + std::string(t.name));
      try {
        session_.Run(sql, params, "Could not copy " + std::string(t.name));
      } catch (const std::exception&) {
        session_.Exec("ROLLBACK TO SAVEPOINT ls_copy", "Could not copy " + std::string(t.name));
        // The row the server refuses fails here, named; rows that all go
        // in one by one are copied, and the savepoint stays released.
        for (size_t r = 0; r < count; ++r) copyOne(rows[from + r]);
      }
      session_.Exec("RELEASE SAVEPOINT ls_copy", "Could not copy " + std::string(t.name));
    }
  }
  void ContinueRowIds(const TableDef& t) override {
    session_.Run(std::string("SELECT setval(pg_get_serial_sequence('") + t.name +
                     "', 'ls_rowid'), coalesce(max(ls_rowid), 0) + 1, false) FROM " + t.name,
                 {}, "Could not continue the row numbers of " + std::string(t.name));
  }

 private:
  void RollBack(const char* sql) noexcept {
    if (!session_.Ok() || !session_.InTransaction()) return;
    try {
      session_.Exec(sql, "Could not roll back");
    } catch (const std::exception&) {
      // The server ends a transaction whose connection is gone by itself.
    }
  }

  PgSession session_;
};

// "select * ..." over PostgreSQL: ls_rowid first, rows in insertion order,
// and inside a transaction locked until it ends.
class PgRowQuery : public RowQuery {
 public:
  PgRowQuery(PgBackend& backend, const std::string& sql, const TableDef& table)
      : backend_(backend), table_(table) {
    text_ = TranslatePlaceholders(sql, &names_);
    const size_t star = StarSelectEnd(text_);
    star_ = star != std::string::npos;
    if (star_) {
      text_ = text_.substr(0, star) + " ls_rowid AS " + kRowidAlias + "," + text_.substr(star);
      if (AsciiUpper(text_).find("ORDER BY") == std::string::npos) text_ += " ORDER BY ls_rowid";
    }
  }

  int ParameterCount() const override { return static_cast<int>(names_.size()); }
  int ParameterIndex(const std::string& name) const override {
    const std::string key = !name.empty() && name[0] == ':' ? name.substr(1) : name;
    for (size_t k = 0; k < names_.size(); ++k) {
      if (names_[k] == key) return static_cast<int>(k + 1);
    }
    return 0;
  }
  bool HasRowid() const override { return star_; }

  std::vector<Row> Read(const Params& params, int serializeOn) override {
    PgSession& pg = backend_.Session();
    const std::vector<Value> values = Values(params);
    const bool inTransaction = pg.InTransaction();
    if (serializeOn > 0 && static_cast<size_t>(serializeOn) <= values.size() && inTransaction) {
      // A transaction-scoped advisory lock on (table, key): its hash under
      // the case-insensitive collation is the same for every spelling.
      uint32_t tableKey = 2166136261u;
      for (const char* c = table_.name; *c; ++c)
        tableKey = (tableKey ^ static_cast<unsigned char>(*c)) * 16777619u;
      pg.Run("SELECT pg_advisory_xact_lock(" + std::to_string(tableKey & 0x7fffffff) +
                 ", hashtext($1::text COLLATE ls_nocase))",
             {values[static_cast<size_t>(serializeOn - 1)]},
             "Could not lock the " + std::string(table_.name) + " row");
    }
    const std::string text = star_ && inTransaction ? text_ + " FOR UPDATE" : text_;
    PgResult result =
        pg.Run(text, values, "Could not read " + std::string(table_.name), !inTransaction);
    return ReadPgRows(result, table_, star_);
  }

 private:
  PgBackend& backend_;
  const TableDef& table_;
  std::string text_;
  std::vector<std::string> names_;
  bool star_ = false;
};

std::unique_ptr<RowQuery> PgBackend::PrepareRows(const std::string& sql, const TableDef& table) {
  return std::make_unique<PgRowQuery>(*this, sql, table);
}

void PgBackend::FillMissingKeys() {
  const std::string what = "Could not fill in the lookup keys of '" + session_.Describe() + "'";
  for (const TableDef* t : AllTables()) {
    for (const auto& c : t->columns) {
      if (c.kind != Kind::Key) continue;
      PgResult rows = session_.Run(std::string("SELECT ls_rowid, ") + c.keyOf + " FROM " +
                                       t->name + " WHERE " + c.name + " IS NULL AND " + c.keyOf +
                                       " IS NOT NULL",
                                   {}, what);
      const std::string update =
          std::string("UPDATE ") + t->name + " SET " + c.name + "=$1 WHERE ls_rowid=$2";
      for (int i = 0; i < rows.Rows(); ++i) {
        session_.Run(update,
                     {Value(NocaseKey(rows.Text(i, 1))),
                      Value(static_cast<int64_t>(std::strtoll(rows.Text(i, 0).c_str(), nullptr, 10)))},
                     what);
      }
    }
  }
}

}  // namespace

std::unique_ptr<Backend> OpenPgBackend(const std::string& conninfo, int lockTimeoutMs,
                                       bool forReading) {
  auto backend = std::make_unique<PgBackend>(conninfo, lockTimeoutMs);
  backend->Session().CheckTables();
  if (!forReading) backend->Session().EnsureSchema();
  if (forReading) {
    backend->Session().Exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY",
                            "Could not open '" + backend->Describe() + "' for reading");
  }
  return backend;
}

std::unique_ptr<Backend> CreatePgBackend(const std::string& conninfo, int lockTimeoutMs) {
  auto backend = std::make_unique<PgBackend>(conninfo, lockTimeoutMs);
  if (backend->Session().HasAnyTable()) {
    throw Error("Could not create the tables in '" + backend->Describe() +
                "': the database already has tables of a licensing server");
  }
  return backend;
}

}  // namespace ls::storage::detail
