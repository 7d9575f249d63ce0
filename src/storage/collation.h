#pragma once
// Internal to storage: the case-insensitive collation LS_NOCASE.
struct sqlite3;

namespace ls::storage::detail {

// Registers LS_NOCASE on the connection: ICU's root collation at secondary
// strength, so letter case is ignored for every script ("ÉCOLE" = "école")
// while accents still count ("e" != "é").
void RegisterNocaseCollation(sqlite3* db);

}  // namespace ls::storage::detail
