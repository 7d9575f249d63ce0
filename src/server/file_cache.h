#pragma once
// The bytes of the HTML folder's files (templates, style sheets, scripts,
// images) kept in memory between requests. An entry answers only while the
// path still reaches the same file with the same size and times (one stat
// per request instead of open, read and close, and the folder checks), so
// an edited file is served at once.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/platform.h"

namespace ls::server {

class FileCache {
 public:
  // Larger files are streamed from disk and never kept.
  static constexpr std::size_t kMaxFileSize = 1 << 20;
  static constexpr std::size_t kMaxEntries = 512;
  static constexpr std::size_t kMaxBytes = 32 << 20;

  using Bytes = std::shared_ptr<const std::string>;

  // The bytes kept for path, if the file there is unchanged; else null.
  Bytes Fresh(const std::string& path);
  // The bytes of the file that path reaches, read from source (path itself
  // or its resolved form) when not kept or changed. Null with the system's
  // text in failure when it cannot be read. A file changed within the last
  // second is read but not kept: a second change in the same tick of the
  // file system's clock would leave its times as they were.
  Bytes Read(const std::string& path, const std::string& source, std::string& failure);
  // The bytes of the file at relative in folder, kept under path (the
  // folder's path and relative), opened once beneath the folder
  // (platform::ReadFileBeneath): check gets the opened file's real path and
  // stamp, and the bytes kept or read are those of the file it accepted,
  // never of another that the path reached before or after. Null when the
  // way left the folder or check refused it (refused true), or it could not
  // be opened or read (the system's text in failure).
  Bytes ReadChecked(const std::string& path, const platform::HeldFolder& folder,
                    const std::string& relative, const platform::FileCheck& check, bool& refused,
                    std::string& failure);
  // Whether the file at path is small enough to keep (false when missing).
  static bool Keepable(const platform::FileStamp& stamp) {
    return stamp.found && stamp.regular && stamp.size <= kMaxFileSize;
  }

 private:
  struct Entry {
    platform::FileStamp stamp;
    Bytes bytes;
  };
  Bytes Lookup(const std::string& path, const platform::FileStamp& now);
  // Keeps bytes for path while it reaches the file of stamp unchanged.
  void Keep(const std::string& path, const platform::FileStamp& stamp, const Bytes& bytes);

  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

// Reads a file's bytes whole; raises "Cannot open file \"%s\". %s".
std::string ReadWholeFile(const std::string& path);
// The same through the file cache (see FileCache::Read): the bytes of the
// file path reaches, read from source when not kept.
FileCache::Bytes ReadKeptFile(FileCache& files, const std::string& path, const std::string& source);

}  // namespace ls::server
