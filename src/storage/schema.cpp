// The five tables, their column kinds, and the DDL lsctl init-db runs.
#include "storage/schema.h"

#include "base/text.h"

namespace ls::storage {

const ColumnDef* TableDef::Find(std::string_view column) const {
  for (const auto& c : columns) {
    if (AsciiIEquals(c.name, column)) return &c;
  }
  return nullptr;
}

const TableDef& LicensesTable() {
  static const TableDef t{"LICENSES",
                          {{"LICENSE_ID", Kind::Ident},
                           {"PRODUCT_NAME", Kind::Text, 250},
                           {"REGISTRATION_NAME", Kind::Text, 250},
                           {"VALID_FROM", Kind::DateTime},
                           {"VALID_TO", Kind::DateTime},
                           {"CONTROL", Kind::LongText},
                           {"USERS", Kind::Count},
                           {"CREATED", Kind::DateTime},
                           {"CREATED_BY", Kind::Text, 32},
                           {"LICENSE_TYPE", Kind::Text, 250},
                           {"LICENSE_KEY", Kind::LongText},
                           {"NOTES", Kind::LongText},
                           {"CHANGED", Kind::DateTime},
                           {"CHANGED_BY", Kind::Text, 32},
                           {"PRODUCT_NAME_KEY", Kind::Key, 0, "PRODUCT_NAME"}}};
  return t;
}

const TableDef& LicenseAllocationTable() {
  static const TableDef t{"LICENSE_ALLOCATION",
                          {{"LICENSE_ID", Kind::Ident},
                           {"LICENSE_ALOCATION_ID", Kind::Ident},
                           {"COMPUTER_NAME", Kind::Text, 80},
                           {"OS_USER", Kind::Text, 30},
                           {"REQUEST_DATE", Kind::DateTime}}};
  return t;
}

const TableDef& ComputersTable() {
  static const TableDef t{"COMPUTERS",
                          {{"COMPUTER_NAME", Kind::Text, 100},
                           {"COMPUTER_DISABLED", Kind::Int},
                           {"NUMBER_OF_REQUESTS", Kind::Ident},
                           {"LATEST_REQUEST_DATE", Kind::DateTime},
                           {"NOTES", Kind::LongText},
                           {"CREATED", Kind::DateTime},
                           {"CREATED_BY", Kind::Text, 32},
                           {"CHANGED", Kind::DateTime},
                           {"CHANGED_BY", Kind::Text, 32},
                           {"COMPUTER_NAME_KEY", Kind::Key, 0, "COMPUTER_NAME"}}};
  return t;
}

const TableDef& UsersTable() {
  static const TableDef t{"USERS",
                          {{"USER_ID", Kind::Ident},
                           {"MENU_ID", Kind::Ident},
                           {"USER_TITLE", Kind::Text, 15},
                           {"USER_NAME", Kind::Text, 100},
                           {"USER_PASSWORD", Kind::Text, 32},
                           {"USER_FIRST_NAME", Kind::Text, 100},
                           {"USER_LAST_NAME", Kind::Text, 100},
                           {"USER_EMAIL", Kind::Text, 100},
                           {"USER_DISABLED", Kind::Int},
                           {"USER_COMPANY", Kind::Text, 100},
                           {"USER_WORK_PHONE", Kind::Text, 40},
                           {"USER_MOBILE_PHONE", Kind::Text, 40},
                           {"LAST_LOGGED_IN", Kind::Text, 19},
                           {"CREATED", Kind::DateTime},
                           {"CREATED_BY", Kind::Text, 32},
                           {"CHANGED", Kind::DateTime},
                           {"CHANGED_BY", Kind::Text, 32}}};
  return t;
}

const TableDef& IdGeneratorTable() {
  static const TableDef t{"ID_GENERATOR", {{"ID", Kind::Counter}, {"ID_TYPE", Kind::Counter}}};
  return t;
}

const std::vector<const TableDef*>& AllTables() {
  static const std::vector<const TableDef*> all{&LicensesTable(), &LicenseAllocationTable(),
                                                &ComputersTable(), &UsersTable(),
                                                &IdGeneratorTable()};
  return all;
}

std::string SchemaSql() {
  std::string sql;
  for (const TableDef* t : AllTables()) {
    sql += "CREATE TABLE ";
    sql += t->name;
    sql += " (";
    bool first = true;
    for (const auto& c : t->columns) {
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
  }
  // Plain (binary, non-unique) indexes for the lookups by number and name.
  // Nothing is unique: the pages may store what the old database allowed.
  // No index is ordered by the case-insensitive collation, and none covers a
  // range column, so every dataset still returns its rows in insertion order.
  sql +=
      "CREATE INDEX LICENSES_LICENSE_ID ON LICENSES (LICENSE_ID);\n"
      "CREATE INDEX LICENSE_ALLOCATION_LICENSE_ID ON LICENSE_ALLOCATION (LICENSE_ID);\n"
      "CREATE INDEX USERS_USER_ID ON USERS (USER_ID);\n";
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
