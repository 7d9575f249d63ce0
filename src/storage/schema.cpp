// The five tables and the ones added beside them, their column kinds, the
// DDL lsctl init-db runs and the steps that bring an older database up to
// date.
#include "storage/schema.h"

#include "base/text.h"
#include "storage/alert_outbox.h"
#include "storage/usage_report.h"
#include "storage/records.h"

namespace ls::storage {

const ColumnDef* TableDef::Find(std::string_view column) const {
  for (const auto& c : columns) {
    if (AsciiIEquals(c.name, column)) return &c;
  }
  return nullptr;
}

const TableDef& LicensesTable() {
  static const TableDef t{tbl::kLicenses,
                          {{col::kLicenseId, Kind::Ident},
                           {col::kProductName, Kind::Text, 250},
                           {col::kRegistrationName, Kind::Text, 250},
                           {col::kValidFrom, Kind::DateTime},
                           {col::kValidTo, Kind::DateTime},
                           {col::kControl, Kind::LongText},
                           {col::kUsers, Kind::Count},
                           {col::kCreated, Kind::DateTime},
                           {col::kCreatedBy, Kind::Text, 32},
                           {col::kLicenseType, Kind::Text, 250},
                           {col::kLicenseKey, Kind::LongText},
                           {col::kNotes, Kind::LongText},
                           {col::kChanged, Kind::DateTime},
                           {col::kChangedBy, Kind::Text, 32},
                           {col::kProductNameKey, Kind::Key, 0, col::kProductName}}};
  return t;
}

const TableDef& LicenseAllocationTable() {
  static const TableDef t{tbl::kHandOuts,
                          {{col::kLicenseId, Kind::Ident},
                           {col::kHandOutId, Kind::Ident},
                           {col::kComputerName, Kind::Text, 80},
                           {col::kOsUser, Kind::Text, 30},
                           {col::kRequestDate, Kind::DateTime}}};
  return t;
}

const TableDef& ComputersTable() {
  static const TableDef t{tbl::kComputers,
                          {{col::kComputerName, Kind::Text, 100},
                           {col::kComputerDisabled, Kind::Int},
                           {col::kNumberOfRequests, Kind::Ident},
                           {col::kLatestRequestDate, Kind::DateTime},
                           {col::kNotes, Kind::LongText},
                           {col::kCreated, Kind::DateTime},
                           {col::kCreatedBy, Kind::Text, 32},
                           {col::kChanged, Kind::DateTime},
                           {col::kChangedBy, Kind::Text, 32},
                           {col::kComputerNameKey, Kind::Key, 0, col::kComputerName}}};
  return t;
}

const TableDef& UsersTable() {
  static const TableDef t{tbl::kUsers,
                          {{col::kUserId, Kind::Ident},
                           {col::kMenuId, Kind::Ident},
                           {col::kUserTitle, Kind::Text, 15},
                           {col::kUserName, Kind::Text, 100},
                           {col::kUserPassword, Kind::Text, 32},
                           {col::kUserFirstName, Kind::Text, 100},
                           {col::kUserLastName, Kind::Text, 100},
                           {col::kUserEmail, Kind::Text, 100},
                           {col::kUserDisabled, Kind::Int},
                           {col::kUserCompany, Kind::Text, 100},
                           {col::kUserWorkPhone, Kind::Text, 40},
                           {col::kUserMobilePhone, Kind::Text, 40},
                           {col::kLastLoggedIn, Kind::Text, 19},
                           {col::kCreated, Kind::DateTime},
                           {col::kCreatedBy, Kind::Text, 32},
                           {col::kChanged, Kind::DateTime},
                           {col::kChangedBy, Kind::Text, 32}}};
  return t;
}

const TableDef& IdGeneratorTable() {
  static const TableDef t{tbl::kIdGenerator,
                          {{col::kId, Kind::Counter}, {col::kIdType, Kind::Counter}}};
  return t;
}

// A licence's seat settings; a licence without a row has no limit.
const TableDef& LicenseSeatsTable() {
  static const TableDef t{"LICENSE_SEATS",
                          {{col::kLicenseId, Kind::Ident},
                           {"SEATS", Kind::Count},
                           {"LEASE_DAYS", Kind::Int}}};
  return t;
}

// One row per licence and computer that took one of its seats; the seat is
// held while LAST_DATE lies less than the licence's lease in the past.
const TableDef& SeatHoldersTable() {
  static const TableDef t{"SEAT_HOLDERS",
                          {{col::kLicenseId, Kind::Ident},
                           {col::kComputerName, Kind::Text, 100},
                           {col::kOsUser, Kind::Text, 30},
                           {"FIRST_DATE", Kind::DateTime},
                           {"LAST_DATE", Kind::DateTime},
                           {col::kComputerNameKey, Kind::Key, 0, col::kComputerName}}};
  return t;
}

// LICENSES as the licence lookup reads it: each row with its seat settings and
// the asking computer's seat of it, so that the lookup also decides the seat.
const TableDef& LicensesWithSeatsTable() {
  static const TableDef t = [] {
    TableDef d = LicensesTable();
    d.columns.push_back({"SEATS", Kind::Count});
    d.columns.push_back({"LEASE_DAYS", Kind::Int});
    d.columns.push_back({"SEAT_LAST_DATE", Kind::DateTime});
    d.columns.push_back({"SEAT_HOLDER_NAME", Kind::Text, 100});
    return d;
  }();
  return t;
}

// Requests that found current licences of their product but could take none.
const TableDef& DenialsTable() {
  static const TableDef t{"DENIALS",
                          {{"DENIAL_DATE", Kind::DateTime},
                           {col::kComputerName, Kind::Text, 100},
                           {col::kOsUser, Kind::Text, 30},
                           {col::kProductName, Kind::Text, 250},
                           {col::kLicenseId, Kind::Ident},
                           {"REASON", Kind::Text, 100}}};
  return t;
}

// The console role of a USERS row (USER_ID): "Administrator" or "Viewer". A
// user without a row is an Administrator, as every user was before roles;
// any other text counts as a Viewer, the role that can change nothing.
const TableDef& UserRolesTable() {
  static const TableDef t{"USER_ROLES", {{col::kUserId, Kind::Ident}, {"ROLE", Kind::Text, 20}}};
  return t;
}

// One row per alert that is sent once only: the event, the licence, the
// threshold in days (0 for an expiry), and the VALID_TO it was about, so a
// licence given a new end date is told about again.
const TableDef& AlertsSentTable() {
  static const TableDef t{"ALERTS_SENT",
                          {{"EVENT", Kind::Text, 40},
                           {col::kLicenseId, Kind::Ident},
                           {"THRESHOLD", Kind::Int},
                           {col::kValidTo, Kind::DateTime},
                           {"SENT_DATE", Kind::DateTime}}};
  return t;
}

// The read API's tokens: the SHA-256 digest of each (never the token), who
// made it and when, and when it was revoked (a revoked token stays listed).
const TableDef& ApiTokensTable() {
  static const TableDef t{"API_TOKENS",
                          {{"TOKEN_NAME", Kind::Text, 100},
                           {"TOKEN_DIGEST", Kind::Text, 64},
                           {col::kCreated, Kind::DateTime},
                           {col::kCreatedBy, Kind::Text, 32},
                           {"REVOKED", Kind::DateTime},
                           {"LAST_USED", Kind::DateTime}}};
  return t;
}

const std::vector<const TableDef*>& BaseTables() {
  static const std::vector<const TableDef*> base{&LicensesTable(), &LicenseAllocationTable(),
                                                 &ComputersTable(), &UsersTable(),
                                                 &IdGeneratorTable()};
  return base;
}

const std::vector<const TableDef*>& AddedTables() {
  static const std::vector<const TableDef*> added{&LicenseSeatsTable(), &SeatHoldersTable(),
                                                  &DenialsTable(), &UsageSummaryTable(),
                                                  &UserRolesTable(), &AlertsSentTable(),
                                                  &ApiTokensTable(), &AlertOutboxTable(),
                                                  &AlertRepeatTable()};
  return added;
}

const std::vector<const TableDef*>& AllTables() {
  static const std::vector<const TableDef*> all = [] {
    std::vector<const TableDef*> v = BaseTables();
    v.insert(v.end(), AddedTables().begin(), AddedTables().end());
    return v;
  }();
  return all;
}

std::string AddedIndexSql() {
  return "CREATE INDEX IF NOT EXISTS LICENSE_SEATS_LICENSE_ID ON LICENSE_SEATS (LICENSE_ID);\n"
         "CREATE INDEX IF NOT EXISTS SEAT_HOLDERS_LICENSE ON SEAT_HOLDERS "
         "(LICENSE_ID, COMPUTER_NAME_KEY);\n"
         // Counting a licence's live holders reads this index only.
         "CREATE INDEX IF NOT EXISTS SEAT_HOLDERS_LEASE ON SEAT_HOLDERS (LICENSE_ID, LAST_DATE);\n"
         "CREATE INDEX IF NOT EXISTS DENIALS_DATE ON DENIALS (DENIAL_DATE);\n"
         "CREATE INDEX IF NOT EXISTS DENIALS_LICENSE_ID ON DENIALS (LICENSE_ID);\n"
         // The usage reports count over a range of hand-out times; with the
         // columns they count in the index, the rows themselves are not read.
         "CREATE INDEX IF NOT EXISTS LICENSE_ALLOCATION_REQUEST_DATE ON LICENSE_ALLOCATION "
         "(REQUEST_DATE, LICENSE_ID, COMPUTER_NAME, OS_USER);\n"
         "CREATE INDEX IF NOT EXISTS USAGE_SUMMARY_PERIOD ON USAGE_SUMMARY "
         "(STEP, SCOPE, PERIOD_START);\n"
         "CREATE INDEX IF NOT EXISTS USER_ROLES_USER_ID ON USER_ROLES (USER_ID);\n"
         "CREATE INDEX IF NOT EXISTS ALERTS_SENT_LICENSE ON ALERTS_SENT (LICENSE_ID, EVENT);\n"

         // The columns the paged lists sort by: a licence's hand-outs in the
         // order of one column is a walk along one of these. A plain lookup
         // by LICENSE_ID still takes the narrower LICENSE_ALLOCATION_LICENSE_ID
         // (the planner prefers it), so the lists below the paging threshold
         // keep their rows in insertion order.
         "CREATE INDEX IF NOT EXISTS LICENSE_ALLOCATION_LICENSE_DATE ON LICENSE_ALLOCATION "
         "(LICENSE_ID, REQUEST_DATE);\n"
         // Not by computer or user: every hand-out would add an entry at a
         // random place of each (a write the licence endpoint pays for); a
         // sort of a licence's hand-outs by them reads the licence's rows.

         // Not LATEST_REQUEST_DATE nor NUMBER_OF_REQUESTS: every licence
         // request changes both, and an index on them would move two entries
         // per request; the computers list sorts by them without one.
         "CREATE INDEX IF NOT EXISTS COMPUTERS_NAME_ORDER ON COMPUTERS (COMPUTER_NAME);\n"
         "CREATE INDEX IF NOT EXISTS API_TOKENS_NAME ON API_TOKENS (TOKEN_NAME);\n"
         // Every sender polls for its receiver's due alerts.
         "CREATE INDEX IF NOT EXISTS ALERT_OUTBOX_DUE ON ALERT_OUTBOX "
         "(RECEIVER, STATE, NEXT_TRY);\n"
         "CREATE INDEX IF NOT EXISTS ALERT_OUTBOX_DELIVERY ON ALERT_OUTBOX (DELIVERY_ID);\n"
         "CREATE INDEX IF NOT EXISTS ALERT_REPEAT_LICENSE ON ALERT_REPEAT (LICENSE_ID, EVENT);\n";
}

std::string SchemaVersionSql() {
  return "CREATE TABLE IF NOT EXISTS SCHEMA_VERSION (VERSION INTEGER);\n"
         "DELETE FROM SCHEMA_VERSION;\n"
         "INSERT INTO SCHEMA_VERSION (VERSION) VALUES (" +
         std::to_string(kSchemaVersion) + ");\n";
}

std::string TableSql(const TableDef& table, bool ifNotExists) {
  std::string sql = ifNotExists ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  sql += table.name;
  sql += " (";
  bool first = true;
  for (const auto& c : table.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += c.name;
    switch (c.kind) {
      case Kind::Ident:
      case Kind::Count:
      case Kind::Counter:
      case Kind::Int:
        sql += " INTEGER";
        break;
      case Kind::Text:
      case Kind::DateTime:
      case Kind::LongText:
      case Kind::Key:
        sql += " TEXT";
        break;
    }
  }
  sql += ");\n";
  return sql;
}

std::string AddedTablesSql() {
  std::string sql;
  for (const TableDef* t : AddedTables()) sql += TableSql(*t, true);
  sql += AddedIndexSql();
  sql += SchemaVersionSql();
  return sql;
}

namespace {
// "CREATE INDEX TABLE_COLUMN ON TABLE (COLUMN);": the plain index of one column.
std::string IndexSql(std::string_view table, std::string_view column) {
  return Sql({"CREATE INDEX ", table, "_", column, " ON ", table, " (", column, ");\n"});
}
}  // namespace

std::string SchemaSql() {
  std::string sql;
  for (const TableDef* t : BaseTables()) sql += TableSql(*t, false);
  // Plain (binary, non-unique) indexes for the lookups by number and name.
  // Nothing is unique: the pages may store what the old database allowed.
  // No index is ordered by the case-insensitive collation, and none covers a
  // range column, so every dataset still returns its rows in insertion order.
  sql +=
      IndexSql(tbl::kLicenses, col::kLicenseId) + IndexSql(tbl::kHandOuts, col::kLicenseId) +
      IndexSql(tbl::kUsers, col::kUserId);
  sql += AddedTablesSql();
  sql += KeySchemaSql();
  return sql;
}

std::string KeySchemaSql() {
  std::string sql;
  for (const TableDef* t : AllTables()) {
    for (const auto& c : t->columns) {
      if (c.kind != Kind::Key) continue;
      const std::string table = t->name, key = c.name, source = c.keyOf;
      // A plain index over text the server computes: nothing in the file
      // needs our collation, so any SQLite tool can still read and write it.
      sql += "CREATE INDEX IF NOT EXISTS " + table + "_" + key + " ON " + table + " (" + key +
             ");\n";
      // Another program that renames a row leaves its key as it was: the
      // trigger empties it then, and the lookups find rows without a key
      // too. lower() folds ASCII only, so a rename in ASCII letter case
      // alone (same key) keeps the key; any other rename without a new key
      // loses it until the server fills it in again.
      sql += "CREATE TRIGGER IF NOT EXISTS " + table + "_" + key + "_STALE AFTER UPDATE OF " +
             source + " ON " + table + " WHEN NEW." + key + " IS OLD." + key + " AND lower(NEW." +
             source + ") IS NOT lower(OLD." + source + ") BEGIN UPDATE " + table + " SET " + key +
             " = NULL WHERE _rowid_ = NEW._rowid_; END;\n";
    }
  }
  return sql;
}

}  // namespace ls::storage
