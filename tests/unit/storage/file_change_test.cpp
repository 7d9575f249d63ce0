// What another program does to the open database file: CheckFile sees it,
// FollowPath puts the connection back on the file at the path without
// losing a commit and without leaving a log that belongs to another file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/database.h"
#include "storage_fixture.h"
#include "base/error.h"

namespace ls::storage::testing {
namespace {

namespace fs = std::filesystem;
using Change = Connection::FileChange;

class FileChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses to remove or replace a file that is open";
#endif
    dir_ = MakeTempDir();
    path_ = (dir_ / "LS.db").string();
    other_ = (dir_ / "other.db").string();
    Store made;
    made.adc.Create(other_);
    made.adc.Execute("INSERT INTO COMPUTERS (COMPUTER_NAME) VALUES ('other')");
    made.adc.Close();
    store_.adc.Create(path_);
    Add("first");
  }
  void TearDown() override {
    store_.adc.Close();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void Add(const std::string& name) {
    Transaction t(store_.adc);
    store_.adc.Execute("INSERT INTO COMPUTERS (COMPUTER_NAME) VALUES (?)", {name});
    t.Commit();
  }
  // The names in the file at the path, read by a connection of the test's own.
  std::string Names() {
    Raw raw(path_);
    std::string names;
    for (const auto& n : raw.Column("select COMPUTER_NAME from COMPUTERS order by rowid"))
      names += n + " ";
    return names;
  }

  fs::path dir_;
  std::string path_, other_;
  Store store_;
};

TEST_F(FileChangeTest, UnchangedFileIsNoChange) {
  EXPECT_EQ(store_.adc.CheckFile(), Change::None);
  Add("second");
  EXPECT_EQ(store_.adc.CheckFile(), Change::None);
}

TEST_F(FileChangeTest, RemovedLogIsWrittenIntoTheDatabaseAndOpenedAgain) {
  fs::remove(path_ + "-wal");
  Add("second");  // into the removed -wal: seen by nobody else yet
  ASSERT_EQ(store_.adc.CheckFile(), Change::LogRemoved);
  EXPECT_TRUE(store_.adc.FollowPath(Change::LogRemoved));
  EXPECT_EQ(store_.adc.CheckFile(), Change::None);
  Add("third");
  EXPECT_EQ(Names(), "first second third ");
}

TEST_F(FileChangeTest, ReplacedFileIsLeftWithItsLogForTheFileAtThePath) {
  fs::rename(other_, path_);  // the -wal and -shm at the path are still the old file's
  Add("lost");
  ASSERT_EQ(store_.adc.CheckFile(), Change::Replaced);
  EXPECT_FALSE(store_.adc.FollowPath(Change::Replaced));
  EXPECT_EQ(store_.adc.CheckFile(), Change::None);
  Add("second");
  EXPECT_EQ(Names(), "other second ");
  Raw raw(path_);
  EXPECT_EQ(raw.One("pragma integrity_check"), "ok");
}

TEST_F(FileChangeTest, RemovedFileRaisesAndLeavesNoLogForAFileMadeLater) {
  fs::remove(path_);
  ASSERT_EQ(store_.adc.CheckFile(), Change::Removed);
  try {
    store_.adc.FollowPath(Change::Removed);
    FAIL() << "followed a removed file";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not find file '" + path_ + "'.");
  }
  EXPECT_FALSE(store_.adc.IsOpen());
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  EXPECT_FALSE(fs::exists(path_ + "-shm"));
}

}  // namespace
}  // namespace ls::storage::testing
