#pragma once
// The encoded replies of the licence endpoint, kept per licence. A reply is
// CodecEncode of a text made from three columns of the licence's row, and
// encoding costs far more than the whole database part of a request, while
// the text changes only when the licence is edited.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ls {

class ReplyCache {
 public:
  // CodecEncode(text), from the entry of the licence when that entry was
  // made from this very text, else encoded afresh and kept. The bytes are
  // those of encoding afresh either way: an entry only answers for the text
  // it was made from, so a row changed by anyone (this process or another
  // program) can never get an older reply. Safe on any thread; the encoding
  // runs outside the cache's lock.
  std::string Encode(int64_t licenseId, const std::string& text);
  // Drops the licence's entry (its row was saved or deleted).
  void Drop(int64_t licenseId);
  void Clear();
  size_t Size() const;
  // Encodings made so far (cache misses), for the tests and benchmarks.
  uint64_t Encodings() const;

 private:
  struct Entry {
    std::string text, encoded;
  };
  // More licences than any installation has; past it the cache starts over.
  static constexpr size_t kMaxEntries = 4096;
  mutable std::mutex lock_;
  std::unordered_map<int64_t, Entry> entries_;
  uint64_t encodings_ = 0;
};

}  // namespace ls
