#pragma once
// Internal to storage: the list of tables and the DDL that creates them.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/database.h"

namespace ls::storage {

// The five tables every database of ours has had, the tables added beside
// them since (each version's), and both: what migrate copies.
const std::vector<const TableDef*>& BaseTables();
const std::vector<const TableDef*>& AddedTables();
const std::vector<const TableDef*>& AllTables();

// The number in SCHEMA_VERSION of a database with every added table; one
// without that table is of version 1 (the five tables only); 2 had the seat
// tables, 3 the usage reports' summary and the hand-out time index, 4
// USER_ROLES, 5 ALERTS_SENT, 6 adds API_TOKENS and the paged lists' indexes,
// 7 the alert outbox and repeat marks (ALERT_OUTBOX, ALERT_REPEAT).
inline constexpr int kSchemaVersion = 7;

std::string SchemaSql();
// SQLite: one table's CREATE TABLE.
std::string TableSql(const TableDef& table, bool ifNotExists);
// SQLite: the added tables and their indexes, IF NOT EXISTS, and
// SCHEMA_VERSION holding kSchemaVersion; for a new file and for bringing an
// older one up to date (its key indexes and triggers: KeySchemaSql).
std::string AddedTablesSql();
// The indexes of the added tables (IF NOT EXISTS; both engines).
std::string AddedIndexSql();
// SCHEMA_VERSION made if missing and set to kSchemaVersion (both engines).
std::string SchemaVersionSql();
// The indexes and triggers of the Key columns (idempotent: IF NOT EXISTS).
std::string KeySchemaSql();
// A counter's value as decimal text: "8", "8.5", "-0.0001".
std::string ScaledToText(int64_t scaled);

}  // namespace ls::storage
