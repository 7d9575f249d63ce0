// PgSession: the PostgreSQL connection behind a Connection, its prepared
// statements and the conversions between its text values and the datasets'.
#include "storage/pg_session.h"

#include <utility>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "storage/database.h"
#include "storage/pg_api.h"
#include "storage/schema.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::storage::detail {
namespace {

// Type oids of the parameters we convert (pg_type.h).
constexpr unsigned kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kVarchar = 1043,
                   kBpchar = 1042;

std::string Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Text compared with an integer column, read as SQLite reads it: "7", " 7 ",
// "7.0" are 7; "7.5", "abc", "" are no integer (nullopt).
std::optional<int64_t> TextAsInteger(std::string_view text) {
  const std::string t = Trimmed(text);
  if (t.empty()) return std::nullopt;
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  if (*begin == '+') ++begin;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec == std::errc() && ptr == end) return v;
  char* stop = nullptr;
  const double d = std::strtod(t.c_str(), &stop);
  if (stop != t.c_str() + t.size() || !std::isfinite(d) || d != std::trunc(d) ||
      std::fabs(d) > 9.2e18) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// A value as the parameter text of a given type. A text that is no integer
// where the server expects one becomes NULL, which equals nothing: the same
// "no row" SQLite gives when a text is compared with an integer column.
PgParam ConvertParam(const Value& value, unsigned type) {
  if (std::holds_alternative<Null>(value)) return std::nullopt;
  const bool integer = type == kInt8 || type == kInt4 || type == kInt2;
  if (auto* i = std::get_if<int64_t>(&value)) {
    if (type == kInt4 && (*i < INT32_MIN || *i > INT32_MAX)) return std::nullopt;
    if (type == kInt2 && (*i < INT16_MIN || *i > INT16_MAX)) return std::nullopt;
    return std::to_string(*i);
  }
  if (auto* d = std::get_if<double>(&value)) {
    if (integer) {
      if (!std::isfinite(*d) || *d != std::trunc(*d) || std::fabs(*d) > 9.2e18) return std::nullopt;
      return ConvertParam(static_cast<int64_t>(*d), type);
    }
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", *d);
    return std::string(buffer);
  }
  const auto& s = std::get<std::string>(value);
  if (integer) {
    const auto v = TextAsInteger(s);
    if (!v) return std::nullopt;
    return ConvertParam(*v, type);
  }
  (void)kText;
  (void)kVarchar;
  (void)kBpchar;
  return s;
}

std::string PrimaryMessage(pg_result* result, pg_conn* conn) {
  const char* primary = result ? Pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = primary ? primary : Pq().PQerrorMessage(conn);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? "the PostgreSQL server did not answer" : message;
}

}  // namespace

// --- PgResult ---------------------------------------------------------------

PgResult::~PgResult() {
  if (r_) Pq().PQclear(r_);
}
PgResult& PgResult::operator=(PgResult&& o) noexcept {
  if (this != &o) {
    if (r_) Pq().PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
int PgResult::Rows() const { return r_ ? Pq().PQntuples(r_) : 0; }
int PgResult::Columns() const { return r_ ? Pq().PQnfields(r_) : 0; }
bool PgResult::IsNull(int row, int column) const { return Pq().PQgetisnull(r_, row, column) != 0; }
std::string PgResult::Text(int row, int column) const {
  return std::string(Pq().PQgetvalue(r_, row, column),
                     static_cast<size_t>(Pq().PQgetlength(r_, row, column)));
}
std::string PgResult::ColumnName(int column) const {
  const char* name = Pq().PQfname(r_, column);
  return name ? name : "";
}
int64_t PgResult::Affected() const {
  const char* n = r_ ? Pq().PQcmdTuples(r_) : "";
  return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}

// --- helpers ----------------------------------------------------------------

std::string DescribeConninfo(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = Pq().PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    Pq().PQfreemem(error);
    return "(a connection string libpq cannot read)";
  }
  std::string text;
  // The server, the database and the account, in this order; never the password.
  for (const char* key : {"host", "hostaddr", "port", "dbname", "user", "service"}) {
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (std::string(o->keyword) != key || !o->val || !*o->val) continue;
      if (!text.empty()) text += ' ';
      text += std::string(key) + "=" + o->val;
    }
  }
  Pq().PQconninfoFree(options);
  return text.empty() ? std::string("(libpq's defaults)") : text;
}

std::string TranslatePlaceholders(std::string_view sql, std::vector<std::string>* names) {
  std::vector<std::string> local;
  std::vector<std::string>& n = names ? *names : local;
  n.clear();
  std::string out;
  out.reserve(sql.size() + 8);
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted literal or name is copied as it is.
      const size_t end = sql.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    if (c == '?') {
      n.emplace_back();
      out += "$" + std::to_string(n.size());
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      out += "::";
      ++i;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() &&
        (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
      size_t j = i + 1;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) {
        ++j;
      }
      const std::string name(sql.substr(i + 1, j - i - 1));
      size_t index = 0;
      for (size_t k = 0; k < n.size(); ++k) {
        if (!n[k].empty() && AsciiIEquals(n[k], name)) index = k + 1;
      }
      if (index == 0) {
        n.push_back(name);
        index = n.size();
      }
      out += "$" + std::to_string(index);
      i = j - 1;
      continue;
    }
    out += c;
  }
  return out;
}

namespace {

// One table with ls_rowid, SQLite's implicit rowid made explicit: the stable
// identity a dataset updates its rows by, and the order rows are returned in.
std::string PgTableSql(const TableDef& t, bool ifNotExists) {
  std::string sql = ifNotExists ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  sql += t.name;
  sql += " (ls_rowid bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
  for (const auto& c : t.columns) {
    sql += ", ";
    sql += c.name;
    switch (c.kind) {
      case Kind::Ident:
      case Kind::Count:
      case Kind::Counter:
        sql += " bigint";
        break;
      case Kind::Int:
        sql += " integer";
        break;
      case Kind::Text:
        sql += " varchar(" + std::to_string(c.size) + ")";
        break;
      case Kind::LongText:
      case Kind::Key:
        sql += " text";
        break;
      case Kind::DateTime:
        // The same "YYYY-MM-DD HH:MM:SS.mmm" text as in SQLite, compared
        // byte by byte, so VALID_TO>=now means what it means there.
        sql += " text COLLATE \"C\"";
        break;
    }
  }
  sql += ");\n";
  return sql;
}

// The key columns are kept as in the file (a migration copies them). The
// lookups here are served by the collation's indexes; their key condition
// still finds a row only with its own key or none, so a rename by another
// program (a new name under the collation, the key left as it was) empties
// the key, as the file's trigger does.
std::string PgKeyTriggersSql(const TableDef& t) {
  std::string sql;
  for (const auto& c : t.columns) {
    if (c.kind != Kind::Key) continue;
    const std::string table = t.name, key = c.name, source = c.keyOf;
    const std::string fn = table + "_" + key + "_STALE";
    sql += "CREATE OR REPLACE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW." + key + " IS NOT DISTINCT FROM OLD." + key + " AND NEW." + source +
           " IS DISTINCT FROM OLD." + source + " COLLATE ls_nocase THEN NEW." + key +
           " := NULL; END IF; RETURN NEW; END $$;\n";
    sql += "CREATE OR REPLACE TRIGGER " + fn + " BEFORE UPDATE OF " + source + " ON " + table +
           " FOR EACH ROW EXECUTE FUNCTION " + fn + "();\n";
  }
  return sql;
}

}  // namespace

std::string PgSchemaSql() {
  // ICU's root collation at secondary strength: letter case is ignored in
  // every script, accents are not; nondeterministic, so "=" under it is
  // case-insensitive and an index built with it serves that "=".
  std::string sql =
      "CREATE COLLATION IF NOT EXISTS ls_nocase "
      "(provider = icu, locale = 'und-u-ks-level2', deterministic = false);\n";
  for (const TableDef* t : BaseTables()) sql += PgTableSql(*t, false);
  sql +=
      "CREATE INDEX LICENSES_LICENSE_ID ON LICENSES (LICENSE_ID);\n"
      "CREATE INDEX LICENSE_ALLOCATION_LICENSE_ID ON LICENSE_ALLOCATION (LICENSE_ID);\n"
      "CREATE INDEX USERS_USER_ID ON USERS (USER_ID);\n"
      // The case-insensitive lookups by name, as index lookups.
      "CREATE INDEX LICENSES_PRODUCT_NAME ON LICENSES (PRODUCT_NAME COLLATE ls_nocase);\n"
      "CREATE INDEX COMPUTERS_COMPUTER_NAME ON COMPUTERS (COMPUTER_NAME COLLATE ls_nocase);\n"
      "CREATE INDEX USERS_USER_NAME ON USERS (USER_NAME COLLATE ls_nocase);\n";
  for (const TableDef* t : BaseTables()) sql += PgKeyTriggersSql(*t);
  sql += PgAddedTablesSql();
  return sql;
}

std::string PgAddedTablesSql() {
  std::string sql;
  for (const TableDef* t : AddedTables()) sql += PgTableSql(*t, true);
  sql += AddedIndexSql();
  sql +=
      "CREATE INDEX IF NOT EXISTS SEAT_HOLDERS_COMPUTER_NAME ON SEAT_HOLDERS "
      "(COMPUTER_NAME COLLATE ls_nocase, LICENSE_ID);\n";
  for (const TableDef* t : AddedTables()) sql += PgKeyTriggersSql(*t);
  sql += SchemaVersionSql();
  return sql;
}

void PgSession::EnsureSchema() {
  const std::string what = "Could not bring the database '" + describe_ + "' up to date";
  const auto version = [&] {
    PgResult r = Run(
        "SELECT count(*) FROM information_schema.tables "
        "WHERE table_schema = ANY (current_schemas(false)) AND upper(table_name) = 'SCHEMA_VERSION'",
        {}, what, true);
    if (r.Text(0, 0) == "0") return int64_t{1};
    PgResult v = Run("SELECT coalesce(max(VERSION), 1) FROM SCHEMA_VERSION", {}, what, true);
    return static_cast<int64_t>(std::strtoll(v.Text(0, 0).c_str(), nullptr, 10));
  };
  if (version() >= kSchemaVersion) return;
  // Under the writer lock every server's transaction takes first, so two
  // servers starting at once add the tables once.
  Exec("BEGIN", what, true);
  try {
    Exec("SELECT pg_advisory_xact_lock(" + std::to_string(kPgWriterLock) + ")", what);
    if (version() < kSchemaVersion) Exec(PgAddedTablesSql(), what);
    Exec("COMMIT", what);
  } catch (...) {
    try {
      Exec("ROLLBACK", what);
    } catch (const std::exception&) {
    }
    throw;
  }
}

std::vector<Row> ReadPgRows(const PgResult& result, const TableDef& table, bool withRowid) {
  const int columns = result.Columns();
  std::vector<int> toColumn(static_cast<size_t>(columns), -1);
  for (int i = withRowid ? 1 : 0; i < columns; ++i) {
    const std::string name = result.ColumnName(i);
    for (size_t c = 0; c < table.columns.size(); ++c) {
      if (AsciiIEquals(table.columns[c].name, name)) {
        toColumn[static_cast<size_t>(i)] = static_cast<int>(c);
        break;
      }
    }
  }
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(result.Rows()));
  for (int r = 0; r < result.Rows(); ++r) {
    Row row;
    row.values.assign(table.columns.size(), Null{});
    if (withRowid) row.rowid = std::strtoll(Pq().PQgetvalue(result.get(), r, 0), nullptr, 10);
    for (int i = 0; i < columns; ++i) {
      const int c = toColumn[static_cast<size_t>(i)];
      if (c < 0 || result.IsNull(r, i)) continue;
      std::string text = result.Text(r, i);
      switch (table.columns[static_cast<size_t>(c)].kind) {
        case Kind::Ident:
        case Kind::Count:
        case Kind::Counter:
        case Kind::Int: {
          int64_t v = 0;
          auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
          if (ec == std::errc() && ptr == text.data() + text.size()) {
            row.values[static_cast<size_t>(c)] = v;
          } else {
            row.values[static_cast<size_t>(c)] = std::move(text);
          }
          break;
        }
        default:
          row.values[static_cast<size_t>(c)] = std::move(text);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// --- PgSession --------------------------------------------------------------

PgSession::PgSession(const std::string& conninfo, int lockTimeoutMs)
    : describe_(DescribeConninfo(conninfo)), lockTimeoutMs_(lockTimeoutMs) {
  const std::string what = "Could not connect to the PostgreSQL database '" + describe_ + "'";
  char* parseError = nullptr;
  PQconninfoOption* parsed = Pq().PQconninfoParse(conninfo.c_str(), &parseError);
  if (!parsed) {
    // libpq's message quotes the part it could not read, which may be a
    // password: it is left out.
    Pq().PQfreemem(parseError);
    throw Error(what + ": the connection string is not valid");
  }
  Pq().PQconninfoFree(parsed);
  // An unreachable server fails after 10 s, not after TCP's minutes; the
  // connection string's own connect_timeout comes later and wins.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", conninfo.c_str(), nullptr};
  conn_ = Pq().PQconnectdbParams(keys, values, 1);
  if (!conn_ || Pq().PQstatus(conn_) != CONNECTION_OK) {
    std::string message = conn_ ? Pq().PQerrorMessage(conn_) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // libpq's message runs over several lines; the event log keeps one.
    std::string flat;
    for (size_t i = 0; i < message.size(); ++i) {
      if (message[i] == '\n') {
        flat += ' ';
        if (i + 1 < message.size() && message[i + 1] == '\t') ++i;
      } else {
        flat += message[i];
      }
    }
    message = flat;
    Pq().PQfinish(conn_);
    conn_ = nullptr;
    throw Error(what + ": " + message);
  }
  try {
    Configure();
  } catch (...) {
    Pq().PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

PgSession::~PgSession() {
  DisarmCancel();
  Pq().PQfinish(conn_);
}

void PgSession::WatchCancel(std::shared_ptr<CancelToken> token) {
  DisarmCancel();
  cancelToken_ = std::move(token);
  ArmCancel();
}

void PgSession::ArmCancel() {
  if (!cancelToken_ || !conn_) return;
  cancel_ = Pq().PQgetCancel(conn_);
  if (!cancel_) return;
  // PQcancel is made for another thread: it opens a connection of its own.
  cancelToken_->SetHook([cancel = cancel_] {
    char message[256];
    Pq().PQcancel(cancel, message, sizeof message);
  });
}

void PgSession::DisarmCancel() {
  // The hook is gone (and none runs) before what it uses is freed.
  if (cancelToken_) cancelToken_->SetHook(nullptr);
  if (cancel_) Pq().PQfreeCancel(std::exchange(cancel_, nullptr));
}

void PgSession::ThrowIfCancelled(std::string_view what) const {
  if (cancelToken_ && cancelToken_->Cancelled())
    throw Error(std::string(what) + ": the reading was broken off");
}

void PgSession::Configure() {
  if (Pq().PQsetClientEncoding(conn_, "UTF8") != 0) {
    throw Error("Could not use UTF-8 with the PostgreSQL database '" + describe_ + "'");
  }
  // A lock held by another instance fails a statement after the busy
  // timeout, as SQLite's busy timeout does.
  Exec("SET lock_timeout = " + std::to_string(lockTimeoutMs_), "Could not set lock_timeout");
}

bool PgSession::Ok() const { return conn_ && Pq().PQstatus(conn_) == CONNECTION_OK; }

bool PgSession::InTransaction() const {
  const PGTransactionStatusType s = Pq().PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

bool PgSession::TransactionFailed() const { return Pq().PQtransactionStatus(conn_) == PQTRANS_INERROR; }

void PgSession::SetLockTimeout(int milliseconds) {
  lockTimeoutMs_ = milliseconds;
  if (Ok()) Exec("SET lock_timeout = " + std::to_string(milliseconds), "Could not set lock_timeout");
}

void PgSession::Reconnect() {
  DisarmCancel();
  Pq().PQreset(conn_);
  prepared_.clear();
  ++generation_;
  if (Pq().PQstatus(conn_) == CONNECTION_OK) Configure();
  ArmCancel();
}

void PgSession::Fail(pg_result* result, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += PrimaryMessage(result, conn_);
  Pq().PQclear(result);
  throw Error(message);
}

void PgSession::Exec(const std::string& sql, std::string_view what, bool retryable) {
  for (int attempt = 0;; ++attempt) {
    ThrowIfCancelled(what);
    if (Pq().PQstatus(conn_) != CONNECTION_OK && !InTransaction()) Reconnect();
    pg_result* r = Pq().PQexec(conn_, sql.c_str());
    const ExecStatusType s = Pq().PQresultStatus(r);
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) {
      Pq().PQclear(r);
      return;
    }
    if (retryable && attempt == 0 && Pq().PQstatus(conn_) != CONNECTION_OK) {
      Pq().PQclear(r);
      Reconnect();
      continue;
    }
    Fail(r, what);
  }
}

const PgSession::Prepared& PgSession::Prepare(const std::string& sql, std::string_view what) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
  Prepared p;
  p.name = "ls_" + std::to_string(++nextStatement_);
  pg_result* r = Pq().PQprepare(conn_, p.name.c_str(), sql.c_str(), 0, nullptr);
  if (Pq().PQresultStatus(r) != PGRES_COMMAND_OK) Fail(r, what);
  Pq().PQclear(r);
  r = Pq().PQdescribePrepared(conn_, p.name.c_str());
  if (Pq().PQresultStatus(r) != PGRES_COMMAND_OK) Fail(r, what);
  for (int i = 0; i < Pq().PQnparams(r); ++i) p.types.push_back(Pq().PQparamtype(r, i));
  Pq().PQclear(r);
  return prepared_.emplace(sql, std::move(p)).first->second;
}

PgResult PgSession::Run(const std::string& sql, const std::vector<Value>& params,
                        std::string_view what, bool retryable) {
  for (int attempt = 0;; ++attempt) {
    ThrowIfCancelled(what);
    if (Pq().PQstatus(conn_) != CONNECTION_OK && !InTransaction()) Reconnect();
    pg_result* failed = nullptr;
    try {
      const Prepared& p = Prepare(sql, what);
      if (params.size() != p.types.size()) {
        throw Error(std::string(what) + ": the statement has " + std::to_string(p.types.size()) +
                    " parameters, " + std::to_string(params.size()) + " were bound");
      }
      std::vector<PgParam> texts;
      texts.reserve(params.size());
      for (size_t i = 0; i < params.size(); ++i) texts.push_back(ConvertParam(params[i], p.types[i]));
      std::vector<const char*> pointers;
      for (const auto& t : texts) pointers.push_back(t ? t->c_str() : nullptr);
      pg_result* r = Pq().PQexecPrepared(conn_, p.name.c_str(), static_cast<int>(pointers.size()),
                                    pointers.data(), nullptr, nullptr, 0);
      const ExecStatusType s = Pq().PQresultStatus(r);
      if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return PgResult(r);
      failed = r;
    } catch (const Error&) {
      if (!(retryable && attempt == 0 && Pq().PQstatus(conn_) != CONNECTION_OK)) throw;
    }
    if (retryable && attempt == 0 && Pq().PQstatus(conn_) != CONNECTION_OK) {
      Pq().PQclear(failed);
      Reconnect();
      continue;
    }
    Fail(failed, what);
  }
}

void PgSession::CheckTables() {
  PgResult r = Run(
      "SELECT upper(table_name) FROM information_schema.tables "
      "WHERE table_schema = ANY (current_schemas(false))",
      {}, "Could not open the PostgreSQL database '" + describe_ + "'", true);
  std::vector<std::string> names;
  for (int i = 0; i < r.Rows(); ++i) names.push_back(r.Text(i, 0));
  // The added tables come at start-up when missing (EnsureSchema).
  for (const TableDef* t : BaseTables()) {
    bool found = false;
    for (const auto& n : names) found = found || n == t->name;
    if (!found) throw Error("The database '" + describe_ + "' has no table " + t->name);
  }
}

bool PgSession::HasAnyTable() {
  PgResult r = Run(
      "SELECT upper(table_name) FROM information_schema.tables "
      "WHERE table_schema = ANY (current_schemas(false))",
      {}, "Could not read the PostgreSQL database '" + describe_ + "'", true);
  for (int i = 0; i < r.Rows(); ++i) {
    for (const TableDef* t : AllTables()) {
      if (r.Text(i, 0) == t->name) return true;
    }
  }
  return false;
}

}  // namespace ls::storage::detail
