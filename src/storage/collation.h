#pragma once
// Internal to storage: the lookup keys that stand in for the
// case-insensitive collation LS_NOCASE in indexes (SQLite's registration of
// the collation is in sqlite_backend.h).
#include <string>
#include <string_view>

namespace ls::storage::detail {

// The lookup key of a text: equal under LS_NOCASE gives equal keys. It is a
// 64-bit hash of ICU's sort key at the collation's strength, so two texts
// that differ may share a key: a lookup by key is always checked with
// LS_NOCASE afterwards. Begins with KeyVersion(), so keys written under
// another ICU collation version are told apart and rebuilt.
std::string NocaseKey(std::string_view utf8);
// "v" and the collator's version in hex, then "-": the start of every key.
const std::string& KeyVersion();

}  // namespace ls::storage::detail
