/*
 * Keeps one encoded reply per licence next to the text it came from. A repeat of that text is
 * answered from the map; any other text is encoded outside the lock and then stored. A single
 * mutex guards the map and the miss counter.
 */
#include "licensing/reply_cache.h"

#include "licensing/codec.h"

namespace ls {

std::string ReplyCache::Encode(int64_t licenseId, const std::string& text) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto it = entries_.find(licenseId);
    if (it != entries_.end() && it->second.text == text) return it->second.encoded;
  }
  // Two threads may both miss and both encode here. The later store wins, and both hold the same
  // bytes.
  std::string encoded = CodecEncode(text);
  const std::lock_guard<std::mutex> guard(lock_);
  ++encodings_;
  // A new licence arriving at 4096 entries empties the whole map. Replacing the entry of a licence
  // already present never clears it, because the size does not grow.
  if (entries_.size() >= kMaxEntries && !entries_.count(licenseId)) entries_.clear();
  entries_[licenseId] = Entry{text, encoded};
  return encoded;
}

void ReplyCache::Drop(int64_t licenseId) {
  const std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(licenseId);
}

void ReplyCache::Clear() {
  const std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

size_t ReplyCache::Size() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

uint64_t ReplyCache::Encodings() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return encodings_;
}

}  // namespace ls
