#pragma once
// Internal to storage: a stored value as a backend hands it to a dataset.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ls::storage::detail {

struct Null {};
// Integers, reals (SQLite only; blobs are read as text) and text.
using Value = std::variant<Null, int64_t, double, std::string>;

struct Row {
  int64_t rowid = 0;  // SQLite's rowid, or the ls_rowid column in PostgreSQL
  std::vector<Value> values;
};

}  // namespace ls::storage::detail
