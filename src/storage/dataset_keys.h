#pragma once
// Internal to storage: the lookup keys a dataset keeps for its caller (see
// NocaseKey): the key parameters of its query, and the Key columns of the
// rows it writes.
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"
#include "storage/value.h"

namespace ls::storage::detail {

// A query parameter that is always NocaseKey of the text bound to another
// one (Dataset::DeriveKey), with the last text and its key, so a key made
// before is not made again.
struct DerivedKey {
  std::string param;       // ":key"
  int sourcePosition = 0;  // the source by position, when sourceName is empty
  std::string sourceName;

  bool FromPosition(int position) const { return sourceName.empty() && sourcePosition == position; }
  bool FromName(const std::string& name) const { return !sourceName.empty() && sourceName == name; }
  // The key of the bound source value; nullptr (NULL) when it is no text.
  const Value* KeyOf(const Value* source);
  // The caller made the key of text already.
  void Remember(std::string_view text, std::string_view key);

 private:
  std::string memoText_;
  Value memoKey_;
  bool memo_ = false;
};

// Every Key column whose text column was changed in row gets that text's
// key (NULL for no text), and is changed too.
void SetRowKeys(const TableDef& table, Row& row, std::vector<bool>& changed);

}  // namespace ls::storage::detail
