// The kept bytes of a file answer only while the file is the same one with
// the same size and times: on every platform's own way of telling files
// apart (device and inode here, volume and file index on Windows).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/file_cache.h"

namespace ls::server {
namespace {
namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& bytes, std::chrono::seconds age) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

class FileCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lsfilecache-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  FileCache::Bytes Read(const fs::path& path) {
    std::string failure;
    auto bytes = cache_.Read(path.string(), path.string(), failure);
    EXPECT_TRUE(bytes) << failure;
    return bytes;
  }
  fs::path dir_;
  FileCache cache_;
};

TEST_F(FileCacheTest, KeepsASettledFileUntilItChanges) {
  const fs::path file = dir_ / "page.html";
  Write(file, "first", std::chrono::seconds(30));
  const auto kept = Read(file);
  EXPECT_EQ(*kept, "first");
  EXPECT_EQ(Read(file), kept) << "read again although unchanged";
  EXPECT_EQ(cache_.Fresh(file.string()), kept);

  // Same size, other bytes, other time.
  Write(file, "other", std::chrono::seconds(20));
  EXPECT_EQ(cache_.Fresh(file.string()), nullptr);
  EXPECT_EQ(*Read(file), "other");

  // Replaced by another file under the same name, size and time.
  const fs::path next = dir_ / "next.html";
  Write(next, "third", std::chrono::seconds(20));
  fs::last_write_time(next, fs::last_write_time(file));
  fs::rename(next, file);
  EXPECT_EQ(*Read(file), "third");

  fs::remove(file);
  EXPECT_EQ(cache_.Fresh(file.string()), nullptr);
}

TEST_F(FileCacheTest, AFileChangedJustNowIsReadEveryTime) {
  const fs::path file = dir_ / "fresh.html";
  Write(file, "one", std::chrono::seconds(0));
  const auto first = Read(file);
  EXPECT_EQ(*first, "one");
  EXPECT_EQ(cache_.Fresh(file.string()), nullptr);
  EXPECT_NE(Read(file), first) << "a file changed within the last second was kept";
}

TEST_F(FileCacheTest, AMissingFileGivesTheSystemsReason) {
  std::string failure;
  EXPECT_EQ(cache_.Read((dir_ / "none").string(), (dir_ / "none").string(), failure), nullptr);
  EXPECT_FALSE(failure.empty());
}

}  // namespace
}  // namespace ls::server
