/*
 * Builds NocaseKey lookup keys for a dataset. DerivedKey turns the text bound to a source
 * parameter into the value of its key parameter, and memoizes the last text and key so that
 * reopening with the same text reuses the key. SetRowKeys refreshes a row's Key columns from their
 * changed source text before the row is written.
 */
#include "storage/dataset_keys.h"

#include "storage/collation.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::storage::detail {

const Value* DerivedKey::KeyOf(const Value* source) {
  const auto* text = source ? std::get_if<std::string>(source) : nullptr;
  if (!text) return nullptr;
  // The key is made again only when nothing is memoized or the text differs. The returned pointer
  // refers to memoKey_, so it stays valid until the next KeyOf or Remember replaces it.
  if (!memo_ || memoText_ != *text) {
    memoKey_ = NocaseKey(*text);
    memoText_ = *text;
    memo_ = true;
  }
  return &memoKey_;
}

void DerivedKey::Remember(std::string_view text, std::string_view key) {
  memoText_ = std::string(text);
  memoKey_ = std::string(key);
  memo_ = true;
}

void SetRowKeys(const TableDef& table, Row& row, std::vector<bool>& changed) {
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnDef& def = table.columns[c];
    if (def.kind != Kind::Key) continue;
    size_t source = table.columns.size();
    for (size_t s = 0; s < table.columns.size(); ++s) {
      if (AsciiIEquals(table.columns[s].name, def.keyOf)) {
        source = s;
        break;
      }
    }
    if (source == table.columns.size()) {
      throw Error(std::string("Dataset over ") + table.name + ": field '" + def.keyOf +
                  "' not found");
    }
    // When the source text is unchanged, the stored key is kept and the Key column stays out of
    // the written columns.
    if (!changed[source]) continue;
    const Value& v = row.values[source];
    if (const auto* text = std::get_if<std::string>(&v)) {
      row.values[c] = NocaseKey(*text);
    } else {
      row.values[c] = Null{};
    }
    changed[c] = true;
  }
}

}  // namespace ls::storage::detail
