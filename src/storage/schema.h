#pragma once
// Internal to storage: the list of tables and the DDL that creates them.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/database.h"

namespace ls::storage {

const std::vector<const TableDef*>& AllTables();
std::string SchemaSql();
// The indexes and triggers of the Key columns (idempotent: IF NOT EXISTS).
std::string KeySchemaSql();
// A counter's value as decimal text: "8", "8.5", "-0.0001".
std::string ScaledToText(int64_t scaled);

}  // namespace ls::storage
