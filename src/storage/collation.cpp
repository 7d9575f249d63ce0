#include "storage/collation.h"

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace ls::storage::detail {
namespace {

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

}  // namespace ls::storage::detail
