#include "server/file_cache.h"

namespace ls::server {

FileCache::Bytes FileCache::Lookup(const std::string& path, const platform::FileStamp& now) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  if (it->second.stamp == now) return it->second.bytes;
  bytes_ -= it->second.bytes->size();
  entries_.erase(it);
  return nullptr;
}

FileCache::Bytes FileCache::Fresh(const std::string& path) {
  const platform::FileStamp now = platform::StatFile(path);
  if (!now.found) return nullptr;
  return Lookup(path, now);
}

FileCache::Bytes FileCache::Read(const std::string& path, const std::string& source,
                                 std::string& failure) {
  const platform::FileStamp before = platform::StatFile(path);
  if (before.found) {
    if (auto kept = Lookup(path, before)) return kept;
  }
  auto bytes = std::make_shared<std::string>();
  if (!platform::ReadFileBytes(source, *bytes, failure)) return nullptr;
  constexpr std::int64_t kSecond = 1000000000;
  // Any later write gives the file a newer modification time than this one.
  const bool settled = platform::FileStamp::Now() - before.modified >= kSecond;
  if (Keepable(before) && settled && bytes->size() == before.size &&
      platform::StatFile(path) == before) {
    const std::lock_guard<std::mutex> guard(lock_);
    // Full: start over rather than track ages; the folder's files come back
    // with their next requests.
    if (entries_.size() >= kMaxEntries || bytes_ + bytes->size() > kMaxBytes) {
      entries_.clear();
      bytes_ = 0;
    }
    auto& entry = entries_[path];
    if (entry.bytes) bytes_ -= entry.bytes->size();
    entry = Entry{before, bytes};
    bytes_ += bytes->size();
  }
  return bytes;
}

}  // namespace ls::server
