// The kept bytes of a file answer only while the file is the same one with
// the same size and times: on every platform's own way of telling files
// apart (device and inode here, volume and file index on Windows). A file
// read with a check is checked and read as the one file opened, even when
// a folder on its path is swapped for a link in between.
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

TEST_F(FileCacheTest, TheCheckAndTheReadConcernTheOneFileOpened) {
  fs::create_directories(dir_ / "html" / "sub");
  fs::create_directories(dir_ / "outside");
  {
    // Wine, and Windows without the right to make links, have no folder links.
    std::error_code noLinks;
    fs::create_directory_symlink(dir_ / "outside", dir_ / "probe", noLinks);
    if (noLinks) GTEST_SKIP() << "no folder links here: " << noLinks.message();
    fs::remove(dir_ / "probe");
  }
  const fs::path inside = dir_ / "html" / "sub" / "a.css";
  Write(inside, "inside", std::chrono::seconds(30));
  Write(dir_ / "outside" / "a.css", "SECRET", std::chrono::seconds(30));
  const platform::HeldFolder folder((dir_ / "html").string());
  ASSERT_TRUE(folder.IsOpen());
  const std::string html = folder.RealPath();
  EXPECT_EQ(html, fs::canonical(dir_ / "html").generic_string());
  std::string seen;
  // The folder is swapped for a link outside just after the open, while
  // the check runs: what was opened is what is checked and read.
  const auto check = [&](const std::string& real, const platform::FileStamp& stamp) {
    seen = real;
    fs::rename(dir_ / "html" / "sub", dir_ / "html" / "moved");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "html" / "sub");
    return stamp.regular && real.rfind(html + "/", 0) == 0;
  };
  bool refused = false;
  std::string failure;
  const auto bytes = cache_.ReadChecked(inside.string(), folder, "sub/a.css", check, refused, failure);
  ASSERT_TRUE(bytes) << failure;
  EXPECT_FALSE(refused);
  EXPECT_EQ(*bytes, "inside");
  EXPECT_EQ(seen, html + "/sub/a.css");
  // The path reaches the outside file now: the kept bytes do not answer
  // for it, and a new read is refused on the way, whatever the check says.
  EXPECT_EQ(cache_.Fresh(inside.string()), nullptr);
  bool checked = false;
  const auto anything = [&](const std::string&, const platform::FileStamp&) {
    checked = true;
    return true;
  };
  EXPECT_EQ(cache_.ReadChecked(inside.string(), folder, "sub/a.css", anything, refused, failure),
            nullptr);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(checked) << "a file outside the folder was opened and shown to the check";
  // Back in place: the file inside is served again.
  fs::remove(dir_ / "html" / "sub");
  fs::rename(dir_ / "html" / "moved", dir_ / "html" / "sub");
  const auto again = cache_.ReadChecked(inside.string(), folder, "sub/a.css", anything, refused, failure);
  ASSERT_TRUE(again) << failure;
  EXPECT_EQ(*again, "inside");
}

}  // namespace
}  // namespace ls::server
