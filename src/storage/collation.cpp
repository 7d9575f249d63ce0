#include "storage/collation.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "base/error.h"

namespace ls::storage::detail {
namespace {

int Compare(void* context, int lengthA, const void* a, int lengthB, const void* b) {
  return static_cast<const platform::NocaseCollator*>(context)->Compare(
      std::string_view(static_cast<const char*>(a), static_cast<size_t>(lengthA)),
      std::string_view(static_cast<const char*>(b), static_cast<size_t>(lengthB)));
}

void Destroy(void* context) { delete static_cast<platform::NocaseCollator*>(context); }

// The comparison behind the keys, shared by every thread (it is const).
const platform::NocaseCollator& KeyCollator() {
  static const platform::NocaseCollator collator;
  return collator;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

const std::string& KeyVersion() {
  static const std::string version = "v" + KeyCollator().Version() + "-";
  return version;
}

std::string NocaseKey(std::string_view utf8) {
  const std::string key = KeyCollator().SortKey(utf8);
  // FNV-1a, 64 bits, over the sort key.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  std::string out = KeyVersion();
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 15];
  return out;
}

void RegisterNocaseCollation(sqlite3* db) {
  auto collator = std::make_unique<platform::NocaseCollator>();
  // SQLite does not call Destroy when the registration fails: the collator
  // is ours until it succeeds.
  if (sqlite3_create_collation_v2(db, "LS_NOCASE", SQLITE_UTF8, collator.get(), Compare,
                                  Destroy) != SQLITE_OK)
    throw Error(std::string("Could not register the text collation: ") + sqlite3_errmsg(db));
  collator.release();
}

}  // namespace ls::storage::detail
