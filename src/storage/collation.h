#pragma once
// Internal to storage: the case-insensitive collation LS_NOCASE and the
// lookup keys that stand in for it in indexes.
#include <string>
#include <string_view>

struct sqlite3;

namespace ls::storage::detail {

// Registers LS_NOCASE on the connection: ICU's root collation at secondary
// strength, so letter case is ignored for every script ("ÉCOLE" = "école")
// while accents still count ("e" != "é").
void RegisterNocaseCollation(sqlite3* db);

// The lookup key of a text: equal under LS_NOCASE gives equal keys. It is a
// 64-bit hash of ICU's sort key at the collation's strength, so two texts
// that differ may share a key: a lookup by key is always checked with
// LS_NOCASE afterwards. Begins with KeyVersion(), so keys written under
// another ICU collation version are told apart and rebuilt.
std::string NocaseKey(std::string_view utf8);
// "v" and the collator's version in hex, then "-": the start of every key.
const std::string& KeyVersion();

}  // namespace ls::storage::detail
