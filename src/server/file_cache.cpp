/*
 * Keeps the bytes of small files in memory, keyed by path and tagged with the file's stamp. Lookup
 * returns an entry only while a new stamp equals the kept one and drops it otherwise. Read and
 * ReadChecked stat or open the file and ask Lookup first; on a miss they read the bytes and pass
 * them to Keep, which takes them only when the file is settled and the size matches. One mutex
 * guards the map and the byte total, while the file reads happen outside it.
 */
#include "server/file_cache.h"

#include "base/error.h"

namespace ls::server {

FileCache::Bytes FileCache::Lookup(const std::string& path, const platform::FileStamp& now) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  if (it->second.stamp == now) return it->second.bytes;
  // A stale entry is removed with its size, so bytes_ stays the sum of the kept entries.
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
  // The stat before and after the read must match; if the file changed meanwhile, the bytes are
  // returned but not kept.
  const platform::FileStamp before = platform::StatFile(path);
  if (before.found) {
    if (auto kept = Lookup(path, before)) return kept;
  }
  auto bytes = std::make_shared<std::string>();
  if (!platform::ReadFileBytes(source, *bytes, failure)) return nullptr;
  if (platform::StatFile(path) == before) Keep(path, before, bytes);
  return bytes;
}

FileCache::Bytes FileCache::ReadChecked(const std::string& path, const platform::HeldFolder& folder,
                                        const std::string& relative,
                                        const platform::FileCheck& check, bool& refused,
                                        std::string& failure) {
  refused = false;
  platform::CheckedFile file;
  if (!platform::ReadFileBeneath(folder, relative, check, file, failure)) return nullptr;
  if (!file.accepted) {
    refused = true;
    return nullptr;
  }
  // Kept bytes are used only if they were kept under exactly this opened file's stamp.
  if (auto kept = Lookup(path, file.stamp)) return kept;
  Bytes bytes = std::make_shared<const std::string>(std::move(file.bytes));
  // The stamp is the opened file's: a later Fresh(path) answers only while
  // the path reaches this very file, unchanged.
  Keep(path, file.stamp, bytes);
  return bytes;
}

void FileCache::Keep(const std::string& path, const platform::FileStamp& stamp,
                     const Bytes& bytes) {
  // Stamps count nanoseconds here: a file modified 0.4 s ago gives 400000000, below kSecond, so it
  // is not kept.
  constexpr std::int64_t kSecond = 1000000000;
  // Any later write gives the file a newer modification time than this one.
  const bool settled = platform::FileStamp::Now() - stamp.modified >= kSecond;
  // A size unlike the stamp's means the file changed between the stat and the read.
  if (!Keepable(stamp) || !settled || bytes->size() != stamp.size) return;
  const std::lock_guard<std::mutex> guard(lock_);
  // Full: start over rather than track ages; the folder's files come back
  // with their next requests.
  if (entries_.size() >= kMaxEntries || bytes_ + bytes->size() > kMaxBytes) {
    // With 512 entries, the 513th path empties the map and is then kept alone.
    entries_.clear();
    bytes_ = 0;
  }
  auto& entry = entries_[path];
  // Replacing an existing path subtracts its old size first.
  if (entry.bytes) bytes_ -= entry.bytes->size();
  entry = Entry{stamp, bytes};
  bytes_ += bytes->size();
}

namespace {
[[noreturn]] void CannotOpen(const std::string& path, const std::string& failure) {
  throw Error("Cannot open file \"" + path + "\". " + failure);
}
}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::string bytes, failure;
  if (!platform::ReadFileBytes(path, bytes, failure)) CannotOpen(path, failure);
  return bytes;
}

FileCache::Bytes ReadKeptFile(FileCache& files, const std::string& path,
                              const std::string& source) {
  std::string failure;
  auto bytes = files.Read(path, source, failure);
  // The error names source, the path actually read, not the cache key.
  if (!bytes) CannotOpen(source, failure);
  return bytes;
}

}  // namespace ls::server
